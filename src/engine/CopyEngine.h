#pragma once

#include "BatchReport.h"
#include "DiskService.h"
#include "DriveUnit.h"
#include "JobProgress.h"
#include "Locked.h"
#include "Types.h"

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

// Runs one batch at a time (erase, format, remount, verify, copy, flush,
// eject) on a worker of its own and publishes how it goes. Published fields
// are written on the main thread only.

class CopyEngine : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString timeRemaining READ timeRemaining NOTIFY timeRemainingChanged)
    Q_PROPERTY(QString speedText READ speedText NOTIFY speedTextChanged)
    Q_PROPERTY(QString logText READ logText NOTIFY logTextChanged)
    // The copy is done and the job flushes and ejects: from here a stick may
    // already be safe to remove.
    Q_PROPERTY(bool finishing READ finishing NOTIFY finishingChanged)
    // Drives of the running (or last) job that were flushed and ejected.
    Q_PROPERTY(QStringList safeNodes READ safeNodes NOTIFY safeNodesChanged)
    Q_PROPERTY(QStringList jobNodes READ jobNodes NOTIFY safeNodesChanged)
    // Whether jobs read every copied file back from each drive after the flush.
    Q_PROPERTY(bool readBack READ readBack WRITE setReadBack NOTIFY readBackChanged)
    // Whether a drive that fails after the pre-flight drops out alone while
    // the others go on, rather than failing the batch at once.
    Q_PROPERTY(bool keepGoing READ keepGoing WRITE setKeepGoing NOTIFY keepGoingChanged)
    // Whether each stick's real capacity is probed before its erase (a
    // counterfeit is named and nothing is copied to it).
    Q_PROPERTY(bool probe READ probe WRITE setProbe NOTIFY probeChanged)
    // Seconds a drive's copy, flush or read-back may go without progress
    // before the drive is called stalled, left behind and counted failed.
    Q_PROPERTY(double stallLimit READ stallLimit WRITE setStallLimit NOTIFY stallLimitChanged)
    // True while the running job reads the drives back.
    Q_PROPERTY(bool readingBack READ readingBack NOTIFY readingBackChanged)
    // True while the running job ejects its drives.
    Q_PROPERTY(bool ejecting READ ejecting NOTIFY ejectingChanged)
    // Each drive of the running (or last) job as it is getting on, in job
    // order: {node, state, tone ("busy", "ok", "warn", "danger"), quiet
    // (seconds without progress, 0 while it moves)}. Step 5's rows read it.
    Q_PROPERTY(QVariantList driveStates READ driveStates NOTIFY driveStatesChanged)
    // Drives the batch waits for: no progress for a few seconds.
    Q_PROPERTY(QStringList waitingFor READ waitingFor NOTIFY driveStatesChanged)
    // True while the running job checks each stick's real capacity.
    Q_PROPERTY(bool probing READ probing NOTIFY probingChanged)

