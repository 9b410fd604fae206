/*
 * Carries one picked drive through a job and keeps its report row in step with what happened. The
 * caller drives the order: work methods such as probe(), runErase() and findVolume() ask the disk
 * tool and hand back an answer, and the matching mark methods then record that the step was
 * reached. verify() turns a mount path into an open root folder, on which copy(), prove() and
 * readBack() all depend. copy() can keep a hash per file, which readBack() later compares against.
 * The first failure, cancel or replacement ends the drive's part, and later ones leave that
 * verdict alone.
 */
#include "DriveUnit.h"

#include <QDateTime>

DriveUnit::DriveUnit(const USBDrive &picked, const QString &label, TargetFilesystem fs)
    : m_drive(picked), m_label(label), m_fs(fs), m_row(DriveReport::of(picked, label, fs))
{
}

// A drive marked NotVerified fails twice over here: its read-back column is neither Verified nor
// Skipped, and readBack() has also set m_fault.
bool DriveUnit::safe() const
{
    return m_end == End::Done && m_stage == Stage::Ejected && !m_fault
        && (m_row.readBack == DriveReport::ReadBack::Verified || m_row.readBack == DriveReport::ReadBack::Skipped);
}

// Copies over just the columns that identify the drive, so whatever the row already records about
// steps, times and results survives.
void DriveUnit::adopt(const USBDrive &now)
{
    m_drive = now;
    const DriveReport fresh = DriveReport::of(now, m_label, m_fs);
    m_row.port = fresh.port;
    m_row.media = fresh.media;
    m_row.serial = fresh.serial;
    m_row.sizeBytes = fresh.sizeBytes;
}

std::optional<QString> DriveUnit::change() const { return DiskService::pickedDriveChange(m_drive); }

// Keeps the unit's stage and the row's in step; a stage set anywhere else would let safe() and the
// report disagree.
void DriveUnit::reach(Stage s)
{
    m_stage = s;
    m_row.reached = s;
}

// The first ending wins, except that Done still counts as active, so a drive that finished can be
// turned into a failed one. An empty reason leaves the detail already in the row, such as the text
// a read-back fault wrote there.
void DriveUnit::stop(End how, Step step, const QString &reason)
{
    if (!active())
        return;
    m_end = how;
    m_row.stoppedAt = step;
    if (!reason.isEmpty())
        m_row.detail = reason;
    m_row.ended = QDateTime::currentDateTime();
}

void DriveUnit::fail(Step step, const QString &reason) { stop(End::Failed, step, reason); }
void DriveUnit::cancelled(Step step) { stop(End::Cancelled, step, QStringLiteral("cancelled")); }
void DriveUnit::replaced(Step step, const QString &reason) { stop(End::Replaced, step, reason); }

// The root is let go even when the drive has already ended, since the stuck thread may be using it
// either way. m_stalled is set just for a drive that was still active, so an earlier verdict is
// not relabelled as a stall.
void DriveUnit::stalled(Step step, double limit)
{
    letGoUnclosed();
    if (!active())
        return;
    stop(End::Failed, step, QStringLiteral("stalled: no progress for ") + DiskService::limitText(limit));
    m_stalled = true;
    if (step == Step::ReadBack)
        m_row.readBack = DriveReport::ReadBack::Failed;
}

void DriveUnit::leftBehind(Step step)
{
    letGoUnclosed();
    cancelled(step);
}

// unique_ptr's release() gives up the pointer without running the destructor, where reset() would
// close the folder under the other thread. Afterwards m_root is null, so prove() reports the
// volume as no longer held.
void DriveUnit::letGoUnclosed()
{
    // Leaked on purpose: a small price for a thread that may wake up in it.
    (void)m_root.release();
}

// Takes effect from Running alone, so a closing sweep over all drives cannot turn a failed or
// cancelled one into a success.
void DriveUnit::done()
{
    if (m_end != End::Running)
        return;
    m_end = End::Done;
    m_row.ended = QDateTime::currentDateTime();
}

