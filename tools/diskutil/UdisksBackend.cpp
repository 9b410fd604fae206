#include "UdisksBackend.h"

#include "Descriptor.h"

#include "DiskRules.h"
#include "DiskService.h"
#include "Trace.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusSignature>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

using ManagedObjects = QMap<QDBusObjectPath, QMap<QString, QVariantMap>>;

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kRoot = QStringLiteral("/org/freedesktop/UDisks2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/UDisks2/Manager");
const QString kErrorPrefix = QStringLiteral("org.freedesktop.UDisks2.Error.");
// udisks' option for a call that must not ask anyone for a password.
const QString kNoInteraction = QStringLiteral("auth.no_user_interaction");
const QString kBasicDataGuid = QStringLiteral("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");
const QString kApfsGuid = QStringLiteral("7c3457ef-0000-11aa-aa11-00306543ecac");
const QString kHfsGuid = QStringLiteral("48465300-0000-11aa-aa11-00306543ecac");

constexpr int kReadTimeoutMs = 30 * 1000;
constexpr int kChangeTimeoutMs = 2 * 60 * 1000;
// Formatting a large, slow stick takes minutes; the bus's default 25 s would
// report a failure while udisks is still at work.
constexpr int kFormatTimeoutMs = 15 * 60 * 1000;
constexpr int kSettleMs = 30 * 1000;
// A wait looks again this often even when udisks reports nothing: a change
// reported before the wait began to listen would otherwise go unseen.
constexpr int kRecheckMs = 2000;

// ---- D-Bus values as plain Qt values ------------------------------------------------

QVariant plain(const QVariant &v);

QVariant fromArgument(const QDBusArgument &arg)
{
    if (arg.currentSignature() == u"ay") {
        QByteArray bytes;
        arg >> bytes;
        return bytes;
    }
    switch (arg.currentType()) {
    case QDBusArgument::ArrayType: {
        QVariantList list;
        arg.beginArray();
        while (!arg.atEnd())
            list.append(fromArgument(arg));
        arg.endArray();
        return list;
    }
    case QDBusArgument::MapType: {
        QVariantMap map;
        arg.beginMap();
        while (!arg.atEnd()) {
            arg.beginMapEntry();
            const QString key = fromArgument(arg).toString();
            map.insert(key, fromArgument(arg));
            arg.endMapEntry();
        }
        arg.endMap();
        return map;
    }
    case QDBusArgument::StructureType: {
        QVariantList fields;
        arg.beginStructure();
        while (!arg.atEnd())
            fields.append(fromArgument(arg));
        arg.endStructure();
        return fields;
    }
    default:
        return plain(arg.asVariant());
    }
}

