/*
 * Builds a shell command for the disk tool, runs it and turns the answer into a result the caller
 * can log. probeCapacity hands its output straight to parseProbeAnswer, which sets the kind that
 * sentence and word later switch on. openRefusal is separate: it goes by the exit status alone and
 * returns text only on refusal.
 */
#include "CapacityProbe.h"

#include "CounterfeitCheck.h"

namespace DiskService {

QString CapacityProbeResult::sentence() const
{
    switch (kind) {
    case Kind::Genuine:
        return QStringLiteral("holds the %1 it reports (%2 test blocks read back as written).")
            .arg(CounterfeitCheck::gigabytes(claimed))
            .arg(blocksTested);
    case Kind::Counterfeit:
        return QStringLiteral("reports %1 but holds about %2: a counterfeit. Nothing was copied to it.")
            .arg(CounterfeitCheck::gigabytes(claimed), CounterfeitCheck::gigabytes(estimatedReal));
    case Kind::IoError:
        return QStringLiteral("failed the capacity probe with an I/O error: %1").arg(reason);
    case Kind::NotRun:
        break;
    }
    // NotRun breaks out to here, so the function still returns a string for a value outside the
    // enum.
    return QStringLiteral("the capacity probe did not run: %1").arg(reason);
}

QString CapacityProbeResult::word() const
{
    switch (kind) {
    case Kind::Genuine:
        return QStringLiteral("genuine");
    case Kind::Counterfeit:
        return QStringLiteral("counterfeit");
    case Kind::IoError:
        return QStringLiteral("I/O error");
    case Kind::NotRun:
        break;
    }
    return QStringLiteral("not run");
}

CapacityProbeResult parseProbeAnswer(const ShellResult &answer)
{
    CapacityProbeResult r;
    const auto root = plistRoot(answer.out);
    // No property list, or one without the key, gives an empty string that matches no result word,
    // so kind keeps its NotRun default.
    const QString result = root ? root->value(kProbeResultKey).toString() : QString();
    if (result == kProbeGenuine)
        r.kind = CapacityProbeResult::Kind::Genuine;
    else if (result == kProbeCounterfeit)
        r.kind = CapacityProbeResult::Kind::Counterfeit;
    else if (result == kProbeIoError)
        r.kind = CapacityProbeResult::Kind::IoError;
    if (r.kind == CapacityProbeResult::Kind::NotRun) {
        // A refusal, or why the command was stopped.
        const QString why = answer.err.trimmed();
        r.reason = why.isEmpty() ? QStringLiteral("the disk tool gave no answer (exit status %1)").arg(answer.code)
                                 : why.left(300);
        return r;
    }
    // root is set here: without it the kind is still NotRun and the branch above has returned. The
    // exit status plays no part once a result word matched.
    r.claimed = root->value(kProbeClaimedKey).toLongLong();
    r.estimatedReal = root->value(kProbeEstimatedKey).toLongLong();
    r.blocksTested = root->value(kProbeTestedKey).toInt();
    r.seconds = root->value(kProbeSecondsKey).toDouble();
    r.detail = root->value(kProbeDetailKey).toString();
    // sentence() prints reason, not detail, for an I/O error.
    if (r.kind == CapacityProbeResult::Kind::IoError)
        r.reason = r.detail;
    return r;
}

CapacityProbeResult probeCapacity(const QString &node, const QString &expectedIdentity)
{
    QString command = QStringLiteral("diskutil probeCapacity -plist ") + shellQuote(node);
    // The assignment must precede the command word for the shell to put it in that command's
    // environment.
    if (!expectedIdentity.isEmpty())
        command.prepend(kExpectIdentityVariable + QLatin1Char('=') + shellQuote(expectedIdentity) + QLatin1Char(' '));
    return parseProbeAnswer(runShell(command, kProbeLimit));
}

std::optional<QString> openRefusal(const QString &node)
{
    const ShellResult answer = runShell(QStringLiteral("diskutil canOpen ") + shellQuote(node));
    if (answer.code == 0)
        return std::nullopt;
    // Trimming comes first, or a trailing newline would make the last section empty: "a\nb\n"
    // gives "b".
    const QString why = answer.err.trimmed().section(QLatin1Char('\n'), -1);
    return why.isEmpty() ? QStringLiteral("the disk tool could not tell whether /dev/%1 may be opened (exit status %2)")
                               .arg(node)
                               .arg(answer.code)
                         : why;
}

} // namespace DiskService
