// A disk tool that never answers must not hang the job: each kind of command
// is stopped at its time limit and counts as that step failing; a cancel ends
// a running command at once; quitting stops even the flush and the eject.

#include "CopyEngine.h"
#include "DiskService.h"
#include "E2eKit.h"

#include <QtTest>

using namespace E2e;

namespace {

const QString kCancelling = QStringLiteral("🛑 Cancelling now — stopping in-flight copies…");
const QString kEarlyEnd = QStringLiteral("🛑 Cancelled — drives left mounted so you can inspect partial copies.");

QString stoppedLine(const QString &commandLine, const QString &limit)
{
    return QStringLiteral("⚠️ Stopped \"diskutil ") + commandLine + QStringLiteral("\" after its ") + limit
           + QStringLiteral(" limit: the disk tool did not answer.");
}

// The engine and what it reported, for a job run in this process.
struct EngineRun {
    CopyEngine engine;
    std::optional<JobOutcome> outcome;

    EngineRun(double timeScale)
    {
        engine.setTimeScale(timeScale);
        engine.setOnFinished([this](const JobOutcome &o) { outcome = o; });
    }
    [[nodiscard]] QStringList lines() const { return engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

} // namespace

class TestE2eLimits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The tiny time scale brings every limit down to its 5 s floor.
    void stoppedAtItsLimit_data()
    {
        QTest::addColumn<QString>("hangOn");
        QTest::addColumn<QStringList>("driveOptions");
        QTest::addColumn<QStringList>("expected"); // starts of lines, in this order; %1 is the drive
        QTest::addColumn<int>("outcome");

        QTest::addRow("a size read") << "info -plist disk*" << QStringList()
                                     << QStringList{stoppedLine("info -plist %1", "5 s"), stoppedLine("info -plist %1", "5 s"),
                                                    "❌ Could not read size of /dev/%1. Aborting before erase."}
                                     << int(JobOutcome::Failure);
        QTest::addRow("an erase") << "eraseDisk*" << QStringList()
                                  << QStringList{stoppedLine("eraseDisk \"ExFAT\" USB_DRIVE GPT r%1", "5 s"),
                                                 "❌ Format failed:", "/dev/%1: Stopped after 5 s without an answer."}
                                  << int(JobOutcome::Failure);
        QTest::addRow("a mount") << "mountDisk*" << QStringList{"--no-automount"}
                                 << QStringList{"  • /dev/%1 not auto-mounted — trying explicit mount…",
                                                stoppedLine("mountDisk %1", "5 s"),
                                                "  • mountDisk failed: Stopped after 5 s without an answer.",
                                                "❌ /dev/%1 did not remount."}
                                 << int(JobOutcome::Failure);
        // Each eject attempt has a limit of its own; the unmount after two stopped ones works.
        QTest::addRow("an eject") << "eject*" << QStringList()
                                  << QStringList{stoppedLine("eject %1", "5 s"), stoppedLine("eject %1", "5 s"),
                                                 "  ✅ /dev/%1 ejected (diskutil unmountDisk %1) — safe to remove."}
                                  << int(JobOutcome::Success);
    }
    void stoppedAtItsLimit()
    {
        QFETCH(QString, hangOn);
        QFETCH(QStringList, driveOptions);
        QFETCH(QStringList, expected);
        QFETCH(int, outcome);

        Bay bay;
        const QString d = bay.add("Stick", "4G", QStringList{"--mount-delay", "0.1"} + driveOptions);
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);
        ToolShim tool(bay, hangOn);

        EngineRun run(0.001);
        run.engine.start(src.path(), QStringLiteral("USB_DRIVE"), {d}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(run.outcome.has_value(), 120000);
        QCOMPARE(int(run.outcome->kind()), outcome);

        const QStringList lines = run.lines();
        qsizetype at = 0;
        for (const QString &e : expected) {
            const QString want = QString(e).replace(QStringLiteral("%1"), d);
            const auto it = std::find_if(lines.cbegin() + at, lines.cend(), [&](const QString &l) { return l.startsWith(want); });
            QVERIFY2(it != lines.cend(), qPrintable(want + QStringLiteral("\n--- log:\n") + run.engine.logText()));
            at = it - lines.cbegin() + 1;
        }
        QVERIFY(tool.heldPid() > 0);
        QTRY_VERIFY(processGone(tool.heldPid()));
    }

    // Production limits (15 min for an erase): a cancel lets the erase run
    // on; only quitting ends it at once.
    void quittingEndsARunningErase()
    {
        Bay bay;
        const QString d = bay.add("Stick", "4G");
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);
        ToolShim tool(bay, QStringLiteral("eraseDisk*"));

        EngineRun run(1.0);
        run.engine.start(src.path(), QStringLiteral("USB_DRIVE"), {d}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(tool.heldPid() > 0, 60000);
        run.engine.cancel();
        QTRY_VERIFY(run.engine.logText().contains(kCancelling));
        QVERIFY(!processGone(tool.heldPid()));
        QVERIFY(run.engine.isRunning());
        run.engine.shutdown();
        QTRY_VERIFY_WITH_TIMEOUT(run.outcome.has_value(), 60000);
        QCOMPARE(run.outcome->kind(), JobOutcome::Failure);
        QTRY_VERIFY(processGone(tool.heldPid()));

        const QStringList lines = run.lines();
        QCOMPARE(lines.mid(lines.size() - 3),
                 (QStringList{kCancelling,
                              QStringLiteral("  🛑 /dev/%1: erase stopped by the cancel — the drive may hold no usable volume.").arg(d),
                              kEarlyEnd}));
        QVERIFY(!run.engine.logText().contains(QStringLiteral("⚠️ Stopped")));
    }

    // A cancel once the flush has begun is not noticed, but quitting stops
    // the eject that does not answer (a minute's limit) and the job ends.
    void quittingStopsTheEject()
    {
        Bay bay;
        const QString d = bay.add("Stick", "4G", {"--mount-delay", "0.1"});
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);
        ToolShim tool(bay, QStringLiteral("eject*"));

        EngineRun run(0.2); // a minute's eject limit stays above its floor: 12 s
        run.engine.start(src.path(), QStringLiteral("USB_DRIVE"), {d}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(tool.heldPid() > 0, 60000);
        QVERIFY(run.engine.cancelAndWait(5000));
        QTRY_VERIFY(processGone(tool.heldPid()));
        QTRY_VERIFY(run.outcome.has_value());
        QCOMPARE(run.outcome->kind(), JobOutcome::EjectIncomplete);
        QCOMPARE(run.outcome->nodes(), QStringList{d});
        QVERIFY(!run.engine.logText().contains(QStringLiteral("⚠️ Stopped")));
        QVERIFY(run.engine.cancelAndWait(0)); // nothing left to wait for
    }
};

QTEST_GUILESS_MAIN(TestE2eLimits)
#include "tst_e2e_limits.moc"