public:
    using FinishedHandler = std::function<void(const JobOutcome &)>;

    explicit CopyEngine(QObject *parent = nullptr);
    // Asks a running job to stop and waits for its worker; meant for an idle engine.
    ~CopyEngine() override;

    [[nodiscard]] bool isRunning() const { return m_isRunning; }
    [[nodiscard]] double progress() const { return m_progress; }
    [[nodiscard]] QString statusText() const { return m_statusText; }
    [[nodiscard]] QString timeRemaining() const { return m_timeRemaining; }
    [[nodiscard]] QString speedText() const { return m_speedText; }
    [[nodiscard]] QString logText() const { return m_logText; }
    [[nodiscard]] bool finishing() const { return m_finishing; }
    [[nodiscard]] QStringList safeNodes() const { return m_safeNodes; }
    // The drives of the running (or last) job, in its order.
    [[nodiscard]] QStringList jobNodes() const { return m_jobNodes; }
    [[nodiscard]] bool readBack() const { return m_readBack; }
    // Main thread; takes effect at the next start().
    void setReadBack(bool on);
    [[nodiscard]] bool readingBack() const { return m_readingBack; }
    [[nodiscard]] bool ejecting() const { return m_ejecting; }
    [[nodiscard]] QVariantList driveStates() const;
    [[nodiscard]] QStringList waitingFor() const { return m_waitingFor; }
    // A drive quiet this long is shown as waited for.
    static constexpr int kQuietSeconds = 3;
    [[nodiscard]] bool probing() const { return m_probing; }
    // The running (or last) job's phase, share done, bytes, rate and drive
    // states as values; jobProgressChanged tells when any of them changed.
    [[nodiscard]] JobProgress jobProgress() const;
    [[nodiscard]] bool keepGoing() const { return m_keepGoing; }
    [[nodiscard]] bool probe() const { return m_probe; }
    // Main thread; takes effect at the next start().
    void setProbe(bool on);
    // Main thread; takes effect at the next start().
    void setKeepGoing(bool on);
    [[nodiscard]] double stallLimit() const { return m_stallLimit; }
    // Main thread; takes effect at the next start(). Not scaled by the time scale.
    void setStallLimit(double seconds);
    static constexpr double kDefaultStallLimit = 60.0;
    // What the last job did to each drive; set on the main thread before the
    // finished handler runs.
    [[nodiscard]] const BatchReport &lastReport() const { return m_report; }
    // The drives of the last job as it held them (with the identity each was
    // held to); set with lastReport.
    [[nodiscard]] const QList<USBDrive> &jobDrives() const { return m_jobDrives; }

    // Called on the main thread with the job's outcome; set before start().
    void setOnFinished(FinishedHandler handler) { m_onFinished = std::move(handler); }

    // Starts a job and returns at once. `label` is already final (trimmed,
    // sanitised, upper-cased for FAT32); `disks` are whole-disk identifiers.
    void start(const QString &src, const QString &label, const QStringList &disks, TargetFilesystem filesystem);
    // The same for drives as a scan listed them: a drive whose identity is no
    // longer the one listed is never erased. (Given identifiers alone, the
    // drives are held to what is attached when the job starts.)
    void startPicked(const QString &src, const QString &label, const QList<USBDrive> &drives,
                     TargetFilesystem filesystem);
    Q_INVOKABLE void start(const QString &src, const QString &label, const QStringList &disks,
                           const QString &filesystemRawValue);
    // Stops the job at its next check point. A running erase is let finish
    // (up to its time limit), and the flush and the eject are not stopped.
    Q_INVOKABLE void cancel();
    // For quitting, and returns at once: the cancel, reaching every phase; a
    // running disk-tool command (an erase, an eject) is ended at once.
    Q_INVOKABLE void shutdown();
    // shutdown(), then waits at most `msecs` for the job to end. True when no
    // job is left running. Main thread.
    bool cancelAndWait(int msecs);
    // Any thread; the line reaches logText on the main thread, in posting order.
    Q_INVOKABLE void appendLog(const QString &line);

    [[nodiscard]] static QString formatETA(qint64 seconds);
    // "38 MB/s" (whole mebibytes a second), or "—" without a rate.
    [[nodiscard]] static QString formatSpeed(double bytesPerSecond);

    // Multiplies every wait and pause of a job (settle, polls, remount
    // windows, eject retries). 1.0 in production; tests shorten it. Set it
    // while no job runs.
    void setTimeScale(double scale) { m_timeScale = scale; }
    [[nodiscard]] double timeScale() const { return m_timeScale; }

    // Flushes one volume to its drive; the system's reason when it could not.
    // Defaults to VolumeRoot::flush; tests stand in a failing device, which
    // cannot be made here. Set while no job runs.
    using VolumeFlusher = std::function<std::optional<QString>(const QString &disk, const DiskService::VolumeRoot &)>;
    void setVolumeFlusher(VolumeFlusher flusher) { m_flushVolume = std::move(flusher); }
    // Copies one file to one drive. Defaults to copyFileChunked; tests stand
    // in a stick that stops answering mid-copy, which cannot be made here.
    // Set while no job runs.
    void setFileCopier(DriveUnit::FileCopier copier) { m_copyFile = std::move(copier); }

Q_SIGNALS:
    void isRunningChanged();
    void progressChanged();
    void statusTextChanged();
    void timeRemainingChanged();
    void speedTextChanged();
    void logTextChanged();
    void finishingChanged();
    void safeNodesChanged();
    void readBackChanged();
    void readingBackChanged();
    void ejectingChanged();
    void probingChanged();
    void keepGoingChanged();
    void stallLimitChanged();
    void probeChanged();
    void driveStatesChanged();
    void jobProgressChanged();
    // Emitted on the main thread for every appended line, after logText changed.
    void logLineAppended(const QString &line);

protected:
    // Any thread: turns a progress sample into the four display fields.
    // `done` and `total` (bytes per drive) when the sample counts bytes.
    void publish(double frac, double speed, qint64 eta, const std::optional<QString> &phase, qint64 done = -1,
                 qint64 total = -1);
    [[nodiscard]] bool isCancelRequested() const;

