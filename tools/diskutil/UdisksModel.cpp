/*
 * Turns the objects udisks publishes into one record per whole drive shown, with its partitions,
 * the devices stacked on them and the reason it counts as internal. readDisks first marks the
 * protected blocks and maps what is built on what, then walks the blocks again and fills each Disk
 * from those maps, so its passes must keep their order. The small readers at the top give a
 * missing property a plain default, which spares the passes many presence checks. fromBusctlJson
 * builds the same Objects map from recorded JSON, with the value types those readers expect.
 */
#include "UdisksModel.h"

#include "DiskRules.h"
#include "Formats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace Udisks {

namespace {

// D-Bus has no null object path, so udisks writes "/" where a property refers to nothing. path()
// returns it for a missing property too, and one comparison covers both cases.
const QString kNoObject = QStringLiteral("/");

// An absent key reads as an empty string, false or 0 in these three. Code that must tell absent
// from false has to ask contains first, as readDisks does for MediaAvailable.
QString str(const QVariantMap &m, const char *key) { return m.value(QLatin1String(key)).toString(); }
bool flag(const QVariantMap &m, const char *key) { return m.value(QLatin1String(key)).toBool(); }
qint64 number(const QVariantMap &m, const char *key) { return m.value(QLatin1String(key)).toLongLong(); }

QString path(const QVariantMap &m, const char *key)
{
    const QString p = str(m, key);
    return p.isEmpty() ? kNoObject : p;
}

QStringList mountPointsOf(const Interfaces &ifaces)
{
    QStringList out;
    const auto fs = ifaces.find(kFilesystem);
    if (fs == ifaces.end())
        return out;
    const QVariant v = fs->value(QStringLiteral("MountPoints"));
    QByteArrayList raw;
    // The list may come as a QByteArrayList or as a list of single variants. Both forms are read,
    // and the contains test further down drops a place that arrives by both.
    if (v.canConvert<QByteArrayList>())
        raw = v.value<QByteArrayList>();
    for (const QVariant &item : v.toList())
        raw.append(item.toByteArray());
    for (QByteArray b : std::as_const(raw)) {
        // udisks ends byte-string paths with a NUL: "/boot\0" becomes "/boot", the form
        // protectedMounts is compared with. An entry of nothing but NULs shrinks to empty and is
        // dropped.
        while (b.endsWith('\0'))
            b.chop(1);
        if (!b.isEmpty() && !out.contains(QString::fromUtf8(b)))
            out.append(QString::fromUtf8(b));
    }
    return out;
}

// The named bus is tested before the kernel name, so a USB drive is USB whatever it is called.
// Without a telling bus the name decides: nvme0n1 gives PCI-Express, vda gives Virtio, and what
// fits no test ends as SATA.
QString busProtocol(const QString &bus, const QString &id)
{
    if (bus == u"usb")
        return QStringLiteral("USB");
    if (bus == u"sdio" || id.startsWith(u"mmcblk"))
        return QStringLiteral("Secure Digital");
    if (bus == u"ieee1394")
        return QStringLiteral("FireWire");
    if (id.startsWith(u"nvme"))
        return QStringLiteral("PCI-Express");
    if (id.startsWith(u"vd"))
        return QStringLiteral("Virtio");
    return QStringLiteral("SATA");
}

bool identifierLess(const QString &a, const QString &b)
{
    // sdz before sdaa: shorter names of the same kind come first.
    auto kind = [](const QString &s) {
        // At most two leading letters count, so sdz and sdaa are both of kind "sd" and their
        // lengths, 3 and 4, decide. Text order matters last, among names of one kind and length.
        qsizetype i = 0;
        while (i < s.size() && s[i].isLetter())
            ++i;
        return s.left(std::min<qsizetype>(i, 2));
    };
    const QString ka = kind(a), kb = kind(b);
    if (ka != kb)
        return ka < kb;
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// Fills what a block's own filesystem says.
void readVolume(DiskEntry &e, const QVariantMap &block, const QStringList &mounts)
{
    // Every block has one, filesystem or not: a blank stick's descriptor is checked against it.
    e.deviceNumber = block.value(QStringLiteral("DeviceNumber")).toULongLong();
    // An encrypted, RAID, swap or blank block stops here: its volume name, type, UUID and
    // mountPoint keep their defaults.
    if (str(block, "IdUsage") != u"filesystem")
        return;
    const QString idType = str(block, "IdType");
    e.fsType = DiskRules::platformFsType(idType);
    const QString version = str(block, "IdVersion");
    // Version "FAT16" gives "MS-DOS FAT16"; a version that is absent or does not start with FAT is
    // shown as FAT32.
    if (idType == u"vfat")
        e.fsName = version.startsWith(u"FAT") ? QStringLiteral("MS-DOS ") + version : QStringLiteral("MS-DOS FAT32");
    else if (Formats::isKnownType(e.fsType))
        e.fsName = Formats::fromType(e.fsType).name;
    else
        e.fsName = idType;
    e.volumeName = str(block, "IdLabel");
    // HFS+ keeps names decomposed, and blkid hands them on so; the name was
    // typed composed, and is compared as typed.
    if (idType == u"hfsplus")
        e.volumeName = e.volumeName.normalized(QString::NormalizationForm_C);
    e.volumeUuid = str(block, "IdUUID").toUpper();
    // The first place stands for the volume, or "" when there is none; the full list travels in
    // BlockRef::mountPoints.
    e.mountPoint = mounts.value(0);
}

// A partition or a device built on `disk`: it shares the drive's facts.
DiskEntry childOf(const DiskEntry &disk, const QVariantMap &block)
{
    // Size, content and UUIDs differ from child to child and are left to the caller. internal is
    // left as well, because readDisks settles it only after looking at the children.
    DiskEntry e;
    e.id = kernelName(block.value(QStringLiteral("Device")).toByteArray());
    e.parentWholeDisk = disk.id;
    e.removable = disk.removable;
    e.ejectable = disk.ejectable;
    e.externalBus = disk.externalBus;
    e.mediaName = disk.mediaName;
    e.busProtocol = disk.busProtocol;
    return e;
}

// Reads the volume on a child's block into `e`; where udisks keeps the child.
BlockRef readChild(DiskEntry &e, const QString &object, const Interfaces &ifaces)
{
    const QVariantMap block = ifaces.value(kBlock);
    const QStringList mounts = mountPointsOf(ifaces);
    readVolume(e, block, mounts);
    // The values follow the member order of BlockRef, so reordering that struct means changing
    // this list and the one for disk.whole. readVolume has to run first because it sets
    // e.mountPoint, which stays empty when the usage is not filesystem, while mounts is passed on
    // as read.
    return {e.id, object, QString(), e.mountPoint, mounts, ifaces.contains(kFilesystem),
            ifaces.contains(kSwapspace) && flag(ifaces.value(kSwapspace), "Active"), str(block, "IdUsage")};
}

} // namespace

// readDisks compares these as whole strings: /var does not cover a separate disk mounted at
// /var/log, which needs its own entry in the facts.
QStringList systemMountPoints()
{
    return {QStringLiteral("/"),    QStringLiteral("/boot"), QStringLiteral("/boot/efi"),
            QStringLiteral("/usr"), QStringLiteral("/var"),  QStringLiteral("/home")};
}

QString usbPortOfSysPath(const QString &path)
{
    QString found;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // There is no break on a match: behind a hub both 2-1 and 2-1.3 fit, and the later, deeper
        // one is the port of the device itself.
        if (DiskRules::isUsbPortPath(part))
            found = part;
    }
    return found;
}

