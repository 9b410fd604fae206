/*
 * Carries out a disk utility command line against a backend made by the caller's factory, and
 * returns the exit status. run picks a command by its verb; the command checks its arguments,
 * reads the disk list through lookAtDisks (all but listFilesystems do) and resolves the disk
 * argument to a record in that list. Records travel as pointers into the list, so it must outlive
 * them. Apart from canOpen, commands that name a disk compare it with the identity expected by the
 * environment before going on. Results go to p.out, refusals and errors to p.err.
 */
#include "Cli.h"

#include "CapacityProbe.h"
#include "DiskRules.h"
#include "DiskService.h"
#include "Identifiers.h"
#include "Plist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#endif

// The message describes the disk as it is now, beside the identity that was expected, so the
// reader can tell which one has taken the identifier.
QString notTheExpectedDisk(const DiskEntry &now, const QString &expectedIdentity, const QString &verb)
{
    const QString size = now.size ? QStringLiteral("%1 bytes").arg(*now.size) : QStringLiteral("no size");
    // All values go into one arg call, which fills the places in a single pass: a media name that
    // contains "%4" is printed as it is and not filled in again.
    return QStringLiteral("%1 refused: /dev/%2 is not the disk that was picked; it now holds %3 (%4), identity \"%5\" "
                          "where \"%6\" was expected. Nothing was written.")
        .arg(verb, now.id, now.mediaName, size, now.identity, expectedIdentity);
}

// Only words the message; whether a password would have helped is for the caller to find out and
// pass in.
QString notAllowedToOpen(const QString &disk, bool passwordWanted)
{
    return passwordWanted ? QStringLiteral("Not allowed to open /dev/%1 without an administrator's password").arg(disk)
                          : QStringLiteral("Not allowed to open /dev/%1").arg(disk);
}

namespace Cli {

namespace {

// The options of list that narrow the output. Each flag that is set can only reject, so flags
// combine as "and", and with none set every disk passes. cmdList turns away the pairs that
// contradict each other.
struct ListFilter {
    bool internalOnly = false;
    bool externalOnly = false;
    bool physicalOnly = false;
    bool virtualOnly = false;

