#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// An empty HFS Plus volume without a journal, as Apple's technical note on
// the format (TN1150) describes it. Pure: it says what to write where; the
// caller writes it.
namespace Hfs {

// One of the volume's special files: where it lies (one extent), how big it is.
struct Fork {
    quint32 startBlock = 0;
    quint32 blocks = 0;
    quint32 clumpBytes = 0;
    quint64 logicalBytes = 0;
};

struct Layout {
    quint64 volumeBytes = 0; // whole 512-byte sectors only
    quint32 blockSize = 0;
    quint32 totalBlocks = 0;
    quint32 freeBlocks = 0;
    quint32 nextAllocation = 0;
    quint16 extentsNodeSize = 0;
    quint16 catalogNodeSize = 0;
    quint16 attributesNodeSize = 0;
    Fork allocation, extents, catalog, attributes;
};

// Block size, special files and their sizes for a volume of this many bytes;
// nothing, with the reason, when it is too small or too large.
[[nodiscard]] std::optional<Layout> plan(quint64 volumeBytes, QString *error);

// What the root folder gets besides its name.
struct Identity {
    QString label;          // as typed; stored decomposed
    quint32 ownerId = 0;
    quint32 groupId = 0;
    QDateTime created;      // stamped on the volume and its root folder
    QByteArray volumeUuid;  // 8 bytes, the identifier Macs and blkid read
};

// A run of bytes to write at an offset of the volume, then `zeros` more zero
// bytes (the rest of a special file).
struct Region {
    quint64 offset = 0;
    QByteArray bytes;
    quint64 zeros = 0;
};

// Everything to write, in ascending offsets: the boot blocks and volume
// header, the special files in full, the alternate header at the end.
[[nodiscard]] QList<Region> build(const Layout &layout, const Identity &id);

} // namespace Hfs