QString kernelName(const QByteArray &device)
{
    QByteArray d = device;
    const qsizetype nul = d.indexOf('\0');
    if (nul >= 0)
        d.truncate(nul);
    QString name = QString::fromUtf8(d);
    // Only the prefix goes, so /dev/mapper/x becomes mapper/x. An absent Device property ends as
    // an empty name, and readDisks skips a whole disk without a name.
    if (name.startsWith(u"/dev/"))
        name = name.mid(5);
    return name;
}

QString partitionContent(const QString &tableType, const QString &partitionType)
{
    // The keys below are lower case, so 0x0C finds DOS_FAT_32 only after this step. An unknown GPT
    // type comes back in upper case; other unknown types come back as given.
    const QString t = partitionType.toLower();
    if (tableType == u"gpt") {
        static const QMap<QString, QString> names{
            {QStringLiteral("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"), QStringLiteral("Microsoft Basic Data")},
            {QStringLiteral("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"), QStringLiteral("EFI")},
            {QStringLiteral("0fc63daf-8483-4772-8e79-3d69d8477de4"), QStringLiteral("Linux Filesystem")},
            {QStringLiteral("0657fd6d-a4ab-43c4-84e5-0933c84b4f4f"), QStringLiteral("Linux Swap")},
            {QStringLiteral("7c3457ef-0000-11aa-aa11-00306543ecac"), QStringLiteral("Apple_APFS")},
            {QStringLiteral("48465300-0000-11aa-aa11-00306543ecac"), QStringLiteral("Apple_HFS")},
        };
        return names.value(t, partitionType.toUpper());
    }
    if (tableType == u"dos") {
        static const QMap<QString, QString> names{
            {QStringLiteral("0x0b"), QStringLiteral("DOS_FAT_32")}, {QStringLiteral("0x0c"), QStringLiteral("DOS_FAT_32")},
            {QStringLiteral("0x06"), QStringLiteral("DOS_FAT_16")}, {QStringLiteral("0x0e"), QStringLiteral("DOS_FAT_16")},
            {QStringLiteral("0x07"), QStringLiteral("Windows_NTFS")}, {QStringLiteral("0x83"), QStringLiteral("Linux")},
            {QStringLiteral("0x82"), QStringLiteral("Linux_Swap")}, {QStringLiteral("0xef"), QStringLiteral("EFI")},
        };
        return names.value(t, partitionType);
    }
    return partitionType;
}

