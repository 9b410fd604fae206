#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

// The disk tool's answers as the drive discovery and the volume searches read
// them; for those two units only.
namespace DiskService::ToolQueries {

// A disk-utility command with one outside word, quoted where it needs it.
[[nodiscard]] QString diskutil(const QString &verb, const QString &word);
// "diskutil info -plist" of an identifier or mount point, or nothing.
[[nodiscard]] std::optional<QVariantMap> infoOf(const QString &identifierOrPath);
// A mount point other than the root of the system.
[[nodiscard]] bool isRealMount(const QString &mountPoint);

inline const QString kAllDisks = QStringLiteral("AllDisksAndPartitions");
inline const QString kDeviceIdentifier = QStringLiteral("DeviceIdentifier");
inline const QString kMountPoint = QStringLiteral("MountPoint");
inline const QString kFilesystemType = QStringLiteral("FilesystemType");
inline const QString kVolumeName = QStringLiteral("VolumeName");
inline const QString kPartitions = QStringLiteral("Partitions");
inline const QString kApfsVolumes = QStringLiteral("APFSVolumes");

// What the volume searches compare: mount path, lower-cased type, volume name.
struct VolumeFacts {
    QString mount;
    QString type;
    QString name;
};
[[nodiscard]] VolumeFacts volumeFacts(const QVariantMap &info);

// Depth first: an entry's identifier, then its partitions' and volumes'.
void collectIdentifiers(const QVariantMap &entry, QStringList &out);

// Runs "diskutil list -plist" (with `target`, when given) and hands every
// identifier it names, in DiskRules::identifiersOf order, to `visit` until
// that returns true. Whether the listing could be read.
bool forEachListed(const QString &target, const std::function<bool(const QString &)> &visit);
// The same, with each identifier's "diskutil info -plist" (nothing when unreadable).
bool forEachListedInfo(const QString &target,
                       const std::function<bool(const QString &, const std::optional<QVariantMap> &)> &visit);

// A volume belongs to `disk` when the disk is its parent, or when it sits in
// an APFS container whose physical store is a partition of the disk.
[[nodiscard]] bool livesOn(const QVariantMap &volumeInfo, const QString &disk);

} // namespace DiskService::ToolQueries
