/*
 * Checks the HFS+ layout planner and the rules for HFS+ volume names. The layout tests call
 * Hfs::plan for a device size, hand the result to Hfs::build, and read the returned regions in
 * memory, so no disk is touched. The helper written() turns the regions into a map from offset to
 * byte, which lets a test look up the bitmap and catalog nodes at their on-disk positions. The
 * name tests call DiskRules directly, covering both the decomposed form and the limits counted on
 * it.
 */
#include "DiskRules.h"
#include "HfsVolume.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <map>

namespace {

constexpr quint64 kMiB = 1024 * 1024;

// One layout case: bytes is the device size given to the planner, blockSize the allocation block
// size it is expected to choose.
struct Size {
    const char *name;
    quint64 bytes;
    quint32 blockSize;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const Size &s, std::ostream *os) { *os << s.name; }

// The whole volume as the regions would leave it, sparse: offset -> byte.
std::map<quint64, quint8> written(const QList<Hfs::Region> &regions)
{
    // Only r.bytes is stored, not the r.zeros that follow, so a missing key stands for a zero byte
    // and at() on it throws.
    std::map<quint64, quint8> out;
    for (const Hfs::Region &r : regions) {
        for (qsizetype i = 0; i < r.bytes.size(); ++i)
            out[r.offset + quint64(i)] = quint8(r.bytes.at(i));
    }
    return out;
}

} // namespace

class LayoutTest : public ::testing::TestWithParam<Size> {};

// Every special file lies inside the volume, after the header's block and
// before the alternate header's, none overlapping another, in whole nodes;
// the allocation file marks exactly the blocks the layout uses.
TEST_P(LayoutTest, SpecialFilesFitAndTheBitmapAgrees)
{
    const Size s = GetParam();
    QString error;
    const auto l = Hfs::plan(s.bytes, &error);
    ASSERT_TRUE(l) << error.toStdString();
    EXPECT_EQ(l->blockSize, s.blockSize);
    // The size is cut to whole 512-byte sectors, then to whole blocks: "odd" has 5639 bytes past
    // 64 MiB, which become 5632 and add one block to 16384, giving 16385.
    EXPECT_EQ(quint64(l->totalBlocks), s.bytes / 512 * 512 / s.blockSize);

    // Block 0 holds the header, so the first special file starts at block 1 and each later one
    // right where the previous ended.
    quint32 next = 1;
    for (const auto &[fork, node] : {std::pair{l->allocation, 0}, {l->extents, l->extentsNodeSize},
                                      {l->catalog, l->catalogNodeSize}, {l->attributes, l->attributesNodeSize}}) {
        EXPECT_EQ(fork.startBlock, next);
        EXPECT_EQ(fork.logicalBytes, quint64(fork.blocks) * l->blockSize);
        EXPECT_GT(fork.clumpBytes, 0u);
        EXPECT_EQ(fork.clumpBytes % l->blockSize, 0u);
        // The allocation file is a plain bitmap without nodes; its 0 skips the check and avoids a
        // division by zero.
        if (node) {
            EXPECT_EQ(fork.logicalBytes % quint64(node), 0u);
        }
        next += fork.blocks;
    }
    EXPECT_EQ(l->nextAllocation, next);
    EXPECT_GE(quint64(l->allocation.logicalBytes) * 8, quint64(l->totalBlocks));

    const QList<Hfs::Region> regions = Hfs::build(*l, {QStringLiteral("T"), 0, 0, QDateTime::currentDateTimeUtc(), "12345678"});
    quint64 end = 0;
    // Gaps between regions are allowed here, but each region's zero run counts towards its end,
    // and the last must finish exactly at the volume's end.
    for (const Hfs::Region &r : regions) {
        EXPECT_GE(r.offset, end) << "regions ascend without overlapping";
        end = r.offset + quint64(r.bytes.size()) + r.zeros;
    }
    EXPECT_EQ(end, l->volumeBytes);

    // Used blocks per the bitmap; bytes the regions leave out are zero.
    const auto bytes = written(regions);
    const quint64 bitmapAt = quint64(l->allocation.startBlock) * l->blockSize;
    quint64 used = 0;
    for (const auto &[at, byte] : bytes) {
        if (at >= bitmapAt && at < bitmapAt + l->allocation.logicalBytes)
            used += quint64(__builtin_popcount(byte));
    }
    EXPECT_EQ(used, quint64(l->totalBlocks) - l->freeBlocks);
    EXPECT_EQ(bytes.at(bitmapAt) & 0x80, 0x80) << "block 0 holds the header";
    // The alternate header's block is in use, when it lies in a block at all.
    const quint32 last = l->totalBlocks - 1;
    // Bits run from the most significant down: for 1 MiB the last block is 255, so byte 31, mask
    // 0x01.
    const auto byte = bytes.find(bitmapAt + last / 8);
    const bool lastUsed = byte != bytes.end() && (byte->second & (0x80 >> (last % 8)));
    // In "odd" the alternate header falls in the partial tail after block 16384, so that block's
    // bit must be clear.
    EXPECT_EQ(lastUsed, (l->volumeBytes - 1024) / l->blockSize == last);

    // The alternate header repeats the header.
    const QByteArray header = regions.first().bytes.mid(1024, 512);
    EXPECT_EQ(qFromBigEndian<quint16>(header.constData()), 0x482B);
    EXPECT_EQ(regions.last().offset, l->volumeBytes - 1024);
    EXPECT_EQ(regions.last().bytes.left(512), header);
}