DiskService::CapacityProbeResult DriveUnit::probe()
{
    m_row.started = QDateTime::currentDateTime();
    const auto result = DiskService::probeCapacity(m_drive.node, m_drive.identity);
    using Kind = DiskService::CapacityProbeResult::Kind;
    using Probe = DriveReport::Probe;
    switch (result.kind) {
    case Kind::Genuine: m_row.probe = Probe::Genuine; break;
    case Kind::Counterfeit: m_row.probe = Probe::Counterfeit; break;
    case Kind::IoError: m_row.probe = Probe::IoError; break;
    case Kind::NotRun: m_row.probe = Probe::NotRun; break;
    }
    // The estimate is copied for a counterfeit alone; for the other kinds the row's column keeps
    // what it had.
    if (result.kind == DiskService::CapacityProbeResult::Kind::Counterfeit)
        m_row.probeRealBytes = result.estimatedReal;
    return result;
}

DiskService::ShellResult DriveUnit::runErase(const QString &commandStart)
{
    // A probe run earlier has already set the start time, and it stands, so the row's duration
    // covers both steps.
    if (!m_row.started.isValid())
        m_row.started = QDateTime::currentDateTime();
    const DiskService::HeldToDrive held(m_drive);
    // The raw device is named by an r in front of the node: disk4 becomes rdisk4. Nothing is put
    // between the two parts, so commandStart has to end in a space.
    return DiskService::runShell(commandStart + DiskService::shellQuote(QLatin1Char('r') + m_drive.node),
                                 DiskService::kEraseLimit);
}

void DriveUnit::markErased()
{
    m_row.erase = DriveReport::Erase::Erased;
    reach(Stage::Erased);
}

std::optional<QString> DriveUnit::findVolume(double timeout, double pollInterval,
                                             const DiskService::CancelQuery &cancelled, const QSet<QString> &taken) const
{
    const DiskService::HeldToDrive held(m_drive);
    const auto found =
        DiskService::findMount(m_drive.node, m_label, m_fs.volumeType(), timeout, cancelled, pollInterval);
    // A mount that belongs to another drive gives nothing at once; the search is not resumed for
    // the rest of the timeout.
    if (found && !taken.contains(*found))
        return found;
    return std::nullopt;
}

std::optional<QString> DriveUnit::findVolumeAnywhere(const QSet<QString> &taken) const
{
    const DiskService::HeldToDrive held(m_drive);
    // Only a volume on this very drive counts: a look-alike elsewhere (another
    // drive of the batch, a stick nobody picked) must never be filled in its place.
    return DiskService::scanMountAnywhere(m_label, m_fs.volumeType(), taken, m_drive.node);
}

DiskService::MountResult DriveUnit::mount() const
{
    const DiskService::HeldToDrive held(m_drive);
    return DiskService::mountDisk(m_drive.node);
}

void DriveUnit::markMounted(const QString &mountPath)
{
    m_mountPath = mountPath;
    reach(Stage::Mounted);
}

// Checks the filesystem type, then opens the path markMounted() stored, then asks which drive the
// opened folder lives on. Asking through the open folder ties the answer to the very volume that
// will be written, not to a path that could be remounted. m_root is set after all three pass, so a
// refusal leaves it as it was.
std::optional<QString> DriveUnit::verify(const std::optional<QString> &typeNow)
{
    const QString type = typeNow.value_or(QStringLiteral("unknown"));
    if (type != m_fs.volumeType())
        return QStringLiteral("is '") + type + QStringLiteral("', not ") + m_fs.displayName();
    QString why;
    auto root = DiskService::VolumeRoot::open(m_mountPath, &why);
    if (!root)
        return QStringLiteral("cannot be opened: ") + why;
    if (const auto elsewhere = DiskService::volumeNotOnDrive(*root, m_drive))
        return *elsewhere;
    m_root = std::move(root);
    reach(Stage::Verified);
    return std::nullopt;
}