QVariant plain(const QVariant &v)
{
    if (v.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return v.value<QDBusObjectPath>().path();
    if (v.metaType() == QMetaType::fromType<QDBusSignature>())
        return v.value<QDBusSignature>().signature();
    if (v.metaType() == QMetaType::fromType<QDBusVariant>())
        return plain(v.value<QDBusVariant>().variant());
    if (v.metaType() == QMetaType::fromType<QDBusArgument>())
        return fromArgument(v.value<QDBusArgument>());
    return v;
}

// ---- calls ---------------------------------------------------------------------------------

using Call = UdisksCall;

// Hands udisks' object-manager signals on to a function.
class SignalRelay : public QObject {
    Q_OBJECT
public:
    SignalRelay(std::function<void()> fn, QObject *parent) : QObject(parent), m_fn(std::move(fn)) {}
public Q_SLOTS:
    void relay(const QDBusMessage &) { m_fn(); }
private:
    std::function<void()> m_fn;
};

// Ends a wait when udisks reports a change on an object that concerns it.
class ChangeAlarm : public QObject {
    Q_OBJECT
public:
    explicit ChangeAlarm(UdisksBus::Concerns concerns) : m_concerns(std::move(concerns)) {}
    QEventLoop loop;
public Q_SLOTS:
    // InterfacesAdded and InterfacesRemoved name the object first.
    void objectChanged(const QDBusMessage &m) { ring(m.arguments().value(0).value<QDBusObjectPath>().path()); }
    void propertiesChanged(const QDBusMessage &m) { ring(m.path()); }
private:
    void ring(const QString &path)
    {
        if (m_concerns(path))
            loop.quit();
    }
    UdisksBus::Concerns m_concerns;
};

class SystemBus : public UdisksBus {
public:
    explicit SystemBus(const QDBusConnection &bus) : m_bus(bus) {}

    std::optional<Udisks::Objects> objects(QString *error) override
    {
        const QDBusMessage msg = QDBusMessage::createMethodCall(
            kService, kRoot, QStringLiteral("org.freedesktop.DBus.ObjectManager"), QStringLiteral("GetManagedObjects"));
        const QDBusMessage reply = m_bus.call(msg, QDBus::Block, kReadTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            *error = QStringLiteral("udisks2 does not answer: %1").arg(reply.errorMessage());
            return std::nullopt;
        }
        const auto managed = qdbus_cast<ManagedObjects>(reply.arguments().first());
        Udisks::Objects out;
        for (auto o = managed.cbegin(); o != managed.cend(); ++o) {
            Udisks::Interfaces ifaces;
            for (auto i = o->cbegin(); i != o->cend(); ++i) {
                QVariantMap props;
                for (auto p = i->cbegin(); p != i->cend(); ++p)
                    props.insert(p.key(), plain(p.value()));
                ifaces.insert(i.key(), props);
            }
            out.insert(o.key().path(), ifaces);
        }
        return out;
    }

    bool watch(QObject *context, std::function<void()> changed, QString *error) override
    {
        auto *relay = new SignalRelay(std::move(changed), context);
        const QString manager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
        for (const QString &signal : {QStringLiteral("InterfacesAdded"), QStringLiteral("InterfacesRemoved")}) {
            if (!m_bus.connect(kService, kRoot, manager, signal, relay, SLOT(relay(QDBusMessage)))) {
                *error = QStringLiteral("cannot follow udisks2's %1 signal: %2").arg(signal, m_bus.lastError().message());
                return false;
            }
        }
        return true;
    }

    QString waitFor(const Concerns &concerns, const Finder &found, int ms) override
    {
        // Signals reach us through an event loop, which needs the application object.
        if (!QCoreApplication::instance())
            return UdisksBus::waitFor(concerns, found, ms);
        ChangeAlarm alarm(concerns);
        const QString manager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
        const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
        const struct {
            QString path, iface, name;
            const char *slot;
        } signals_[] = {
            {kRoot, manager, QStringLiteral("InterfacesAdded"), SLOT(objectChanged(QDBusMessage))},
            {kRoot, manager, QStringLiteral("InterfacesRemoved"), SLOT(objectChanged(QDBusMessage))},
            // Any object of udisks': the path is known only once it reports.
            {QString(), properties, QStringLiteral("PropertiesChanged"), SLOT(propertiesChanged(QDBusMessage))},
        };
        bool following = true;
        for (const auto &s : signals_)
            following = m_bus.connect(kService, s.path, s.iface, s.name, &alarm, s.slot) && following;
        QString hit;
        if (following) {
            QTimer recheck;
            recheck.setSingleShot(true);
            QObject::connect(&recheck, &QTimer::timeout, &alarm.loop, &QEventLoop::quit);
            const QDeadlineTimer deadline(ms);
            for (;;) {
                QString error;
                if (const auto objs = objects(&error))
                    hit = found(*objs);
                if (!hit.isEmpty() || deadline.hasExpired())
                    break;
                // Changes reported while we looked are delivered first and end it at once.
                recheck.start(int(std::min<qint64>(deadline.remainingTime(), kRecheckMs)));
                alarm.loop.exec();
            }
        }
        for (const auto &s : signals_)
            m_bus.disconnect(kService, s.path, s.iface, s.name, &alarm, s.slot);
        return following ? hit : UdisksBus::waitFor(concerns, found, ms);
    }

    Call call(const QString &path, const QString &iface, const QString &method, const QVariantList &args,
              int timeoutMs) override
    {
        QDBusMessage msg = QDBusMessage::createMethodCall(kService, path, iface, method);
        msg.setArguments(args);
        // Lets the desktop's polkit agent ask for a password where the policy
        // wants one, unless the call itself says no one is to be asked.
        msg.setInteractiveAuthorizationAllowed(!args.value(args.size() - 1).toMap().value(kNoInteraction).toBool());
        const QDBusMessage reply = m_bus.call(msg, QDBus::Block, timeoutMs);
        Call c;
        if (reply.type() == QDBusMessage::ReplyMessage) {
            c.ok = true;
            for (const QVariant &v : reply.arguments())
                c.values.append(plain(v));
            return c;
        }
        c.errorName = reply.errorName();
        if (c.errorName.startsWith(kErrorPrefix))
            c.errorName = c.errorName.mid(kErrorPrefix.size());
        c.errorMessage = reply.errorMessage();
        if (c.errorName.isEmpty())
            c.errorName = QStringLiteral("NoReply");
        return c;
    }

private:
    QDBusConnection m_bus;
};

// Every exchange with udisks, timed, in the trace.
class TracedBus : public UdisksBus {
public:
    explicit TracedBus(std::unique_ptr<UdisksBus> inner) : m_inner(std::move(inner)) {}

    std::optional<Udisks::Objects> objects(QString *error) override
    {
        Trace::Step step(QStringLiteral("udisks GetManagedObjects"));
        auto objs = m_inner->objects(error);
        step.done(objs ? QStringLiteral("%1 objects").arg(objs->size()) : QStringLiteral("failed: ") + *error);
        return objs;
    }

    Call call(const QString &path, const QString &iface, const QString &method, const QVariantList &args,
              int timeoutMs) override
    {
        QString what = QStringLiteral("udisks %1 %2").arg(method, path.section(QLatin1Char('/'), -1));
        if (!args.isEmpty() && args.first().metaType() == QMetaType::fromType<QString>())
            what += QLatin1Char(' ') + args.first().toString();
        Trace::Step step(what);
        Call c = m_inner->call(path, iface, method, args, timeoutMs);
        step.done(c.ok ? QStringLiteral("ok") : c.errorName + QStringLiteral(" (") + c.errorMessage + QLatin1Char(')'));
        return c;
    }

    bool watch(QObject *context, std::function<void()> changed, QString *error) override
    {
        return m_inner->watch(context, std::move(changed), error);
    }

    QString waitFor(const Concerns &concerns, const Finder &found, int ms) override
    {
        return m_inner->waitFor(concerns, found, ms);
    }

private:
    std::unique_ptr<UdisksBus> m_inner;
};

QVariantMap noOptions() { return {}; }

bool notAuthorized(const Call &c) { return c.errorName.startsWith(u"NotAuthorized") || c.errorName.endsWith(u".AccessDenied"); }

int notAllowed(const QString &disk, const Printer &p)
{
    p.err(QStringLiteral("Not allowed to change /dev/%1: start Quillmere from a desktop session, or as root for headless use")
              .arg(disk));
    return 1;
}

// ---- what the kernel says --------------------------------------------------------------------

struct Mount {
    QString majMin;
    QString mountPoint;
    QString source;
};

QString unescapeMountField(const QString &s)
{
    // The kernel writes space, tab, newline and backslash as \ooo.
    QByteArray out;
    const QByteArray in = s.toUtf8();
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size()) {
            bool ok = false;
            const int c = in.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(c));
                i += 3;
                continue;
            }
        }
        out.append(in[i]);
    }
    return QString::fromUtf8(out);
}

QList<Mount> readMounts()
{
    QList<Mount> out;
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char(' '));
        const qsizetype dash = fields.indexOf(QStringLiteral("-"));
        if (fields.size() < 5 || dash < 0 || dash + 2 >= fields.size())
            continue;
        out.append({fields[2], unescapeMountField(fields[4]), unescapeMountField(fields[dash + 2])});
    }
    return out;
}

// The mount point of the filesystem holding path (the innermost one).
QString mountHolding(const QList<Mount> &mounts, const QString &path)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty())
        return {};
    QString best;
    for (const Mount &m : mounts) {
        const bool inside = m.mountPoint == u"/" || real == m.mountPoint || real.startsWith(m.mountPoint + QLatin1Char('/'));
        if (inside && m.mountPoint.size() >= best.size())
            best = m.mountPoint;
    }
    return best;
}

// A kernel block device and everything it is built on (device-mapper, RAID).
void addWithSlaves(QSet<QString> &names, const QString &name, int depth = 0)
{
    if (name.isEmpty() || depth > 8 || names.contains(name))
        return;
    names.insert(name);
    const QDir slaves(QStringLiteral("/sys/class/block/%1/slaves").arg(name));
    for (const QString &s : slaves.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System))
        addWithSlaves(names, s, depth + 1);
}

QString blockNameOf(const Mount &m)
{
    const QFileInfo sys(QStringLiteral("/sys/dev/block/") + m.majMin);
    if (sys.exists())
        return QFileInfo(sys.canonicalFilePath()).fileName();
    if (m.source.startsWith(u"/dev/"))
        return QFileInfo(QFileInfo(m.source).canonicalFilePath()).fileName();
    return {};
}

