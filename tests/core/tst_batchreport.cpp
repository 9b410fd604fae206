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

// Two rows from one batch: sdb went through every step, and sdc failed its read-back. The tests
// take this as their starting point and change single fields, so a new value here shifts what
// several of them expect.
BatchReport sample()
{
    BatchReport r;
    // The comma is deliberate: unquoted, it would split the source column in two and shift the
    // rest of the row.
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
    good.erase = DriveReport::Erase::Erased;
    good.bytesCopied = 5000000;
    good.copySeconds = 2.5;
    good.readBack = DriveReport::ReadBack::Verified;
    good.eject = DriveReport::Eject::Ejected;
    good.outcome = DriveReport::Verdict::Safe;
    // Copying the good row keeps every field not set below, so this drive is also Erased and
    // Ejected and has the same port, serial, size and speed.
    DriveReport bad = good;
    bad.node = QStringLiteral("sdc");
    // One name holds everything a CSV writer must handle: a leading equals sign, quotes, a comma
    // and a line break.
    bad.media = QStringLiteral("=HYPERLINK(\"x\"), \"cheap\"\nstick");
    bad.readBack = DriveReport::ReadBack::Failed;
    bad.outcome = DriveReport::Verdict::ReadBackFailed;
    bad.detail = QStringLiteral("docs/b.bin differs from what was written");
    r.drives = {good, bad};
    return r;
}

// A minimal RFC 4180 reader: enough to show each row comes back as written.
QList<QStringList> readCsv(const QString &text)
{
    // Starts with one empty row, so rows.last() is valid from the first character on.
    QList<QStringList> rows{{}};
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one, and the second is skipped. The text
            // "a""b" gives a"b; without the look-ahead the first inner quote would end the quoted
            // part.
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
            // The pair ends a row only outside quotes. A lone line feed falls through to the last
            // branch and stays in the field.
            rows.last() << field;
            field.clear();
            rows.append(QStringList());
            ++i;
        } else {
            field += c;
        }
    }
    // The CRLF after the last row has already opened an empty one, which is dropped here. A field
    // is stored only at a comma or a CRLF, so text that ends without CRLF comes back one field
    // short and fails the size check in the test below.
    if (rows.last().isEmpty())
        rows.removeLast();
    return rows;
}

} // namespace

TEST(BatchReport, CsvRowsStandOnTheirOwn)
{
    const QList<QStringList> rows = readCsv(QString::fromUtf8(sample().toCsv()));
    // The header and two drives. A line break in sdc's name that was read as a row end would give
    // more.
    ASSERT_EQ(rows.size(), 3);
    const QStringList &header = rows[0];
    for (const QStringList &row : rows)
        ASSERT_EQ(row.size(), header.size());
    // Finds a cell by its column name, so columns may be moved without touching the test. A name
    // missing from the header gives index -1, so ask only for columns that exist.
    auto at = [&](int row, const char *column) { return rows[row][header.indexOf(QLatin1String(column))]; };
    EXPECT_EQ(at(1, "identifier"), "sdb");
    EXPECT_EQ(at(1, "port"), "2-1.3");
    // 5,000,000 bytes in 2.5 seconds is 2,000,000 bytes a second, shown as 2.0 with one decimal.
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
    // JSON carries the name as it was given: the apostrophe that the CSV puts in front of the
    // equals sign is not there.
    EXPECT_EQ(drives[1].toObject().value("media").toString(), "=HYPERLINK(\"x\"), \"cheap\"\nstick");
    EXPECT_EQ(drives[1].toObject().value("readBack").toString(), "failed");
}

