#include "PayloadFit.h"

#include "DiskRules.h"
#include "Texts.h"

#include <QHash>

#include <algorithm>

namespace DiskService {

namespace {

// A name as a case-insensitive filesystem compares it: canonically composed
// and case-folded, so "café" composed and decomposed, or "Docs" and "docs", are one.
QString nameKey(const QString &path)
{
    return path.normalized(QString::NormalizationForm_D).toCaseFolded().normalized(QString::NormalizationForm_C);
}

// Characters FAT32 and exFAT cannot hold in a name ("/" separates the path).
bool hasFatForbiddenChar(const QString &rel)
{
    static const QString forbidden = QStringLiteral("\"*:<>?\\|");
    return std::any_of(rel.cbegin(), rel.cend(), [](QChar c) { return c.unicode() < 0x20 || forbidden.contains(c); });
}

} // namespace

QStringList payloadProblems(const FileIndex &index, TargetFilesystem fs)
{
    const QString fsName = fs.displayName();
    const bool fat32 = fs == TargetFilesystem::fat32;
    const bool fatNames = fat32 || fs == TargetFilesystem::exFAT;
    // By name, so the same folder gives the same list, whatever order the
    // directory walk found its files in.
    QList<const IndexedFile *> files;
    files.reserve(index.files.size());
    for (const auto &file : index.files)
        files << &file;
    std::sort(files.begin(), files.end(), [](const IndexedFile *a, const IndexedFile *b) { return a->rel < b->rel; });
    // Path (and every folder on it) as a case-insensitive filesystem sees it,
    // with its first spelling and whether that was a folder.
    struct Seen {
        QString path;
        bool folder;
    };
    QHash<QString, Seen> byKey;
    byKey.reserve(index.files.size());
    QStringList problems;
    for (const IndexedFile *file : std::as_const(files)) {
        if (fat32 && file->size > kFat32MaxFileBytes) {
            problems << file->rel + QStringLiteral(" is ") + formatBytes(file->size)
                            + QStringLiteral(" — too large for MS-DOS (FAT32), which stores at most 4 GB per file.");
        }
        const QStringList parts = file->rel.split(QLatin1Char('/'));
        QString path;
        for (qsizetype k = 0; k < parts.size(); ++k) {
            path = k == 0 ? parts[k] : path + QLatin1Char('/') + parts[k];
            const bool folder = k + 1 < parts.size();
            const QString key = nameKey(path);
            const auto earlier = byKey.constFind(key);
            if (earlier == byKey.cend()) {
                byKey.insert(key, {path, folder});
                continue;
            }
            // Two folders that differ in case merge into one, and nothing is lost.
            if (folder && earlier->folder)
                continue;
            if (earlier->path == path && earlier->folder == folder)
                continue;
            problems << earlier->path + QStringLiteral(" and ") + path + QStringLiteral(" differ only in letter case; ")
                            + fsName + QStringLiteral(" would keep only one of them.");
            break; // what lies below a clash clashes too
        }
        if (fatNames && hasFatForbiddenChar(file->rel)) {
            problems << file->rel + QStringLiteral(" has a name that ") + fsName
                            + QStringLiteral(" cannot store (it holds one of \" * : < > ? \\ | or a control character).");
        }
    }
    return problems;
}

std::optional<QString> payloadProblem(const FileIndex &index, TargetFilesystem fs)
{
    const QStringList problems = payloadProblems(index, fs);
    if (problems.isEmpty())
        return std::nullopt;
    if (problems.size() == 1)
        return problems.constFirst();
    const qsizetype shown = std::min<qsizetype>(problems.size(), kProblemsShown);
    QString text = QString::number(problems.size()) + QStringLiteral(" files cannot go onto ") + fs.displayName()
                   + QStringLiteral(" as they are:");
    for (qsizetype k = 0; k < shown; ++k)
        text += QStringLiteral("\n  • ") + problems[k];
    if (problems.size() > shown)
        text += QStringLiteral("\n  … and %1 more.").arg(problems.size() - shown);
    return text;
}

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;
constexpr qint64 kGiB = 1024 * kMiB;

qint64 roundUp(qint64 n, qint64 unit) { return (n + unit - 1) / unit * unit; }

// Bytes between the start of the disk and the end of the one data partition.
qint64 partitionBytes(qint64 diskBytes)
{
    // A GUID map aligned to 1 MiB, with its backup at the end of the disk.
    qint64 mapBytes = 2 * kMiB;
#ifdef Q_OS_MACOS
    mapBytes += 200 * kMiB; // the EFI partition the platform's tool adds first
#endif
    return std::max<qint64>(0, diskBytes - mapBytes);
}

// The allocation unit the formatters used here pick by default for a volume
// of this size (exfatprogs, dosfstools; 4 KiB blocks for the Apple formats).
qint64 unitFor(TargetFilesystem fs, qint64 volumeBytes)
{
    switch (fs.value()) {
    case TargetFilesystem::exFAT:
        return volumeBytes < 256 * kMiB ? 4 * kKiB : volumeBytes < 32 * kGiB ? 32 * kKiB : 128 * kKiB;
    case TargetFilesystem::fat32:
        // Small volumes may be made FAT16, with larger clusters: count those.
        return volumeBytes < 512 * kMiB ? 8 * kKiB
             : volumeBytes < 8 * kGiB  ? 4 * kKiB
             : volumeBytes < 16 * kGiB ? 8 * kKiB
             : volumeBytes < 32 * kGiB ? 16 * kKiB
                                       : 32 * kKiB;
    case TargetFilesystem::apfs:
    case TargetFilesystem::hfsPlus:
        break;
    }
    return 4 * kKiB;
}

// What the filesystem keeps for itself on a partition of this size.
qint64 structureBytes(TargetFilesystem fs, qint64 volumeBytes, qint64 unit)
{
    const qint64 units = volumeBytes / unit;
    switch (fs.value()) {
    case TargetFilesystem::exFAT:
        // Boot regions and the FAT, each area aligned to 1 MiB; then the
        // allocation bitmap and the up-case table in the cluster heap.
        return kMiB + roundUp(4 * (units + 2), kMiB) + roundUp((units + 7) / 8, unit) + roundUp(5836, unit);
    case TargetFilesystem::fat32:
        // Reserved sectors and alignment, then two copies of the FAT.
        return kMiB + 2 * roundUp(4 * (units + 2), 512);
    case TargetFilesystem::apfs:
    case TargetFilesystem::hfsPlus:
        break;
    }
    // Journal, catalogue and allocation maps: an allowance, not a count.
    return 16 * kMiB + volumeBytes / 200;
}

} // namespace