// The block device holding path, from its device number: this holds in a chroot
// or a container, where the mount table may not list the filesystem at all.
QString blockNameOfPath(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || major(st.st_dev) == 0)
        return {};
    const QFileInfo sys(QStringLiteral("/sys/dev/block/%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev)));
    if (!sys.exists())
        return {};
    return QFileInfo(sys.canonicalFilePath()).fileName();
}

// The programs that led to this run: ours, whoever started it, and so on up.
QStringList ancestorExecutables()
{
    QStringList out;
    qint64 pid = ::getpid();
    for (int i = 0; i < 32 && pid > 1; ++i) {
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        if (!exe.isEmpty())
            out.append(exe);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            break;
        const QByteArray s = stat.readAll();
        const qsizetype close = s.lastIndexOf(')');
        const QList<QByteArray> rest = s.mid(close + 2).split(' ');
        if (close < 0 || rest.size() < 2)
            break;
        pid = rest[1].toLongLong();
    }
    return out;
}

// Processes with a file, folder or program under path; "PID 812 (bash)".
QStringList holdersOf(const QString &path)
{
    QStringList out;
    const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    auto under = [&](const QString &target) { return target == path || target.startsWith(prefix); };
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        pid.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QString base = QStringLiteral("/proc/") + pid;
        bool holds = under(QFile::symLinkTarget(base + QStringLiteral("/cwd"))) ||
                     under(QFile::symLinkTarget(base + QStringLiteral("/exe")));
        if (!holds) {
            const QDir fds(base + QStringLiteral("/fd"));
            for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
                if (under(QFile::symLinkTarget(fds.filePath(fd)))) {
                    holds = true;
                    break;
                }
            }
        }
        if (!holds)
            continue;
        QFile comm(base + QStringLiteral("/comm"));
        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
        out.append(QStringLiteral("PID %1 (%2)").arg(pid, name));
    }
    return out;
}

QString describeBusy(const QString &mountPoint)
{
    const QStringList holders = holdersOf(mountPoint);
    if (holders.isEmpty())
        return QStringLiteral("%1 is busy").arg(mountPoint);
    return QStringLiteral("%1 is busy: held by %2").arg(mountPoint, holders.join(u", "));
}

QString formatterPackage(const QString &utility)
{
    if (utility.contains(u"exfat"))
        return QStringLiteral("exfatprogs");
    if (utility.contains(u"fat"))
        return QStringLiteral("dosfstools");
    return utility;
}

// What /sys/block tells of every whole disk: its sequence number (Linux 5.15
// and later) and, for a disk on USB, the port path its device sits at.
void readBlockFacts(Udisks::SystemFacts &facts)
{
    const QDir blocks(QStringLiteral("/sys/block"));
    for (const QString &name : blocks.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        QFile seq(blocks.filePath(name) + QStringLiteral("/diskseq"));
        if (seq.open(QIODevice::ReadOnly))
            facts.diskSequence.insert(name, QString::fromLatin1(seq.readAll()).trimmed());
        const QString port = Udisks::usbPortOfSysPath(QFileInfo(blocks.filePath(name)).canonicalFilePath());
        if (!port.isEmpty())
            facts.usbPorts.insert(name, port);
    }
}

// Our HFS+ formatter ships beside this program.
// (Read from /proc: listFilesystems answers before any application object exists.)
QString mkhfsPath()
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath() + QStringLiteral("/quillmere-mkhfs");
}

// Whether the kernel can mount HFS+: loaded already, or a module it can load.
bool kernelHasHfsPlus()
{
    QFile fs(QStringLiteral("/proc/filesystems"));
    if (fs.open(QIODevice::ReadOnly) && fs.readAll().contains("\thfsplus\n"))
        return true;
    struct utsname u {};
    return ::uname(&u) == 0 && QFileInfo::exists(QStringLiteral("/lib/modules/%1/kernel/fs/hfsplus").arg(QString::fromLocal8Bit(u.release)));
}

bool mkapfsUsable() { return ::geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("mkapfs")).isEmpty(); }

// Runs our HFS+ formatter on the device open as `device` (a descriptor udisks
// handed over), as descriptor 3 of the formatter.
int runMkhfs(const QVariant &device, const QString &label, const Printer &p)
{
    const int fd = device.value<QDBusUnixFileDescriptor>().fileDescriptor();
    if (fd < 0) {
        p.err(QStringLiteral("Error: udisks opened the new partition but passed no descriptor"));
        return 1;
    }
    QProcess mk;
    // dup2 leaves close-on-exec set when the descriptor already is 3.
    mk.setChildProcessModifier([fd] { fd == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(fd, 3); });
    mk.start(mkhfsPath(), {QStringLiteral("--fd"), QStringLiteral("3"), QStringLiteral("--label"), label});
    if (!mk.waitForFinished(kFormatTimeoutMs) || mk.exitStatus() != QProcess::NormalExit || mk.exitCode() != 0) {
        mk.kill();
        mk.waitForFinished(5000);
        const QString why = QString::fromLocal8Bit(mk.readAllStandardError()).trimmed();
        p.err(QStringLiteral("Error: quillmere-mkhfs failed: %1").arg(why.isEmpty() ? mk.errorString() : why));
        return 1;
    }
    return 0;
}

} // namespace

// ---- facts ---------------------------------------------------------------------------------------

Udisks::SystemFacts readSystemFacts()
{
    Udisks::SystemFacts facts;
    const QList<Mount> mounts = readMounts();

    QStringList places = ancestorExecutables();
    const QString source = qEnvironmentVariable(qPrintable(DiskService::kSourceVariable));
    if (!source.isEmpty())
        places.append(source);

    QFile swaps(QStringLiteral("/proc/swaps"));
    QStringList swapDevices;
    if (swaps.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = swaps.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QStringList f = QString::fromUtf8(lines[i]).simplified().split(QLatin1Char(' '));
            if (f.size() < 2)
                continue;
            const QString file = unescapeMountField(f[0]);
            if (f[1] == u"partition")
                swapDevices.append(file);
            else
                places.append(file); // a swap file: protect the filesystem holding it
        }
    }
    for (const QString &place : std::as_const(places)) {
        const QString m = mountHolding(mounts, place);
        if (!m.isEmpty() && !facts.protectedMounts.contains(m))
            facts.protectedMounts.append(m);
    }
    for (const Mount &m : mounts) {
        if (facts.protectedMounts.contains(m.mountPoint))
            addWithSlaves(facts.protectedDevices, blockNameOf(m));
    }
    for (const QString &place : facts.protectedMounts + places)
        addWithSlaves(facts.protectedDevices, blockNameOfPath(place));
    for (const QString &dev : std::as_const(swapDevices))
        addWithSlaves(facts.protectedDevices, QFileInfo(QFileInfo(dev).canonicalFilePath()).fileName());
    readBlockFacts(facts);
    return facts;
}

// ---- the backend -----------------------------------------------------------------------------------

bool UdisksBus::watch(QObject *, std::function<void()>, QString *error)
{
    *error = QStringLiteral("this connection to udisks2 sends no signals");
    return false;
}

QString UdisksBus::waitFor(const Concerns &, const Finder &found, int ms)
{
    const QDeadlineTimer deadline(ms);
    for (;;) {
        QString error;
        if (const auto objs = objects(&error)) {
            const QString hit = found(*objs);
            if (!hit.isEmpty())
                return hit;
        }
        if (deadline.hasExpired())
            return {};
        QThread::msleep(100);
    }
}

bool UdisksBackend::watch(QObject *context, std::function<void()> changed, QString *error)
{
    return m_bus->watch(context, std::move(changed), error);
}

