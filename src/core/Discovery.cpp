/*
 * Asks the disk tool, through shell commands whose property-list answers are parsed into maps,
 * which drives are attached and what sits on them. driveFromInfo turns one info answer into a
 * USBDrive, and the scan, the single lookup and the check on a picked drive are all built on it,
 * so their fields compare alike. diskHolding matches a path against mount points and then against
 * filesystem devices, and excludeDriveHolding uses its answer to bar the drive that holds the
 * source. No answer is cached: a new call runs its commands again and sees the disks as they are
 * then.
 */
#include "Discovery.h"

#include "DiskRules.h"
#include "Plist.h"
#include "Shell.h"
#include "Texts.h"
#include "ToolQueries.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <sys/types.h>

namespace DiskService {

using namespace ToolQueries;

// Absent keys fall back to defaults rather than fail: size 0, bus USB, media Unknown Drive. With
// media "Flash Disk" and no volume name the drive shows as [Flash Disk]. It comes out eligible
// even when the tool calls it internal; listDrives withdraws that afterwards.
USBDrive driveFromInfo(const QString &id, const QVariantMap &info)
{
    static const QRegularExpression edgeBlanks(QStringLiteral("\\A[ \\t]+|[ \\t]+\\z"));
    const QString volumeName = Plist::string(info, kVolumeName);
    QString media = Plist::string(info, QStringLiteral("MediaName"), QStringLiteral("Unknown Drive"));
    media.remove(edgeBlanks);
    USBDrive drive;
    drive.node = id;
    drive.media = media;
    drive.display = volumeName.isEmpty() ? QLatin1Char('[') + media + QLatin1Char(']') : volumeName;
    drive.sizeBytes = Plist::integer(info, QStringLiteral("Size")).value_or(0);
    drive.proto = Plist::string(info, QStringLiteral("BusProtocol"), QStringLiteral("USB"));
    drive.eligible = true;
    drive.identity = Plist::string(info, DiskRules::kIdentityKey);
    drive.port = Plist::string(info, DiskRules::kPortKey);
    drive.serial = Plist::string(info, DiskRules::kSerialKey);
    return drive;
}

QList<USBDrive> scanDrives()
{
    return listDrives().drives;
}

// One listing gives the identifiers, then one info query describes each disk. A disk whose info
// cannot be read is left out silently, for instance when it is pulled between the two.
DriveScan listDrives(bool withInternal)
{
    QList<USBDrive> drives;
    const ShellResult listing = runShell(QStringLiteral("diskutil list -plist external physical"));
    const auto root = plistRoot(listing.out);
    if (!root) {
        // A cancel is no fault of the tool's.
        if (listing.cancelled)
            return {};
        // The tool's own error text goes first and the exit status fills in when it printed none,
        // so a failed listing does not look like an empty one.
        QString why = listing.err.trimmed();
        if (why.isEmpty())
            why = QStringLiteral("the disk tool gave no list of drives (exit status %1)").arg(listing.code);
        return {{}, why};
    }
    const auto entries = Plist::dicts(*root, kAllDisks);
    // A readable answer without the list counts as no drives, not as a problem.
    if (!entries)
        return drives;
    for (const QVariantMap &entry : *entries) {
        const QString id = Plist::string(entry, kDeviceIdentifier);
        if (id.isEmpty())
            continue;
        const auto info = infoOf(id);
        if (!info)
            continue;
        // A missing Internal key counts as external, so such a drive is offered.
        if (!Plist::boolean(*info, QStringLiteral("Internal")).value_or(false)) {
            drives.append(driveFromInfo(id, *info));
        } else if (withInternal) {
            USBDrive drive = driveFromInfo(id, *info);
            drive.eligible = false;
            drive.excludeReason = QStringLiteral("the disk tool counts it as internal or part of this system");
            drives.append(drive);
        }
    }
    return drives;
}

// The info query takes mount paths as well as nodes, so the identifier in the answer must equal
// the node asked for. An answer without an identifier is taken to be about that node.
std::optional<USBDrive> driveAt(const QString &node)
{
    const auto info = infoOf(node);
    if (!info || Plist::string(*info, kDeviceIdentifier, node) != node)
        return std::nullopt;
    return driveFromInfo(node, *info);
}

namespace {

// "[Class Stick], 16.0 GB" for lines about a drive that changed.
QString nameAndSize(const USBDrive &d) { return d.display + QStringLiteral(", ") + formatBytes(d.sizeBytes); }

QString changeText(const USBDrive &picked, const std::optional<USBDrive> &now)
{
    QString nowText = now ? nameAndSize(*now) : QStringLiteral("nothing attached");
    QString pickedText = nameAndSize(picked);
    if (now && nowText == pickedText) { // two sticks of one kind: only the identity tells them apart
        pickedText += QStringLiteral(", ") + picked.identity;
        nowText += QStringLiteral(", ") + now->identity;
    }
    return QStringLiteral("/dev/") + picked.node + QStringLiteral(" is no longer the drive that was picked (picked: ")
        + pickedText + QStringLiteral("; there now: ") + nowText + QLatin1Char(')');
}

} // namespace

// An unanswered question gives nothing too, just as an unchanged drive does. Code that has to be
// sure the drive is still there must call pickedDriveNow and look for Same.
std::optional<QString> pickedDriveChange(const USBDrive &picked)
{
    QString change;
    const PickedNow now = pickedDriveNow(picked, &change);
    if (now == PickedNow::Gone || now == PickedNow::Other)
        return change;
    return std::nullopt;
}

PickedNow pickedDriveNow(const USBDrive &picked, QString *change)
{
    // Runs the query itself because infoOf keeps just the parsed map and would lose the cancelled
    // and timedOut flags. Without them a query cut short would read as Gone.
    const ShellResult answer = runShell(diskutil(QStringLiteral("info -plist"), picked.node));
    // A question cut short tells nothing about the disk.
    if (answer.cancelled || answer.timedOut)
        return PickedNow::Unknown;
    const auto info = plistRoot(answer.out);
    std::optional<USBDrive> now;
    if (info && Plist::string(*info, kDeviceIdentifier, picked.node) == picked.node)
        now = driveFromInfo(picked.node, *info);
    if (now && DiskRules::sameDisk(picked, *now))
        return PickedNow::Same;
    if (change)
        *change = changeText(picked, now);
    return now ? PickedNow::Other : PickedNow::Gone;
}

std::optional<QString> filesystemType(const QString &mountPath)
{
    // The path travels as one quoted word, so it needs no stripping of quote characters.
    const auto info = infoOf(mountPath);
    if (!info)
        return std::nullopt;
    const auto type = Plist::optString(*info, kFilesystemType);
    if (!type)
        return std::nullopt;
    return type->toLower();
}

QString describeDisk(const QString &node)
{
    QStringList lines;
    // The visitor returns false throughout, because true would end the walk at the first
    // identifier.
    const bool listed = forEachListedInfo(node, [&](const QString &id, const std::optional<QVariantMap> &info) {
        if (!info) {
            lines.append(QStringLiteral("  /dev/") + id + QStringLiteral(": unreadable"));
            return false;
        }
        const QString mount = Plist::string(*info, kMountPoint);
        lines.append(QStringLiteral("  /dev/") + id + QStringLiteral(": fs=")
                     + Plist::string(*info, kFilesystemType, QStringLiteral("?")) + QStringLiteral(" name='")
                     + Plist::string(*info, kVolumeName, QStringLiteral("?")) + QStringLiteral("' mounted=")
                     + (mount.isEmpty() ? QStringLiteral("NO") : mount));
        return false;
    });
    if (!listed)
        return QStringLiteral("  /dev/") + node + QStringLiteral(": no diskutil info available");
    if (lines.isEmpty())
        return QStringLiteral("  /dev/") + node + QStringLiteral(": no partitions seen");
    return lines.join(QLatin1Char('\n'));
}

namespace {

// Where a path leads once links are resolved; the cleaned absolute path when it does not exist.
QString resolvedPath(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// The added slash keeps /mnt/usb2/a from counting as below /mnt/usb. A folder that already ends in
// one, such as /, is used as it is.
bool isAtOrBelow(const QString &path, const QString &folder)
{
    if (path == folder)
        return true;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

// The device of the filesystem mounted at `mount`, when a filesystem is mounted
// there (a plain folder, as on the simulated bay, shares its parent's device).
std::optional<dev_t> mountedDevice(const QString &mount)
{
    struct stat here {};
    struct stat parent {};
    const QByteArray m = QFile::encodeName(mount);
    if (::stat(m.constData(), &here) != 0 || ::stat((m + "/..").constData(), &parent) != 0)
        return std::nullopt;
    if (here.st_dev == parent.st_dev)
        return std::nullopt;
    return here.st_dev;
}

} // namespace

std::optional<QString> diskHolding(const QString &path, const QStringList &disks)
{
    const QString target = resolvedPath(path);
    struct stat st {};
    const bool haveDevice = ::stat(QFile::encodeName(target).constData(), &st) == 0;
    // The root mount is passed over, since absolute paths all lie below / and would match it.
    auto holds = [&](const QString &, const std::optional<QVariantMap> &info) {
        const QString mount = info ? Plist::string(*info, kMountPoint) : QString();
        if (!isRealMount(mount))
            return false;
        if (isAtOrBelow(target, resolvedPath(mount)))
            return true;
        // Catches a path that reaches the volume by another mount, where the texts of the two
        // paths do not match.
        const auto dev = haveDevice ? mountedDevice(mount) : std::nullopt;
        return dev && *dev == st.st_dev;
    };
    for (const QString &disk : disks) {
        bool held = false;
        // The walk's return value tells whether the listing was readable, not whether the path was
        // found, hence the separate flag. Without a listing the disk's own info is the last
        // resort.
        if (!forEachListedInfo(disk, [&](const QString &id, const std::optional<QVariantMap> &info) {
                held = holds(id, info);
                return held;
            }))
            held = holds(disk, infoOf(disk));
        if (held)
            return disk;
    }
    return std::nullopt;
}

void excludeDriveHolding(QList<USBDrive> &drives, const QString &path)
{
    if (path.isEmpty() || drives.isEmpty())
        return;
    QStringList nodes;
    for (const USBDrive &d : std::as_const(drives))
        nodes << d.node;
    const auto holder = diskHolding(path, nodes);
    if (!holder)
        return;
    for (USBDrive &d : drives) {
        if (d.node == *holder) {
            d.eligible = false;
            d.excludeReason = QStringLiteral("Holds the source folder");
        }
    }
}

} // namespace DiskService
