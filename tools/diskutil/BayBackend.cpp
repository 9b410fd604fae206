/*
 * Answers listing, mounting, unmounting, ejecting, probing and erasing requests from a simulated
 * bay of drives. Requests that act on a drive go through withDrive, which looks it up in a freshly
 * loaded state and runs the given function inside Store::transact, under the bay's lock. Where the
 * caller passes an identity, it is compared inside that same transaction, before anything changes.
 * The start-up disk is no part of the bay: its records are made up from the host's root filesystem
 * and its requests are mostly settled before the store is touched. An erase takes the lock twice,
 * with its slow part in between.
 */
#include "BayBackend.h"

#include <QFileSystemWatcher>
#include <QStorageInfo>

#include <sys/statfs.h>
#include <QThread>
#include <QUuid>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The id under which the host's own disk is listed. Mount, unmount, eject, probe and erase
// requests naming it or one of its partitions are settled without loading the bay.
const QString kStartupDisk = QStringLiteral("disk0");
const QString kApfsContainerContent = QStringLiteral("EF57347C-0000-11AA-AA11-00306543ECAC");
const QString kApfsVolumeContent = QStringLiteral("41504653-0000-11AA-AA11-00306543ECAC");
constexpr qint64 kMapOverhead = 1048576; // GPT headers and alignment around the partitions

// The letter s after the id lets disk0s1 and disk0s2 count as the start-up disk, but keeps out an
// id that merely begins alike, such as disk01.
bool onStartupDisk(const QString &id) { return id == kStartupDisk || id.startsWith(kStartupDisk + QLatin1Char('s')); }

// Partition UUIDs never change while a partition exists, so derive them from
// what identifies it instead of storing them.
QString stableUuid(const QString &seed)
{
    // A version 5 UUID is a hash of namespace and seed, so separate processes get the same answer
    // for the same seed. Changing this namespace would change all the UUIDs derived here.
    static const QUuid ns(QStringLiteral("6f1d2a3e-5b0c-4c8e-9a51-3d0f7e6b2c41"));
    return QUuid::createUuidV5(ns, seed).toString(QUuid::WithoutBraces).toUpper();
}

// The start-up volume's size and filesystem type. QStorageInfo reads the
// mount table, which inside a chroot has no entry for "/"; the kernel's own
// answer for the path serves then.
struct RootFacts {
    qint64 bytes = 0;
    QString type;
};

QString typeFromMagic(unsigned long magic)
{
    // A type not listed here becomes "unknown" and not an empty string, so after a successful
    // statfs the type is filled in either way.
    switch (magic) {
    case 0xEF53: return QStringLiteral("ext4");
    case 0x58465342: return QStringLiteral("xfs");
    case 0x9123683E: return QStringLiteral("btrfs");
    case 0x01021994: return QStringLiteral("tmpfs");
    case 0x794C7630: return QStringLiteral("overlay");
    case 0x2FC12FC1: return QStringLiteral("zfs");
    case 0xF2F52010: return QStringLiteral("f2fs");
    case 0x6969: return QStringLiteral("nfs");
    case 0x01021997: return QStringLiteral("9p");
    case 0x65735546: return QStringLiteral("fuse");
    default: return QStringLiteral("unknown");
    }
}

RootFacts rootFacts()
{
    // bytesTotal gives -1 when there is no valid volume; raising that to 0 leaves one value that
    // means the size is not known.
    const QStorageInfo root = QStorageInfo::root();
    RootFacts facts{std::max<qint64>(root.bytesTotal(), 0), QString::fromUtf8(root.fileSystemType()).toLower()};
    struct statfs st {};
    // The two facts are filled in separately: if only the type is missing, the size from
    // QStorageInfo stands. If statfs fails as well, the size stays 0.
    if ((facts.bytes <= 0 || facts.type.isEmpty()) && ::statfs("/", &st) == 0) {
        if (facts.bytes <= 0)
            facts.bytes = qint64(st.f_blocks) * qint64(st.f_frsize ? st.f_frsize : st.f_bsize);
        // The cast to unsigned matters where f_type is a signed 32-bit number: a magic with its
        // top bit set, such as 0x9123683E, would otherwise arrive negative and be widened wrongly.
        if (facts.type.isEmpty())
            facts.type = typeFromMagic(static_cast<unsigned long>(st.f_type));
    }
    return facts;
}