// 17 TiB needs 8192-byte blocks because 4096-byte ones would number 4563402752, more than 32 bits
// can count.
INSTANTIATE_TEST_SUITE_P(Sizes, LayoutTest,
                         ::testing::Values(Size{"1MiB", 1 * kMiB, 4096}, Size{"64MiB", 64 * kMiB, 4096},
                                           Size{"odd", 64 * kMiB + 4096 + 1536 + 7, 4096},
                                           Size{"1GiB", 1024 * kMiB, 4096},
                                           Size{"2TB", 2000000000000ull, 4096},
                                           Size{"17TiB", 17ull << 40, 8192}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LayoutTest, TooSmallIsRefused)
{
    QString error;
    // One sector below the 1 MiB case that succeeds above, so the two together pin the limit.
    EXPECT_FALSE(Hfs::plan(1 * kMiB - 512, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(LayoutTest, TheCatalogHoldsTheRootAndItsThreadNamedDecomposed)
{
    QString error;
    const auto l = Hfs::plan(64 * kMiB, &error);
    ASSERT_TRUE(l);
    const QList<Hfs::Region> regions = Hfs::build(*l, {QStringLiteral("Été"), 501, 20, QDateTime::currentDateTimeUtc(), "12345678"});
    const auto bytes = written(regions);
    // Node 0 of the catalog is the B-tree's header node, so the first leaf is one node further on.
    const quint64 leaf = quint64(l->catalog.startBlock) * l->blockSize + l->catalogNodeSize;
    auto u16 = [&](quint64 at) { return quint16(bytes.at(at) << 8 | bytes.at(at + 1)); };
    auto u32 = [&](quint64 at) { return quint32(u16(at)) << 16 | u16(at + 2); };
    EXPECT_EQ(bytes.at(leaf + 8), 0xFF) << "a leaf node";
    EXPECT_EQ(u16(leaf + 10), 2) << "two records";
    // The folder record: key (parent 1, the name), then the folder, ID 2.
    const quint64 folder = leaf + u16(leaf + l->catalogNodeSize - 2);
    EXPECT_EQ(u32(folder + 2), 1u);
    EXPECT_EQ(u16(folder + 6), 5) << "É and é take two units each";
    EXPECT_EQ(u16(folder + 8), 'E');
    EXPECT_EQ(u16(folder + 10), 0x0301);
    // The key length leaves out its own two bytes, hence the 2. Here it is 4 for the parent, 2 for
    // the count and 10 for five units, so the record starts 18 bytes in.
    const quint64 record = folder + 2 + u16(folder);
    EXPECT_EQ(u16(record), 1) << "a folder record";
    EXPECT_EQ(u32(record + 8), 2u);
    EXPECT_EQ(u32(record + 32), 501u) << "owned by whoever formatted it";
    EXPECT_EQ(u16(record + 42), 040755);
    // Its thread: key (parent 2, no name), then the way back to parent 1.
    const quint64 thread = leaf + u16(leaf + l->catalogNodeSize - 4);
    // With no name the key takes 8 bytes in all, so the thread's own data begins at thread + 8.
    EXPECT_EQ(u32(thread + 2), 2u);
    EXPECT_EQ(u16(thread + 6), 0);
    EXPECT_EQ(u16(thread + 8), 3) << "a folder thread";
    EXPECT_EQ(u32(thread + 12), 1u);
    EXPECT_EQ(u16(thread + 16), 5);
}

TEST(HfsNameTest, DecomposedAsHfsPlusStoresIt)
{
    struct Case {
        QString typed;
        QString stored;
    };
    // U+2126 and U+F900 have canonical decompositions, so plain NFD would change them; the last
    // case checks that keeping one whole doesn't stop its neighbours from being decomposed.
    const Case cases[] = {
        {QStringLiteral("QUILL"), QStringLiteral("QUILL")},
        {QStringLiteral("Été"), QStringLiteral("E\u0301te\u0301")},
        {QStringLiteral("\uD55C"), QStringLiteral("\u1112\u1161\u11AB")},     // Hangul syllable to its letters
        {QStringLiteral("\u2126 \uF900 \u2603"), QStringLiteral("\u2126 \uF900 \u2603")}, // spans HFS+ keeps whole
        {QStringLiteral("\u00C5\u2126\u00C5"), QStringLiteral("A\u030A\u2126A\u030A")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DiskRules::hfsStoredName(c.typed), c.stored) << c.typed.toStdString();
}

TEST(HfsNameTest, TheLimitCountsTheDecomposedName)
{
    EXPECT_EQ(DiskRules::volumeNameProblem(QString(255, u'a'), TargetFilesystem::hfsPlus), std::nullopt);
    EXPECT_EQ(DiskRules::volumeNameLength(QString(128, u'é'), TargetFilesystem::hfsPlus), 256);
    // 128 typed characters pass a naive count, but each é becomes two units, 256 in all. The
    // message quotes the name as typed, and APFS accepts the same name below.
    EXPECT_EQ(DiskRules::volumeNameProblem(QString(128, u'é'), TargetFilesystem::hfsPlus),
              QStringLiteral("Mac OS Extended volume names hold at most 255 UTF-16 units; \"%1\" takes 256")
                  .arg(QString(128, u'é')));
    EXPECT_EQ(DiskRules::volumeNameProblem(QString(128, u'é'), TargetFilesystem::apfs), std::nullopt);
    EXPECT_EQ(DiskRules::volumeNameProblem(QStringLiteral("A:B"), TargetFilesystem::hfsPlus),
              QStringLiteral("Mac OS Extended volume names cannot hold \":\""));
    EXPECT_EQ(DiskRules::volumeNameProblem(QStringLiteral("A/B"), TargetFilesystem::hfsPlus), std::nullopt);
}
