/*
 * Turns each progress change the engine signals into a line of text and decides whether it is
 * shown now, held back or dropped. A change enters through update(), which takes a snapshot, words
 * it and either redraws the live line or leaves the text in m_pending for flush() to print. A
 * single-shot timer shares that pending text, so a line held back by the rate limit still comes
 * out later. Once end() has run, further changes are ignored and the closing lines have the output
 * to themselves.
 */
#include "LiveLine.h"

#include "Console.h"
#include "CopyEngine.h"

#include <algorithm>
#include <cmath>

using Console::printLine;
using Phase = JobProgress::Phase;

LiveLine::LiveLine(const CopyEngine &engine, QString filesystem) : m_engine(engine), m_filesystem(std::move(filesystem))
{
    m_since.start();
    m_later.setSingleShot(true);
    QObject::connect(&m_later, &QTimer::timeout, [this] { flush(); });
    // With m_later as context, the connection goes when this object's timer does, so an engine
    // that lives longer cannot call into a destroyed object.
    QObject::connect(&engine, &CopyEngine::jobProgressChanged, &m_later, [this] { update(); });
}

void LiveLine::end()
{
    m_later.stop();
    m_pending.clear();
    m_done = true;
    Console::setLive(QString());
}

QString LiveLine::phaseWords(Phase phase, const QString &filesystem)
{
    switch (phase) {
    case Phase::Idle:
    // No words here means words() returns nothing and update() leaves the output as it was.
    case Phase::Starting: break;
    case Phase::Measuring: return QStringLiteral("Measuring source folder…");
    case Phase::CheckingCapacity: return QStringLiteral("Checking capacity…");
    case Phase::Erasing: return QStringLiteral("Erasing partitions + formatting ") + filesystem + QStringLiteral("…");
    case Phase::Remounting: return QStringLiteral("Waiting for drives to remount…");
    case Phase::Verifying: return QStringLiteral("Verifying volumes…");
    case Phase::Copying: return QStringLiteral("Copying");
    case Phase::Flushing: return QStringLiteral("Flushing…");
    case Phase::ReadingBack: return QStringLiteral("Reading back");
    case Phase::Ejecting: return QStringLiteral("Ejecting drives…");
    case Phase::Done: return QStringLiteral("Done.");
    case Phase::Failed: return QStringLiteral("Failed.");
    case Phase::Cancelled: return QStringLiteral("Cancelled.");
    }
    return {};
}

QString LiveLine::words(const JobProgress &progress, int percent, const QString &filesystem)
{
    const QString phase = phaseWords(progress.phase, filesystem);
    if (phase.isEmpty())
        return {};
    const QString head = QStringLiteral("%1% · %2").arg(percent).arg(phase);
    if (progress.ended())
        return head;
    // The batch waits for a drive without progress: say which and for how long, never a countdown.
    for (const QVariant &drive : progress.drives) {
        const QVariantMap state = drive.toMap();
        // The first quiet drive in list order is named, and its wait takes the place of speed and
        // time left.
        if (const int quiet = state.value(QStringLiteral("quiet")).toInt(); quiet > 0)
            return head + QStringLiteral(" · waiting for /dev/%1 (no progress for %2 s)").arg(state.value(QStringLiteral("node")).toString()).arg(quiet);
    }
    // Speed and time left only once there is a rate to go by.
    const QString speed = CopyEngine::formatSpeed(progress.rate);
    if (!progress.movesBytes() || progress.rate < 1024.0 * 1024.0 || progress.total <= 0)
        return head;
    // With 3000 MiB in total, 1000 MiB done and 20 MiB/s, 100 seconds are left; a count past the
    // total gives 0, not a negative time.
    const auto left = qint64(std::max(0.0, double(progress.total - progress.done) / progress.rate));
    return head + QStringLiteral(" · ") + speed + QStringLiteral(" · ") + CopyEngine::formatETA(left) + QStringLiteral(" left");
}

void LiveLine::update()
{
    if (m_done)
        return;
    const JobProgress progress = m_engine.jobProgress();
    // A phase that starts its own count never takes the number back, and a cancel's 0 % neither.
    m_percent = std::max(m_percent, int(progress.fraction * 100 + 0.5));
    const QString text = words(progress, m_percent, m_filesystem);
    if (text.isEmpty())
        return;
    if (Console::isTerminal()) {
        Console::setLive(QStringLiteral("⏳ ") + text);
        return;
    }
    // How the job ended is said by the closing lines.
    if (progress.ended())
        return;
    const bool newPhase = progress.phase != m_phase;
    // m_tenth starts at -1, so even 0 % counts as new; after that 39 to 40 does, 40 to 49 does
    // not.
    const bool newTenth = m_percent / 10 > m_tenth;
    // While a line waits, every change goes on, so the freshest text replaces it.
    if (!newPhase && !newTenth && m_pending.isEmpty())
        return;
    m_phase = progress.phase;
    m_tenth = m_percent / 10;
    m_pending = text;
    if (m_printed && m_since.elapsed() < 1000) {
        // A running timer is not restarted, or steady changes could put the line off forever. 400
        // ms after the last print, it waits 600 ms.
        if (!m_later.isActive())
            m_later.start(int(1000 - m_since.elapsed()));
        return;
    }
    flush();
}

void LiveLine::flush()
{
    // update() may have printed the text just before the timer fires.
    if (m_pending.isEmpty())
        return;
    printLine(QStringLiteral("Progress: ") + m_pending);
    m_pending.clear();
    m_printed = true;
    m_since.restart();
}