DiskEntry startupDisk()
{
    // The whole disk is filled in first because both partitions start as copies of it and inherit
    // its bus, parent and internal flags. The partition list and the identity are set after the
    // copies, so the partition records carry neither.
    const RootFacts root = rootFacts();
    const qint64 total = root.bytes;

    DiskEntry disk;
    disk.id = kStartupDisk;
    disk.wholeDisk = true;
    disk.parentWholeDisk = kStartupDisk;
    disk.internal = true;
    disk.externalBus = false;
    disk.removable = false;
    disk.ejectable = false;
    disk.mediaName = QStringLiteral("System Disk");
    disk.busProtocol = QStringLiteral("PCI-Express");
    disk.content = QStringLiteral("GUID_partition_scheme");
    // Worked out upwards from the root filesystem, so that the EFI partition, the system partition
    // and the map overhead add up exactly to the disk's size.
    disk.size = total + Bay::kEfiBytes + kMapOverhead;

    DiskEntry efi = disk;
    efi.id = kStartupDisk + QStringLiteral("s1");
    efi.wholeDisk = false;
    efi.content = QStringLiteral("EFI");
    efi.size = Bay::kEfiBytes;
    efi.volumeName = QStringLiteral("EFI");
    efi.fsType = QStringLiteral("msdos");
    efi.fsName = QStringLiteral("MS-DOS FAT32");
    efi.diskUuid = stableUuid(efi.id);

    DiskEntry system = disk;
    system.id = kStartupDisk + QStringLiteral("s2");
    system.wholeDisk = false;
    system.content = QStringLiteral("Linux Filesystem");
    system.size = total;
    system.volumeName = QStringLiteral("System");
    system.fsType = root.type;
    system.fsName = system.fsType;
    system.mountPoint = QStringLiteral("/");
    system.diskUuid = stableUuid(system.id);
    // The suffix gives the volume a seed of its own; with the bare id it would get the same UUID
    // as the partition holding it.
    system.volumeUuid = stableUuid(system.id + QStringLiteral("/volume"));

    disk.partitions = {efi, system};
    disk.identity = QStringLiteral("bay start-up disk");
    return disk;
}

DiskEntry volumeEntry(const DiskEntry &base, const Bay::Volume &v)
{
    // Whatever is not overwritten below, such as the bus, the parent disk and the content, comes
    // from base. A caller that needs other values there has to set them afterwards, as entriesOf
    // does for APFS volumes.
    DiskEntry e = base;
    e.id = v.id;
    e.wholeDisk = false;
    e.volumeName = v.name;
    e.fsType = v.fs;
    e.fsName = Formats::fromType(v.fs).name;
    e.mountPoint = v.mountPoint;
    e.volumeUuid = v.uuid;
    // Seeded by the volume's own UUID and not by its id: renaming the volume keeps this value,
    // while an erase, which gives the new volume a fresh UUID, changes it.
    e.diskUuid = stableUuid(v.uuid + QStringLiteral("/disk"));
    e.size = v.size;
    return e;
}

