#include "DiskService.h"
#include "QtPrinters.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <utility>
#include <vector>

using DiskService::CopyCancelled;
using DiskService::CopyError;
using DiskService::copyFileChunked;
using DiskService::indexFiles;
using DiskService::kCopyChunkBytes;

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray pattern(qint64 size)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x);
    }
    return b;
}

void makeSymlink(const QString &target, const QString &link)
{
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

void makeFifo(const QString &path)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
}

// A bound socket that outlives the call: only its directory entry matters here.
void makeSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    ASSERT_LT(size_t(p.size()), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ::close(fd);
}

// A FIFO in the tree would block a reader for ever; never wait for ever here.
DiskService::FileIndex indexWithin(const QString &src)
{
    auto result = std::async(std::launch::async, [src] { return indexFiles(src); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "indexFiles did not return for " << src.toStdString();
        std::_Exit(1);
    }
    return result.get();
}

// (rel, full) pairs sorted, since the walk order is the directory's own.
std::vector<std::pair<QString, QString>> relToFull(const DiskService::FileIndex &index)
{
    std::vector<std::pair<QString, QString>> v;
    for (const auto &f : index.files)
        v.emplace_back(f.rel, f.full);
    std::sort(v.begin(), v.end());
    return v;
}

class IndexFilesTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_src = m_tmp.filePath(QStringLiteral("src"));
        ASSERT_TRUE(QDir().mkpath(m_src));
    }
    QString src(const QString &rel) const { return m_src + QLatin1Char('/') + rel; }

    QTemporaryDir m_tmp;
    QString m_src;
};

TEST_F(IndexFilesTest, HiddenFilesAndFilesInHiddenFoldersAreCountedNotListed)
{
    writeFile(src(QStringLiteral("a.txt")), "hello");
    writeFile(src(QStringLiteral(".DS_Store")), QByteArray(100, 'x'));
    writeFile(src(QStringLiteral(".git/config")), QByteArray(50, 'x'));

    const auto index = indexWithin(m_src);
    ASSERT_EQ(index.files.size(), 1);
    EXPECT_EQ(index.files[0].rel, QStringLiteral("a.txt"));
    EXPECT_EQ(index.files[0].full, src(QStringLiteral("a.txt")));
    EXPECT_EQ(index.bytes, 5);
    EXPECT_EQ(index.hidden, 2);
    EXPECT_EQ(index.summary(), (PayloadSummary{5, 1, 2}));
}

// Quitting asks a measurement to stop: the walk ends at its next entry
// instead of finishing a huge folder first.
TEST_F(IndexFilesTest, ACancelUnderTheThreadsWatchEndsTheWalk)
{
    for (int i = 0; i < 50; ++i)
        writeFile(src(QStringLiteral("d%1/f.txt").arg(i)), "x");
    int asked = 0;
    DiskService::CommandWatch watch;
    watch.shouldCancel = [&asked] { return ++asked > 3; };
    DiskService::FileIndex index;
    {
        const DiskService::WatchScope watching(&watch);
        index = indexFiles(m_src);
    }
    EXPECT_LT(index.files.size(), 3);
    EXPECT_LT(asked, 10);
    // Without the watch the same walk finds everything.
    EXPECT_EQ(indexFiles(m_src).files.size(), 50);
}

