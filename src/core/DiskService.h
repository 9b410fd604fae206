#pragma once

#include "Types.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// Every disk operation of the system, each one a disk-utility command line run
// through the shell. Stateless; every function blocks its calling thread, so
// none of them is called from the interface thread.
namespace DiskService {

using CancelQuery = std::function<bool()>;

// Pauses between polls and eject attempts in production. Tests pass shorter ones.
inline constexpr double kPollInterval = 2.0;
inline constexpr double kEjectRetryPause = 2.0;

// ---- shell runner and property lists --------------------------------------

// How long each kind of disk-tool command may take before it is stopped.
inline constexpr double kReadLimit = 60.0;   // info, list
inline constexpr double kMountLimit = 60.0;  // mountDisk
inline constexpr double kEjectLimit = 60.0;  // each eject or unmount attempt
inline constexpr double kEraseLimit = 900.0; // eraseDisk
inline constexpr double kSyncLimit = 60.0;   // the machine-wide sync after each volume's own flush

struct ShellResult {
    int code = 0;   // exit status; -1 when the shell could not be started or was stopped
    QString out;    // standard output; "" when it is not valid UTF-8
    QString err;    // standard error, the start error's description, or why it was stopped
    bool timedOut = false;  // stopped at its time limit
    bool cancelled = false; // stopped because the watch's cancel query said so
};

// What every command run on one thread shares while a job owns that thread:
// the job's cancel query (a running command is ended as soon as it answers
// true), a factor on every time limit, and where a command stopped at its
// limit is reported.
struct CommandWatch {
    CancelQuery shouldCancel;
    double timeScale = 1.0;
    std::function<void(const QString &commandLine, double limitSeconds)> onTimedOut;
    // Set in the environment of every command run under the watch.
    QMap<QString, QString> environment;
};

// What a job tells our disk utility through the environment of its commands:
// the source folder (the disk holding it counts as internal), and the identity
// the disk an erase names must still have.
inline const QString kSourceVariable = QStringLiteral("QUILLMERE_SOURCE");
inline const QString kExpectIdentityVariable = QStringLiteral("QUILLMERE_EXPECT_IDENTITY");

// Puts `watch` in force for the calling thread until the scope ends.
class WatchScope {
public:
    explicit WatchScope(const CommandWatch *watch);
    ~WatchScope();
    WatchScope(const WatchScope &) = delete;
    WatchScope &operator=(const WatchScope &) = delete;

private:
    const CommandWatch *m_previous;
};

// Whether the calling thread's watch asks its work to stop.
[[nodiscard]] bool cancelRequested();

// The limit a command of base limit `seconds` gets under the calling thread's
// watch: scaled, but never under 5 s (or the base when that is shorter), so a
// shortened test timing still leaves a slow machine room to answer.
[[nodiscard]] double effectiveLimit(double seconds);

// "60 s", "15 min": a limit as log lines give it.
[[nodiscard]] QString limitText(double seconds);

// Runs `/bin/sh -c commandLine` to completion, or until `limitSeconds` (a
// base limit; see effectiveLimit) has passed or the thread's watch asks to
// cancel: then the command's whole process group is ended.
[[nodiscard]] ShellResult runShell(const QString &commandLine, double limitSeconds = kReadLimit);

// The top-level dictionary of a property list (XML or binary), or nothing.
[[nodiscard]] std::optional<QVariantMap> plistRoot(const QString &text);

// A word safe to put into a shell command line: bare when it holds only
// letters, digits and _ . / -, otherwise single-quoted.
[[nodiscard]] QString shellQuote(const QString &word);

// ---- drive discovery ------------------------------------------------------

struct DriveScan {
    DriveScan(QList<USBDrive> found = {}, QString why = {}) : drives(std::move(found)), problem(std::move(why)) {}
    QList<USBDrive> drives;
    QString problem; // why the disk tool could not list drives at all; empty when it could
};

// The external drives attached now; with `withInternal`, also those the disk
// tool lists on an external bus but counts as internal (a stick holding a
// system place), marked not eligible with the reason.
[[nodiscard]] DriveScan listDrives(bool withInternal = false);
// listDrives() without the reason.
[[nodiscard]] QList<USBDrive> scanDrives();
// The whole disk attached under `node` now, as a scan would list it (internal
// or not); nothing when the disk tool does not know it.
[[nodiscard]] std::optional<USBDrive> driveAt(const QString &node);
// The drive a whole disk's "diskutil info -plist" describes, internal or not.
[[nodiscard]] USBDrive driveFromInfo(const QString &node, const QVariantMap &info);
// Lower-cased filesystem type of the volume mounted at mountPath, or nothing.
[[nodiscard]] std::optional<QString> filesystemType(const QString &mountPath);
// Multi-line report of what the system sees on a disk, each line indented by two spaces.
[[nodiscard]] QString describeDisk(const QString &node);

// The disk of `disks` one of whose mounted volumes holds `path` (at or below
// its mount point, or on the same filesystem), or nothing.
[[nodiscard]] std::optional<QString> diskHolding(const QString &path, const QStringList &disks);

// Marks the drive holding `path` as not to be erased; the others stay as they are.
void excludeDriveHolding(QList<USBDrive> &drives, const QString &path);

// ---- volume operations ----------------------------------------------------

// Polls `disk` until one of its volumes is mounted with filesystem `expectedFs`
// or volume name `label`; nothing at the deadline or on cancel.
[[nodiscard]] std::optional<QString> findMount(const QString &disk, const QString &label, const QString &expectedFs,
                                               double timeout, const CancelQuery &shouldCancel = {},
                                               double pollInterval = kPollInterval);

// One pass over every volume of the machine for a mounted volume with this
// label and filesystem whose mount path is not in `excluding`. With `onDisk`
// given, only a volume that lives on that whole disk counts (its
// ParentWholeDisk, or for an APFS volume its container's physical store).
[[nodiscard]] std::optional<QString> scanMountAnywhere(const QString &label, const QString &expectedFs,
                                                       const QSet<QString> &excluding,
                                                       const QString &onDisk = QString());

struct MountResult {
    bool ok = false;
    QString output; // stdout + stderr, trimmed, at most 300 characters
};
[[nodiscard]] MountResult mountDisk(const QString &node);

// Eject, eject, unmountDisk, unmountDisk force; the command line that worked, or nothing.
[[nodiscard]] std::optional<QString> ejectDisk(const QString &node, double retryPause = kEjectRetryPause);

// ---- files and texts ------------------------------------------------------

struct IndexedFile {
    QString full;   // location as the walk produced it, under the source folder
    QString rel;    // path relative to the source folder, "/"-separated
    qint64 size = 0;
};

struct FileIndex {
    QList<IndexedFile> files; // walk order
    qint64 bytes = 0;
    qint64 hidden = 0;

