#include "BatchReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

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

} // namespace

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
            {QStringLiteral("detail"), d.detail},
        });
    }
    const QJsonObject root{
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
        QStringLiteral("source"),     QStringLiteral("payloadBytes"), QStringLiteral("payloadFiles"),
        QStringLiteral("batchStarted"), QStringLiteral("batchEnded"), QStringLiteral("batchOutcome"),
    };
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
            d.detail,
            source,
            QString::number(payloadBytes),
            QString::number(payloadFiles),
            isoTime(started),
            isoTime(ended),
            outcome,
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