// The records of one drive (and of its APFS container, if any), as the tool shows them.
QList<DiskEntry> entriesOf(const Bay::Drive &d)
{
    DiskEntry disk;
    disk.id = d.id;
    disk.wholeDisk = true;
    disk.parentWholeDisk = d.id;
    disk.internal = d.internal;
    disk.removable = !d.internal;
    disk.ejectable = !d.internal;
    disk.mediaName = d.media;
    disk.busProtocol = d.bus;
    disk.content = d.scheme;
    disk.size = d.size;

    for (const Bay::Partition &p : d.partitions) {
        DiskEntry part = disk;
        part.id = p.id;
        part.wholeDisk = false;
        part.content = p.content;
        part.size = p.size;
        // Lasts only for partitions without a volume, the EFI partition and an APFS store;
        // volumeEntry replaces it for the others.
        part.diskUuid = stableUuid(d.id + QLatin1Char('/') + p.id);
        if (p.volume) {
            part = volumeEntry(part, *p.volume);
            // volumeEntry has put the volume's size here. This record stands for the partition, so
            // the partition's size has to win.
            part.size = p.size;
        } else if (p.content == u"EFI") {
            // The bay keeps no Volume for an EFI partition, so its name and filesystem are
            // supplied here. An APFS store matches neither branch and shows no volume name or
            // filesystem.
            part.volumeName = QStringLiteral("EFI");
            part.fsType = QStringLiteral("msdos");
            part.fsName = QStringLiteral("MS-DOS FAT32");
        }
        disk.partitions.append(part);
    }

    // Set after the loop, so the partition records above go without these three, while the
    // container copied from disk below inherits port and serial.
    disk.identity = d.identity();
    disk.port = d.port;
    disk.serial = d.serial;
    QList<DiskEntry> out{disk};
    if (d.container) {
        // An APFS container appears as a whole disk of its own, next to the drive. It is its own
        // parent, and physicalStores is the link back to the partition that holds it.
        DiskEntry c = disk;
        c.id = d.container->id;
        c.parentWholeDisk = c.id;
        c.isVirtual = true;
        c.mediaName = QStringLiteral("AppleAPFSMedia");
        c.content = kApfsContainerContent;
        c.size = d.container->size;
        c.diskUuid = d.container->uuid;
        c.physicalStores = {d.container->store};
        // The container's UUID is part of its identity, so the container made by a new erase
        // differs from the earlier one even if both carry the same disk id.
        c.identity = disk.identity + QStringLiteral(", APFS container ") + d.container->uuid;
        // The copy brought along the physical drive's partitions, which do not belong to the
        // container.
        c.partitions.clear();
        for (const Bay::Volume &v : d.container->volumes) {
            DiskEntry ve = volumeEntry(c, v);
            ve.parentWholeDisk = c.id;
            ve.content = kApfsVolumeContent;
            ve.containerRef = c.id;
            c.apfsVolumes.append(ve);
        }
        out.append(c);
    }

    // Done last, once the records are complete, so that one pass reaches the nested partitions and
    // APFS volumes too. The sizes become absent, which is not the same as a size of 0.
    if (d.faults.noSize) {
        for (DiskEntry &e : out) {
            e.size.reset();
            for (DiskEntry &p : e.partitions)
                p.size.reset();
            for (DiskEntry &v : e.apfsVolumes)
                v.size.reset();
        }
    }
    return out;
}

void pause(double seconds)
{
    // Zero or less returns at once, and a negative number must not reach the conversion to an
    // unsigned type. 0.075 seconds becomes 75000 microseconds.
    if (seconds > 0)
        QThread::usleep(static_cast<unsigned long>(seconds * 1e6));
}

QString firstMounted(const Bay::Drive &d, QString *id)
{
    // id is written only when a mounted volume is found; otherwise it keeps what the caller put
    // there and the returned name is empty.
    for (const Bay::Volume *v : d.volumes()) {
        if (!v->mountPoint.isEmpty()) {
            *id = v->id;
            return v->name;
        }
    }
    return {};
}

// A drive's blocks, in a sparse image that only the probe uses (a bay drive's
// volumes live in folders). The image holds what the drive really holds; a
// counterfeit maps what lies past it as such sticks do.
class BayProbeDevice : public FdProbeDevice {
public:
    // holds is the number of bytes really kept, which for a counterfeit is less than the drive
    // reports. It must be above zero, since each() divides by it. The faults are copied, so the
    // device can go on working after the transaction that made it has ended.
    BayProbeDevice(int fd, qint64 holds, const Bay::Faults &faults) : FdProbeDevice(fd), m_holds(holds), m_faults(faults) {}
    // What a probe wrote is never read again: the image gives its room back
    // (a bay probes many drives, each writing a 64 MiB scratch stretch).
    ~BayProbeDevice() override { ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(m_holds)); }
    BayProbeDevice(const BayProbeDevice &) = delete;
    BayProbeDevice &operator=(const BayProbeDevice &) = delete;

    QString write(qint64 offset, const char *data, qint64 bytes) override
    {
        // A dropped write reports success, as such a stick would; the loss shows only when the
        // bytes are read back. done is the piece's offset within the caller's buffer.
        return each(offset, bytes, [&](qint64 at, qint64 n, qint64 done) {
            return at < 0 ? QString() : FdProbeDevice::write(at, data + done, n);
        });
    }
    // The bytes need not reach the disk: they are read back through the
    // same cache, and given back once the probe is done.
    QString flush() override { return {}; }
    QString read(qint64 offset, char *data, qint64 bytes) override
    {
        return each(offset, bytes, [&](qint64 at, qint64 n, qint64 done) {
            if (at >= 0)
                return FdProbeDevice::read(at, data + done, n);
            // Bytes with no place in the image read back as zeros. The buffer has to be filled
            // explicitly, or the caller would see whatever it held before.
            std::memset(data + done, 0, size_t(n));
            return QString();
        });
    }