std::optional<QString> outerBoundProblem(qint64 payloadBytes, qint64 smallestDiskBytes)
{
    const qint64 usable = usableBytes(smallestDiskBytes);
    if (payloadBytes <= usable)
        return std::nullopt;
    return QStringLiteral("Payload (") + formatBytes(payloadBytes) + QStringLiteral(") exceeds usable space on the smallest target (")
           + formatBytes(usable) + QStringLiteral(").");
}

std::optional<QString> spaceProblem(const FileIndex &index, TargetFilesystem fs, qint64 diskBytes, const QString &node)
{
    const SpaceNeed need = spaceNeed(index, fs, diskBytes);
    if (need.fits())
        return std::nullopt;
    return QStringLiteral("Payload needs ") + formatBytes(need.needed) + QStringLiteral(" on a fresh ") + fs.displayName()
           + QStringLiteral(" volume on /dev/") + node + QStringLiteral(" (every file rounded up to ")
           + formatBytes(need.unitBytes) + QStringLiteral(", folders included), which leaves ") + formatBytes(need.room)
           + QStringLiteral(" for files.");
}

SpaceNeed spaceNeed(const FileIndex &index, TargetFilesystem fs, qint64 diskBytes)
{
    SpaceNeed need;
    const qint64 volume = partitionBytes(diskBytes);
    need.unitBytes = unitFor(fs, volume);
    need.room = std::max<qint64>(0, volume - structureBytes(fs, volume, need.unitBytes));

    // Every folder (the root too) holds one entry per child: 32-byte records,
    // one more for each 13 (FAT) or 15 (exFAT) characters of the name.
    const qint64 perRecord = fs == TargetFilesystem::fat32 ? 13 : 15;
    QHash<QString, qint64> folderBytes;
    QSet<QString> counted;
    const auto addEntry = [&](const QString &path) {
        if (counted.contains(path))
            return;
        counted.insert(path);
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash < 0 ? QString() : path.left(slash);
        const qint64 nameLength = path.size() - slash - 1;
        folderBytes[parent] += 32 * (2 + (nameLength + perRecord - 1) / perRecord);
    };
    folderBytes.insert(QString(), 0);
    for (const IndexedFile &file : index.files) {
        need.needed += roundUp(file.size, need.unitBytes);
        addEntry(file.rel);
        for (qsizetype at = file.rel.indexOf(QLatin1Char('/')); at > 0; at = file.rel.indexOf(QLatin1Char('/'), at + 1)) {
            const QString folder = file.rel.left(at);
            if (!folderBytes.contains(folder))
                folderBytes.insert(folder, 0);
            addEntry(folder);
        }
    }
    for (const qint64 bytes : std::as_const(folderBytes))
        need.needed += std::max(need.unitBytes, roundUp(bytes, need.unitBytes));
    return need;
}

} // namespace DiskService
