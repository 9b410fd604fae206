// A stick that stops answering, during its copy, its flush or its read-back.
// The job never waits for it past the stall limit: without "keep going" the
// batch fails naming it; with it, the stick drops out alone and the others
// are finished. Its thread is left where it is, and neither the next job,
// quitting, nor the headless runner's exit waits for it.
//
// The read-back stall is real: the bay puts a pipe nobody writes into where
// a copied file was, and the kernel holds the read-back's open for good. A
// write or a flush the kernel holds needs a device that stops answering,
// which cannot be made here: the engine's copier and flusher stand in for
// one, never coming back, as such a call would not.

#include "CopyEngine.h"
#include "DiskService.h"
#include "E2eKit.h"
#include "Lane.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace E2e;

namespace {

// Long enough that a good stick on a loaded machine (eight tests on two
// cores, a build beside them) never reaches it: a good stick's flush is one
// syncfs of the filesystem the bay lives on, which then waits for everything
// the others wrote there. The stuck stand-ins never come back at all.
constexpr int kStallLimit = 20;
const QString kStalled = QStringLiteral("stalled: no progress for %1 s").arg(kStallLimit);

struct JobRun {
    std::optional<JobOutcome> outcome;
    QStringList lines;
    QString log;
    QStringList safe;
    BatchReport report;
};

// Stand-ins for a stick that stops answering: the call never comes back.
void stickOnCopy(CopyEngine &engine, const QString &stuck, std::atomic<bool> *reached = nullptr)
{
    engine.setFileCopier([stuck, reached](const QString &disk, const QString &from, const DiskService::VolumeRoot &root,
                                          const QString &rel, const DiskService::CancelQuery &cancelled,
                                          const std::function<void(qint64)> &onChunk, DiskService::ContentHash *hash) {
        if (disk == stuck && rel == u"sub/b.bin") {
            if (reached)
                *reached = true;
            DiskService::parkForGood();
        }
        DiskService::copyFileChunked(from, root, rel, cancelled, onChunk, hash);
    });
}

void stickOnFlush(CopyEngine &engine, const QString &stuck)
{
    engine.setVolumeFlusher([stuck](const QString &disk, const DiskService::VolumeRoot &root) {
        if (disk == stuck)
            DiskService::parkForGood();
        return root.flush();
    });
}

JobRun runJob(CopyEngine &engine, const QString &src, const QStringList &disks)
{
    JobRun run;
    engine.setOnFinished([&](const JobOutcome &o) { run.outcome = o; });
    engine.start(src, QStringLiteral("USB_DRIVE"), disks, TargetFilesystem::exFAT);
    // Far past the limit: a job that waited for the stuck stick never ends.
    (void)QTest::qWaitFor([&] { return run.outcome.has_value(); }, 120000);
    run.log = engine.logText();
    run.lines = run.log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.safe = engine.safeNodes();
    run.safe.sort(); // in the order the ejects answered
    run.report = engine.lastReport();
    return run;
}

const DriveReport *rowOf(const BatchReport &report, const QString &node)
{
    for (const DriveReport &row : report.drives) {
        if (row.node == node)
            return &row;
    }
    return nullptr;
}

void writeSource(const QTemporaryDir &src)
{
    writeFile(src.filePath(QStringLiteral("a.txt")), 1000);
    writeFile(src.filePath(QStringLiteral("sub/b.bin")), 70000);
}

// A good stick and one to get stuck, a source, and the disk tool on their bay.
struct TwoSticks {
    Bay bay;
    QString good = bay.add("Good", "4G", {"--mount-delay", "0.2"});
    QString bad = bay.add("Stuck", "4G", {"--mount-delay", "0.2"});
    QTemporaryDir src;
    ToolShim tool{bay};
    TwoSticks() { writeSource(src); }
};

} // namespace

