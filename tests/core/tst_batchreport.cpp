// The batch report: rows that stand on their own in a spreadsheet, names
// from sticks and folders that cannot break a row or run as a formula, and
// a file that is replaced whole or not at all.

#include "BatchReport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

BatchReport sample()
{
    BatchReport r;
    r.source = QStringLiteral("/home/ana/Workshop, day 1");
    r.payloadBytes = 5000000;
    r.payloadFiles = 3;
    r.started = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC);
    r.ended = QDateTime(QDate(2026, 12, 1), QTime(9, 2, 30), Qt::UTC);
    r.outcome = QStringLiteral("readBackFailed");
    DriveReport good;
    good.node = QStringLiteral("sdb");
    good.port = QStringLiteral("2-1.3");
    good.media = QStringLiteral("Kingston DataTraveler");
    good.serial = QStringLiteral("408D5C1E");
    good.sizeBytes = 16000000000;
    good.label = QStringLiteral("WORKSHOP");
    good.filesystem = QStringLiteral("ExFAT");
    good.erase = QStringLiteral("erased");
    good.bytesCopied = 5000000;
    good.copySeconds = 2.5;
    good.readBack = QStringLiteral("verified");
    good.eject = QStringLiteral("ejected");
    good.outcome = QStringLiteral("safe");
    DriveReport bad = good;
    bad.node = QStringLiteral("sdc");
    bad.media = QStringLiteral("=HYPERLINK(\"x\"), \"cheap\"\nstick");
    bad.readBack = QStringLiteral("failed");
    bad.outcome = QStringLiteral("readBackFailed");
    bad.detail = QStringLiteral("docs/b.bin differs from what was written");
    r.drives = {good, bad};
    return r;
}

// A minimal RFC 4180 reader: enough to show each row comes back as written.
QList<QStringList> readCsv(const QString &text)
{
    QList<QStringList> rows{{}};
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                field += u'"';
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            rows.last() << field;
            field.clear();
        } else if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            rows.last() << field;
            field.clear();
            rows.append(QStringList());
            ++i;
        } else {
            field += c;
        }
    }
    if (rows.last().isEmpty())
        rows.removeLast();
    return rows;
}

} // namespace

TEST(BatchReport, CsvRowsStandOnTheirOwn)
{
    const QList<QStringList> rows = readCsv(QString::fromUtf8(sample().toCsv()));
    ASSERT_EQ(rows.size(), 3);
    const QStringList &header = rows[0];
    for (const QStringList &row : rows)
        ASSERT_EQ(row.size(), header.size());
    auto at = [&](int row, const char *column) { return rows[row][header.indexOf(QLatin1String(column))]; };
    EXPECT_EQ(at(1, "identifier"), "sdb");
    EXPECT_EQ(at(1, "port"), "2-1.3");
    EXPECT_EQ(at(1, "megabytesPerSecond"), "2.0");
    EXPECT_EQ(at(1, "copySeconds"), "2.500");
    EXPECT_EQ(at(1, "outcome"), "safe");
    // The batch's fields on every row, the source's comma kept inside its field.
    EXPECT_EQ(at(2, "source"), "/home/ana/Workshop, day 1");
    EXPECT_EQ(at(2, "batchOutcome"), "readBackFailed");
    EXPECT_EQ(at(2, "batchStarted"), "2026-12-01T09:00:00Z");
    // A stick's name with quotes, a comma and a line break stays one field,
    // and cannot start a formula.
    EXPECT_EQ(at(2, "media"), "'=HYPERLINK(\"x\"), \"cheap\"\nstick");
    EXPECT_EQ(at(2, "detail"), "docs/b.bin differs from what was written");
}

TEST(BatchReport, JsonHoldsTheBatchAndEachDrive)
{
    const QJsonObject root = QJsonDocument::fromJson(sample().toJson()).object();
    EXPECT_EQ(root.value("source").toString(), "/home/ana/Workshop, day 1");
    EXPECT_EQ(root.value("payloadBytes").toInteger(), 5000000);
    EXPECT_EQ(root.value("ended").toString(), "2026-12-01T09:02:30Z");
    const QJsonArray drives = root.value("drives").toArray();
    ASSERT_EQ(drives.size(), 2);
    EXPECT_EQ(drives[0].toObject().value("serial").toString(), "408D5C1E");
    EXPECT_EQ(drives[0].toObject().value("megabytesPerSecond").toDouble(), 2.0);
    EXPECT_EQ(drives[1].toObject().value("media").toString(), "=HYPERLINK(\"x\"), \"cheap\"\nstick");
    EXPECT_EQ(drives[1].toObject().value("readBack").toString(), "failed");
}

TEST(BatchReport, SavedWholeOrNotAtAll)
{
    QTemporaryDir dir;
    const BatchReport r = sample();
    // The format follows the name, in any case.
    EXPECT_FALSE(r.save(dir.filePath("r.CSV")).has_value());
    QFile csv(dir.filePath("r.CSV"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(csv.readAll(), r.toCsv());
    EXPECT_EQ(r.save(dir.filePath("r.txt")), QStringLiteral("a report is saved as .json or .csv"));
    EXPECT_FALSE(QFile::exists(dir.filePath("r.txt")));

    // A report that cannot be written leaves the one before it as it was.
    const QString kept = dir.filePath("kept/r.json");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("kept")));
    ASSERT_FALSE(r.save(kept).has_value());
    BatchReport grown = r;
    grown.drives.append(grown.drives.first());
    if (::geteuid() != 0) { // root writes anywhere
        ASSERT_EQ(::chmod(qPrintable(dir.filePath("kept")), 0500), 0);
        EXPECT_TRUE(grown.save(kept).has_value());
        ::chmod(qPrintable(dir.filePath("kept")), 0700);
        QFile before(kept);
        ASSERT_TRUE(before.open(QIODevice::ReadOnly));
        EXPECT_EQ(before.readAll(), r.toJson());
    }
    EXPECT_TRUE(grown.save(dir.filePath("missing/r.json")).has_value());
    EXPECT_FALSE(grown.save(kept).has_value());
    EXPECT_EQ(QDir(dir.filePath("kept")).entryList(QDir::Files), QStringList{"r.json"});
}