// Protection is marked from a mounted or swapping block downwards, while each listed drive gathers
// upwards what is built on it. The two meet in protectedBlocks, and one protected block found on a
// drive makes the whole drive internal.
QList<Disk> readDisks(const Objects &objects, const SystemFacts &facts)
{
    // Blocks that hold a protected place, directly or under an encryption layer.
    QSet<QString> protectedBlocks; // object paths
    // Holds the first reason found for a block; later ones do not replace it.
    QMap<QString, QString> reasonOf;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        const auto block = it->find(kBlock);
        if (block == it->cend())
            continue;
        QString reason;
        for (const QString &m : mountPointsOf(*it)) {
            if (facts.protectedMounts.contains(m)) {
                reason = QStringLiteral("it holds %1, which the running system uses").arg(m);
                break;
            }
        }
        if (reason.isEmpty() && it->contains(kSwapspace) && flag(it->value(kSwapspace), "Active"))
            reason = QStringLiteral("it holds an active swap area");
        if (reason.isEmpty() && facts.protectedDevices.contains(kernelName(block->value(QStringLiteral("Device")).toByteArray())))
            reason = QStringLiteral("it holds a part of the running system");
        if (reason.isEmpty())
            continue;
        // Follow cleartext devices down to what they are stored on.
        QString p = it.key();
        // With / mounted on cleartext dm-0 stored on sdb1, the first round marks dm-0 and the
        // second sdb1, both with the same reason. The walk ends at "/" or at an object udisks does
        // not list, and the limit of 8 ends it should the references form a circle.
        for (int depth = 0; depth < 8 && p != kNoObject && objects.contains(p); ++depth) {
            protectedBlocks.insert(p);
            if (!reasonOf.contains(p))
                reasonOf.insert(p, reason);
            p = path(objects.value(p).value(kBlock), "CryptoBackingDevice");
        }
    }

    // What is built on each block: cleartext on its encrypted volume, RAID
    // arrays on their members, LVM logical volumes on their group's members.
    QMap<QString, QStringList> builtOn; // block object -> block objects built on it
    // Members are collected in a pass of their own, because an array's or volume's block may come
    // before its members in path order and the next loop needs the complete lists.
    QMap<QString, QStringList> raidMembers, groupMembers;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        const QVariantMap b = it->value(kBlock);
        if (path(b, "MDRaidMember") != kNoObject)
            raidMembers[path(b, "MDRaidMember")].append(it.key());
        if (it->contains(kPhysicalVolume))
            groupMembers[path(it->value(kPhysicalVolume), "VolumeGroup")].append(it.key());
    }
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        if (!it->contains(kBlock))
            continue;
        const QVariantMap b = it->value(kBlock);
        if (path(b, "CryptoBackingDevice") != kNoObject)
            builtOn[path(b, "CryptoBackingDevice")].append(it.key());
        if (path(b, "MDRaid") != kNoObject) {
            for (const QString &member : raidMembers.value(path(b, "MDRaid")))
                builtOn[member].append(it.key());
        }
        if (path(b, "LogicalVolume") != kNoObject) {
            // The block names its LogicalVolume object, and that names the group. The volume is
            // then entered under every member of the group, whichever of them holds its data.
            const QString group = path(objects.value(path(b, "LogicalVolume")).value(kLogicalVolume), "VolumeGroup");
            for (const QString &member : groupMembers.value(group))
                builtOn[member].append(it.key());
        }
    }
    auto stackedOn = [&](const QStringList &bases) {
        QStringList out;
        QStringList todo = bases;
        // Works breadth first, so nearer layers come out first: sdb1 yields dm-0 (cleartext), then
        // dm-1 (a volume on dm-0). A child already in out or among the bases is not queued again,
        // which keeps shared layers single and ends circles. The limit of 64 is tested between
        // bases, so one base's children may carry the list past it.
        while (!todo.isEmpty() && out.size() < 64) {
            for (const QString &child : builtOn.value(todo.takeFirst())) {
                if (!out.contains(child) && !bases.contains(child)) {
                    out.append(child);
                    todo.append(child);
                }
            }
        }
        return out;
    };

    // Partitions by the object of their table.
    QMap<QString, QList<QString>> partitionsOf;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        if (it->contains(kBlock) && it->contains(kPartition))
            partitionsOf[path(it->value(kPartition), "Table")].append(it.key());
    }

    QList<Disk> out;
    QSet<QString> drivesSeen;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        const Interfaces &ifaces = *it;
        if (!ifaces.contains(kBlock) || ifaces.contains(kPartition) || ifaces.contains(kLoop))
            continue;
        const QVariantMap block = ifaces.value(kBlock);
        const QString drivePath = path(block, "Drive");
        // RAID arrays and logical volumes that have no drive of their own drop out here and appear
        // under their members' disks instead.
        if (drivePath == kNoObject || flag(block, "HintIgnore") || !objects.value(drivePath).contains(kDrive))
            continue;
        if (!str(block, "CryptoBackingDevice").isEmpty() && path(block, "CryptoBackingDevice") != kNoObject)
            continue;
        const QVariantMap drive = objects.value(drivePath).value(kDrive);
        const qint64 size = number(block, "Size");
        // An empty card reader is skipped by its size or by MediaAvailable; a drive that lacks
        // that property counts as having media.
        if (size <= 0 || (drive.contains(QStringLiteral("MediaAvailable")) && !flag(drive, "MediaAvailable")))
            continue;
        if (drivesSeen.contains(drivePath))
            continue; // a second path to the same drive
        // The drive is marked only after the size and media tests, so a block skipped by them does
        // not keep a usable second path from being listed.
        drivesSeen.insert(drivePath);

        Disk disk;
        DiskEntry &d = disk.entry;
        d.id = kernelName(block.value(QStringLiteral("Device")).toByteArray());
        if (d.id.isEmpty())
            continue;
        d.wholeDisk = true;
        d.parentWholeDisk = d.id;
        const QString bus = str(drive, "ConnectionBus");
        d.externalBus = bus == u"usb";
        d.removable = flag(drive, "MediaRemovable") || flag(drive, "Removable");
        d.ejectable = flag(drive, "Ejectable") || flag(drive, "CanPowerOff");
        // The outer trim removes the joining space when vendor or model is blank.
        d.mediaName = (str(drive, "Vendor").trimmed() + QLatin1Char(' ') + str(drive, "Model").trimmed()).trimmed();
        d.busProtocol = busProtocol(bus, d.id);
        d.size = size;
        d.serial = str(drive, "Serial").trimmed();
        d.port = facts.usbPorts.value(d.id);
        // Serials are often blank or shared by a whole batch of sticks; the
        // kernel's sequence number tells one attachment from the next.
        d.identity = QStringLiteral("diskseq %1, serial \"%2\", model \"%3\", %4 bytes")
                         .arg(facts.diskSequence.value(d.id, QStringLiteral("?")), str(drive, "Serial"),
                              d.mediaName)
                         .arg(size);
        const QString tableType = ifaces.contains(kPartitionTable) ? str(ifaces.value(kPartitionTable), "Type")
                                                                   : QString();
        if (tableType == u"gpt")
            d.content = QStringLiteral("GUID_partition_scheme");
        else if (tableType == u"dos")
            d.content = QStringLiteral("FDisk_partition_scheme");
        else if (!tableType.isEmpty())
            d.content = tableType;
        const QStringList wholeMounts = mountPointsOf(ifaces);
        readVolume(d, block, wholeMounts);

        disk.whole = {d.id,
                      it.key(),
                      drivePath,
                      d.mountPoint,
                      wholeMounts,
                      ifaces.contains(kFilesystem),
                      ifaces.contains(kSwapspace) && flag(ifaces.value(kSwapspace), "Active"),
                      str(block, "IdUsage")};

        // The first reason that fits is kept. The bus comes first, so a card in a built-in sdio
        // reader is internal even when udisks calls it removable.
        if (!d.externalBus)
            disk.internalReason = QStringLiteral("it is not on a USB bus");
        else if (flag(block, "HintSystem"))
            disk.internalReason = QStringLiteral("udisks counts it as a system disk");
        else if (protectedBlocks.contains(it.key()))
            disk.internalReason = reasonOf.value(it.key());

        QList<QString> parts = partitionsOf.value(it.key());
        // The map orders object paths as text, which would put sdb10 before sdb2, so the partition
        // number decides.
        std::sort(parts.begin(), parts.end(), [&](const QString &a, const QString &b) {
            return number(objects.value(a).value(kPartition), "Number") <
                   number(objects.value(b).value(kPartition), "Number");
        });
        for (const QString &pp : std::as_const(parts)) {
            const Interfaces &pi = objects[pp];
            const QVariantMap pb = pi.value(kBlock);
            const QVariantMap part = pi.value(kPartition);
            if (flag(pb, "HintIgnore"))
                continue;
            DiskEntry e = childOf(d, pb);
            e.content = partitionContent(tableType, str(part, "Type"));
            // The partition table's size is preferred; the block's own size steps in when that is
            // 0 or absent.
            e.size = number(part, "Size") > 0 ? number(part, "Size") : number(pb, "Size");
            e.diskUuid = str(part, "UUID").toUpper();
            // readChild also fills the volume fields of e, so it must run before e is copied into
            // d.partitions.
            disk.partitions.append(readChild(e, pp, pi));
            d.partitions.append(e);
            if (disk.internalReason.isEmpty() && protectedBlocks.contains(pp))
                disk.internalReason = reasonOf.value(pp);
        }

        // Takes parts rather than disk.partitions, so devices built on a partition skipped for
        // HintIgnore are still found.
        QStringList own{it.key()};
        own.append(parts);
        for (const QString &sp : stackedOn(own)) {
            const Interfaces &si = objects[sp];
            const QVariantMap sb = si.value(kBlock);
            DiskEntry e = childOf(d, sb);
            // builtOn is filled from three sources only, so a block that is neither cleartext nor
            // an array must be a logical volume.
            e.content = path(sb, "CryptoBackingDevice") != kNoObject ? QStringLiteral("Linux_Crypto_Cleartext")
                      : path(sb, "MDRaid") != kNoObject                ? QStringLiteral("Linux_RAID")
                                                                       : QStringLiteral("Linux_LVM");
            e.size = number(sb, "Size");
            disk.stacked.append(readChild(e, sp, si));
            d.stacked.append(e);
            // This catches what the downward walk does not follow. With / on a logical volume
            // whose member is sdb1, that walk marks only the volume, and sdb becomes internal
            // here.
            if (disk.internalReason.isEmpty() && protectedBlocks.contains(sp))
                disk.internalReason = reasonOf.value(sp);
        }

        // Any child may have supplied the reason, so the flag is set only now, and on the copies
        // already in d's lists, before the disk itself is copied into out.
        d.internal = !disk.internalReason.isEmpty();
        for (DiskEntry &e : d.partitions)
            e.internal = d.internal;
        for (DiskEntry &e : d.stacked)
            e.internal = d.internal;
        out.append(disk);
    }
    // Path order would put sdaa before sdb.
    std::sort(out.begin(), out.end(), [](const Disk &a, const Disk &b) { return identifierLess(a.entry.id, b.entry.id); });
    return out;
}

