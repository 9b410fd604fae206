/*
 * Turns the record of a run, one row per drive with a value for each step, into verdicts, wording
 * and a saved JSON or CSV file. Callers fill in the step values, then BatchReport::settle()
 * derives each row's outcome and takes the worst of them and the job's own result as the run's
 * severity and outcome. words(), count(), toJson() and toCsv() read those settled fields and
 * change nothing, so settling has to come before them. The enum words come from one set of ordered
 * tables, used both for writing and for reading a word back.
 */
#include "BatchReport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

// An invalid time becomes an empty string. The conversion to a fixed offset makes Qt write the
// offset into the text, which it leaves out for a plain local time, so the moment stays clear in
// another time zone.
QString isoTime(const QDateTime &t) { return t.isValid() ? t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate) : QString(); }

// Written rounded: a report is read by people, and the noise helps nobody.
double rounded(double v, int places)
{
    // The scale is ten to the power of places: rounded(12.345, 1) goes through 123.45 and 123 to
    // give 12.3.
    double scale = 1;
    for (int i = 0; i < places; ++i)
        scale *= 10;
    return std::round(v * scale) / scale;
}

// RFC 4180: a field with a comma, quote or line break goes in quotes, its
// quotes doubled. A leading =, +, - or @ would make a spreadsheet run the
// field as a formula (names and labels come from sticks and folders), so
// such a field gets a leading apostrophe.
QString csvField(QString v)
{
    // The apostrophe goes in before the quoting below, so it ends up inside the quotes: =1,2
    // becomes "'=1,2". A leading tab or carriage return is treated the same way. The empty test
    // comes first because front() needs a character to read.
    if (!v.isEmpty() && QStringLiteral("=+-@\t\r").contains(v.front()))
        v.prepend(QLatin1Char('\''));
    if (v.contains(QLatin1Char(',')) || v.contains(QLatin1Char('"')) || v.contains(QLatin1Char('\n'))
        || v.contains(QLatin1Char('\r'))) {
        // The inner quotes are doubled before the outer pair is added; the other way round, the
        // outer pair would be doubled too.
        v.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        v = QLatin1Char('"') + v + QLatin1Char('"');
    }
    return v;
}

// Rounds as the JSON does, then prints a fixed number of decimals, so 2.5 with three places reads
// 2.500.
QString number(double v, int places) { return QString::number(rounded(v, places), 'f', places); }

// The program and version that wrote a report, as the running application names itself.
QString writtenBy()
{
    const QString name = QCoreApplication::applicationName();
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? name : name + QLatin1Char(' ') + version;
}

} // namespace

namespace Outcome {

// Severity is declared worst first, so the smaller value is the worse one. Reordering that enum
// would silently reverse this.
Severity worse(Severity a, Severity b) { return std::min(a, b); }

Severity severityOf(JobOutcome::Kind kind)
{
    // There is no default branch, so a compiler can warn when a new kind is left out. A kind that
    // matches no case falls through to Failed, not to success.
    switch (kind) {
    case JobOutcome::Success: return Severity::Success;
    case JobOutcome::EjectIncomplete: return Severity::EjectIncomplete;
    case JobOutcome::ReadBackFailed: return Severity::ReadBackFailed;
    case JobOutcome::Failure: break;
    }
    return Severity::Failed;
}

// Gives just the four words a finished run can settle to; running, stopped and abandoned have no
// severity of their own and never come from here.
QString runValue(Severity severity)
{
    switch (severity) {
    case Severity::ReadBackFailed: return readBackFailed;
    case Severity::Failed: return failed;
    case Severity::EjectIncomplete: return ejectIncomplete;
    case Severity::Success: break;
    }
    return success;
}

// The numbers are not ranked: 1 (failed) is worse than 3 (eject incomplete). Compare severities
// with worse(), not exit statuses.
int exitStatus(Severity severity)
{
    switch (severity) {
    case Severity::ReadBackFailed: return 4;
    case Severity::Failed: return 1;
    case Severity::EjectIncomplete: return 3;
    case Severity::Success: break;
    }
    return 0;
}

} // namespace Outcome

