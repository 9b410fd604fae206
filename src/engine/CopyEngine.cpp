#include "CopyEngine.h"

#include "CapacityProbe.h"
#include "DiskRules.h"
#include "DiskService.h"
#include "DriveCrew.h"
#include "DriveUnit.h"
#include "Locked.h"
#include "PlatformTexts.h"
#include "Plist.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Step = DriveReport::Step;

// The step a drive still in the job had not reached when the batch ended.
Step nextStep(const DriveReport &row, bool readBack)
{
    using Stage = DriveReport::Stage;
    switch (row.reached) {
    case Stage::Picked: return Step::Erase;
    case Stage::Erased: return Step::Mount;
    case Stage::Mounted: return Step::Verify;
    case Stage::Verified: return Step::Copy;
    case Stage::Copied: return Step::Flush;
    case Stage::Flushed: return readBack ? Step::ReadBack : Step::Eject;
    case Stage::ReadBack:
    case Stage::Ejected: break;
    }
    return Step::Eject;
}

const QString kDash = QStringLiteral("—");

// Production timing, in seconds; every one of them is multiplied by the time scale.
constexpr int kSettleSteps = 6;
constexpr double kSettleStep = 1.0;
constexpr double kFirstScanWindow = 20.0;
constexpr double kSecondWait = 15.0;
constexpr double kSecondScanWindow = 15.0;
constexpr double kScanPause = 2.0;
constexpr double kPublishGap = 0.25; // not scaled: it limits display updates, it is no wait

double firstRemountWait(TargetFilesystem fs) { return fs == TargetFilesystem::apfs ? 60.0 : 30.0; }

// What the disk utility reports of a whole disk, or nothing.
std::optional<QVariantMap> readDisk(const QString &disk)
{
    return DiskService::plistRoot(
        DiskService::runShell(QStringLiteral("diskutil info -plist ") + DiskService::shellQuote(disk), DiskService::kReadLimit).out);
}

std::optional<qint64> sizeOf(const std::optional<QVariantMap> &info)
{
    return info ? Plist::integer(*info, QStringLiteral("Size")) : std::nullopt;
}

} // namespace

struct CopyEngine::Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};

struct CopyEngine::Job {
    QString src;
    QString label;
    TargetFilesystem fs;
    // One unit per picked drive, in the order picked: each holds its drive's
    // identity, its volume and its report row from the list to the eject.
    std::vector<DriveUnit> units;
    QStringList disks; // the units' identifiers, in the same order

    // One thread per drive, however many drives: the tasks block on tools and
    // disks, so the core count is no limit worth having.
    DriveCrew crew;

    // Every disk-tool command of the job runs under this watch: the cancel
    // ends it at once, and one past its time limit is reported in the log.
    DiskService::CommandWatch watch;
    // From the flush on, only quitting stops a command: a cancel no longer counts.
    std::atomic<bool> pastFlush{false};

    DiskService::FileIndex index;

    // Copy tallies, shared by the copy tasks.
    Locked<double> bytesDone{0.0};
    Locked<QStringList> copyFailures;
    Locked<QList<std::pair<qsizetype, QString>>> partialFiles; // drive, relative path
    Locked<std::optional<Clock::time_point>> lastPublish;
    Clock::time_point copyStart;
    double total = 1.0; // bytes of the copy, and of the read-back when there is one
    double driveCount = 1.0;
    bool readBack = true;
    bool keepGoing = false;
    bool probe = true;
    double stallLimit = CopyEngine::kDefaultStallLimit;
    std::vector<bool> dropped; // per unit: named as dropped out

    BatchReport report;
    // Why the job stopped before any erase, for the drives it never reached.
    QString why;
    QString phase; // what every drive still in the job is doing, in a few words

    Job(QString s, QString l, const QList<USBDrive> &drives, TargetFilesystem f, bool verify)
        : src(std::move(s)), label(std::move(l)), fs(f), crew(drives.size()), readBack(verify)
    {
        dropped.assign(size_t(drives.size()), false);
        units.reserve(size_t(drives.size()));
        for (const USBDrive &d : drives) {
            units.emplace_back(d, label, f);
            disks.append(d.node);
        }
        report.source = src;
        report.started = QDateTime::currentDateTime();
    }

    [[nodiscard]] DriveUnit &unit(qsizetype i) { return units[size_t(i)]; }
    // Its row shows the batch's phase: not out, nor known bad (a failed read-back still ejects).
    [[nodiscard]] bool withBatch(size_t k) const { return units[k].active() && !dropped[k] && !units[k].fault(); }
    [[nodiscard]] bool anyActive() const
    {
        return std::any_of(units.cbegin(), units.cend(), [](const DriveUnit &u) { return u.active(); });
    }
    [[nodiscard]] bool anyNewlyFailed() const
    {
        for (size_t k = 0; k < units.size(); ++k) {
            if (!units[k].active() && !dropped[k] && units[k].end() != DriveUnit::End::Cancelled)
                return true;
        }
        return false;
    }
    // Mount points the other drives of the batch hold: never taken twice.
    [[nodiscard]] QSet<QString> mountsOfOthers(qsizetype i) const
    {
        QSet<QString> taken;
        for (size_t k = 0; k < units.size(); ++k) {
            if (qsizetype(k) != i && !units[k].mountPath().isEmpty())
                taken.insert(units[k].mountPath());
        }
        return taken;
    }
    [[nodiscard]] QList<USBDrive> drives() const
    {
        QList<USBDrive> out;
        for (const DriveUnit &u : units)
            out.append(u.drive());
        return out;
    }
};

CopyEngine::CopyEngine(QObject *parent)
    : QObject(parent)
    , m_statusText(QStringLiteral("Idle."))
    , m_timeRemaining(kDash)
    , m_speedText(kDash)
    , m_flushVolume([](const QString &, const DiskService::VolumeRoot &root) { return root.flush(); })
    , m_copyFile([](const QString &, const QString &from, const DiskService::VolumeRoot &root, const QString &rel,
                    const DiskService::CancelQuery &cancelled, const std::function<void(qint64)> &onChunk,
                    DiskService::ContentHash *hash) {
        DiskService::copyFileChunked(from, root, rel, cancelled, onChunk, hash);
    })
{
}

CopyEngine::~CopyEngine()
{
    m_shutdown = true;
    {
        std::lock_guard guard(m_stateLock);
        m_cancel = true;
    }
    m_cancelSignal.notify_all();
    reapWorkers(true);
}

