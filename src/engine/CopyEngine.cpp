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

// FAT32 keeps a file's size in 32 bits.
constexpr qint64 kFat32MaxFileBytes = 4294967295LL;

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

// A name as a case-insensitive filesystem compares it: canonically composed
// and case-folded, so "café" composed and decomposed, or "Docs" and "docs", are one.
QString nameKey(const QString &path)
{
    return path.normalized(QString::NormalizationForm_D).toCaseFolded().normalized(QString::NormalizationForm_C);
}

// Characters FAT32 and exFAT cannot hold in a name ("/" separates the path).
bool hasFatForbiddenChar(const QString &rel)
{
    static const QString forbidden = QStringLiteral("\"*:<>?\\|");
    return std::any_of(rel.cbegin(), rel.cend(), [](QChar c) { return c.unicode() < 0x20 || forbidden.contains(c); });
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
    double total = 1.0;
    double driveCount = 1.0;

    Job(QString s, QString l, const QList<USBDrive> &drives, TargetFilesystem f)
        : src(std::move(s)), label(std::move(l)), picked(drives), fs(f), crew(drives.size())
    {
        for (const USBDrive &d : drives)
            disks.append(d.node);
    }
};

CopyEngine::CopyEngine(QObject *parent)
    : QObject(parent), m_statusText(QStringLiteral("Idle.")), m_timeRemaining(kDash), m_speedText(kDash)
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
    m_shutdown = true;
    cancel();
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
    for (const QString &disk : disks)
        drives.append(USBDrive{disk, QString(), 0, QString(), true, std::nullopt, QString()});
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
    postToMain([this] {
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
    w->thread = std::thread([this, w, src, label, drives, filesystem] {
        JobOutcome outcome = JobOutcome::failure();
        // A job never throws; whatever escapes it still ends as a failure the log explains.
        try {
            outcome = run(src, label, drives, filesystem);
        } catch (const std::exception &e) {
            appendLog(QStringLiteral("❌ The job stopped: ") + QString::fromLocal8Bit(e.what()));
        } catch (...) {
            appendLog(QStringLiteral("❌ The job stopped on an unknown error."));
        }
        postToMain([this, outcome] {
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

void CopyEngine::cancel()
{
    // The line is queued first: a job woken by the flag logs its end only after it.
    appendLog(QStringLiteral("🛑 Cancelling now — stopping in-flight copies…"));
    {
        std::lock_guard guard(m_stateLock);
        m_cancel = true;
    }
    m_cancelSignal.notify_all();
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

JobOutcome CopyEngine::run(const QString &src, const QString &label, const QList<USBDrive> &drives,
                           TargetFilesystem filesystem)
{
    Job job(src, label, drives, filesystem);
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

std::optional<JobOutcome> CopyEngine::preflight(Job &job)
{
    const QString fsName = job.fs.displayName();

    // The erase would format the first drive and only then refuse the name.
    if (const auto problem = DiskService::labelProblem(job.label, job.fs)) {
        appendLog(QStringLiteral("❌ ") + *problem + QStringLiteral(" Aborting — nothing was erased."));
        return JobOutcome::failure();
    }

    for (qsizetype i = 0; i < job.disks.size(); ++i) {
        const QString &disk = job.disks[i];
        const auto info = readDisk(disk);
        USBDrive &picked = job.picked[i];
        if (picked.identity.isEmpty() && info)
            picked = DiskService::driveFromInfo(disk, *info);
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
    }
    const auto usable = static_cast<qint64>(double(smallest) * 0.99);
    if (job.index.bytes > usable) {
        appendLog(QStringLiteral("❌ Payload (") + DiskService::formatBytes(job.index.bytes)
                  + QStringLiteral(") exceeds usable space on the smallest target (") + DiskService::formatBytes(usable)
                  + QStringLiteral("). Aborting — nothing was erased."));
        return JobOutcome::failure();
    }
    appendLog(QStringLiteral("💾 Payload fits on all ") + QString::number(job.disks.size())
              + QStringLiteral(" target(s) (smallest usable: ") + DiskService::formatBytes(usable) + QStringLiteral(")."));

    // Files the chosen filesystem cannot hold would fail (or silently
    // overwrite each other) only after every drive was erased, so refuse
    // them now. One pass in index order; the first offending file is named.
    const bool fat32 = job.fs == TargetFilesystem::fat32;
    const bool fatNames = fat32 || job.fs == TargetFilesystem::exFAT;
    // Path (and every folder on it) as a case-insensitive filesystem sees it,
    // with its first spelling and whether that was a folder.
    struct Seen {
        QString path;
        bool folder;
    };
    QHash<QString, Seen> byKey;
    byKey.reserve(files.size());
    for (const auto &file : files) {
        if (fat32 && file.size > kFat32MaxFileBytes) {
            appendLog(QStringLiteral("❌ ") + file.rel + QStringLiteral(" is ") + DiskService::formatBytes(file.size)
                      + QStringLiteral(" — too large for MS-DOS (FAT32), which stores at most 4 GB per file. "
                                       "Aborting — nothing was erased."));
            return JobOutcome::failure();
        }
        const QStringList parts = file.rel.split(QLatin1Char('/'));
        QString path;
        for (qsizetype k = 0; k < parts.size(); ++k) {
            path = k == 0 ? parts[k] : path + QLatin1Char('/') + parts[k];
            const bool folder = k + 1 < parts.size();
            const QString key = nameKey(path);
            const auto earlier = byKey.constFind(key);
            if (earlier == byKey.cend()) {
                byKey.insert(key, {path, folder});
                continue;
            }
            // Two folders that differ in case merge into one, and nothing is lost.
            if (folder && earlier->folder)
                continue;
            if (earlier->path == path && earlier->folder == folder)
                continue;
            appendLog(QStringLiteral("❌ ") + earlier->path + QStringLiteral(" and ") + path
                      + QStringLiteral(" differ only in letter case; ") + fsName
                      + QStringLiteral(" would keep only one of them. Aborting — nothing was erased."));
            return JobOutcome::failure();
        }
        if (fatNames && hasFatForbiddenChar(file.rel)) {
            appendLog(QStringLiteral("❌ ") + file.rel + QStringLiteral(" has a name that ") + fsName
                      + QStringLiteral(" cannot store (it holds one of \" * : < > ? \\ | or a control character). "
                                       "Aborting — nothing was erased."));
            return JobOutcome::failure();
        }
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
    Locked<QMap<QString, QString>> changed; // drives that are no longer the ones picked, and how
    Locked<QStringList> stopped; // erases a cancel ended half-way
    // The format name is ours; label and disk are quoted like every outside word.
    const QString command = QStringLiteral("diskutil eraseDisk \"") + job.fs.eraseFormat() + QStringLiteral("\" ")
                            + DiskService::shellQuote(job.label) + QStringLiteral(" GPT ");
    job.crew.run([&](qsizetype i) {
        const QString &disk = job.disks[i];
        DiskService::CommandWatch watch = job.watch;
        watch.environment.insert(DiskService::kExpectIdentityVariable, job.picked[i].identity);
        const DiskService::WatchScope watching(&watch);
        const auto result =
            DiskService::runShell(command + DiskService::shellQuote(QLatin1Char('r') + disk), DiskService::kEraseLimit);
        if (result.cancelled) {
            stopped.withLock([&](QStringList &list) { list << disk; });
        } else if (result.code != 0) {
            if (const auto change = changedSincePicked(job, i)) {
                changed.withLock([&](auto &map) { map.insert(disk, *change); });
                return;
            }
            const QString tail = DiskService::lastCharacters(result.out + result.err, 500);
            failures.withLock([&](auto &map) { map.insert(disk, tail); });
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
    for (const QString &disk : job.disks) {
        if (halfErased.contains(disk)) {
            appendLog(QStringLiteral("  🛑 /dev/") + disk
                      + QStringLiteral(": erase stopped by the cancel — the drive may hold no usable volume."));
        } else {
            appendLog(QStringLiteral("  ✅ /dev/") + disk + QStringLiteral(" erased + formatted ") + fsName
                      + QLatin1Char(' ') + quotedLabel + QLatin1Char('.'));
        }
    }
    if (!halfErased.isEmpty())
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

    job.total = std::max(1.0, double(job.index.bytes));
    job.driveCount = double(job.disks.size());
    job.copyStart = Clock::now();
    auto cancelled = [this] { return isCancelRequested(); };

    auto onChunk = [this, &job](qint64 n) {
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
    };

    for (const auto &file : files) {
        if (isCancelRequested())
            return cancelCleanup(job);
        if (job.copyFailures.withLock([](const QStringList &list) { return !list.isEmpty(); }))
            break;
        job.crew.run([&](qsizetype i) {
            const DiskService::VolumeRoot &root = *job.roots[size_t(i)];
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
                DiskService::copyFileChunked(file.full, root, file.rel, cancelled, onChunk);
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
    // An open folder keeps its volume busy: let go before the eject.
    job.roots.clear();
    return std::nullopt;
}

JobOutcome CopyEngine::flushAndEject(Job &job)
{
    publish(1.0, 0, 0, QStringLiteral("Flushing…"));
    appendLog(QStringLiteral("🏁 Copy done. Flushing caches (sync)…"));
    job.pastFlush = true;
    (void)DiskService::runShell(QStringLiteral("sync"), DiskService::kEraseLimit);
    appendLog(QStringLiteral("🔌 Ejecting drives — safe to remove once each reports back…"));
    publish(1.0, 0, 0, QStringLiteral("Ejecting drives…"));

    Locked<QStringList> stuck;
    const double retryPause = DiskService::kEjectRetryPause * m_timeScale;
    job.crew.run([&](qsizetype i) {
        const DiskService::WatchScope watching(&job.watch);
        const QString &disk = job.disks[i];
        if (const auto how = DiskService::ejectDisk(disk, retryPause)) {
            appendLog(QStringLiteral("  ✅ /dev/") + disk + QStringLiteral(" ejected (") + *how
                      + QStringLiteral(") — safe to remove."));
        } else {
            appendLog(QStringLiteral("  ⚠️ /dev/") + disk + PlatformText::text(PlatformText::WouldNotEjectSuffix));
            stuck.withLock([&](QStringList &list) { list << disk; });
        }
    });

    const QStringList attached = stuck.withLock([](const QStringList &list) { return list; });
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