namespace {

// Each enum's values as the report writes them, in the enum's order.
template <typename E> const QStringList &valueNames();
// A word's position in its list is the enum's integer value, so a value added to or moved in an
// enum needs the same change here, or later words shift by one. The list is static, which keeps
// the returned reference valid.
template <> const QStringList &valueNames<DriveReport::Probe>()
{
    static const QStringList v{QStringLiteral("notRun"), QStringLiteral("genuine"), QStringLiteral("counterfeit"),
                               QStringLiteral("ioError")};
    return v;
}
template <> const QStringList &valueNames<DriveReport::Erase>()
{
    static const QStringList v{QStringLiteral("notRun"), QStringLiteral("erased"), QStringLiteral("failed"),
                               QStringLiteral("stopped")};
    return v;
}
template <> const QStringList &valueNames<DriveReport::ReadBack>()
{
    static const QStringList v{QStringLiteral("notRun"), QStringLiteral("verified"), QStringLiteral("failed"),
                               QStringLiteral("notVerified"), QStringLiteral("skipped")};
    return v;
}
template <> const QStringList &valueNames<DriveReport::Eject>()
{
    static const QStringList v{QStringLiteral("notRun"), QStringLiteral("ejected"), QStringLiteral("attached"),
                               QStringLiteral("notFlushed")};
    return v;
}
template <> const QStringList &valueNames<DriveReport::Stage>()
{
    // Words are unique within one enum only: "erased" is both a Stage and an Erase value, so the
    // enum type has to be known to read a word back.
    static const QStringList v{QStringLiteral("picked"), QStringLiteral("erased"),   QStringLiteral("mounted"),
                               QStringLiteral("verified"), QStringLiteral("copied"), QStringLiteral("flushed"),
                               QStringLiteral("readBack"), QStringLiteral("ejected")};
    return v;
}
template <> const QStringList &valueNames<DriveReport::Step>()
{
    // Step::None is written as an empty string, so a drive that stopped nowhere has an empty
    // stoppedAt in the report, and an empty word reads back as None.
    static const QStringList v{QString(),               QStringLiteral("probe"), QStringLiteral("erase"),
                               QStringLiteral("mount"), QStringLiteral("verify"), QStringLiteral("copy"),
                               QStringLiteral("flush"), QStringLiteral("readBack"), QStringLiteral("eject")};
    return v;
}
template <> const QStringList &valueNames<DriveReport::Verdict>()
{
    // A good drive is "safe" here, while a good run is "success" in Outcome.
    static const QStringList v{QStringLiteral("safe"),     QStringLiteral("readBackFailed"), QStringLiteral("ejectIncomplete"),
                               QStringLiteral("failed"),   QStringLiteral("probed"),         QStringLiteral("untouched"),
                               QStringLiteral("leftAlone"), QStringLiteral("running"),       QStringLiteral("abandoned")};
    return v;
}

// value() gives an empty string for a number past the end of the list, where operator[] would be
// out of bounds.
template <typename E> QString nameOf(E v) { return valueNames<E>().value(int(v)); }

} // namespace

QString DriveReport::value(Probe v) { return nameOf(v); }
QString DriveReport::value(Erase v) { return nameOf(v); }
QString DriveReport::value(ReadBack v) { return nameOf(v); }
QString DriveReport::value(Eject v) { return nameOf(v); }
QString DriveReport::value(Stage v) { return nameOf(v); }
QString DriveReport::value(Step v) { return nameOf(v); }
QString DriveReport::value(Verdict v) { return nameOf(v); }

