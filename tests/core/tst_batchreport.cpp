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

// A row's outcome follows from the steps its drive went through, whatever
// name the job gave it; an untouched drive carries no label or filesystem.
TEST(BatchReport, RowsSettleFromTheirSteps)
{
    struct Case {
        const char *erase, *readBack, *eject, *outcome;
    };
    const Case cases[] = {
        {"erased", "verified", "ejected", "safe"},
        {"erased", "skipped", "ejected", "safe"},
        {"erased", "failed", "ejected", "readBackFailed"},
        {"erased", "failed", "attached", "readBackFailed"},
        {"erased", "verified", "attached", "ejectIncomplete"},
        {"erased", "notRun", "notRun", "failed"},
        {"stopped", "notRun", "notRun", "failed"},
        {"notRun", "notRun", "notRun", "untouched"},
    };
    for (const Case &c : cases) {
        DriveReport row = sample().drives.first();
        row.erase = QString::fromLatin1(c.erase);
        row.readBack = QString::fromLatin1(c.readBack);
        row.eject = QString::fromLatin1(c.eject);
        row.outcome = QStringLiteral("attached");
        row.detail = QStringLiteral("why");
        row.settle();
        EXPECT_EQ(row.outcome, QString::fromLatin1(c.outcome)) << c.erase << ' ' << c.readBack << ' ' << c.eject;
        EXPECT_EQ(row.detail.isEmpty(), row.outcome == Outcome::safe);
        EXPECT_EQ(row.label.isEmpty(), row.outcome == Outcome::untouched);
        EXPECT_EQ(row.filesystem.isEmpty(), row.outcome == Outcome::untouched);
    }
}

// One order for everything: a read-back failure outweighs a failure, which
// outweighs a stick that would not eject; the exit status follows it.
TEST(BatchReport, OneSeverityOrder)
{
    using Outcome::Severity;
    EXPECT_EQ(Outcome::worse(Severity::EjectIncomplete, Severity::Failed), Severity::Failed);
    EXPECT_EQ(Outcome::worse(Severity::Failed, Severity::ReadBackFailed), Severity::ReadBackFailed);
    EXPECT_EQ(Outcome::worse(Severity::Success, Severity::EjectIncomplete), Severity::EjectIncomplete);
    const std::pair<Severity, int> statuses[] = {
        {Severity::ReadBackFailed, 4}, {Severity::Failed, 1}, {Severity::EjectIncomplete, 3}, {Severity::Success, 0}};
    for (const auto &[severity, status] : statuses)
        EXPECT_EQ(Outcome::exitStatus(severity), status);

    // A batch takes the worst of its job and its rows.
    BatchReport r = sample();
    r.drives[1].readBack = QStringLiteral("verified");
    r.drives[1].eject = QStringLiteral("attached");
    r.settle(JobOutcome::EjectIncomplete);
    EXPECT_EQ(r.outcome, Outcome::ejectIncomplete);
    EXPECT_EQ(r.drives[1].outcome, Outcome::ejectIncomplete);
    r.drives[0].erase = QStringLiteral("failed");
    r.drives[0].readBack = QStringLiteral("notRun");
    r.drives[0].eject = QStringLiteral("notRun");
    r.settle(JobOutcome::EjectIncomplete);
    EXPECT_EQ(r.outcome, Outcome::failed);
    r.settle(JobOutcome::ReadBackFailed);
    EXPECT_EQ(r.outcome, Outcome::readBackFailed);
    EXPECT_EQ(Outcome::severityOf(Outcome::abandoned), Severity::Failed);
    EXPECT_EQ(Outcome::severityOf(Outcome::untouched), Severity::Success);
}

// A reason with line breaks stays one field on one line; each row has its
// own times and the file says what wrote it.
TEST(BatchReport, OneLinePerValue)
{
    BatchReport r = sample();
    r.mode = QStringLiteral("station");
    r.drives[1].detail = QStringLiteral("Format failed:\nError: Unable to write\r\n\n  to the last block\n");
    r.drives[1].started = QDateTime(QDate(2026, 12, 1), QTime(9, 0, 5), Qt::UTC);
    r.drives[1].ended = QDateTime(QDate(2026, 12, 1), QTime(9, 1, 0), Qt::UTC);
    r.drives[1].job = 3;
    const QString joined = QStringLiteral("Format failed:; Error: Unable to write; to the last block");
    EXPECT_EQ(BatchReport::oneLine(r.drives[1].detail), joined);

    const QList<QStringList> rows = readCsv(QString::fromUtf8(r.toCsv()));
    const QStringList &header = rows[0];
    auto at = [&](int row, const char *column) { return rows[row][header.indexOf(QLatin1String(column))]; };
    EXPECT_EQ(at(2, "detail"), joined);
    EXPECT_EQ(at(2, "started"), "2026-12-01T09:00:05Z");
    EXPECT_EQ(at(2, "ended"), "2026-12-01T09:01:00Z");
    EXPECT_EQ(at(2, "job"), "3");
    EXPECT_EQ(at(1, "job"), "");
    EXPECT_EQ(at(1, "started"), "");
    EXPECT_EQ(at(2, "mode"), "station");

    const QJsonObject root = QJsonDocument::fromJson(r.toJson()).object();
    EXPECT_EQ(root.value("mode").toString(), "station");
    EXPECT_TRUE(root.contains("writtenBy"));
    const QJsonObject row = root.value("drives").toArray().at(1).toObject();
    EXPECT_EQ(row.value("detail").toString(), joined);
    EXPECT_EQ(row.value("started").toString(), "2026-12-01T09:00:05Z");
    EXPECT_EQ(row.value("reached").toString(), "picked");
}

// Where a report cannot go is known before anything is erased.
TEST(BatchReport, PathProblemsAreFoundFirst)
{
    QTemporaryDir dir;
    EXPECT_FALSE(BatchReport::pathProblem(dir.filePath("r.json")).has_value());
    EXPECT_EQ(BatchReport::pathProblem(dir.filePath("r.txt")), QStringLiteral("a report is saved as .json or .csv"));
    EXPECT_EQ(BatchReport::pathProblem(dir.filePath("none/r.csv")),
              QStringLiteral("there is no folder ") + dir.filePath("none"));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("d.json")));
    EXPECT_EQ(BatchReport::pathProblem(dir.filePath("d.json")), QStringLiteral("it is a folder"));
    if (::geteuid() != 0) { // root writes anywhere
        ASSERT_TRUE(QDir().mkpath(dir.filePath("locked")));
        ASSERT_EQ(::chmod(qPrintable(dir.filePath("locked")), 0500), 0);
        EXPECT_EQ(BatchReport::pathProblem(dir.filePath("locked/r.csv")),
                  QStringLiteral("the folder %1 cannot be written to").arg(dir.filePath("locked")));
        ::chmod(qPrintable(dir.filePath("locked")), 0700);
    }
}
