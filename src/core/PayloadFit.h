#pragma once

#include "FileCopy.h"
#include "Types.h"

#include <QString>

#include <optional>

// Whether a payload can go onto a fresh volume as it is: FAT's limits on
// names and sizes, and the room a freshly made volume leaves for files.
namespace DiskService {

// FAT32 keeps a file's size in 32 bits.
inline constexpr qint64 kFat32MaxFileBytes = 4294967295LL;

// Every file of `index` that a fresh `fs` volume cannot hold as it is: too
// large for FAT32, a name that clashes with another by letter case or
// composition, or a character the FAT family cannot store. One sentence per
// problem, in the order of the names. Needs no drive.
[[nodiscard]] QStringList payloadProblems(const FileIndex &index, TargetFilesystem fs);

// How many of them a refusal lists; a count says how many more there are.
inline constexpr qsizetype kProblemsShown = 20;

// The problems as one text: the sentence when there is one, otherwise a
// count and the first kProblemsShown, one a line. Nothing when there are none.
[[nodiscard]] std::optional<QString> payloadProblem(const FileIndex &index, TargetFilesystem fs);

// The outer bound on what a disk of `diskBytes` can hold: 99 % of its raw size.
[[nodiscard]] inline qint64 usableBytes(qint64 diskBytes) { return static_cast<qint64>(double(diskBytes) * 0.99); }

// Whether the payload passes the outer bound on the smallest disk; the
// sentence saying it does not, or nothing.
[[nodiscard]] std::optional<QString> outerBoundProblem(qint64 payloadBytes, qint64 smallestDiskBytes);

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

} // namespace DiskService