// The match is exact, case included, and the index found becomes the enum value: "mount" is at
// index 3 of the Step words, which is Step::Mount. An unknown word has index -1 and gives nothing.
template <typename E> std::optional<E> DriveReport::fromValue(const QString &word)
{
    const qsizetype i = valueNames<E>().indexOf(word);
    return i < 0 ? std::nullopt : std::optional<E>(E(i));
}
// The template's body is in this source file, so other files can link only to the instantiations
// listed here. Another enum needs a line here as well as its own word list.
template std::optional<DriveReport::Probe> DriveReport::fromValue(const QString &);
template std::optional<DriveReport::Erase> DriveReport::fromValue(const QString &);
template std::optional<DriveReport::ReadBack> DriveReport::fromValue(const QString &);
template std::optional<DriveReport::Eject> DriveReport::fromValue(const QString &);
template std::optional<DriveReport::Stage> DriveReport::fromValue(const QString &);
template std::optional<DriveReport::Step> DriveReport::fromValue(const QString &);
template std::optional<DriveReport::Verdict> DriveReport::fromValue(const QString &);

// Copies the drive's identity and leaves the step fields at their defaults, so the row starts as
// Untouched with nothing run. Label and filesystem are what the job intends to write; settle()
// removes them again if no erase took place.
DriveReport DriveReport::of(const USBDrive &drive, const QString &label, TargetFilesystem fs)
{
    DriveReport row;
    row.node = drive.node;
    row.port = drive.port;
    row.media = drive.media;
    row.serial = drive.serial;
    row.sizeBytes = drive.sizeBytes;
    row.label = label;
    row.filesystem = fs.displayName();
    return row;
}

// Works the outcome out afresh from the step values, so it can be called again with the same
// result. LeftAlone, Running and Abandoned are the exceptions: they are taken as given, since no
// step value expresses them.
void DriveReport::settle()
{
    // Set by whoever holds the row, not by the steps.
    if (outcome == Verdict::LeftAlone) {
        label.clear();
        filesystem.clear();
        return;
    }
    // These rows return before any clearing, so their label, filesystem and detail stay as they
    // were.
    if (outcome == Verdict::Running || outcome == Verdict::Abandoned)
        return;
    // NotVerified does not count as good: an erased drive that was ejected but whose read-back was
    // NotVerified matches none of the better outcomes below and ends as Failed.
    const bool readOk = readBack == ReadBack::Verified || readBack == ReadBack::Skipped;
    // The first match wins, so the order carries the rule. A drive erased and copied whose eject
    // is NotFlushed reaches the last branch, Failed. A counterfeit refused by its own check (erase
    // NotRun, stoppedAt Probe, not stopped by the batch) passes by Probed and Untouched and is
    // Failed too, while a genuine one that stopped at Erase before its erase ran is Probed.
    if (eject == Eject::Ejected && readOk && stoppedAt == Step::None)
        outcome = Verdict::Safe;
    else if (readBack == ReadBack::Failed)
        outcome = Verdict::ReadBackFailed;
    else if (eject == Eject::Attached && readOk && stoppedAt == Step::None)
        outcome = Verdict::EjectIncomplete;
    else if (erase == Erase::NotRun && probe != Probe::NotRun && stoppedAt != Step::Probe)
        outcome = Verdict::Probed; // its check passed, then the batch ended before its erase
    else if (erase == Erase::NotRun && (probe == Probe::NotRun || stoppedByBatch))
        outcome = Verdict::Untouched;
    else
        outcome = Verdict::Failed;
    if (outcome == Verdict::Safe)
        detail.clear();
    // Only an erase that never ran clears these. One that failed or was stopped keeps them,
    // because the drive may already have been changed.
    if (erase == Erase::NotRun) {
        label.clear();
        filesystem.clear();
    }
}