// ---- busctl's JSON ------------------------------------------------------------------

namespace {

QVariant fromTyped(const QString &type, const QJsonValue &data)
{
    if (type == u"ay") {
        QByteArray b;
        for (const QJsonValue &v : data.toArray())
            b.append(char(v.toInt()));
        return b;
    }
    // Stored as a real QByteArrayList, the type mountPointsOf asks for first.
    if (type == u"aay") {
        QByteArrayList list;
        for (const QJsonValue &item : data.toArray())
            list.append(fromTyped(QStringLiteral("ay"), item).toByteArray());
        return QVariant::fromValue(list);
    }
    if (type == u"as" || type == u"ao") {
        QStringList list;
        for (const QJsonValue &v : data.toArray())
            list.append(v.toString());
        return list;
    }
    if (type == u"b")
        return data.toBool();
    if (type == u"s" || type == u"o" || type == u"g")
        return data.toString();
    if (type == u"d")
        return data.toDouble();
    // A JSON number passes through a double, exact up to 2^53, while one written as a string keeps
    // all its digits up to the qint64 range and reads as 0 beyond it. The length test is needed
    // because contains looks for a substring and would accept an empty type.
    if (type.size() == 1 && QStringLiteral("ynqiuxt").contains(type))
        return data.isString() ? data.toString().toLongLong() : qint64(data.toDouble());
    // Other signatures keep their JSON shape, including the type and data wrappers of variants
    // nested inside.
    return data.toVariant();
}

} // namespace