TEST_F(IndexFilesTest, EveryKindOfEntryInOneTree)
{
    const QString outside = m_tmp.filePath(QStringLiteral("outside.txt"));
    writeFile(outside, "outside");

    writeFile(src(QStringLiteral("a.txt")), "abc");
    writeFile(src(QStringLiteral("name with spaces é.txt")), "12345");
    writeFile(src(QStringLiteral("Pkg.app/Contents/Info.plist")), "1234567");
    writeFile(src(QStringLiteral("sub/b.bin")), QByteArray(1000, 'b'));
    writeFile(src(QStringLiteral("sub/deeper/zero")), QByteArray());
    writeFile(src(QStringLiteral(".hidden/x/y")), "y");
    writeFile(src(QStringLiteral(".hidden/z")), "z");
    writeFile(src(QStringLiteral("sub/.cache")), "c");
    ASSERT_TRUE(QDir().mkpath(src(QStringLiteral("empty"))));
    ASSERT_TRUE(QDir().mkpath(src(QStringLiteral(".emptyhidden"))));
    makeSymlink(QStringLiteral("a.txt"), src(QStringLiteral("link_in")));
    makeSymlink(outside, src(QStringLiteral("link_out")));
    makeSymlink(QStringLiteral("sub"), src(QStringLiteral("link_dir")));
    makeSymlink(m_tmp.path(), src(QStringLiteral("link_parent")));
    makeSymlink(QStringLiteral("nowhere"), src(QStringLiteral("dangling")));
    makeFifo(src(QStringLiteral("fifo")));
    makeFifo(src(QStringLiteral("sub/fifo2")));
    makeSocket(src(QStringLiteral("sock")));

    const auto index = indexWithin(m_src);
    auto files = relToFull(index);

    // A link to a file inside resolves to its target's path, which is listed
    // once: by whichever of the two entries the walk meets first.
    const auto a = std::find_if(files.begin(), files.end(), [](const auto &f) { return f.first == QStringLiteral("a.txt"); });
    ASSERT_NE(a, files.end());
    EXPECT_TRUE(a->second == src(QStringLiteral("a.txt")) || a->second == src(QStringLiteral("link_in")))
        << a->second.toStdString();
    files.erase(a);
    std::vector<std::pair<QString, QString>> expected{
        {QStringLiteral("name with spaces é.txt"), src(QStringLiteral("name with spaces é.txt"))},
        // package folders are walked like ordinary ones
        {QStringLiteral("Pkg.app/Contents/Info.plist"), src(QStringLiteral("Pkg.app/Contents/Info.plist"))},
        {QStringLiteral("sub/b.bin"), src(QStringLiteral("sub/b.bin"))},
        {QStringLiteral("sub/deeper/zero"), src(QStringLiteral("sub/deeper/zero"))},
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    // .hidden/x/y, .hidden/z and sub/.cache; links, FIFOs, sockets and folders are not counted.
    EXPECT_EQ(index.hidden, 3);
    // What a job copies: a.txt once, whichever entry stands for it.
    EXPECT_EQ(index.bytes, 3 + 5 + 7 + 1000 + 0);
    qint64 sum = 0;
    for (const auto &f : index.files)
        sum += f.size;
    EXPECT_EQ(sum, index.bytes);
}

// The walk goes on below the location as given, even when it is reached through a link.
TEST_F(IndexFilesTest, SourceReachedThroughALinkOrAnUnusualSpelling)
{
    writeFile(src(QStringLiteral("a.txt")), "abc");
    writeFile(src(QStringLiteral("d/b.txt")), "de");
    const QString viaLink = m_tmp.filePath(QStringLiteral("via"));
    makeSymlink(m_src, viaLink);

    for (const QString &given : {viaLink, m_src + QStringLiteral("/"), m_src + QStringLiteral("/../src/./d/..")}) {
        SCOPED_TRACE(given.toStdString());
        const auto index = indexWithin(given);
        QStringList rels;
        for (const auto &f : index.files) {
            rels << f.rel;
            EXPECT_TRUE(QFileInfo(f.full).isFile());
            EXPECT_EQ(QFileInfo(f.full).canonicalFilePath(), src(f.rel));
        }
        rels.sort();
        EXPECT_EQ(rels, QStringList({QStringLiteral("a.txt"), QStringLiteral("d/b.txt")}));
        EXPECT_EQ(index.bytes, 5);
        EXPECT_EQ(index.hidden, 0);
    }
    const auto viaIndex = indexWithin(viaLink);
    for (const auto &f : viaIndex.files)
        EXPECT_TRUE(f.full.startsWith(viaLink + QLatin1Char('/'))) << f.full.toStdString();

    // A relative spelling still yields absolute locations: the copy may run
    // after the working directory changed.
    const QString oldCwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(m_tmp.path()));
    const auto relIndex = indexWithin(QStringLiteral("src"));
    QDir::setCurrent(oldCwd);
    ASSERT_EQ(relIndex.files.size(), 2);
    for (const auto &f : relIndex.files) {
        EXPECT_TRUE(QFileInfo(f.full).isAbsolute()) << f.full.toStdString();
        EXPECT_EQ(QFileInfo(f.full).canonicalFilePath(), src(f.rel));
    }
}

TEST_F(IndexFilesTest, EmptyUnreadableOrNotAFolder)
{
    const QString file = m_tmp.filePath(QStringLiteral("plain.txt"));
    writeFile(file, "x");
    for (const QString &given : {m_src, m_tmp.filePath(QStringLiteral("missing")), file, QString()}) {
        SCOPED_TRACE(given.toStdString());
        const auto index = indexWithin(given);
        EXPECT_TRUE(index.files.isEmpty());
        EXPECT_EQ(index.bytes, 0);
        EXPECT_EQ(index.hidden, 0);
    }
}

