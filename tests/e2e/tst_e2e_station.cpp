// Station mode and the batch report on a bay: sticks plugged in one after
// another are prepared in turn; what the rules exclude (size, port, present
// at start) is left alone; the report's rows match what each stick holds; a
// first stop lets a running stick finish, a second cancels it.

#include "E2eKit.h"
#include "Station.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

using namespace E2e;

namespace {

// quillmere-batch --station, running, with what it has printed so far.
class StationRun {
public:
    // On a terminal: under script(1), which gives it one.
    StationRun(const Bay &bay, const QStringList &args, bool onTerminal = false)
    {
        m_process.setProcessEnvironment(environmentFor(bay));
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList command = QStringList{batchProgram(), "--station"} + args;
        if (onTerminal)
            m_process.start(QStandardPaths::findExecutable("script"), {"-qec", "exec " + command.join(' '), "/dev/null"});
        else
            m_process.start(command.first(), command.mid(1));
    }
    ~StationRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    [[nodiscard]] QString out() const { return m_out; }
    // Waits (up to a minute) until lines match `times` times.
    bool waitFor(const QString &pattern, int times = 1)
    {
        const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
        const QDeadlineTimer deadline(60000);
        auto count = [&] {
            int n = 0;
            for (auto it = re.globalMatch(m_out); it.hasNext(); it.next())
                ++n;
            return n;
        };
        while (count() < times) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
                qWarning("no line matching %s in:\n%s", qPrintable(pattern), qPrintable(m_out));
                return false;
            }
            m_process.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
            m_out += QString::fromUtf8(m_process.readAll());
        }
        return true;
    }
    void signal(int sig) { ::kill(pid_t(m_process.processId()), sig); }
    void write(const QByteArray &bytes) { m_process.write(bytes); }
    void closeInput() { m_process.closeWriteChannel(); }
    // The exit status once it ended (up to a minute); -1 when it did not.
    int exitCode()
    {
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(60000))
            return -1;
        m_out += QString::fromUtf8(m_process.readAll());
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
    QString m_out;
};

QString esc(const QString &text) { return QRegularExpression::escape(text); }

QJsonArray reportRows(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object().value("drives").toArray();
}

QJsonObject rowOf(const QJsonArray &rows, const QString &id)
{
    for (const QJsonValue &v : rows) {
        if (v.toObject().value("identifier").toString() == id)
            return v.toObject();
    }
    return {};
}

void writeSource(const QTemporaryDir &src)
{
    writeFile(src.filePath("README.txt"), 1200);
    writeFile(src.filePath("slides/day1.bin"), 2 * 1024 * 1024 + 5);
}

// Each line holding `text`, in order.
QStringList linesWith(const QString &out, const QString &text)
{
    return out.split(QLatin1Char('\n')).filter(text);
}

} // namespace