    [[nodiscard]] bool accepts(const DiskEntry &d) const
    {
        // A disk on no external bus counts as internal even when its internal flag is off. One
        // with both flags set passes either filter: internal drops only disks that are external
        // and not flagged internal, external drops only those off an external bus.
        if (internalOnly && d.externalBus && !d.internal)
            return false;
        if (externalOnly && !d.externalBus)
            return false;
        if (physicalOnly && d.isVirtual)
            return false;
        if (virtualOnly && !d.isVirtual)
            return false;
        return true;
    }
};

// The identity a command's caller expects of the disk it names ("" when it
// expects none): a job sets it for every command about one of its drives.
QString expectedIdentity() { return qEnvironmentVariable(qPrintable(DiskService::kExpectIdentityVariable)); }

// The problem, if there is one, comes before the usage text, both on p.err, so output meant for a
// program stays free of them. The status is 1, the same as for a refused or failed command.
int usageError(const Printer &p, const QString &problem = {})
{
    if (!problem.isEmpty())
        p.err(problem);
    p.err(usage());
    return 1;
}

// Callers pass the argument as the user typed it, not one of the identifiers it was tried as.
int notFound(const Printer &p, const QString &what)
{
    p.err(QStringLiteral("Could not find disk: %1").arg(what));
    return 1;
}

// Every record in listing order: each whole disk, its partitions, its APFS volumes.
QList<const DiskEntry *> flatten(const QList<DiskEntry> &disks)
{
    // The pointers lead into the caller's list, which must stay alive and unchanged while they are
    // in use.
    QList<const DiskEntry *> out;
    for (const DiskEntry &d : disks) {
        out.append(&d);
        for (const DiskEntry &part : d.partitions)
            out.append(&part);
        for (const DiskEntry &v : d.apfsVolumes)
            out.append(&v);
        // Stacked records come last within their disk, after partitions and APFS volumes.
        for (const DiskEntry &v : d.stacked)
            out.append(&v);
    }
    return out;
}

// Searches records of every kind, so a partition or volume can be found as well as a whole disk.
// The first match in listing order wins, and null means there is none.
const DiskEntry *findById(const QList<DiskEntry> &disks, const QString &id)
{
    for (const DiskEntry *e : flatten(disks)) {
        if (e->id == id)
            return e;
    }
    return nullptr;
}

// The record a command-line argument names (see Identifiers).
const DiskEntry *findByArg(const QList<DiskEntry> &disks, const QString &arg)
{
    // The readings of the argument are tried in the order Identifiers gives them, each against the
    // whole list, so an earlier reading wins even when a later one would match too.
    for (const QString &id : Identifiers::candidates(arg)) {
        if (const DiskEntry *e = findById(disks, id))
            return e;
    }
    return nullptr;
}

// Unlike findById this looks at top-level records only: the identifier of a partition or an APFS
// volume gives null.
const DiskEntry *findWhole(const QList<DiskEntry> &disks, const QString &id)
{
    for (const DiskEntry &d : disks) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

// The volume mounted at exactly this path; paths are compared cleaned, and by
// their real location when both exist.
const DiskEntry *findByMountPoint(const QList<DiskEntry> &disks, const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    // Empty when the path does not exist; then only the cleaned spelling can match.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (const DiskEntry *e : flatten(disks)) {
        if (e->mountPoint.isEmpty())
            continue;
        // The cheap comparison comes first and needs nothing on disk: "/Volumes/STICK/" is cleaned
        // to "/Volumes/STICK" and matches a mount point of that name.
        if (QDir::cleanPath(e->mountPoint) == cleaned)
            return e;
        // Resolving links lets a path that leads to the mount point through a symbolic link match.
        // The test for empty matters: two paths that cannot be resolved would both give an empty
        // string and look equal.
        if (!canonical.isEmpty() && QFileInfo(e->mountPoint).canonicalFilePath() == canonical)
            return e;
    }
    return nullptr;
}

// A job's call (it names the source in the environment) that names no
// identity for a disk it would change: refused, so a drive whose identity is
// unknown is never changed.
bool refusedWithoutIdentity(const QString &disk, const QString &verb, const Printer &p)
{
    // Passes when no source is named, as for a command typed by a person, and when an identity is
    // given. Whether that identity fits the disk is a separate check, made by the caller
    // afterwards.
    if (qEnvironmentVariable(qPrintable(DiskService::kSourceVariable)).isEmpty() || !expectedIdentity().isEmpty())
        return false;
    p.err(QStringLiteral("%1 refused: /dev/%2 was named without the identity it must have; nothing was changed")
              .arg(verb, disk));
    return true;
}

// Whether the record names a disk other than the one the caller expects:
// then says so and the command does nothing.
bool refusedAsAnother(const QList<DiskEntry> &disks, const DiskEntry &e, const QString &verb, const Printer &p)
{
    // With no expectation set, any disk is accepted; refusedWithoutIdentity is what stops a job
    // that forgot to name one.
    const QString expected = expectedIdentity();
    if (expected.isEmpty())
        return false;
    // Identities are compared on the whole disk, so disk4s2 is judged by the identity of disk4. A
    // whole disk has to name itself as its parent for this lookup to find it.
    const DiskEntry *whole = findWhole(disks, e.parentWholeDisk);
    if (whole && whole->identity == expected)
        return false;
    // A volume of an APFS container answers to the disk the container sits on.
    if (whole && !whole->physicalStores.isEmpty()) {
        // Follows the first physical store only. For example volume disk5s1 belongs to container
        // disk5, whose store disk4s2 sits on disk4, and the identity of disk4 is then compared.
        const DiskEntry *store = findById(disks, whole->physicalStores.constFirst());
        const DiskEntry *holder = store ? findWhole(disks, store->parentWholeDisk) : nullptr;
        if (holder && holder->identity == expected)
            return false;
    }
    // Describes the whole disk where one was found; otherwise the named record itself has to do.
    p.err(notTheExpectedDisk(whole ? *whole : e, expected, verb));
    return true;
}

// Drops the newlines at the end of the XML, since the callers print the result through p.out like
// any other line.
QString trimmedXml(const QVariant &v)
{
    QString xml = QString::fromUtf8(Plist::toXml(v));
    while (xml.endsWith(QLatin1Char('\n')))
        xml.chop(1);
    return xml;
}

// ---- property lists -------------------------------------------------------------

QVariantMap partitionListEntry(const DiskEntry &e)
{
    // Shared by partitions, stacked volumes and APFS volumes. A value that is unknown or empty
    // mostly has its key left out, so readers must be ready for a missing key.
    QVariantMap m;
    m[QStringLiteral("DeviceIdentifier")] = e.id;
    m[QStringLiteral("Content")] = e.content;
    // An unknown size leaves the key out, so it cannot be mistaken for a size of 0.
    if (e.size)
        m[QStringLiteral("Size")] = *e.size;
    // Depends on the file system and not on the name: a volume without a label gets an empty
    // VolumeName, while a partition with no file system gets no such key.
    if (!e.fsType.isEmpty())
        m[QStringLiteral("VolumeName")] = e.volumeName;
    if (!e.mountPoint.isEmpty())
        m[QStringLiteral("MountPoint")] = e.mountPoint;
    if (!e.diskUuid.isEmpty())
        m[QStringLiteral("DiskUUID")] = e.diskUuid;
    if (!e.volumeUuid.isEmpty())
        m[QStringLiteral("VolumeUUID")] = e.volumeUuid;
    return m;
}

// Builds the entry of one whole disk with its partitions and volumes nested inside it.
QVariantMap wholeDiskListEntry(const DiskEntry &d)
{
    QVariantMap m;
    m[QStringLiteral("DeviceIdentifier")] = d.id;
    m[QStringLiteral("Content")] = d.content;
    m[QStringLiteral("OSInternal")] = false;
    if (d.size)
        m[QStringLiteral("Size")] = *d.size;
    if (!d.identity.isEmpty())
        m[DiskRules::kIdentityKey] = d.identity;
    QVariantList parts;
    for (const DiskEntry &p : d.partitions)
        parts.append(partitionListEntry(p));
    // Present even when empty, unlike the stacked list below, which appears only when it has
    // something in it.
    m[QStringLiteral("Partitions")] = parts;
    if (!d.stacked.isEmpty()) {
        QVariantList stacked;
        for (const DiskEntry &v : d.stacked)
            stacked.append(partitionListEntry(v));
        m[DiskRules::kStackedKey] = stacked;
    }
    // Either sign marks an APFS container, so one with a store but no volumes yet still gets both
    // keys, with an empty volume list.
    if (!d.physicalStores.isEmpty() || !d.apfsVolumes.isEmpty()) {
        QVariantList stores;
        for (const QString &s : d.physicalStores)
            stores.append(QVariantMap{{QStringLiteral("DeviceIdentifier"), s}});
        m[QStringLiteral("APFSPhysicalStores")] = stores;
        QVariantList vols;
        for (const DiskEntry &v : d.apfsVolumes) {
            // An APFS volume starts from the same entry as a partition, then loses Content and
            // gains OSInternal.
            QVariantMap vm = partitionListEntry(v);
            vm.remove(QStringLiteral("Content"));
            vm[QStringLiteral("OSInternal")] = false;
            vols.append(vm);
        }
        m[QStringLiteral("APFSVolumes")] = vols;
    }
    return m;
}

// Gives the shown disks in four forms: nested entries, a flat list of identifiers, whole disks
// only, and volume names. A disk4 with partitions disk4s1 and disk4s2 adds three identifiers to
// AllDisks and one to WholeDisks.
QVariantMap listPlist(const QList<const DiskEntry *> &shown)
{
    QVariantList all, allDisks, whole, volumes;
    for (const DiskEntry *d : shown) {
        all.append(wholeDiskListEntry(*d));
        allDisks.append(d->id);
        whole.append(d->id);
        for (const DiskEntry &p : d->partitions) {
            allDisks.append(p.id);
            // Only mounted volumes are named here, so a partition with a label but no mount point
            // is left out.
            if (!p.mountPoint.isEmpty())
                volumes.append(p.volumeName);
        }
        for (const DiskEntry &v : d->apfsVolumes) {
            allDisks.append(v.id);
            if (!v.mountPoint.isEmpty())
                volumes.append(v.volumeName);
        }
    }
    return {{QStringLiteral("AllDisksAndPartitions"), all},
            {QStringLiteral("AllDisks"), allDisks},
            {QStringLiteral("WholeDisks"), whole},
            {QStringLiteral("VolumesFromDisks"), volumes}};
}

// Describes a single record of any kind. Some keys are written even when their value is empty,
// such as MountPoint for something not mounted; others, such as the UUIDs, are left out.
QVariantMap infoPlist(const DiskEntry &e)
{
    QVariantMap m;
    m[QStringLiteral("DeviceIdentifier")] = e.id;
    m[QStringLiteral("DeviceNode")] = QStringLiteral("/dev/") + e.id;
    m[QStringLiteral("WholeDisk")] = e.wholeDisk;
    m[QStringLiteral("ParentWholeDisk")] = e.parentWholeDisk;
    m[QStringLiteral("Internal")] = e.internal;
    m[QStringLiteral("Removable")] = e.removable;
    m[QStringLiteral("RemovableMedia")] = e.removable;
    m[QStringLiteral("Ejectable")] = e.ejectable;
    // The key is there for a partition too, but empty: only whole disks report a media name.
    m[QStringLiteral("MediaName")] = e.wholeDisk ? e.mediaName : QString();
    m[QStringLiteral("VolumeName")] = e.volumeName;
    if (e.size) {
        m[QStringLiteral("Size")] = *e.size;
        m[QStringLiteral("TotalSize")] = *e.size;
    }
    m[QStringLiteral("BusProtocol")] = e.busProtocol;
    if (!e.fsType.isEmpty()) {
        m[QStringLiteral("FilesystemType")] = e.fsType;
        m[QStringLiteral("FilesystemName")] = e.fsName;
        m[QStringLiteral("FilesystemUserVisibleName")] = e.fsName;
    }
    m[QStringLiteral("MountPoint")] = e.mountPoint;
    m[QStringLiteral("VirtualOrPhysical")] = e.isVirtual ? QStringLiteral("Virtual") : QStringLiteral("Physical");
    m[QStringLiteral("Content")] = e.content;
    // These three values are fixed and do not come from the record.
    m[QStringLiteral("DeviceBlockSize")] = qint64(512);
    m[QStringLiteral("WritableMedia")] = true;
    m[QStringLiteral("Writable")] = true;
    if (!e.diskUuid.isEmpty())
        m[QStringLiteral("DiskUUID")] = e.diskUuid;
    if (!e.volumeUuid.isEmpty())
        m[QStringLiteral("VolumeUUID")] = e.volumeUuid;
    if (!e.physicalStores.isEmpty()) {
        // Each store is keyed APFSPhysicalStore here but DeviceIdentifier in the list output, so
        // the two loops cannot share one helper as they stand.
        QVariantList stores;
        for (const QString &s : e.physicalStores)
            stores.append(QVariantMap{{QStringLiteral("APFSPhysicalStore"), s}});
        m[QStringLiteral("APFSPhysicalStores")] = stores;
    }
    if (!e.containerRef.isEmpty())
        m[QStringLiteral("APFSContainerReference")] = e.containerRef;
    if (!e.identity.isEmpty())
        m[DiskRules::kIdentityKey] = e.identity;
    if (!e.port.isEmpty())
        m[DiskRules::kPortKey] = e.port;
    if (!e.serial.isEmpty())
        m[DiskRules::kSerialKey] = e.serial;
    // Written only for a mounted record with a number other than 0, so an unmounted volume never
    // shows one.
    if (e.deviceNumber != 0 && !e.mountPoint.isEmpty())
        m[DiskRules::kDeviceNumberKey] = qint64(e.deviceNumber);
    return m;
}

// ---- text for people ------------------------------------------------------------

QString decimalSize(const std::optional<qint64> &size)
{
    // An unknown size shows as a dash, which keeps it apart from a real "0 B".
    if (!size)
        return QStringLiteral("—");
    // Units are powers of 1000, not 1024: 31914983424 bytes give "31.9 GB". The unit is chosen
    // before rounding, so 999999 bytes stay below 1e6 and come out as "1000.0 KB".
    const double n = double(*size);
    if (n >= 1e12)
        return QString::asprintf("%.1f TB", n / 1e12);
    if (n >= 1e9)
        return QString::asprintf("%.1f GB", n / 1e9);
    if (n >= 1e6)
        return QString::asprintf("%.1f MB", n / 1e6);
    if (n >= 1e3)
        return QString::asprintf("%.1f KB", n / 1e3);
    return QStringLiteral("%1 B").arg(*size);
}

// Prints one table for each whole disk; the pointers in shown must be whole disks, since only
// their children are walked.
void printListText(const QList<const DiskEntry *> &shown, const Printer &p)
{
    // A positive width aligns right and a negative one left. The type keeps its last 27 characters
    // and the name its first 23 in a column of 24, so a long name still leaves a space before the
    // size. The widths have to fit the heading line below.
    auto row = [&](int n, const QString &type, const QString &name, const QString &size, const QString &id) {
        p.out(QStringLiteral("%1:%2 %3%4%5")
                  .arg(n, 4)
                  .arg(type.right(27), 27)
                  .arg(name.left(23), -24)
                  .arg(size, -11)
                  .arg(id));
    };
    // Puts an empty line between disks but none before the first.
    bool first = true;
    for (const DiskEntry *d : shown) {
        if (!first)
            p.out(QString());
        first = false;
        // Uses the same idea of internal as ListFilter: no external bus is enough. A disk with
        // both flags set is headed "internal" although the external filter lets it through.
        p.out(QStringLiteral("/dev/%1 (%2, %3):")
                  .arg(d->id, d->internal || !d->externalBus ? QStringLiteral("internal") : QStringLiteral("external"),
                       d->isVirtual ? QStringLiteral("synthesized") : QStringLiteral("physical")));
        p.out(QStringLiteral("   #:                       TYPE NAME                    SIZE       IDENTIFIER"));
        // Row 0 stands for the whole disk: it has no volume name, and its size carries a star.
        row(0, d->isVirtual ? QStringLiteral("APFS Container Scheme -") : d->content, QString(),
            QLatin1Char('*') + decimalSize(d->size), d->id);
        // The count runs on through partitions, APFS volumes and stacked volumes, so two
        // partitions and one stacked volume are rows 1, 2 and 3. It is a row number and need not
        // equal the number in the identifier.
        int n = 1;
        for (const DiskEntry &part : d->partitions)
            row(n++, part.content, part.volumeName, decimalSize(part.size), part.id);
        for (const DiskEntry &v : d->apfsVolumes)
            row(n++, QStringLiteral("APFS Volume"), v.volumeName, decimalSize(v.size), v.id);
        for (const DiskEntry &v : d->stacked)
            row(n++, v.content, v.volumeName, decimalSize(v.size), v.id);
        if (!d->physicalStores.isEmpty())
            p.out(QStringLiteral("                                 Physical Store %1").arg(d->physicalStores.join(u", ")));
    }
}

// The readable form of infoPlist, for one record of any kind.
void printInfoText(const DiskEntry &e, const Printer &p)
{
    // Pads the label, colon included, to 28 characters. The value is filled in last, so a percent
    // sign in a volume name is not taken for a place to fill.
    auto line = [&](const QString &label, const QString &value) {
        p.out(QStringLiteral("   %1 %2").arg(label + QLatin1Char(':'), -28).arg(value));
    };
    auto yesNo = [](bool b) { return b ? QStringLiteral("Yes") : QStringLiteral("No"); };
    line(QStringLiteral("Device Identifier"), e.id);
    line(QStringLiteral("Device Node"), QStringLiteral("/dev/") + e.id);
    line(QStringLiteral("Whole"), yesNo(e.wholeDisk));
    line(QStringLiteral("Part of Whole"), e.parentWholeDisk);
    if (e.wholeDisk)
        line(QStringLiteral("Device / Media Name"), e.mediaName);
    p.out(QString());
    // Decided by the file system, not by the name, so a formatted volume without a label shows an
    // empty name instead of this text.
    line(QStringLiteral("Volume Name"), e.fsType.isEmpty() ? QStringLiteral("Not applicable (no file system)")
                                                           : e.volumeName);
    line(QStringLiteral("Mounted"), e.mountPoint.isEmpty() ? QStringLiteral("No") : QStringLiteral("Yes"));
    if (!e.mountPoint.isEmpty())
        line(QStringLiteral("Mount Point"), e.mountPoint);
    p.out(QString());
    line(QStringLiteral("Partition Type"), e.content);
    if (!e.fsType.isEmpty()) {
        line(QStringLiteral("File System Personality"), e.fsName);
        line(QStringLiteral("Type (Bundle)"), e.fsType);
    }
    line(QStringLiteral("Protocol"), e.busProtocol);
    if (!e.port.isEmpty())
        line(QStringLiteral("USB Port"), e.port);
    if (!e.serial.isEmpty())
        line(QStringLiteral("Serial Number"), e.serial);
    line(QStringLiteral("Internal"), yesNo(e.internal));
    line(QStringLiteral("Removable Media"), e.removable ? QStringLiteral("Removable") : QStringLiteral("Fixed"));
    line(QStringLiteral("Virtual"), yesNo(e.isVirtual));
    // Gives the rounded and the exact size together, as in "31.9 GB (31914983424 Bytes)".
    line(QStringLiteral("Disk Size"), e.size ? QStringLiteral("%1 (%2 Bytes)").arg(decimalSize(e.size)).arg(*e.size)
                                             : QStringLiteral("Unknown"));
    if (!e.physicalStores.isEmpty())
        line(QStringLiteral("APFS Physical Store"), e.physicalStores.join(u", "));
}

// ---- the commands ---------------------------------------------------------------------

std::optional<QList<DiskEntry>> lookAtDisks(const BackendFactory &makeBackend, const Printer &p,
                                            std::unique_ptr<DiskBackend> *keep = nullptr)
{
    // Makes the backend and reads its disks once, printing the error if either step fails; callers
    // only have to return 1 on an empty result. A command that goes on to act on a disk passes
    // keep to take over the backend, otherwise it is destroyed on return.
    QString error;
    std::unique_ptr<DiskBackend> backend = makeBackend(&error);
    if (!backend) {
        p.err(error);
        return std::nullopt;
    }
    auto disks = backend->disks(&error);
    if (!disks)
        p.err(error);
    // Handed over even when reading the disks failed, so callers go by the returned list and not
    // by whether they hold a backend.
    if (keep)
        *keep = std::move(backend);
    return disks;
}

// Lists all disks, or just the one the argument belongs to, after the filters.
int cmdList(const QStringList &args, const BackendFactory &makeBackend, const Printer &p)
{
    bool plist = false;
    ListFilter filter;
    QString target;
    // Option words are recognised in any case and any order. The first word that is none of them
    // is the disk, kept as typed; a second one is an error.
    for (const QString &a : args) {
        const QString w = a.toLower();
        if (w == u"-plist")
            plist = true;
        else if (w == u"internal")
            filter.internalOnly = true;
        else if (w == u"external")
            filter.externalOnly = true;
        else if (w == u"physical")
            filter.physicalOnly = true;
        else if (w == u"virtual" || w == u"synthesized")
            filter.virtualOnly = true;
        else if (target.isEmpty())
            target = a;
        else
            return usageError(p, QStringLiteral("list takes at most one disk"));
    }
    // Each of these pairs would contradict itself, so it is reported before any backend is made.
    if (filter.internalOnly && filter.externalOnly)
        return usageError(p, QStringLiteral("choose internal or external, not both"));
    if (filter.physicalOnly && filter.virtualOnly)
        return usageError(p, QStringLiteral("choose physical or virtual, not both"));

    const auto disks = lookAtDisks(makeBackend, p);
    if (!disks)
        return 1;
    // Points into *disks, which lives until the end of the function.
    QList<const DiskEntry *> shown;
    if (!target.isEmpty()) {
        const DiskEntry *e = findByArg(*disks, target);
        if (!e)
            return notFound(p, target);
        if (refusedAsAnother(*disks, *e, QStringLiteral("List"), p))
            return 1;
        // A partition or volume brings up its whole disk: "list disk4s2" prints all of disk4.
        const DiskEntry *whole = findWhole(*disks, e->parentWholeDisk);
        // The filters hold for a named disk as well. If they reject it the listing is empty, and
        // the status is still 0.
        if (whole && filter.accepts(*whole))
            shown.append(whole);
    } else {
        for (const DiskEntry &d : *disks) {
            if (filter.accepts(d))
                shown.append(&d);
        }
    }
    if (plist)
        p.out(trimmedXml(listPlist(shown)));
    else
        printListText(shown, p);
    return 0;
}

// Whether the arguments ask for a property list; the others go to *rest.
bool takePlistFlag(const QStringList &args, QStringList *rest)
{
    bool plist = false;
    for (const QString &a : args) {
        if (a.toLower() == u"-plist")
            plist = true;
        else
            rest->append(a);
    }
    return plist;
}

// Unlike list, this describes exactly the record named, so a partition is not widened to its whole
// disk.
int cmdInfo(const QStringList &args, const BackendFactory &makeBackend, const Printer &p)
{
    QStringList rest;
    const bool plist = takePlistFlag(args, &rest);
    if (rest.size() != 1 || rest.first().isEmpty())
        return usageError(p, QStringLiteral("info takes one disk or mount point"));
    const QString target = rest.first();

    const auto disks = lookAtDisks(makeBackend, p);
    if (!disks)
        return 1;
    const DiskEntry *e = nullptr;
    // A path outside /dev/ is taken as a mount point: "/Volumes/STICK" is looked up among the
    // mounted volumes, "/dev/disk4" and "disk4" among the identifiers.
    if (target.startsWith(QLatin1Char('/')) && !target.startsWith(u"/dev/"))
        e = findByMountPoint(*disks, target);
    else
        e = findByArg(*disks, target);
    if (!e)
        return notFound(p, target);
    if (refusedAsAnother(*disks, *e, QStringLiteral("Info"), p))
        return 1;
    if (plist)
        p.out(trimmedXml(infoPlist(*e)));
    else
        printInfoText(*e, p);
    return 0;
}

// Serves mountDisk, unmountDisk and eject, which differ only in the final call. The verb must
// arrive in lower case, as run passes it.
int cmdVolumeOp(const QString &verb, const QStringList &args, const BackendFactory &makeBackend, const Printer &p)
{
    QStringList rest = args;
    bool force = false;
    // Only unmountDisk knows "force", and only as its first word; "eject force disk4" has one
    // argument too many and ends in the usage text.
    if (verb == u"unmountdisk" && !rest.isEmpty() && rest.first().toLower() == u"force") {
        force = true;
        rest.removeFirst();
    }
    if (rest.size() != 1 || rest.first().isEmpty())
        return usageError(p, QStringLiteral("%1 takes one disk").arg(verb));

    std::unique_ptr<DiskBackend> backend;
    const auto disks = lookAtDisks(makeBackend, p, &backend);
    if (!disks)
        return 1;
    const DiskEntry *e = findByArg(*disks, rest.first());
    if (!e)
        return notFound(p, rest.first());
    // The operation covers the whole disk even when a partition is named: "eject disk4s2" ejects
    // disk4.
    const QString disk = e->parentWholeDisk;
    // Checked here against the listing and also passed to the backend, because another disk can
    // take the identifier between the listing and the operation.
    const QString expected = expectedIdentity();
    if (verb == u"mountdisk") {
        if (refusedAsAnother(*disks, *e, QStringLiteral("Mount"), p))
            return 1;
        return backend->mountDisk(disk, expected, p);
    }
    if (verb == u"eject") {
        if (refusedAsAnother(*disks, *e, QStringLiteral("Eject"), p))
            return 1;
        return backend->eject(disk, expected, p);
    }
    // Only unmountDisk is left here, as run sends no other verb to this function.
    if (refusedAsAnother(*disks, *e, QStringLiteral("Unmount"), p))
        return 1;
    return backend->unmountDisk(disk, force, expected, p);
}

// Arguments are checked in full before the disks are read, and all checks on the disk come before
// the single call that erases.
int cmdErase(const QStringList &args, const BackendFactory &makeBackend, const Printer &p)
{
    if (args.size() != 4)
        return usageError(p, QStringLiteral("eraseDisk takes a format, a name, GPT and a disk"));
    const auto format = Formats::fromEraseName(args[0]);
    if (!format) {
        p.err(QStringLiteral("Error: \"%1\" is not a file system format this disk utility can create "
                             "(ExFAT, MS-DOS FAT32, APFS, HFS+)")
                  .arg(args[0]));
        return 1;
    }
    const QString label = args[1];
    // Which names are valid depends on the format, so the format has to be known first.
    if (const auto problem = Formats::labelProblem(*format, label)) {
        p.err(QStringLiteral("Error: invalid volume name: %1").arg(*problem));
        return 1;
    }
    // Both spellings are accepted in any case. The scheme is only checked and not passed on, since
    // GPT is the only one there is.
    const QString scheme = args[2].toLower();
    if (scheme != u"gpt" && scheme != u"gptformat") {
        p.err(QStringLiteral("Error: \"%1\" is not a partition scheme this disk utility writes (GPT)").arg(args[2]));
        return 1;
    }

    std::unique_ptr<DiskBackend> backend;
    const auto disks = lookAtDisks(makeBackend, p, &backend);
    if (!disks)
        return 1;
    const DiskEntry *e = findByArg(*disks, args[3]);
    if (!e)
        return notFound(p, args[3]);
    const QString id = e->id;
    // A partition is refused and not widened to its whole disk as cmdVolumeOp does, so a slip in
    // the argument cannot wipe the neighbouring partitions.
    if (!e->wholeDisk) {
        p.err(QStringLiteral("Erase refused: %1 is not a whole disk").arg(id));
        return 1;
    }
    const QString expected = expectedIdentity();
    // Comes first because the comparison below is skipped when no identity is expected, which
    // would let a job's call through.
    if (refusedWithoutIdentity(id, QStringLiteral("Erase"), p))
        return 1;
    // Compares the identity of this very disk. Unlike refusedAsAnother, it does not accept a
    // container on the strength of the disk beneath it.
    if (!expected.isEmpty() && e->identity != expected) {
        p.err(notTheExpectedDisk(*e, expected));
        return 1;
    }
    return backend->eraseDisk(id, *format, label, expected, p);
}

// Whether this user may open the whole disk, as the probe and the HFS+
// formatter do, with no one asked for a password. Asks, opens nothing.
int cmdCanOpen(const QStringList &args, const BackendFactory &makeBackend, const Printer &p)
{
    if (args.size() != 1 || args.first().isEmpty())
        return usageError(p, QStringLiteral("canOpen takes one whole disk"));
    std::unique_ptr<DiskBackend> backend;
    const auto disks = lookAtDisks(makeBackend, p, &backend);
    if (!disks)
        return 1;
    const DiskEntry *e = findByArg(*disks, args.first());
    if (!e)
        return notFound(p, args.first());
    // A synthesized disk is refused along with partitions and volumes: the question is about
    // opening physical media.
    if (!e->wholeDisk || e->isVirtual) {
        p.err(QStringLiteral("Open refused: %1 is not a physical whole disk").arg(e->id));
        return 1;
    }
    return backend->canOpen(e->id, p);
}

// Tests whether the disk holds what it reports; see Probe.h. Exit status 0
// only for a disk that does.
int cmdProbeCapacity(const QStringList &args, const BackendFactory &makeBackend, const Printer &p)
{
    // The checks run from the argument to the kind of disk to its identity, and the disk is opened
    // only after all of them, because the probe writes to it.
    QStringList rest;
    const bool plist = takePlistFlag(args, &rest);
    if (rest.size() != 1 || rest.first().isEmpty())
        return usageError(p, QStringLiteral("probeCapacity takes one whole disk"));

    std::unique_ptr<DiskBackend> backend;
    const auto disks = lookAtDisks(makeBackend, p, &backend);
    if (!disks)
        return 1;
    const DiskEntry *e = findByArg(*disks, rest.first());
    if (!e)
        return notFound(p, rest.first());
    if (!e->wholeDisk || e->isVirtual) {
        p.err(QStringLiteral("Probe refused: %1 is not a physical whole disk").arg(e->id));
        return 1;
    }
    // Goes by the internal flag, and holds whatever identity is expected.
    if (e->internal) {
        p.err(QStringLiteral("Probe refused: /dev/%1 is an internal disk").arg(e->id));
        return 1;
    }
    const QString expected = expectedIdentity();
    if (refusedWithoutIdentity(e->id, QStringLiteral("Probe"), p))
        return 1;
    // The disk's own identity has to match, as in cmdErase.
    if (!expected.isEmpty() && e->identity != expected) {
        p.err(notTheExpectedDisk(*e, expected, QStringLiteral("Probe")));
        return 1;
    }
    const QString id = e->id;
    auto target = backend->openForProbe(id, expected, p);
    if (!target)
        return 1;
    // Goes to p.err so that p.out carries nothing but the result, which with -plist must be a
    // property list on its own.
    p.err(QStringLiteral("Probing the capacity of %1").arg(id));
    const ProbeReport report = runProbe(*target->device, target->bytes, target->serial, target->scratchBytes);
    // Lets go of the device before the result is printed, so it is not held open through the
    // output.
    target->device.reset();
    if (plist)
        p.out(trimmedXml(probePlist(id, report)));
    else
        p.out(probeLine(id, report));
    return report.kind == ProbeReport::Kind::Genuine ? 0 : 1;
}

// Makes its backend directly and not through lookAtDisks: the offers do not depend on any disk, so
// none are read.
int cmdListFilesystems(const QStringList &args, const BackendFactory &makeBackend, const Printer &p)
{
    bool plist = false;
    for (const QString &a : args) {
        if (a.toLower() == u"-plist")
            plist = true;
        else
            return usageError(p, QStringLiteral("listFilesystems takes only -plist"));
    }
    QString error;
    const std::unique_ptr<DiskBackend> backend = makeBackend(&error);
    if (!backend) {
        p.err(error);
        return 1;
    }
    const QList<FilesystemOffer> offers = backend->filesystems();
    if (plist) {
        QVariantList array;
        for (const FilesystemOffer &o : offers) {
            QVariantMap m{{QStringLiteral("Personality"), o.format.personality},
                          {QStringLiteral("FilesystemName"), o.format.personality},
                          {QStringLiteral("Available"), o.available}};
            // The reason is there only for a format that cannot be created; readers should look at
            // Available first.
            if (!o.available)
                m[QStringLiteral("UnavailableReason")] = o.reason;
            array.append(m);
        }
        p.out(trimmedXml(array));
        return 0;
    }
    p.out(QStringLiteral("Formattable file systems"));
    p.out(QString());
    p.out(QStringLiteral("%1 %2").arg(QStringLiteral("PERSONALITY"), -16).arg(QStringLiteral("AVAILABLE")));
    p.out(QString(60, QLatin1Char('-')));
    for (const FilesystemOffer &o : offers) {
        // The quotes are added before padding, so they count towards the 16 columns: "ExFAT" with
        // its quotes takes 7 characters and is followed by 9 spaces of padding.
        p.out(QStringLiteral("%1 %2")
                  .arg(QStringLiteral("\"%1\"").arg(o.format.personality), -16)
                  .arg(o.available ? QStringLiteral("yes") : QStringLiteral("no: ") + o.reason));
    }
    return 0;
}

// What tells one whole disk from another that takes its identifier.
QString activityDescription(const DiskEntry &d)
{
    // This text is printed and also compared: cmdActivity sees a disk as replaced when its
    // description changes, so anything added here also decides what counts as another disk.
    QString text = QStringLiteral("('%1', DAMediaName = '%2'").arg(d.id, d.mediaName);
    if (d.size)
        text += QStringLiteral(", DAMediaSize = %1").arg(*d.size);
    // Two sticks of one kind differ only here.
    if (!d.identity.isEmpty())
        text += QStringLiteral(", %1 = '%2'").arg(DiskRules::kIdentityKey, d.identity);
    return text + QLatin1Char(')');
}

// Keyed by identifier and sorted by it as text, so disk10 is reported before disk2.
QMap<QString, QString> describeWholeDisks(const QList<DiskEntry> &disks)
{
    QMap<QString, QString> out;
    for (const DiskEntry &d : disks)
        out.insert(d.id, activityDescription(d));
    return out;
}

// Runs until ended: one line for each disk there at the start, then one each
// time a disk appears or disappears. A disk that another took the place of
// disappears, then the new one appears.
int cmdActivity(const QStringList &args, const BackendFactory &makeBackend, const Printer &p)
{
    if (!args.isEmpty())
        return usageError(p, QStringLiteral("activity takes no options"));
    // Kept for the whole run, since it both watches for changes and reads the disks again after
    // each burst.
    std::unique_ptr<DiskBackend> backend;
    const auto first = lookAtDisks(makeBackend, p, &backend);
    if (!first)
        return 1;

    // Timers and the watch need an application object with an event loop. One that already exists
    // is used; otherwise one is made that lasts until this function returns.
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) {
        // Static because QCoreApplication keeps referring to argc and argv for as long as it
        // lives.
        static int argc = 1;
        static char name[] = "diskutil";
        static char *argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
#ifdef __linux__
    // Ends with whoever started it, even when that one crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    // Ties the timer's handler to this scope: when context is destroyed the connection goes with
    // it, so the handler cannot run on locals that are gone.
    QObject context;
    QMap<QString, QString> known = describeWholeDisks(*first);
    p.out(QStringLiteral("***Begin monitoring disk activity"));
    for (auto it = known.cbegin(); it != known.cend(); ++it)
        p.out(QStringLiteral("***DiskAppeared ") + it.value());
    // Marks the end of the disks that were there at the start.
    p.out(QStringLiteral("***DAIdle"));

    // Changes come in bursts (a stick's partitions and filesystems arrive one
    // by one), and a disk is listed once the burst is over.
    QTimer settle;
    // Each change starts the 400 ms anew, so the disks are read once after the last one: changes
    // at 0, 150 and 300 ms lead to one reading at about 700 ms.
    settle.setSingleShot(true);
    settle.setInterval(400);
    QObject::connect(&settle, &QTimer::timeout, &context, [&] {
        QString error;
        const auto disks = backend->disks(&error);
        // After a failed reading known stays as it was, so the next good one is compared with the
        // last state that was reported and no change is lost.
        if (!disks) {
            p.err(error);
            return;
        }
        const QMap<QString, QString> now = describeWholeDisks(*disks);
        // An identifier that is gone gives an empty string, which differs from any description, so
        // a removed disk and a replaced one are caught by the same test. This loop runs before the
        // next so that the old disk is reported gone before the new one appears under its
        // identifier.
        for (auto it = known.cbegin(); it != known.cend(); ++it) {
            if (now.value(it.key()) != it.value())
                p.out(QStringLiteral("***DiskDisappeared ") + it.value());
        }
        // The same test the other way round: new identifiers and changed descriptions are
        // reported, unchanged disks pass in silence.
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            if (known.value(it.key()) != it.value())
                p.out(QStringLiteral("***DiskAppeared ") + it.value());
        }
        known = now;
    });
    QString error;
    // The callback only restarts the timer, so however many changes arrive, no reading happens
    // inside it.
    if (!backend->watch(&context, [&settle] { settle.start(); }, &error)) {
        p.err(error);
        return 1;
    }
    // Stays here until the event loop is told to quit; its exit code becomes the status of the
    // command.
    return QCoreApplication::exec();
}

} // namespace

