/*
 * Walks a source folder into a list of visible files, writes files out in chunks, and reads them
 * back past the page cache to hash what the drive returns. The walk yields a location to read and
 * a relative path; volume copies, read-back and removal resolve such a path folder by folder from
 * the descriptor VolumeRoot holds. Both copy overloads end in copyInto, which throws on failure,
 * while readBackFile returns failure in its result. Both sides hash with XXH3-128, so the two
 * values can be compared, and flush() belongs between copy and read-back.
 */
#include "FileCopy.h"

#include "Lane.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace DiskService {

namespace {

QString reasonOf(const std::error_code &ec)
{
    return QString::fromLocal8Bit(ec.message().c_str());
}

// Uses Qt's own file name encoding, so std::filesystem is given the same bytes as the system calls
// below.
std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

namespace {

// Collects the index during one walk. Two paths run in parallel: the one reached through the
// source as the caller gave it, used for reading, and the canonical one, used to derive the
// relative path and to recognise duplicates.
struct IndexWalk {
    QString rootPrefix; // canonical source folder followed by "/"
    FileIndex index;
    QSet<QString> listed; // a link to a file of the source resolves to that file's path

    // Looks at each component, so a file counts as hidden when a folder above it is:
    // "docs/.cache/a.txt" is hidden although its own name is not.
    static bool isHiddenRel(const QString &rel)
    {
        for (QStringView part : QStringView(rel).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (part.startsWith(QLatin1Char('.')))
                return true;
        }
        return false;
    }

    // The hidden test comes before the duplicate test, so hidden entries are counted per entry and
    // never occupy a path in `listed`. A visible link and its target share one `rel`: whichever is
    // met first is kept, and its bytes are counted once.
    void add(const QString &full, const QString &rel, qint64 size, bool hiddenAttribute)
    {
        if (hiddenAttribute || isHiddenRel(rel)) {
            ++index.hidden;
            return;
        }
        if (listed.contains(rel))
            return; // the first entry in walk order stands for the file
        listed.insert(rel);
        index.bytes += size;
        index.files.append({full, rel, size});
    }