    [[nodiscard]] PayloadSummary summary() const { return {bytes, qint64(files.size()), hidden}; }
};

// Visible regular files below src; never fails. A cancel under the calling
// thread's watch ends the walk early, with what was found so far.
[[nodiscard]] FileIndex indexFiles(const QString &src);

inline constexpr qint64 kCopyChunkBytes = 33554432; // 32 MiB

// Thrown by copyFileChunked when its cancel query answers true.
class CopyCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "copy cancelled"; }
};

// Every other copy failure; the text names the path and the system's reason.
class CopyError : public std::runtime_error {
public:
    explicit CopyError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}
    [[nodiscard]] const QString &message() const { return m_message; }

private:
    QString m_message;
};

// Copies one file in 32 MiB chunks through one reused buffer, asking
// isCancelled before every chunk and reporting each chunk written. Missing
// folders are made; an existing file (or link) at `to` is replaced, a folder never.
void copyFileChunked(const QString &from, const QString &to, const CancelQuery &isCancelled,
                     const std::function<void(qint64)> &onChunk);

// The root folder of a verified volume, held open for as long as the job
// writes to it. Everything made through it lands in that very filesystem,
// whatever becomes of its mount point meanwhile.
class VolumeRoot {
public:
    // Nothing, with the system's reason in *error, when the folder cannot be opened.
    [[nodiscard]] static std::unique_ptr<VolumeRoot> open(const QString &mountPath, QString *error = nullptr);
    ~VolumeRoot();
    VolumeRoot(const VolumeRoot &) = delete;
    VolumeRoot &operator=(const VolumeRoot &) = delete;

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] const QString &mountPath() const { return m_mountPath; }
    // Whether the mount path still leads to the folder that was opened (same device and inode).
    [[nodiscard]] bool stillAtMountPoint() const;
    // Writes everything cached for this filesystem to its drive (syncfs);
    // the system's reason when that failed.
    [[nodiscard]] std::optional<QString> flush() const;

private:
    VolumeRoot(int fd, QString mountPath, quint64 device, quint64 inode);
    int m_fd;
    QString m_mountPath;
    quint64 m_device;
    quint64 m_inode;
};

// The same copy into `root`, to the "/"-separated path `rel` below it: each
// missing folder is made inside the volume, one at a time, never through a link.
// When `hash` is given, it receives the XXH3-128 of the bytes written.
struct ContentHash {
    quint64 low = 0;
    quint64 high = 0;
    friend bool operator==(const ContentHash &, const ContentHash &) = default;
};
void copyFileChunked(const QString &from, const VolumeRoot &root, const QString &rel, const CancelQuery &isCancelled,
                     const std::function<void(qint64)> &onChunk, ContentHash *hash = nullptr);

