/*
 * Keeps a `diskutil activity` child process running and turns its output lines into signals. Disk
 * lines count only after the idle marker, which is announced by its own signal on each run. A
 * process that ends without stop() is started again through a single-shot timer.
 */
#include "DriveActivity.h"

#include <algorithm>


namespace {

// Doubles per quick death: 1, 2, 4, 8 s, then 16 s capped to 10 s.
constexpr int kFirstRestartMs = 1000;
constexpr int kLongestRestartMs = 10000;

} // namespace

DriveActivity::DriveActivity(QObject *parent) : QObject(parent)
{
    m_process.setProgram(QStringLiteral("diskutil"));
    m_process.setArguments({QStringLiteral("activity")});
    // Its complaints go to our stderr; only its lines are read.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_restart.setSingleShot(true);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &DriveActivity::readLines);
    connect(&m_process, &QProcess::finished, this, &DriveActivity::ended);
    // QProcess emits no finished() when the start fails, so the retry is scheduled here; other
    // errors are left out.
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            ended();
    });
    connect(&m_restart, &QTimer::timeout, this, &DriveActivity::start);
}

DriveActivity::~DriveActivity()
{
    stop();
}

void DriveActivity::start()
{
    m_stopping = false;
    if (isRunning())
        return;
    m_idle = false;
    // Half a line from a dead run must not join the new run's first line.
    m_pending.clear();
    m_process.start();
}

void DriveActivity::stop()
{
    // Set before terminate(), because finished() can arrive during the wait and would schedule a
    // restart.
    m_stopping = true;
    m_restart.stop();
    if (!isRunning())
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(2000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

void DriveActivity::readLines()
{
    m_pending += m_process.readAllStandardOutput();
    qsizetype nl;
    // An incomplete line stays buffered until its newline arrives.
    while ((nl = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(nl).trimmed();
        m_pending.remove(0, nl + 1);
        if (line == "***DAIdle") {
            m_idle = true;
            m_quickDeaths = 0;
            Q_EMIT listening();
        } else if (m_idle && (line.startsWith("***DiskAppeared") || line.startsWith("***DiskDisappeared"))) {
            Q_EMIT disksChanged();
        }
    }
}

void DriveActivity::ended()
{
    if (m_stopping)
        return;
    // A tool that cannot start or dies at once (no udisks) is retried less and less often.
    const int delay = std::min(kFirstRestartMs << std::min(m_quickDeaths, 4), kLongestRestartMs);
    // Counted after the delay is computed, so the first quick death waits 1 s.
    if (!m_idle)
        ++m_quickDeaths;
    m_restart.start(delay);
}
