// Time limits and cancelling of the shell runner: a command that does not
// answer is ended with everything it started, and says so.

#include "DiskService.h"
#include "Lane.h"
#include "QtPrinters.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>

using DiskService::runShell;

namespace {

// Whether a process has ended (a zombie counts as ended).
bool gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

// Waits for a condition, with a generous backstop.
template <typename F>
bool eventually(F &&condition)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > 30000)
            return false;
        QThread::msleep(10);
    }
    return true;
}

qint64 readPid(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
}

TEST(ShellLimitTest, ACommandPastItsLimitIsEndedWithWhatItStarted)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("child"));
    // The shell starts a second shell that ignores the polite signal and a
    // sleep in the background: the whole group goes all the same.
    const QString line = QStringLiteral("sh -c 'trap \"\" TERM; echo partial; sleep 100000 & echo $! > %1; wait'")
                             .arg(pidFile);
    std::atomic<int> reports{0};
    DiskService::CommandWatch watch;
    watch.onTimedOut = [&](const QString &commandLine, double limit) {
        EXPECT_EQ(commandLine, line);
        EXPECT_EQ(limit, 0.5);
        ++reports;
    };
    const DiskService::WatchScope scope(&watch);
    const auto r = runShell(line, 0.5); // a base limit under the floor stays as it is
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.out, QStringLiteral("partial\n"));
    EXPECT_EQ(r.err, QStringLiteral("Stopped after 0.5 s without an answer."));
    EXPECT_EQ(reports.load(), 1);
    const qint64 sleeper = readPid(pidFile);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(eventually([&] { return gone(sleeper); }));
}

TEST(ShellLimitTest, TheWatchScalesLimitsDownToAFloor)
{
    EXPECT_EQ(DiskService::effectiveLimit(60), 60);
    DiskService::CommandWatch watch;
    watch.timeScale = 0.5;
    const DiskService::WatchScope scope(&watch);
    EXPECT_EQ(DiskService::effectiveLimit(60), 30);
    EXPECT_EQ(DiskService::effectiveLimit(900), 450);
    EXPECT_EQ(DiskService::effectiveLimit(8), 5);
    EXPECT_EQ(DiskService::effectiveLimit(2), 2);
    EXPECT_EQ(DiskService::limitText(900), QStringLiteral("15 min"));
    EXPECT_EQ(DiskService::limitText(60), QStringLiteral("1 min"));
    EXPECT_EQ(DiskService::limitText(30), QStringLiteral("30 s"));
    EXPECT_EQ(DiskService::limitText(4.5), QStringLiteral("4.5 s"));
}

TEST(ShellLimitTest, ACancelEndsARunningCommandAtOnce)
{
    QTemporaryDir dir;
    const QString started = dir.filePath(QStringLiteral("started"));
    std::atomic<bool> cancel{false};
    DiskService::CommandWatch watch;
    watch.shouldCancel = [&] { return cancel.load(); };
    bool reported = false;
    watch.onTimedOut = [&](const QString &, double) { reported = true; };

    DiskService::ShellResult r;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        const DiskService::WatchScope scope(&watch);
        // Production limit: only the cancel can end it within the test.
        r = runShell(QStringLiteral("echo $$ > %1; exec sleep 100000").arg(started), DiskService::kEraseLimit);
    }));
    worker->start();
    ASSERT_TRUE(eventually([&] { return readPid(started) > 0; }));
    cancel = true;
    ASSERT_TRUE(worker->wait(30000));
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.err, QStringLiteral("Stopped: the job was cancelled."));
    EXPECT_FALSE(reported);
    EXPECT_TRUE(eventually([&] { return gone(readPid(started)); }));

    // Once cancelled, nothing more is started under the watch.
    const DiskService::WatchScope scope(&watch);
    const auto later = runShell(QStringLiteral("echo ran > %1").arg(dir.filePath(QStringLiteral("later"))));
    EXPECT_TRUE(later.cancelled);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("later"))));
}

// A program leaving without its threads ends every command running, with
// what each started, so no tool of ours writes on after it.
TEST(ShellLimitTest, EndingAllCommandsEndsWhatRuns)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("child"));
    DiskService::ShellResult r;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        r = runShell(QStringLiteral("sleep 100000 & echo $! > %1; wait").arg(pidFile), DiskService::kEraseLimit);
    }));
    worker->start();
    ASSERT_TRUE(eventually([&] { return readPid(pidFile) > 0; }));
    DiskService::endAllCommands();
    ASSERT_TRUE(worker->wait(30000));
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(eventually([&] { return gone(readPid(pidFile)); }));
}

// The stall watch gives up a drive whose thread shows no progress. A tool
// still at work is progress, and so is a pause of the job's own: neither
// may be taken for a stick that stopped answering.
TEST(ShellLimitTest, ARunningToolAndAPauseAreProgress)
{
    for (const bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "a pause" : "a tool at work");
        DiskService::Lane lane;
        lane.restart();
        std::atomic<bool> done{false};
        std::unique_ptr<QThread> worker(QThread::create([&] {
            const DiskService::LaneScope scope(&lane);
            if (pause)
                DiskService::pauseUnlessCancelled(2.0);
            else
                (void)runShell(QStringLiteral("sleep 2"));
            done = true;
        }));
        worker->start();
        bool givenUp = false;
        while (!done.load() && !givenUp) {
            givenUp = lane.giveUpIfIdle(std::chrono::milliseconds(800));
            QThread::msleep(20);
        }
        EXPECT_FALSE(givenUp);
        ASSERT_TRUE(worker->wait(30000));
        EXPECT_TRUE(lane.finish());
    }
}

TEST(ShellLimitTest, WithoutAWatchAQuickCommandIsUntouched)
{
    const auto r = runShell(QStringLiteral("sleep 0.1; echo done"));
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.out, QStringLiteral("done\n"));
}

} // namespace