// Reads the file at `rel` below `root` back from its drive, not from memory:
// its cached pages are dropped first (the volume must have been flushed, or
// dirty pages stay). No link is followed. Asks isCancelled before every chunk.
struct ReadBack {
    std::optional<ContentHash> hash; // nothing when the file could not be read
    qint64 size = 0;
    QString error; // the system's reason when it could not
    bool cancelled = false;
};
[[nodiscard]] ReadBack readBackFile(const VolumeRoot &root, const QString &rel, const CancelQuery &isCancelled,
                                    const std::function<void(qint64)> &onChunk);

// Removes the file (not a folder) at `rel` below `root`; whether it did.
bool removeFile(const VolumeRoot &root, const QString &rel);

// FAT32 keeps a file's size in 32 bits.
inline constexpr qint64 kFat32MaxFileBytes = 4294967295LL;

// The first file of `index` (in its order) that a fresh `fs` volume cannot
// hold as it is: too large for FAT32, a name that clashes with another by
// letter case or composition, or a character the FAT family cannot store.
// One sentence naming the files, or nothing. Needs no drive.
[[nodiscard]] std::optional<QString> payloadProblem(const FileIndex &index, TargetFilesystem fs);

// What `index` takes of a volume freshly made on a whole disk of `diskBytes`:
// the disk tool's partition map comes off the disk, the filesystem's own
// structures off the partition, every file is rounded up to the allocation
// unit the formatter picks for that size, and every folder takes at least one.
struct SpaceNeed {
    qint64 unitBytes = 0; // cluster (or block) size of the fresh volume
    qint64 room = 0;      // bytes left for files and folders
    qint64 needed = 0;    // what the files and folders take there
    [[nodiscard]] bool fits() const { return needed <= room; }
};
[[nodiscard]] SpaceNeed spaceNeed(const FileIndex &index, TargetFilesystem fs, qint64 diskBytes);
// Why the payload does not fit a fresh volume on /dev/`node`, with the
// figures; nothing when it fits.
[[nodiscard]] std::optional<QString> spaceProblem(const FileIndex &index, TargetFilesystem fs, qint64 diskBytes,
                                                  const QString &node);

// Letters, marks, numbers, "_" and "-"; first 11 grapheme clusters; "USB_DRIVE" when empty.
[[nodiscard]] QString sanitizeLabel(const QString &typed);

// The label a batch formats with: trimmed, sanitised, upper-cased for FAT32,
// then cut by whole characters to what the filesystem holds (FAT32 11 bytes,
// exFAT 11 UTF-16 units, the Apple formats 255); "USB_DRIVE" when nothing fits.
[[nodiscard]] QString finalLabel(const QString &typed, TargetFilesystem fs);

// Why `label` cannot be written as the name of a fresh `fs` volume, or nothing
// when it can: one sentence for the activity log.
[[nodiscard]] std::optional<QString> labelProblem(const QString &label, TargetFilesystem fs);

// A number with a fixed count of decimals, rounded as C's printf("%.Nf") does.
[[nodiscard]] QString formatFixed(double value, int decimals);

// 1023 B, 1 KB, 1024 KB, 1.0 GB.
[[nodiscard]] QString formatBytes(qint64 n);
// A size as people type it: bytes, or a number with K, M, G, T (powers of
// 1000) or KiB, MiB, GiB, TiB; nothing when it is none.
[[nodiscard]] std::optional<qint64> parseSize(const QString &text);

// The first / last n user-perceived characters (grapheme clusters) of a text.
[[nodiscard]] QString firstCharacters(const QString &text, int n);
[[nodiscard]] QString lastCharacters(const QString &text, int n);

// Equality of labels, types and mount paths: canonical equivalence (NFC), case-sensitive.
[[nodiscard]] bool sameText(const QString &a, const QString &b);

// ---- filesystems this computer can create ---------------------------------

struct FilesystemSupport {
    TargetFilesystem filesystem;
    bool available = true;
    QString reason; // one short sentence for the user; empty while available
};

// One entry per TargetFilesystem, in their order, from the answer of
// `diskutil listFilesystems -plist`. A filesystem the answer does not list
// cannot be created; a listed one without "Available" can. An answer that is
// not a list at all (failed command, older tool) blocks nothing: the erase
// itself then reports what it cannot do.
[[nodiscard]] QList<FilesystemSupport> parseFilesystems(const ShellResult &answer);
[[nodiscard]] QList<FilesystemSupport> listFilesystems();

} // namespace DiskService