private:
    // Calls fn for each piece of the range with its place in the image (-1:
    // nowhere, the write is lost), split where a wrap-around starts over.
    QString each(qint64 offset, qint64 bytes, const std::function<QString(qint64, qint64, qint64)> &fn) const
    {
        // The end of the range decides, and the whole call fails before any piece is passed on.
        // With ioErrorAt 1000, 100 bytes at 900 still work, while 101 bytes at 900 fail
        // altogether.
        if (m_faults.ioErrorAt >= 0 && offset + bytes > m_faults.ioErrorAt)
            return QString::fromLocal8Bit(std::strerror(EIO));
        // The delay is charged once per call, however long the range is and however little of it
        // lies in the slow part.
        if (m_faults.slowFrom >= 0 && offset + bytes > m_faults.slowFrom)
            QThread::msleep(Bay::Faults::kSlowMilliseconds);
        // With 1000 bytes held, 300 bytes at 2900 go in two pieces: 100 bytes to place 900, then
        // 200 bytes from offset 3000 to place 0. With dropWrites the same range is one lost piece,
        // place -1 with n 300. A range starting below the limit is cut there first, so no call of
        // fn runs past the end of the image.
        for (qint64 done = 0; done < bytes;) {
            const qint64 at = offset + done;
            qint64 n = bytes - done;
            qint64 place = at;
            if (at >= m_holds) {
                place = m_faults.dropWrites ? -1 : at % m_holds;
                if (place >= 0)
                    n = std::min(n, m_holds - place);
            } else {
                n = std::min(n, m_holds - at);
            }
            // The first failing piece ends the call; pieces already passed on stay written or
            // read.
            if (const QString err = fn(place, n, done); !err.isEmpty())
                return err;
            done += n;
        }
        return {};
    }

    qint64 m_holds;
    Bay::Faults m_faults;
};

} // namespace

BayBackend::BayBackend(const QString &bayDir) : m_store(bayDir) {}

bool BayBackend::isAnother(const Bay::Drive &d, const QString &expectedIdentity, const QString &verb, const Printer &p)
{
    // An empty expectation means the caller accepts whichever drive has this id. True tells the
    // caller to stop, with the message already printed. It has to be called inside the transaction
    // that makes the change, or the drive could be exchanged in between.
    if (expectedIdentity.isEmpty() || d.identity() == expectedIdentity)
        return false;
    p.err(notTheExpectedDisk(entriesOf(d).first(), expectedIdentity, verb));
    return true;
}

bool BayBackend::watch(QObject *context, std::function<void()> changed, QString *error)
{
    // The watcher belongs to context, so it goes away with it, and the connections with both.
    auto *watcher = new QFileSystemWatcher(context);
    const QString description = m_store.descriptionPath();
    // Every save replaces the description by a rename, which only the
    // folder's watch is sure to see.
    if (!watcher->addPath(m_store.dir())) {
        *error = QStringLiteral("cannot watch the bay %1").arg(m_store.dir());
        return false;
    }
    watcher->addPath(description);
    // QFileSystemWatcher drops a file once it is replaced or removed, so the description is added
    // again whenever it is missing from the list. One save can raise both signals, so changed has
    // to cope with being called more than once.
    QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, context, [watcher, description, changed] {
        if (!watcher->files().contains(description))
            watcher->addPath(description);
        changed();
    });
    QObject::connect(watcher, &QFileSystemWatcher::fileChanged, context, [changed] { changed(); });
    return true;
}

// A simulated bay creates every format it knows.
QList<FilesystemOffer> BayBackend::filesystems()
{
    QList<FilesystemOffer> out;
    for (const Formats::Format &f : Formats::all())
        out.append({f, true, {}});
    return out;
}

