// Station mode and the batch report on a bay: sticks plugged in one after
// another are prepared in turn; what the rules exclude (size, port, present
// at start) is left alone; the report's rows match what each stick holds; a
// first stop lets a running stick finish, a second cancels it.

#include "E2eKit.h"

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
    StationRun(const Bay &bay, const QStringList &args)
    {
        m_process.setProcessEnvironment(environmentFor(bay));
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(batchProgram(), QStringList{"--station"} + args);
    }
    ~StationRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    [[nodiscard]] QString out() const { return m_out; }
    // Waits (up to a minute) until a line matches.
    bool waitFor(const QString &pattern)
    {
        const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
        const QDeadlineTimer deadline(60000);
        while (!re.match(m_out).hasMatch()) {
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
        QVERIFY(station.out().contains(QStringLiteral("%1 · port 1-1 · serial ").arg(present)));
        QVERIFY(station.out().contains("attached before the station started — left alone."));
        station.write("\n");
        QVERIFY(station.waitFor("^Waiting for sticks…"));

        const QString a = bay.add("Stick A", "16G", {"--mount-delay", "0.1", "--serial", "AAA111"});
        QVERIFY(station.waitFor(QStringLiteral("^✅ %1 · port 1-2 · serial AAA111 \\(Stick A, 16.0 GB\\): read back and "
                                               "verified, ejected — safe to remove\\.$").arg(a)));
        const QString big = bay.add("Backup Disk", "64G", {"--volume", "BACKUP", "--mount-delay", "0.1"});
        QVERIFY(station.waitFor(esc(QStringLiteral("⏭ %1 · port ").arg(big)) + ".*left alone — it is larger than the 32.0 GB the station takes\\.$"));
        const QString b = bay.add("Stick B", "8G", {"--mount-delay", "0.1", "--port", "3-4.1", "--serial", "BBB222"});
        QVERIFY(station.waitFor(QStringLiteral("^✅ %1 · port 3-4.1 · serial BBB222 .* safe to remove\\.$").arg(b)));

        station.signal(SIGINT);
        QCOMPARE(station.exitCode(), 0);
        QVERIFY2(station.out().contains("Station stopped: 2 stick(s) prepared and safe to remove, 0 not safe, 1 left alone or refused."),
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
        const QJsonArray rows = reportRows(report);
        QCOMPARE(rows.size(), 2 + 1);
        const qint64 payload = 1200 + 2 * 1024 * 1024 + 5;
        for (const auto &[id, serial, port] : {std::tuple{a, "AAA111", "1-2"}, std::tuple{b, "BBB222", "3-4.1"}}) {
            const QJsonObject row = rowOf(rows, id);
            QCOMPARE(row.value("serial").toString(), QString::fromLatin1(serial));
            QCOMPARE(row.value("port").toString(), QString::fromLatin1(port));
            QCOMPARE(row.value("outcome").toString(), QStringLiteral("safe"));
            QCOMPARE(row.value("readBack").toString(), QStringLiteral("verified"));
            QCOMPARE(row.value("eject").toString(), QStringLiteral("ejected"));
            QCOMPARE(row.value("label").toString(), QStringLiteral("CLASS"));
            QCOMPARE(row.value("bytesCopied").toInteger(), payload);
        }
        QCOMPARE(rowOf(rows, big).value("outcome").toString(), QStringLiteral("untouched"));
        QCOMPARE(rowOf(rows, big).value("erase").toString(), QStringLiteral("notRun"));
        QVERIFY(rowOf(rows, present).isEmpty());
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
                                 "--time-scale", "0.05"});
        QVERIFY(station.waitFor(QStringLiteral("^✅ %1 · port 1-1 .*: copied, not read back, ejected — safe to remove\\.$").arg(present)));
        const QString elsewhere = bay.add("Wrong Port", "8G", {"--port", "1-2"});
        QVERIFY(station.waitFor(esc(QStringLiteral("⏭ %1 · port 1-2 ").arg(elsewhere))
                                + ".*left alone — it sits in port 1-2, and the station takes only ports 1-1, 2-\\*\\.$"));
        const QString hub = bay.add("On A Hub", "8G", {"--mount-delay", "0.1", "--port", "2-1.4"});
        QVERIFY(station.waitFor(QStringLiteral("^✅ %1 · port 2-1.4 .* safe to remove\\.$").arg(hub)));
        // What the job itself refuses, the station refuses for that stick alone.
        const QString tiny = bay.add("Tiny", "2M", {"--port", "2-2"});
        QVERIFY(station.waitFor(esc(QStringLiteral("⛔ %1 · port 2-2 · serial ").arg(tiny))
                                + ".*\\(Tiny, 0.0 GB\\): refused — Payload \\(2 MB\\) exceeds usable space on the smallest "
                                  "target \\(2 MB\\)\\. Nothing was erased\\.$"));
        station.signal(SIGTERM);
        QCOMPARE(station.exitCode(), 0);
        QCOMPARE(bay.volumeName(elsewhere), QString());
        QCOMPARE(bay.volumeName(hub), QStringLiteral("CLASS"));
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
                                 "--yes", "--report", report});
        QVERIFY(station.waitFor("^Waiting for sticks…"));
        const QString slow = bay.add("Slow Stick", "8G", {"--no-automount"});
        QVERIFY(station.waitFor(esc(QStringLiteral("  [%1 @ 1-1]   ✅ /dev/%1 erased + formatted ExFAT 'CLASS'.").arg(slow))));

        station.signal(SIGINT);
        QVERIFY(station.waitFor("^🛑 Taking no more sticks; 1 stick\\(s\\) being prepared finish first"));
        // Taken no more: a stick plugged in now is never looked at.
        const QString late = bay.add("Late Stick", "8G", {"--volume", "LATE"});
        station.signal(SIGINT);
        QVERIFY(station.waitFor("^🛑 Cancelling the 1 stick\\(s\\) being prepared…"));
        QCOMPARE(station.exitCode(), 1);
        QVERIFY2(station.out().contains(QStringLiteral("❌ %1 · port 1-1 ").arg(slow)), qPrintable(station.out()));
        QVERIFY(station.out().contains("Station stopped: 0 stick(s) prepared and safe to remove, 1 not safe, 0 left alone or refused."));
        QVERIFY(!station.out().contains(QStringLiteral("%1 · port").arg(late)));
        QCOMPARE(bay.volumeName(late), QStringLiteral("LATE"));

        QFile csv(report);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(csv.readAll()).split("\r\n", Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[1].startsWith(QStringLiteral("%1,1-1,Slow Stick,").arg(slow)), qPrintable(lines[1]));
        QVERIFY2(lines[1].contains(",erased,0,0.000,0.0,notRun,notRun,failed,"), qPrintable(lines[1]));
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
