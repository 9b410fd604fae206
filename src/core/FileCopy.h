#pragma once

#include "Shell.h"
#include "Types.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// The payload: finding the source's visible files, copying each in chunks into
// a volume held open by its root folder, and reading it back from the drive.
namespace DiskService {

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
    // The device number of the filesystem the folder was on when opened.
    [[nodiscard]] quint64 device() const { return m_device; }
    // Whether the mount path still leads to the folder that was opened (same device and inode).
    [[nodiscard]] bool stillAtMountPoint() const;
    // Writes everything cached for this filesystem to its drive (syncfs);
    // the system's reason when that failed.
    [[nodiscard]] std::optional<QString> flush() const;
    // Sectors the kernel has written to the block device under the volume so
    // far (its counter in /sys); nothing where that device is not `wholeDisk`
    // or a partition of it: another disk's writes are not this drive's progress.
    [[nodiscard]] std::optional<quint64> sectorsWritten(const QString &wholeDisk) const;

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
// with direct I/O, past the page cache (the volume must have been flushed).
// No link is followed. Asks isCancelled before every chunk.
struct ReadBack {
    std::optional<ContentHash> hash; // nothing when the file could not be read
    qint64 size = 0;
    QString error; // the system's reason when it could not
    bool cancelled = false;
    // The system refuses direct reads on this volume: nothing was proven either way.
    bool directUnsupported = false;
};
[[nodiscard]] ReadBack readBackFile(const VolumeRoot &root, const QString &rel, const CancelQuery &isCancelled,
                                    const std::function<void(qint64)> &onChunk);

// Removes the file (not a folder) at `rel` below `root`; whether it did.
bool removeFile(const VolumeRoot &root, const QString &rel);

} // namespace DiskService
