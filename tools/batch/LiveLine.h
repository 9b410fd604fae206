#pragma once

#include "JobProgress.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

class CopyEngine;

// What the job is doing, for a person watching, worded from the engine's
// progress value alone: on a terminal one live line redrawn in place;
// elsewhere a `Progress:` line at every phase change and every 10 %, never
// more than one a second.
class LiveLine {
public:
    // `filesystem` is the display name the erase phase names.
    LiveLine(const CopyEngine &engine, QString filesystem);
    LiveLine(const LiveLine &) = delete;
    LiveLine &operator=(const LiveLine &) = delete;

    // The job ended: nothing more is drawn or waits to be printed.
    void end();

    // The phase as the line names it; empty while there is none to name.
    [[nodiscard]] static QString phaseWords(JobProgress::Phase phase, const QString &filesystem);
    // The line for one value, at `percent`: the phase, then the rate and time
    // left while bytes move, or the drive the batch waits for.
    [[nodiscard]] static QString words(const JobProgress &progress, int percent, const QString &filesystem);

private:
    void update();
    void flush();

    const CopyEngine &m_engine;
    QString m_filesystem;
    JobProgress::Phase m_phase = JobProgress::Phase::Idle;
    int m_percent = 0;
    int m_tenth = -1;
    QString m_pending;
    bool m_printed = false;
    bool m_done = false;
    QElapsedTimer m_since;
    QTimer m_later;
};
