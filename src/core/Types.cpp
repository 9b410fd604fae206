/*
 * Maps each filesystem choice to the fixed strings used for storing, showing, erasing and
 * recognising it. The spellings differ by purpose (exFAT, ExFAT, exfat), so one method's result
 * cannot stand in for another's. The switches have no default, which lets a compiler warn when a
 * new case lacks its string; the empty return after each is reached only by a value outside the
 * enum.
 */
#include "Types.h"

std::optional<TargetFilesystem> TargetFilesystem::fromRawValue(const QString &raw)
{
    // Searching allCases() keeps this the exact inverse of rawValue(); a case absent from that
    // list could not be read back.
    for (TargetFilesystem fs : allCases()) {
        if (fs.rawValue() == raw)
            return fs;
    }
    return std::nullopt;
}

QString TargetFilesystem::rawValue() const
{
    switch (m_case) {
    case exFAT: return QStringLiteral("exFAT");
    case fat32: return QStringLiteral("fat32");
    case apfs: return QStringLiteral("apfs");
    case hfsPlus: return QStringLiteral("hfsPlus");
    }
    return {};
}

QString TargetFilesystem::displayName() const
{
    switch (m_case) {
    case exFAT: return QStringLiteral("ExFAT");
    case fat32: return QStringLiteral("MS-DOS (FAT32)");
    case apfs: return QStringLiteral("APFS");
    case hfsPlus: return QStringLiteral("Mac OS Extended");
    }
    return {};
}

QString TargetFilesystem::eraseFormat() const
{
    switch (m_case) {
    case exFAT: return QStringLiteral("ExFAT");
    // Holds a space, so it needs quoting in a shell command line.
    case fat32: return QStringLiteral("MS-DOS FAT32");
    case apfs: return QStringLiteral("APFS");
    case hfsPlus: return QStringLiteral("HFS+");
    }
    return {};
}

QString TargetFilesystem::volumeType() const
{
    switch (m_case) {
    // Lower case throughout, to compare equal with the type that volumeFacts lower-cases.
    case exFAT: return QStringLiteral("exfat");
    case fat32: return QStringLiteral("msdos");
    case apfs: return QStringLiteral("apfs");
    // The disk utility reports HFS+ volumes as "hfs"; "hfs+" never matches.
    case hfsPlus: return QStringLiteral("hfs");
    }
    return {};
}

QString TargetFilesystem::summary() const
{
    switch (m_case) {
    case exFAT:
        return QStringLiteral("Best for USB sticks — works on Mac, Windows, and Linux. No practical file-size limit.");
    case fat32:
        // FAT32 keeps a file's size in 32 bits, so the largest file is 4294967295 bytes.
        return QStringLiteral("Maximum compatibility (old devices), but files 4 GB or larger will NOT copy.");
    case apfs:
        return QStringLiteral("Modern macOS only — best for SSDs staying on Mac. Windows/Linux can't read it.");
    case hfsPlus:
        return QStringLiteral("Older Macs (pre-10.13) and some media players. Windows/Linux can't read it.");
    }
    return {};
}