TEST_F(IndexFilesTest, OnlyHiddenContent)
{
    writeFile(src(QStringLiteral(".a")), "1");
    writeFile(src(QStringLiteral(".b/c/d")), "1");
    writeFile(src(QStringLiteral(".b/e")), "1");
    const auto index = indexWithin(m_src);
    EXPECT_TRUE(index.files.isEmpty());
    EXPECT_EQ(index.bytes, 0);
    EXPECT_EQ(index.hidden, 3);
}

// ---- copyFileChunked ------------------------------------------------------

class CopyTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    QString path(const QString &rel) const { return m_tmp.filePath(rel); }

    QTemporaryDir m_tmp;
};

TEST_F(CopyTest, ChunkCallbacksFollowTheFileSize)
{
    struct Case {
        qint64 size;
        std::vector<qint64> chunks;
    };
    const Case cases[] = {
        {0, {}},
        {5, {5}},
        {kCopyChunkBytes, {kCopyChunkBytes}},
        {kCopyChunkBytes + 1, {kCopyChunkBytes, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const QString from = path(QStringLiteral("src-%1").arg(c.size));
        const QString to = path(QStringLiteral("out/%1/copy").arg(c.size)); // parents do not exist yet
        const QByteArray data = pattern(c.size);
        writeFile(from, data);
        std::vector<qint64> seen;
        int asked = 0;
        copyFileChunked(
            from, to,
            [&] {
                ++asked;
                return false;
            },
            [&](qint64 n) { seen.push_back(n); });
        EXPECT_EQ(seen, c.chunks);
        EXPECT_EQ(asked, int(c.chunks.size()) + 1) << "asked before every read, the last one finding the end";
        ASSERT_TRUE(QFileInfo(to).isFile());
        EXPECT_EQ(QFileInfo(to).size(), c.size);
        EXPECT_TRUE(readFile(to) == data);
    }
}

TEST_F(CopyTest, WithoutACancelQuery)
{
    writeFile(path(QStringLiteral("a")), "payload");
    qint64 total = 0;
    copyFileChunked(path(QStringLiteral("a")), path(QStringLiteral("b")), {}, [&](qint64 n) { total += n; });
    EXPECT_EQ(total, 7);
    EXPECT_EQ(readFile(path(QStringLiteral("b"))), QByteArray("payload"));
}

TEST_F(CopyTest, CancelFromTheStartLeavesAnEmptyDestination)
{
    writeFile(path(QStringLiteral("a")), "payload");
    const QString to = path(QStringLiteral("vol/dir/a"));
    int chunks = 0;
    EXPECT_THROW(copyFileChunked(path(QStringLiteral("a")), to, [] { return true; }, [&](qint64) { ++chunks; }),
                 CopyCancelled);
    EXPECT_EQ(chunks, 0);
    ASSERT_TRUE(QFileInfo(to).isFile());
    EXPECT_EQ(QFileInfo(to).size(), 0);
}

TEST_F(CopyTest, CancelTakesEffectWithinOneChunk)
{
    const qint64 size = 2 * kCopyChunkBytes + 10;
    writeFile(path(QStringLiteral("big")), pattern(size));
    int asked = 0;
    std::vector<qint64> seen;
    try {
        copyFileChunked(path(QStringLiteral("big")), path(QStringLiteral("copy")), [&] { return ++asked >= 2; },
                        [&](qint64 n) { seen.push_back(n); });
        ADD_FAILURE() << "no cancellation";
    } catch (const CopyCancelled &) {
    } catch (const std::exception &e) {
        ADD_FAILURE() << "cancellation reported as another error: " << e.what();
    }
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(seen, std::vector<qint64>{kCopyChunkBytes});
    // The half-written file stays for the caller to remove.
    EXPECT_EQ(QFileInfo(path(QStringLiteral("copy"))).size(), kCopyChunkBytes);
}

TEST_F(CopyTest, AnExistingDestinationIsReplacedNotAppendedTo)
{
    writeFile(path(QStringLiteral("a")), "new");
    writeFile(path(QStringLiteral("dest")), QByteArray(5000, 'o'));
    copyFileChunked(path(QStringLiteral("a")), path(QStringLiteral("dest")), {}, [](qint64) {});
    EXPECT_EQ(readFile(path(QStringLiteral("dest"))), QByteArray("new"));
}

// Writing through a link at the destination would change a file elsewhere.
TEST_F(CopyTest, ALinkAtTheDestinationIsReplacedNotWrittenThrough)
{
    writeFile(path(QStringLiteral("a")), "new");
    writeFile(path(QStringLiteral("elsewhere")), "keep me");
    makeSymlink(path(QStringLiteral("elsewhere")), path(QStringLiteral("dest")));
    copyFileChunked(path(QStringLiteral("a")), path(QStringLiteral("dest")), {}, [](qint64) {});
    EXPECT_FALSE(QFileInfo(path(QStringLiteral("dest"))).isSymLink());
    EXPECT_EQ(readFile(path(QStringLiteral("dest"))), QByteArray("new"));
    EXPECT_EQ(readFile(path(QStringLiteral("elsewhere"))), QByteArray("keep me"));
}

// A folder at the destination holds files already copied: the copy fails
// rather than delete it to make room.
TEST_F(CopyTest, AFolderAtTheDestinationIsNeverRemoved)
{
    writeFile(path(QStringLiteral("a")), "new");
    writeFile(path(QStringLiteral("dest/kept.txt")), "copied earlier");
    try {
        copyFileChunked(path(QStringLiteral("a")), path(QStringLiteral("dest")), {}, [](qint64) {});
        ADD_FAILURE() << "a folder was replaced";
    } catch (const CopyError &e) {
        EXPECT_TRUE(e.message().contains(path(QStringLiteral("dest")))) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(QString::fromLocal8Bit(std::strerror(EISDIR)))) << e.message().toStdString();
    }
    EXPECT_EQ(readFile(path(QStringLiteral("dest/kept.txt"))), QByteArray("copied earlier"));
}

// Everything the copy makes lands in the folder that was opened, wherever
// that folder has gone and whatever now stands at its old path.
TEST_F(CopyTest, IntoAVolumeRootThatMovedAway)
{
    using DiskService::VolumeRoot;
    writeFile(path(QStringLiteral("a")), "payload");
    const QString mount = path(QStringLiteral("Volumes/STICK"));
    ASSERT_TRUE(QDir().mkpath(mount));
    QString why;
    const auto root = VolumeRoot::open(mount, &why);
    ASSERT_TRUE(root) << why.toStdString();
    EXPECT_TRUE(root->stillAtMountPoint());
    copyFileChunked(path(QStringLiteral("a")), *root, QStringLiteral("one/x.txt"), {}, [](qint64) {});
    EXPECT_EQ(readFile(mount + QStringLiteral("/one/x.txt")), QByteArray("payload"));

    // Unplugged: the folder moves elsewhere, the mount path is gone.
    const QString media = path(QStringLiteral("Media"));
    ASSERT_EQ(::rename(QFile::encodeName(mount).constData(), QFile::encodeName(media).constData()), 0);
    EXPECT_FALSE(root->stillAtMountPoint());
    copyFileChunked(path(QStringLiteral("a")), *root, QStringLiteral("two/deeper/y.txt"), {}, [](qint64) {});
    EXPECT_FALSE(QFileInfo::exists(mount));
    EXPECT_EQ(readFile(media + QStringLiteral("/two/deeper/y.txt")), QByteArray("payload"));

    // Something else now stands at the mount path: still not the volume.
    ASSERT_TRUE(QDir().mkpath(mount));
    EXPECT_FALSE(root->stillAtMountPoint());
    copyFileChunked(path(QStringLiteral("a")), *root, QStringLiteral("z.txt"), {}, [](qint64) {});
    EXPECT_TRUE(QDir(mount).isEmpty());
    EXPECT_EQ(readFile(media + QStringLiteral("/z.txt")), QByteArray("payload"));

    EXPECT_TRUE(DiskService::removeFile(*root, QStringLiteral("two/deeper/y.txt")));
    EXPECT_FALSE(QFileInfo::exists(media + QStringLiteral("/two/deeper/y.txt")));
    EXPECT_FALSE(DiskService::removeFile(*root, QStringLiteral("two/deeper")));
    EXPECT_FALSE(DiskService::removeFile(*root, QStringLiteral("two/deeper/y.txt")));
    EXPECT_FALSE(VolumeRoot::open(path(QStringLiteral("missing")), &why));
    EXPECT_EQ(why, QString::fromLocal8Bit(std::strerror(ENOENT)));
}

// A flush's progress is read from the volume's own block device, and only when
// that device is the drive's: a folder on the machine's own disk (a simulated
// drive) must not count the machine's writes as the drive's.
TEST_F(CopyTest, SectorsWrittenOnlyFromTheDrivesOwnDevice)
{
    using DiskService::VolumeRoot;
    QString why;
    const auto root = VolumeRoot::open(path(QString()), &why);
    ASSERT_TRUE(root) << why.toStdString();
    EXPECT_FALSE(root->sectorsWritten(QStringLiteral("disk4")));
    EXPECT_FALSE(root->sectorsWritten(QString()));
    const QString device = QFileInfo(QStringLiteral("/sys/dev/block/%1:%2")
                                         .arg(major(dev_t(root->device())))
                                         .arg(minor(dev_t(root->device()))))
                               .canonicalFilePath();
    if (device.isEmpty())
        return; // a folder on no block device (tmpfs): nothing above counted
    const QStringList parts = device.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Its own disk, named as a whole disk or as the partition itself.
    EXPECT_TRUE(root->sectorsWritten(parts.last()));
    EXPECT_TRUE(root->sectorsWritten(parts.at(parts.size() - 2)) || parts.at(parts.size() - 2) == u"block");
}

// A link inside the volume is never followed out of it, and a path that
// climbs out is refused.
TEST_F(CopyTest, NothingLeavesTheVolumeRoot)
{
    using DiskService::VolumeRoot;
    writeFile(path(QStringLiteral("a")), "payload");
    const QString mount = path(QStringLiteral("vol"));
    const QString outside = path(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(mount));
    ASSERT_TRUE(QDir().mkpath(outside));
    makeSymlink(outside, mount + QStringLiteral("/sub"));
    const auto root = VolumeRoot::open(mount);
    ASSERT_TRUE(root);
    for (const QString &rel : {QStringLiteral("sub/x.txt"), QStringLiteral("../outside/x.txt"), QStringLiteral("./x.txt")}) {
        SCOPED_TRACE(rel.toStdString());
        EXPECT_THROW(copyFileChunked(path(QStringLiteral("a")), *root, rel, {}, [](qint64) {}), CopyError);
    }
    EXPECT_TRUE(QDir(outside).isEmpty());
}

void expectCopyError(const QString &from, const QString &to, const QString &namedPath,
                     const QStringList &reasons)
{
    try {
        copyFileChunked(from, to, {}, [](qint64) {});
        ADD_FAILURE() << "no error copying " << from.toStdString() << " to " << to.toStdString();
    } catch (const CopyError &e) {
        const QString text = e.message();
        EXPECT_EQ(QString::fromStdString(e.what()), text);
        EXPECT_TRUE(text.contains(namedPath)) << text.toStdString();
        EXPECT_TRUE(std::any_of(reasons.cbegin(), reasons.cend(), [&](const QString &r) { return text.contains(r); }))
            << "no system reason in: " << text.toStdString();
    } catch (const CopyCancelled &) {
        ADD_FAILURE() << "reported as a cancellation";
    }
}

QString reason(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

TEST_F(CopyTest, FailuresNameThePathAndTheReason)
{
    writeFile(path(QStringLiteral("a")), "payload");
    writeFile(path(QStringLiteral("plainfile")), "x");
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("folder"))));

    SCOPED_TRACE("missing source");
    expectCopyError(path(QStringLiteral("missing")), path(QStringLiteral("out1")), path(QStringLiteral("missing")),
                    {reason(ENOENT)});
    SCOPED_TRACE("source is a folder");
    expectCopyError(path(QStringLiteral("folder")), path(QStringLiteral("out2")), path(QStringLiteral("folder")),
                    {reason(EISDIR), QStringLiteral("directory")});
    SCOPED_TRACE("destination's parent is a file");
    expectCopyError(path(QStringLiteral("a")), path(QStringLiteral("plainfile/sub/out")),
                    path(QStringLiteral("plainfile")), {reason(ENOTDIR), reason(EEXIST)});
    // sysfs refuses new files even to root; in a chroot without it /sys is a
    // plain folder, and this case has nothing to show there.