// Untouched and LeftAlone rows do not worsen a run, so a refused drive counts against it only
// through the job's own result. Probed, Running and Abandoned weigh as much as Failed.
Outcome::Severity DriveReport::severity() const
{
    switch (outcome) {
    case Verdict::Safe:
    case Verdict::Untouched:
    case Verdict::LeftAlone: return Outcome::Severity::Success;
    case Verdict::EjectIncomplete: return Outcome::Severity::EjectIncomplete;
    case Verdict::ReadBackFailed: return Outcome::Severity::ReadBackFailed;
    case Verdict::Failed:
    case Verdict::Probed:
    case Verdict::Running:
    case Verdict::Abandoned: break;
    }
    return Outcome::Severity::Failed;
}

// Narrower than a severity of Failed: a Probed or Running row has that severity but is not bad.
bool DriveReport::isBad() const
{
    return outcome == Verdict::Failed || outcome == Verdict::ReadBackFailed || outcome == Verdict::Abandoned;
}

// Wording for people, kept apart from the report words of value(): Mount is "remount" here and
// "mount" in a file. None has no noun, so callers that need one must choose a fallback.
QString DriveReport::stepNoun(Step step)
{
    switch (step) {
    case Step::None: return {};
    case Step::Probe: return QStringLiteral("capacity check");
    case Step::Erase: return QStringLiteral("erase");
    case Step::Mount: return QStringLiteral("remount");
    case Step::Verify: return QStringLiteral("verification");
    case Step::Copy: return QStringLiteral("copy");
    case Step::Flush: return QStringLiteral("flush");
    case Step::ReadBack: return QStringLiteral("read-back");
    case Step::Eject: return QStringLiteral("eject");
    }
    return {};
}

// Goes through the matching Step so that both overloads share one wording. Picked comes before the
// first step and has no noun; words() tests for it before asking.
QString DriveReport::stepNoun(Stage stage)
{
    switch (stage) {
    case Stage::Picked: return {};
    case Stage::Erased: return stepNoun(Step::Erase);
    case Stage::Mounted: return stepNoun(Step::Mount);
    case Stage::Verified: return stepNoun(Step::Verify);
    case Stage::Copied: return stepNoun(Step::Copy);
    case Stage::Flushed: return stepNoun(Step::Flush);
    case Stage::ReadBack: return stepNoun(Step::ReadBack);
    case Stage::Ejected: return stepNoun(Step::Eject);
    }
    return {};
}