QMap<QString, QStringList> readDeviceHolders(const QStringList &devices)
{
    QMap<QString, QStringList> out;
    for (const QString &device : devices) {
        const QDir sys(QStringLiteral("/sys/class/block/%1/holders").arg(device));
        QStringList holders = sys.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        holders.append(holdersOf(QStringLiteral("/dev/") + device));
        out.insert(device, holders);
    }
    return out;
}

std::unique_ptr<UdisksBackend> UdisksBackend::connect(QString *error)
{
    qDBusRegisterMetaType<QMap<QString, QVariantMap>>();
    qDBusRegisterMetaType<ManagedObjects>();
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        *error = QStringLiteral("Cannot reach the system bus (%1): real drives are handled by udisks2 there")
                     .arg(bus.lastError().message());
        return nullptr;
    }
    return std::make_unique<UdisksBackend>(std::make_unique<SystemBus>(bus), readSystemFacts);
}

UdisksBackend::UdisksBackend(std::unique_ptr<UdisksBus> bus, FactsReader facts, HoldersReader holders)
    : m_bus(Trace::enabled() ? std::make_unique<TracedBus>(std::move(bus)) : std::move(bus)),
      m_facts(std::move(facts)), m_holders(std::move(holders))
{
}

std::optional<QList<DiskEntry>> UdisksBackend::disks(QString *error)
{
    const auto objs = m_bus->objects(error);
    if (!objs)
        return std::nullopt;
    QList<DiskEntry> out;
    for (const Udisks::Disk &d : Udisks::readDisks(*objs, m_facts()))
        out.append(d.entry);
    return out;
}

std::optional<Udisks::Disk> UdisksBackend::findDisk(const QString &disk, const Printer &p)
{
    QString error;
    const auto objs = m_bus->objects(&error);
    if (!objs) {
        p.err(error);
        return std::nullopt;
    }
    for (const Udisks::Disk &d : Udisks::readDisks(*objs, m_facts())) {
        if (d.entry.id == disk)
            return d;
    }
    p.err(QStringLiteral("Could not find disk: %1").arg(disk));
    return std::nullopt;
}

bool UdisksBackend::refuseInternal(const Udisks::Disk &d, const QString &verb, const Printer &p)
{
    if (!d.entry.internal)
        return false;
    p.err(QStringLiteral("%1 refused: /dev/%2 is an internal disk (%3)").arg(verb, d.entry.id, d.internalReason));
    return true;
}

QList<FilesystemOffer> UdisksBackend::filesystems()
{
    QList<FilesystemOffer> out;
    for (const Formats::Format &f : Formats::all()) {
        FilesystemOffer o{f, false, {}};
        if (f.type == u"hfs") {
            o.available = kernelHasHfsPlus() && QFileInfo(mkhfsPath()).isExecutable();
            if (!kernelHasHfsPlus())
                o.reason = QStringLiteral("Cannot be used here: this computer's kernel has no HFS+ support (hfsplus module).");
            else if (!o.available)
                o.reason = QStringLiteral("Needs Quillmere's HFS+ formatter (quillmere-mkhfs), which is not installed.");
        } else if (f.type == u"apfs") {
            o.available = mkapfsUsable();
            if (!o.available)
                o.reason = ::geteuid() == 0 ? QStringLiteral("Needs apfsprogs (mkapfs), which is not installed.")
                                            : QStringLiteral("Can be created only by quillmere-batch run as root, with apfsprogs.");
        } else {
            const QString udisksType = DiskRules::linuxFsType(f.type);
            const Call c = ask(kManagerPath, Udisks::kManager, QStringLiteral("CanFormat"), {udisksType},
                               kReadTimeoutMs);
            const QVariantList answer = c.ok ? c.values.value(0).toList() : QVariantList();
            if (!c.ok) {
                o.reason = QStringLiteral("Cannot be created: the disk service udisks2 does not answer.");
            } else if (answer.value(0).toBool()) {
                o.available = true;
            } else {
                const QString utility = answer.value(1).toString();
                o.reason = QStringLiteral("Needs %1 (%2), which is not installed.")
                               .arg(formatterPackage(utility), utility.isEmpty() ? QStringLiteral("mkfs.") + udisksType : utility);
            }
        }
        out.append(o);
    }
    return out;
}

int UdisksBackend::unmountAll(const Udisks::Disk &d, const QString &verb, const Printer &p)
{
    for (const Udisks::BlockRef &b : d.blocks()) {
        if (!b.hasFilesystem || b.mountPoints.isEmpty())
            continue;
        const Call c = ask(b.blockPath, Udisks::kFilesystem, QStringLiteral("Unmount"), {noOptions()},
                           kChangeTimeoutMs);
        if (c.ok || c.errorName == u"NotMounted")
            continue;
        if (notAuthorized(c))
            return notAllowed(d.entry.id, p);
        if (c.errorName == u"DeviceBusy")
            p.err(QStringLiteral("Volume on %1 failed to unmount: %2").arg(b.id, describeBusy(b.mountPoints.first())));
        else
            p.err(QStringLiteral("Volume on %1 failed to unmount: %2").arg(b.id, c.errorMessage));
        p.err(QStringLiteral("%1 of %2 failed: at least one volume could not be unmounted").arg(verb, d.entry.id));
        return 1;
    }
    return 0;
}

int UdisksBackend::mountDisk(const QString &disk, const QString &expectedIdentity, const Printer &p)
{
    const auto d = findDisk(disk, p);
    if (!d || !isExpected(*d, expectedIdentity, QStringLiteral("Mount"), p))
        return 1;
    const QList<Udisks::BlockRef> blocks = d->blocks();
    int failures = 0;
    for (const Udisks::BlockRef &b : std::as_const(blocks)) {
        if (!b.hasFilesystem || b.usage != u"filesystem" || !b.mountPoints.isEmpty())
            continue;
        const Call c = ask(b.blockPath, Udisks::kFilesystem, QStringLiteral("Mount"), {noOptions()},
                           kChangeTimeoutMs);
        if (c.ok || c.errorName == u"AlreadyMounted")
            continue;
        if (notAuthorized(c))
            return notAllowed(disk, p);
        p.err(QStringLiteral("Volume on %1 failed to mount: %2").arg(b.id, c.errorMessage));
        ++failures;
    }
    if (failures) {
        p.err(QStringLiteral("Volume(s) failed to mount"));
        return 1;
    }
    p.out(QStringLiteral("Volume(s) mounted successfully"));
    return 0;
}

int UdisksBackend::unmountDisk(const QString &disk, bool force, const QString &expectedIdentity, const Printer &p)
{
    const auto d = findDisk(disk, p);
    if (!d || refuseInternal(*d, QStringLiteral("Unmount"), p) || !isExpected(*d, expectedIdentity, QStringLiteral("Unmount"), p))
        return 1;
    // udisks' forced unmount is a lazy one: the volume leaves the mount table
    // but lives on, still held and written, while the stick looks free to
    // pull. A forced unmount here therefore also fails on a busy volume.
    Q_UNUSED(force)
    if (const int code = unmountAll(*d, QStringLiteral("Unmount"), p))
        return code;
    p.out(QStringLiteral("Unmount of all volumes on %1 was successful").arg(disk));
    return 0;
}