bool CopyEngine::cancelAndWait(int msecs)
{
    reapWorkers(false);
    if (m_workers.empty())
        return true;
    shutdown();
    const auto deadline = Clock::now() + std::chrono::milliseconds(msecs);
    const auto allDone = [this] {
        return std::all_of(m_workers.cbegin(), m_workers.cend(), [](const auto &w) { return w->done.load(); });
    };
    while (!allDone() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reapWorkers(false);
    return m_workers.empty();
}

void CopyEngine::reapWorkers(bool all)
{
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (all || (*it)->done.load()) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void CopyEngine::postToMain(std::function<void()> fn)
{
    // Queued even on the main thread, so lines and samples keep their order.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void CopyEngine::sleepScaled(double seconds) const
{
    std::unique_lock lock(m_stateLock);
    m_cancelSignal.wait_for(lock, std::chrono::duration<double>(seconds * m_timeScale), [this] { return m_cancel; });
}

bool CopyEngine::isCancelRequested() const
{
    std::lock_guard guard(m_stateLock);
    return m_cancel;
}

void CopyEngine::start(const QString &src, const QString &label, const QStringList &disks, TargetFilesystem filesystem)
{
    QList<USBDrive> drives;
    for (const QString &disk : disks) {
        USBDrive drive;
        drive.node = disk;
        drives.append(drive);
    }
    startPicked(src, label, drives, filesystem);
}

void CopyEngine::startPicked(const QString &src, const QString &label, const QList<USBDrive> &drives,
                             TargetFilesystem filesystem)
{
    {
        std::lock_guard guard(m_stateLock);
        m_cancel = false;
    }
    m_shutdown = false;
    m_jobNodes.clear();
    for (const USBDrive &d : drives)
        m_jobNodes.append(d.node);
    postToMain([this] {
        if (m_finishing) {
            m_finishing = false;
            Q_EMIT finishingChanged();
        }
        // The job's drives changed too.
        m_safeNodes.clear();
        Q_EMIT safeNodesChanged();
        m_driveStates.clear();
        for (const QString &node : std::as_const(m_jobNodes))
            m_driveStates.append(QVariantMap{{QStringLiteral("node"), node}, {QStringLiteral("state"), QStringLiteral("Waiting to start")},
                                             {QStringLiteral("tone"), QStringLiteral("busy")}, {QStringLiteral("quiet"), 0}});
        m_waitingFor.clear();
        Q_EMIT driveStatesChanged();
        m_jobProgress = JobProgress();
        m_jobProgress.phase = JobProgress::Phase::Starting;
        Q_EMIT jobProgressChanged();
        if (!m_isRunning) {
            m_isRunning = true;
            Q_EMIT isRunningChanged();
        }
        if (m_progress != 0) {
            m_progress = 0;
            Q_EMIT progressChanged();
        }
        m_statusText = QStringLiteral("Starting…");
        Q_EMIT statusTextChanged();
        m_timeRemaining = kDash;
        Q_EMIT timeRemainingChanged();
        m_speedText = kDash;
        Q_EMIT speedTextChanged();
    });

    reapWorkers(false);
    auto worker = std::make_unique<Worker>();
    Worker *w = worker.get();
    w->thread = std::thread([this, w, src, label, drives, filesystem, verify = m_readBack, keepGoing = m_keepGoing,
                              probe = m_probe, stallLimit = m_stallLimit] {
        JobOutcome outcome = JobOutcome::failure();
        Job job(src, label, drives, filesystem, verify);
        job.keepGoing = keepGoing;
        job.probe = probe;
        job.stallLimit = stallLimit;
        // A job never throws; whatever escapes it still ends as a failure the log explains.
        try {
            outcome = run(job);
        } catch (const std::exception &e) {
            appendLog(QStringLiteral("❌ The job stopped: ") + QString::fromLocal8Bit(e.what()));
        } catch (...) {
            appendLog(QStringLiteral("❌ The job stopped on an unknown error."));
        }
        // The status never goes on naming a phase the job has left.
        if (outcome.kind() == JobOutcome::Failure && !isCancelRequested() && outcome.faults().isEmpty())
            publish(std::clamp(job.bytesDone.withLock([](const double &d) { return d; }) / job.total, 0.0, 1.0), 0, -1,
                    QStringLiteral("Failed."));
        setPhase(isCancelRequested() ? JobProgress::Phase::Cancelled
                 : outcome.kind() == JobOutcome::Failure ? JobProgress::Phase::Failed
                                                          : JobProgress::Phase::Done);
        finishReport(job, outcome);
        postToMain([this, outcome, report = job.report, held = job.drives()] {
            m_report = report;
            m_jobDrives = held;
            if (m_isRunning) {
                m_isRunning = false;
                Q_EMIT isRunningChanged();
            }
            if (m_onFinished)
                m_onFinished(outcome);
        });
        w->done = true;
    });
    m_workers.push_back(std::move(worker));
}

void CopyEngine::start(const QString &src, const QString &label, const QStringList &disks,
                       const QString &filesystemRawValue)
{
    const auto fs = TargetFilesystem::fromRawValue(filesystemRawValue);
    if (!fs) {
        qWarning("CopyEngine::start: unknown filesystem %s", qPrintable(filesystemRawValue));
        return;
    }
    start(src, label, disks, *fs);
}

void CopyEngine::shutdown()
{
    m_shutdown = true;
    cancel();
}

void CopyEngine::cancel()
{
    std::unique_lock guard(m_stateLock);
    // A second request (quitting after a cancel) says nothing new.
    if (m_cancel)
        return;
    // The line is queued first: a job woken by the flag logs its end only after it.
    appendLog(QStringLiteral("🛑 Cancelling now — stopping in-flight copies…"));
    m_cancel = true;
    guard.unlock();
    m_cancelSignal.notify_all();
}

void CopyEngine::setReadBack(bool on)
{
    if (m_readBack == on)
        return;
    m_readBack = on;
    Q_EMIT readBackChanged();
}

void CopyEngine::setProbe(bool on)
{
    if (m_probe == on)
        return;
    m_probe = on;
    Q_EMIT probeChanged();
}

void CopyEngine::setKeepGoing(bool on)
{
    if (m_keepGoing == on)
        return;
    m_keepGoing = on;
    Q_EMIT keepGoingChanged();
}

void CopyEngine::setStallLimit(double seconds)
{
    if (m_stallLimit == seconds || seconds <= 0)
        return;
    m_stallLimit = seconds;
    Q_EMIT stallLimitChanged();
}

std::vector<qsizetype> CopyEngine::runWatched(Job &job, Step step, const std::function<void(qsizetype)> &fn,
                                              const std::function<void(qsizetype)> &look)
{
    DriveCrew::Watch watch;
    watch.limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(job.stallLimit));
    // A drive without progress for a few seconds says so at once, and for how long.
    std::vector<int> quiet(job.units.size(), 0);
    watch.look = [&, look](qsizetype i) {
        if (look)
            look(i);
        const int idle = int(std::chrono::duration_cast<std::chrono::seconds>(job.crew.lane(i).idle()).count());
        const int shown = idle >= kQuietSeconds ? idle : 0;
        if (shown == quiet[size_t(i)])
            return;
        quiet[size_t(i)] = shown;
        setDriveState(job.unit(i).node(), shown > 0 ? QStringLiteral("No progress for %1 s").arg(shown) : job.phase,
                      shown > 0 ? QStringLiteral("warn") : QStringLiteral("busy"), shown);
    };
    // Quitting waits for no drive that has stopped moving. A cancel (where it
    // reaches: the flush lets it pass) waits for a drive that still moves,
    // however slowly, so a stick held back by the kernel's writeback gets its
    // partial file removed and its descriptors closed.
    const bool flush = step == Step::Flush;
    const auto stopping = [this, flush] { return m_shutdown.load() || (!flush && isCancelRequested()); };
    watch.hurry = [this] { return m_shutdown.load(); };
    watch.cancelled = stopping;
    const auto left = job.crew.run(fn, &watch);
    for (const qsizetype i : left) {
        if (stopping())
            job.unit(i).leftBehind(step);
        else
            job.unit(i).stalled(step, job.stallLimit);
        setDriveState(job.unit(i).node(), QStringLiteral("Stalled at its ") + DriveReport::stepNoun(step) + QStringLiteral(" · left behind"),
                      QStringLiteral("danger"));
    }
    // Done with the step, or failed at it: it waits for the others, or is out.
    for (size_t k = 0; k < job.units.size(); ++k) {
        if (quiet[k] > 0 && job.withBatch(k))
            setDriveState(job.units[k].node(), job.phase, QStringLiteral("busy"));
    }
    return left;
}

bool CopyEngine::dropFailedAfter(Job &job, const std::function<void()> &before)
{
    if (!job.keepGoing || !job.anyActive() || isCancelRequested())
        return false;
    before();
    return dropFailed(job);
}

bool CopyEngine::dropFailed(Job &job)
{
    if (!job.keepGoing || !job.anyActive() || isCancelRequested())
        return false;
    for (size_t k = 0; k < job.units.size(); ++k) {
        const DriveUnit &unit = job.units[k];
        if (unit.active() || job.dropped[k] || unit.end() == DriveUnit::End::Cancelled)
            continue;
        job.dropped[k] = true;
        const QString why = BatchReport::oneLine(unit.row().detail);
        setDriveState(unit.node(), QStringLiteral("Dropped out at its ") + DriveReport::stepNoun(unit.row().stoppedAt),
                      QStringLiteral("danger"));
        appendLog(QStringLiteral("  ❌ /dev/") + unit.node() + QStringLiteral(" dropped out at ") + DriveReport::stepNoun(unit.row().stoppedAt)
                  + QStringLiteral(": ") + why + QStringLiteral(" — the other drives go on."));
    }
    return true;
}

void CopyEngine::setStageFlag(bool CopyEngine::*flag, void (CopyEngine::*changed)(), bool on)
{
    postToMain([this, flag, changed, on] {
        if (this->*flag == on)
            return;
        this->*flag = on;
        Q_EMIT(this->*changed)();
    });
}

void CopyEngine::setReadingBack(bool on)
{
    setStageFlag(&CopyEngine::m_readingBack, &CopyEngine::readingBackChanged, on);
}

void CopyEngine::setProbing(bool on)
{
    setStageFlag(&CopyEngine::m_probing, &CopyEngine::probingChanged, on);
}

void CopyEngine::setPhase(JobProgress::Phase phase, double fraction)
{
    postToMain([this, phase, fraction] {
        const double now = fraction >= 0 ? fraction : m_jobProgress.fraction;
        if (m_jobProgress.phase == phase && m_jobProgress.fraction == now)
            return;
        m_jobProgress.phase = phase;
        m_jobProgress.fraction = now;
        Q_EMIT jobProgressChanged();
    });
}

JobProgress CopyEngine::jobProgress() const
{
    JobProgress now = m_jobProgress;
    now.drives = driveStates();
    return now;
}

QVariantList CopyEngine::driveStates() const
{
    QVariantList out;
    for (const QVariantMap &state : m_driveStates)
        out.append(state);
    return out;
}

void CopyEngine::setDriveState(const QString &node, const QString &state, const QString &tone, int quiet)
{
    postToMain([this, node, state, tone, quiet] {
        bool changed = false;
        for (QVariantMap &row : m_driveStates) {
            if (row.value(QStringLiteral("node")).toString() != node)
                continue;
            const QVariantMap now{{QStringLiteral("node"), node}, {QStringLiteral("state"), state},
                                  {QStringLiteral("tone"), tone}, {QStringLiteral("quiet"), quiet}};
            changed = row != now;
            row = now;
        }
        QStringList waiting;
        for (const QVariantMap &row : std::as_const(m_driveStates)) {
            if (row.value(QStringLiteral("quiet")).toInt() > 0)
                waiting << row.value(QStringLiteral("node")).toString();
        }
        if (waiting != m_waitingFor) {
            m_waitingFor = waiting;
            changed = true;
            // The time left waits with the batch instead of counting down.
            const QString remaining = waiting.isEmpty() ? kDash : QStringLiteral("waiting for /dev/") + waiting.first();
            if (m_timeRemaining != remaining) {
                m_timeRemaining = remaining;
                Q_EMIT timeRemainingChanged();
            }
        }
        if (changed) {
            Q_EMIT driveStatesChanged();
            Q_EMIT jobProgressChanged();
        }
    });
}

void CopyEngine::notePhase(Job &job, const QString &state)
{
    job.phase = state;
    for (size_t k = 0; k < job.units.size(); ++k) {
        if (job.withBatch(k))
            setDriveState(job.units[k].node(), state, QStringLiteral("busy"));
    }
}

void CopyEngine::appendLog(const QString &line)
{
    postToMain([this, line] {
        m_logText += line;
        m_logText += QLatin1Char('\n');
        Q_EMIT logTextChanged();
        Q_EMIT logLineAppended(line);
    });
}

void CopyEngine::publish(double frac, double speed, qint64 eta, const std::optional<QString> &phase, qint64 done,
                         qint64 total)
{
    // printf's rounding (halves to even), which QString::asprintf does not follow.
    const QString percent = DiskService::formatFixed(frac * 100.0, 0) + QLatin1Char('%');
    const QString speedText = formatSpeed(speed);
    const QString etaText = eta >= 0 ? formatETA(eta) : QStringLiteral("calculating…");
    const QString sep = QStringLiteral("  •  ");
    const QString status = phase ? percent + sep + *phase : percent + sep + speedText + sep + etaText + QStringLiteral(" left");
    const QString remaining = eta >= 0 ? etaText : kDash;

    postToMain([this, frac, speed, done, total, status, speedText, remaining] {
        JobProgress now = m_jobProgress;
        now.fraction = frac;
        now.rate = std::max(speed, 0.0);
        if (done >= 0) {
            now.done = done;
            now.total = total;
        }
        if (now.fraction != m_jobProgress.fraction || now.rate != m_jobProgress.rate || now.done != m_jobProgress.done
            || now.total != m_jobProgress.total) {
            m_jobProgress = now;
            Q_EMIT jobProgressChanged();
        }
        if (m_progress != frac) {
            m_progress = frac;
            Q_EMIT progressChanged();
        }
        if (m_statusText != status) {
            m_statusText = status;
            Q_EMIT statusTextChanged();
        }
        if (m_speedText != speedText) {
            m_speedText = speedText;
            Q_EMIT speedTextChanged();
        }
        const QString shown = m_waitingFor.isEmpty() ? remaining : QStringLiteral("waiting for /dev/") + m_waitingFor.first();
        if (m_timeRemaining != shown) {
            m_timeRemaining = shown;
            Q_EMIT timeRemainingChanged();
        }
    });
}

QString CopyEngine::formatSpeed(double bytesPerSecond)
{
    return bytesPerSecond > 0 ? QString::asprintf("%lld MB/s", static_cast<long long>(bytesPerSecond / 1024.0 / 1024.0))
                              : kDash;
}

QString CopyEngine::formatETA(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1m %2s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1h %2m").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

// ---- the job ----------------------------------------------------------------

JobOutcome CopyEngine::run(Job &job)
{
    const QString &src = job.src;
    job.watch.timeScale = m_timeScale;
    // Our disk utility then counts the drive holding the source as part of
    // the system, whoever started the job.
    job.watch.environment.insert(DiskService::kSourceVariable, QFileInfo(src).canonicalFilePath());
    job.watch.shouldCancel = [this, &job] { return job.pastFlush ? m_shutdown.load() : isCancelRequested(); };
    job.watch.onTimedOut = [this](const QString &commandLine, double limit) {
        appendLog(QStringLiteral("⚠️ Stopped \"") + commandLine + QStringLiteral("\" after its ")
                  + DiskService::limitText(limit) + QStringLiteral(" limit: the disk tool did not answer."));
    };
    const DiskService::WatchScope watching(&job.watch);
    if (auto end = preflight(job))
        return *end;
    if (auto end = probeAll(job))
        return *end;
    if (auto end = eraseAll(job))
        return *end;
    if (auto end = remountAll(job))
        return *end;
    if (auto end = verifyAll(job))
        return *end;
    if (auto end = copyAll(job))
        return *end;
    return flushAndEject(job);
}

void CopyEngine::finishReport(Job &job, const JobOutcome &outcome)
{
    BatchReport &report = job.report;
    report.ended = QDateTime::currentDateTime();
    report.payloadBytes = job.index.bytes;
    report.payloadFiles = job.index.files.size();
    // What stopped the whole job, for drives that stopped only because of it.
    const QString why = isCancelRequested() ? QStringLiteral("cancelled") : job.why;
    report.drives.clear();
    for (DriveUnit &unit : job.units) {
        DriveReport row = unit.row();
        // A drive still in the job that is not safe was stopped by the batch,
        // before the step it had not reached yet.
        if (unit.active() && !unit.safe() && row.stoppedAt == DriveReport::Step::None
            && row.eject == DriveReport::Eject::NotRun) {
            row.stoppedByBatch = true;
            row.stoppedAt = nextStep(row, job.readBack);
        }
        // A cancel stopped the batch, not the drive.
        if (unit.end() == DriveUnit::End::Cancelled)
            row.stoppedByBatch = true;
        if (!unit.safe() && row.detail.isEmpty()) {
            // Never another drive's reason: a drive erased but not finished
            // stopped because the batch did.
            const bool ownDoing = !unit.active() || row.erase == DriveReport::Erase::NotRun || why == u"cancelled";
            row.detail = ownDoing && !why.isEmpty() ? why
                         : row.erase == DriveReport::Erase::NotRun ? QStringLiteral("the batch stopped before its erase")
                                                                     : QStringLiteral("the batch stopped before this drive was done: another drive failed");
        }
        if (row.started.isValid() && !row.ended.isValid())
            row.ended = report.ended;
        report.drives.append(row);
    }
    // The outcome names and their order are the report's own.
    report.settle(outcome.kind());
}

JobOutcome CopyEngine::refuse(Job &job, const QString &reason, const QString &tail)
{
    job.why = reason;
    setPhase(JobProgress::Phase::Failed);
    appendLog(QStringLiteral("❌ ") + reason + tail);
    return JobOutcome::failure();
}

std::optional<JobOutcome> CopyEngine::preflight(Job &job)
{
    // The erase would format the first drive and only then refuse the name.
    if (const auto problem = DiskService::labelProblem(job.label, job.fs)) {
        return refuse(job, *problem);
    }

    QList<qint64> sizes;
    bool allSized = true;
    for (DriveUnit &unit : job.units) {
        const auto info = readDisk(unit.node());
        if (unit.drive().identity.isEmpty() && info)
            unit.adopt(DiskService::driveFromInfo(unit.node(), *info));
        const auto size = sizeOf(info);
        if (size && *size >= kLargeDriveBytes) {
            appendLog(QStringLiteral("⚠️ /dev/") + unit.node() + QStringLiteral(" is ") + DiskService::formatBytes(*size)
                      + QStringLiteral(" (128 GB or larger) — proceeding, confirm this is the right drive."));
        }
        allSized = allSized && size.has_value();
        sizes << size.value_or(0);
    }

    // Erasing the drive the source lives on would destroy the very files to copy.
    if (const auto holder = DiskService::diskHolding(job.src, job.disks)) {
        return refuse(job, QStringLiteral("The source folder is on /dev/") + *holder
                               + QStringLiteral(", one of the drives to erase."));
    }

    setPhase(JobProgress::Phase::Measuring, 0.01);
    appendLog(QStringLiteral("📦 Indexing files (skipping hidden)…"));
    publish(0.01, 0, -1, QStringLiteral("Measuring source folder…"));
    job.index = DiskService::indexFiles(job.src);
    // A cancel cuts the walk short: what it found is no payload.
    if (isCancelRequested())
        return earlyCancelEnd();
    const auto &files = job.index.files;
    if (files.isEmpty()) {
        return refuse(job, QStringLiteral("No visible files found in source folder."), {});
    }
    appendLog(QStringLiteral("Payload: ") + DiskService::formatBytes(job.index.bytes) + QStringLiteral(" across ")
              + QString::number(files.size()) + QStringLiteral(" files."));

    // Without a drive there is no smallest one to measure against.
    if (job.units.empty()) {
        return refuse(job, QStringLiteral("No drives selected."));
    }

    // The sizes read above may be from before a slow walk; read them again
    // only for drives that gave none.
    if (!allSized) {
        for (qsizetype i = 0; i < job.disks.size(); ++i) {
            if (sizes[i] > 0)
                continue;
            const auto size = sizeOf(readDisk(job.disks[i]));
            if (!size) {
                if (isCancelRequested())
                    return earlyCancelEnd();
                return refuse(job, QStringLiteral("Could not read size of /dev/") + job.disks[i] + QLatin1Char('.'),
                              QStringLiteral(" Aborting before erase."));
            }
            sizes[i] = *size;
        }
    }
    const qint64 smallest = *std::min_element(sizes.cbegin(), sizes.cend());
    const qint64 usable = DiskService::usableBytes(smallest);
    if (const auto problem = DiskService::outerBoundProblem(job.index.bytes, smallest)) {
        return refuse(job, *problem);
    }
    // 99 % of the raw size is only an outer bound: the fresh volume loses the
    // partition map, its own structures, and a part cluster for every file.
    for (qsizetype i = 0; i < job.disks.size(); ++i) {
        if (const auto problem = DiskService::spaceProblem(job.index, job.fs, sizes[i], job.disks[i])) {
            return refuse(job, *problem);
        }
    }
    appendLog(QStringLiteral("💾 Payload fits on all ") + QString::number(job.disks.size())
              + QStringLiteral(" target(s) (smallest usable: ") + DiskService::formatBytes(usable) + QStringLiteral(")."));

    // Files the chosen filesystem cannot hold would fail (or silently
    // overwrite each other) only after every drive was erased, so refuse them now.
    if (const auto problem = DiskService::payloadProblem(job.index, job.fs))
        return refuse(job, *problem);
    return openRefused(job);
}

std::optional<JobOutcome> CopyEngine::openRefused(Job &job)
{
    // The probe and the HFS+ formatter have udisks open each stick. Where the
    // system wants a password for that, each stick would ask in turn (or fail,
    // with no one to ask) and HFS+ only once its stick was erased: say it now.
    const bool hfs = job.fs == TargetFilesystem::hfsPlus;
    if (!job.probe && !hfs)
        return std::nullopt;
    for (DriveUnit &unit : job.units) {
        const auto refusal = DiskService::openRefusal(unit.node());
        if (isCancelRequested())
            return earlyCancelEnd();
        if (!refusal)
            continue;
        QStringList need, otherwise;
        if (job.probe) {
            need << QStringLiteral("the capacity check");
            otherwise << QStringLiteral("turn the capacity check off");
        }
        if (hfs) {
            need << QStringLiteral("the HFS+ formatter");
            otherwise << QStringLiteral("choose another filesystem");
        }
        return refuse(job, *refusal + QStringLiteral(", which ") + need.join(QStringLiteral(" and "))
                               + QStringLiteral(" needs: install Quillmere's polkit rule (its package does) and start it "
                                                "from a desktop session, run it as an administrator, or ")
                               + otherwise.join(QStringLiteral(" and ")) + QLatin1Char('.'));
    }
    return std::nullopt;
}

std::optional<JobOutcome> CopyEngine::probeAll(Job &job)
{
    if (!job.probe)
        return std::nullopt;
    if (isCancelRequested())
        return earlyCancelEnd();
    setPhase(JobProgress::Phase::CheckingCapacity, 0.01);
    appendLog(QStringLiteral("🔬 Checking that every stick holds what it claims…"));
    publish(0.01, 0, -1, QStringLiteral("Checking capacity…"));
    notePhase(job, QStringLiteral("Checking capacity"));
    setProbing(true);
    const auto probed = qScopeGuard([this] { setProbing(false); });
    // One slot per drive, each written only by its own task: the lines come out in drive order.
    std::vector<QString> lines(job.units.size());
    runWatched(job, Step::Probe, [&](qsizetype i) {
        const DiskService::WatchScope watching(&job.watch);
        DriveUnit &unit = job.unit(i);
        if (isCancelRequested())
            return;
        const auto result = unit.probe();
        using Kind = DiskService::CapacityProbeResult::Kind;
        QString line;
        switch (result.kind) {
        case Kind::Genuine:
            line = QStringLiteral("  ✅ /dev/") + unit.node() + QStringLiteral(" holds what it claims (")
                   + DiskService::formatBytes(result.claimed) + QStringLiteral(").");
            break;
        case Kind::Counterfeit:
            unit.fail(Step::Probe, result.sentence());
            line = QStringLiteral("  ❌ /dev/") + unit.node() + QLatin1Char(' ') + result.sentence();
            break;
        case Kind::IoError:
        case Kind::NotRun:
            if (const auto swapped = replacedLine(unit, Step::Probe)) {
                line = *swapped;
                break;
            }
            unit.fail(Step::Probe, result.sentence());
            line = QStringLiteral("  ❌ /dev/") + unit.node() + QStringLiteral(": the capacity check failed: ")
                   + result.sentence();
            break;
        }
        lines[size_t(i)] = line;
    });
    for (const QString &line : lines) {
        if (!line.isEmpty())
            appendLog(line);
    }
    if (isCancelRequested())
        return earlyCancelEnd();
    if (job.anyNewlyFailed() && !dropFailed(job)) {
        const bool onlySwapped = std::all_of(job.units.cbegin(), job.units.cend(), [](const DriveUnit &u) {
            return u.active() || u.end() == DriveUnit::End::Replaced;
        });
        // A disk that took a picked one's name was refused by the disk tool, untouched.
        job.why = onlySwapped ? QStringLiteral("another picked drive was replaced") : QStringLiteral("another stick failed its capacity check");
        appendLog(onlySwapped ? QStringLiteral("Aborting — nothing was erased.")
                              : QStringLiteral("❌ A stick failed its capacity check. Aborting before erase — nothing "
                                               "was copied; the check's test blocks overwrote parts of every stick."));
        return JobOutcome::failure();
    }
    return std::nullopt;
}

std::optional<QString> CopyEngine::replacedLine(DriveUnit &unit, Step step)
{
    const auto change = unit.change();
    if (!change)
        return std::nullopt;
    const bool erased = unit.row().erase == DriveReport::Erase::Erased;
    unit.replaced(step, *change);
    return QStringLiteral("❌ ") + *change
        + (erased ? QStringLiteral(". Nothing was written to the disk there now; this drive stops here.")
                  : QStringLiteral(". It was not erased; the job stops."));
}

std::optional<JobOutcome> CopyEngine::eraseAll(Job &job)
{
    const QString fsName = job.fs.displayName();
    const QString quotedLabel = QLatin1Char('\'') + job.label + QLatin1Char('\'');
    // A cancel asked for while the sizes were read or the source indexed
    // must not let the erase begin.
    if (isCancelRequested())
        return earlyCancelEnd();
    setPhase(JobProgress::Phase::Erasing, 0.01);
    publish(0.01, 0, -1, QStringLiteral("Erasing partitions + formatting ") + fsName + QStringLiteral("…"));

    // Pre-flight took its time, and a stick swapped meanwhile may have taken
    // a picked one's name: the last look comes right before the erase, and
    // the disk tool looks again before each step that writes.
    QStringList swappedBefore;
    for (DriveUnit &unit : job.units) {
        if (!unit.active())
            continue;
        if (const auto line = replacedLine(unit, Step::Erase))
            swappedBefore << *line;
    }
    if (!swappedBefore.isEmpty()) {
        for (const QString &line : std::as_const(swappedBefore))
            appendLog(line);
        if (!dropFailed(job)) {
            appendLog(QStringLiteral("Aborting — nothing was erased."));
            return JobOutcome::failure();
        }
    }

    // Counted after the last look, from the records: a drive that stopped before is not erased.
    const auto toErase = std::count_if(job.units.cbegin(), job.units.cend(),
                                       [](const DriveUnit &u) { return u.row().stoppedAt == Step::None; });
    appendLog(QStringLiteral("🧹 Erasing partitions and re-formatting ") + QString::number(toErase)
              + QStringLiteral(" drive(s) as ") + fsName + QLatin1Char(' ') + quotedLabel + QStringLiteral("…"));
    for (const DriveUnit &unit : job.units) {
        if (unit.active())
            appendLog(QStringLiteral("  • Erasing /dev/") + unit.node() + QStringLiteral("…"));
    }
    notePhase(job, QStringLiteral("Erasing"));

    Locked<QMap<QString, QString>> failures;
    Locked<QStringList> stopped;    // erases ended half-way
    Locked<QStringList> notStarted; // the cancel came before the erase did
    Locked<QMap<QString, QString>> changed; // drives that are no longer the ones picked, and how
    // The format name is ours; the label is quoted like every outside word.
    const QString command = QStringLiteral("diskutil eraseDisk \"") + job.fs.eraseFormat() + QStringLiteral("\" ")
                            + DiskService::shellQuote(job.label) + QStringLiteral(" GPT ");
    // A cancel lets a running erase finish, up to its time limit: a tool ended
    // in the middle of a format leaves the drive in a state nobody can name,
    // and the system may go on formatting without it. Only quitting ends it.
    DiskService::CommandWatch eraseWatch = job.watch;
    eraseWatch.shouldCancel = [this] { return m_shutdown.load(); };
    const auto stuck = runWatched(job, Step::Erase, [&](qsizetype i) {
        DriveUnit &unit = job.unit(i);
        const QString &disk = unit.node();
        if (!unit.active())
            return;
        if (isCancelRequested()) {
            notStarted.withLock([&](QStringList &list) { list << disk; });
            unit.cancelled(Step::Erase);
            return;
        }
        const DiskService::WatchScope watching(&eraseWatch);
        const auto result = unit.runErase(command);
        DriveReport &row = unit.row();
        if (result.cancelled || (result.timedOut && isCancelRequested())) {
            stopped.withLock([&](QStringList &list) { list << disk; });
            row.erase = DriveReport::Erase::Stopped;
            unit.cancelled(Step::Erase);
        } else if (result.code != 0) {
            if (const auto line = replacedLine(unit, Step::Erase)) {
                changed.withLock([&](auto &map) { map.insert(disk, *line); });
                return;
            }
            const QString tail = DiskService::lastCharacters(result.out + result.err, 500);
            failures.withLock([&](auto &map) { map.insert(disk, tail); });
            row.erase = DriveReport::Erase::Failed;
            // The record keeps the tool's error line, not its progress; the log keeps its whole answer.
            unit.fail(Step::Erase, result.why());
        } else {
            unit.markErased();
        }
    });
    // A drive left behind may be half-erased: it failed, whatever its thread does later.
    for (const qsizetype i : stuck) {
        DriveUnit &unit = job.unit(i);
        unit.row().erase = DriveReport::Erase::Failed;
        failures.withLock([&](auto &map) { map.insert(unit.node(), unit.row().detail); });
    }

    const auto swapped = changed.withLock([](const auto &map) { return map; });
    const bool goOn = (!swapped.isEmpty() || !failures.withLock([](const auto &map) { return map.isEmpty(); }))
                      && dropFailedAfter(job, [&] {
                             for (const QString &disk : job.disks) {
                                 if (swapped.contains(disk))
                                     appendLog(swapped.value(disk));
                             }
                         });
    if (!swapped.isEmpty() && !goOn) {
        const QStringList cut = stopped.withLock([](const QStringList &list) { return list; });
        const auto failedToo = failures.withLock([](const auto &map) { return map; });
        QStringList erased;
        for (const QString &disk : job.disks) {
            if (swapped.contains(disk))
                appendLog(swapped.value(disk));
            else if (!failedToo.contains(disk) && !cut.contains(disk))
                erased << disk;
        }
        for (const QString &disk : std::as_const(erased)) {
            appendLog(QStringLiteral("  ⚠️ /dev/") + disk + QStringLiteral(" was already erased and formatted ") + fsName
                      + QLatin1Char(' ') + quotedLabel + QStringLiteral("; the job stops before copying to it."));
        }
        for (const QString &disk : cut)
            appendLog(QStringLiteral("  🛑 /dev/") + disk + QStringLiteral(": erase stopped half-way — the drive may hold no usable volume."));
        for (auto it = failedToo.cbegin(); it != failedToo.cend(); ++it)
            appendLog(QStringLiteral("  ❌ /dev/") + it.key() + QStringLiteral(": ") + it.value());
        if (erased.isEmpty() && cut.isEmpty() && failedToo.isEmpty())
            appendLog(QStringLiteral("Aborting — nothing was erased."));
        return JobOutcome::failure();
    }

    const auto failed = failures.withLock([](const auto &map) { return map; });
    if (!failed.isEmpty() && !goOn) {
        QStringList lines;
        for (const QString &disk : job.disks) { // drive order reads better than the map's
            if (failed.contains(disk))
                lines << QStringLiteral("/dev/") + disk + QStringLiteral(": ") + failed.value(disk);
        }
        appendLog(QStringLiteral("❌ Format failed:\n") + lines.join(QLatin1Char('\n')));
        return JobOutcome::failure();
    }
    const QStringList halfErased = stopped.withLock([](const QStringList &list) { return list; });
    const QStringList untouched = notStarted.withLock([](const QStringList &list) { return list; });
    const bool cancelled = isCancelRequested();
    for (qsizetype i = 0; i < job.disks.size(); ++i) {
        const QString &disk = job.disks[i];
        if (job.dropped[size_t(i)])
            continue;
        if (halfErased.contains(disk)) {
            appendLog(QStringLiteral("  🛑 /dev/") + disk
                      + QStringLiteral(": erase stopped by the cancel — the drive may hold no usable volume."));
        } else if (untouched.contains(disk)) {
            appendLog(QStringLiteral("  🛑 /dev/") + disk + QStringLiteral(": not erased — the cancel came first."));
        } else {
            appendLog(QStringLiteral("  ✅ /dev/") + disk + QStringLiteral(" erased + formatted ") + fsName
                      + QLatin1Char(' ') + quotedLabel + QLatin1Char('.'));
            if (cancelled)
                appendLog(QStringLiteral("  🛑 /dev/") + disk
                          + QStringLiteral(": the cancel let its erase finish — erased and left as is."));
        }
    }
    if (cancelled)
        return earlyCancelEnd();
    return std::nullopt;
}

std::optional<QString> CopyEngine::resolve(Job &job, qsizetype i, double timeout, double scanWindow)
{
    DriveUnit &unit = job.unit(i);
    auto cancelled = [this] { return isCancelRequested(); };
    // A mount point another drive of the batch already holds is never taken twice.
    if (auto found = unit.findVolume(timeout * m_timeScale, DiskService::kPollInterval * m_timeScale, cancelled,
                                     job.mountsOfOthers(i)))
        return found;
    if (isCancelRequested())
        return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(scanWindow * m_timeScale));
    while (Clock::now() < deadline) {
        if (isCancelRequested())
            return std::nullopt;
        if (auto any = unit.findVolumeAnywhere(job.mountsOfOthers(i)))
            return any;
        sleepScaled(kScanPause);
    }
    return std::nullopt;
}

JobOutcome CopyEngine::earlyCancelEnd()
{
    setPhase(JobProgress::Phase::Cancelled);
    publish(0, 0, -1, QStringLiteral("Cancelled."));
    appendLog(QStringLiteral("🛑 Cancelled — drives left mounted so you can inspect partial copies."));
    return JobOutcome::failure();
}

std::optional<JobOutcome> CopyEngine::remountAll(Job &job)
{
    setPhase(JobProgress::Phase::Remounting, 0.02);
    publish(0.02, 0, -1, QStringLiteral("Waiting for drives to remount…"));
    notePhase(job, QStringLiteral("Remounting"));
    for (int step = 0; step < kSettleSteps; ++step) {
        if (isCancelRequested())
            return earlyCancelEnd();
        sleepScaled(kSettleStep);
    }

    QStringList missing;
    bool replaced = false;
    for (qsizetype i = 0; i < job.disks.size(); ++i) {
        DriveUnit &unit = job.unit(i);
        const QString &disk = unit.node();
        if (isCancelRequested())
            return earlyCancelEnd();
        if (!unit.active())
            continue;
        // A stick pulled after its erase may have left its name to another:
        // nothing of this drive's is looked for, or mounted, on that one.
        if (const auto line = replacedLine(unit, Step::Mount)) {
            appendLog(*line);
            replaced = true;
            continue;
        }
        if (auto mount = resolve(job, i, firstRemountWait(job.fs), kFirstScanWindow)) {
            unit.markMounted(*mount);
            appendLog(QStringLiteral("  • /dev/") + disk + QStringLiteral(" → ") + *mount);
            continue;
        }
        if (isCancelRequested())
            return earlyCancelEnd();
        if (const auto line = replacedLine(unit, Step::Mount)) {
            appendLog(*line);
            replaced = true;
            continue;
        }
        appendLog(QStringLiteral("  • /dev/") + disk + QStringLiteral(" not auto-mounted — trying explicit mount…"));
        const auto mounted = unit.mount();
        appendLog((mounted.ok ? QStringLiteral("  • mountDisk accepted: ") : QStringLiteral("  • mountDisk failed: "))
                  + mounted.output);
        if (auto mount = resolve(job, i, kSecondWait, kSecondScanWindow)) {
            unit.markMounted(*mount);
            appendLog(QStringLiteral("  • /dev/") + disk + QStringLiteral(" → ") + *mount
                      + QStringLiteral(" (after explicit mount)"));
            continue;
        }
        if (isCancelRequested())
            return earlyCancelEnd();
        if (const auto line = replacedLine(unit, Step::Mount)) {
            appendLog(*line);
            replaced = true;
            continue;
        }
        appendLog(QStringLiteral("❌ /dev/") + disk + PlatformText::text(PlatformText::DidNotRemountPrefix));
        appendLog(DiskService::describeDisk(disk));
        unit.fail(Step::Mount, QStringLiteral("erased, but its volume did not mount"));
        missing << disk;
    }

    if (isCancelRequested())
        return earlyCancelEnd();
    if ((!missing.isEmpty() || replaced) && dropFailed(job))
        return std::nullopt;
    if (!missing.isEmpty()) {
        QStringList names;
        for (const QString &disk : std::as_const(missing))
            names << QStringLiteral("/dev/") + disk;
        appendLog(QStringLiteral("❌ ") + QString::number(missing.size())
                  + QStringLiteral(" drive(s) erased OK but would not remount (") + names.join(QStringLiteral(", "))
                  + QStringLiteral("). Nothing was copied."));
        appendLog(PlatformText::text(PlatformText::TryReplugHint));
        return JobOutcome::failure();
    }
    if (replaced) {
        appendLog(QStringLiteral("❌ A picked drive was replaced by another disk after its erase. Nothing was copied."));
        return JobOutcome::failure();
    }
    return std::nullopt;
}

std::optional<JobOutcome> CopyEngine::verifyAll(Job &job)
{
    const QString fsName = job.fs.displayName();
    appendLog(QStringLiteral("🔎 Verifying fresh ") + fsName + QStringLiteral(" volumes…"));
    setPhase(JobProgress::Phase::Verifying);
    notePhase(job, QStringLiteral("Verifying"));
    for (DriveUnit &unit : job.units) {
        if (!unit.active())
            continue;
        const QString &disk = unit.node();
        const QString mount = unit.mountPath();
        std::optional<QString> read;
        {
            const DiskService::HeldToDrive held(unit.drive());
            read = DiskService::filesystemType(mount);
        }
        // A cancel ends the read at once; that is no verdict on the volume.
        if (!read && isCancelRequested())
            return earlyCancelEnd();
        if (const auto problem = unit.verify(read)) {
            if (const auto line = replacedLine(unit, Step::Verify)) {
                appendLog(*line);
            } else {
                unit.fail(Step::Verify, mount + QLatin1Char(' ') + *problem);
                if (!job.keepGoing)
                    appendLog(QStringLiteral("❌ /dev/") + disk + QStringLiteral(" at ") + mount + QLatin1Char(' ')
                              + *problem + QStringLiteral(". Aborting before copy."));
            }
            if (!job.keepGoing)
                return JobOutcome::failure();
            continue;
        }
        appendLog(QStringLiteral("  ✅ /dev/") + disk + QStringLiteral(" verified ") + fsName + QLatin1Char('.'));
    }
    if (job.anyNewlyFailed() && !dropFailed(job)) {
        appendLog(QStringLiteral("❌ No drive passed its verification. Aborting before copy."));
        return JobOutcome::failure();
    }
    return std::nullopt;
}

JobOutcome CopyEngine::cancelCleanup(Job &job)
{
    setPhase(JobProgress::Phase::Cancelled);
    const auto partial = job.partialFiles.withLock([](const auto &list) { return list; });
    int removed = 0;
    for (const auto &[drive, rel] : partial) {
        const auto *root = job.unit(drive).root();
        if (root && DiskService::removeFile(*root, rel))
            ++removed;
    }
    for (DriveUnit &unit : job.units)
        unit.cancelled(Step::Copy);
    appendLog(QStringLiteral("🛑 Cancelled immediately — removed ") + QString::number(removed)
              + QStringLiteral(" partial file(s); drives left mounted."));
    publish(0, 0, -1, QStringLiteral("Cancelled."));
    return JobOutcome::failure();
}

std::optional<JobOutcome> CopyEngine::copyAll(Job &job)
{
    const auto &files = job.index.files;
    setPhase(JobProgress::Phase::Copying);
    notePhase(job, QStringLiteral("Cloning"));
    appendLog(QStringLiteral("Copying ") + DiskService::formatBytes(job.index.bytes) + QStringLiteral(" across ")
              + QString::number(files.size()) + QStringLiteral(" files…"));

    // The read-back reads every byte once more: progress, speed and time left count it.
    job.total = std::max(1.0, double(job.index.bytes) * (job.readBack ? 2.0 : 1.0));
    job.driveCount = double(job.disks.size());
    job.copyStart = Clock::now();
    auto cancelled = [this] { return isCancelRequested(); };

    // The last look before the first byte is written: each volume is still on its drive.
    Locked<QStringList> elsewhere;
    runWatched(job, Step::Copy, [&](qsizetype i) {
        const DiskService::WatchScope watching(&job.watch);
        DriveUnit &unit = job.unit(i);
        if (!unit.active())
            return;
        const auto problem = unit.prove();
        if (!problem)
            return;
        if (const auto line = replacedLine(unit, Step::Copy)) {
            elsewhere.withLock([&](QStringList &list) { list << *line; });
            return;
        }
        unit.fail(Step::Copy, *problem);
        elsewhere.withLock([&](QStringList &list) {
            list << QStringLiteral("❌ /dev/") + unit.node() + QStringLiteral(": ") + *problem
                        + QStringLiteral(". Nothing was copied.");
        });
    });
    if (const QStringList lines = elsewhere.withLock([](const QStringList &l) { return l; }); !lines.isEmpty()) {
        for (const QString &line : lines)
            appendLog(line);
        if (!dropFailed(job))
            return JobOutcome::failure();
    }

    for (qsizetype k = 0; k < files.size(); ++k) {
        const auto &file = files[k];
        if (isCancelRequested())
            return cancelCleanup(job);
        if (job.copyFailures.withLock([](const QStringList &list) { return !list.isEmpty(); })) {
            // With "keep going", the drives that failed drop out and the others go on.
            if (!dropFailed(job))
                break;
            job.copyFailures.withLock([](QStringList &list) { list.clear(); });
        }
        const auto left = runWatched(job, Step::Copy, [&](qsizetype i) {
            DriveUnit &unit = job.unit(i);
            if (!unit.active())
                return;
            DriveReport &row = unit.row();
            const auto onChunk = [&](qint64 n) {
                countBytes(job, n);
                row.bytesCopied += n;
            };
            const auto began = Clock::now();
            const auto clockOff = qScopeGuard([&] {
                row.copySeconds += std::chrono::duration<double>(Clock::now() - began).count();
            });
            // A drive pulled out (or a mount point that now leads elsewhere)
            // ends its copy: nothing is ever written in its stead.
            const auto gone = [&] {
                if (unit.root()->stillAtMountPoint())
                    return false;
                const QString why = QStringLiteral("/dev/") + unit.node() + QStringLiteral(" is gone: ")
                                    + unit.mountPath() + QStringLiteral(" no longer leads to the volume that was verified");
                unit.fail(Step::Copy, why);
                job.copyFailures.withLock([&](QStringList &list) { list << file.rel + QStringLiteral(": ") + why; });
                return true;
            };
            if (gone())
                return;
            try {
                unit.copy(m_copyFile, file, k, files.size(), cancelled, onChunk, job.readBack);
                (void)gone();
            } catch (const DiskService::CopyCancelled &) {
                job.partialFiles.withLock([&](auto &list) { list.append({i, file.rel}); });
            } catch (const DiskService::CopyError &e) {
                // A write that failed because the stick was pulled says so.
                if (!gone()) {
                    unit.fail(Step::Copy, file.rel + QStringLiteral(": ") + e.message());
                    job.copyFailures.withLock([&](QStringList &list) { list << file.rel + QStringLiteral(": ") + e.message(); });
                }
            } catch (const std::exception &e) {
                unit.fail(Step::Copy, file.rel + QStringLiteral(": ") + QString::fromUtf8(e.what()));
                job.copyFailures.withLock(
                    [&](QStringList &list) { list << file.rel + QStringLiteral(": ") + QString::fromUtf8(e.what()); });
            }
        });
        if (isCancelRequested())
            return cancelCleanup(job);
        for (const qsizetype i : left) {
            const DriveUnit &unit = job.unit(i);
            job.copyFailures.withLock([&](QStringList &list) {
                list << file.rel + QStringLiteral(": /dev/") + unit.node() + QLatin1Char(' ') + unit.row().detail;
            });
        }
    }

    const QStringList failures = job.copyFailures.withLock([](const QStringList &list) { return list; });
    if (!failures.isEmpty() && dropFailed(job)) {
        // The last file's failures: the other drives are done.
    } else if (!failures.isEmpty()) {
        appendLog(QStringLiteral("❌ Copy failed:\n") + failures.mid(0, 10).join(QLatin1Char('\n')));
        // A drive whose volume left may have left its name to another disk: say which.
        for (DriveUnit &unit : job.units) {
            if (unit.end() != DriveUnit::End::Failed || unit.row().stoppedAt != Step::Copy)
                continue;
            if (const auto change = unit.change()) {
                unit.replaced(Step::Copy, *change);
                appendLog(QStringLiteral("❌ ") + *change
                          + QStringLiteral(". Nothing was written to the disk there now; this drive stops here."));
            }
        }
        return JobOutcome::failure();
    }
    if (isCancelRequested())
        return cancelCleanup(job);
    for (DriveUnit &unit : job.units) {
        if (unit.active())
            unit.markCopied();
    }
    return std::nullopt;
}

void CopyEngine::countBytes(Job &job, qint64 n)
{
    job.bytesDone.withLock([&](double &done) { done += double(n) / job.driveCount; });
    const auto now = Clock::now();
    const bool due = job.lastPublish.withLock([&](std::optional<Clock::time_point> &last) {
        if (last && std::chrono::duration<double>(now - *last).count() <= kPublishGap)
            return false;
        last = now;
        return true;
    });
    if (!due)
        return;
    const double done = job.bytesDone.withLock([](const double &d) { return d; });
    const double elapsed = std::chrono::duration<double>(now - job.copyStart).count();
    const double speed = done / std::max(elapsed, 0.001);
    const double frac = std::clamp(done / job.total, 0.0, 1.0);
    const qint64 eta = speed > 0 ? static_cast<qint64>((job.total - done) / speed) : -1;
    publish(frac, speed, eta, std::nullopt, qint64(done), qint64(job.total));
}

std::optional<JobOutcome> CopyEngine::readBackAll(Job &job)
{
    const auto &files = job.index.files;
    if (isCancelRequested())
        return cancelCleanup(job);
    qsizetype flushed = 0;
    for (const DriveUnit &unit : job.units)
        flushed += unit.active() ? 1 : 0;
    setPhase(JobProgress::Phase::ReadingBack);
    notePhase(job, QStringLiteral("Reading back"));
    appendLog(QStringLiteral("🔎 Reading every file back from ") + QString::number(flushed)
              + QStringLiteral(" drive(s) — from the sticks, not from memory…"));
    setReadingBack(true);
    auto cancelled = [this] { return isCancelRequested(); };
    auto onChunk = [this, &job](qint64 n) { countBytes(job, n); };

    Locked<bool> stopped{false};
    const auto left = runWatched(job, Step::ReadBack, [&](qsizetype i) {
        DriveUnit &unit = job.unit(i);
        // A drive whose flush failed may still have its pages in memory: reading
        // it back would prove nothing. Its row keeps the flush's reason.
        if (!unit.active())
            return;
        const QString &disk = unit.node();
        auto says = [&](const QString &file, const QString &reason) {
            setDriveState(disk, QStringLiteral("Failed its read-back"), QStringLiteral("danger"));
            appendLog(QStringLiteral("  ❌ /dev/") + disk + QStringLiteral(" read back: ")
                      + (file.isEmpty() ? QString() : file + QLatin1Char(' ')) + reason
                      + QStringLiteral(" — do not hand out this drive."));
        };
        // Only the volume that was verified and written, on the drive picked, is worth a verdict.
        if (const auto problem = unit.prove()) {
            if (const auto line = replacedLine(unit, Step::ReadBack)) {
                appendLog(*line);
                return;
            }
            unit.fail(Step::ReadBack, *problem);
            says({}, QStringLiteral("its volume is gone: ") + *problem);
            return;
        }
        const auto verdict = unit.readBack(files, cancelled, onChunk);
        if (verdict.cancelled) {
            stopped.withLock([](bool &b) { b = true; });
            return;
        }
        if (const auto &fault = unit.fault()) {
            says(fault->file, fault->reason);
            return;
        }
        setDriveState(disk, QStringLiteral("Read back OK · waiting for the others"), QStringLiteral("busy"));
        appendLog(QStringLiteral("  ✅ /dev/") + disk + QStringLiteral(" read back — all ") + QString::number(files.size())
                  + QStringLiteral(" file(s) match."));
    });
    setReadingBack(false);
    for (const qsizetype i : left) {
        const DriveUnit &unit = job.unit(i);
        if (unit.isStalled())
            appendLog(QStringLiteral("  ❌ /dev/") + unit.node() + QStringLiteral(" read back: ") + unit.row().detail
                      + QStringLiteral(" — do not hand out this drive."));
    }
    if (isCancelRequested())
        return cancelCleanup(job);

    QStringList bad;
    qsizetype verified = 0;
    for (const DriveUnit &unit : job.units) {
        // A stalled one was named on its own line, and stays attached.
        if (unit.isStalled())
            continue;
        if (unit.fault() || (unit.end() == DriveUnit::End::Failed && unit.row().stoppedAt == Step::ReadBack))
            bad << QStringLiteral("/dev/") + unit.node();
        else if (unit.row().readBack == DriveReport::ReadBack::Verified)
            ++verified;
    }
    if (bad.isEmpty() && verified == qsizetype(job.units.size())) {
        appendLog(QStringLiteral("✅ Read-back passed on all ") + QString::number(job.disks.size())
                  + QStringLiteral(" drive(s)."));
    } else if (!bad.isEmpty()) {
        appendLog(QStringLiteral("❌ Read-back failed on ") + QString::number(bad.size()) + QStringLiteral(" of ")
                  + QString::number(job.disks.size()) + QStringLiteral(" drive(s) (") + bad.join(QStringLiteral(", "))
                  + QStringLiteral("). They are ejected too, so they can be pulled; do not hand them out."));
    }
    return std::nullopt;
}

JobOutcome CopyEngine::flushAndEject(Job &job)
{
    // With a read-back ahead, the bar stays where the copy left it.
    const double flushed = job.readBack ? std::clamp(job.bytesDone.withLock([](const double &d) { return d; }) / job.total, 0.0, 1.0) : 1.0;
    setPhase(JobProgress::Phase::Flushing, flushed);
    publish(flushed, 0, job.readBack ? -1 : 0, QStringLiteral("Flushing…"));
    appendLog(QStringLiteral("🏁 Copy done. Flushing caches (sync)…"));
    notePhase(job, QStringLiteral("Flushing"));
    job.pastFlush = true;
    postToMain([this] {
        if (!m_finishing) {
            m_finishing = true;
            Q_EMIT finishingChanged();
        }
    });

    // A slow stick's flush may take long while it makes progress: the kernel's
    // count of sectors written to its device tells.
    std::vector<std::optional<quint64>> written(job.units.size());
    const auto look = [&](qsizetype i) {
        const auto *root = job.unit(i).root();
        const auto now = root ? root->sectorsWritten(job.unit(i).node()) : std::nullopt;
        if (now && written[size_t(i)] && *now != *written[size_t(i)])
            job.crew.lane(i).beat();
        written[size_t(i)] = now;
    };
    // Each stick through its own held volume: its answer is that stick's, and
    // no stick waits for another's unwritten data.
    const auto left = runWatched(job, Step::Flush, [&](qsizetype i) {
        DriveUnit &unit = job.unit(i);
        const QString &disk = unit.node();
        if (!unit.active())
            return;
        if (const auto error = m_flushVolume(disk, *unit.root())) {
            appendLog(QStringLiteral("❌ /dev/") + disk + QStringLiteral(": flushing ") + unit.mountPath()
                      + QStringLiteral(" failed (") + *error + QStringLiteral(") — the data may not be on the drive."));
            unit.row().eject = DriveReport::Eject::NotFlushed;
            unit.fail(Step::Flush, QStringLiteral("flushing failed: ") + *error
                                                   + (job.readBack ? QStringLiteral("; not read back") : QString()));
            return;
        }
        unit.markFlushed();
    }, look);
    for (const qsizetype i : left) {
        DriveUnit &unit = job.unit(i);
        unit.row().eject = DriveReport::Eject::NotFlushed;
        if (!unit.isStalled())
            continue;
        appendLog(QStringLiteral("❌ /dev/") + unit.node() + QStringLiteral(": flushing ") + unit.mountPath()
                  + QLatin1Char(' ') + unit.row().detail + QStringLiteral(" — the data may not be on the drive."));
    }
    // With "keep going", a stick that failed its flush drops out now, before the others go on.
    dropFailed(job);
    if (job.readBack) {
        if (auto end = readBackAll(job))
            return *end;
    } else {
        for (DriveUnit &unit : job.units) {
            if (unit.active())
                unit.row().readBack = DriveReport::ReadBack::Skipped;
        }
    }

    appendLog(QStringLiteral("🔌 Ejecting drives — safe to remove once each reports back…"));
    setPhase(JobProgress::Phase::Ejecting, 1.0);
    notePhase(job, QStringLiteral("Ejecting"));
    setStageFlag(&CopyEngine::m_ejecting, &CopyEngine::ejectingChanged, true);
    const auto ejected = qScopeGuard([this] { setStageFlag(&CopyEngine::m_ejecting, &CopyEngine::ejectingChanged, false); });
    publish(1.0, 0, 0, QStringLiteral("Ejecting drives…"));

    Locked<QStringList> stuck;
    const double retryPause = DiskService::kEjectRetryPause * m_timeScale;
    runWatched(job, Step::Eject, [&](qsizetype i) {
        const DiskService::WatchScope watching(&job.watch);
        DriveUnit &unit = job.unit(i);
        const QString &disk = unit.node();
        // A stick whose data may not be on it stays attached, as it is; so does
        // one that dropped out of the batch.
        if (unit.row().eject == DriveReport::Eject::NotFlushed || job.dropped[size_t(i)]) {
            unit.release();
            stuck.withLock([&](QStringList &list) { list << disk; });
            return;
        }
        // Never powered off when another disk has taken its name: a volume
        // still proven on the drive settles it; otherwise the disk is asked.
        const bool proven = !unit.prove();
        if (const auto line = proven ? std::nullopt : replacedLine(unit, Step::Eject)) {
            unit.release();
            appendLog(*line);
            return;
        }
        // An open folder keeps its volume busy: let go before the eject.
        unit.release();
        DriveReport &row = unit.row();
        if (const auto how = unit.eject(retryPause)) {
            unit.markEjected();
            // Ejected so it can be pulled, but never called safe.
            if (!unit.active() || unit.fault()) {
                setDriveState(disk, QStringLiteral("Ejected · do not hand out"), QStringLiteral("danger"));
                appendLog(QStringLiteral("  ⚠️ /dev/") + disk + QStringLiteral(" ejected (") + *how
                          + QStringLiteral(") — it failed the read-back: do not hand out this drive."));
                return;
            }
            unit.done();
            setDriveState(disk, QStringLiteral("Ejected · safe to remove"), QStringLiteral("ok"));
            appendLog(QStringLiteral("  ✅ /dev/") + disk + QStringLiteral(" ejected (") + *how
                      + QStringLiteral(") — safe to remove."));
            postToMain([this, disk] {
                m_safeNodes << disk;
                Q_EMIT safeNodesChanged();
            });
            return;
        }
        // An eject answered only at its limit (the disk service busy with
        // another stick's writeback) may have ejected it all the same: what
        // sits there now says so, not the time the answer took.
        const DiskService::PickedNow now = DiskService::pickedDriveNow(unit.drive());
        if (now == DiskService::PickedNow::Gone) {
            unit.markEjected();
            appendLog(QStringLiteral("  ⚠️ /dev/") + disk
                      + QStringLiteral(" left the system after its eject went unanswered — it was ejected late or pulled out."));
            if (unit.active() && !unit.fault())
                unit.done();
            return;
        }
        if (const auto line = now == DiskService::PickedNow::Other ? replacedLine(unit, Step::Eject) : std::nullopt) {
            appendLog(*line);
            return;
        }
        setDriveState(disk, QStringLiteral("Would not eject"), QStringLiteral("warn"));
        appendLog(QStringLiteral("  ⚠️ /dev/") + disk + PlatformText::text(PlatformText::WouldNotEjectSuffix));
        row.eject = DriveReport::Eject::Attached;
        if (row.detail.isEmpty())
            row.detail = QStringLiteral("would not eject; something may still be writing to it");
        stuck.withLock([&](QStringList &list) { list << disk; });
    });

    QStringList attached = stuck.withLock([](const QStringList &list) { return list; });
    // A stick left behind is never asked to eject: it stays as it is.
    for (qsizetype i = 0; i < job.crew.size(); ++i) {
        if (job.crew.givenUp(i))
            attached << job.unit(i).node();
    }
    // Drive order reads better than the order the ejects answered in.
    std::sort(attached.begin(), attached.end(),
              [&](const QString &a, const QString &b) { return job.disks.indexOf(a) < job.disks.indexOf(b); });
    dropFailed(job); // a flush that failed while others went on
    if (const auto dropped = std::count(job.dropped.cbegin(), job.dropped.cend(), true); dropped > 0) {
        QList<ReadBackFault> out;
        QStringList names;
        for (size_t k = 0; k < job.units.size(); ++k) {
            const DriveUnit &unit = job.units[k];
            if (job.dropped[k]) {
                out << ReadBackFault{unit.node(), {}, DriveReport::stepNoun(unit.row().stoppedAt) + QStringLiteral(": ") + BatchReport::oneLine(unit.row().detail)};
                names << QStringLiteral("/dev/") + unit.node();
            } else if (unit.fault()) {
                out << *unit.fault();
            }
        }
        publish(1.0, 0, 0, QStringLiteral("Done, with drives that failed."));
        appendLog(QStringLiteral("❌ ") + QString::number(dropped) + QStringLiteral(" of ") + QString::number(job.disks.size())
                  + QStringLiteral(" drive(s) dropped out (") + names.join(QStringLiteral(", "))
                  + QStringLiteral(") — do not hand them out; the others finished."));
        return JobOutcome::failure(out, attached);
    }
    qsizetype notFlushed = 0;
    bool replaced = false;
    QList<ReadBackFault> faults;
    for (const DriveUnit &unit : job.units) {
        notFlushed += unit.row().eject == DriveReport::Eject::NotFlushed ? 1 : 0;
        if (unit.row().eject == DriveReport::Eject::NotFlushed)
            attached.removeAll(unit.node());
        replaced = replaced || unit.end() == DriveUnit::End::Replaced;
        if (unit.fault())
            faults << *unit.fault();
        else if (unit.end() == DriveUnit::End::Failed && unit.row().stoppedAt == Step::ReadBack)
            faults << ReadBackFault{unit.node(), {}, unit.row().detail};
    }
    if (notFlushed > 0) {
        appendLog(QStringLiteral("❌ ") + QString::number(notFlushed)
                  + QStringLiteral(" drive(s) could not be flushed; copy them again."));
        return JobOutcome::failure();
    }
    if (replaced) {
        appendLog(QStringLiteral("❌ A picked drive was replaced by another disk during the batch; it is not counted safe."));
        return JobOutcome::failure();
    }
    if (!faults.isEmpty()) {
        publish(1.0, 0, 0, QStringLiteral("Read-back failed."));
        appendLog(QStringLiteral("❌ Copied, but ") + QString::number(faults.size())
                  + QStringLiteral(" drive(s) failed the read-back — do not hand them out."));
        return JobOutcome::readBackFailed(faults, attached);
    }
    if (!attached.isEmpty()) {
        publish(1.0, 0, 0, QStringLiteral("Done, with drives still attached."));
        appendLog(QStringLiteral("⚠️ Copy complete, but ") + QString::number(attached.size())
                  + PlatformText::text(PlatformText::StayedAttachedSuffix));
        return JobOutcome::ejectIncomplete(attached);
    }
    publish(1.0, 0, 0, QStringLiteral("Done."));
    appendLog(QStringLiteral("🎉 Success! ") + QString::number(job.disks.size()) + QStringLiteral(" drive(s) formatted '")
              + job.label + QStringLiteral("', copied, and ejected — safe to remove."));
    return JobOutcome::success();
}