// save returns an empty optional when the file was written and the reason when it was not, so
// has_value() being true means failure throughout.
TEST(BatchReport, SavedWholeOrNotAtAll)
{
    QTemporaryDir dir;
    const BatchReport r = sample();
    // The format follows the name, in any case.
    EXPECT_FALSE(r.save(dir.filePath("r.CSV")).has_value());
    QFile csv(dir.filePath("r.CSV"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    // The upper-case ending still has to choose CSV, and the bytes on disk must be exactly those
    // of toCsv.
    EXPECT_EQ(csv.readAll(), r.toCsv());
    EXPECT_EQ(r.save(dir.filePath("r.txt")), QStringLiteral("a report is saved as .json or .csv"));
    EXPECT_FALSE(QFile::exists(dir.filePath("r.txt")));

    // A report that cannot be written leaves the one before it as it was.
    const QString kept = dir.filePath("kept/r.json");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("kept")));
    ASSERT_FALSE(r.save(kept).has_value());
    BatchReport grown = r;
    // The extra drive makes this report's JSON differ from r's. Otherwise the comparison below
    // could not tell a file left alone from one overwritten.
    grown.drives.append(grown.drives.first());
    if (::geteuid() != 0) { // root writes anywhere
        // Mode 0500 stops files being created or renamed in the folder, but r.json itself stays
        // writable. A save that opened it in place would therefore succeed and fail this test. The
        // mode is put back right after, because the last save and the removal of the temporary
        // folder need it.
        ASSERT_EQ(::chmod(qPrintable(dir.filePath("kept")), 0500), 0);
        EXPECT_TRUE(grown.save(kept).has_value());
        ::chmod(qPrintable(dir.filePath("kept")), 0700);
        QFile before(kept);
        ASSERT_TRUE(before.open(QIODevice::ReadOnly));
        EXPECT_EQ(before.readAll(), r.toJson());
    }
    // A missing folder is reported, not created.
    EXPECT_TRUE(grown.save(dir.filePath("missing/r.json")).has_value());
    EXPECT_FALSE(grown.save(kept).has_value());
    // Nothing but the report may be left beside it after one failed and two successful saves.
    // QDir::Files does not list hidden names.
    EXPECT_EQ(QDir(dir.filePath("kept")).entryList(QDir::Files), QStringList{"r.json"});
}

