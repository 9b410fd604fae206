// The per-drive crew: every drive's task runs once per step, on threads of
// its own; a task that throws neither ends the process nor leaves a worker
// running a task that is gone; a crew of no drives runs nothing; a watched
// step leaves a stuck drive behind.

#include "DriveCrew.h"

#include <QSet>
#include <QTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

class TestDriveCrew : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyDriveOncePerStep_data()
    {
        QTest::addColumn<int>("drives");
        QTest::addRow("none") << 0;
        QTest::addRow("one") << 1;
        QTest::addRow("sixteen") << 16;
    }
    void everyDriveOncePerStep()
    {
        QFETCH(int, drives);
        DriveCrew crew(drives);
        for (int step = 0; step < 50; ++step) {
            std::mutex lock;
            QList<qsizetype> seen;
            QSet<std::thread::id> threads;
            crew.run([&](qsizetype i) {
                std::lock_guard guard(lock);
                seen << i;
                threads.insert(std::this_thread::get_id());
            });
            std::sort(seen.begin(), seen.end());
            QList<qsizetype> expected;
            for (qsizetype i = 0; i < drives; ++i)
                expected << i;
            QCOMPARE(seen, expected);
            QCOMPARE(threads.size(), drives);
        }
    }

    // The throwing drive is reported to the caller once every drive is done;
    // the crew then serves the next step as before.
    void aThrowingTaskReachesTheCaller_data()
    {
        QTest::addColumn<int>("thrower");
        QTest::addRow("on a worker") << 2;
        QTest::addRow("on the first") << 0;
    }
    void aThrowingTaskReachesTheCaller()
    {
        QFETCH(int, thrower);
        constexpr int kDrives = 4;
        DriveCrew crew(kDrives);
        std::atomic<int> finished{0};
        QString caught;
        try {
            crew.run([&](qsizetype i) {
                if (i == thrower)
                    throw std::runtime_error("drive " + std::to_string(i));
                // The others are still busy when the thrower gives up.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ++finished;
            });
        } catch (const std::runtime_error &e) {
            caught = QString::fromLatin1(e.what());
        }
        QCOMPARE(caught, QStringLiteral("drive %1").arg(thrower));
        QCOMPARE(finished.load(), kDrives - 1);

        std::atomic<int> ran{0};
        crew.run([&](qsizetype) { ++ran; });
        QCOMPARE(ran.load(), kDrives);
    }

    // A watched step: the drive that stops beating is given up and the step
    // ends without it; one that keeps beating, however slow, is waited for.
    // The stuck thread is never joined, and when it wakes up after the crew
    // is gone it stays where it is, touching nothing.
    void aStuckDriveIsLeftBehind()
    {
        // Statics: the step's task, and everything it captured, is gone by the
        // time the stuck thread wakes up.
        static std::atomic<bool> release{false};
        static std::atomic<int> stuckWoke{0};
        std::vector<qsizetype> left;
        QList<qsizetype> later;
        {
            DriveCrew crew(3);
            DriveCrew::Watch watch;
            watch.limit = std::chrono::milliseconds(300);
            watch.every = std::chrono::milliseconds(20);
            std::atomic<int> finished{0};
            left = crew.run(
                [&](qsizetype i) {
                    if (i == 1) {
                        release.wait(false); // a call the kernel holds
                        ++stuckWoke;
                        DiskService::beat();
                        ++stuckWoke; // never reached: the crew gave up on it
                        return;
                    }
                    // Slow, but never 300 ms without progress.
                    for (int k = 0; k < 10; ++k) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(60));
                        DiskService::beat();
                    }
                    ++finished;
                },
                &watch);
            QCOMPARE(finished.load(), 2);
            QVERIFY(crew.givenUp(1));
            std::mutex lock;
            crew.run([&](qsizetype i) {
                std::lock_guard guard(lock);
                later << i;
            });
        }
        QCOMPARE(left, (std::vector<qsizetype>{1}));
        std::sort(later.begin(), later.end());
        QCOMPARE(later, (QList<qsizetype>{0, 2}));
        release = true;
        release.notify_all();
        QTRY_COMPARE(stuckWoke.load(), 1);
        // Long enough for a thread that did not stay put to be seen.
        QTest::qWait(200);
        QCOMPARE(stuckWoke.load(), 1);
    }

    // A cancel waits for a stick that keeps beating, however slowly (a write
    // the kernel's writeback holds for a while), and gives up one that does
    // nothing; only quitting hurries past a slow stick between two beats.
    void aStopGivesUpOnlyWhatDoesNotMove_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::addColumn<int>("gapMs"); // between two beats; -1: it never beats again
        QTest::addColumn<bool>("left");
        QTest::addRow("cancel, slow but beating") << false << 200 << false;
        QTest::addRow("cancel, stuck") << false << -1 << true;
        QTest::addRow("quit, slow between beats") << true << 1500 << true;
    }
    void aStopGivesUpOnlyWhatDoesNotMove()
    {
        QFETCH(bool, quit);
        QFETCH(int, gapMs);
        QFETCH(bool, left);
        DriveCrew crew(1);
        DriveCrew::Watch watch;
        watch.limit = std::chrono::hours(1);
        watch.every = std::chrono::milliseconds(20);
        watch.patience = std::chrono::milliseconds(1000);
        watch.hurry = [quit] { return quit; };
        watch.cancelled = [] { return true; };
        std::atomic<bool> finished{false};
        const auto dropped = crew.run(
            [&](qsizetype) {
                if (gapMs < 0)
                    DiskService::parkForGood();
                for (int k = 0; k < 4; ++k) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
                    DiskService::beat();
                }
                finished = true;
            },
            &watch);
        QCOMPARE(dropped, left ? std::vector<qsizetype>{0} : std::vector<qsizetype>{});
        QCOMPARE(finished.load(), !left);
    }

    // Quitting waits for no drive that has stopped moving, whatever the limit.
    void hurryGivesUpAtOnce()
    {
        DriveCrew crew(2);
        DriveCrew::Watch watch;
        watch.limit = std::chrono::hours(1);
        watch.every = std::chrono::milliseconds(20);
        std::atomic<bool> quitting{false};
        watch.hurry = [&] { return quitting.load(); };
        std::atomic<bool> started{false};
        std::thread quit([&] {
            started.wait(false);
            quitting = true;
        });
        const auto left = crew.run(
            [&](qsizetype i) {
                if (i == 0)
                    return;
                started = true;
                started.notify_all();
                DiskService::parkForGood();
            },
            &watch);
        quit.join();
        QCOMPARE(left, (std::vector<qsizetype>{1}));
    }
};

QTEST_GUILESS_MAIN(TestDriveCrew)
#include "tst_drivecrew.moc"