    // Depth first, in directory order; links are never followed into.
    void walk(const QString &dirPath, const QString &canonicalDir)
    {
        QDirIterator it(dirPath.isEmpty() ? QStringLiteral("/") : dirPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            if (cancelRequested())
                return;
            it.next();
            const QFileInfo entry = it.fileInfo();
            const QString location = dirPath + QLatin1Char('/') + it.fileName();
            // Tested before isDir() and isFile(), because those answer for a link's target: a
            // linked folder would be walked, and one pointing at its own parent would recurse
            // without end.
            if (entry.isSymLink()) {
                // Only a link that ends at a regular file inside the source counts.
                const QFileInfo target(entry.canonicalFilePath());
                const QString resolved = target.filePath();
                if (resolved.isEmpty() || !target.isFile() || target.isSymLink())
                    continue;
                // The prefix ends in "/", so with a source of /data/in a target in /data/in2 does
                // not pass as being inside.
                if (!resolved.startsWith(rootPrefix))
                    continue;
                // The relative path is the target's, not the link's: a link "b" to "sub/a.txt" is
                // listed as "sub/a.txt", with the link as the location to read from.
                add(location, resolved.mid(rootPrefix.size()), target.size(), entry.isHidden());
            } else if (entry.isDir()) {
                walk(location, canonicalDir + QLatin1Char('/') + it.fileName());
            } else if (entry.isFile()) {
                const QString resolved = canonicalDir + QLatin1Char('/') + it.fileName();
                add(location, resolved.mid(rootPrefix.size()), entry.size(), entry.isHidden());
            }
            // FIFOs, sockets and devices are never payload: reading one could block for ever.
        }
    }
};

} // namespace

FileIndex indexFiles(const QString &src)
{
    IndexWalk walk;
    const QFileInfo source(src);
    const QString root = source.canonicalFilePath();
    // A missing source, or one that is not a folder, gives an empty index rather than an error.
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return {};
    // Locations handed to the copy must not depend on the working directory.
    QString start = source.isRelative() ? QDir::currentPath() + QLatin1Char('/') + src : src;
    // "/data/in//" becomes "/data/in", while a lone "/" is kept for the test further down.
    while (start.size() > 1 && start.endsWith(QLatin1Char('/')))
        start.chop(1);
    // For the filesystem root the canonical start is empty, so the prefix becomes "/" and not
    // "//", which no canonical path begins with.
    const QString canonicalStart = root == QStringLiteral("/") ? QString() : root;
    walk.rootPrefix = canonicalStart + QLatin1Char('/');
    walk.walk(start == QStringLiteral("/") ? QString() : start, canonicalStart);
    return walk.index;
}

namespace {

// A file descriptor closed on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The source is left at -1, so only one of the two objects closes the descriptor.
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        // Without this test a self-move would close the descriptor and then keep its stale number.
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    // Hands ownership to the caller, who must close the descriptor from then on.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

QString systemReason(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// XXH3-128 fed piece by piece.
class Hasher {
public:
    Hasher() : m_state(XXH3_createState())
    {
        // XXH3_createState returns null when it cannot allocate, and the reset below needs a real
        // state.
        if (!m_state)
            throw std::bad_alloc();
        XXH3_128bits_reset(m_state);
    }
    ~Hasher() { XXH3_freeState(m_state); }
    // A copy would free the same state a second time.
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;
    void add(const char *data, size_t n) { XXH3_128bits_update(m_state, data, n); }
    [[nodiscard]] ContentHash result() const
    {
        const XXH128_hash_t h = XXH3_128bits_digest(m_state);
        return {h.low64, h.high64};
    }

private:
    XXH3_state_t *m_state;
};

// Builds paths for error messages only; the files themselves are reached by descriptor and name.
// The slash test keeps a root of "/" from showing as "//name".
QString below(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// The components of a path inside a volume; nothing when it could lead out of it.
std::optional<QStringList> partsOf(const QString &rel)
{
    const QStringList parts = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral(".")))
        return std::nullopt;
    return parts;
}

// Opens the folders `parts` below rootFd one by one, making the missing ones
// when asked; a link is never followed, so nothing leaves the root's filesystem.
Fd openFolders(int rootFd, const QStringList &parts, const QString &shownRoot, bool create)
{
    // Works on a duplicate: the loop closes each folder as it moves on to the next, and the
    // caller's root descriptor has to survive that.
    Fd dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0)
        throw CopyError(QStringLiteral("Could not open folder %1: %2").arg(shownRoot, systemReason(errno)));
    QString shown = shownRoot;
    for (const QString &part : parts) {
        shown = below(shown, part);
        const QByteArray name = QFile::encodeName(part);
        // Creation is tried without looking first, and EEXIST is accepted, so a folder that
        // appears in between does no harm. If the existing entry is a file or a link, the openat
        // below refuses it.
        const int made = create ? ::mkdirat(dir.get(), name.constData(), 0777) : 0;
        beat();
        if (made != 0 && errno != EEXIST)
            throw CopyError(QStringLiteral("Could not create folder %1: %2").arg(shown, systemReason(errno)));
        Fd next(::openat(dir.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        beat();
        if (next.get() < 0)
            throw CopyError(QStringLiteral("Could not create folder %1: %2").arg(shown, systemReason(errno)));
        // The assignment closes the parent, so the depth of the path does not add up in open
        // descriptors.
        dir = std::move(next);
    }
    return dir;
}

// Replaces the file at `rel` by a new one filled from `from`. The destination folders are opened
// without following links, but `from` is opened normally, since indexFiles may list a link as the
// location. A cancel or error thrown midway leaves the bytes written so far in place and *hash
// untouched.
void copyInto(const QString &from, int rootFd, const QString &shownRoot, const QString &rel,
              const CancelQuery &isCancelled, const std::function<void(qint64)> &onChunk, ContentHash *hash = nullptr)
{
    auto parts = partsOf(rel);
    if (!parts)
        throw CopyError(QStringLiteral("Could not copy to %1: not a path inside the volume").arg(below(shownRoot, rel)));
    const QString leaf = parts->takeLast();
    const Fd dir = openFolders(rootFd, *parts, shownRoot, true);
    const QString to = below(shownRoot, parts->isEmpty() ? leaf : parts->join(QLatin1Char('/')) + QLatin1Char('/') + leaf);
    const QByteArray leafName = QFile::encodeName(leaf);

    // Every call below may wait on the drive: each is followed by a beat, so a
    // thread the job gave up on stops right there.
    struct stat existing {};
    // Looks at the entry itself and not through a link, so a link to a folder is unlinked like a
    // file instead of being taken for a folder.
    const int found = ::fstatat(dir.get(), leafName.constData(), &existing, AT_SYMLINK_NOFOLLOW);
    beat();
    if (found == 0) {
        // A folder there holds files already copied: it is never removed to make room.
        if (S_ISDIR(existing.st_mode))
            throw CopyError(QStringLiteral("Could not replace %1: %2").arg(to, systemReason(EISDIR)));
        // A link goes, not what it points at.
        const int gone = ::unlinkat(dir.get(), leafName.constData(), 0);
        beat();
        if (gone != 0)
            throw CopyError(QStringLiteral("Could not remove existing %1: %2").arg(to, systemReason(errno)));
    } else if (errno != ENOENT) {
        throw CopyError(QStringLiteral("Could not open %1 for writing: %2").arg(to, systemReason(errno)));
    }

    // Declared in this order so that every way out closes the destination first.
    Fd in;
    // O_EXCL makes this fail if something has taken the name since the removal above, so bytes
    // never go into a file that was already there.
    Fd out(::openat(dir.get(), leafName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    beat();
    if (out.get() < 0)
        throw CopyError(QStringLiteral("Could not open %1 for writing: %2").arg(to, systemReason(errno)));
    in = Fd(::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC));
    beat();
    if (in.get() < 0)
        throw CopyError(QStringLiteral("Could not open %1: %2").arg(from, systemReason(errno)));

    // A chunk is the unit of progress and of cancelling. Its bytes pass through
    // a smaller buffer that stays in the processor's cache: a whole chunk at
    // once was a third slower than cp.
    constexpr qint64 kBufferBytes = 1 << 20;
    QByteArray buffer(kBufferBytes, Qt::Uninitialized);
    std::optional<Hasher> hasher;
    if (hash)
        hasher.emplace();
    // A 40 MiB file reports 32 MiB, then 8 MiB; a third pass reads nothing and ends the loop. The
    // cancel query is thus also asked before the first byte and once after the last.
    for (;;) {
        if (isCancelled && isCancelled())
            throw CopyCancelled();
        qint64 got = 0;
        while (got < kCopyChunkBytes) {
            // The length is capped at what the chunk still lacks, so a short read cannot push
            // `got` beyond kCopyChunkBytes.
            const ssize_t n = ::read(in.get(), buffer.data(), size_t(qMin(kBufferBytes, kCopyChunkBytes - got)));
            beat();
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw CopyError(QStringLiteral("Could not read %1: %2").arg(from, systemReason(errno)));
            }
            if (n == 0)
                break;
            if (hasher)
                hasher->add(buffer.constData(), size_t(n));
            // write may accept fewer bytes than offered, so the rest is offered again from where
            // it stopped.
            for (ssize_t written = 0; written < n;) {
                const ssize_t w = ::write(out.get(), buffer.constData() + written, size_t(n - written));
                beat();
                if (w < 0 && errno == EINTR)
                    continue;
                // A write of 0 bytes sets no errno and would repeat for ever, so it is reported as
                // a full volume.
                if (w <= 0)
                    throw CopyError(QStringLiteral("Could not write %1: %2").arg(to, systemReason(w < 0 ? errno : ENOSPC)));
                written += w;
            }
            got += n;
        }
        if (got == 0)
            break;
        if (onChunk)
            onChunk(got);
    }
    if (hasher)
        *hash = hasher->result();
}

} // namespace

// Unlike the overload for a VolumeRoot, this one makes and opens the parent folder by path, so
// links in it are followed. A `to` ending in "/" has no file name and is rejected by copyInto with
// a CopyError.
void copyFileChunked(const QString &from, const QString &to, const CancelQuery &isCancelled,
                     const std::function<void(qint64)> &onChunk)
{
    std::error_code ec;
    const QFileInfo target(to);
    const QString parent = target.absolutePath();
    std::filesystem::create_directories(fsPath(parent), ec);
    if (ec)
        throw CopyError(QStringLiteral("Could not create folder %1: %2").arg(parent, reasonOf(ec)));
    const Fd dir(::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throw CopyError(QStringLiteral("Could not open folder %1: %2").arg(parent, systemReason(errno)));
    copyInto(from, dir.get(), parent, target.fileName(), isCancelled, onChunk);
}

std::unique_ptr<VolumeRoot> VolumeRoot::open(const QString &mountPath, QString *error)
{
    Fd fd(::open(QFile::encodeName(mountPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    // fstat is skipped when the open failed, so errno still belongs to the call that went wrong.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        if (error)
            *error = systemReason(errno);
        return nullptr;
    }
    // Device and inode are recorded here as the folder's identity, for stillAtMountPoint to
    // compare later. release() passes the descriptor on, so the local Fd no longer closes it.
    return std::unique_ptr<VolumeRoot>(new VolumeRoot(fd.release(), mountPath, st.st_dev, st.st_ino));
}

VolumeRoot::VolumeRoot(int fd, QString mountPath, quint64 device, quint64 inode)
    : m_fd(fd), m_mountPath(std::move(mountPath)), m_device(device), m_inode(inode)
{
}

VolumeRoot::~VolumeRoot()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<QString> VolumeRoot::flush() const
{
    const int done = ::syncfs(m_fd);
    // Taken before beat(), so that the reason reported is the one syncfs gave.
    const int err = errno;
    beat();
    if (done == 0)
        return std::nullopt;
    return QString::fromLocal8Bit(std::strerror(err));
}

std::optional<quint64> VolumeRoot::sectorsWritten(const QString &wholeDisk) const
{
    // /sys/dev/block/MAJ:MIN leads to …/block/sdb or …/block/sdb/sdb1.
    const QString device = QFileInfo(QStringLiteral("/sys/dev/block/%1:%2")
                                         .arg(major(dev_t(m_device)))
                                         .arg(minor(dev_t(m_device))))
                               .canonicalFilePath();
    const QStringList parts = device.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The last component matches when the volume covers the whole disk, the one before it when it
    // is a partition: for …/sdb/sdb1 and "sdb" it is the second. The size test keeps that index
    // valid.
    if (wholeDisk.isEmpty() || parts.size() < 2
        || (parts.last() != wholeDisk && parts.at(parts.size() - 2) != wholeDisk))
        return std::nullopt;
    // The seventh field of a block device's stat file, partitions included.
    QFile stat(device + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The file pads its columns with runs of spaces; simplified() reduces them to one, so index 6
    // is the seventh field. With fewer fields `ok` stays false and nothing is returned.
    const QList<QByteArray> fields = stat.readAll().simplified().split(' ');
    bool ok = false;
    const quint64 sectors = fields.size() > 6 ? fields[6].toULongLong(&ok) : 0;
    return ok ? std::optional<quint64>(sectors) : std::nullopt;
}

// Resolves the path afresh on each call. After an unmount it leads to the bare folder underneath
// or to another volume. Root folders of different filesystems can share an inode number, so the
// device has to match as well.
bool VolumeRoot::stillAtMountPoint() const
{
    struct stat st {};
    if (m_fd < 0)
        return false;
    const int found = ::stat(QFile::encodeName(m_mountPath).constData(), &st);
    beat();
    if (found != 0)
        return false;
    return quint64(st.st_dev) == m_device && quint64(st.st_ino) == m_inode;
}

void copyFileChunked(const QString &from, const VolumeRoot &root, const QString &rel, const CancelQuery &isCancelled,
                     const std::function<void(qint64)> &onChunk, ContentHash *hash)
{
    if (root.fd() < 0)
        throw CopyError(QStringLiteral("Could not open folder %1").arg(root.mountPath()));
    copyInto(from, root.fd(), root.mountPath(), rel, isCancelled, onChunk, hash);
}

ReadBack readBackFile(const VolumeRoot &root, const QString &rel, const CancelQuery &isCancelled,
                      const std::function<void(qint64)> &onChunk)
{
    ReadBack result;
    auto parts = partsOf(rel);
    if (!parts || root.fd() < 0) {
        result.error = systemReason(EINVAL);
        return result;
    }
    const QByteArray leaf = QFile::encodeName(parts->takeLast());
    // Declared outside the try block, because the folder must stay open for the openat that
    // follows.
    Fd dir;
    try {
        dir = openFolders(root.fd(), *parts, root.mountPath(), false);
    } catch (const CopyError &e) {
        result.error = e.message();
        return result;
    }
    // Direct reads pass the page cache by: pages another program keeps mapped
    // (a thumbnailer on the automount) could not be dropped, and would be
    // served from memory as if the drive had them.
    const Fd in(::openat(dir.get(), leaf.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECT));
    beat();
    if (in.get() < 0) {
        // EINVAL is how a filesystem without direct I/O refuses O_DIRECT. Some refuse only at the
        // first read, so the loop below makes the same distinction.
        result.directUnsupported = errno == EINVAL;
        result.error = result.directUnsupported ? QStringLiteral("the system cannot read this volume past its cache")
                                                : systemReason(errno);
        return result;
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        result.error = systemReason(errno);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = systemReason(EISDIR);
        return result;
    }

    // Buffer, offsets and lengths aligned for any logical block size a stick has.
    constexpr size_t kAlign = 4096;
    // The size must be a multiple of the alignment, as aligned_alloc and direct reads both expect:
    // 1 MiB is 256 blocks of 4096.
    constexpr qint64 kBufferBytes = 1 << 20;
    const std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char *>(std::aligned_alloc(kAlign, size_t(kBufferBytes))), &std::free);
    if (!buffer) {
        result.error = systemReason(ENOMEM);
        return result;
    }
    Hasher hasher;
    for (;;) {
        if (isCancelled && isCancelled()) {
            result.cancelled = true;
            return result;
        }
        qint64 got = 0;
        bool atEnd = false;
        // A file of 5000 bytes ends on its first read, as 5000 is no multiple of 4096. One of 8192
        // bytes needs a second read, which returns 0. The reads that continue the loop are whole
        // blocks, so the next offset and length stay aligned.
        while (got < kCopyChunkBytes && !atEnd) {
            const ssize_t n = ::read(in.get(), buffer.get(), size_t(qMin(kBufferBytes, kCopyChunkBytes - got)));
            beat();
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                result.directUnsupported = errno == EINVAL;
                result.error = result.directUnsupported
                                   ? QStringLiteral("the system cannot read this volume past its cache")
                                   : systemReason(errno);
                return result;
            }
            // The end, or a tail whose next offset would not be aligned: either way the file's last bytes.
            atEnd = n == 0 || size_t(n) % kAlign != 0;
            hasher.add(buffer.get(), size_t(n));
            got += n;
        }
        // Counts bytes actually read, not the size fstat gave, so a caller can check it against
        // the expected length.
        result.size += got;
        if (got > 0 && onChunk)
            onChunk(got);
        if (atEnd)
            break;
    }
    // Set only once the end was reached, so a cancelled or failed read never carries a hash of
    // part of the file.
    result.hash = hasher.result();
    return result;
}

bool removeFile(const VolumeRoot &root, const QString &rel)
{
    auto parts = partsOf(rel);
    if (!parts || root.fd() < 0)
        return false;
    const QByteArray leaf = QFile::encodeName(parts->takeLast());
    try {
        const Fd dir = openFolders(root.fd(), *parts, root.mountPath(), false);
        // With no flags unlinkat refuses a folder, and it removes a link itself, not its target. A
        // file that is already gone also gives false.
        return ::unlinkat(dir.get(), leaf.constData(), 0) == 0;
    } catch (const CopyError &) {
        return false;
    }
}

} // namespace DiskService
