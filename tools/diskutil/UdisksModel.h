#pragma once

#include "DiskBackend.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// udisks2's view of the machine, read into the records our disk utility shows.
// Pure: it takes udisks' managed objects as plain Qt values (object paths as
// strings, byte arrays as QByteArray, arrays of byte arrays as QByteArrayList)
// plus what the kernel says about system places, and decides nothing by
// talking to anyone.
namespace Udisks {

inline const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");
inline const QString kDrive = QStringLiteral("org.freedesktop.UDisks2.Drive");
inline const QString kPartition = QStringLiteral("org.freedesktop.UDisks2.Partition");
inline const QString kPartitionTable = QStringLiteral("org.freedesktop.UDisks2.PartitionTable");
inline const QString kFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
inline const QString kLoop = QStringLiteral("org.freedesktop.UDisks2.Loop");
inline const QString kSwapspace = QStringLiteral("org.freedesktop.UDisks2.Swapspace");
inline const QString kManager = QStringLiteral("org.freedesktop.UDisks2.Manager");
inline const QString kLogicalVolume = QStringLiteral("org.freedesktop.UDisks2.LogicalVolume");
inline const QString kPhysicalVolume = QStringLiteral("org.freedesktop.UDisks2.PhysicalVolume");
inline const QString kJob = QStringLiteral("org.freedesktop.UDisks2.Job");
inline const QString kJobsPath = QStringLiteral("/org/freedesktop/UDisks2/jobs/");

using Interfaces = QMap<QString, QVariantMap>; // interface name -> its properties
using Objects = QMap<QString, Interfaces>;      // object path -> its interfaces

// Mount points whose disk is part of the running system, whatever its bus.
[[nodiscard]] QStringList systemMountPoints();

// What the kernel says beyond udisks' answer.
struct SystemFacts {
    // Mount points whose disk must be treated as internal: the system places
    // plus those holding this program, its caller and the source folder.
    QStringList protectedMounts = systemMountPoints();
    // Kernel names of block devices that hold such a mount or an active swap
    // area, also through device-mapper, RAID or encryption layers.
    QSet<QString> protectedDevices;
    // The kernel's sequence number of each whole disk by kernel name: it
    // rises with every disk attached, so a stick plugged in again differs.
    QHash<QString, QString> diskSequence;
    // The USB port path ("2-1.3") of each whole disk on USB, by kernel name.
    QHash<QString, QString> usbPorts;
};

// The USB port path of the device a sysfs path leads through: the last
// component shaped like "2-1.3" (bus, then the hub ports), "" when none.
// /sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.3/2-1.3:1.0/host6/… -> "2-1.3"
[[nodiscard]] QString usbPortOfSysPath(const QString &path);

// One whole disk (or partition) with where udisks keeps it, for the commands
// that change it.
struct BlockRef {
    QString id;         // sdb, sdb1
    QString blockPath;  // its udisks object
    QString drivePath;  // the Drive object ("" for partitions)
    QString mountPoint; // "" when not mounted
    QStringList mountPoints;
    bool hasFilesystem = false;
    bool swapActive = false;
    QString usage;      // IdUsage: filesystem, crypto, other, ""
};

struct Disk {
    DiskEntry entry;
    BlockRef whole;
    QList<BlockRef> partitions;
    // Block devices built on the disk: cleartext of its encrypted partitions,
    // LVM logical volumes and RAID arrays it is a member of, and so on up.
    QList<BlockRef> stacked;
    QString internalReason; // why the disk counts as internal; "" when it is not

    // Everything the disk holds: the whole disk, its partitions, then what is built on them.
    [[nodiscard]] QList<BlockRef> blocks() const
    {
        QList<BlockRef> out{whole};
        out.append(partitions);
        out.append(stacked);
        return out;
    }
};

// The whole disks the tool shows, in identifier order (sda before sdb, sdz
// before sdaa): every block backed by a drive, except loop devices, blocks
// udisks asks to ignore and drives without media.
[[nodiscard]] QList<Disk> readDisks(const Objects &objects, const SystemFacts &facts);

// Names as the tool reports them.
[[nodiscard]] QString kernelName(const QByteArray &device); // "/dev/sdb\0" -> "sdb"
[[nodiscard]] QString partitionContent(const QString &tableType, const QString &partitionType);

// busctl's JSON answer to GetManagedObjects (--json=short or pretty), as
// recorded in the test bed; nothing when it is not such an answer.
[[nodiscard]] std::optional<Objects> fromBusctlJson(const QByteArray &json, QString *error = nullptr);

} // namespace Udisks