private:
    struct Job;
    struct Worker;

    JobOutcome run(Job &job);
    // Each drive's verdict, from what the job got to do with it.
    void finishReport(Job &job, const JobOutcome &outcome);
    // Logs why the job stops before any erase and keeps it for the drives' rows.
    JobOutcome refuse(Job &job, const QString &reason,
                      const QString &tail = QStringLiteral(" Aborting — nothing was erased."));
    // The halves of run(); each returns an outcome when the job ends there.
    std::optional<JobOutcome> preflight(Job &job);
    // Stops the job before any erase where the probe or the HFS+ formatter
    // could not have a drive opened without a password.
    std::optional<JobOutcome> openRefused(Job &job);
    // Each stick's real capacity, before anything is erased.
    std::optional<JobOutcome> probeAll(Job &job);
    std::optional<JobOutcome> eraseAll(Job &job);
    // Nothing while the unit's drive is still the one picked; otherwise ends
    // the unit at `step` and gives the log line that says what is there now.
    std::optional<QString> replacedLine(DriveUnit &unit, DriveReport::Step step);
    // With "keep going" and a drive still going: every drive that failed and
    // was not yet named drops out with one line, and the job goes on (true).
    // Otherwise false: the caller ends the job as a failure.
    bool dropFailed(Job &job);
    // The same, running `before` first when the job goes on.
    bool dropFailedAfter(Job &job, const std::function<void()> &before);
    std::optional<JobOutcome> remountAll(Job &job);
    std::optional<JobOutcome> verifyAll(Job &job);
    std::optional<JobOutcome> copyAll(Job &job);
    // crew.run for a step that must make progress (`step` names it in the
    // report): a drive without any for the stall limit is left behind, named
    // in the log and failed. The drives left behind, in order.
    std::vector<qsizetype> runWatched(Job &job, DriveReport::Step step, const std::function<void(qsizetype)> &fn,
                                      const std::function<void(qsizetype)> &look = {});
    JobOutcome flushAndEject(Job &job);
    // Empty when every drive was read back (good or bad); the cancel's outcome otherwise.
    std::optional<JobOutcome> readBackAll(Job &job);
    // Counts bytes copied or read back, and publishes at most every quarter second.
    void countBytes(Job &job, qint64 n);
    // Any thread: sets a running job's stage flag on the main thread and tells QML.
    void setStageFlag(bool CopyEngine::*flag, void (CopyEngine::*changed)(), bool on);
    void setReadingBack(bool on);
    void setProbing(bool on);
    // Any thread: the job's phase for jobProgress, before the lines of that
    // phase; with the share done it starts at, when that changes with it.
    void setPhase(JobProgress::Phase phase, double fraction = -1);
    // Any thread: how one drive is getting on, for step 5 and the runner.
    void setDriveState(const QString &node, const QString &state, const QString &tone, int quiet = 0);
    // The same state for every drive still in the job.
    void notePhase(Job &job, const QString &state);
    // The fresh volume of drive i, searched for on that drive alone.
    std::optional<QString> resolve(Job &job, qsizetype i, double timeout, double scanWindow);
    JobOutcome earlyCancelEnd();
    JobOutcome cancelCleanup(Job &job);

    void postToMain(std::function<void()> fn);
    void sleepScaled(double seconds) const;
    void reapWorkers(bool all);

    bool m_isRunning = false;
    double m_progress = 0;
    QString m_statusText;
    QString m_timeRemaining;
    QString m_speedText;
    QString m_logText;
    bool m_finishing = false;
    QStringList m_safeNodes;
    QStringList m_jobNodes;
    QList<QVariantMap> m_driveStates;
    QStringList m_waitingFor;
    JobProgress m_jobProgress; // its drives are m_driveStates, filled in when read
    bool m_readBack = true;
    bool m_readingBack = false;
    bool m_ejecting = false;
    bool m_probing = false;
    bool m_keepGoing = false;
    bool m_probe = true;
    FinishedHandler m_onFinished;
    BatchReport m_report;
    QList<USBDrive> m_jobDrives;
    VolumeFlusher m_flushVolume;
    DriveUnit::FileCopier m_copyFile;
    double m_stallLimit = kDefaultStallLimit;

    mutable std::mutex m_stateLock; // guards m_cancel only
    bool m_cancel = false;
    // Pauses of the job end early when a cancel arrives.
    mutable std::condition_variable m_cancelSignal;
    // Set by cancelAndWait: the cancel then reaches past the flush as well.
    std::atomic<bool> m_shutdown{false};
    double m_timeScale = 1.0;

    std::list<std::unique_ptr<Worker>> m_workers; // main thread only
};