class TestE2eStation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sticksAreTakenInTurnAndTheRulesHold()
    {
        Bay bay;
        bay.setEraseSeconds(0.05);
        const QString present = bay.add("Old Stick", "8G", {"--volume", "KEEPME", "--mount-delay", "0.1"});
        QTemporaryDir src, out;
        writeSource(src);
        const QString report = out.filePath("station.json");

        // Without --yes it waits for Enter before it takes anything.
        StationRun station(bay, {"--source", src.path(), "--label", "CLASS", "--min-size", "4G", "--max-size", "32G",
                                 "--report", report, "--time-scale", "0.05"});
        QVERIFY(station.waitFor("^Press Enter to start taking sticks"));
        QVERIFY(station.out().contains("  • sticks attached when you press Enter are left alone; only sticks plugged in after that are taken\n"));
        station.write("\n");
        QVERIFY(station.waitFor("^Waiting for sticks…"));
        QVERIFY(station.out().contains(QStringLiteral("PORT 1-1 · LEFT ALONE — it was attached when the station started "
                                                      "taking sticks (%1 · serial ").arg(present)));

        const QString a = bay.add("Stick A", "16G", {"--mount-delay", "0.1", "--serial", "AAA111"});
        QVERIFY(station.waitFor(QStringLiteral("^PORT 1-2 · READY — pull it \\(#1 %1 · serial AAA111 · Stick A, 14.9 GB: "
                                               "read back and verified, ejected\\)$").arg(a)));
        const QString big = bay.add("Backup Disk", "64G", {"--volume", "BACKUP", "--mount-delay", "0.1"});
        QVERIFY(station.waitFor(QStringLiteral("^PORT 1-3 · LEFT ALONE — it is larger than the 29.8 GB the station takes \\(%1 · ").arg(big)));
        const QString b = bay.add("Stick B", "8G", {"--mount-delay", "0.1", "--port", "3-4.1", "--serial", "BBB222"});
        QVERIFY(station.waitFor(QStringLiteral("^PORT 3-4.1 · READY — pull it \\(#2 %1 · serial BBB222 ").arg(b)));
        QVERIFY(station.waitFor("^Tally: 2 prepared · 0 working · 0 waiting · 0 failed$"));
        // The jobs' own lines stay off the screen without --verbose.
        QVERIFY2(!station.out().contains("erased + formatted"), qPrintable(station.out()));

        station.signal(SIGINT);
        QCOMPARE(station.exitCode(), 0);
        // Both sticks left alone count: the one attached at Enter and the one the rules excluded.
        QVERIFY2(station.out().contains("Station stopped: 2 stick(s) prepared and safe to remove, 0 not safe, 2 left alone or refused."),
                 qPrintable(station.out()));

        // What the rules excluded holds what it held.
        QCOMPARE(bay.volumeName(present), QStringLiteral("KEEPME"));
        QCOMPARE(bay.volumeName(big), QStringLiteral("BACKUP"));
        for (const QString &id : {a, b}) {
            QCOMPARE(bay.volumeName(id), QStringLiteral("CLASS"));
            QCOMPARE(filesBelow(bay.volumeFiles(id)), filesBelow(src.path()));
            QVERIFY(sameContent(src.filePath("slides/day1.bin"), bay.volumeFiles(id) + "/slides/day1.bin"));
        }

        // One row per stick the station met, and what each row says is what each stick holds.
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(root.value("outcome").toString(), QStringLiteral("success"));
        QCOMPARE(root.value("mode").toString(), QStringLiteral("station"));
        QVERIFY(root.value("writtenBy").toString().startsWith("quillmere-batch "));
        const QJsonArray rows = root.value("drives").toArray();
        QCOMPARE(rows.size(), 2 + 2); // two prepared, two left alone
        const qint64 payload = 1200 + 2 * 1024 * 1024 + 5;
        for (const auto &[id, serial, port, job] :
             {std::tuple{a, "AAA111", "1-2", 1}, std::tuple{b, "BBB222", "3-4.1", 2}}) {
            const QJsonObject row = rowOf(rows, id);
            QCOMPARE(row.value("serial").toString(), QString::fromLatin1(serial));
            QCOMPARE(row.value("port").toString(), QString::fromLatin1(port));
            QCOMPARE(row.value("job").toInt(), job);
            QCOMPARE(row.value("outcome").toString(), QStringLiteral("safe"));
            QCOMPARE(row.value("readBack").toString(), QStringLiteral("verified"));
            QCOMPARE(row.value("eject").toString(), QStringLiteral("ejected"));
            QCOMPARE(row.value("label").toString(), QStringLiteral("CLASS"));
            QCOMPARE(row.value("bytesCopied").toInteger(), payload);
            // Each row has its own times.
            QVERIFY(!row.value("started").toString().isEmpty());
            QVERIFY(row.value("started").toString() <= row.value("ended").toString());
        }
        QVERIFY(rowOf(rows, a).value("ended").toString() <= rowOf(rows, b).value("started").toString());
        // Left alone by the rules, and the stick attached at Enter: rows of the report too.
        QCOMPARE(rowOf(rows, big).value("outcome").toString(), QStringLiteral("leftAlone"));
        QCOMPARE(rowOf(rows, big).value("erase").toString(), QStringLiteral("notRun"));
        QCOMPARE(rowOf(rows, big).value("label").toString(), QString());
        QCOMPARE(rowOf(rows, big).value("filesystem").toString(), QString());
        QCOMPARE(rowOf(rows, present).value("outcome").toString(), QStringLiteral("leftAlone"));
        QCOMPARE(rowOf(rows, present).value("erase").toString(), QStringLiteral("notRun"));
    }

    // A stick that is not to be handed out (a counterfeit refused at its
    // capacity check, an erase that failed, a read-back that found a changed
    // byte) fails the run: its line, the tally, the summary and its list, the
    // report and the exit status all say so, and count it once.
    void aBadStickFailsTheRun_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("line");        // its line, a pattern; %1 is its identifier
        QTest::addColumn<QStringList>("row");     // probe, erase, readBack, eject, outcome
        QTest::addColumn<QString>("stoppedAt");   // empty for one that went on to its eject
        QTest::addColumn<QString>("runOutcome");
        QTest::addColumn<int>("exitCode");
        QTest::addRow("a refused counterfeit")
            << QStringList{"--fake-capacity", "1GiB", "--wrap"}
            << "^PORT 1-1 · FAILED \\(reports [0-9.]+ GB but holds about [0-9.]+ GB: a counterfeit\\. Nothing was copied to it\\) — put it aside \\(#1 %1 · "
            << QStringList{"counterfeit", "notRun", "notRun", "notRun", "failed"} << "probe" << "failed" << 1;
        QTest::addRow("an erase that fails")
            << QStringList{"--erase-fails", "Simulated media fault"}
            << "^PORT 1-1 · FAILED \\(Error: Simulated media fault\\) — put it aside \\(#1 %1 · "
            << QStringList{"genuine", "failed", "notRun", "notRun", "failed"} << "erase" << "failed" << 1;
        QTest::addRow("a read-back that fails")
            << QStringList{"--flip-byte", "slides/day1.bin"}
            << "^PORT 1-1 · READ-BACK FAILED \\(slides/day1\\.bin differs from what was written\\) — put it aside, do not hand it out \\(#1 %1 · .*, ejected\\)$"
            << QStringList{"genuine", "erased", "failed", "ejected", "readBackFailed"} << "" << "readBackFailed" << 4;
    }

    void aBadStickFailsTheRun()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, line);
        QFETCH(QStringList, row);
        QFETCH(QString, stoppedAt);
        QFETCH(QString, runOutcome);
        QFETCH(int, exitCode);
        Bay bay;
        bay.setEraseSeconds(0.05);
        QTemporaryDir src, out;
        writeSource(src);
        const QString report = out.filePath("station.json");
        StationRun station(bay, {"--source", src.path(), "--min-size", "2G", "--max-size", "32G", "--yes", "--report", report,
                                 "--time-scale", "0.05"});
        QVERIFY(station.waitFor("^Waiting for sticks…"));
        const QString bad = bay.add("Cheap Stick", "16G", QStringList{"--mount-delay", "0.1", "--serial", "BAD01"} + options);
        QVERIFY(station.waitFor(line.arg(bad)));
        QVERIFY(station.waitFor("^Tally: 0 prepared · 0 working · 0 waiting · 1 failed$"));
        station.signal(SIGINT);
        QCOMPARE(station.exitCode(), exitCode);
        QVERIFY2(station.out().contains("Station stopped: 0 stick(s) prepared and safe to remove, 1 not safe, 0 left alone or refused."),
                 qPrintable(station.out()));
        QVERIFY2(station.out().contains(QStringLiteral("  PORT 1-1 · serial BAD01 · #1 %1: %2 (").arg(bad, row[4])), qPrintable(station.out()));
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(root.value("outcome").toString(), runOutcome);
        QCOMPARE(root.value("drives").toArray().size(), 1);
        const QJsonObject r = rowOf(root.value("drives").toArray(), bad);
        const QStringList got{r.value("probe").toString(), r.value("erase").toString(), r.value("readBack").toString(),
                              r.value("eject").toString(), r.value("outcome").toString()};
        QCOMPARE(got, row);
        QCOMPARE(r.value("stoppedAt").toString(), stoppedAt);
        QCOMPARE(r.value("job").toInt(), 1);
    }

    // A stick the capacity check could open only with a password (udisks'
    // stock policy, no package rule) is refused before its erase, its line
    // saying what to do.
    void aStickThatCannotBeOpenedIsRefusedBeforeItsErase()
    {
        Bay bay;
        bay.setEraseSeconds(0.05);
        QTemporaryDir src;
        writeSource(src);
        StationRun station(bay, {"--source", src.path(), "--min-size", "2G", "--max-size", "32G", "--yes", "--time-scale", "0.05"});
        QVERIFY(station.waitFor("^Waiting for sticks…"));
        const QString id = bay.add("Kept", "8G", {"--volume", "KEEP", "--serial", "GUARD01", "--open-refused"});
        QVERIFY(station.waitFor(QStringLiteral("^PORT 1-1 · REFUSED \\(Not allowed to open /dev/%1 without an administrator's "
                                               "password, which the capacity check needs: install Quillmere's polkit rule "
                                               "\\(its package does\\) and start it from a desktop session, run it as an "
                                               "administrator, or turn the capacity check off\\) — nothing was erased; take it "
                                               "out \\(#1 %1 · serial GUARD01 · ")
                                    .arg(id)));
        station.signal(SIGINT);
        QCOMPARE(station.exitCode(), 0);
        QVERIFY2(!station.out().contains(u"erased + formatted"), qPrintable(station.out()));
        QVERIFY2(station.out().contains("Station stopped: 0 stick(s) prepared and safe to remove, 0 not safe, 1 left alone or refused."),
                 qPrintable(station.out()));
        QCOMPARE(bay.volumeName(id), QStringLiteral("KEEP"));
    }

    void portsAndSticksPresentAtStart()
    {
        Bay bay;
        bay.setEraseSeconds(0.05);
        const QString present = bay.add("At Start", "8G", {"--mount-delay", "0.1", "--port", "1-1"});
        QTemporaryDir src;
        writeSource(src);
        StationRun station(bay, {"--source", src.path(), "--label", "CLASS", "--min-size", "1M", "--max-size", "32G",
                                 "--port", "1-1", "--port", "2-*", "--include-present", "--yes", "--no-verify",
                                 "--bell", "--time-scale", "0.05"});
        QVERIFY(station.waitFor(QStringLiteral("^PORT 1-1 · READY — pull it \\(#1 %1 · .*: copied, not read back, ejected\\)$").arg(present)));
        const QString elsewhere = bay.add("Wrong Port", "8G", {"--port", "1-2"});
        QVERIFY(station.waitFor(esc(QStringLiteral("PORT 1-2 · LEFT ALONE — it sits in port 1-2, and the station takes only ports 1-1, 2-* (%1 · ").arg(elsewhere))));
        const QString hub = bay.add("On A Hub", "8G", {"--mount-delay", "0.1", "--port", "2-1.4"});
        QVERIFY(station.waitFor(QStringLiteral("^PORT 2-1.4 · READY — pull it \\(#2 %1 ").arg(hub)));
        // What the job itself refuses, the station refuses for that stick alone.
        const QString tiny = bay.add("Tiny", "2M", {"--port", "2-2"});
        QVERIFY(station.waitFor(esc(QStringLiteral("PORT 2-2 · REFUSED (Payload (2 MB) exceeds usable space on the smallest "
                                                   "target (2 MB)) — nothing was erased; take it out (#3 %1 · serial ").arg(tiny))));
        station.signal(SIGTERM);
        QCOMPARE(station.exitCode(), 0);
        QCOMPARE(bay.volumeName(elsewhere), QString());
        QCOMPARE(bay.volumeName(hub), QStringLiteral("CLASS"));
        // --bell rings a terminal only: in a pipe it would start the next line.
        QVERIFY2(!station.out().contains(u'\a'), qPrintable(station.out()));
    }

    // On a terminal the bell rings once for each stick a person must act on
    // (ready, refused), not for one the rules leave alone.
    void theBellRingsOnATerminal()
    {
        if (QStandardPaths::findExecutable("script").isEmpty())
            QSKIP("script(1) is not installed");
        Bay bay;
        bay.setEraseSeconds(0.05);
        QTemporaryDir src;
        writeSource(src);
        StationRun station(bay, {"--source", src.path(), "--label", "CLASS", "--min-size", "1M", "--max-size", "32G",
                                 "--port", "1-*", "--yes", "--no-verify", "--bell", "--time-scale", "0.05"}, true);
        QVERIFY(station.waitFor("Waiting for sticks…"));
        const QString elsewhere = bay.add("Wrong Port", "8G", {"--port", "2-2"});
        QVERIFY(station.waitFor(esc(QStringLiteral("PORT 2-2 · LEFT ALONE — it sits in port 2-2, ")) + ".*\r\n"));
        QCOMPARE(station.out().count(u'\a'), 0);
        const QString good = bay.add("Good", "8G", {"--mount-delay", "0.1", "--port", "1-1"});
        QVERIFY(station.waitFor(QStringLiteral("PORT 1-1 · READY — pull it \\(#1 %1 .*\\)\\r\\n[^\\n]*\\a").arg(good)));
        const QString tiny = bay.add("Tiny", "2M", {"--port", "1-2"});
        QVERIFY(station.waitFor(esc(QStringLiteral("PORT 1-2 · REFUSED (Payload")) + ".*\\n[^\\n]*\\a"));
        QCOMPARE(station.out().count(u'\a'), 2);
        QCOMPARE(bay.volumeName(elsewhere), QString());
        QCOMPARE(bay.volumeName(tiny), QString());
    }

    // A person plugs their own stick in to look at it while the rules show:
    // what is attached when Enter is pressed is theirs.
    void aStickPluggedBeforeEnterIsLeftAlone()
    {
        Bay bay;
        bay.setEraseSeconds(0.05);
        QTemporaryDir src;
        writeSource(src);
        StationRun station(bay, {"--source", src.path(), "--label", "CLASS", "--min-size", "1G", "--max-size", "32G",
                                 "--time-scale", "0.05"});
        QVERIFY(station.waitFor("^Press Enter to start taking sticks"));
        const QString own = bay.add("Teacher Own Stick", "16G", {"--volume", "MYFILES", "--mount-delay", "0.1"});
        writeText(bay.volumeFiles(own) + "/notes.txt", "mine");
        // Long enough for any station that looked before Enter to take it.
        QTest::qWait(400);
        station.write("\n");
        QVERIFY(station.waitFor(esc(QStringLiteral("PORT 1-1 · LEFT ALONE — it was attached when the station started taking sticks (%1 · ").arg(own))));
        QVERIFY(station.waitFor("^Waiting for sticks…"));
        const QString next = bay.add("Class Stick", "8G", {"--mount-delay", "0.1"});
        QVERIFY(station.waitFor(QStringLiteral("^PORT 1-2 · READY — pull it \\(#1 %1 ").arg(next)));
        station.signal(SIGINT);
        QCOMPARE(station.exitCode(), 0);
        QCOMPARE(bay.volumeName(own), QStringLiteral("MYFILES"));
        QCOMPARE(filesBelow(bay.volumeFiles(own)), QStringList{"notes.txt"});
        QVERIFY(!station.out().contains(QStringLiteral("TAKEN #1 — preparing it as ExFAT 'CLASS' (%1 ").arg(own)));
    }

    // A stick left alone (present at start, outside the sizes) comes back
    // under a new kernel identity after a loose plug or a hub reset: it is
    // still someone's own, said again, and never written; another stick in
    // its place is taken; after a stop nothing is taken at all.
    void aLeftAloneStickStaysAlone_data()
    {
        QTest::addColumn<QString>("why");     // what made it left alone: present, tooLarge
        QTest::addColumn<QString>("then");    // replug, replugTwice, replace, replugAfterStop
        QTest::newRow("present, re-plugged") << "present" << "replug";
        QTest::newRow("present, re-plugged twice") << "present" << "replugTwice";
        QTest::newRow("too large, re-plugged") << "tooLarge" << "replug";
        QTest::newRow("present, replaced by another stick") << "present" << "replace";
        QTest::newRow("present, re-plugged after Ctrl-C") << "present" << "replugAfterStop";
    }

    void aLeftAloneStickStaysAlone()
    {
        QFETCH(QString, why);
        QFETCH(QString, then);
        Bay bay;
        bay.setEraseSeconds(0.05);
        QTemporaryDir src;
        writeSource(src);
        const bool present = why == u"present";
        QString own;
        if (present)
            own = bay.add("Owner Backup", "16G", {"--volume", "MYDATA", "--serial", "OWN1", "--mount-delay", "0.1"});
        StationRun station(bay, {"--source", src.path(), "--label", "USB_DRIVE", "--min-size", "1G", "--max-size", "32G",
                                 "--yes", "--no-probe", "--time-scale", "0.05"});
        QVERIFY(station.waitFor("^Waiting for sticks…"));
        if (!present)
            own = bay.add("Owner Backup", "64G", {"--volume", "MYDATA", "--serial", "OWN1", "--mount-delay", "0.1"});
        const QString because = present ? QStringLiteral("it was attached when the station started taking sticks")
                                        : QStringLiteral("it is larger than the 29.8 GB the station takes");
        const QString leftAlone = QStringLiteral("^PORT 1-1 · LEFT ALONE — %1 \\(%2 · serial OWN1 ").arg(esc(because), own);
        QVERIFY(station.waitFor(leftAlone));
        writeText(bay.volumeFiles(own) + "/mine.txt", "mine");
        const int timesBack = then == u"replugTwice" ? 2 : 1;

        if (then == u"replugAfterStop") {
            station.signal(SIGINT);
            QVERIFY(station.waitFor("^Station stopped: "));
        }
        if (then == u"replace") {
            bay.tool("unplug", {own});
            const QString other = bay.add("Class Stick", "16G", {"--serial", "CLS1", "--port", "1-1", "--mount-delay", "0.1"});
            QVERIFY(station.waitFor(QStringLiteral("^PORT 1-1 · READY — pull it \\(#1 %1 · serial CLS1 ").arg(other)));
            QCOMPARE(bay.volumeName(other), QStringLiteral("USB_DRIVE"));
            bay.tool("unplug", {other});
        }
        for (int i = 0; i < timesBack; ++i) {
            bay.tool("unplug", {own});
            bay.tool("plug", {own});
            if (then != u"replugAfterStop") {
                // Each time it comes back, its line says again why it is left alone.
                QVERIFY(station.waitFor(leftAlone, i + 2));
            }
        }
        if (then != u"replugAfterStop") {
            // Time for a station that took it to have started on it.
            const QString late = bay.add("Late Stick", "8G", {"--serial", "LATE1", "--port", "2-1", "--mount-delay", "0.1"});
            QVERIFY(station.waitFor(QStringLiteral("^PORT 2-1 · READY — pull it \\(#\\d %1 ").arg(late)));
            station.signal(SIGINT);
        } else {
            QTest::qWait(500);
        }
        QVERIFY(station.exitCode() >= 0);
        const QString text = station.out();
        QVERIFY2(!text.contains(QStringLiteral("TAKEN #1 — preparing it as ExFAT 'USB_DRIVE' (%1 · serial OWN1").arg(own))
                     && !text.contains(QStringLiteral("TAKEN #2 — preparing it as ExFAT 'USB_DRIVE' (%1 · serial OWN1").arg(own)),
                 qPrintable(text));
        QCOMPARE(bay.volumeName(own), QStringLiteral("MYDATA"));
        QCOMPARE(filesBelow(bay.volumeFiles(own)), QStringList{"mine.txt"});
        if (then != u"replugAfterStop")
            QCOMPARE(linesWith(text, QStringLiteral("LEFT ALONE — %1 (%2 · serial OWN1").arg(because, own)).size(), timesBack + 1);
    }

    // A stick that drops off and comes back (a reset, a loose plug) mid-job
    // is never worked on twice at once: the stick back waits for its first
    // job, is redone after it, and counts once, by the redo. Another stick
    // (another serial) put in its port is never taken for it: a stick of its
    // own, one row of its own, and the one that left counts as failed.
    void aReEnumeratedStickGetsOneJobAtATime_data()
    {
        QTest::addColumn<bool>("sameStick");
        QTest::addRow("the same stick back") << true;
        QTest::addRow("another stick in its port") << false;
    }

    void aReEnumeratedStickGetsOneJobAtATime()
    {
        QFETCH(bool, sameStick);
        Bay bay;
        bay.setEraseSeconds(0.05);
        QTemporaryDir src, out;
        writeSource(src);
        const QString report = out.filePath("station.json");
        // The job waits seconds for the fresh volume, which never mounts by itself.
        StationRun station(bay, {"--source", src.path(), "--label", "CLASS", "--min-size", "1G", "--max-size", "32G",
                                 "--yes", "--verbose", "--report", report, "--time-scale", "0.2"});
        QVERIFY(station.waitFor("^Waiting for sticks…"));
        const QString d = bay.add("Loose Stick", "8G", {"--no-automount", "--serial", "LOOSE1", "--port", "2-1.4"});
        QVERIFY(station.waitFor(esc(QStringLiteral("  [#1 %1 @ 2-1.4]   ✅ /dev/%1 erased + formatted ExFAT 'CLASS'.").arg(d))));
        bay.tool("unplug", {d});
        if (!sameStick) {
            const QString other = bay.add("Loose Stick", "8G", {"--serial", "OTHER2", "--port", "2-1.4", "--mount-delay", "0.1"});
            QVERIFY(station.waitFor(QStringLiteral("^PORT 2-1.4 · READY — pull it \\(#2 %1 · serial OTHER2 ").arg(other)));
            QVERIFY(station.waitFor("^PORT 2-1.4 · REMOVED TOO EARLY — "));
            QVERIFY(station.waitFor("^Tally: 1 prepared · 0 working · 0 waiting · 1 failed$"));
            station.signal(SIGINT);
            QCOMPARE(station.exitCode(), 1);
            const QString text = station.out();
            // The stick that left is told to come back; the new one is no redo of it.
            QVERIFY2(text.contains(QStringLiteral("PORT 2-1.4 · REMOVED TOO EARLY — plug it back in to redo it (#1 %1 · serial LOOSE1 ").arg(d)),
                     qPrintable(text));
            QVERIFY2(!text.contains("it is back in"), qPrintable(text));
            QVERIFY2(text.contains("Station stopped: 1 stick(s) prepared and safe to remove, 1 not safe, 0 left alone or refused."),
                     qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("  PORT 2-1.4 · serial LOOSE1 · #1 %1: failed (").arg(d)), qPrintable(text));
            QCOMPARE(bay.volumeName(other), QStringLiteral("CLASS"));
            // One row per stick and job, each with its own serial.
            const QJsonArray rows = reportRows(report);
            QCOMPARE(rows.size(), 2);
            QCOMPARE(rowOf(rows, d).value("serial").toString(), QStringLiteral("LOOSE1"));
            QCOMPARE(rowOf(rows, d).value("outcome").toString(), QStringLiteral("failed"));
            QCOMPARE(rowOf(rows, other).value("serial").toString(), QStringLiteral("OTHER2"));
            QCOMPARE(rowOf(rows, other).value("outcome").toString(), QStringLiteral("safe"));
            return;
        }
        bay.tool("plug", {d});
        // Job #1 either notices its stick changed and stops (then the stick,
        // back in, is redone), or finishes and ejects it (then nothing is left to redo).
        QVERIFY(station.waitFor(QStringLiteral("^PORT 2-1.4 · READY — pull it \\(#\\d %1 · serial LOOSE1 ").arg(d)));
        QVERIFY(station.waitFor("^Tally: 1 prepared · 0 working · 0 waiting · 0 failed$"));
        station.signal(SIGINT);
        QCOMPARE(station.exitCode(), 0);
        const QString text = station.out();
        const QStringList taken = linesWith(text, "· TAKEN #");
        QVERIFY2(taken.size() <= 2 && !text.contains("REFUSED"), qPrintable(text));
        // Seen back while job #1 still held it, it waited; a loaded machine may
        // see it only once job #1 had ended, and then it had nothing to wait for.
        const bool seenBackEarly = !text.contains("PORT 2-1.4 · REMOVED TOO EARLY — plug it back in to redo it (#1 ");
        if (seenBackEarly)
            QVERIFY2(text.contains(QStringLiteral("PORT 2-1.4 · WAITING — job #1 is still on this kernel name %1; it starts when that job ends").arg(d)),
                     qPrintable(text));
        if (taken.size() == 2) {
            // The second job starts only once the first has ended.
            QVERIFY(text.contains("PORT 2-1.4 · REMOVED TOO EARLY — "));
            QVERIFY(text.indexOf("TAKEN #2") > text.indexOf("REMOVED TOO EARLY"));
            QVERIFY(text.indexOf(QStringLiteral("[#2 %1 @ 2-1.4]").arg(d)) > text.lastIndexOf(QStringLiteral("[#1 %1 @ 2-1.4]").arg(d)));
        }
        QVERIFY2(text.contains("Station stopped: 1 stick(s) prepared and safe to remove, 0 not safe, 0 left alone or refused."),
                 qPrintable(text));
        QCOMPARE(bay.volumeName(d), QStringLiteral("CLASS"));
        const QJsonArray rows = reportRows(report);
        QCOMPARE(rows.size(), taken.size());
        QCOMPARE(rows.last().toObject().value("outcome").toString(), QStringLiteral("safe"));
        if (taken.size() == 2)
            QCOMPARE(rows.first().toObject().value("outcome").toString(), QStringLiteral("failed"));
    }

    // Twenty sticks at once, four jobs at a time: the others wait in arrival order.
    void aCrowdIsBounded()
    {
        Bay bay;
        bay.setEraseSeconds(0.05);
        QTemporaryDir src;
        writeText(src.filePath("README.txt"), "Welcome\n");
        StationRun station(bay, {"--source", src.path(), "--label", "CLASS", "--min-size", "1G", "--max-size", "32G",
                                 "--yes", "--parallel", "4", "--time-scale", "0.05", "--no-verify"});
        QVERIFY(station.waitFor("^Waiting for sticks…"));
        QStringList ids;
        for (int i = 0; i < 20; ++i)
            ids << bay.add(QStringLiteral("Crowd %1").arg(i), "8G", {"--mount-delay", "0.1", "--port", QStringLiteral("3-%1").arg(i + 1)});
        QVERIFY(station.waitFor("^Tally: 20 prepared · 0 working · 0 waiting · 0 failed$"));
        station.signal(SIGINT);
        QCOMPARE(station.exitCode(), 0);
        const QStringList lines = station.out().split('\n');
        int working = 0, most = 0;
        for (const QString &l : lines) {
            if (l.contains(" · TAKEN #"))
                most = std::max(most, ++working);
            else if (l.contains(" · READY — ") || l.contains(" · FAILED ") || l.contains(" · REFUSED "))
                --working;
            static const QRegularExpression tally("^Tally: \\d+ prepared · (\\d+) working");
            if (const auto m = tally.match(l); m.hasMatch())
                QVERIFY2(m.captured(1).toInt() <= 4, qPrintable(l));
        }
        QCOMPARE(most, 4);
        QVERIFY(!linesWith(station.out(), "· WAITING — 4 stick(s) being prepared; it starts when one is done").isEmpty());
        for (const QString &id : std::as_const(ids))
            QCOMPARE(bay.volumeName(id), QStringLiteral("CLASS"));
    }

    void aSecondStopCancelsTheStickBeingPrepared()
    {
        Bay bay;
        bay.setEraseSeconds(0.05);
        QTemporaryDir src, out;
        writeSource(src);
        const QString report = out.filePath("station.csv");
        // At full time the job waits seconds for the fresh volume, which never mounts by itself.
        StationRun station(bay, {"--source", src.path(), "--label", "CLASS", "--min-size", "1G", "--max-size", "32G",
                                 "--yes", "--verbose", "--report", report});
        QVERIFY(station.waitFor("^Waiting for sticks…"));
        const QString slow = bay.add("Slow Stick", "8G", {"--no-automount"});
        QVERIFY(station.waitFor(esc(QStringLiteral("  [#1 %1 @ 1-1]   ✅ /dev/%1 erased + formatted ExFAT 'CLASS'.").arg(slow))));
        // While it runs, the report says so.
        QFile running(report);
        QVERIFY(running.open(QIODevice::ReadOnly));
        QVERIFY2(running.readAll().contains(",running,,"), "the saved report does not say the stick is being prepared");

        station.signal(SIGINT);
        QVERIFY(station.waitFor("^🛑 Taking no more sticks; 1 stick\\(s\\) being prepared finish first"));
        // Taken no more: a stick plugged in now is never looked at.
        const QString late = bay.add("Late Stick", "8G", {"--volume", "LATE"});
        station.signal(SIGINT);
        QVERIFY(station.waitFor("^🛑 Cancelling the 1 stick\\(s\\) being prepared…"));
        QCOMPARE(station.exitCode(), 1);
        QVERIFY2(station.out().contains(QStringLiteral("PORT 1-1 · FAILED (")), qPrintable(station.out()));
        QVERIFY(station.out().contains("Station stopped: 0 stick(s) prepared and safe to remove, 1 not safe, 0 left alone or refused.\n"
                                       "Not safe to hand out — put these aside:\n"
                                       "  PORT 1-1 · serial "));
        QVERIFY(!station.out().contains(QStringLiteral("(%1 · serial").arg(late)));
        QCOMPARE(bay.volumeName(late), QStringLiteral("LATE"));

        QFile csv(report);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(csv.readAll()).split("\r\n", Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[1].startsWith(QStringLiteral("%1,1-1,Slow Stick,").arg(slow)), qPrintable(lines[1]));
        QVERIFY2(lines[1].contains(",erased,0,0.000,0.0,notRun,notRun,failed,"), qPrintable(lines[1]));
        QVERIFY2(lines[1].contains(",stopped,station,quillmere-batch 0."), qPrintable(lines[1]));
    }

    // The third stop leaves at once, jobs and all, and the report says what was left behind.
    void aForcedExitLeavesAWholeReport()
    {
        Bay bay;
        bay.setEraseSeconds(30);
        QTemporaryDir src, out;
        writeSource(src);
        const QString report = out.filePath("station.json");
        StationRun station(bay, {"--source", src.path(), "--label", "CLASS", "--min-size", "1G", "--max-size", "32G",
                                 "--yes", "--verbose", "--report", report, "--time-scale", "0.05"});
        QVERIFY(station.waitFor("^Waiting for sticks…"));
        const QString a = bay.add("Stuck Stick", "8G", {"--serial", "STUCK1"});
        QVERIFY(station.waitFor(esc(QStringLiteral("  [#1 %1 @ 1-1]   • Erasing /dev/%1…").arg(a))));
        station.signal(SIGINT);
        QVERIFY(station.waitFor("^🛑 Taking no more sticks"));
        station.signal(SIGINT);
        QVERIFY(station.waitFor("^🛑 Cancelling the 1 stick"));
        station.signal(SIGINT);
        QCOMPARE(station.exitCode(), 1);
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
        const QString outcome = root.value("outcome").toString();
        const QJsonObject row = root.value("drives").toArray().at(0).toObject();
        QCOMPARE(row.value("serial").toString(), QStringLiteral("STUCK1"));
        // Either the cancel reached the erase in time, or the station left it behind.
        if (station.out().contains("leaving its jobs behind")) {
            QCOMPARE(outcome, QStringLiteral("abandoned"));
            // A job that ended just before the exit (its stick still being looked
            // for) keeps its own verdict; one left running says it was left.
            const QString rowOutcome = row.value("outcome").toString();
            QVERIFY2(rowOutcome == u"abandoned" || rowOutcome == u"failed", qPrintable(rowOutcome));
        } else {
            QCOMPARE(outcome, QStringLiteral("stopped"));
            QCOMPARE(row.value("outcome").toString(), QStringLiteral("failed"));
        }
    }

    // Three stops while a stick's capacity check runs: the station's jobs end
    // their check at once, and no disk tool of theirs runs on.
    void aForcedStopDuringTheCapacityCheckLeavesNoTool()
    {
        Bay bay;
        QTemporaryDir src;
        writeSource(src);
        ToolShim tool(bay, QStringLiteral("probeCapacity*"));
        StationRules rules;
        rules.minBytes = 1000000000;
        rules.maxBytes = 32000000000;
        Station station(src.path(), "CLASS", TargetFilesystem::exFAT, rules);
        station.setTimeScale(0.05);
        QStringList lines;
        connect(&station, &Station::line, this, [&lines](const QString &l) { lines << l; });
        QVERIFY(!station.begin().has_value());
        station.open();
        QTRY_VERIFY_WITH_TIMEOUT(lines.contains("Waiting for sticks… (Ctrl-C stops taking new ones)"), 30000);
        const QString a = bay.add("Checked Stick", "8G", {"--serial", "CHK1", "--volume", "OLD"});
        QTRY_VERIFY_WITH_TIMEOUT(tool.heldPid() != 0, 60000);
        const qint64 held = tool.heldPid();
        station.stop();
        station.cancel();
        station.shutdown();
        QTRY_VERIFY_WITH_TIMEOUT(station.state() == Station::State::Done, 30000);
        QVERIFY2(processGone(held), qPrintable(lines.join('\n')));
        QVERIFY2(processesOnBay(bay).isEmpty(), qPrintable(lines.join('\n')));
        QCOMPARE(bay.volumeName(a), QStringLiteral("OLD"));
    }

    // What the runner does on its way out when a job will not end: the
    // report says the stick was left mid-job, and the run was abandoned.
    void anAbandonedStationSaysSo()
    {
        Bay bay;
        bay.setEraseSeconds(30);
        QTemporaryDir src, out;
        writeSource(src);
        const QString report = out.filePath("station.json");
        qputenv("QUILLMERE_BAY", QFile::encodeName(bay.dir()));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(libexecDir()) + ':' + path);
        StationRules rules;
        rules.minBytes = 1000000000;
        rules.maxBytes = 32000000000;
        Station station(src.path(), "CLASS", TargetFilesystem::exFAT, rules);
        station.setTimeScale(0.05);
        station.setReportPath(report);
        QStringList lines;
        connect(&station, &Station::line, this, [&lines](const QString &l) { lines << l; });
        QVERIFY(!station.begin().has_value());
        station.open();
        QTRY_VERIFY_WITH_TIMEOUT(lines.contains("Waiting for sticks… (Ctrl-C stops taking new ones)"), 30000);
        const QString a = bay.add("Stuck Stick", "8G", {"--serial", "STUCK1"});
        QTRY_VERIFY_WITH_TIMEOUT(bay.drive(a).contains("erasingPid"), 30000);
        QCOMPARE(reportRows(report).at(0).toObject().value("outcome").toString(), QStringLiteral("running"));
        station.abandon();
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(root.value("outcome").toString(), QStringLiteral("abandoned"));
        const QJsonObject row = root.value("drives").toArray().at(0).toObject();
        QCOMPARE(row.value("outcome").toString(), QStringLiteral("abandoned"));
        QCOMPARE(row.value("serial").toString(), QStringLiteral("STUCK1"));
        QVERIFY(!row.value("ended").toString().isEmpty());
        station.shutdown();
        QTRY_VERIFY_WITH_TIMEOUT(station.state() == Station::State::Done, 30000);
        qputenv("PATH", path);
    }

    void nothingIsTakenWithoutAnEnter()
    {
        Bay bay;
        QTemporaryDir src;
        writeSource(src);
        StationRun station(bay, {"--source", src.path(), "--min-size", "1G", "--max-size", "32G"});
        QVERIFY(station.waitFor("^Press Enter to start taking sticks"));
        station.closeInput();
        QCOMPARE(station.exitCode(), 1);
        QVERIFY(station.out().contains("❌ No confirmation (standard input closed): no stick was taken."));
    }

    void aBatchReportsEachDrive()
    {
        Bay bay;
        const QString a = bay.add("Good", "4G", {"--mount-delay", "0.2", "--serial", "G1"});
        const QString b = bay.add("Flaky, \"cheap\"", "4G", {"--mount-delay", "0.2", "--flip-byte", "slides/day1.bin"});
        QTemporaryDir src, out;
        writeSource(src);
        const QString report = out.filePath("batch.json");
        const BatchResult r = runBatch(bay, {"--source", src.path(), "--label", "DAY1", "--disk", a, "--disk", b,
                                             "--report", report, "--time-scale", "0.05"});
        QCOMPARE(r.exitCode, 4);
        QVERIFY(r.lines().contains(QStringLiteral("Report: ") + report));
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(root.value("outcome").toString(), QStringLiteral("readBackFailed"));
        QCOMPARE(root.value("payloadFiles").toInteger(), 2);
        QVERIFY(root.value("started").toString() <= root.value("ended").toString());
        const QJsonArray rows = root.value("drives").toArray();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].toObject().value("identifier").toString(), a);
        QCOMPARE(rows[0].toObject().value("serial").toString(), QStringLiteral("G1"));
        QCOMPARE(rows[0].toObject().value("outcome").toString(), QStringLiteral("safe"));
        QVERIFY(rows[0].toObject().value("megabytesPerSecond").toDouble() > 0);
        QCOMPARE(rows[1].toObject().value("media").toString(), QStringLiteral("Flaky, \"cheap\""));
        QCOMPARE(rows[1].toObject().value("outcome").toString(), QStringLiteral("readBackFailed"));
        QCOMPARE(rows[1].toObject().value("eject").toString(), QStringLiteral("ejected"));
        QCOMPARE(rows[1].toObject().value("detail").toString(), QStringLiteral("slides/day1.bin differs from what was written"));
    }

    void badStationArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("why");
        QTest::newRow("no sizes") << QStringList{"--station"} << "a station needs --min-size S and --max-size S";
        QTest::newRow("window upside down") << QStringList{"--station", "--min-size", "8G", "--max-size", "4G"}
                                            << "--min-size is larger than --max-size";
        QTest::newRow("not a size") << QStringList{"--station", "--min-size", "big", "--max-size", "4G"}
                                    << "--min-size and --max-size take sizes such as 7G or 64GiB";
        QTest::newRow("disk named") << QStringList{"--station", "--min-size", "1G", "--max-size", "4G", "--disk", "disk4"}
                                    << "a station takes the sticks that arrive; leave out --disk";
        QTest::newRow("port pattern") << QStringList{"--station", "--min-size", "1G", "--max-size", "4G", "--port", "1-1;rm"}
                                      << "'1-1;rm' is not a USB port pattern (e.g. 2-1.3 or 2-1.*)";
        QTest::newRow("station option alone") << QStringList{"--disk", "disk4", "--max-size", "4G"}
                                              << "--max-size belongs to --station";
        QTest::newRow("report format") << QStringList{"--disk", "disk4", "--report", "r.txt"}
                                       << "--report FILE ends in .json or .csv";
        QTest::newRow("report folder") << QStringList{"--station", "--min-size", "1G", "--max-size", "4G", "--report", "/nonexistent/r.csv"}
                                       << "--report /nonexistent/r.csv: there is no folder /nonexistent";
        QTest::newRow("no jobs at once") << QStringList{"--station", "--min-size", "1G", "--max-size", "4G", "--parallel", "0"}
                                         << "--parallel takes a whole number of at least 1";
        QTest::newRow("station output alone") << QStringList{"--disk", "disk4", "--bell"} << "--bell belongs to --station";
    }

    void badStationArguments()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, why);
        Bay bay;
        QTemporaryDir src;
        writeSource(src);
        const BatchResult r = runBatch(bay, QStringList{"--source", src.path()} + args);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.startsWith(QStringLiteral("quillmere-batch: ") + why + "\n"), qPrintable(r.err));
    }
};

QTEST_GUILESS_MAIN(TestE2eStation)
#include "tst_e2e_station.moc"