class TestE2eStall : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void oneStickStalls_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("keepGoing");
        for (const bool keepGoing : {false, true}) {
            for (const char *step : {"copy", "flush", "readBack"})
                QTest::addRow("%s, %s", step, keepGoing ? "keep going" : "stop") << QString::fromLatin1(step) << keepGoing;
        }
    }
    void oneStickStalls()
    {
        QFETCH(QString, step);
        QFETCH(bool, keepGoing);
        Bay bay;
        QVERIFY(bay.isValid());
        const QStringList quick{"--mount-delay", "0.2"};
        const QString good1 = bay.add("Good One", "4G", quick);
        const QString bad = bay.add("Stuck Stick", "4G",
                                    step == u"readBack" ? quick + QStringList{"--stall-read", "sub/b.bin"} : quick);
        const QString good2 = bay.add("Good Two", "4G", quick);
        QTemporaryDir src;
        writeSource(src);

        const ToolShim tool(bay); // the disk tool for this process, on this bay
        CopyEngine engine;
        engine.setTimeScale(0.05);
        engine.setKeepGoing(keepGoing);
        engine.setStallLimit(kStallLimit);
        if (step == u"copy")
            stickOnCopy(engine, bad);
        else if (step == u"flush")
            stickOnFlush(engine, bad);
        const JobRun r = runJob(engine, src.path(), {good1, bad, good2});
        QVERIFY(r.outcome);
        QVERIFY(r.outcome->kind() != JobOutcome::Success);
        QVERIFY2(r.safe.indexOf(bad) < 0, qPrintable(r.log));
        QVERIFY2(r.log.contains(QStringLiteral("/dev/") + bad) && r.log.contains(kStalled), qPrintable(r.log));
        const DriveReport *row = rowOf(r.report, bad);
        QVERIFY(row);
        QCOMPARE(DriveReport::value(row->outcome), step == u"readBack" ? Outcome::readBackFailed : Outcome::failed);
        QCOMPARE(DriveReport::value(row->stoppedAt), step);
        QVERIFY2(row->detail.startsWith(kStalled), qPrintable(row->detail));
        // Never asked to eject: whatever holds it, it stays as it is.
        QVERIFY2(!r.log.contains(QStringLiteral("/dev/%1 ejected").arg(bad)), qPrintable(r.log));

        if (!keepGoing) {
            QVERIFY(!r.log.contains(QStringLiteral("dropped out")));
            if (step == u"copy") {
                // The others stop before the next file, as after any failed copy.
                QCOMPARE(r.outcome->kind(), JobOutcome::Failure);
                QVERIFY2(r.lines.contains(QStringLiteral("sub/b.bin: /dev/%1 ").arg(bad) + kStalled), qPrintable(r.log));
                QVERIFY(r.safe.isEmpty());
                return;
            }
            // The flush and the read-back never stopped the others.
            QCOMPARE(r.safe, (QStringList{good1, good2}));
            if (step == u"flush") {
                QCOMPARE(r.outcome->kind(), JobOutcome::Failure);
                QVERIFY2(r.lines.contains(QStringLiteral("❌ /dev/%1: flushing %2 ").arg(bad, bay.mountPoint(bad)) + kStalled
                                          + QStringLiteral(" — the data may not be on the drive.")),
                         qPrintable(r.log));
            } else {
                QCOMPARE(r.outcome->kind(), JobOutcome::ReadBackFailed);
                QVERIFY2(r.lines.contains(QStringLiteral("  ❌ /dev/%1 read back: ").arg(bad) + kStalled
                                          + QStringLiteral(" — do not hand out this drive.")),
                         qPrintable(r.log));
            }
            return;
        }
        QCOMPARE(r.outcome->kind(), JobOutcome::Failure);
        const QStringList dropped = r.lines.filter(QStringLiteral(" dropped out at "));
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.first(), QStringLiteral("  ❌ /dev/%1 dropped out at %2: ").arg(bad, DriveReport::stepNoun(*DriveReport::fromValue<DriveReport::Step>(step))) + kStalled
                                      + QStringLiteral(" — the other drives go on."));
        QCOMPARE(r.safe, (QStringList{good1, good2}));
        QCOMPARE(r.outcome->nodes(), QStringList{bad}); // left attached, as it is
        for (const QString &good : {good1, good2}) {
            const QString files = bay.volumeFiles(good);
            QCOMPARE(filesBelow(files), (QStringList{"a.txt", "sub/b.bin"}));
            QVERIFY(sameContent(files + QStringLiteral("/a.txt"), src.filePath(QStringLiteral("a.txt"))));
            QVERIFY(sameContent(files + QStringLiteral("/sub/b.bin"), src.filePath(QStringLiteral("sub/b.bin"))));
        }
    }

    // The stuck thread of one job holds nothing the next one needs.
    void anotherJobAfterAStall()
    {
        TwoSticks t;
        CopyEngine engine;
        engine.setTimeScale(0.05);
        engine.setKeepGoing(true);
        engine.setStallLimit(kStallLimit);
        stickOnCopy(engine, t.bad);
        const JobRun first = runJob(engine, t.src.path(), {t.good, t.bad});
        QVERIFY(first.outcome);
        QCOMPARE(first.safe, QStringList{t.good});

        // The user plugs the good stick back in and starts again.
        bool plugged = false;
        t.bay.tool(QStringLiteral("plug"), {t.good}, &plugged);
        QVERIFY(plugged);
        const JobRun again = runJob(engine, t.src.path(), {t.good});
        QVERIFY(again.outcome);
        QVERIFY2(again.outcome->kind() == JobOutcome::Success, qPrintable(again.log));
    }

    // Cancelling or quitting while a stick is stuck, long before the stall
    // limit: the job ends at once and the engine can be destroyed.
    void stopWhileStuck_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::addRow("cancel") << false;
        QTest::addRow("quit") << true;
    }
    void stopWhileStuck()
    {
        QFETCH(bool, quit);
        TwoSticks t;
        std::optional<JobOutcome> outcome;
        BatchReport report;
        {
            CopyEngine engine;
            engine.setTimeScale(0.05);
            engine.setStallLimit(3600);
            std::atomic<bool> reached{false};
            stickOnCopy(engine, t.bad, &reached);
            engine.setOnFinished([&](const JobOutcome &o) {
                outcome = o;
                report = engine.lastReport();
            });
            engine.start(t.src.path(), QStringLiteral("USB_DRIVE"), {t.good, t.bad}, TargetFilesystem::exFAT);
            QTRY_VERIFY_WITH_TIMEOUT(reached.load(), 60000);
            if (quit)
                QVERIFY(engine.cancelAndWait(15000));
            else
                engine.cancel();
            // A cancel gives a stick that stopped moving some seconds first: it may only be slow.
            QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);
            QVERIFY2(engine.logText().contains(QStringLiteral("🛑 Cancelled immediately")), qPrintable(engine.logText()));
        }
        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        const DriveReport *row = rowOf(report, t.bad);
        QVERIFY(row);
        QCOMPARE(row->detail, QStringLiteral("cancelled"));
    }

    // A slow stick that still moves (each 32 MiB chunk of a file held back
    // for a second and a half, as the kernel's writeback holds a write on a
    // 2 MB/s stick) is waited for by a cancel: its partial file is removed.
    // Quitting waits for no stick: that one is left behind with its file.
    void aSlowStickAtACancel_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::addColumn<int>("removed");
        QTest::addRow("cancel") << false << 1;
        QTest::addRow("quit") << true << 0;
    }
    void aSlowStickAtACancel()
    {
        QFETCH(bool, quit);
        QFETCH(int, removed);
        Bay bay;
        const QString slow = bay.add("Slow", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("big.bin")), DiskService::kCopyChunkBytes + 4096, true);
        ToolShim tool(bay);
        std::optional<JobOutcome> outcome;
        QString log;
        {
            CopyEngine engine;
            engine.setTimeScale(0.05);
            engine.setStallLimit(3600);
            std::atomic<bool> reached{false};
            engine.setFileCopier([&reached](const QString &, const QString &from, const DiskService::VolumeRoot &root,
                                            const QString &rel, const DiskService::CancelQuery &cancelled,
                                            const std::function<void(qint64)> &onChunk, DiskService::ContentHash *hash) {
                int asked = 0;
                const DiskService::CancelQuery slowly = [&] {
                    if (++asked == 2)
                        reached = true; // one chunk written; the next is held back
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    // The write comes back; a stick given up meanwhile stays here.
                    DiskService::beat();
                    return cancelled && cancelled();
                };
                DiskService::copyFileChunked(from, root, rel, slowly, onChunk, hash);
            });
            engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
            engine.start(src.path(), QStringLiteral("USB_DRIVE"), {slow}, TargetFilesystem::exFAT);
            QTRY_VERIFY_WITH_TIMEOUT(reached.load(), 60000);
            if (quit)
                QVERIFY(engine.cancelAndWait(15000));
            else
                engine.cancel();
            QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);
            log = engine.logText();
        }
        QVERIFY2(log.contains(QStringLiteral("🛑 Cancelled immediately — removed %1 partial file(s)").arg(removed)), qPrintable(log));
        if (!quit)
            QVERIFY2(!QFileInfo::exists(bay.volumeFiles(slow) + QStringLiteral("/big.bin")), qPrintable(log));
    }

    // The headless runner ends, with the right status, while a read-back is
    // held in the kernel for good.
    void batchExitsWhileOneIsStuck_data()
    {
        QTest::addColumn<bool>("keepGoing");
        QTest::addRow("stop") << false;
        QTest::addRow("keep going") << true;
    }
    void batchExitsWhileOneIsStuck()
    {
        QFETCH(bool, keepGoing);
        Bay bay;
        const QString good = bay.add("Good", "4G", {"--mount-delay", "0.2"});
        const QString bad = bay.add("Stuck", "4G", {"--mount-delay", "0.2", "--stall-read", "sub/b.bin"});
        QTemporaryDir src;
        writeSource(src);
        QStringList args{"--source", src.path(), "--disk", good, "--disk", bad, "--stall-limit", QString::number(kStallLimit), "--time-scale", "0.05"};
        if (keepGoing)
            args << "--keep-going";
        const BatchResult r = runBatch(bay, args);
        // A read-back that never ends is a failed read-back, whichever the mode.
        QCOMPARE(r.exitCode, 4);
        const QStringList lines = r.lines();
        QVERIFY2(lines.contains(QStringLiteral("  ❌ /dev/%1 read back: ").arg(bad) + kStalled
                                + QStringLiteral(" — do not hand out this drive.")),
                 qPrintable(r.out));
        QVERIFY2(lines.contains(QStringLiteral("Drive /dev/%1: verified").arg(good)), qPrintable(r.out));
        QVERIFY2(driveLine(lines, bad).contains(kStalled), qPrintable(r.out));
    }
};

QTEST_GUILESS_MAIN(TestE2eStall)
#include "tst_e2e_stall.moc"