// A row's outcome follows from the values its steps wrote, and the one
// wording follows the outcome: only a drive whose own read-back verified is
// called verified or safe, and a stick the capacity check wrote on is never
// untouched. Values are given as the report writes them.
TEST(BatchReport, RowsSettleFromTheirSteps)
{
    // The first six members are what the steps wrote; the last four are what settle and words must
    // make of them. The values are strings, so the table also exercises the spellings used in the
    // report.
    struct Case {
        const char *probe, *erase, *readBack, *eject, *stoppedAt;
        bool byBatch;
        const char *outcome, *line, *state, *tag;
    };
    // Neighbouring rows often differ in one value, to show what it decides. The third and fourth
    // differ only in eject: the outcome, state and tag stay the same, while the line gains "still
    // attached".
    const Case cases[] = {
        {"genuine", "erased", "verified", "ejected", "", false, "safe", "verified", "Ejected · safe to remove", "READY"},
        {"notRun", "erased", "skipped", "ejected", "", false, "safe", "copied, not read back", "Ejected · safe to remove", "READY"},
        {"genuine", "erased", "failed", "ejected", "", false, "readBackFailed",
         "FAILED read-back at a.bin (differs) — do not hand it out", "Read-back failed · a.bin", "READ-BACK FAILED"},
        {"genuine", "erased", "failed", "attached", "", false, "readBackFailed",
         "FAILED read-back at a.bin (differs), still attached — do not hand it out", "Read-back failed · a.bin",
         "READ-BACK FAILED"},
        // Stalled at its read-back: no file to name.
        {"genuine", "erased", "failed", "notFlushed", "readBack", false, "readBackFailed",
         "FAILED read-back (why), still attached — do not hand it out", "Failed · read-back: why", "READ-BACK FAILED"},
        {"genuine", "erased", "verified", "attached", "", false, "ejectIncomplete", "verified, still attached",
         "Not ejected · still mounted", "NOT EJECTED"},
        // Its kernel would not read past the cache: never "verified", ejected or not.
        {"genuine", "erased", "notVerified", "attached", "readBack", false, "failed",
         "FAILED at its read-back (why), still attached — not safe to hand out", "Failed · read-back: why", "FAILED"},
        {"genuine", "erased", "notVerified", "ejected", "readBack", false, "failed",
         "FAILED at its read-back (why), ejected — not safe to hand out", "Failed · read-back: why", "FAILED"},
        {"notRun", "erased", "notRun", "notRun", "copy", false, "failed",
         "FAILED at its copy (why), still attached — not safe to hand out", "Failed · copy: why", "FAILED"},
        {"notRun", "erased", "notRun", "notRun", "mount", true, "failed",
         "FAILED after its erase (why), still attached — not safe to hand out", "Not ejected · batch failed", "FAILED"},
        {"notRun", "stopped", "notRun", "notRun", "erase", false, "failed",
         "FAILED at its erase (why), still attached — not safe to hand out", "Failed · erase: why", "FAILED"},
        // A counterfeit refused at its check: the check wrote on it.
        {"counterfeit", "notRun", "notRun", "notRun", "probe", false, "failed",
         "FAILED at its capacity check (why); the check overwrote parts of it, nothing else was done — not safe to hand out",
         "Failed · capacity check: why", "FAILED"},
        // A genuine stick whose batch stopped before its erase.
        {"genuine", "notRun", "notRun", "notRun", "erase", true, "probed",
         "checked only — the capacity check overwrote parts of it; nothing else was done (why)", "Checked only · not erased",
         "CHECKED ONLY"},
        {"notRun", "notRun", "notRun", "notRun", "erase", true, "untouched", "untouched — nothing was erased (why)",
         "Untouched · nothing was erased", "REFUSED"},
        {"notRun", "notRun", "notRun", "notRun", "", false, "untouched", "untouched — nothing was erased (why)",
         "Untouched · nothing was erased", "REFUSED"},
    };
    for (const Case &c : cases) {
        // A fresh copy of the good row for each case, so label and filesystem start filled and
        // settle has something to clear.
        DriveReport row = sample().drives.first();
        // fromValue gives an optional that is dereferenced unchecked, so each string in the table
        // must be a spelling its enum knows. The empty stoppedAt is one of them and means
        // Step::None.
        row.probe = *DriveReport::fromValue<DriveReport::Probe>(QString::fromLatin1(c.probe));
        row.erase = *DriveReport::fromValue<DriveReport::Erase>(QString::fromLatin1(c.erase));
        row.readBack = *DriveReport::fromValue<DriveReport::ReadBack>(QString::fromLatin1(c.readBack));
        row.eject = *DriveReport::fromValue<DriveReport::Eject>(QString::fromLatin1(c.eject));
        row.stoppedAt = *DriveReport::fromValue<DriveReport::Step>(QString::fromLatin1(c.stoppedAt));
        row.stoppedByBatch = c.byBatch;
        row.reached = row.erase == DriveReport::Erase::Erased ? DriveReport::Stage::Erased : DriveReport::Stage::Picked;
        // Every case starts as Failed with a reason, so a row expected to be safe, probed or
        // untouched passes only if settle works the verdict out anew.
        row.outcome = DriveReport::Verdict::Failed;
        row.detail = QStringLiteral("why");
        // Only a read-back that failed without stopping the drive at a step has a file to name.
        // With a.bin and "a.bin differs" the line reads "at a.bin (differs)", so the name is not
        // repeated. The stalled case keeps "why".
        if (row.readBack == DriveReport::ReadBack::Failed && row.stoppedAt == DriveReport::Step::None) {
            row.readBackFile = QStringLiteral("a.bin");
            row.detail = QStringLiteral("a.bin differs");
        }
        // Comes before words(), whose text depends on the settled outcome.
        row.settle();
        const QString name = QStringLiteral("%1 %2 %3 %4 %5").arg(c.probe, c.erase, c.readBack, c.eject, c.stoppedAt);
        EXPECT_EQ(DriveReport::value(row.outcome), QString::fromLatin1(c.outcome)) << qPrintable(name);
        const DriveReport::Words words = row.words();
        // The expected texts hold dashes and middle dots outside ASCII, so they are decoded as
        // UTF-8, unlike the plain value names.
        EXPECT_EQ(words.line, QString::fromUtf8(c.line)) << qPrintable(name);
        EXPECT_EQ(words.state, QString::fromUtf8(c.state)) << qPrintable(name);
        EXPECT_EQ(words.tag, QString::fromUtf8(c.tag)) << qPrintable(name);
        // Nothing is called verified that did not verify.
        if (row.readBack != DriveReport::ReadBack::Verified) {
            EXPECT_FALSE(words.line.startsWith(QStringLiteral("verified"))) << qPrintable(name);
            EXPECT_FALSE(words.status.contains(QStringLiteral("verified"))) << qPrintable(name);
        }
        // The reason was set on every row above, so settle must clear it for safe rows and keep it
        // for all others.
        EXPECT_EQ(row.detail.isEmpty(), row.isSafe());
        // An erase that never ran gave the stick no label or filesystem, so both must be emptied.
        // An erase that was stopped keeps them.
        EXPECT_EQ(row.label.isEmpty(), row.erase == DriveReport::Erase::NotRun);
        EXPECT_EQ(row.filesystem.isEmpty(), row.erase == DriveReport::Erase::NotRun);
    }
}

