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

QString isoTime(const QDateTime &t) { return t.isValid() ? t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate) : QString(); }

// Written rounded: a report is read by people, and the noise helps nobody.
double rounded(double v, int places)
{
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
    if (!v.isEmpty() && QStringLiteral("=+-@\t\r").contains(v.front()))
        v.prepend(QLatin1Char('\''));
    if (v.contains(QLatin1Char(',')) || v.contains(QLatin1Char('"')) || v.contains(QLatin1Char('\n'))
        || v.contains(QLatin1Char('\r'))) {
        v.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        v = QLatin1Char('"') + v + QLatin1Char('"');
    }
    return v;
}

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

Severity worse(Severity a, Severity b) { return std::min(a, b); }

Severity severityOf(const QString &outcome)
{
    if (outcome == readBackFailed)
        return Severity::ReadBackFailed;
    if (outcome == ejectIncomplete)
        return Severity::EjectIncomplete;
    if (outcome == safe || outcome == success || outcome == untouched)
        return Severity::Success;
    return Severity::Failed; // failed, and a drive left running, stopped or abandoned
}

Severity severityOf(JobOutcome::Kind kind)
{
    switch (kind) {
    case JobOutcome::Success: return Severity::Success;
    case JobOutcome::EjectIncomplete: return Severity::EjectIncomplete;
    case JobOutcome::ReadBackFailed: return Severity::ReadBackFailed;
    case JobOutcome::Failure: break;
    }
    return Severity::Failed;
}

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

void DriveReport::settle()
{
    const bool readOk = readBack == u"verified" || readBack == u"skipped";
    if (eject == u"ejected" && readOk)
        outcome = Outcome::safe;
    else if (readBack == u"failed")
        outcome = Outcome::readBackFailed;
    else if (eject == u"attached")
        outcome = Outcome::ejectIncomplete;
    else if (erase == u"notRun")
        outcome = Outcome::untouched;
    else
        outcome = Outcome::failed;
    if (outcome == Outcome::safe)
        detail.clear();
    if (outcome == Outcome::untouched) {
        label.clear();
        filesystem.clear();
    }
}

void BatchReport::settle(JobOutcome::Kind job)
{
    Outcome::Severity worst = Outcome::severityOf(job);
    for (DriveReport &row : drives) {
        row.settle();
        worst = Outcome::worse(worst, Outcome::severityOf(row.outcome));
    }
    outcome = Outcome::runValue(worst);
}

QString DriveReport::stepNoun(const QString &step)
{
    static const QHash<QString, QString> nouns{
        {QStringLiteral("probe"), QStringLiteral("capacity check")}, {QStringLiteral("erase"), QStringLiteral("erase")},
        {QStringLiteral("erased"), QStringLiteral("erase")},          {QStringLiteral("mount"), QStringLiteral("remount")},
        {QStringLiteral("mounted"), QStringLiteral("remount")},       {QStringLiteral("verify"), QStringLiteral("verification")},
        {QStringLiteral("verified"), QStringLiteral("verification")}, {QStringLiteral("copy"), QStringLiteral("copy")},
        {QStringLiteral("copied"), QStringLiteral("copy")},           {QStringLiteral("flush"), QStringLiteral("flush")},
        {QStringLiteral("flushed"), QStringLiteral("flush")},         {QStringLiteral("readBack"), QStringLiteral("read-back")},
        {QStringLiteral("eject"), QStringLiteral("eject")},           {QStringLiteral("ejected"), QStringLiteral("eject")},
    };
    return nouns.value(step, step);
}

QString BatchReport::oneLine(const QString &text)
{
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    QString out = text.trimmed();
    out.replace(breaks, QStringLiteral("; "));
    return out;
}

double DriveReport::megabytesPerSecond() const
{
    return copySeconds > 0 ? double(bytesCopied) / 1e6 / copySeconds : 0.0;
}

QByteArray BatchReport::toJson() const
{
    QJsonArray rows;
    for (const DriveReport &d : drives) {
        rows.append(QJsonObject{
            {QStringLiteral("identifier"), d.node},
            {QStringLiteral("port"), d.port},
            {QStringLiteral("media"), d.media},
            {QStringLiteral("serial"), d.serial},
            {QStringLiteral("sizeBytes"), double(d.sizeBytes)},
            {QStringLiteral("label"), d.label},
            {QStringLiteral("filesystem"), d.filesystem},
            {QStringLiteral("erase"), d.erase},
            {QStringLiteral("bytesCopied"), double(d.bytesCopied)},
            {QStringLiteral("copySeconds"), rounded(d.copySeconds, 3)},
            {QStringLiteral("megabytesPerSecond"), rounded(d.megabytesPerSecond(), 1)},
            {QStringLiteral("readBack"), d.readBack},
            {QStringLiteral("eject"), d.eject},
            {QStringLiteral("outcome"), d.outcome},
            {QStringLiteral("detail"), BatchReport::oneLine(d.detail)},
            {QStringLiteral("reached"), d.reached},
            {QStringLiteral("stoppedAt"), d.stoppedAt},
            {QStringLiteral("probe"), d.probe},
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
    QString out = header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    for (const DriveReport &d : drives) {
        const QStringList row{
            d.node,
            d.port,
            d.media,
            d.serial,
            QString::number(d.sizeBytes),
            d.label,
            d.filesystem,
            d.erase,
            QString::number(d.bytesCopied),
            number(d.copySeconds, 3),
            number(d.megabytesPerSecond(), 1),
            d.readBack,
            d.eject,
            d.outcome,
            oneLine(d.detail),
            d.reached,
            d.stoppedAt,
            isoTime(d.started),
            isoTime(d.ended),
            d.job > 0 ? QString::number(d.job) : QString(),
            d.probe,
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

std::optional<QString> BatchReport::pathProblem(const QString &path)
{
    if (!knownFormat(path))
        return QStringLiteral("a report is saved as .json or .csv");
    const QFileInfo file(path);
    if (file.isDir())
        return QStringLiteral("it is a folder");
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
    const QByteArray bytes = path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive) ? toCsv() : toJson();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return why;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}