// Picks the texts by outcome alone and fills them in from the step values, so an unsettled row
// would be described by whatever outcome it still holds.
DriveReport::Words DriveReport::words() const
{
    // The detail is folded to one line because it is placed inside single-line texts. With no
    // detail the brackets are left out altogether.
    const QString why = BatchReport::oneLine(detail);
    const QString inBrackets = why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')');
    const bool verified = readBack == ReadBack::Verified;
    // In a Safe or EjectIncomplete row the read-back is either Verified or Skipped, so "not read
    // back" here means that it was not asked for.
    const QString copied = verified ? QStringLiteral("verified") : QStringLiteral("copied, not read back");
    const QString whereNow = eject == Eject::Ejected ? QStringLiteral("ejected") : QStringLiteral("still attached");
    Words w;
    switch (outcome) {
    case Verdict::Safe:
        w.line = copied;
        w.state = QStringLiteral("Ejected \u00B7 safe to remove");
        w.advice = QStringLiteral("You can unplug this drive.");
        w.tag = QStringLiteral("READY");
        w.status = (verified ? QStringLiteral("read back and verified") : copied) + QStringLiteral(", ejected");
        break;
    case Verdict::EjectIncomplete:
        w.line = copied + QStringLiteral(", still attached");
        w.state = QStringLiteral("Not ejected \u00B7 still mounted");
        w.advice = QStringLiteral("In use by another app. Do not unplug.");
        w.tag = QStringLiteral("NOT EJECTED");
        w.status = (verified ? QStringLiteral("read back and verified") : copied) + QStringLiteral(", still attached");
        break;
    case Verdict::ReadBackFailed: {
        // Its own reason, without the file it names.
        const QString reason = !readBackFile.isEmpty() && why.startsWith(readBackFile + QLatin1Char(' '))
                                   ? why.mid(readBackFile.size() + 1)
                                   : why;
        // With readBackFile "a.txt" and detail "a.txt differs" on an ejected drive, the reason is
        // cut to "differs" and the line reads "FAILED read-back at a.txt (differs) — do not hand
        // it out". The name is matched with the space after it, so a longer name that merely
        // begins the same is not cut.
        w.line = QStringLiteral("FAILED read-back")
                 + (readBackFile.isEmpty() ? QString() : QStringLiteral(" at ") + readBackFile)
                 + (reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + QLatin1Char(')'))
                 + (eject == Eject::Ejected ? QString() : QStringLiteral(", still attached"))
                 + QStringLiteral(" \u2014 do not hand it out");
        // A read-back that stopped (stalled, its volume gone) failed at that step; one that differed names its file.
        w.state = readBackFile.isEmpty() ? QStringLiteral("Failed \u00B7 read-back: ") + why
                                         : QStringLiteral("Read-back failed \u00B7 ") + readBackFile;
        w.advice = QStringLiteral("Do not hand out this drive");
        w.tag = QStringLiteral("READ-BACK FAILED");
        w.status = QStringLiteral("read back wrong, ") + whereNow;
        break;
    }
    case Verdict::Failed: {
        // A settled Failed row with no erase is one that its own capacity check stopped, so the
        // text says what the check overwrote instead of where the drive is now.
        const bool checkOnly = erase == Erase::NotRun && probe != Probe::NotRun;
        QString where;
        // A drive stopped by the batch is placed by the last stage it got through, such as "after
        // its copy"; one still at Picked is placed by the step it missed, such as "before its
        // erase". A drive whose own step failed reads "at its copy". Erase stands in when no step
        // was recorded, so the phrase does not end without a noun.
        if (stoppedByBatch)
            where = reached == Stage::Picked ? QStringLiteral("before its ") + stepNoun(stoppedAt == Step::None ? Step::Erase : stoppedAt)
                                             : QStringLiteral("after its ") + stepNoun(reached);
        else
            where = QStringLiteral("at its ") + stepNoun(stoppedAt == Step::None ? Step::Erase : stoppedAt);
        // Whether it is still on the computer is said too: a failed drive is never ejected or left mounted in silence.
        const QString after = checkOnly ? QStringLiteral("; the check overwrote parts of it, nothing else was done")
                              : erase == Erase::NotRun ? QString()
                                                       : QStringLiteral(", ") + whereNow;
        // A drive the batch stopped after its copy, not ejected and with detail "cancelled", reads
        // "FAILED after its copy (cancelled), still attached — not safe to hand out".
        w.line = QStringLiteral("FAILED ") + where + inBrackets + after + QStringLiteral(" \u2014 not safe to hand out");
        w.state = stoppedByBatch && eject != Eject::Ejected && !checkOnly
                      ? QStringLiteral("Not ejected \u00B7 batch failed")
                      : QStringLiteral("Failed \u00B7 ") + (stoppedAt == Step::None ? QString() : stepNoun(stoppedAt) + QStringLiteral(": ")) + why;
        // The first match wins. The last text says nothing about ejection, as it covers drives
        // whose erase failed, was stopped or never ran.
        w.advice = stoppedByBatch && eject != Eject::Ejected && !checkOnly ? QStringLiteral("Check the activity log before unplugging.")
                   : eject == Eject::Ejected                              ? QStringLiteral("Ejected. Do not hand out this drive")
                   : erase == Erase::Erased ? QStringLiteral("Not ejected. Do not hand out this drive")
                                            : QStringLiteral("Do not hand out this drive");
        w.tag = QStringLiteral("FAILED");
        w.status = QStringLiteral("failed ") + where + (erase == Erase::NotRun ? QString() : QStringLiteral(", ") + whereNow);
        break;
    }
    case Verdict::Probed:
        w.line = QStringLiteral("checked only \u2014 the capacity check overwrote parts of it; nothing else was done") + inBrackets;
        w.state = QStringLiteral("Checked only \u00B7 not erased");
        w.advice = QStringLiteral("The capacity check overwrote parts of it.");
        w.tag = QStringLiteral("CHECKED ONLY");
        w.status = QStringLiteral("checked only, not erased");
        break;
    case Verdict::Untouched:
        w.line = QStringLiteral("untouched \u2014 nothing was erased") + inBrackets;
        w.state = QStringLiteral("Untouched \u00B7 nothing was erased");
        w.advice = QStringLiteral("It holds what it held.");
        w.tag = QStringLiteral("REFUSED");
        w.status = QStringLiteral("untouched");
        break;
    case Verdict::LeftAlone:
        w.line = QStringLiteral("left alone") + inBrackets;
        w.state = QStringLiteral("Left alone");
        w.advice = QStringLiteral("It holds what it held.");
        w.tag = QStringLiteral("LEFT ALONE");
        w.status = QStringLiteral("left alone");
        break;
    // This text and the one for Abandoned leave the detail out.
    case Verdict::Running:
        w.line = QStringLiteral("still being prepared");
        w.state = QStringLiteral("Working\u2026");
        w.advice = QStringLiteral("Do not unplug.");
        w.tag = QStringLiteral("WORKING");
        w.status = QStringLiteral("being prepared");
        break;
    case Verdict::Abandoned:
        w.line = QStringLiteral("ABANDONED \u2014 the job was left running on it; it may hold anything");
        w.state = QStringLiteral("Abandoned \u00B7 it may hold anything");
        w.advice = QStringLiteral("Do not hand out this drive");
        w.tag = QStringLiteral("ABANDONED");
        w.status = QStringLiteral("abandoned");
        break;
    }
    return w;
}