std::optional<Objects> fromBusctlJson(const QByteArray &json, QString *error)
{
    // error may be null, and it is written only on failure.
    auto fail = [&](const QString &why) -> std::optional<Objects> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (doc.isNull())
        return fail(pe.errorString());
    // Valid JSON that is not an object gives an empty object here and is refused by the type test
    // that follows.
    const QJsonObject top = doc.object();
    if (!top.value(QStringLiteral("type")).toString().startsWith(u"a{oa{sa{sv}}}"))
        return fail(QStringLiteral("not a GetManagedObjects answer"));
    const QJsonArray args = top.value(QStringLiteral("data")).toArray();
    // data lists the method's return values, and the object map is the first. An empty map is
    // accepted and gives an empty Objects, which differs from nothing.
    if (args.isEmpty() || !args.first().isObject())
        return fail(QStringLiteral("no objects in the answer"));
    Objects out;
    const QJsonObject objects = args.first().toObject();
    for (auto o = objects.begin(); o != objects.end(); ++o) {
        Interfaces ifaces;
        const QJsonObject io = o.value().toObject();
        for (auto i = io.begin(); i != io.end(); ++i) {
            QVariantMap props;
            const QJsonObject po = i.value().toObject();
            for (auto p = po.begin(); p != po.end(); ++p) {
                const QJsonObject typed = p.value().toObject();
                // Each property is wrapped as {"type":"t","data":512}; fromTyped needs the type,
                // since the JSON alone does not tell a byte string from a list of numbers.
                props.insert(p.key(), fromTyped(typed.value(QStringLiteral("type")).toString(),
                                                typed.value(QStringLiteral("data"))));
            }
            ifaces.insert(i.key(), props);
        }
        out.insert(o.key(), ifaces);
    }
    return out;
}

} // namespace Udisks