std::optional<QList<DiskEntry>> BayBackend::disks(QString *error)
{
    QList<DiskEntry> out{startupDisk()};
    const bool ok = m_store.transact(
        [&](Bay::State &s) {
            for (const Bay::Drive &d : s.drives) {
                if (d.plugged)
                    out.append(entriesOf(d));
            }
            // Listing changes nothing, so it gives no reason to save.
            return false;
        },
        error);
    // A bay that cannot be read yields no list at all, not one holding just the start-up disk, so
    // callers can tell a failure from an empty bay.
    if (!ok)
        return std::nullopt;
    // Sorted by number, because as text disk10 would come before disk9. It also moves a container
    // to its own place: disk6 held by disk4 comes after a drive disk5.
    std::stable_sort(out.begin(), out.end(), [](const DiskEntry &a, const DiskEntry &b) {
        return Bay::diskNumber(a.id) < Bay::diskNumber(b.id);
    });
    return out;
}

int BayBackend::withDrive(const QString &disk, const Printer &p,
                          const std::function<int(Bay::State &, Bay::Drive &)> &fn)
{
    // Failure is the starting value, so the result is 0 only if fn ran and returned it.
    int code = 1;
    QString error;
    const bool ok = m_store.transact(
        [&](Bay::State &s) {
            Bay::Drive *d = m_store.findDrive(s, disk);
            // An ejected drive stays in the state but counts as absent until it is plugged in
            // again.
            if (!d || !d->plugged) {
                p.err(QStringLiteral("Could not find disk: %1").arg(disk));
                code = 1;
                return false;
            }
            code = fn(s, *d);
            // Reported as changed even when fn failed, because a refused request can still alter
            // the drive: busyAttempt has raised its counter, and losing that would leave a drive
            // with ejectBusy 2 busy for good.
            return true;
        },
        &error);
    // This also covers a state that could not be saved after fn had run, so a 0 from fn does not
    // count then.
    if (!ok) {
        p.err(error);
        return 1;
    }
    return code;
}

int BayBackend::busyAttempt(Bay::Drive &d, const QString &verb, const Printer &p) const
{
    // Counted before the comparison: with ejectBusy 2 the first and second attempts fail and the
    // third passes, and with 0 the first one passes. Eject and unmount share the counter, so one
    // of each uses up both failures. Callers check the identity first, so a request meant for
    // another drive is not counted.
    ++d.ejectAttempts;
    const bool busy = d.faults.ejectBusy == Bay::kAlwaysBusy || d.ejectAttempts <= d.faults.ejectBusy;
    if (!busy)
        return 0;
    QString volumeId;
    const QString name = firstMounted(d, &volumeId);
    // The dissent line needs a mounted volume to blame. Its process number is made up from the
    // disk number, 404 for disk4.
    if (!name.isEmpty())
        p.err(QStringLiteral("Volume %1 on %2 failed to unmount: dissented by PID %3 (a simulated busy file)")
                  .arg(name, volumeId)
                  .arg(400 + Bay::diskNumber(d.id)));
    if (verb == u"eject")
        p.err(QStringLiteral("Disk %1 couldn't be ejected: at least one volume could not be unmounted").arg(d.id));
    else
        p.err(QStringLiteral("Unmount of %1 failed: at least one volume could not be unmounted").arg(d.id));
    return 1;
}

int BayBackend::mountDisk(const QString &disk, const QString &expectedIdentity, const Printer &p)
{
    // The root filesystem is mounted whenever this runs, so there is nothing left to do.
    if (onStartupDisk(disk)) {
        p.out(QStringLiteral("Volume(s) mounted successfully"));
        return 0;
    }
    // Under the bay's lock the check and the change it guards are one step.
    return withDrive(disk, p, [&](Bay::State &s, Bay::Drive &d) {
        if (isAnother(d, expectedIdentity, QStringLiteral("Mount"), p))
            return 1;
        // Decided before mountAll, so the simulated fault leaves the volumes as they were.
        if (d.faults.mountFails) {
            for (const Bay::Volume *v : d.volumes())
                p.err(QStringLiteral("Volume on %1 failed to mount (a simulated mount fault)").arg(v->id));
            p.err(QStringLiteral("Volume(s) failed to mount"));
            return 1;
        }
        QString error;
        if (!m_store.mountAll(s, d, &error)) {
            p.err(error);
            p.err(QStringLiteral("Volume(s) failed to mount"));
            return 1;
        }
        p.out(QStringLiteral("Volume(s) mounted successfully"));
        return 0;
    });
}