// Each value has one spelling, read back as the same value; the probe's
// "not run" is notRun like every other column's.
TEST(BatchReport, ValuesHaveOneSpelling)
{
    EXPECT_EQ(DriveReport::value(DriveReport::Probe::NotRun), "notRun");
    EXPECT_EQ(DriveReport::value(DriveReport::Probe::IoError), "ioError");
    EXPECT_EQ(DriveReport::value(DriveReport::Step::None), "");
    EXPECT_EQ(DriveReport::value(DriveReport::Step::ReadBack), "readBack");
    // Step and Stage each have a ReadBack, and both are spelled alike. The enum type passed to
    // fromValue tells them apart when reading.
    EXPECT_EQ(DriveReport::value(DriveReport::Stage::ReadBack), "readBack");
    EXPECT_EQ(DriveReport::value(DriveReport::Verdict::LeftAlone), "leftAlone");
    EXPECT_EQ(DriveReport::value(DriveReport::Verdict::Probed), "probed");
    // Walks the verdicts by number, which relies on their values running without gaps from 0 to
    // Abandoned. A verdict added after Abandoned would not be covered.
    for (int i = 0; i <= int(DriveReport::Verdict::Abandoned); ++i) {
        const auto v = DriveReport::Verdict(i);
        EXPECT_EQ(DriveReport::fromValue<DriveReport::Verdict>(DriveReport::value(v)), v);
    }
    // An unknown spelling gives an empty optional, not a default value.
    EXPECT_FALSE(DriveReport::fromValue<DriveReport::Erase>(QStringLiteral("batch")).has_value());
    BatchReport fresh;
    // A row no step has touched must still say notRun in all four columns, not leave them blank.
    fresh.drives << DriveReport{};
    const QJsonObject row = QJsonDocument::fromJson(fresh.toJson()).object().value("drives").toArray().at(0).toObject();
    for (const char *column : {"probe", "erase", "readBack", "eject"})
        EXPECT_EQ(row.value(QLatin1String(column)).toString(), "notRun") << column;
}

