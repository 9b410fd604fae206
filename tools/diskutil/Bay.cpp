/*
 * Keeps a simulated set of drives in one folder: a JSON file describes them, and each volume's
 * contents are a real directory that is renamed between Media (unmounted) and Volumes (mounted).
 * Store::transact() is the way to change a bay: it takes the file lock, loads the state, lets
 * settle() carry out what has come due, runs the caller's function and saves if either changed
 * something. Nothing runs in the background, so a delayed mount is a stored time that a later
 * transaction acts on. The mount, unmount and plug helpers alter folders and the State in memory,
 * and that State reaches the file only through save().
 */
#include "Bay.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Bay {

namespace {

const QString kDescription = QStringLiteral("bay.json");
// Separate from bay.json because save() replaces that file by renaming a new one over it, and a
// lock on the replaced file would no longer keep others out.
const QString kLockFile = QStringLiteral(".bay.lock");
constexpr int kFormatVersion = 1;

// ---- JSON ----------------------------------------------------------------

QJsonObject volumeToJson(const Volume &v, bool withId)
{
    // withId is false for a volume on a partition, whose id driveFromJson() fills in from the
    // partition.
    QJsonObject o;
    if (withId)
        o[u"id"] = v.id;
    o[u"uuid"] = v.uuid;
    o[u"name"] = v.name;
    o[u"fs"] = v.fs;
    o[u"size"] = double(v.size);
    o[u"mountPoint"] = v.mountPoint;
    // The key is left out when no mount is pending, so its mere presence tells volumeFromJson()
    // that one is.
    if (v.mountAtMs)
        o[u"mountAt"] = double(*v.mountAtMs);
    return o;
}

// `id` is the fallback for a volume stored without its own, as those on partitions are.
Volume volumeFromJson(const QJsonObject &o, const QString &id)
{
    Volume v;
    v.id = o.value(u"id").toString(id);
    v.uuid = o.value(u"uuid").toString();
    // The uuid names the folder under Media. With an empty one mediaPath() would point at Media
    // itself, and destroyVolume() would delete the contents of other volumes too.
    if (v.uuid.isEmpty())
        v.uuid = newUuid();
    v.name = o.value(u"name").toString();
    v.fs = o.value(u"fs").toString(QStringLiteral("exfat"));
    v.size = o.value(u"size").toInteger();
    v.mountPoint = o.value(u"mountPoint").toString();
    if (o.contains(u"mountAt"))
        v.mountAtMs = o.value(u"mountAt").toInteger();
    return v;
}

QJsonObject faultsToJson(const Faults &f)
{
    QJsonObject o;
    o[u"eraseFails"] = f.eraseFails;
    o[u"noAutomount"] = f.noAutomount;
    o[u"mountFails"] = f.mountFails;
    // The sentinel is stored as the word "always", any other value as a plain count.
    o[u"ejectBusy"] = f.ejectBusy == kAlwaysBusy ? QJsonValue(QStringLiteral("always")) : QJsonValue(f.ejectBusy);
    o[u"fsAfterErase"] = f.fsAfterErase;
    o[u"noSize"] = f.noSize;
    o[u"vanishAfterErase"] = f.vanishAfterErase;
    o[u"flipByte"] = f.flipByte;
    if (!f.stallRead.isEmpty())
        o[u"stallRead"] = f.stallRead;
    // dropWrites only says what happens past the fake capacity, so without a capacity it is not
    // stored.
    if (f.fakeCapacity > 0) {
        o[u"fakeCapacity"] = double(f.fakeCapacity);
        o[u"dropWrites"] = f.dropWrites;
    }
    // Offset 0 is a real position, meaning errors from the first byte on; a negative value turns
    // the fault off.
    if (f.ioErrorAt >= 0)
        o[u"ioErrorAt"] = double(f.ioErrorAt);
    if (f.slowFrom >= 0)
        o[u"slowFrom"] = double(f.slowFrom);
    if (f.openRefused)
        o[u"openRefused"] = true;
    return o;
}

Faults faultsFromJson(const QJsonObject &o)
{
    Faults f;
    f.eraseFails = o.value(u"eraseFails").toString();
    f.noAutomount = o.value(u"noAutomount").toBool();
    f.mountFails = o.value(u"mountFails").toBool();
    const QJsonValue busy = o.value(u"ejectBusy");
    // A string other than "always" is parsed as a number: "3" gives 3, and text that is no number
    // gives 0.
    if (busy.isString())
        f.ejectBusy = busy.toString() == u"always" ? kAlwaysBusy : busy.toString().toInt();
    else
        f.ejectBusy = std::max(0, busy.toInt());
    f.fsAfterErase = o.value(u"fsAfterErase").toString();
    f.noSize = o.value(u"noSize").toBool();
    f.vanishAfterErase = o.value(u"vanishAfterErase").toBool();
    f.flipByte = o.value(u"flipByte").toString();
    f.stallRead = o.value(u"stallRead").toString();
    f.fakeCapacity = std::max<qint64>(0, o.value(u"fakeCapacity").toInteger());
    f.dropWrites = o.value(u"dropWrites").toBool();
    // The default must be -1, since a missing key read as 0 would switch the fault on for the
    // whole drive.
    f.ioErrorAt = o.value(u"ioErrorAt").toInteger(-1);
    f.slowFrom = o.value(u"slowFrom").toInteger(-1);
    f.openRefused = o.value(u"openRefused").toBool();
    return f;
}

QJsonObject driveToJson(const Drive &d)
{
    QJsonObject o;
    o[u"id"] = d.id;
    o[u"media"] = d.media;
    o[u"size"] = double(d.size);
    o[u"bus"] = d.bus;
    if (!d.port.isEmpty())
        o[u"port"] = d.port;
    if (!d.serial.isEmpty())
        o[u"serial"] = d.serial;
    o[u"internal"] = d.internal;
    o[u"plugged"] = d.plugged;
    o[u"scheme"] = d.scheme;
    o[u"mountDelay"] = d.mountDelay;
    o[u"faults"] = faultsToJson(d.faults);
    o[u"ejectAttempts"] = d.ejectAttempts;
    o[u"attachment"] = double(d.attachment);
    if (d.erasingPid)
        o[u"erasingPid"] = double(d.erasingPid);
    // The stamp has to outlive the process: without it the next settle() would invert the same
    // byte again and so restore the file.
    if (!d.flipped.isEmpty())
        o[u"flipped"] = d.flipped;
    QJsonArray parts;
    for (const Partition &p : d.partitions) {
        QJsonObject po;
        po[u"id"] = p.id;
        po[u"content"] = p.content;
        po[u"size"] = double(p.size);
        if (p.volume)
            po[u"volume"] = volumeToJson(*p.volume, false);
        parts.append(po);
    }
    o[u"partitions"] = parts;
    if (d.container) {
        QJsonObject co;
        co[u"id"] = d.container->id;
        co[u"uuid"] = d.container->uuid;
        co[u"store"] = d.container->store;
        co[u"size"] = double(d.container->size);
        QJsonArray vols;
        for (const Volume &v : d.container->volumes)
            vols.append(volumeToJson(v, true));
        co[u"volumes"] = vols;
        o[u"container"] = co;
    }
    return o;
}

Drive driveFromJson(const QJsonObject &o)
{
    Drive d;
    d.id = o.value(u"id").toString();
    d.media = o.value(u"media").toString();
    d.size = o.value(u"size").toInteger();
    d.bus = o.value(u"bus").toString(QStringLiteral("USB"));
    d.port = o.value(u"port").toString();
    d.serial = o.value(u"serial").toString();
    d.internal = o.value(u"internal").toBool();
    // A description that does not mention "plugged" means a drive that is plugged in.
    d.plugged = o.value(u"plugged").toBool(true);
    d.scheme = o.value(u"scheme").toString();
    d.mountDelay = o.value(u"mountDelay").toDouble(1.0);
    d.faults = faultsFromJson(o.value(u"faults").toObject());
    d.ejectAttempts = o.value(u"ejectAttempts").toInt();
    d.attachment = quint64(o.value(u"attachment").toInteger());
    d.erasingPid = o.value(u"erasingPid").toInteger();
    d.flipped = o.value(u"flipped").toString();
    for (const QJsonValue &pv : o.value(u"partitions").toArray()) {
        const QJsonObject po = pv.toObject();
        Partition p;
        p.id = po.value(u"id").toString();
        p.content = po.value(u"content").toString();
        p.size = po.value(u"size").toInteger();
        // A partition may have no volume at all, which differs from having one whose fields are
        // empty.
        if (po.value(u"volume").isObject())
            p.volume = volumeFromJson(po.value(u"volume").toObject(), p.id);
        d.partitions.append(p);
    }
    if (o.value(u"container").isObject()) {
        const QJsonObject co = o.value(u"container").toObject();
        Container c;
        c.id = co.value(u"id").toString();
        c.uuid = co.value(u"uuid").toString();
        if (c.uuid.isEmpty())
            c.uuid = newUuid();
        c.store = co.value(u"store").toString();
        c.size = co.value(u"size").toInteger();
        // Volumes in a container have no partition to borrow an identifier from, so they must
        // carry their own.
        for (const QJsonValue &vv : co.value(u"volumes").toArray())
            c.volumes.append(volumeFromJson(vv.toObject(), QString()));
        d.container = c;
    }
    return d;
}

// The folder name a volume mounts under: the platform turns "/" into ":" and
// calls a nameless volume "Untitled".
QString folderName(const QString &volumeName)
{
    QString n = volumeName;
    n.replace(QLatin1Char('/'), QLatin1Char(':'));
    // "." and ".." would resolve to the Volumes folder or its parent instead of a folder inside
    // it.
    if (n.isEmpty() || n == u"." || n == u"..")
        n = QStringLiteral("Untitled");
    return n;
}

// A rename moves the whole tree in one step whatever its size, but only within one file system,
// and it fails if `to` is a directory with something in it.
bool moveFolder(const QString &from, const QString &to, QString *error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    if (error)
        *error = QStringLiteral("cannot move %1 to %2: %3").arg(from, to, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

} // namespace

// ---- small helpers ----------------------------------------------------------

QStringList Faults::describe() const
{
    QStringList out;
    if (!eraseFails.isEmpty())
        out << QStringLiteral("erase fails");
    if (noAutomount)
        out << QStringLiteral("no auto-mount");
    if (mountFails)
        out << QStringLiteral("mount fails");
    // The sentinel is tested before the count, so it is never printed as a number; a count of 2
    // reads "eject busy x2".
    if (ejectBusy == kAlwaysBusy)
        out << QStringLiteral("eject busy always");
    else if (ejectBusy > 0)
        out << QStringLiteral("eject busy x%1").arg(ejectBusy);
    if (!fsAfterErase.isEmpty())
        out << QStringLiteral("erases to %1").arg(fsAfterErase);
    if (noSize)
        out << QStringLiteral("no size");
    if (vanishAfterErase)
        out << QStringLiteral("vanishes after erase");
    if (!flipByte.isEmpty())
        out << QStringLiteral("flips a byte of %1").arg(flipByte);
    if (!stallRead.isEmpty())
        out << QStringLiteral("stalls reading %1 back").arg(stallRead);
    if (fakeCapacity > 0)
        out << QStringLiteral("holds only %1 bytes, %2").arg(fakeCapacity).arg(dropWrites ? u"drops writes past them"
                                                                                       : u"wraps writes past them");
    if (ioErrorAt >= 0)
        out << QStringLiteral("I/O errors from byte %1").arg(ioErrorAt);
    if (slowFrom >= 0)
        out << QStringLiteral("slow from byte %1").arg(slowFrom);
    if (openRefused)
        out << QStringLiteral("opening it wants a password");
    return out;
}

// Gives partition volumes first, then those of the container. The pointers lead into the drive's
// own lists and go stale once volumes or partitions are added or removed.
QList<Volume *> Drive::volumes()
{
    QList<Volume *> out;
    for (Partition &p : partitions) {
        if (p.volume)
            out.append(&*p.volume);
    }
    if (container) {
        for (Volume &v : container->volumes)
            out.append(&v);
    }
    return out;
}

QList<const Volume *> Drive::volumes() const
{
    QList<const Volume *> out;
    for (const Volume *v : const_cast<Drive *>(this)->volumes())
        out.append(v);
    return out;
}

// Takes a bare identifier such as disk4s1 and compares it exactly. A volume on a partition is
// found through the partition's id.
bool Drive::owns(const QString &ident) const
{
    if (ident == id)
        return true;
    for (const Partition &p : partitions) {
        if (p.id == ident)
            return true;
    }
    if (container) {
        if (container->id == ident)
            return true;
        for (const Volume &v : container->volumes) {
            if (v.id == ident)
                return true;
        }
    }
    return false;
}

// Wall-clock time, because mountAtMs is saved and compared later by other processes.
qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

bool processAlive(qint64 pid)
{
    // Zero and negative values make kill() address process groups, not one process.
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means it does but
    // belongs to another user.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

int diskNumber(const QString &id)
{
    // Anchored at both ends so that only whole disks match: "disk4" gives 4, while "disk4s1" gives
    // -1.
    static const QRegularExpression re(QStringLiteral("^disk(\\d+)$"));
    const auto m = re.match(id);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

QString normaliseIdentifier(const QString &arg)
{
    // Both prefixes may be present: "/dev/rdisk4s1" becomes "rdisk4s1" and then "disk4s1".
    QString id = arg;
    if (id.startsWith(u"/dev/"))
        id = id.mid(5);
    if (id.startsWith(u"rdisk"))
        id = id.mid(1);
    return id;
}

// ---- Store --------------------------------------------------------------------

Store::Store(const QString &dir) : m_dir(QDir::cleanPath(QDir(dir).absolutePath())) {}

Store::~Store() { unlock(); }

QString Store::descriptionPath() const { return m_dir + QLatin1Char('/') + kDescription; }
QString Store::volumesDir() const { return m_dir + QStringLiteral("/Volumes"); }
QString Store::mediaDir() const { return m_dir + QStringLiteral("/Media"); }
bool Store::exists() const { return QFileInfo::exists(descriptionPath()); }
// Named by uuid rather than by name, so two volumes with the same name keep separate contents and
// renaming a volume does not lose its folder.
QString Store::mediaPath(const Volume &v) const { return mediaDir() + QLatin1Char('/') + v.uuid; }

bool Store::create(QString *error)
{
    // The folders come first because the lock file lives in m_dir, and open() creates a file but
    // not its directory.
    if (!QDir().mkpath(volumesDir()) || !QDir().mkpath(mediaDir())) {
        *error = QStringLiteral("cannot create the folders of %1").arg(m_dir);
        return false;
    }
    if (!lock(error))
        return false;
    bool ok = false;
    // Checked with the lock held, so of two processes creating the same bay the second finds the
    // first one's description and does not overwrite it.
    if (exists()) {
        *error = QStringLiteral("%1 already holds a bay").arg(m_dir);
    } else {
        ok = save(State{}, error);
    }
    unlock();
    return ok;
}

bool Store::lock(QString *error)
{
    // Locks are not counted: the first unlock() releases the lock, so a transact() nested in
    // another would end the outer one's protection early.
    if (m_lockFd >= 0)
        return true;
    const QByteArray path = QFile::encodeName(m_dir + QLatin1Char('/') + kLockFile);
    // O_CLOEXEC keeps programs started from here from inheriting the descriptor, and with it the
    // lock.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot open the bay's lock file %1: %2")
                     .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // flock goes away with the process, so a crashed run never leaves the bay locked.
    while (::flock(fd, LOCK_EX) != 0) {
        // A signal can interrupt the wait for another holder; that is no failure, so the loop
        // waits again.
        if (errno != EINTR) {
            *error = QStringLiteral("cannot lock the bay: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            return false;
        }
    }
    m_lockFd = fd;
    return true;
}

// Does nothing when no lock is held. The lock file itself stays, since deleting it would let one
// process lock the old file while another locks a new one.
void Store::unlock()
{
    if (m_lockFd >= 0) {
        ::flock(m_lockFd, LOCK_UN);
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

// On failure `s` may be untouched or only partly filled, so callers must not use or save it.
bool Store::load(State &s, QString *error) const
{
    QFile f(descriptionPath());
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("no simulated bay at %1 (%2)").arg(m_dir, f.errorString());
        return false;
    }
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &pe);
    if (!doc.isObject()) {
        *error = QStringLiteral("%1 is not a bay description: %2 at offset %3")
                     .arg(descriptionPath(), pe.errorString())
                     .arg(pe.offset);
        return false;
    }
    const QJsonObject root = doc.object();
    s = State{};
    s.eraseSeconds = std::max(0.0, root.value(u"eraseSeconds").toDouble(0.3));
    s.attachments = quint64(root.value(u"attachments").toInteger());
    for (const QJsonValue &dv : root.value(u"drives").toArray()) {
        Drive d = driveFromJson(dv.toObject());
        // nextDiskId() works with these numbers, so a drive must be a whole disk: "disk4" passes,
        // "disk4s1" or an empty id rejects the entire description.
        if (diskNumber(d.id) < 0) {
            *error = QStringLiteral("%1: a drive has the identifier \"%2\"; drives are named disk4, disk5, …")
                         .arg(descriptionPath(), d.id);
            return false;
        }
        s.drives.append(d);
    }
    return true;
}

bool Store::save(const State &s, QString *error) const
{
    QJsonObject root;
    root[u"version"] = kFormatVersion;
    root[u"eraseSeconds"] = s.eraseSeconds;
    root[u"attachments"] = double(s.attachments);
    QJsonArray drives;
    for (const Drive &d : s.drives)
        drives.append(driveToJson(d));
    root[u"drives"] = drives;

    // QSaveFile writes to a temporary file and puts it in place only on commit, so a crash or a
    // full disk leaves the previous description whole.
    QSaveFile f(descriptionPath());
    if (!f.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(descriptionPath(), f.errorString());
        return false;
    }
    f.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    // commit() also fails if an earlier write did, which is why the result of write() is not
    // looked at.
    if (!f.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(descriptionPath(), f.errorString());
        return false;
    }
    return true;
}

// `fn` returns whether it changed the state, not whether it succeeded; a failure of its own must
// be passed out another way. The result here tells only whether locking, loading and saving
// worked.
bool Store::transact(const std::function<bool(State &)> &fn, QString *error)
{
    // Tested before locking, because lock() would leave a lock file behind in a folder that holds
    // no bay.
    if (!exists()) {
        *error = QStringLiteral("no simulated bay at %1 (no %2 there)").arg(m_dir, kDescription);
        return false;
    }
    if (!lock(error))
        return false;
    State s;
    bool ok = load(s, error);
    if (ok) {
        bool changed = settle(s);
        // `fn` stands on the left of || so that it runs even when settle() has already changed
        // something. If both report no change, edits to `s` are dropped.
        changed = fn(s) || changed;
        if (changed)
            ok = save(s, error);
    }
    unlock();
    return ok;
}

namespace {

// Rewriting or replacing a file changes its time, inode or size, so an equal stamp means the file
// is as it was last seen.
QString stampOf(const struct stat &st)
{
    return QStringLiteral("%1:%2:%3.%4:%5")
        .arg(st.st_dev)
        .arg(st.st_ino)
        .arg(st.st_mtim.tv_sec)
        .arg(st.st_mtim.tv_nsec)
        .arg(st.st_size);
}

// Changes the middle byte of `path` unless it is as the fault last left it;
// whether it did.
bool flipMiddleByte(const QString &path, QString &flipped)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link is skipped, as is an empty file, which
    // has no byte to change.
    if (::lstat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || stampOf(st) == flipped)
        return false;
    const int fd = ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool done = false;
    unsigned char byte = 0;
    // Rounds down: a file of 5 bytes is changed at offset 2, one of a single byte at offset 0.
    const off_t at = st.st_size / 2;
    if (::pread(fd, &byte, 1, at) == 1) {
        // Inverting every bit guarantees a different value, for example 0x41 becomes 0xBE.
        byte ^= 0xFF;
        // The new fstat() must come after the write, which alters the modification time; a stamp
        // from before it would not match next time and the byte would be flipped back.
        done = ::pwrite(fd, &byte, 1, at) == 1 && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
    }
    ::close(fd);
    if (done)
        flipped = stampOf(st);
    return done;
}

// A written file becomes a pipe of the same name; whether it did now.
bool putPipeInPlace(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // Once replaced, the name is no longer a regular file, so later calls leave the pipe alone. An
    // empty file is left until it has content.
    if (::lstat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return false;
    // mkfifo() refuses an existing name, so the file goes first. Opening the pipe for reading then
    // blocks while nobody writes to it, which produces the stall.
    return ::unlink(name.constData()) == 0 && ::mkfifo(name.constData(), 0644) == 0;
}

} // namespace

// Returns whether the State needs saving. File faults are applied before due mounts, so a volume
// mounted in this pass meets them only at the next one.
bool Store::settle(State &s) const
{
    const qint64 now = nowMs();
    bool changed = false;
    for (Drive &d : s.drives) {
        // A crashed erase leaves its mark behind; the drive is usable again.
        if (d.erasingPid && !processAlive(d.erasingPid)) {
            d.erasingPid = 0;
            changed = true;
        }
        // An unplugged drive keeps its volumes in the description, but none of them may mount or
        // have its files touched.
        if (!d.plugged)
            continue;
        for (Volume *v : d.volumes()) {
            if (!d.faults.flipByte.isEmpty() && !v->mountPoint.isEmpty()
                && flipMiddleByte(v->mountPoint + QLatin1Char('/') + d.faults.flipByte, d.flipped))
                changed = true;
            // The result is ignored because this changes only the folder and nothing in the State.
            if (!d.faults.stallRead.isEmpty() && !v->mountPoint.isEmpty())
                (void)putPipeInPlace(v->mountPoint + QLatin1Char('/') + d.faults.stallRead);
            if (v->mountAtMs && *v->mountAtMs <= now) {
                // Cleared before the attempt, so a mount that fails is not tried again on every
                // transaction.
                v->mountAtMs.reset();
                changed = true;
                if (v->mountPoint.isEmpty()) {
                    QString ignored;
                    mountVolume(s, *v, &ignored);
                }
            }
        }
    }
    return changed;
}

// The pointer leads into s.drives and is valid only until that list changes; null means no drive
// has the identifier. Device paths need normaliseIdentifier() first.
Drive *Store::findDrive(State &s, const QString &id) const
{
    for (Drive &d : s.drives) {
        if (d.owns(id))
            return &d;
    }
    return nullptr;
}

QString Store::nextDiskId(const State &s) const
{
    QList<int> used;
    for (const Drive &d : s.drives) {
        used.append(diskNumber(d.id));
        // Containers draw from the same numbers: with a drive disk4 whose container is disk5, the
        // next one is disk6. Unplugged drives keep theirs.
        if (d.container)
            used.append(diskNumber(d.container->id));
    }
    // disk0 to disk3 belong to the machine itself.
    int n = 4;
    // Takes the lowest free number, so gaps are reused: disk4 and disk6 leave disk5.
    while (used.contains(n))
        ++n;
    return QStringLiteral("disk%1").arg(n);
}

QString Store::freeMountPoint(const State &s, const QString &name) const
{
    QStringList taken;
    for (const Drive &d : s.drives) {
        for (const Volume *v : d.volumes()) {
            if (!v->mountPoint.isEmpty())
                taken.append(v->mountPoint);
        }
    }
    const QString base = volumesDir() + QLatin1Char('/') + folderName(name);
    QString candidate = base;
    // Recorded mount points count even if their folder was deleted by hand, and so do stray
    // folders that no volume claims. A second volume called DATA gets "DATA 1", a third "DATA 2".
    for (int n = 1; taken.contains(candidate) || QFileInfo::exists(candidate); ++n)
        candidate = base + QStringLiteral(" %1").arg(n);
    return candidate;
}

bool Store::mountVolume(State &s, Volume &v, QString *error) const
{
    if (!v.mountPoint.isEmpty())
        return true;
    QDir().mkpath(volumesDir());
    const QString media = mediaPath(v);
    // A volume that was never mounted may have no folder yet; it starts with an empty one.
    if (!QFileInfo(media).isDir() && !QDir().mkpath(media)) {
        *error = QStringLiteral("cannot create %1").arg(media);
        return false;
    }
    const QString target = freeMountPoint(s, v.name);
    if (!moveFolder(media, target, error))
        return false;
    // Set only once the move has succeeded, so the State never names a mount folder that was not
    // put there.
    v.mountPoint = target;
    v.mountAtMs.reset();
    return true;
}

bool Store::unmountVolume(Volume &v, QString *error) const
{
    // Cancels a pending auto-mount even if the volume is not mounted, or it would appear again
    // shortly after.
    v.mountAtMs.reset();
    if (v.mountPoint.isEmpty())
        return true;
    QDir().mkpath(mediaDir());
    const QString media = mediaPath(v);
    if (QFileInfo(v.mountPoint).isDir()) {
        // The mounted folder holds the current contents, so a leftover under Media gives way; the
        // rename would fail on it if it were not empty.
        if (QFileInfo::exists(media))
            QDir(media).removeRecursively();
        if (!moveFolder(v.mountPoint, media, error))
            return false;
    } else if (!QFileInfo(media).isDir()) {
        // Someone removed the mount folder by hand: the volume is empty now.
        QDir().mkpath(media);
    }
    v.mountPoint.clear();
    return true;
}

// Deletes the contents wherever they are, mounted or not. The entry itself stays in the drive's
// list for the caller to remove.
void Store::destroyVolume(Volume &v) const
{
    if (!v.mountPoint.isEmpty() && QFileInfo(v.mountPoint).isDir())
        QDir(v.mountPoint).removeRecursively();
    v.mountPoint.clear();
    v.mountAtMs.reset();
    QDir(mediaPath(v)).removeRecursively();
}

bool Store::unmountAll(Drive &d, QString *error) const
{
    bool ok = true;
    // The call stands left of && so that one failure does not stop the rest from being unmounted;
    // `error` then holds the last failure.
    for (Volume *v : d.volumes())
        ok = unmountVolume(*v, error) && ok;
    return ok;
}

bool Store::mountAll(State &s, Drive &d, QString *error) const
{
    bool ok = true;
    // As in unmountAll(), every volume is tried. Each mount is recorded in `s` before the next
    // picks a folder, so equal names do not collide.
    for (Volume *v : d.volumes())
        ok = mountVolume(s, *v, error) && ok;
    return ok;
}

void Store::scheduleAutoMount(Drive &d, qint64 now) const
{
    if (d.faults.noAutomount)
        return;
    // mountDelay is in seconds: 1.5 puts the mount 1500 ms after `now`.
    const qint64 at = now + qint64(d.mountDelay * 1000.0);
    for (Volume *v : d.volumes()) {
        // Volumes already mounted are left out; for the others a new time replaces any earlier
        // one.
        if (v->mountPoint.isEmpty())
            v->mountAtMs = at;
    }
}

// Includes the attachment number that plug() sets, so the text can tell one plugging-in of a drive
// from another even if media and size are equal.
QString Drive::identity() const
{
    return QStringLiteral("bay attachment %1, %2, %3 bytes").arg(attachment).arg(media).arg(size);
}

QString probeImagePath(const Store &store, const Drive &d)
{
    return store.dir() + QStringLiteral("/Images/") + d.id + QStringLiteral(".img");
}

bool Store::unplug(Drive &d, QString *error) const
{
    // If any volume cannot be unmounted the drive stays plugged in, though the volumes that did
    // unmount stay that way.
    if (!unmountAll(d, error))
        return false;
    d.plugged = false;
    return true;
}

void Store::plug(State &s, Drive &d, qint64 now) const
{
    d.plugged = true;
    d.attachment = s.attach();
    // Attempts are counted per attachment, so an earlier plugging-in does not use up the busy
    // count.
    d.ejectAttempts = 0;
    // Volumes are only scheduled here. Even with a delay of 0 they mount in a later settle(),
    // since transact() runs that before its function.
    scheduleAutoMount(d, now);
}

} // namespace Bay
