#pragma once

#include "Types.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// Rules about disks, volume names and filesystems that the wizard, the engine
// and every backend of our disk utility must apply alike. Pure: nothing here
// runs a command.
namespace DiskRules {

// ---- volume names ---------------------------------------------------------

// Whether FAT's formatter can write this character into a volume name: one
// byte a character, printable ASCII only with the formatter this system has,
// less the few a FAT directory entry forbids.
[[nodiscard]] bool fatCanWrite(char32_t ch);

// The name as HFS+ keeps it in its catalog: canonically decomposed (by Unicode
// 3.2's mappings, close to the frozen table Macs use), except the spans HFS+
// leaves whole: U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF.
[[nodiscard]] QString hfsStoredName(const QString &name);

// Why `name` cannot be the name of a fresh `fs` volume, or nothing when it can:
// FAT32 11 bytes it can write, exFAT 11 UTF-16 units, APFS 255, HFS+ 255
// once decomposed and no ":" (a Mac's path separator there); no control
// characters anywhere.
[[nodiscard]] std::optional<QString> volumeNameProblem(const QString &name, TargetFilesystem fs);

// How much of a name the filesystem holds, in its own units (HFS+: decomposed).
[[nodiscard]] qsizetype volumeNameLength(const QString &name, TargetFilesystem fs);
[[nodiscard]] qsizetype volumeNameLimit(TargetFilesystem fs);
[[nodiscard]] QString volumeNameUnit(TargetFilesystem fs); // "bytes", "UTF-16 units"

// ---- filesystem names -----------------------------------------------------

// The type Linux tools report (vfat, exfat, hfsplus, apfs) as the platform
// tool reports it (msdos, exfat, hfs, apfs); other types pass unchanged.
[[nodiscard]] QString platformFsType(const QString &linuxType);
// The reverse, for formatters: msdos -> vfat, hfs -> hfsplus.
[[nodiscard]] QString linuxFsType(const QString &platformType);
// The target a platform type (as volumeType gives it, or "hfs") stands for.
[[nodiscard]] std::optional<TargetFilesystem> fromPlatformType(const QString &platformType);

// ---- disks ----------------------------------------------------------------

// The property-list key under which our disk utility gives a whole disk's
// identity: it differs for another disk and for the same one attached again.
inline const QString kIdentityKey = QStringLiteral("QuillmereIdentity");

// Keys under which `info` gives a whole USB disk's port path (the chain of
// hub ports from the host controller, "2-1.3") and its serial number.
inline const QString kPortKey = QStringLiteral("QuillmerePortPath");
inline const QString kSerialKey = QStringLiteral("QuillmereSerialNumber");
// The key under which `info` gives a mounted volume's device number (the
// st_dev of everything on it), where the backend knows it.
inline const QString kDeviceNumberKey = QStringLiteral("QuillmereDeviceNumber");
// Whether a text is shaped like a USB port path: bus, then hub ports ("2-1.3").
[[nodiscard]] bool isUsbPortPath(const QString &text);

// The key under which a listing's whole disk names the devices built on it
// (unlocked encryption, LVM, RAID): volumes there live on that disk too.
inline const QString kStackedKey = QStringLiteral("QuillmereStackedVolumes");

// Whether the disk seen now is the one that was picked. By identity where the
// disk tool gives one; a tool without identities leaves only name and size.
[[nodiscard]] bool sameDisk(const USBDrive &picked, const USBDrive &now);

// Every identifier of one entry of a listing's "AllDisksAndPartitions", in
// the order a description shows them: its partitions, its APFS volumes, what
// is built on it, then the entry itself.
[[nodiscard]] QStringList identifiersOf(const QVariantMap &listEntry);

} // namespace DiskRules