#ifdef __linux__
    struct statfs sys {};
    if (statfs("/sys", &sys) == 0 && sys.f_type == SYSFS_MAGIC) {
        SCOPED_TRACE("destination where nothing may be created");
        expectCopyError(path(QStringLiteral("a")), QStringLiteral("/sys/quillmere-copy-test"),
                        QStringLiteral("/sys/quillmere-copy-test"), {reason(EACCES), reason(EPERM)});
    }
#endif
}

// A full volume: the file-size limit makes the write itself fail part way.
TEST_F(CopyTest, WriteFailurePartWay)
{
    writeFile(path(QStringLiteral("big")), pattern(kCopyChunkBytes + 100));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<qint64> seen;
    QString text;
    try {
        copyFileChunked(path(QStringLiteral("big")), path(QStringLiteral("out")), {},
                        [&](qint64 n) { seen.push_back(n); });
    } catch (const CopyError &e) {
        text = e.message();
    } catch (...) {
        text = QStringLiteral("<other exception>");
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(seen.empty()) << "a failed write is not reported as a chunk";
    EXPECT_TRUE(text.contains(path(QStringLiteral("out")))) << text.toStdString();
    EXPECT_TRUE(text.contains(reason(EFBIG))) << text.toStdString();
}

} // namespace

// What a fresh volume leaves for files and what the files take there.
namespace {

DiskService::FileIndex filesOf(int count, qint64 eachBytes, const QString &folder = QString())
{
    DiskService::FileIndex index;
    for (int i = 0; i < count; ++i) {
        const QString rel = (folder.isEmpty() ? QString() : folder + QLatin1Char('/')) + QStringLiteral("file%1.bin").arg(i);
        index.files.append({rel, rel, eachBytes});
        index.bytes += eachBytes;
    }
    return index;
}

constexpr qint64 kMiB = 1048576;

} // namespace

