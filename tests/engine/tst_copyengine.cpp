/*
 * Checks how CopyEngine reports to its display and how its jobs begin and end, without carrying
 * out a real copy. Status, progress and log changes are posted to the main thread, so the tests
 * often assert first that nothing has changed yet and then let a QTRY_ macro run the event loop
 * until it has. The jobs started here end early, because the label is refused, the source has no
 * visible files or no drive is given. That leaves the order of events, the final texts and the
 * cancel flag to be checked.
 */
#include "CopyEngine.h"

#include <QFile>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <thread>
#include <vector>

namespace {

// Reaches the engine's own publishing and cancel check.
class ProbeEngine : public CopyEngine {
public:
    using CopyEngine::isCancelRequested;
    using CopyEngine::publish;
};

// What the speed and the remaining time show while there is no value for them.
const QString kDash = QStringLiteral("—");

// QVERIFY returns from this helper only, so after a failed open the calling test still runs on,
// already marked as failed. The bytes are flushed when `f` closes at the end of the function.
void writeFile(const QString &path, const QByteArray &bytes)
{
    // Lets callers pass paths such as .git/config without creating the folder themselves.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

class TestCopyEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Nothing is posted by these reads, so the defaults have to be there straight after
    // construction, with no event loop run.
    void freshEngineIsIdle()
    {
        CopyEngine engine;
        QCOMPARE(engine.isRunning(), false);
        QCOMPARE(engine.progress(), 0.0);
        QCOMPARE(engine.statusText(), QStringLiteral("Idle."));
        QCOMPARE(engine.timeRemaining(), kDash);
        QCOMPARE(engine.speedText(), kDash);
        QCOMPARE(engine.logText(), QString());
    }

    // At most two units are shown. Below 60 it is seconds alone, below 3600 minutes and seconds,
    // and from 3600 on hours and minutes with the seconds dropped. The rows sit on both sides of
    // each border.
    void formatETA_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::addRow("zero") << qint64(0) << "0s";
        QTest::addRow("45") << qint64(45) << "45s";
        QTest::addRow("59") << qint64(59) << "59s";
        QTest::addRow("60") << qint64(60) << "1m 0s";
        QTest::addRow("65 no leading zero") << qint64(65) << "1m 5s";
        QTest::addRow("252") << qint64(252) << "4m 12s";
        QTest::addRow("3599") << qint64(3599) << "59m 59s";
        QTest::addRow("3600") << qint64(3600) << "1h 0m";
        // 3725 = 1 × 3600 + 2 × 60 + 5, and the 5 is left out.
        QTest::addRow("3725 drops seconds") << qint64(3725) << "1h 2m";
        // 90061 = 25 × 3600 + 61: hours go on past 24 instead of turning into days.
        QTest::addRow("a day and more") << qint64(90061) << "25h 1m";
    }
    void formatETA()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(CopyEngine::formatETA(seconds), text);
    }

    // With a phase the status is the percentage and the phase; without one it is percentage, speed
    // and time left. The separate speed and time texts are filled in either way. An eta of -1
    // means unknown: "calculating…" within the status, a dash on its own.
    void publish_data()
    {
        QTest::addColumn<double>("frac");
        QTest::addColumn<double>("speed");
        QTest::addColumn<qint64>("eta");
        QTest::addColumn<QString>("phase"); // null: no phase
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("speedText");
        QTest::addColumn<QString>("remaining");

        const double mib = 1024.0 * 1024.0;
        QTest::addRow("no speed yet") << 0.5 << 0.0 << qint64(-1) << QString() << "50%  •  —  •  calculating… left"
                                      << kDash << kDash;
        // The phase takes the place of the time in the status, but the known eta of 0 still shows
        // as "0s" in its own text.
        QTest::addRow("done") << 1.0 << 0.0 << qint64(0) << "Done." << "100%  •  Done." << kDash << "0s";
        QTest::addRow("measuring") << 0.01 << 0.0 << qint64(-1) << "Measuring source folder…"
                                   << "1%  •  Measuring source folder…" << kDash << kDash;
        // 0.4249 is 42.49 percent, shown as 42.
        QTest::addRow("mid copy") << 0.4249 << 50 * mib << qint64(252) << QString()
                                  << "42%  •  50 MB/s  •  4m 12s left" << "50 MB/s" << "4m 12s";
        // 900000 / 1048576 is 0.86, cut to 0. The dash is kept for a speed of exactly zero, so a
        // slow copy does not look like one not yet measured.
        QTest::addRow("slow is 0 MB/s, not a dash") << 0.1 << 900000.0 << qint64(5) << QString()
                                                    << "10%  •  0 MB/s  •  5s left" << "0 MB/s" << "5s";
        // Speed is cut where the percentage is rounded: 38.99 shows as 38, not 39.
        QTest::addRow("speed truncated") << 0.2 << 38.99 * mib << qint64(3725) << QString()
                                         << "20%  •  38 MB/s  •  1h 2m left" << "38 MB/s" << "1h 2m";
        // 0.125 has an exact binary form, so 12.5 percent is a true tie and goes to the even 12.
        QTest::addRow("a half rounds to even, as printf does") << 0.125 << 0.0 << qint64(-1) << "Copying"
                                                               << "12%  •  Copying" << kDash << kDash;
        QTest::addRow("cancelled") << 0.0 << 0.0 << qint64(-1) << "Cancelled." << "0%  •  Cancelled." << kDash << kDash;
    }
    void publish()
    {
        QFETCH(double, frac);
        QFETCH(double, speed);
        QFETCH(qint64, eta);
        QFETCH(QString, phase);
        QFETCH(QString, status);
        QFETCH(QString, speedText);
        QFETCH(QString, remaining);

        ProbeEngine engine;
        QSignalSpy statusSpy(&engine, &CopyEngine::statusTextChanged);
        // A null QString in the table stands for "no phase" and becomes nullopt.
        engine.publish(frac, speed, eta, phase.isNull() ? std::nullopt : std::optional<QString>(phase));
        // Holds even though publish is called on the main thread here: it posts there too instead
        // of writing directly.
        QCOMPARE(statusSpy.count(), 0); // the write is queued, never immediate
        QTRY_COMPARE(statusSpy.count(), 1);
        QCOMPARE(engine.statusText(), status);
        QCOMPARE(engine.speedText(), speedText);
        QCOMPARE(engine.timeRemaining(), remaining);
        QCOMPARE(engine.progress(), frac);
        // The same sample reaches the progress value, as values.
        QCOMPARE(engine.jobProgress().fraction, frac);
        // The rate stays in bytes per second, uncut: in the 38.99 row it keeps the fraction that
        // the text drops.
        QCOMPARE(engine.jobProgress().rate, speed);
    }

    // Five samples from a worker thread have to arrive as five changes, not merged into the latest
    // one.
    void publishFromWorkerWritesOnMainThread()
    {
        ProbeEngine engine;
        QList<QThread *> writers;
        connect(&engine, &CopyEngine::progressChanged, this, [&] { writers << QThread::currentThread(); });
        std::thread worker([&] {
            for (int i = 1; i <= 5; ++i)
                engine.publish(i / 10.0, 0, -1, QStringLiteral("step"));
        });
        // The worker is finished before the event loop runs, so all five samples are already
        // waiting when the next line starts to deliver them.
        worker.join();
        QTRY_COMPARE(writers.size(), 5);
        for (QThread *t : writers)
            QCOMPARE(t, QThread::currentThread());
        QCOMPARE(engine.progress(), 0.5); // samples of one thread arrive in order
    }

    void appendLogKeepsLinesAsGiven()
    {
        CopyEngine engine;
        QStringList seen;
        // Runs at the moment of the signal, so it proves that a listener reading logText finds the
        // new line already in it. A failing QVERIFY leaves only the lambda, and the line is then
        // missing from `seen`.
        connect(&engine, &CopyEngine::logLineAppended, this, [&](const QString &line) {
            QVERIFY(engine.logText().endsWith(line + QLatin1Char('\n'))); // logText first, then the line
            seen << line;
        });
        engine.appendLog(QStringLiteral("📦 first"));
        engine.appendLog(QString());
        // A text with a line break inside is still one entry: three signals, although the log ends
        // up with four line breaks.
        engine.appendLog(QStringLiteral("❌ Format failed:\n/dev/disk4: boom"));
        QCOMPARE(engine.logText(), QString()); // posted, not yet written
        QTRY_COMPARE(seen.size(), 3);
        QCOMPARE(engine.logText(), QStringLiteral("📦 first\n\n❌ Format failed:\n/dev/disk4: boom\n"));
        QCOMPARE(seen.at(1), QString());
    }

    // Lines of different threads may mix in any way; what must hold is that each thread's own
    // lines stay in the order it wrote them.
    void appendLogFromManyThreadsKeepsEachThreadsOrder()
    {
        CopyEngine engine;
        constexpr int kThreads = 4;
        constexpr int kLines = 300;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // `t` is captured by value, since the loop changes it while earlier threads are still
            // running.
            threads.emplace_back([&engine, t] {
                for (int i = 0; i < kLines; ++i)
                    engine.appendLog(QStringLiteral("t%1 %2").arg(t).arg(i));
            });
        }
        for (auto &t : threads)
            t.join();
        // Each entry ends in one line break, so 4 × 300 = 1200 of them means that everything
        // posted has been written.
        QTRY_COMPARE(engine.logText().count(QLatin1Char('\n')), kThreads * kLines);
        // next[t] is the number the next line of thread t must carry. With the total already
        // checked, counting up without a gap also shows that no line was lost or doubled.
        QList<int> next(kThreads, 0);
        const QStringList lines = engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            const int t = line.mid(1, line.indexOf(QLatin1Char(' ')) - 1).toInt();
            QCOMPARE(line.section(QLatin1Char(' '), 1).toInt(), next[t]);
            ++next[t];
        }
    }

    // A job that ends at once (a source of hidden files only) shows the whole
    // life of start: reset first, job lines after, outcome last, log kept.
    void startResetsDisplayThenDeliversOutcome()
    {
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral(".DS_Store")), "x");
        writeFile(src.filePath(QStringLiteral(".git/config")), "y");

        ProbeEngine engine;
        engine.appendLog(QStringLiteral("🔍 Found 0 external drive(s)."));
        // Leaves an old sample on display, so that the reset made by start has something to clear.
        engine.publish(0.7, 0, 3, QStringLiteral("old"));
        // Waits until the old line and status are written. The recorders are connected only after
        // this, so neither can turn up in `events`.
        QTRY_COMPARE(engine.statusText(), QStringLiteral("70%  •  old"));

        QStringList events; // status texts and log lines, in the order they reached the main thread
        // The signal handler reads the text at the moment of the change, which keeps each
        // intermediate status even if another follows at once.
        connect(&engine, &CopyEngine::statusTextChanged, this, [&] { events << QStringLiteral("status:") + engine.statusText(); });
        connect(&engine, &CopyEngine::logLineAppended, this, [&](const QString &l) { events << QStringLiteral("log:") + l; });
        QList<bool> running;
        connect(&engine, &CopyEngine::isRunningChanged, this, [&] { running << engine.isRunning(); });

        int calls = 0;
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) {
            ++calls;
            outcome = o;
            QCOMPARE(QThread::currentThread(), qApp->thread());
            QCOMPARE(engine.isRunning(), false); // isRunning drops before the handler runs
        });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {}, TargetFilesystem::exFAT);
        QCOMPARE(engine.isRunning(), false); // the reset is posted too
        QTRY_COMPARE(calls, 1);

        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        QCOMPARE(running, (QList<bool>{true, false}));
        // An exact list, so an extra, missing or swapped event fails. The reset to "Starting…" has
        // to come before the job's first line, and the final status after its last.
        QCOMPARE(events, (QStringList{
                             QStringLiteral("status:Starting…"),
                             QStringLiteral("log:📦 Indexing files (skipping hidden)…"),
                             QStringLiteral("status:1%  •  Measuring source folder…"),
                             QStringLiteral("log:❌ No visible files found in source folder."),
                             // The status ends where the job did, not in the phase it left.
                             QStringLiteral("status:0%  •  Failed."),
                         }));
        QCOMPARE(engine.progress(), 0.0); // nothing was copied
        QCOMPARE(engine.timeRemaining(), kDash);
        QCOMPARE(engine.speedText(), kDash);
        QVERIFY(engine.logText().startsWith(QStringLiteral("🔍 Found 0 external drive(s).\n📦 Indexing")));

        // A second job appends below the first one's lines.
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {}, TargetFilesystem::exFAT);
        QTRY_COMPARE(calls, 2);
        // One line from each run: start clears the status and the progress but leaves the log as
        // it was.
        QCOMPARE(engine.logText().count(QStringLiteral("❌ No visible files found in source folder.")), 2);
        QVERIFY(engine.logText().startsWith(QStringLiteral("🔍 Found 0 external drive(s).\n")));
    }

    // The source is indexed before the drive list is looked at, so the payload line ("hello", 5 B)
    // still appears. Comparing the whole log shows that nothing was reported after the refusal.
    void jobWithoutDrivesStopsBeforeAnyDiskCommand()
    {
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), "hello");
        CopyEngine engine;
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {}, TargetFilesystem::exFAT);
        QTRY_VERIFY(outcome.has_value());
        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        QCOMPARE(engine.logText(), QStringLiteral("📦 Indexing files (skipping hidden)…\n"
                                                  "Payload: 5 B across 1 files.\n"
                                                  "❌ No drives selected. Aborting — nothing was erased.\n"));
    }

    // A label the filesystem cannot hold is refused before any disk command.
    void labelThatCannotBeWrittenStopsFirst_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("filesystem");
        QTest::addColumn<QString>("line");
        const QString e = QStringLiteral("e\u0301");
        // 11 × 2 = 22 units against a limit of 11. The engine does not shorten a label; it refuses
        // what does not fit, so callers have to fit it beforehand.
        QTest::addRow("eleven decomposed é on exFAT")
            << e.repeated(11) << "exFAT"
            << QStringLiteral("❌ The label '%1' takes 22 UTF-16 units; ExFAT volume names hold at most 11. "
                              "Aborting — nothing was erased.").arg(e.repeated(11));
        // FAT's formatter writes one byte a character, printable ASCII only.
        QTest::addRow("twelve E on FAT32")
            << QStringLiteral("E").repeated(12) << "fat32"
            << QStringLiteral("❌ The label '%1' takes 12 bytes; MS-DOS (FAT32) volume names hold at most 11. "
                              "Aborting — nothing was erased.").arg(QStringLiteral("E").repeated(12));
        // Three characters are well within the length limit; here it is the kind of character that
        // is refused, with a message of its own.
        QTest::addRow("É on FAT32, which its formatter refuses")
            << QStringLiteral("ÉTÉ") << "fat32"
            << QStringLiteral("❌ The label 'ÉTÉ' holds characters MS-DOS (FAT32) cannot store. "
                              "Aborting — nothing was erased.");
        QTest::addRow("Ł on FAT32, outside its code page")
            << QStringLiteral("ŁÓDŹ") << "fat32"
            << QStringLiteral("❌ The label 'ŁÓDŹ' holds characters MS-DOS (FAT32) cannot store. "
                              "Aborting — nothing was erased.");
        QTest::addRow("empty") << QString() << "apfs"
                               << QStringLiteral("❌ The volume label is empty. Aborting — nothing was erased.");
        // The label is quoted as given, so this one message covers two lines of the log.
        QTest::addRow("a line break") << QStringLiteral("A\nB") << "hfsPlus"
                                      << QStringLiteral("❌ The label 'A\nB' holds characters other than letters, "
                                                        "digits, \"_\" and \"-\". Aborting — nothing was erased.");
    }
    // Each row must be a label the engine refuses: the job is started with a drive id, and the
    // refusal is what ends it before that drive is touched.
    void labelThatCannotBeWrittenStopsFirst()
    {
        QFETCH(QString, label);
        QFETCH(QString, filesystem);
        QFETCH(QString, line);
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), "hello");
        CopyEngine engine;
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), label, {QStringLiteral("disk4")}, filesystem);
        QTRY_VERIFY(outcome.has_value());
        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        // The refusal is the only line, without even the indexing line before it: the label is
        // checked before the source is read.
        QCOMPARE(engine.logText(), line + QLatin1Char('\n'));
    }

    // The flag changes at once, on the caller's thread, while the log line that goes with it is
    // posted.
    void cancelSetsTheFlagAndStartClearsIt()
    {
        QTemporaryDir src;
        ProbeEngine engine;
        QVERIFY(!engine.isCancelRequested());
        engine.cancel(); // idle: no effect beyond the flag and the line
        QVERIFY(engine.isCancelRequested());
        QTRY_COMPARE(engine.logText(), QStringLiteral("🛑 Cancelling now — stopping in-flight copies…\n"));

        bool finished = false;
        engine.setOnFinished([&](const JobOutcome &) { finished = true; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {}, TargetFilesystem::exFAT);
        // If this were posted like the rest of the reset, a job could begin with the cancel of the
        // previous one still standing.
        QVERIFY(!engine.isCancelRequested()); // cleared before start returns
        QTRY_VERIFY(finished);
        // The job never clears it; only the next start does.
        engine.cancel();
        QVERIFY(engine.isCancelRequested());
    }

    // Names are case-sensitive: "fat32" is accepted in the label rows above, "FAT32" is not.
    void unknownFilesystemNameStartsNothing()
    {
        CopyEngine engine;
        QSignalSpy running(&engine, &CopyEngine::isRunningChanged);
        // Has to come before the call. It also makes the test fail if the warning is not printed.
        QTest::ignoreMessage(QtWarningMsg, "CopyEngine::start: unknown filesystem FAT32");
        engine.start(QStringLiteral("/tmp"), QStringLiteral("X"), {QStringLiteral("disk4")}, QStringLiteral("FAT32"));
        // Start posts its changes, so a run begun by mistake would not show at once; this gives it
        // time to reach the spy.
        QTest::qWait(50);
        QCOMPARE(running.count(), 0);
    }

    void engineCanGoWhileItsJobEnds()
    {
        QTemporaryDir src;
        // Declared outside the inner block because the handler holds a reference to it and it is
        // read after the engine is gone.
        bool called = false;
        {
            CopyEngine engine;
            engine.setOnFinished([&](const JobOutcome &) { called = true; });
            engine.start(src.path(), QStringLiteral("USB_DRIVE"), {}, TargetFilesystem::exFAT);
        } // joins the worker; its queued outcome is dropped with the engine
        // Delivers whatever is still queued. Without it the check below would pass merely because
        // no event had been run.
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }
};

// Creates a QCoreApplication without a GUI, so no display is needed. The QTRY_ macros and the
// posted calls depend on its event loop.
QTEST_GUILESS_MAIN(TestCopyEngine)
#include "tst_copyengine.moc"
