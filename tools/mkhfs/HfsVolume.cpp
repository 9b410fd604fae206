#include "HfsVolume.h"

#include "DiskRules.h"

#include <QtEndian>

#include <algorithm>

namespace Hfs {

namespace {

constexpr quint64 kKiB = 1024;
constexpr quint64 kMiB = 1024 * kKiB;

// Catalog node IDs the format reserves.
constexpr quint32 kRootParentId = 1;
constexpr quint32 kRootFolderId = 2;
constexpr quint32 kFirstUserId = 16;

constexpr quint16 kFolderRecord = 1;
constexpr quint16 kFolderThreadRecord = 3;

// Seconds from 1 January 1904, the format's epoch, to the Unix one.
constexpr quint64 kEpochOffset = 2082844800;

quint64 roundUp(quint64 n, quint64 unit) { return (n + unit - 1) / unit * unit; }

// A special file's share of the volume: a fraction, within bounds, whole nodes
// and whole blocks. These are ours; the note leaves the sizes to the formatter.
quint64 shareOf(quint64 volumeBytes, quint64 divisor, quint64 least, quint64 most, quint32 nodeSize, quint32 blockSize)
{
    const quint64 bytes = std::clamp(volumeBytes / divisor, least, most);
    return roundUp(bytes, std::max<quint64>(nodeSize, blockSize));
}

// Big-endian fields into a buffer of fixed size.
class Writer {
public:
    explicit Writer(qsizetype size) : m_bytes(size, '\0') {}
    void u8(qsizetype at, quint8 v) { m_bytes[at] = char(v); }
    void u16(qsizetype at, quint16 v) { qToBigEndian(v, m_bytes.data() + at); }
    void u32(qsizetype at, quint32 v) { qToBigEndian(v, m_bytes.data() + at); }
    void u64(qsizetype at, quint64 v) { qToBigEndian(v, m_bytes.data() + at); }
    void raw(qsizetype at, const QByteArray &b) { std::copy(b.cbegin(), b.cend(), m_bytes.begin() + at); }
    // A length-prefixed UTF-16 name (HFSUniStr255); returns the bytes it took.
    qsizetype name(qsizetype at, const QString &n)
    {
        u16(at, quint16(n.size()));
        for (qsizetype i = 0; i < n.size(); ++i)
            u16(at + 2 + 2 * i, n.at(i).unicode());
        return 2 + 2 * n.size();
    }
    [[nodiscard]] const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

quint32 hfsTime(const QDateTime &t) { return quint32(quint64(t.toSecsSinceEpoch()) + kEpochOffset); }
quint32 hfsLocalTime(const QDateTime &t)
{
    return quint32(quint64(t.toSecsSinceEpoch() + t.toLocalTime().offsetFromUtc()) + kEpochOffset);
}

void forkData(Writer &w, qsizetype at, const Fork &f)
{
    w.u64(at, f.logicalBytes);
    w.u32(at + 8, f.clumpBytes);
    w.u32(at + 12, f.blocks);
    w.u32(at + 16, f.startBlock);
    w.u32(at + 20, f.blocks);
}

QByteArray volumeHeader(const Layout &l, const Identity &id)
{
    Writer w(512);
    w.u16(0, 0x482B);       // "H+"
    w.u16(2, 4);            // the version without case-sensitive names
    w.u32(4, 1u << 8);      // cleanly unmounted: the kernel mounts it writable
    w.raw(8, QByteArrayLiteral("10.0")); // what a Mac that never journaled it writes
    w.u32(16, hfsLocalTime(id.created));
    w.u32(20, hfsTime(id.created));
    w.u32(28, hfsTime(id.created)); // checked: it is consistent as written
    w.u32(40, l.blockSize);
    w.u32(44, l.totalBlocks);
    w.u32(48, l.freeBlocks);
    w.u32(52, l.nextAllocation);
    w.u32(56, 64 * kKiB);   // clump hints for resource and data forks
    w.u32(60, 64 * kKiB);
    w.u32(64, kFirstUserId);
    w.u32(68, 1);           // write count
    w.u64(72, 1);           // encodings used: Mac Roman
    w.raw(80 + 24, id.volumeUuid.left(8)); // finderInfo[6..7]
    forkData(w, 112, l.allocation);
    forkData(w, 192, l.extents);
    forkData(w, 272, l.catalog);
    forkData(w, 352, l.attributes);
    return w.bytes();
}

// A node's descriptor and its record offsets, kept from the node's end back.
void nodeDescriptor(Writer &w, qint8 kind, quint8 height, quint16 records)
{
    w.u8(8, quint8(kind));
    w.u8(9, height);
    w.u16(10, records);
}
void recordOffsets(Writer &w, quint16 nodeSize, const QList<quint16> &offsets)
{
    for (qsizetype i = 0; i < offsets.size(); ++i)
        w.u16(nodeSize - 2 * (i + 1), offsets.at(i));
}

struct Tree {
    quint16 nodeSize;
    quint16 maxKeyLength;
    quint32 attributes;   // big keys, variable index keys
    quint32 totalNodes;
    quint32 clumpBytes;
    quint16 depth = 0;
    quint32 root = 0;     // the leaf, when there is one
    quint32 leafRecords = 0;
    quint32 usedNodes = 1;
};

QByteArray headerNode(const Tree &t)
{
    Writer w(t.nodeSize);
    nodeDescriptor(w, 1, 0, 3);
    w.u16(14, t.depth);
    w.u32(16, t.root);
    w.u32(20, t.leafRecords);
    w.u32(24, t.root);  // first leaf
    w.u32(28, t.root);  // last leaf
    w.u16(32, t.nodeSize);
    w.u16(34, t.maxKeyLength);
    w.u32(36, t.totalNodes);
    w.u32(40, t.totalNodes - t.usedNodes);
    w.u32(46, t.clumpBytes);
    w.u8(50, 0);        // an HFS B-tree
    w.u8(51, 0);        // key comparison: the format's default
    w.u32(52, t.attributes);
    // Then 128 bytes of user data, then the map of used nodes to the offsets.
    constexpr quint16 kMap = 14 + 106 + 128;
    for (quint32 n = 0; n < t.usedNodes; ++n)
        w.u8(kMap + n / 8, quint8(w.bytes().at(kMap + n / 8)) | quint8(0x80 >> (n % 8)));
    const quint16 free = t.nodeSize - 8;
    recordOffsets(w, t.nodeSize, {14, 14 + 106, kMap, free});
    return w.bytes();
}

// The catalog's only leaf: the root folder, then its thread.
QByteArray catalogLeaf(const Tree &t, const Identity &id, const QString &name)
{
    Writer w(t.nodeSize);
    nodeDescriptor(w, -1, 1, 2);
    const quint32 now = hfsTime(id.created);

    qsizetype at = 14;
    const quint16 folderAt = quint16(at);
    w.u16(at, quint16(6 + 2 * name.size()));
    w.u32(at + 2, kRootParentId);
    at += 6 + w.name(at + 6, name);
    w.u16(at, kFolderRecord);
    w.u32(at + 8, kRootFolderId);
    for (int i = 0; i < 4; ++i) // created, content, attributes, accessed; never backed up
        w.u32(at + 12 + 4 * i, now);
    w.u32(at + 32, id.ownerId);
    w.u32(at + 36, id.groupId);
    w.u16(at + 42, 0040755);
    at += 88;

    const quint16 threadAt = quint16(at);
    w.u16(at, 6);
    w.u32(at + 2, kRootFolderId);
    w.u16(at + 6, 0);
    at += 8;
    w.u16(at, kFolderThreadRecord);
    w.u32(at + 4, kRootParentId);
    at += 8 + w.name(at + 8, name);

    recordOffsets(w, t.nodeSize, {folderAt, threadAt, quint16(at)});
    return w.bytes();
}

Region special(const Layout &l, const Fork &f, const QByteArray &head)
{
    return {quint64(f.startBlock) * l.blockSize, head, quint64(f.blocks) * l.blockSize - quint64(head.size())};
}

} // namespace

std::optional<Layout> plan(quint64 volumeBytes, QString *error)
{
    Layout l;
    l.volumeBytes = volumeBytes / 512 * 512;
    if (l.volumeBytes < 1 * kMiB) {
        *error = QStringLiteral("an HFS+ volume needs at least 1 MiB, this one has %1 bytes").arg(volumeBytes);
        return std::nullopt;
    }
    // 4 KiB blocks as Macs use them; larger only where block numbers would run out.
    l.blockSize = 4096;
    while (l.volumeBytes / l.blockSize > 0xFFFFFFFFull) {
        if (l.blockSize == 1u << 30) {
            *error = QStringLiteral("the volume is too large for HFS+");
            return std::nullopt;
        }
        l.blockSize *= 2;
    }
    l.totalBlocks = quint32(l.volumeBytes / l.blockSize);
    // Macs give the catalog and attributes B-trees 8 KiB nodes, the extents one 4 KiB.
    l.extentsNodeSize = 4096;
    l.catalogNodeSize = 4096;
    l.attributesNodeSize = 8192;

    auto place = [&](Fork &f, quint64 bytes, quint64 logical, quint32 &next) {
        f.startBlock = next;
        f.blocks = quint32(bytes / l.blockSize);
        f.clumpBytes = quint32(std::min<quint64>(bytes, 0xFFFFFFFFull / l.blockSize * l.blockSize));
        f.logicalBytes = logical;
        next += f.blocks;
    };
    // Block 0 holds the boot blocks and the volume header.
    quint32 next = 1;
    const quint64 bitmap = roundUp((quint64(l.totalBlocks) + 7) / 8, l.blockSize);
    place(l.allocation, bitmap, bitmap, next);
    const quint64 extents = shareOf(l.volumeBytes, 2048, 4 * l.extentsNodeSize, 4 * kMiB, l.extentsNodeSize, l.blockSize);
    place(l.extents, extents, extents, next);
    const quint64 catalog = shareOf(l.volumeBytes, 512, 8 * l.catalogNodeSize, 16 * kMiB, l.catalogNodeSize, l.blockSize);
    place(l.catalog, catalog, catalog, next);
    const quint64 attributes =
        shareOf(l.volumeBytes, 1024, 8 * l.attributesNodeSize, 8 * kMiB, l.attributesNodeSize, l.blockSize);
    place(l.attributes, attributes, attributes, next);
    l.nextAllocation = next;

    // The blocks from the one holding the alternate header to the end are in use.
    const quint32 tailFrom = quint32((l.volumeBytes - 1024) / l.blockSize);
    const quint32 tail = tailFrom < l.totalBlocks ? l.totalBlocks - tailFrom : 0;
    if (quint64(next) + tail + 16 > l.totalBlocks) {
        *error = QStringLiteral("a volume of %1 bytes is too small for HFS+").arg(volumeBytes);
        return std::nullopt;
    }
    l.freeBlocks = l.totalBlocks - next - tail;
    return l;
}

QList<Region> build(const Layout &l, const Identity &id)
{
    const QString name = DiskRules::hfsStoredName(id.label);
    QList<Region> out;

    const QByteArray header = volumeHeader(l, id);
    out.append({0, QByteArray(1024, '\0') + header, quint64(l.blockSize) - 1536});

    // The allocation file: one bit a block, the first block the top bit.
    const quint32 tailFrom = quint32((l.volumeBytes - 1024) / l.blockSize);
    QByteArray head((l.nextAllocation + 7) / 8, '\0');
    for (quint32 b = 0; b < l.nextAllocation; ++b)
        head[b / 8] = char(quint8(head.at(b / 8)) | (0x80 >> (b % 8)));
    out.append(special(l, l.allocation, head));
    if (tailFrom < l.totalBlocks) {
        // The blocks at the end, in their own run so that a bitmap of a large
        // volume is not held in memory.
        const quint64 firstByte = tailFrom / 8;
        const quint64 lastByte = (l.totalBlocks - 1) / 8;
        QByteArray end(qsizetype(lastByte - firstByte + 1), '\0');
        for (quint32 b = tailFrom; b < l.totalBlocks; ++b)
            end[qsizetype(b / 8 - firstByte)] = char(quint8(end.at(qsizetype(b / 8 - firstByte))) | (0x80 >> (b % 8)));
        Region &bitmap = out.last();
        const quint64 startByte = quint64(l.allocation.startBlock) * l.blockSize;
        const quint64 fileEnd = startByte + quint64(l.allocation.blocks) * l.blockSize;
        const quint64 endAt = startByte + firstByte;
        if (endAt < startByte + quint64(bitmap.bytes.size())) {
            // Small volumes: both runs share bytes; merge into the head.
            bitmap.bytes.resize(qsizetype(firstByte + end.size()), '\0');
            for (qsizetype i = 0; i < end.size(); ++i)
                bitmap.bytes[qsizetype(firstByte) + i] = char(quint8(bitmap.bytes.at(qsizetype(firstByte) + i)) | quint8(end.at(i)));
            bitmap.zeros = fileEnd - startByte - quint64(bitmap.bytes.size());
        } else {
            bitmap.zeros = endAt - startByte - quint64(bitmap.bytes.size());
            out.append({endAt, end, fileEnd - endAt - quint64(end.size())});
        }
    }

    const auto nodes = [](const Fork &f, quint16 nodeSize) { return quint32(f.logicalBytes / nodeSize); };
    const Tree extents{l.extentsNodeSize, 10, 2, nodes(l.extents, l.extentsNodeSize), l.extents.clumpBytes};
    out.append(special(l, l.extents, headerNode(extents)));

    Tree catalog{l.catalogNodeSize, 516, 6, nodes(l.catalog, l.catalogNodeSize), l.catalog.clumpBytes};
    catalog.depth = 1;
    catalog.root = 1;
    catalog.leafRecords = 2;
    catalog.usedNodes = 2;
    out.append(special(l, l.catalog, headerNode(catalog) + catalogLeaf(catalog, id, name)));

    const Tree attributes{l.attributesNodeSize, 266, 6, nodes(l.attributes, l.attributesNodeSize),
                          l.attributes.clumpBytes};
    out.append(special(l, l.attributes, headerNode(attributes)));

    // Free space near the end is cleared: other formats keep copies of their
    // headers there, and a probe finding two kinds of volume trusts neither.
    const quint64 metadataEnd = quint64(l.nextAllocation) * l.blockSize;
    const quint64 clearFrom = std::max(metadataEnd, l.volumeBytes > 256 * kKiB ? l.volumeBytes - 256 * kKiB : 0);
    if (clearFrom < l.volumeBytes - 1024)
        out.append({clearFrom, {}, l.volumeBytes - 1024 - clearFrom});
    // The alternate header sits 1024 bytes from the end, then a reserved sector.
    out.append({l.volumeBytes - 1024, header + QByteArray(512, '\0'), 0});
    return out;
}

} // namespace Hfs