// The nine verdict counters add up to total, as each row has one outcome. ejected is counted apart
// from them and overlaps: an ejected drive that read back wrong adds to both ejected and
// readBackFailed. The pointers must not be null.
BatchReport::Counts BatchReport::count(const QList<const DriveReport *> &rows)
{
    Counts c;
    using V = DriveReport::Verdict;
    for (const DriveReport *row : rows) {
        ++c.total;
        c.ejected += row->eject == DriveReport::Eject::Ejected ? 1 : 0;
        switch (row->outcome) {
        case V::Safe: ++c.safe; break;
        case V::ReadBackFailed: ++c.readBackFailed; break;
        case V::EjectIncomplete: ++c.ejectIncomplete; break;
        case V::Failed: ++c.failed; break;
        case V::Probed: ++c.probed; break;
        case V::Untouched: ++c.untouched; break;
        case V::LeftAlone: ++c.leftAlone; break;
        case V::Running: ++c.running; break;
        case V::Abandoned: ++c.abandoned; break;
        }
    }
    return c;
}

BatchReport::Counts BatchReport::counts() const
{
    // The pointers refer to the rows in drives and are used only during this call.
    QList<const DriveReport *> rows;
    for (const DriveReport &row : drives)
        rows << &row;
    return count(rows);
}

// Starting from the job's result lets a failed job show even when no row is bad, or there are no
// rows. With a successful job and one drive that would not eject, the run becomes ejectIncomplete
// and its exit status 3. The outcome is overwritten, so running, stopped or abandoned has to be
// set after this call.
void BatchReport::settle(JobOutcome::Kind job)
{
    Outcome::Severity worst = Outcome::severityOf(job);
    for (DriveReport &row : drives) {
        // The row is settled first because severity() reads the outcome that settle() has just
        // written.
        row.settle();
        worst = Outcome::worse(worst, row.severity());
    }
    severity = worst;
    outcome = Outcome::runValue(worst);
}

