#pragma once

#include "BatchReport.h"
#include "CapacityProbe.h"
#include "DiskService.h"
#include "Types.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

// One picked drive for the whole of a job, from the list to the eject. It
// holds the drive's identity and, once verified, its volume's root folder
// open; every disk-tool command about it carries the identity, so the tool
// refuses when another disk has taken the drive's name. Each step of the
// job is a transition here, and the drive's report row is filled as it goes.
//
// A unit is driven by one thread at a time: the job's own between steps, the
// drive's crew thread during one.
class DriveUnit {
public:
    // The steps a drive gets through, in order: its record's.
    using Stage = DriveReport::Stage;
    using Step = DriveReport::Step;
    // How its part of the job ended; Running while it goes on.
    enum class End { Running, Done, Failed, Cancelled, Replaced };

    DriveUnit(const USBDrive &picked, const QString &label, TargetFilesystem fs);

    [[nodiscard]] const USBDrive &drive() const { return m_drive; }
    [[nodiscard]] const QString &node() const { return m_drive.node; }
    [[nodiscard]] Stage stage() const { return m_stage; }
    [[nodiscard]] End end() const { return m_end; }
    // Still in the job: neither failed, cancelled nor replaced.
    [[nodiscard]] bool active() const { return m_end == End::Running || m_end == End::Done; }
    [[nodiscard]] const DriveReport &row() const { return m_row; }
    [[nodiscard]] DriveReport &row() { return m_row; }
    [[nodiscard]] const QString &mountPath() const { return m_mountPath; }
    [[nodiscard]] const DiskService::VolumeRoot *root() const { return m_root.get(); }
    [[nodiscard]] const std::optional<ReadBackFault> &fault() const { return m_fault; }
    // Ejected, and read back unless the job did not ask for it.
    [[nodiscard]] bool safe() const;

    // Takes what the disk tool says of the drive now, for a drive given by
    // its identifier alone (no identity yet).
    void adopt(const USBDrive &now);

    // Nothing while the disk under the drive's name is the one picked;
    // otherwise the phrase naming both. Looks without the identity, since it
    // asks what is there.
    [[nodiscard]] std::optional<QString> change() const;

    // ---- steps: each runs its commands held to the drive ----

    // Writes and reads back test blocks all over the disk (the erase is
    // confirmed): whether it holds what it claims. Fills the row's probe columns.
    [[nodiscard]] DiskService::CapacityProbeResult probe();

    // The erase command line, less the disk; its answer.
    [[nodiscard]] DiskService::ShellResult runErase(const QString &commandStart);
    void markErased();

    // The fresh volume on this very drive: a mounted volume with the job's
    // label and filesystem that the disk tool places on the drive; mount
    // paths in `taken` (other drives') never count.
    [[nodiscard]] std::optional<QString> findVolume(double timeout, double pollInterval,
                                                    const DiskService::CancelQuery &cancelled,
                                                    const QSet<QString> &taken) const;
    [[nodiscard]] std::optional<QString> findVolumeAnywhere(const QSet<QString> &taken) const;
    [[nodiscard]] DiskService::MountResult mount() const;
    void markMounted(const QString &mountPath);

    // Opens the mounted volume's root and proves it is the fresh volume on
    // this drive; the reason when it is not.
    [[nodiscard]] std::optional<QString> verify(const std::optional<QString> &typeNow);
    // Proves the held volume still lives on this drive; the reason when not.
    [[nodiscard]] std::optional<QString> prove() const;

    // How one file reaches the held volume: copyFileChunked's arguments, less the disk.
    using FileCopier = std::function<void(const QString &disk, const QString &from, const DiskService::VolumeRoot &,
                                          const QString &rel, const DiskService::CancelQuery &,
                                          const std::function<void(qint64)> &onChunk, DiskService::ContentHash *)>;
    // Copies file k of the job's index; throws as copyFileChunked does.
    void copy(const FileCopier &copier, const DiskService::IndexedFile &file, qsizetype k, qsizetype fileCount,
              const DiskService::CancelQuery &cancelled, const std::function<void(qint64)> &onChunk, bool keepHash);
    void markCopied();
    void markFlushed();

    struct ReadBackVerdict {
        bool cancelled = false;
        std::optional<QString> notVerified; // the kernel would not read past the cache
    };
    // Reads every file back and compares it with what was written; a
    // mismatch sets fault().
    ReadBackVerdict readBack(const QList<DiskService::IndexedFile> &files, const DiskService::CancelQuery &cancelled,
                             const std::function<void(qint64)> &onChunk);

    // Lets go of the held volume (an open folder keeps it busy).
    void release() { m_root.reset(); }
    // The command line that ejected the drive, or nothing.
    [[nodiscard]] std::optional<QString> eject(double retryPause);
    void markEjected();

    // Ends the drive's part of the job at `step`.
    void fail(Step step, const QString &reason);
    void cancelled(Step step);
    void replaced(Step step, const QString &reason);
    // Its thread made no progress for `limit` seconds and was left behind: it
    // fails at `step`. The held volume is let go of unclosed, since that
    // thread may still be inside it.
    void stalled(Step step, double limit);
    [[nodiscard]] bool isStalled() const { return m_stalled; }
    // Left behind the same way when quitting: it counts as cancelled.
    void leftBehind(Step step);
    void done();

private:
    void reach(Stage s);
    void stop(End how, Step step, const QString &reason);
    void letGoUnclosed();

    USBDrive m_drive;
    QString m_label;
    TargetFilesystem m_fs;
    Stage m_stage = Stage::Picked;
    End m_end = End::Running;
    QString m_mountPath;
    std::unique_ptr<DiskService::VolumeRoot> m_root;
    std::vector<DiskService::ContentHash> m_written; // per file of the index, when read back
    std::optional<ReadBackFault> m_fault;
    bool m_stalled = false;
    DriveReport m_row;
};
