#include "CopyEngine.h"

#include "DiskRules.h"
#include "DiskService.h"
#include "DriveCrew.h"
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

// "[Class Stick], 16.0 GB" for log lines about a drive that changed.
QString nameAndSize(const USBDrive &d)
{
    return d.display + QStringLiteral(", ") + DiskService::formatBytes(d.sizeBytes);
}

} // namespace

struct CopyEngine::Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};

struct CopyEngine::Job {
    QString src;
    QString label;
    QStringList disks;
    // Each drive as it was picked; one with no identity yet takes the one
    // it has when the job starts.
    QList<USBDrive> picked;
    TargetFilesystem fs;

    // One thread per drive, however many drives: the tasks block on tools and
    // disks, so the core count is no limit worth having.
    DriveCrew crew;

    // Every disk-tool command of the job runs under this watch: the cancel
    // ends it at once, and one past its time limit is reported in the log.
    DiskService::CommandWatch watch;
    // From the flush on, only quitting stops a command: a cancel no longer counts.
    std::atomic<bool> pastFlush{false};

    DiskService::FileIndex index;
    QStringList claimed; // mount points, in drive order
    QStringList missing;
    // The verified volumes, held open from verification to the end of the
    // copy, in drive order: the copy writes through these, never by path.
    std::vector<std::unique_ptr<DiskService::VolumeRoot>> roots;

    // Copy tallies, shared by the copy tasks.
    Locked<double> bytesDone{0.0};
    Locked<QStringList> copyFailures;
    Locked<QList<std::pair<qsizetype, QString>>> partialFiles; // drive, relative path
    Locked<std::optional<Clock::time_point>> lastPublish;
    Clock::time_point copyStart;
    double total = 1.0; // bytes of the copy, and of the read-back when there is one
    double driveCount = 1.0;

    // Read-back: what each drive was given, per file in index order
    // ([drive][file]; each copy task writes only its own slots), and the verdicts.
    bool readBack = true;
    std::vector<std::vector<DiskService::ContentHash>> written;
    std::vector<std::optional<ReadBackFault>> faults; // per drive

    // One row per drive; during a crew run, task i writes only row i.
    BatchReport report;

    Job(QString s, QString l, const QList<USBDrive> &drives, TargetFilesystem f, bool verify)
        : src(std::move(s)), label(std::move(l)), picked(drives), fs(f), crew(drives.size()), readBack(verify)
    {
        for (const USBDrive &d : drives)
            disks.append(d.node);
        report.source = src;
        report.started = QDateTime::currentDateTime();
        for (const USBDrive &d : drives)
            report.drives.append(DriveReport::of(d, label, f));
    }
};