int BayBackend::unmountDisk(const QString &disk, bool force, const QString &expectedIdentity, const Printer &p)
{
    Q_UNUSED(force) // a simulated busy drive resists force too
    if (onStartupDisk(disk)) {
        p.err(QStringLiteral("Unmount of %1 failed: the start-up volume cannot be unmounted").arg(kStartupDisk));
        return 1;
    }
    return withDrive(disk, p, [&](Bay::State &, Bay::Drive &d) {
        if (isAnother(d, expectedIdentity, QStringLiteral("Unmount"), p))
            return 1;
        // Comes before unmountAll, so a busy drive keeps all its volumes mounted instead of losing
        // some of them.
        if (busyAttempt(d, QStringLiteral("unmountDisk"), p) != 0)
            return 1;
        QString error;
        if (!m_store.unmountAll(d, &error)) {
            p.err(error);
            return 1;
        }
        p.out(QStringLiteral("Unmount of all volumes on %1 was successful").arg(d.id));
        return 0;
    });
}

int BayBackend::eject(const QString &disk, const QString &expectedIdentity, const Printer &p)
{
    if (onStartupDisk(disk)) {
        p.err(QStringLiteral("Disk %1 couldn't be ejected: it is the start-up disk").arg(kStartupDisk));
        return 1;
    }
    return withDrive(disk, p, [&](Bay::State &, Bay::Drive &d) {
        if (isAnother(d, expectedIdentity, QStringLiteral("Eject"), p))
            return 1;
        // A busy drive must be turned away before unplug, so that a refused eject leaves it
        // plugged in with its volumes in place.
        if (busyAttempt(d, QStringLiteral("eject"), p) != 0)
            return 1;
        QString error;
        if (!m_store.unplug(d, &error)) {
            p.err(error);
            return 1;
        }
        p.out(QStringLiteral("Disk %1 ejected").arg(d.id));
        return 0;
    });
}