int UdisksBackend::eject(const QString &disk, const QString &expectedIdentity, const Printer &p)
{
    const auto d = findDisk(disk, p);
    if (!d || refuseInternal(*d, QStringLiteral("Eject"), p) || !isExpected(*d, expectedIdentity, QStringLiteral("Eject"), p))
        return 1;
    // Write what the caches hold before anything else: an unmount would do it
    // too, but an error there would be hard to tell from "busy".
    const QList<Udisks::BlockRef> blocks = d->blocks();
    for (const Udisks::BlockRef &b : std::as_const(blocks)) {
        for (const QString &m : b.mountPoints) {
            const int fd = ::open(QFile::encodeName(m).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::syncfs(fd) == 0;
            const int err = errno;
            if (fd >= 0)
                ::close(fd);
            if (!ok) {
                p.err(QStringLiteral("Disk %1 couldn't be ejected: flushing %2 failed (%3); the data may not be on the drive")
                          .arg(disk, m, QString::fromLocal8Bit(strerror(err))));
                return 1;
            }
        }
    }
    if (const int code = unmountAll(*d, QStringLiteral("Eject"), p))
        return code;
    // The unmounts took their time: the drive powered off must still be this one.
    if (!stillExpected(disk, expectedIdentity, p, QStringLiteral("Eject")))
        return 1;
    // Never Eject before PowerOff: a PowerOff after Eject fails with an I/O error.
    const Call c = ask(d->whole.drivePath, Udisks::kDrive, QStringLiteral("PowerOff"), {noOptions()},
                       kChangeTimeoutMs);
    if (!c.ok) {
        if (notAuthorized(c))
            return notAllowed(disk, p);
        p.err(QStringLiteral("Disk %1 couldn't be ejected: %2").arg(disk, c.errorMessage));
        return 1;
    }
    p.out(QStringLiteral("Disk %1 ejected").arg(disk));
    return 0;
}

std::optional<QString> UdisksBackend::foreignHolder(const Udisks::Disk &d) const
{
    QStringList own, devices;
    for (const Udisks::BlockRef &b : d.blocks())
        own.append(b.id);
    // The whole disk is opened for a moment by anyone who probes it; what
    // sits on it is what a tear-down must be able to close.
    for (const Udisks::BlockRef &b : d.partitions + d.stacked)
        devices.append(b.id);
    if (devices.isEmpty())
        return std::nullopt;
    const QMap<QString, QStringList> holders = m_holders(devices);
    for (const QString &device : std::as_const(devices)) {
        QStringList foreign = holders.value(device);
        foreign.removeIf([&](const QString &h) { return own.contains(h); });
        if (!foreign.isEmpty())
            return QStringLiteral("/dev/%1 on %2 cannot be torn down: it is held by %3")
                .arg(device, d.entry.id, foreign.join(u", "));
    }
    return std::nullopt;
}

bool UdisksBackend::isExpected(const Udisks::Disk &d, const QString &expectedIdentity, const QString &verb,
                              const Printer &p)
{
    if (expectedIdentity.isEmpty() || d.entry.identity == expectedIdentity)
        return true;
    p.err(notTheExpectedDisk(d.entry, expectedIdentity, verb));
    return false;
}

bool UdisksBackend::stillExpected(const QString &disk, const QString &expectedIdentity, const Printer &p,
                                  const QString &verb)
{
    if (expectedIdentity.isEmpty())
        return true;
    const auto now = findDisk(disk, p);
    return now && isExpected(*now, expectedIdentity, verb, p);
}

std::optional<DiskBackend::ProbeTarget> UdisksBackend::openForProbe(const QString &disk, const QString &expectedIdentity,
                                                                     const Printer &p)
{
    const auto d = findDisk(disk, p);
    if (!d || refuseInternal(*d, QStringLiteral("Probe"), p) || !isExpected(*d, expectedIdentity, QStringLiteral("Probe"), p))
        return std::nullopt;
    if (!d->entry.size || *d->entry.size < CounterfeitCheck::kBlockBytes) {
        p.err(QStringLiteral("Probe refused: /dev/%1 reports no size").arg(disk));
        return std::nullopt;
    }
    if (const auto holder = foreignHolder(*d)) {
        p.err(QStringLiteral("Probe refused: %1. Nothing was written.").arg(*holder));
        return std::nullopt;
    }
    if (unmountAll(*d, QStringLiteral("Probe"), p) != 0)
        return std::nullopt;
    // The walk and the unmounts took their time: the disk opened must still be this one.
    if (!stillExpected(disk, expectedIdentity, p, QStringLiteral("Probe")))
        return std::nullopt;
    // udisks opens the device on our behalf, so the desktop's user needs no
    // root: direct I/O past the page cache, and exclusive, so nothing mounts
    // it meanwhile.
    const QVariantMap options{{QStringLiteral("flags"), int(O_DIRECT | O_EXCL | O_CLOEXEC)}};
    const Call c = ask(d->whole.blockPath, Udisks::kBlock, QStringLiteral("OpenDevice"),
                       {QStringLiteral("rw"), options}, kChangeTimeoutMs);
    if (!c.ok) {
        if (notAuthorized(c)) {
            notAllowed(disk, p);
            return std::nullopt;
        }
        p.err(QStringLiteral("Cannot open /dev/%1 for the probe: %2").arg(disk, c.errorMessage));
        return std::nullopt;
    }
    const auto handle = c.values.value(0).value<QDBusUnixFileDescriptor>();
    const int fd = handle.isValid() ? ::fcntl(handle.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        p.err(QStringLiteral("Cannot open /dev/%1 for the probe: udisks2 handed over no file").arg(disk));
        return std::nullopt;
    }
    // What udisks opened is what its object path led to then: the descriptor
    // itself must be the disk picked before the first test block goes through it.
    if (const auto why = Descriptor::problem(fd, {d->entry.deviceNumber, expectedIdentity})) {
        ::close(fd);
        p.err(QStringLiteral("Probe refused: /dev/%1 %2. Nothing was written.").arg(disk, *why));
        return std::nullopt;
    }
    return ProbeTarget{std::make_unique<FdProbeDevice>(fd), *d->entry.size, d->entry.serial};
}

int UdisksBackend::canOpen(const QString &disk, const Printer &p)
{
    const auto d = findDisk(disk, p);
    if (!d || refuseInternal(*d, QStringLiteral("Open"), p))
        return 1;
    // Only udisks can ask polkit with the details its rules look at (polkit
    // takes details from privileged callers only), so udisks is asked to open
    // the disk for reading as nobody may be prompted; the copy it hands over
    // is closed again at once, unused.
    const Call c = ask(d->whole.blockPath, Udisks::kBlock, QStringLiteral("OpenDevice"),
                       {QStringLiteral("r"), QVariantMap{{kNoInteraction, true}}}, kReadTimeoutMs);
    if (c.ok) {
        p.out(QStringLiteral("Allowed to open /dev/%1 (udisks opened it with no one asked)").arg(disk));
        return 0;
    }
    if (notAuthorized(c)) {
        p.err(notAllowedToOpen(disk, c.errorName == u"NotAuthorizedCanObtain"));
        return 1;
    }
    p.err(QStringLiteral("Cannot tell whether /dev/%1 may be opened: %2").arg(disk, c.errorMessage));
    return 1;
}

namespace {

// udisks left the bus while it had the call (it crashed; the bus starts it
// again on the next call): what it did of it is not known.
bool udisksLeft(const Call &c)
{
    return !c.ok && ((c.errorName == u"org.freedesktop.DBus.Error.NoReply" && c.errorMessage.contains(u"disconnected")) ||
                     c.errorName == u"org.freedesktop.DBus.Error.ServiceUnknown");
}

// The object the call was for is not there (GDBus names a missing object an
// unknown method; the methods this tool asks for all exist).
bool objectGone(const Call &c)
{
    return !c.ok && (c.errorName == u"org.freedesktop.DBus.Error.UnknownMethod" ||
                     c.errorName == u"org.freedesktop.DBus.Error.UnknownObject");
}

} // namespace

int UdisksBackend::eraseDisk(const QString &disk, const Formats::Format &format, const QString &label,
                             const QString &expectedIdentity, const Printer &p)
{
    // udisks can crash under several erases at once (its partitioning library
    // is not safe across its threads). An erase from the top is safe to
    // repeat, identity checks and all: once, keeping back the first one's errors.
    const int leftBefore = m_udisksLeft;
    QStringList firstErrors;
    const Printer first{p.out, [&](const QString &line) { firstErrors << line; }};
    const int code = eraseOnce(disk, format, label, expectedIdentity, first);
    if (code == 0 || m_udisksLeft == leftBefore) {
        for (const QString &line : std::as_const(firstErrors))
            p.err(line);
        return code;
    }
    Trace::line(QStringLiteral("udisks left the bus: erase again"));
    p.out(QStringLiteral("udisks2 stopped during the erase; erasing %1 again").arg(disk));
    return eraseOnce(disk, format, label, expectedIdentity, p);
}

Call UdisksBackend::ask(const QString &path, const QString &iface, const QString &method, const QVariantList &args,
                        int timeoutMs)
{
    Call c = m_bus->call(path, iface, method, args, timeoutMs);
    if (udisksLeft(c))
        ++m_udisksLeft;
    return c;
}

int UdisksBackend::eraseOnce(const QString &disk, const Formats::Format &format, const QString &label,
                             const QString &expectedIdentity, const Printer &p)
{
    Trace::setSubject(disk);
    Trace::Step whole(QStringLiteral("erase as %1 \"%2\"").arg(format.name, label));
    const auto d = findDisk(disk, p);
    if (!d || refuseInternal(*d, QStringLiteral("Erase"), p))
        return 1;
    // Asking and unmounting can take minutes, time enough for a stick to be
    // swapped for another that takes its name: every call that writes looks first.
    auto sameDisk = [&] {
        Trace::Step step(QStringLiteral("identity check"));
        const bool same = stillExpected(disk, expectedIdentity, p);
        step.done(same ? QStringLiteral("same disk") : QStringLiteral("another disk"));
        return same;
    };
    if (!sameDisk())
        return 1;

    // Everything that can refuse does so before the first call that writes.
    const bool apfs = format.type == u"apfs";
    // udisks makes the partition; these two formatters write the volume.
    const bool hfs = format.type == u"hfs";
    const bool ownFormatter = apfs || hfs;
    const QString udisksType = apfs ? QString() : DiskRules::linuxFsType(format.type);
    Trace::Step offers(QStringLiteral("formats offered"));
    const QList<FilesystemOffer> offered = filesystems();
    offers.done();
    for (const FilesystemOffer &o : offered) {
        if (o.format.type == format.type && !o.available) {
            p.err(QStringLiteral("Error: %1 cannot be created on this computer: %2").arg(format.personality, o.reason));
            return 1;
        }
    }

    // What is built on the disk is torn down with it; anything else holding
    // one of its devices would make that fail half-way, after the unmounts.
    Trace::Step holders(QStringLiteral("holders of its devices"));
    if (const auto holder = foreignHolder(*d)) {
        p.err(QStringLiteral("Erase refused: %1. Nothing was written.").arg(*holder));
        return 1;
    }
    holders.done();

    p.out(QStringLiteral("Started erase on %1").arg(disk));
    p.out(QStringLiteral("Unmounting disk"));
    // The walk of open files above can take long enough for a swap.
    if (!sameDisk())
        return 1;
    if (const int code = unmountAll(*d, QStringLiteral("Erase"), p))
        return code;

    auto failed = [&](const Call &c) {
        if (notAuthorized(c))
            return notAllowed(disk, p);
        p.err(QStringLiteral("Error: %1").arg(c.errorMessage));
        return 1;
    };

    // udisks gives up waiting for its own view of a change after 20 s, which a
    // slow stick or a busy machine can exceed although the change was made.
    // Then we wait on our own for what the call should have produced.
    auto timedOut = [](const Call &c) { return !c.ok && c.errorMessage.contains(u"Timed out waiting for object"); };
    const QString wholePath = d->whole.blockPath;
    // Each stick waits for its own objects only: the disk and its partitions,
    // whose paths begin with the disk's, and udisks' jobs, which name them.
    auto waitFor = [&](const QString &what, const UdisksBus::Finder &found, int ms = kSettleMs) {
        Trace::Step step(QStringLiteral("wait for ") + what);
        const QString hit = m_bus->waitFor(
            [&](const QString &path) { return path.startsWith(wholePath) || path.startsWith(Udisks::kJobsPath); },
            found, ms);
        step.done(hit.isEmpty() ? QStringLiteral("not there") : QStringLiteral("there"));
        return hit;
    };
    auto newPartition = [&](const Udisks::Objects &objs) {
        for (auto it = objs.cbegin(); it != objs.cend(); ++it) {
            if (it->value(Udisks::kPartition).value(QStringLiteral("Table")).toString() == wholePath)
                return it.key();
        }
        return QString();
    };
    auto emptyGpt = [&](const Udisks::Objects &objs) {
        const auto table = objs.value(wholePath).value(Udisks::kPartitionTable);
        const bool ready = table.value(QStringLiteral("Type")).toString() == u"gpt" && newPartition(objs).isEmpty();
        return ready ? wholePath : QString();
    };
    // A job udisks still runs on the disk or one of its partitions.
    auto jobOn = [&](const Udisks::Objects &objs) {
        for (auto it = objs.cbegin(); it != objs.cend(); ++it) {
            const QVariantList on = it->value(Udisks::kJob).value(QStringLiteral("Objects")).toList();
            for (const QVariant &o : on) {
                if (o.toString().startsWith(wholePath))
                    return it.key();
            }
        }
        return QString();
    };
    // The filesystem is made once udisks shows it and has no job left on the
    // disk: a volume is never mounted while its formatter still writes.
    auto formattedAt = [&](const QString &partPath) {
        return [&, partPath](const Udisks::Objects &objs) {
            const QVariantMap block = objs.value(partPath).value(Udisks::kBlock);
            const bool there = block.value(QStringLiteral("IdType")).toString() == udisksType &&
                               block.value(QStringLiteral("IdLabel")).toString() == label;
            return there && jobOn(objs).isEmpty() ? partPath : QString();
        };
    };

    p.out(QStringLiteral("Creating the partition map"));
    if (!sameDisk())
        return 1;
    // udisks answers a format only once it has seen the result itself, and it
    // waits for that on the very object it formatted. But udev re-reads a
    // disk's partition map whenever a program that wrote to the disk closes
    // it; with several sticks udev's queue runs late, the re-read lands after
    // the format, the partition's object is replaced, and udisks waits out
    // its 20 s for an object that is gone. So udisks is asked to answer once
    // its checks and the wipe are done ("no-block"), and each stick waits for
    // its own objects by path, which outlive a replacement. (A BSD lock on
    // the disk would keep udev's re-read away, but it also keeps away
    // udisks' own, which takes an exclusive one: its wipe then never ends.)
    // What is built on the disk (unlocked encryption, LVM, RAID) is locked or
    // stopped first; what cannot be makes the call fail before it writes.
    auto formatMap = [&](const QVariantMap &options) {
        return ask(wholePath, Udisks::kBlock, QStringLiteral("Format"), {QStringLiteral("gpt"), options}, kFormatTimeoutMs);
    };
    // udisks takes a tear-down as a change of the system's configuration,
    // which its stock policy grants an administrator only, even in a desktop
    // session: it is asked for only where something is built on the disk.
    QVariantMap tearDown;
    if (!d->stacked.isEmpty())
        tearDown.insert(QStringLiteral("tear-down"), true);
    QVariantMap tableOptions = tearDown;
    tableOptions.insert(QStringLiteral("no-block"), true);
    Call table = formatMap(tableOptions);
    // udisks gives up waiting for its view of the wipe after 20 s, which a
    // busy machine can exceed; it had not written the new map then (it was to
    // answer before that), so it is asked once more.
    if (timedOut(table)) {
        if (!sameDisk())
            return 1;
        table = formatMap(tableOptions);
    }
    if (!table.ok)
        return failed(table);
    // Answered once its wipe was done, udisks then makes the map, which shows
    // once udev has been through the disk: on a busy machine that may take
    // well past its own 20 s. Making the map is the one step that can still
    // fail, and udisks says so only in its own log; a format answered at the
    // end then gives its reason.
    if (waitFor(QStringLiteral("the empty GUID map"), emptyGpt, kChangeTimeoutMs).isEmpty()) {
        Trace::line(QStringLiteral("no partition map: format again"));
        if (!sameDisk())
            return 1;
        const Call again = formatMap(tearDown);
        if (!again.ok && !timedOut(again))
            return failed(again);
        if (waitFor(QStringLiteral("the empty GUID map"), emptyGpt).isEmpty()) {
            p.err(QStringLiteral("Error: the new partition map of %1 did not appear%2")
                      .arg(disk, again.ok ? QString() : QStringLiteral(" (%1)").arg(again.errorMessage)));
            return 1;
        }
    }

    const QString partId = disk + (disk.back().isDigit() ? QStringLiteral("p1") : QStringLiteral("1"));
    p.out(QStringLiteral("Formatting %1 as %2 with name %3").arg(partId, format.name, label));
    const QVariantList common{QVariant::fromValue(quint64(0)), QVariant::fromValue(quint64(0)),
                              apfs ? kApfsGuid : hfs ? kHfsGuid : kBasicDataGuid, QString(), noOptions()};
    // The partition is made first and formatted once udisks shows it wiped.
    // While udisks makes it, the kernel may drop the partition and add it
    // again; udisks can then go on with the object it had, which still shows
    // what was on the stick before, and its format waits 20 s for that object
    // to show the wipe. Asked for the format only once the partition's object
    // shows it wiped, udisks holds the object that is there.
    auto createPartition = [&] {
        return ask(wholePath, Udisks::kPartitionTable, QStringLiteral("CreatePartition"), common, kFormatTimeoutMs);
    };
    if (!sameDisk())
        return 1;
    Call made = createPartition();
    QString partPath = made.ok ? made.values.value(0).toString() : QString();
    if (!made.ok) {
        // Sticks erased side by side race udev: udisks may read the disk
        // before the kernel has the new map, or stop waiting for the new
        // partition although it is there.
        if (notAuthorized(made))
            return failed(made);
        partPath = waitFor(QStringLiteral("the new partition"), newPartition, timedOut(made) ? kSettleMs : 5000);
        if (partPath.isEmpty() && !waitFor(QStringLiteral("the empty GUID map"), emptyGpt).isEmpty() && sameDisk()) {
            // Nothing was made ("unrecognised disk label"), so asking again is safe.
            made = createPartition();
            partPath = made.ok ? made.values.value(0).toString() : waitFor(QStringLiteral("the new partition"), newPartition, kSettleMs);
        }
        if (partPath.isEmpty())
            return failed(made);
        // Our own formatters write only the volume: a partition udisks may
        // not have wiped is not theirs to take. udisks' format wipes first.
        if (ownFormatter && !made.ok)
            return failed(made);
    }
    // Even once udisks showed the partition wiped, udev may re-read the map
    // late (a busy machine, several sticks): the kernel drops the partition
    // and adds it again, and a call that reached udisks in between finds no
    // object. The partition comes back under the same path, made and wiped
    // as before, so the call is made again once it is there.
    auto askPartition = [&](const QString &method, const QVariantList &args, int timeoutMs) -> std::optional<Call> {
        Call c = ask(partPath, Udisks::kBlock, method, args, timeoutMs);
        for (int again = 0; again < 2 && objectGone(c); ++again) {
            Trace::line(QStringLiteral("the partition's object is gone: wait for it"));
            waitFor(QStringLiteral("the partition again"), [&](const Udisks::Objects &objs) {
                return objs.value(partPath).contains(Udisks::kBlock) ? partPath : QString();
            });
            if (!sameDisk())
                return std::nullopt;
            c = ask(partPath, Udisks::kBlock, method, args, timeoutMs);
        }
        return c;
    };
    // Formats the partition once more, udisks answering only when it is done,
    // so that a failure comes with udisks' reason. Nothing when the disk is
    // another now (said so already), otherwise how the format went.
    auto formatAgain = [&]() -> std::optional<Call> {
        QString node;
        QString error;
        if (const auto objs = m_bus->objects(&error))
            node = QStringLiteral("/dev/") + Udisks::kernelName(objs->value(partPath).value(Udisks::kBlock)
                                                                    .value(QStringLiteral("Device")).toByteArray());
        Trace::Step nodeStep(QStringLiteral("wait for ") + node);
        const QDeadlineTimer nodeDeadline(10 * 1000);
        while (!QFileInfo::exists(node) && !nodeDeadline.hasExpired())
            QThread::msleep(200);
        nodeStep.done(QFileInfo::exists(node) ? QStringLiteral("there") : QStringLiteral("not there"));
        if (!sameDisk())
            return std::nullopt;
        const auto asked = askPartition(QStringLiteral("Format"), {udisksType, QVariantMap{{QStringLiteral("label"), label}}},
                                        kFormatTimeoutMs);
        if (!asked)
            return std::nullopt;
        const Call &again = *asked;
        if (!again.ok && !(timedOut(again) && !waitFor(QStringLiteral("the new filesystem"), formattedAt(partPath)).isEmpty()))
            return again;
        return Call{true, {}, {}, {}};
    };
    if (!ownFormatter) {
        // Should the wiped partition not show in time, udisks' format wipes
        // it again and waits on its own.
        waitFor(QStringLiteral("the wiped partition"), [&](const Udisks::Objects &objs) {
            const QVariantMap block = objs.value(partPath).value(Udisks::kBlock);
            const bool wiped = block.contains(QStringLiteral("IdType")) &&
                               block.value(QStringLiteral("IdType")).toString().isEmpty() &&
                               block.value(QStringLiteral("IdUsage")).toString().isEmpty();
            return wiped ? partPath : QString();
        });
        if (!sameDisk())
            return 1;
        // udisks answers once its checks and its wipe are done; the filesystem follows.
        const QVariantMap formatOptions{{QStringLiteral("label"), label}, {QStringLiteral("no-block"), true}};
        const auto asked = askPartition(QStringLiteral("Format"), {udisksType, formatOptions}, kFormatTimeoutMs);
        if (!asked)
            return 1;
        const Call &formatted = *asked;
        bool there = false;
        if (formatted.ok) {
            there = !waitFor(QStringLiteral("the new filesystem"), formattedAt(partPath)).isEmpty();
            if (!there) {
                // A slow stick may still be at it, for as long as a format
                // udisks answers at the end may take.
                waitFor(QStringLiteral("udisks' job on it to end"),
                        [&](const Udisks::Objects &objs) { return jobOn(objs).isEmpty() ? wholePath : QString(); },
                        kFormatTimeoutMs);
                there = !waitFor(QStringLiteral("the new filesystem"), formattedAt(partPath)).isEmpty();
            }
        } else if (notAuthorized(formatted) || !timedOut(formatted)) {
            return failed(formatted);
        }
        if (!there) {
            // Nothing came of it, or udisks gave up waiting for its own view
            // of the wipe, before it made anything: why is known only from a
            // format it answers at the end.
            Trace::line(QStringLiteral("no filesystem: format again"));
            const auto again = formatAgain();
            if (!again)
                return 1;
            if (!again->ok)
                return failed(*again);
        }
    }

    if (apfs) {
        // udisks cannot make APFS; mkapfs writes it straight onto the new partition.
        QString device;
        QString error;
        if (const auto objs = m_bus->objects(&error))
            device = QStringLiteral("/dev/") + Udisks::kernelName(objs->value(partPath).value(Udisks::kBlock)
                                                                      .value(QStringLiteral("Device")).toByteArray());
        if (device.size() <= 5) {
            p.err(QStringLiteral("Error: the new partition of %1 did not appear").arg(disk));
            return 1;
        }
        if (!sameDisk())
            return 1;
        QProcess mk;
        mk.start(QStringLiteral("mkapfs"), {QStringLiteral("-L"), label, device});
        if (!mk.waitForFinished(kFormatTimeoutMs) || mk.exitStatus() != QProcess::NormalExit || mk.exitCode() != 0) {
            mk.kill();
            p.err(QStringLiteral("Error: mkapfs failed: %1").arg(QString::fromLocal8Bit(mk.readAllStandardError()).trimmed()));
            return 1;
        }
    }

    if (hfs) {
        // The formatter writes through a descriptor udisks opens for us: a
        // desktop user may not open the device by name.
        if (!sameDisk())
            return 1;
        auto asked = askPartition(QStringLiteral("OpenDevice"), {QStringLiteral("rw"), noOptions()}, kChangeTimeoutMs);
        if (!asked)
            return 1;
        Call &opened = *asked;
        if (!opened.ok)
            return failed(opened);
        // The formatter writes through this descriptor: it must lead to the new
        // partition of the disk picked, whatever the object path meant meanwhile.
        // The kernel may be dropping and adding the partition again just now
        // (see askPartition): its number is waited for, not read at one look.
        Descriptor::Expected want{0, expectedIdentity};
        waitFor(QStringLiteral("the partition's device number"), [&](const Udisks::Objects &objs) {
            want.device = objs.value(partPath).value(Udisks::kBlock).value(QStringLiteral("DeviceNumber")).toULongLong();
            return want.device ? partPath : QString();
        });
        const int fd = opened.values.value(0).value<QDBusUnixFileDescriptor>().fileDescriptor();
        if (const auto why = fd < 0 ? std::nullopt : Descriptor::problem(fd, want)) {
            p.err(QStringLiteral("Error: the new partition of %1 %2; nothing was written to it").arg(disk, *why));
            return 1;
        }
        const int code = runMkhfs(opened.values.value(0), label, p);
        // Closing the device makes udev probe it again; udisks then knows the volume.
        opened.values.clear();
        if (code)
            return code;
        waitFor(QStringLiteral("the HFS+ volume"), [&](const Udisks::Objects &objs) {
            const QVariantMap block = objs.value(partPath).value(Udisks::kBlock);
            return block.value(QStringLiteral("IdType")).toString() == udisksType ? partPath : QString();
        });
    }

    // The new filesystem shows on the partition once udisks has probed it; a
    // desktop automounter may mount it before we do.
    p.out(QStringLiteral("Mounting disk"));
    if (!sameDisk())
        return 1;
    const QDeadlineTimer deadline(apfs ? 0 : 20 * 1000);
    QString mountError;
    for (;;) {
        const Call m = ask(partPath, Udisks::kFilesystem, QStringLiteral("Mount"), {noOptions()}, kChangeTimeoutMs);
        if (m.ok || m.errorName == u"AlreadyMounted") {
            mountError.clear();
            break;
        }
        if (notAuthorized(m))
            return notAllowed(disk, p);
        mountError = m.errorMessage;
        if (deadline.hasExpired())
            break;
        Trace::line(QStringLiteral("mount again in 0.5s"));
        QThread::msleep(500);
    }
    if (!mountError.isEmpty())
        p.err(QStringLiteral("Volume on %1 failed to mount: %2").arg(partId, mountError));
    p.out(QStringLiteral("Finished erase on %1").arg(disk));
    whole.done(QStringLiteral("finished"));
    return 0;
}

#include "UdisksBackend.moc"