// Written by hand and not derived from run, so a verb or option that changes there has to be
// changed here as well.
QString usage()
{
    return QStringLiteral(
        "Usage:  diskutil <verb> <options>\n"
        "  list [-plist] [internal | external] [physical | virtual] [disk]\n"
        "  info [-plist] <disk | mount point>\n"
        "  mountDisk <disk>\n"
        "  unmountDisk [force] <disk>\n"
        "  eject <disk>\n"
        "  eraseDisk <format> <name> GPT <disk>\n"
        "  probeCapacity [-plist] <disk>   (writes test blocks anywhere on the disk: erase it afterwards)\n"
        "  canOpen <disk>              (whether this user may open it for the probe or HFS+ without a password)\n"
        "  listFilesystems [-plist]\n"
        "  activity                    (runs until ended: a line each time a disk appears or disappears)\n"
        "A disk is named by its identifier (disk4, disk4s2, /dev/disk4, rdisk4).\n"
        "Formats: ExFAT, \"MS-DOS FAT32\", APFS, HFS+.");
}

// The entry point: the first argument is the verb, and the rest go to its command unchanged.
int run(const QStringList &args, const BackendFactory &makeBackend, const Printer &p)
{
    if (args.isEmpty())
        return usageError(p);
    // Verbs match in any case, so eraseDisk and ERASEDISK are the same. The names compared below
    // must therefore be all lower case.
    const QString verb = args.first().toLower();
    const QStringList rest = args.mid(1);
    if (verb == u"list")
        return cmdList(rest, makeBackend, p);
    if (verb == u"info")
        return cmdInfo(rest, makeBackend, p);
    // The three share one function, which needs the verb to tell them apart.
    if (verb == u"mountdisk" || verb == u"eject" || verb == u"unmountdisk")
        return cmdVolumeOp(verb, rest, makeBackend, p);
    if (verb == u"erasedisk")
        return cmdErase(rest, makeBackend, p);
    if (verb == u"probecapacity")
        return cmdProbeCapacity(rest, makeBackend, p);
    if (verb == u"canopen")
        return cmdCanOpen(rest, makeBackend, p);
    if (verb == u"listfilesystems")
        return cmdListFilesystems(rest, makeBackend, p);
    if (verb == u"activity")
        return cmdActivity(rest, makeBackend, p);
    // Shows the verb as it was typed, not in lower case.
    return usageError(p, QStringLiteral("Unknown verb: %1").arg(args.first()));
}

} // namespace Cli