std::optional<DiskBackend::ProbeTarget> BayBackend::openForProbe(const QString &disk, const QString &expectedIdentity,
                                                                  const Printer &p)
{
    if (onStartupDisk(disk)) {
        p.err(QStringLiteral("Probe refused: /dev/%1 is an internal disk").arg(disk));
        return std::nullopt;
    }
    // Filled in by the last step below, so each refusal on the way leaves it empty.
    std::optional<ProbeTarget> target;
    withDrive(disk, p, [&](Bay::State &, Bay::Drive &d) {
        // The lookup also finds a drive by a partition, container or volume id; comparing the ids
        // limits the probe to the physical whole disk.
        if (d.id != disk || d.internal) {
            p.err(QStringLiteral("Probe refused: %1 is not an external whole disk").arg(disk));
            return 1;
        }
        if (!expectedIdentity.isEmpty() && d.identity() != expectedIdentity) {
            p.err(notTheExpectedDisk(entriesOf(d).first(), expectedIdentity, QStringLiteral("Probe")));
            return 1;
        }
        if (d.faults.noSize || d.size < CounterfeitCheck::kBlockBytes) {
            p.err(QStringLiteral("Probe refused: %1 reports no size").arg(disk));
            return 1;
        }
        QString error;
        // Volumes have to be out of use before the probe starts, and one that cannot be unmounted
        // stops it here, before the image is opened.
        if (!m_store.unmountAll(d, &error)) {
            p.err(error);
            return 1;
        }
        const QString path = Bay::probeImagePath(m_store, d);
        // Only the image gets the real capacity. The target returned below carries d.size, the
        // size the drive claims, and the gap between the two is what a probe can discover.
        const qint64 holds = d.faults.fakeCapacity > 0 ? d.faults.fakeCapacity : d.size;
        QDir().mkpath(QFileInfo(path).path());
        // Kept from one probe to the next, its room given back after each:
        // removing a file written all over costs ext4 a second.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Sets the image's length to what the drive holds without using room for it; parts not yet
        // written read as zeros. An image left from an earlier probe is adjusted if the capacity
        // has changed since.
        if (fd < 0 || ::ftruncate(fd, off_t(holds)) != 0) {
            // The message is put together before the close, which could overwrite errno.
            p.err(QStringLiteral("Cannot open %1 for the probe: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            if (fd >= 0)
                ::close(fd);
            return 1;
        }
        // The scratch stretch as on a real stick, though this one has no
        // cache to push out: a wrap lays test blocks under it the same way.
        target = ProbeTarget{std::make_unique<BayProbeDevice>(fd, holds, d.faults), d.size, d.serial};
        return 0;
    });
    // The lock has been released by now. The device carries on with its own descriptor and its own
    // copy of the faults.
    return target;
}

int BayBackend::canOpen(const QString &disk, const Printer &p)
{
    // The faults are copied out so that the answer is printed without the lock. The two empty
    // functions swallow whatever withDrive would print.
    const Bay::Faults f = [&] {
        Bay::Faults out;
        withDrive(disk, {[](const QString &) {}, [](const QString &) {}}, [&](Bay::State &, Bay::Drive &d) {
            out = d.faults;
            return 0;
        });
        return out;
    }();
    // The bay asks no one; a drive can stand for one the stock policy guards.
    if (f.openRefused) {
        p.err(notAllowedToOpen(disk, true));
        return 1;
    }
    p.out(QStringLiteral("Allowed to open /dev/%1 (the simulated bay asks no one)").arg(disk));
    return 0;
}

int BayBackend::eraseDisk(const QString &disk, const Formats::Format &format, const QString &label,
                          const QString &expectedIdentity, const Printer &p)
{
    // Under the lock the check and the write it guards are one step.
    auto swapped = [&](const Bay::Drive &d) { return isAnother(d, expectedIdentity, QStringLiteral("Erase"), p); };
    if (onStartupDisk(disk)) {
        p.err(QStringLiteral("Erase refused: %1 is an internal disk").arg(disk));
        return 1;
    }
    const qint64 pid = ::getpid();
    const bool apfs = format.type == u"apfs";
    double eraseSeconds = 0;
    // Carries a simulated failure out of the first transaction, which itself returns 0, so that
    // the error appears only after the erase seems to have started.
    QString failure;
    QString containerId;

    // First the checks and the new, still empty partition map, under the lock;
    // then the slow part without it, so that drives erase in parallel.
    int code = withDrive(disk, p, [&](Bay::State &s, Bay::Drive &d) {
        // Naming disk4s2 finds disk4, but erasing the whole drive on the strength of a partition's
        // id is refused; the message says which id to use.
        if (d.id != disk) {
            p.err(QStringLiteral("Erase refused: %1 is not a physical whole disk; erase %2 instead").arg(disk, d.id));
            return 1;
        }
        if (d.internal) {
            p.err(QStringLiteral("Erase refused: %1 is an internal disk").arg(disk));
            return 1;
        }
        if (swapped(d))
            return 1;
        // A mark whose process has ended does not count, so an erase that was killed halfway does
        // not block the drive for good.
        if (d.erasingPid && d.erasingPid != pid && Bay::processAlive(d.erasingPid)) {
            p.err(QStringLiteral("Error: %1 is busy: another erase is running on it").arg(disk));
            return 1;
        }
        // The limit is 420478976 bytes, which leaves the data partition at least 209715200, as
        // much as the EFI partition.
        if (d.size < 2 * Bay::kEfiBytes + kMapOverhead) {
            p.err(QStringLiteral("Error: %1 is too small for a GUID partition map with an EFI partition").arg(disk));
            return 1;
        }
        eraseSeconds = s.eraseSeconds;
        p.out(QStringLiteral("Started erase on %1").arg(disk));
        p.out(QStringLiteral("Unmounting disk"));
        QString error;
        // The failing erase unmounts the volumes but keeps their contents and the old partition
        // map, and sets no erasing mark.
        if (!d.faults.eraseFails.isEmpty()) {
            m_store.unmountAll(d, &error);
            failure = d.faults.eraseFails;
            return 0;
        }
        // Has to come before the container and the partitions are cleared, because volumes()
        // returns pointers into them.
        for (Bay::Volume *v : d.volumes())
            m_store.destroyVolume(*v);
        d.container.reset();
        d.partitions.clear();
        d.scheme = QStringLiteral("GUID_partition_scheme");
        // A drive of 8000000000 bytes gets a data partition of 7789236224. The partition has no
        // volume until the second transaction, so a listing made in between shows it without a
        // filesystem.
        const qint64 volumeBytes = d.size - Bay::kEfiBytes - kMapOverhead;
        d.partitions.append({d.id + QStringLiteral("s1"), QStringLiteral("EFI"), Bay::kEfiBytes, std::nullopt});
        d.partitions.append({d.id + QStringLiteral("s2"), format.gptContent, volumeBytes, std::nullopt});
        if (apfs) {
            containerId = m_store.nextDiskId(s);
            d.container = Bay::Container{containerId, Bay::newUuid(), d.id + QStringLiteral("s2"), volumeBytes, {}};
        }
        // Set once all the checks have passed, so a refused erase leaves no mark behind. It makes
        // erases by other processes wait their turn while the lock is not held.
        d.erasingPid = pid;
        return 0;
    });
    if (code != 0)
        return code;

    // The time is spread over four equal pauses: 0.3 seconds gives 75 milliseconds each. A
    // simulated failure ends after the first.
    const double step = eraseSeconds / 4;
    pause(step);
    if (!failure.isEmpty()) {
        p.err(QStringLiteral("Error: %1").arg(failure));
        return 1;
    }
    p.out(QStringLiteral("Creating the partition map"));
    pause(step);
    p.out(QStringLiteral("Waiting for partitions to activate"));
    pause(step);
    p.out(QStringLiteral("Formatting %1s2 as %2 with name %3").arg(disk, format.name, label));
    if (apfs) {
        p.out(QStringLiteral("Creating a new empty APFS Container"));
        p.out(QStringLiteral("Preparing to add APFS Volume to APFS Container %1").arg(containerId));
    }
    pause(step);

    // The drive is looked up anew, since the state was loaded again and references from the first
    // transaction are no longer valid. A drive pulled out meanwhile is not found, and one plugged
    // in again has another identity and is refused if the caller gave one.
    return withDrive(disk, p, [&](Bay::State &s, Bay::Drive &d) {
        if (swapped(d))
            return 1;
        // Cleared before the check below, so the mark is gone from the saved state even if the
        // erase ends in an error there.
        d.erasingPid = 0;
        // Another process may have changed the drive while the lock was free. The code below
        // relies on exactly two partitions, and for APFS on a container, so it must not go on
        // without them.
        if (d.partitions.size() != 2 || (apfs && !d.container)) {
            p.err(QStringLiteral("Error: %1 changed while it was being erased").arg(disk));
            return 1;
        }
        Bay::Volume v;
        v.uuid = Bay::newUuid();
        v.name = label;
        v.fs = d.faults.fsAfterErase.isEmpty() ? format.type : d.faults.fsAfterErase;
        v.size = d.partitions[1].size;
        Bay::Volume *placed = nullptr;
        if (apfs) {
            v.id = d.container->id + QStringLiteral("s1");
            d.container->volumes = {v};
            // Points at the stored volume and not at the local v, so that what mountVolume changes
            // ends up in the saved state.
            placed = &d.container->volumes.first();
            p.out(QStringLiteral("Created new APFS Volume %1").arg(v.id));
        } else {
            v.id = d.partitions[1].id;
            d.partitions[1].volume = v;
            placed = &*d.partitions[1].volume;
        }
        QString error;
        // With no delay the volume is mounted within this transaction. Otherwise only a time is
        // set, and a later transaction, by whichever process, mounts the volume once it has come.
        if (d.mountDelay <= 0 && !d.faults.noAutomount) {
            p.out(QStringLiteral("Mounting disk"));
            // A failed mount is printed but does not make the erase fail, since the new volume is
            // already in place.
            if (!m_store.mountVolume(s, *placed, &error))
                p.err(error);
        } else {
            m_store.scheduleAutoMount(d, Bay::nowMs());
        }
        // Comes last, so the volume is complete before the drive disappears and the erase still
        // reports success.
        if (d.faults.vanishAfterErase)
            m_store.unplug(d, &error);
        p.out(QStringLiteral("Finished erase on %1").arg(disk));
        return 0;
    });
}