// Counts add up to the drives, whatever their verdicts.
TEST(BatchReport, CountsAddUp)
{
    BatchReport r;
    using V = DriveReport::Verdict;
    // Two safe drives and one each of six other verdicts, eight in all.
    for (V v : {V::Safe, V::Safe, V::ReadBackFailed, V::EjectIncomplete, V::Failed, V::Probed, V::Untouched, V::LeftAlone}) {
        DriveReport row;
        row.outcome = v;
        // Only the two safe rows are marked as ejected, which gives the 2 expected below.
        row.eject = v == V::Safe ? DriveReport::Eject::Ejected : DriveReport::Eject::NotRun;
        r.drives << row;
    }
    const BatchReport::Counts c = r.counts();
    EXPECT_EQ(c.total, 8);
    // Each drive belongs in exactly one of these nine counts. A verdict that counts() missed, or
    // put in two of them, would break the sum.
    EXPECT_EQ(c.safe + c.readBackFailed + c.ejectIncomplete + c.failed + c.probed + c.untouched + c.leftAlone + c.running
                  + c.abandoned,
              c.total);
    EXPECT_EQ(c.ejected, 2);
    // Bad is narrower than not safe: six of these rows are not safe, yet the count is 2.
    EXPECT_EQ(c.bad(), 2);
}

// One order for everything: a read-back failure outweighs a failure, which
// outweighs a stick that would not eject; the exit status follows it.
TEST(BatchReport, OneSeverityOrder)
{
    using Outcome::Severity;
    EXPECT_EQ(Outcome::worse(Severity::EjectIncomplete, Severity::Failed), Severity::Failed);
    EXPECT_EQ(Outcome::worse(Severity::Failed, Severity::ReadBackFailed), Severity::ReadBackFailed);
    EXPECT_EQ(Outcome::worse(Severity::Success, Severity::EjectIncomplete), Severity::EjectIncomplete);
    // The exit statuses do not rise with severity. Failed outweighs EjectIncomplete although it
    // exits with 1 and the other with 3, so severities must never be compared by their status.
    const std::pair<Severity, int> statuses[] = {
        {Severity::ReadBackFailed, 4}, {Severity::Failed, 1}, {Severity::EjectIncomplete, 3}, {Severity::Success, 0}};
    for (const auto &[severity, status] : statuses)
        EXPECT_EQ(Outcome::exitStatus(severity), status);

    // A batch takes the worst of its job and its rows.
    BatchReport r = sample();
    // Turns sdc from a failed read-back into a verified stick that is still attached, so the worst
    // thing left in the batch is the eject.
    r.drives[1].readBack = DriveReport::ReadBack::Verified;
    r.drives[1].eject = DriveReport::Eject::Attached;
    r.settle(JobOutcome::EjectIncomplete);
    EXPECT_EQ(r.outcome, Outcome::ejectIncomplete);
    EXPECT_EQ(r.severity, Severity::EjectIncomplete);
    // The row still carried ReadBackFailed from sample(), so this shows that settling the batch
    // settles its rows too.
    EXPECT_EQ(r.drives[1].outcome, DriveReport::Verdict::EjectIncomplete);
    // Now a row is worse than the job: sdb failed its erase, and the batch must become failed
    // although the job reports only an incomplete eject. The later steps are set to NotRun, as
    // they could not follow a failed erase.
    r.drives[0].erase = DriveReport::Erase::Failed;
    r.drives[0].readBack = DriveReport::ReadBack::NotRun;
    r.drives[0].eject = DriveReport::Eject::NotRun;
    r.settle(JobOutcome::EjectIncomplete);
    EXPECT_EQ(r.outcome, Outcome::failed);
    // The other way round: no row is worse than Failed, so the verdict comes from the job.
    r.settle(JobOutcome::ReadBackFailed);
    EXPECT_EQ(r.outcome, Outcome::readBackFailed);
    DriveReport row;
    // The verdict is set directly and not settled, so severity() is tested by itself. Drives left
    // untouched or alone do not spoil a batch, but one that was only checked counts as a failure.
    for (const auto &[verdict, severity] : {std::pair{DriveReport::Verdict::Abandoned, Severity::Failed},
                                            std::pair{DriveReport::Verdict::Untouched, Severity::Success},
                                            std::pair{DriveReport::Verdict::LeftAlone, Severity::Success},
                                            std::pair{DriveReport::Verdict::Probed, Severity::Failed}}) {
        row.outcome = verdict;
        EXPECT_EQ(row.severity(), severity) << qPrintable(DriveReport::value(verdict));
    }
}