CopyEngine::CopyEngine(QObject *parent)
    : QObject(parent)
    , m_statusText(QStringLiteral("Idle."))
    , m_timeRemaining(kDash)
    , m_speedText(kDash)
    , m_flushVolume([](const QString &, const DiskService::VolumeRoot &root) { return root.flush(); })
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
    m_lastProblem.withLock([](QString &line) { line.clear(); });
    auto worker = std::make_unique<Worker>();
    Worker *w = worker.get();
    w->thread = std::thread([this, w, src, label, drives, filesystem, verify = m_readBack] {
        JobOutcome outcome = JobOutcome::failure();
        Job job(src, label, drives, filesystem, verify);
        // A job never throws; whatever escapes it still ends as a failure the log explains.
        try {
            outcome = run(job);
        } catch (const std::exception &e) {
            appendLog(QStringLiteral("❌ The job stopped: ") + QString::fromLocal8Bit(e.what()));
        } catch (...) {
            appendLog(QStringLiteral("❌ The job stopped on an unknown error."));
        }
        finishReport(job, outcome);
        postToMain([this, outcome, report = job.report] {
            m_report = report;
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

void CopyEngine::setReadingBack(bool on)
{
    postToMain([this, on] {
        if (m_readingBack == on)
            return;
        m_readingBack = on;
        Q_EMIT readingBackChanged();
    });
}

void CopyEngine::appendLog(const QString &line)
{
    if (line.startsWith(QStringLiteral("❌")))
        m_lastProblem.withLock([&](QString &last) { last = line; });
    postToMain([this, line] {
        m_logText += line;
        m_logText += QLatin1Char('\n');
        Q_EMIT logTextChanged();
        Q_EMIT logLineAppended(line);
    });
}

void CopyEngine::publish(double frac, double speed, qint64 eta, const std::optional<QString> &phase)
{
    // printf's rounding (halves to even), which QString::asprintf does not follow.
    const QString percent = DiskService::formatFixed(frac * 100.0, 0) + QLatin1Char('%');
    const QString speedText =
        speed > 0 ? QString::asprintf("%lld MB/s", static_cast<long long>(speed / 1024.0 / 1024.0)) : kDash;
    const QString etaText = eta >= 0 ? formatETA(eta) : QStringLiteral("calculating…");
    const QString sep = QStringLiteral("  •  ");
    const QString status = phase ? percent + sep + *phase : percent + sep + speedText + sep + etaText + QStringLiteral(" left");
    const QString remaining = eta >= 0 ? etaText : kDash;

    postToMain([this, frac, status, speedText, remaining] {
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
        if (m_timeRemaining != remaining) {
            m_timeRemaining = remaining;
            Q_EMIT timeRemainingChanged();
        }
    });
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
    switch (outcome.kind()) {
    case JobOutcome::Success: report.outcome = QStringLiteral("success"); break;
    case JobOutcome::Failure: report.outcome = QStringLiteral("failure"); break;
    case JobOutcome::EjectIncomplete: report.outcome = QStringLiteral("ejectIncomplete"); break;
    case JobOutcome::ReadBackFailed: report.outcome = QStringLiteral("readBackFailed"); break;
    }
    QString why = m_lastProblem.withLock([](const QString &line) { return line; });
    if (why.startsWith(QStringLiteral("❌ ")))
        why.remove(0, 2);
    // The row says on its own whether the drive was erased.
    for (const QString &tail : {QStringLiteral(" Aborting — nothing was erased."), QStringLiteral(" Aborting before erase.")}) {
        if (why.endsWith(tail))
            why.chop(tail.size());
    }
    if (why.isEmpty() && isCancelRequested())
        why = QStringLiteral("cancelled");
    for (qsizetype i = 0; i < report.drives.size(); ++i) {
        DriveReport &row = report.drives[i];
        const bool readOk = row.readBack == u"verified" || row.readBack == u"skipped";
        if (row.eject == u"ejected" && readOk)
            row.outcome = QStringLiteral("safe");
        else if (row.readBack == u"failed")
            row.outcome = QStringLiteral("readBackFailed");
        else if (row.eject == u"attached")
            row.outcome = QStringLiteral("attached");
        else if (row.erase == u"notRun")
            row.outcome = QStringLiteral("untouched");
        else
            row.outcome = QStringLiteral("failed");
        if (row.outcome != u"safe" && row.detail.isEmpty())
            row.detail = why;
        if (row.outcome == u"safe")
            row.detail.clear();
    }
}

std::optional<JobOutcome> CopyEngine::preflight(Job &job)
{
    // The erase would format the first drive and only then refuse the name.
    if (const auto problem = DiskService::labelProblem(job.label, job.fs)) {
        appendLog(QStringLiteral("❌ ") + *problem + QStringLiteral(" Aborting — nothing was erased."));
        return JobOutcome::failure();
    }

    for (qsizetype i = 0; i < job.disks.size(); ++i) {
        const QString &disk = job.disks[i];
        const auto info = readDisk(disk);
        USBDrive &picked = job.picked[i];
        if (picked.identity.isEmpty() && info) {
            picked = DiskService::driveFromInfo(disk, *info);
            job.report.drives[i] = DriveReport::of(picked, job.label, job.fs);
        }
        const auto size = sizeOf(info);
        if (size && *size >= kLargeDriveBytes) {
            appendLog(QStringLiteral("⚠️ /dev/") + disk + QStringLiteral(" is ") + DiskService::formatBytes(*size)
                      + QStringLiteral(" (128 GB or larger) — proceeding, confirm this is the right drive."));
        }
    }

    // Erasing the drive the source lives on would destroy the very files to copy.
    if (const auto holder = DiskService::diskHolding(job.src, job.disks)) {
        appendLog(QStringLiteral("❌ The source folder is on /dev/") + *holder
                  + QStringLiteral(", one of the drives to erase. Aborting — nothing was erased."));
        return JobOutcome::failure();
    }

    appendLog(QStringLiteral("📦 Indexing files (skipping hidden)…"));
    publish(0.01, 0, -1, QStringLiteral("Measuring source folder…"));
    job.index = DiskService::indexFiles(job.src);
    // A cancel cuts the walk short: what it found is no payload.
    if (isCancelRequested())
        return earlyCancelEnd();
    const auto &files = job.index.files;
    if (files.isEmpty()) {
        appendLog(QStringLiteral("❌ No visible files found in source folder."));
        return JobOutcome::failure();
    }
    appendLog(QStringLiteral("Payload: ") + DiskService::formatBytes(job.index.bytes) + QStringLiteral(" across ")
              + QString::number(files.size()) + QStringLiteral(" files."));

    // Without a drive there is no smallest one to measure against.
    if (job.disks.isEmpty()) {
        appendLog(QStringLiteral("❌ No drives selected. Aborting — nothing was erased."));
        return JobOutcome::failure();
    }

    qint64 smallest = 0;
    QList<qint64> sizes;
    for (qsizetype i = 0; i < job.disks.size(); ++i) {
        const auto size = sizeOf(readDisk(job.disks[i]));
        if (!size) {
            if (isCancelRequested())
                return earlyCancelEnd();
            appendLog(QStringLiteral("❌ Could not read size of /dev/") + job.disks[i]
                      + QStringLiteral(". Aborting before erase."));
            return JobOutcome::failure();
        }
        smallest = i == 0 ? *size : std::min(smallest, *size);
        sizes << *size;
    }
    const auto usable = static_cast<qint64>(double(smallest) * 0.99);
    if (job.index.bytes > usable) {
        appendLog(QStringLiteral("❌ Payload (") + DiskService::formatBytes(job.index.bytes)
                  + QStringLiteral(") exceeds usable space on the smallest target (") + DiskService::formatBytes(usable)
                  + QStringLiteral("). Aborting — nothing was erased."));
        return JobOutcome::failure();
    }
    // 99 % of the raw size is only an outer bound: the fresh volume loses the
    // partition map, its own structures, and a part cluster for every file.
    for (qsizetype i = 0; i < job.disks.size(); ++i) {
        if (const auto problem = DiskService::spaceProblem(job.index, job.fs, sizes[i], job.disks[i])) {
            appendLog(QStringLiteral("❌ ") + *problem + QStringLiteral(" Aborting — nothing was erased."));
            return JobOutcome::failure();
        }
    }
    appendLog(QStringLiteral("💾 Payload fits on all ") + QString::number(job.disks.size())
              + QStringLiteral(" target(s) (smallest usable: ") + DiskService::formatBytes(usable) + QStringLiteral(")."));

    // Files the chosen filesystem cannot hold would fail (or silently
    // overwrite each other) only after every drive was erased, so refuse them now.
    if (const auto problem = DiskService::payloadProblem(job.index, job.fs)) {
        appendLog(QStringLiteral("❌ ") + *problem + QStringLiteral(" Aborting — nothing was erased."));
        return JobOutcome::failure();
    }
    return std::nullopt;
}

std::optional<JobOutcome> CopyEngine::eraseAll(Job &job)
{
    const QString fsName = job.fs.displayName();
    const QString quotedLabel = QLatin1Char('\'') + job.label + QLatin1Char('\'');
    // A cancel asked for while the sizes were read or the source indexed
    // must not let the erase begin.
    if (isCancelRequested())
        return earlyCancelEnd();
    appendLog(QStringLiteral("🧹 Erasing partitions and re-formatting ") + QString::number(job.disks.size())
              + QStringLiteral(" drive(s) as ") + fsName + QLatin1Char(' ') + quotedLabel + QStringLiteral("…"));
    publish(0.01, 0, -1, QStringLiteral("Erasing partitions + formatting ") + fsName + QStringLiteral("…"));

    // Pre-flight took its time, and a stick swapped meanwhile may have taken
    // a picked one's name: the last look comes right before the erase, and
    // the disk tool looks again before each step that writes.
    QStringList swappedBefore;
    for (qsizetype i = 0; i < job.disks.size(); ++i) {
        if (const auto change = changedSincePicked(job, i))
            swappedBefore << *change;
    }
    if (!swappedBefore.isEmpty()) {
        for (const QString &line : std::as_const(swappedBefore))
            appendLog(line);
        appendLog(QStringLiteral("Aborting — nothing was erased."));
        return JobOutcome::failure();
    }

    for (const QString &disk : job.disks)
        appendLog(QStringLiteral("  • Erasing /dev/") + disk + QStringLiteral("…"));

    Locked<QMap<QString, QString>> failures;
    Locked<QStringList> stopped;    // erases ended half-way
    Locked<QStringList> notStarted; // the cancel came before the erase did
    Locked<QMap<QString, QString>> changed; // drives that are no longer the ones picked, and how
    // The format name is ours; label and disk are quoted like every outside word.
    const QString command = QStringLiteral("diskutil eraseDisk \"") + job.fs.eraseFormat() + QStringLiteral("\" ")
                            + DiskService::shellQuote(job.label) + QStringLiteral(" GPT ");
    // A cancel lets a running erase finish, up to its time limit: a tool ended
    // in the middle of a format leaves the drive in a state nobody can name,
    // and the system may go on formatting without it. Only quitting ends it.
    DiskService::CommandWatch eraseWatch = job.watch;
    eraseWatch.shouldCancel = [this] { return m_shutdown.load(); };
    job.crew.run([&](qsizetype i) {
        const QString &disk = job.disks[i];
        if (isCancelRequested()) {
            notStarted.withLock([&](QStringList &list) { list << disk; });
            return;
        }
        DiskService::CommandWatch watch = eraseWatch;
        watch.environment.insert(DiskService::kExpectIdentityVariable, job.picked[i].identity);
        const DiskService::WatchScope watching(&watch);
        const auto result =
            DiskService::runShell(command + DiskService::shellQuote(QLatin1Char('r') + disk), DiskService::kEraseLimit);
        DriveReport &row = job.report.drives[i];
        if (result.cancelled || (result.timedOut && isCancelRequested())) {
            stopped.withLock([&](QStringList &list) { list << disk; });
            row.erase = QStringLiteral("stopped");
        } else if (result.code != 0) {
            if (const auto change = changedSincePicked(job, i)) {
                changed.withLock([&](auto &map) { map.insert(disk, *change); });
                row.detail = change->mid(change->indexOf(QLatin1Char(' ')) + 1);
                return;
            }
            const QString tail = DiskService::lastCharacters(result.out + result.err, 500);
            failures.withLock([&](auto &map) { map.insert(disk, tail); });
            row.erase = QStringLiteral("failed");
            row.detail = tail.trimmed();
        } else {
            row.erase = QStringLiteral("erased");
        }
    });

    const auto swapped = changed.withLock([](const auto &map) { return map; });
    if (!swapped.isEmpty()) {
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
    if (!failed.isEmpty()) {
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
    for (const QString &disk : job.disks) {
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

std::optional<QString> CopyEngine::changedSincePicked(Job &job, qsizetype i)
{
    const USBDrive &picked = job.picked[i];
    const auto now = DiskService::driveAt(picked.node);
    if (now && DiskRules::sameDisk(picked, *now))
        return std::nullopt;
    QString nowText = now ? nameAndSize(*now) : QStringLiteral("nothing attached");
    QString pickedText = nameAndSize(picked);
    if (now && nowText == pickedText) { // two sticks of one kind: only the identity tells them apart
        pickedText += QStringLiteral(", ") + picked.identity;
        nowText += QStringLiteral(", ") + now->identity;
    }
    return QStringLiteral("❌ /dev/") + picked.node + QStringLiteral(" is no longer the drive that was picked (picked: ")
        + pickedText + QStringLiteral("; there now: ") + nowText + QStringLiteral("). It was not erased; the job stops.");
}

std::optional<QString> CopyEngine::resolve(Job &job, const QString &disk, double timeout, double scanWindow)
{
    const QString fsType = job.fs.volumeType();
    auto cancelled = [this] { return isCancelRequested(); };
    const auto found = DiskService::findMount(disk, job.label, fsType, timeout * m_timeScale, cancelled,
                                              DiskService::kPollInterval * m_timeScale);
    // A mount point another drive of the batch already holds is never taken twice.
    if (found && !job.claimed.contains(*found))
        return found;
    if (isCancelRequested())
        return std::nullopt;

    const QSet<QString> excluding(job.claimed.cbegin(), job.claimed.cend());
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(scanWindow * m_timeScale));
    while (Clock::now() < deadline) {
        if (isCancelRequested())
            return std::nullopt;
        // Only a volume on this very drive counts: a look-alike elsewhere
        // (another drive of the batch, a stick nobody picked) must never be
        // filled in its place.
        if (auto any = DiskService::scanMountAnywhere(job.label, fsType, excluding, disk))
            return any;
        sleepScaled(kScanPause);
    }
    return std::nullopt;
}

JobOutcome CopyEngine::earlyCancelEnd()
{
    publish(0, 0, -1, QStringLiteral("Cancelled."));
    appendLog(QStringLiteral("🛑 Cancelled — drives left mounted so you can inspect partial copies."));
    return JobOutcome::failure();
}

std::optional<JobOutcome> CopyEngine::remountAll(Job &job)
{
    publish(0.02, 0, -1, QStringLiteral("Waiting for drives to remount…"));
    for (int step = 0; step < kSettleSteps; ++step) {
        if (isCancelRequested())
            return earlyCancelEnd();
        sleepScaled(kSettleStep);
    }

    for (const QString &disk : job.disks) {
        if (isCancelRequested())
            return earlyCancelEnd();
        if (auto mount = resolve(job, disk, firstRemountWait(job.fs), kFirstScanWindow)) {
            job.claimed << *mount;
            appendLog(QStringLiteral("  • /dev/") + disk + QStringLiteral(" → ") + *mount);
            continue;
        }
        if (isCancelRequested())
            return earlyCancelEnd();
        appendLog(QStringLiteral("  • /dev/") + disk + QStringLiteral(" not auto-mounted — trying explicit mount…"));
        const auto mounted = DiskService::mountDisk(disk);
        appendLog((mounted.ok ? QStringLiteral("  • mountDisk accepted: ") : QStringLiteral("  • mountDisk failed: "))
                  + mounted.output);
        if (auto mount = resolve(job, disk, kSecondWait, kSecondScanWindow)) {
            job.claimed << *mount;
            appendLog(QStringLiteral("  • /dev/") + disk + QStringLiteral(" → ") + *mount
                      + QStringLiteral(" (after explicit mount)"));
            continue;
        }
        if (isCancelRequested())
            return earlyCancelEnd();
        appendLog(QStringLiteral("❌ /dev/") + disk + PlatformText::text(PlatformText::DidNotRemountPrefix));
        appendLog(DiskService::describeDisk(disk));
        job.missing << disk;
    }

    if (isCancelRequested())
        return earlyCancelEnd();
    if (job.claimed.size() < job.disks.size()) {
        QStringList names;
        for (const QString &disk : job.missing)
            names << QStringLiteral("/dev/") + disk;
        appendLog(QStringLiteral("❌ ") + QString::number(job.missing.size())
                  + QStringLiteral(" drive(s) erased OK but would not remount (") + names.join(QStringLiteral(", "))
                  + QStringLiteral("). Nothing was copied."));
        appendLog(PlatformText::text(PlatformText::TryReplugHint));
        return JobOutcome::failure();
    }
    return std::nullopt;
}

std::optional<JobOutcome> CopyEngine::verifyAll(Job &job)
{
    const QString fsName = job.fs.displayName();
    appendLog(QStringLiteral("🔎 Verifying fresh ") + fsName + QStringLiteral(" volumes…"));
    for (qsizetype i = 0; i < job.disks.size(); ++i) {
        const QString &disk = job.disks[i];
        const QString &mount = job.claimed[i];
        const auto read = DiskService::filesystemType(mount);
        // A cancel ends the read at once; that is no verdict on the volume.
        if (!read && isCancelRequested())
            return earlyCancelEnd();
        const QString type = read.value_or(QStringLiteral("unknown"));
        if (type != job.fs.volumeType()) {
            appendLog(QStringLiteral("❌ /dev/") + disk + QStringLiteral(" at ") + mount + QStringLiteral(" is '") + type
                      + QStringLiteral("', not ") + fsName + QStringLiteral(". Aborting before copy."));
            return JobOutcome::failure();
        }
        QString why;
        auto root = DiskService::VolumeRoot::open(mount, &why);
        if (!root) {
            appendLog(QStringLiteral("❌ /dev/") + disk + QStringLiteral(" at ") + mount + QStringLiteral(" cannot be opened: ")
                      + why + QStringLiteral(". Aborting before copy."));
            return JobOutcome::failure();
        }
        job.roots.push_back(std::move(root));
        appendLog(QStringLiteral("  ✅ /dev/") + disk + QStringLiteral(" verified ") + fsName + QLatin1Char('.'));
    }
    return std::nullopt;
}

JobOutcome CopyEngine::cancelCleanup(Job &job)
{
    const auto partial = job.partialFiles.withLock([](const auto &list) { return list; });
    int removed = 0;
    for (const auto &[drive, rel] : partial) {
        if (DiskService::removeFile(*job.roots[size_t(drive)], rel))
            ++removed;
    }
    appendLog(QStringLiteral("🛑 Cancelled immediately — removed ") + QString::number(removed)
              + QStringLiteral(" partial file(s); drives left mounted."));
    publish(0, 0, -1, QStringLiteral("Cancelled."));
    return JobOutcome::failure();
}

std::optional<JobOutcome> CopyEngine::copyAll(Job &job)
{
    const auto &files = job.index.files;
    appendLog(QStringLiteral("Copying ") + DiskService::formatBytes(job.index.bytes) + QStringLiteral(" across ")
              + QString::number(files.size()) + QStringLiteral(" files…"));

    // The read-back reads every byte once more: progress, speed and time left count it.
    job.total = std::max(1.0, double(job.index.bytes) * (job.readBack ? 2.0 : 1.0));
    job.driveCount = double(job.disks.size());
    job.copyStart = Clock::now();
    if (job.readBack)
        job.written.assign(size_t(job.disks.size()), std::vector<DiskService::ContentHash>(size_t(files.size())));
    auto cancelled = [this] { return isCancelRequested(); };

    for (qsizetype k = 0; k < files.size(); ++k) {
        const auto &file = files[k];
        if (isCancelRequested())
            return cancelCleanup(job);
        if (job.copyFailures.withLock([](const QStringList &list) { return !list.isEmpty(); }))
            break;
        job.crew.run([&](qsizetype i) {
            const DiskService::VolumeRoot &root = *job.roots[size_t(i)];
            DriveReport &row = job.report.drives[i];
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
                if (root.stillAtMountPoint())
                    return false;
                job.copyFailures.withLock([&](QStringList &list) {
                    list << file.rel + QStringLiteral(": /dev/") + job.disks[i] + QStringLiteral(" is gone: ")
                                + root.mountPath() + QStringLiteral(" no longer leads to the volume that was verified");
                });
                return true;
            };
            if (gone())
                return;
            try {
                DiskService::copyFileChunked(file.full, root, file.rel, cancelled, onChunk,
                                             job.readBack ? &job.written[size_t(i)][size_t(k)] : nullptr);
                (void)gone();
            } catch (const DiskService::CopyCancelled &) {
                job.partialFiles.withLock([&](auto &list) { list.append({i, file.rel}); });
            } catch (const DiskService::CopyError &e) {
                // A write that failed because the stick was pulled says so.
                if (!gone())
                    job.copyFailures.withLock([&](QStringList &list) { list << file.rel + QStringLiteral(": ") + e.message(); });
            } catch (const std::exception &e) {
                job.copyFailures.withLock(
                    [&](QStringList &list) { list << file.rel + QStringLiteral(": ") + QString::fromUtf8(e.what()); });
            }
        });
        if (isCancelRequested())
            return cancelCleanup(job);
    }

    const QStringList failures = job.copyFailures.withLock([](const QStringList &list) { return list; });
    if (!failures.isEmpty()) {
        appendLog(QStringLiteral("❌ Copy failed:\n") + failures.mid(0, 10).join(QLatin1Char('\n')));
        return JobOutcome::failure();
    }
    if (isCancelRequested())
        return cancelCleanup(job);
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
    publish(frac, speed, eta, std::nullopt);
}

std::optional<JobOutcome> CopyEngine::readBackAll(Job &job)
{
    const auto &files = job.index.files;
    if (isCancelRequested())
        return cancelCleanup(job);
    appendLog(QStringLiteral("🔎 Reading every file back from ") + QString::number(job.disks.size())
              + QStringLiteral(" drive(s) — from the sticks, not from memory…"));
    setReadingBack(true);
    job.faults.assign(size_t(job.disks.size()), std::nullopt);
    auto cancelled = [this] { return isCancelRequested(); };
    auto onChunk = [this, &job](qint64 n) { countBytes(job, n); };
    const QString fsType = job.fs.volumeType();

    job.crew.run([&](qsizetype i) {
        const DiskService::VolumeRoot &root = *job.roots[size_t(i)];
        const QString &disk = job.disks[i];
        auto fail = [&](const QString &file, const QString &reason) {
            job.faults[size_t(i)] = ReadBackFault{disk, file, reason};
            job.report.drives[i].readBack = QStringLiteral("failed");
            job.report.drives[i].detail = (file.isEmpty() ? QString() : file + QLatin1Char(' ')) + reason;
            appendLog(QStringLiteral("  ❌ /dev/") + disk + QStringLiteral(" read back: ")
                      + (file.isEmpty() ? QString() : file + QLatin1Char(' ')) + reason
                      + QStringLiteral(" — do not hand out this drive."));
        };
        // Only the volume that was verified and written is worth a verdict.
        if (!root.stillAtMountPoint()) {
            fail({}, QStringLiteral("its volume is gone: ") + root.mountPath()
                         + QStringLiteral(" no longer leads to the volume that was verified"));
            return;
        }
        const auto type = DiskService::filesystemType(root.mountPath());
        if (type && *type != fsType) {
            fail({}, QStringLiteral("its volume now reports '") + *type + QStringLiteral("', not ")
                         + job.fs.displayName());
            return;
        }
        for (qsizetype k = 0; k < files.size(); ++k) {
            if (isCancelRequested())
                return;
            const auto &file = files[k];
            const auto got = DiskService::readBackFile(root, file.rel, cancelled, onChunk);
            if (got.cancelled)
                return;
            if (!got.hash) {
                fail(file.rel, QStringLiteral("could not be read (") + got.error + QLatin1Char(')'));
                return;
            }
            if (*got.hash != job.written[size_t(i)][size_t(k)]) {
                fail(file.rel, got.size == file.size
                                   ? QStringLiteral("differs from what was written")
                                   : QStringLiteral("holds ") + QString::number(got.size) + QStringLiteral(" bytes, not ")
                                         + QString::number(file.size));
                return;
            }
        }
        job.report.drives[i].readBack = QStringLiteral("verified");
        appendLog(QStringLiteral("  ✅ /dev/") + disk + QStringLiteral(" read back — all ") + QString::number(files.size())
                  + QStringLiteral(" file(s) match."));
    });
    setReadingBack(false);
    if (isCancelRequested())
        return cancelCleanup(job);

    QStringList bad;
    for (const auto &fault : job.faults) {
        if (fault)
            bad << QStringLiteral("/dev/") + fault->node;
    }
    if (bad.isEmpty()) {
        appendLog(QStringLiteral("✅ Read-back passed on all ") + QString::number(job.disks.size())
                  + QStringLiteral(" drive(s)."));
    } else {
        appendLog(QStringLiteral("❌ Read-back failed on ") + QString::number(bad.size()) + QStringLiteral(" of ")
                  + QString::number(job.disks.size()) + QStringLiteral(" drive(s) (") + bad.join(QStringLiteral(", "))
                  + QStringLiteral("). They are ejected too, so they can be pulled; do not hand them out."));
    }
    return std::nullopt;
}

JobOutcome CopyEngine::flushAndEject(Job &job)
{
    // With a read-back ahead, the bar stays where the copy left it.
    if (job.readBack)
        publish(std::clamp(job.bytesDone.withLock([](const double &d) { return d; }) / job.total, 0.0, 1.0), 0, -1,
                QStringLiteral("Flushing…"));
    else
        publish(1.0, 0, 0, QStringLiteral("Flushing…"));
    appendLog(QStringLiteral("🏁 Copy done. Flushing caches (sync)…"));
    job.pastFlush = true;
    postToMain([this] {
        if (!m_finishing) {
            m_finishing = true;
            Q_EMIT finishingChanged();
        }
    });

    // Each stick through its own held volume: its answer is that stick's, and
    // an unrelated stalled mount cannot hold it up.
    Locked<QStringList> unflushed;
    job.crew.run([&](qsizetype i) {
        const QString &disk = job.disks[i];
        if (const auto error = m_flushVolume(disk, *job.roots[size_t(i)])) {
            appendLog(QStringLiteral("❌ /dev/") + disk + QStringLiteral(": flushing ") + job.roots[size_t(i)]->mountPath()
                      + QStringLiteral(" failed (") + *error + QStringLiteral(") — the data may not be on the drive."));
            job.report.drives[i].eject = QStringLiteral("notFlushed");
            job.report.drives[i].detail = QStringLiteral("flushing failed: ") + *error;
            unflushed.withLock([&](QStringList &list) { list << disk; });
        }
    });
    // What else the system still holds; every drive has answered for itself
    // already, so this neither waits long nor changes any drive's outcome.
    (void)DiskService::runShell(QStringLiteral("sync"), DiskService::kSyncLimit);
    if (job.readBack) {
        if (auto end = readBackAll(job))
            return *end;
    } else {
        for (DriveReport &row : job.report.drives)
            row.readBack = QStringLiteral("skipped");
    }
    // An open folder keeps its volume busy: let go before the eject.
    job.roots.clear();

    const QStringList notFlushed = unflushed.withLock([](const QStringList &list) { return list; });
    appendLog(QStringLiteral("🔌 Ejecting drives — safe to remove once each reports back…"));
    publish(1.0, 0, 0, QStringLiteral("Ejecting drives…"));

    Locked<QStringList> stuck;
    const double retryPause = DiskService::kEjectRetryPause * m_timeScale;
    job.crew.run([&](qsizetype i) {
        const DiskService::WatchScope watching(&job.watch);
        const QString &disk = job.disks[i];
        // A stick whose data may not be on it stays attached, as it is.
        if (notFlushed.contains(disk))
            return;
        const bool bad = job.readBack && job.faults[size_t(i)].has_value();
        DriveReport &row = job.report.drives[i];
        if (const auto how = DiskService::ejectDisk(disk, retryPause)) {
            row.eject = QStringLiteral("ejected");
            // Ejected so it can be pulled, but never called safe.
            if (bad) {
                appendLog(QStringLiteral("  ⚠️ /dev/") + disk + QStringLiteral(" ejected (") + *how
                          + QStringLiteral(") — it failed the read-back: do not hand out this drive."));
            } else {
                appendLog(QStringLiteral("  ✅ /dev/") + disk + QStringLiteral(" ejected (") + *how
                          + QStringLiteral(") — safe to remove."));
                postToMain([this, disk] {
                    m_safeNodes << disk;
                    Q_EMIT safeNodesChanged();
                });
            }
        } else {
            appendLog(QStringLiteral("  ⚠️ /dev/") + disk + PlatformText::text(PlatformText::WouldNotEjectSuffix));
            row.eject = QStringLiteral("attached");
            if (row.detail.isEmpty())
                row.detail = QStringLiteral("would not eject; something may still be writing to it");
            stuck.withLock([&](QStringList &list) { list << disk; });
        }
    });

    const QStringList attached = stuck.withLock([](const QStringList &list) { return list; });
    if (!notFlushed.isEmpty()) {
        appendLog(QStringLiteral("❌ ") + QString::number(notFlushed.size())
                  + QStringLiteral(" drive(s) could not be flushed; copy them again."));
        return JobOutcome::failure();
    }
    QList<ReadBackFault> faults;
    for (const auto &fault : job.faults) {
        if (fault)
            faults << *fault;
    }
    if (!faults.isEmpty()) {
        publish(1.0, 0, 0, QStringLiteral("Read-back failed."));
        appendLog(QStringLiteral("❌ Copied, but ") + QString::number(faults.size())
                  + QStringLiteral(" drive(s) failed the read-back — do not hand them out."));
        return JobOutcome::readBackFailed(faults, attached);
    }
    if (!attached.isEmpty()) {
        appendLog(QStringLiteral("⚠️ Copy complete, but ") + QString::number(attached.size())
                  + PlatformText::text(PlatformText::StayedAttachedSuffix));
        return JobOutcome::ejectIncomplete(attached);
    }
    publish(1.0, 0, 0, QStringLiteral("Done."));
    appendLog(QStringLiteral("🎉 Success! ") + QString::number(job.disks.size()) + QStringLiteral(" drive(s) formatted '")
              + job.label + QStringLiteral("', copied, and ejected — safe to remove."));
    return JobOutcome::success();
}