// Measured on real exFAT under Debian's kernel: 600 files, 98.5 % of a
// 512 MiB stick passed the 99 % rule and ran out of space at file 594.
TEST(SpaceNeed, TheMeasuredExfatOverflowIsRefused)
{
    const qint64 stick = 512 * kMiB;
    // Sizes spread over a cluster, as real files are: each wastes half of one on average.
    const qint64 mean = qint64(double(stick) * 0.985) / 600;
    DiskService::FileIndex index;
    for (int i = 0; i < 600; ++i) {
        const qint64 size = mean - 16384 + (qint64(i) * 9973) % 32768;
        index.files.append({QString::number(i), QString::number(i), size});
        index.bytes += size;
    }
    ASSERT_LE(index.bytes, qint64(double(stick) * 0.99)); // the outer bound let it pass
    const auto need = DiskService::spaceNeed(index, TargetFilesystem::exFAT, stick);
    EXPECT_EQ(need.unitBytes, 32768);
    EXPECT_FALSE(need.fits()) << need.needed << " > " << need.room;
    // A couple of percent less of the same files fits.
    index.files.resize(580);
    EXPECT_TRUE(DiskService::spaceNeed(index, TargetFilesystem::exFAT, stick).fits());
}

TEST(SpaceNeed, RoundingFoldersAndUnitsByFilesystemAndSize)
{
    struct Case {
        TargetFilesystem fs;
        qint64 disk;
        qint64 unit;
    };
    const Case cases[] = {
        {TargetFilesystem::exFAT, 128 * kMiB, 4096},         {TargetFilesystem::exFAT, 8 * 1024 * kMiB, 32768},
        {TargetFilesystem::exFAT, 64 * 1024 * kMiB, 131072}, {TargetFilesystem::fat32, 256 * kMiB, 8192},
        {TargetFilesystem::fat32, 4 * 1024 * kMiB, 4096},    {TargetFilesystem::fat32, 64 * 1024 * kMiB, 32768},
        {TargetFilesystem::apfs, 4 * 1024 * kMiB, 4096},     {TargetFilesystem::hfsPlus, 4 * 1024 * kMiB, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.fs.displayName() + QStringLiteral(" on ") + QString::number(c.disk)));
        const auto one = DiskService::spaceNeed(filesOf(1, 1), c.fs, c.disk);
        EXPECT_EQ(one.unitBytes, c.unit);
        // One byte takes a whole unit, and the root folder one more.
        EXPECT_EQ(one.needed, 2 * c.unit);
        // The map and the filesystem's own structures come off the raw size.
        EXPECT_LT(one.room, c.disk - kMiB);
        EXPECT_GT(one.room, c.disk * 9 / 10);
        // Empty files take no cluster; a folder of them takes at least one.
        EXPECT_EQ(DiskService::spaceNeed(filesOf(10, 0, QStringLiteral("d")), c.fs, c.disk).needed, 2 * c.unit);
        // Many entries outgrow one cluster of their folder.
        const auto many = DiskService::spaceNeed(filesOf(5000, 0, QStringLiteral("d")), c.fs, c.disk);
        EXPECT_GT(many.needed, 2 * c.unit);
    }
}