std::optional<QString> DriveUnit::prove() const
{
    if (!m_root)
        return QStringLiteral("its volume is no longer held");
    return DiskService::volumeNotOnDrive(*m_root, m_drive);
}

void DriveUnit::copy(const FileCopier &copier, const DiskService::IndexedFile &file, qsizetype k, qsizetype fileCount,
                     const DiskService::CancelQuery &cancelled, const std::function<void(qint64)> &onChunk,
                     bool keepHash)
{
    // The hash list is sized at the first kept file and must see the same fileCount throughout a
    // job: another count would wipe the hashes gathered so far.
    if (keepHash && m_written.size() != size_t(fileCount))
        m_written.assign(size_t(fileCount), {});
    // Dereferences m_root unchecked, so verify() must have succeeded and the root must still be
    // held.
    copier(m_drive.node, file.full, *m_root, file.rel, cancelled, onChunk, keepHash ? &m_written[size_t(k)] : nullptr);
}

void DriveUnit::markCopied() { reach(Stage::Copied); }
void DriveUnit::markFlushed() { reach(Stage::Flushed); }

// Stops at the first file that fails. A mismatch or read error leaves both verdict fields unset,
// so the caller has to look at fault() as well; an empty list passes as verified. The files must
// come in the order copy() numbered them, since hashes are matched by position.
DriveUnit::ReadBackVerdict DriveUnit::readBack(const QList<DiskService::IndexedFile> &files,
                                               const DiskService::CancelQuery &cancelled,
                                               const std::function<void(qint64)> &onChunk)
{
    ReadBackVerdict verdict;
    auto fault = [&](const QString &file, const QString &reason) {
        m_fault = ReadBackFault{m_drive.node, file, reason};
        m_row.readBack = DriveReport::ReadBack::Failed;
        m_row.readBackFile = file;
        m_row.detail = (file.isEmpty() ? QString() : file + QLatin1Char(' ')) + reason;
    };
    for (qsizetype k = 0; k < files.size(); ++k) {
        if (cancelled && cancelled()) {
            verdict.cancelled = true;
            return verdict;
        }
        const auto &file = files[k];
        const auto got = DiskService::readBackFile(*m_root, file.rel, cancelled, onChunk);
        if (got.cancelled) {
            verdict.cancelled = true;
            return verdict;
        }
        if (got.directUnsupported) {
            // Unproven is never passed: the drive is told apart as not verified.
            fault(file.rel, QStringLiteral("could not be verified (") + got.error + QLatin1Char(')'));
            // Has to follow fault(), which has just set this column to Failed.
            m_row.readBack = DriveReport::ReadBack::NotVerified;
            m_row.stoppedAt = Step::ReadBack;
            verdict.notVerified = got.error;
            return verdict;
        }
        if (!got.hash) {
            fault(file.rel, QStringLiteral("could not be read (") + got.error + QLatin1Char(')'));
            return verdict;
        }
        // A file with no kept hash counts as a mismatch, so a copy made without keepHash cannot
        // pass. The sizes then choose the wording: 4096 bytes read against 8192 in the index gives
        // "holds 4096 bytes, not 8192", while equal sizes give "differs".
        if (size_t(k) >= m_written.size() || *got.hash != m_written[size_t(k)]) {
            fault(file.rel, got.size == file.size ? QStringLiteral("differs from what was written")
                                                  : QStringLiteral("holds ") + QString::number(got.size)
                                                        + QStringLiteral(" bytes, not ") + QString::number(file.size));
            return verdict;
        }
    }
    m_row.readBack = DriveReport::ReadBack::Verified;
    reach(Stage::ReadBack);
    return verdict;
}

std::optional<QString> DriveUnit::eject(double retryPause)
{
    const DiskService::HeldToDrive held(m_drive);
    return DiskService::ejectDisk(m_drive.node, retryPause);
}

void DriveUnit::markEjected()
{
    m_row.eject = DriveReport::Eject::Ejected;
    reach(Stage::Ejected);
}
