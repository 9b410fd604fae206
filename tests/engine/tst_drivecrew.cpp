// The per-drive crew: every drive's task runs once per step, on threads of
// its own; a task that throws, on a worker or on the calling thread, neither
// ends the process nor leaves a worker running a task that is gone; a crew of
// no drives runs nothing.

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
        QTest::addRow("on the calling thread") << 0;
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
};

QTEST_GUILESS_MAIN(TestDriveCrew)
#include "tst_drivecrew.moc"