// A reason with line breaks stays one field on one line; each row has its
// own times and the file says what wrote it.
TEST(BatchReport, OneLinePerValue)
{
    BatchReport r = sample();
    r.mode = QStringLiteral("station");
    // Covers a single line feed, a mixed run of breaks, leading spaces and a break at the end.
    // Each run of breaks becomes one "; ", the spaces around it go, and nothing is added at the
    // end. The colon stays, hence "failed:; Error".
    r.drives[1].detail = QStringLiteral("Format failed:\nError: Unable to write\r\n\n  to the last block\n");
    r.drives[1].started = QDateTime(QDate(2026, 12, 1), QTime(9, 0, 5), Qt::UTC);
    r.drives[1].ended = QDateTime(QDate(2026, 12, 1), QTime(9, 1, 0), Qt::UTC);
    // Job and times are set on the second row only, so the first shows that unset values are
    // written as empty cells.
    r.drives[1].job = 3;
    const QString joined = QStringLiteral("Format failed:; Error: Unable to write; to the last block");
    EXPECT_EQ(BatchReport::oneLine(r.drives[1].detail), joined);

    const QList<QStringList> rows = readCsv(QString::fromUtf8(r.toCsv()));
    const QStringList &header = rows[0];
    auto at = [&](int row, const char *column) { return rows[row][header.indexOf(QLatin1String(column))]; };
    // The drive still holds the raw text, so toCsv must join the lines itself; the JSON check
    // below asks the same of toJson.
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
    // sample() never sets reached, so this is its default, written as stored even though the
    // drive's erase is Erased.
    EXPECT_EQ(row.value("reached").toString(), "picked");
}

// Where a report cannot go is known before anything is erased.
TEST(BatchReport, PathProblemsAreFoundFirst)
{
    QTemporaryDir dir;
    // The file does not exist yet, and that is no problem: the folder is there and can be written
    // to.
    EXPECT_FALSE(BatchReport::pathProblem(dir.filePath("r.json")).has_value());
    // The wording is the same as the one save gives for this ending, so a change to one must be
    // made to both.
    EXPECT_EQ(BatchReport::pathProblem(dir.filePath("r.txt")), QStringLiteral("a report is saved as .json or .csv"));
    // The message names the folder that is missing, not the report's own path.
    EXPECT_EQ(BatchReport::pathProblem(dir.filePath("none/r.csv")),
              QStringLiteral("there is no folder ") + dir.filePath("none"));
    // The folder's name ends in .json, so it gets past the check on the ending and must be refused
    // for being a folder.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("d.json")));
    EXPECT_EQ(BatchReport::pathProblem(dir.filePath("d.json")), QStringLiteral("it is a folder"));
    if (::geteuid() != 0) { // root writes anywhere
        ASSERT_TRUE(QDir().mkpath(dir.filePath("locked")));
        // Mode 0500 still lets the folder be entered and listed, so it is found but nothing can be
        // created in it. Root is not held back by mode bits, hence the check on the user above.
        ASSERT_EQ(::chmod(qPrintable(dir.filePath("locked")), 0500), 0);
        EXPECT_EQ(BatchReport::pathProblem(dir.filePath("locked/r.csv")),
                  QStringLiteral("the folder %1 cannot be written to").arg(dir.filePath("locked")));
        ::chmod(qPrintable(dir.filePath("locked")), 0700);
    }
}