QString BatchReport::oneLine(const QString &text)
{
    // Takes in the whitespace around a run of breaks, so several blank lines give a single "; ".
    // Trimming first keeps a break at either end from leaving a stray one.
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    QString out = text.trimmed();
    out.replace(breaks, QStringLiteral("; "));
    return out;
}

double DriveReport::megabytesPerSecond() const
{
    // Decimal megabytes: 50,000,000 bytes in 4 seconds is 12.5. A drive that was never written to
    // has zero seconds and gives 0 instead of a division by zero.
    return copySeconds > 0 ? double(bytesCopied) / 1e6 / copySeconds : 0.0;
}

QByteArray BatchReport::toJson() const
{
    QJsonArray rows;
    for (const DriveReport &d : drives) {
        // QJsonObject sorts its keys, so the order here is not the order in the file. Byte counts
        // passed as double are exact up to 2^53. readBackFile and stoppedByBatch are not written,
        // so words() cannot be fully rebuilt from a saved report.
        rows.append(QJsonObject{
            {QStringLiteral("identifier"), d.node},
            {QStringLiteral("port"), d.port},
            {QStringLiteral("media"), d.media},
            {QStringLiteral("serial"), d.serial},
            {QStringLiteral("sizeBytes"), double(d.sizeBytes)},
            {QStringLiteral("label"), d.label},
            {QStringLiteral("filesystem"), d.filesystem},
            {QStringLiteral("erase"), DriveReport::value(d.erase)},
            {QStringLiteral("bytesCopied"), double(d.bytesCopied)},
            {QStringLiteral("copySeconds"), rounded(d.copySeconds, 3)},
            {QStringLiteral("megabytesPerSecond"), rounded(d.megabytesPerSecond(), 1)},
            {QStringLiteral("readBack"), DriveReport::value(d.readBack)},
            {QStringLiteral("eject"), DriveReport::value(d.eject)},
            {QStringLiteral("outcome"), DriveReport::value(d.outcome)},
            {QStringLiteral("detail"), BatchReport::oneLine(d.detail)},
            {QStringLiteral("reached"), DriveReport::value(d.reached)},
            {QStringLiteral("stoppedAt"), DriveReport::value(d.stoppedAt)},
            {QStringLiteral("probe"), DriveReport::value(d.probe)},
            {QStringLiteral("probeRealBytes"), d.probeRealBytes},
            {QStringLiteral("started"), isoTime(d.started)},
            {QStringLiteral("ended"), isoTime(d.ended)},
            {QStringLiteral("job"), d.job},
        });
    }
    const QJsonObject root{
        {QStringLiteral("writtenBy"), writtenBy()},
        {QStringLiteral("mode"), mode},
        {QStringLiteral("source"), source},
        {QStringLiteral("payloadBytes"), double(payloadBytes)},
        {QStringLiteral("payloadFiles"), double(payloadFiles)},
        {QStringLiteral("started"), isoTime(started)},
        {QStringLiteral("ended"), isoTime(ended)},
        {QStringLiteral("outcome"), outcome},
        {QStringLiteral("drives"), rows},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QByteArray BatchReport::toCsv() const
{
    // The order must match the row built below, column for column, since nothing ties a name to
    // its value. The run's own times and outcome carry a batch prefix to keep them apart from the
    // drive's started, ended and outcome.
    static const QStringList header{
        QStringLiteral("identifier"), QStringLiteral("port"),         QStringLiteral("media"),
        QStringLiteral("serial"),     QStringLiteral("sizeBytes"),    QStringLiteral("label"),
        QStringLiteral("filesystem"), QStringLiteral("erase"),        QStringLiteral("bytesCopied"),
        QStringLiteral("copySeconds"), QStringLiteral("megabytesPerSecond"), QStringLiteral("readBack"),
        QStringLiteral("eject"),      QStringLiteral("outcome"),      QStringLiteral("detail"),
        QStringLiteral("reached"),    QStringLiteral("stoppedAt"),    QStringLiteral("started"),
        QStringLiteral("ended"),      QStringLiteral("job"),          QStringLiteral("probe"),
        QStringLiteral("probeRealBytes"),
        QStringLiteral("source"),     QStringLiteral("payloadBytes"), QStringLiteral("payloadFiles"),
        QStringLiteral("batchStarted"), QStringLiteral("batchEnded"), QStringLiteral("batchOutcome"),
        QStringLiteral("mode"),       QStringLiteral("writtenBy"),
    };
    const QString by = writtenBy();
    // Lines end in CR LF, as RFC 4180 has it. With no drives the file is this header alone.
    QString out = header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    for (const DriveReport &d : drives) {
        // A job or real capacity of 0 is left blank here, while the JSON writes the 0.
        const QStringList row{
            d.node,
            d.port,
            d.media,
            d.serial,
            QString::number(d.sizeBytes),
            d.label,
            d.filesystem,
            DriveReport::value(d.erase),
            QString::number(d.bytesCopied),
            number(d.copySeconds, 3),
            number(d.megabytesPerSecond(), 1),
            DriveReport::value(d.readBack),
            DriveReport::value(d.eject),
            DriveReport::value(d.outcome),
            oneLine(d.detail),
            DriveReport::value(d.reached),
            DriveReport::value(d.stoppedAt),
            isoTime(d.started),
            isoTime(d.ended),
            d.job > 0 ? QString::number(d.job) : QString(),
            DriveReport::value(d.probe),
            d.probeRealBytes > 0 ? QString::number(d.probeRealBytes) : QString(),
            source,
            QString::number(payloadBytes),
            QString::number(payloadFiles),
            isoTime(started),
            isoTime(ended),
            outcome,
            mode,
            by,
        };
        // Fields are escaped one by one before joining; escaping the joined line would quote the
        // separating commas as well.
        QStringList fields;
        for (const QString &v : row)
            fields << csvField(v);
        out += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return out.toUtf8();
}

bool BatchReport::knownFormat(const QString &path)
{
    return path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)
           || path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive);
}

// Checks in advance without writing anything. Conditions can change before save() runs, so save()
// still reports its own errors.
std::optional<QString> BatchReport::pathProblem(const QString &path)
{
    if (!knownFormat(path))
        return QStringLiteral("a report is saved as .json or .csv");
    const QFileInfo file(path);
    if (file.isDir())
        return QStringLiteral("it is a folder");
    // absolutePath() resolves a bare name such as report.json against the current folder, so that
    // is the folder tested.
    const QFileInfo folder(file.absolutePath());
    if (!folder.isDir())
        return QStringLiteral("there is no folder %1").arg(QDir::toNativeSeparators(folder.absoluteFilePath()));
    // The file is written beside itself and renamed over, so the folder must take new files.
    if (!folder.isWritable())
        return QStringLiteral("the folder %1 cannot be written to").arg(QDir::toNativeSeparators(folder.absoluteFilePath()));
    if (file.exists() && !file.isWritable())
        return QStringLiteral("it cannot be replaced");
    return std::nullopt;
}

std::optional<QString> BatchReport::save(const QString &path) const
{
    if (!knownFormat(path))
        return QStringLiteral("a report is saved as .json or .csv");
    // The format is known by now, so a name that does not end in .csv must end in .json.
    const QByteArray bytes = path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive) ? toCsv() : toJson();
    // QSaveFile writes to a temporary file and puts it in place at commit(), so each early return
    // below leaves an earlier report as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size()) {
        // The reason is kept before cancelWriting(), so that cancelling cannot affect the message
        // returned.
        const QString why = file.errorString();
        file.cancelWriting();
        return why;
    }
    // Until this succeeds nothing has been saved under the final name, so its failure must reach
    // the caller like a failed write.
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}
