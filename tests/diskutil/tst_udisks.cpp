// The udisks2 backend of our disk utility, on the host: the reading of udisks'
// managed objects (answers in busctl's JSON) into drive facts, the command
// lines on top of it, and the order of the calls that write. Nothing here
// reaches a bus: udisks' side is a recording, and every call that would write
// is only written down. The same commands on real sticks run in the test VM.

#include "Cli.h"
#include "Descriptor.h"
#include "DiskRules.h"
#include "Plist.h"
#include "UdisksBackend.h"
#include "UdisksModel.h"

#include <QCoreApplication>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QTest>

#include <fcntl.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

QByteArray fixture(const QString &name)
{
    QFile f(QStringLiteral(QM_UDISKS_FIXTURES "/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

Udisks::Objects machine()
{
    QString error;
    const auto objs = Udisks::fromBusctlJson(fixture(QStringLiteral("machine.json")), &error);
    if (!objs)
        qFatal("machine.json: %s", qPrintable(error));
    return *objs;
}

const Udisks::Disk *byId(const QList<Udisks::Disk> &disks, const QString &id)
{
    for (const Udisks::Disk &d : disks) {
        if (d.entry.id == id)
            return &d;
    }
    return nullptr;
}

struct Recorded {
    QString method;
    QString path;
    QVariantList args;
    int timeoutMs = 0;
};

// udisks as recorded: GetManagedObjects answers from a fixture; each other
// call is written down and answered as the test says (by method name). A
// format that udisks made (answered or not) shows in the objects afterwards,
// as it does on the machine; one that timed out during its wipe does not,
// though a partition made before that wipe stays.
class RecordedBus : public UdisksBus {
public:
    explicit RecordedBus(Udisks::Objects objects, QList<Recorded> *log) : m_objects(std::move(objects)), m_log(log) {}

    QMap<QString, UdisksCall> answers;
    QMap<QString, QList<UdisksCall>> firstAnswers; // given once each, in order, before answers
    // Runs after each call is written down: what happens on the machine meanwhile.
    std::function<void(const QString &method, Udisks::Objects &objects)> onCall;
    // Runs before each look at the objects: what happens while the tool waits.
    std::function<void(Udisks::Objects &objects)> onLook;

    std::optional<Udisks::Objects> objects(QString *) override
    {
        if (onLook)
            onLook(m_objects);
        return m_objects;
    }

    // Looks as often as the real bus's poll would, without spending the time.
    QString waitFor(const Concerns &, const Finder &found, int ms) override
    {
        for (int elapsed = 0;; elapsed += 100) {
            QString error;
            if (const auto objs = objects(&error)) {
                if (const QString hit = found(*objs); !hit.isEmpty())
                    return hit;
            }
            if (elapsed >= ms)
                return {};
        }
    }

    UdisksCall call(const QString &path, const QString &, const QString &method, const QVariantList &args,
                    int timeoutMs) override
    {
        m_log->append({method, path, args, timeoutMs});
        if (onCall)
            onCall(method, m_objects);
        UdisksCall answer{true, {}, {}, {}};
        // "Format sdb1" answers for that object only, before "Format".
        const QString onObject = method + QLatin1Char(' ') + path.section(u'/', -1);
        if (!firstAnswers.value(onObject).isEmpty())
            answer = firstAnswers[onObject].takeFirst();
        else if (answers.contains(onObject))
            answer = answers.value(onObject);
        else if (!firstAnswers.value(method).isEmpty())
            answer = firstAnswers[method].takeFirst();
        else if (answers.contains(method))
            answer = answers.value(method);
        else if (method == u"CanFormat")
            answer = {true, {QVariant(QVariantList{true, QString()})}, {}, {}};
        else if (method == u"CreatePartition") // udisks answers with the new partition
            answer = {true, {path + QLatin1Char('1')}, {}, {}};
        const bool timedOut = answer.errorMessage.contains(u"Timed out waiting for object");
        if (answer.ok || timedOut)
            madeBy(path, method, args, answer, !answer.errorMessage.contains(u"initial wipe"));
        return answer;
    }

private:
    void madeBy(const QString &path, const QString &method, const QVariantList &args, const UdisksCall &answer,
                bool formats)
    {
        const QString type = QStringLiteral("org.freedesktop.UDisks2.PartitionTable");
        if (!formats && method != u"CreatePartitionAndFormat")
            return;
        if (method == u"Format" && args.value(0).toString() == u"gpt") {
            m_objects.removeIf([&](const auto &o) { return o.value().value(Udisks::kPartition).value("Table") == path; });
            m_objects[path].insert(type, {{"Type", QStringLiteral("gpt")}});
        } else if (method == u"CreatePartitionAndFormat" || method == u"CreatePartition") {
            const QString part = answer.values.isEmpty() ? path + QLatin1Char('1') : answer.values.value(0).toString();
            Udisks::Interfaces &o = m_objects[part];
            o[Udisks::kPartition] = {{"Table", path}};
            o[Udisks::kBlock].insert("Device", QByteArray("/dev/" + part.section(u'/', -1).toUtf8() + '\0'));
            // udisks wipes a partition it makes.
            o[Udisks::kBlock].insert("IdUsage", QString());
            o[Udisks::kBlock].insert("IdType", QString());
            if (method == u"CreatePartitionAndFormat" && formats)
                formatted(part, args.value(5).toString(), args.value(6).toMap().value("label").toString());
        } else if (method == u"Format") {
            formatted(path, args.value(0).toString(), args.value(1).toMap().value("label").toString());
        }
    }
    void formatted(const QString &path, const QString &type, const QString &label)
    {
        QVariantMap &block = m_objects[path][Udisks::kBlock];
        block.insert("IdUsage", QStringLiteral("filesystem"));
        block.insert("IdType", type);
        block.insert("IdLabel", label);
    }

    Udisks::Objects m_objects;
    QList<Recorded> *m_log;
};

struct Run {
    int code = -1;
    QStringList out;
    QStringList err;
};

const QStringList kWrites{"Format", "CreatePartitionAndFormat", "CreatePartition", "Unmount", "Mount", "PowerOff"};

} // namespace

class TstUdisks : public QObject {
    Q_OBJECT

private:
    // Runs a command line of our disk utility on the recorded machine.
    Run run(const QStringList &args, const QMap<QString, UdisksCall> &answers = {},
            const Udisks::SystemFacts &facts = {}, const QMap<QString, QList<UdisksCall>> &firstAnswers = {},
            const std::optional<Udisks::Objects> &objects = std::nullopt)
    {
        Run r;
        const Printer printer{[&](const QString &l) { r.out.append(l); }, [&](const QString &l) { r.err.append(l); }};
        r.code = Cli::run(
            args,
            [&](QString *) {
                auto bus = std::make_unique<RecordedBus>(objects.value_or(machine()), &m_calls);
                bus->answers = answers;
                bus->firstAnswers = firstAnswers;
                if (m_happenings)
                    m_happenings(*bus);
                return std::make_unique<UdisksBackend>(std::move(bus), [facts] { return facts; }, holders());
            },
            printer);
        return r;
    }
    [[nodiscard]] QStringList writesMade() const
    {
        QStringList out;
        for (const Recorded &c : m_calls) {
            if (kWrites.contains(c.method))
                out.append(c.method);
        }
        return out;
    }

    QList<Recorded> m_calls;
    // Sets what happens on the machine while run() runs a command (onCall, onLook).
    std::function<void(RecordedBus &)> m_happenings;
    // What holds each block device open, as /sys and /proc would say.
    QMap<QString, QStringList> m_held;
    UdisksBackend::HoldersReader holders()
    {
        return [this](const QStringList &devices) {
            QMap<QString, QStringList> out;
            for (const QString &d : devices)
                out.insert(d, m_held.value(d));
            return out;
        };
    }

private Q_SLOTS:
    void init()
    {
        m_happenings = nullptr;
        m_calls.clear();
        m_held.clear();
    }

    void namesAndTypes();
    void busctlAnswersThatAreNot_data();
    void busctlAnswersThatAreNot();
    void listingKeepsUsbDisksWithMedia();
    void recordedInTheBed_data();
    void recordedInTheBed();
    void stickFacts();
    void internalDisks_data();
    void internalDisks();
    void commandLinesOnTheRecording_data();
    void commandLinesOnTheRecording();
    void refusalsWriteNothing_data();
    void refusalsWriteNothing();
    void eraseCallsInOrder();
    void stackedDevicesBelongToTheirDisk_data();
    void stackedDevicesBelongToTheirDisk();
    void swappedDiskIsNeverWritten_data();
    void swappedDiskIsNeverWritten();
    void eraseOutlastsUdisksOwnWait();
    void eraseWaitsForItsOwnFormatOnly();
    void eraseAsksForTheMapAgainWhenNoneCame();
    void eraseStartsAgainWhenUdisksLeft();
    void eraseWaitsForAReplacedPartition();
    void ejectFlushesUnmountsThenPowersOff();
    void busyAndNotAllowed_data();
    void busyAndNotAllowed();
    void listFilesystemsAsksUdisks();
    void probeChecksWhatUdisksOpened_data();
    void probeChecksWhatUdisksOpened();
    void descriptorSequence_data();
    void descriptorSequence();
    void probeRefusals_data();
    void probeRefusals();
    void canOpenAsksUdisksWithNoOneToPrompt_data();
    void canOpenAsksUdisksWithNoOneToPrompt();
    void canOpenRefusesASystemDisk();
    void hostFactsProtectTheRunningSystem();
};

void TstUdisks::namesAndTypes()
{
    QCOMPARE(Udisks::kernelName(QByteArray("/dev/sdb\0", 9)), QStringLiteral("sdb"));
    QCOMPARE(Udisks::kernelName(QByteArray("/dev/nvme0n1p2")), QStringLiteral("nvme0n1p2"));
    QCOMPARE(Udisks::kernelName(QByteArray()), QString());
    QCOMPARE(DiskRules::platformFsType("vfat"), QStringLiteral("msdos"));
    QCOMPARE(DiskRules::platformFsType("exfat"), QStringLiteral("exfat"));
    QCOMPARE(DiskRules::platformFsType("apfs"), QStringLiteral("apfs"));
    QCOMPARE(DiskRules::platformFsType("hfsplus"), QStringLiteral("hfs"));
    QCOMPARE(DiskRules::platformFsType("ext4"), QStringLiteral("ext4"));
    QCOMPARE(Udisks::partitionContent("gpt", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), QStringLiteral("Microsoft Basic Data"));
    QCOMPARE(Udisks::partitionContent("dos", "0x0c"), QStringLiteral("DOS_FAT_32"));

    // Where a stick sits, from the sysfs path of its disk: the last USB device on the way.
    const QList<std::pair<const char *, const char *>> ports{
        {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.3/2-1.3:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "2-1.3"},
        {"/sys/devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/block/sda", "1-1"},
        {"/sys/devices/pci0000:00/0000:00:1d.0/usb3/3-4/3-4.2/3-4.2.1/3-4.2.1:1.0/host9/block/sdc", "3-4.2.1"},
        {"/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", ""},
        {"/sys/devices/virtual/block/loop0", ""},
        {"", ""},
    };
    for (const auto &[path, port] : ports)
        QCOMPARE(Udisks::usbPortOfSysPath(QString::fromLatin1(path)), QString::fromLatin1(port));
}

void TstUdisks::busctlAnswersThatAreNot_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addRow("empty") << QByteArray();
    QTest::addRow("cut short") << fixture(QStringLiteral("machine.json")).left(500);
    QTest::addRow("another call's answer") << QByteArray(R"({"type":"s","data":["2.9.4"]})");
    QTest::addRow("no objects") << QByteArray(R"({"type":"a{oa{sa{sv}}}","data":[]})");
}

void TstUdisks::busctlAnswersThatAreNot()
{
    QFETCH(QByteArray, json);
    QString error;
    QVERIFY(!Udisks::fromBusctlJson(json, &error));
    QVERIFY(!error.isEmpty());
}

// Loop devices, a slot without a card and a drive udisks is told to ignore
// never show; the rest come in kernel order.
void TstUdisks::listingKeepsUsbDisksWithMedia()
{
    const QList<Udisks::Disk> disks = Udisks::readDisks(machine(), {});
    QStringList ids;
    for (const Udisks::Disk &d : disks)
        ids.append(d.entry.id);
    QCOMPARE(ids, (QStringList{"sda", "sdb", "sde", "sdf", "sdg", "vda"}));
    QCOMPARE(byId(disks, "vda")->entry.externalBus, false);
    QCOMPARE(byId(disks, "sdb")->entry.externalBus, true);
}

// Real answers recorded in the test VM (see fixtures/udisks/README.md).
void TstUdisks::recordedInTheBed_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QStringList>("internal");
    QTest::addColumn<QStringList>("volumes"); // id=fsType:fsName:name:mount of each volume

    const QStringList six{"sda", "sdb", "sdc", "sdd", "sde", "sdf"};
    const QStringList formatted{"sda1=exfat:ExFAT:EXFAT STICK:", "sdb1=msdos:MS-DOS FAT32:FAT32STICK:",
                                "sdd=msdos:MS-DOS FAT16:SUPERFLOPPY:"};
    QTest::addRow("blank sticks") << "01-blank-sticks.json" << six << QStringList{} << QStringList{};
    QTest::addRow("formatted") << "02-exfat-fat32-superfloppy.json" << six << QStringList{} << formatted;
    QTest::addRow("with a loop device") << "03-loop.json" << six << QStringList{} << formatted;
    QTest::addRow("one mounted") << "04-mounted.json" << six << QStringList{}
                                 << formatted + QStringList{"sdf1=exfat:ExFAT:MOUNTED:/media/root/MOUNTED"};
    QTest::addRow("home and swap") << "05-home-and-swap.json" << six << QStringList{"sde"}
                                   << formatted + QStringList{"sde2=ext4:ext4:home:/home",
                                                              "sdf1=exfat:ExFAT:MOUNTED:/media/root/MOUNTED"};
    QTest::addRow("mounted one pulled out") << "06-mounted-stick-unplugged.json"
                                            << QStringList{"sda", "sdb", "sdc", "sdd", "sde"} << QStringList{"sde"}
                                            << formatted + QStringList{"sde2=ext4:ext4:home:/home"};
}

void TstUdisks::recordedInTheBed()
{
    QFETCH(QString, file);
    QFETCH(QStringList, ids);
    QFETCH(QStringList, internal);
    QFETCH(QStringList, volumes);

    QString error;
    const auto objs = Udisks::fromBusctlJson(fixture(file), &error);
    QVERIFY2(objs, qPrintable(error));
    QStringList seenIds, seenInternal, seenVolumes;
    for (const Udisks::Disk &d : Udisks::readDisks(*objs, {})) {
        seenIds.append(d.entry.id);
        QCOMPARE(d.entry.busProtocol, QStringLiteral("USB"));
        QVERIFY(d.entry.externalBus);
        QVERIFY(d.entry.size.value_or(0) > 0);
        if (d.entry.internal)
            seenInternal.append(d.entry.id);
        QList<DiskEntry> entries = d.entry.partitions;
        entries.prepend(d.entry);
        for (const DiskEntry &e : std::as_const(entries)) {
            QCOMPARE(e.parentWholeDisk, d.entry.id);
            if (!e.fsType.isEmpty())
                seenVolumes.append(QStringLiteral("%1=%2:%3:%4:%5").arg(e.id, e.fsType, e.fsName, e.volumeName, e.mountPoint));
        }
    }
    QCOMPARE(seenIds, ids);
    QCOMPARE(seenInternal, internal);
    seenVolumes.sort();
    volumes.sort();
    QCOMPARE(seenVolumes, volumes);
}

void TstUdisks::stickFacts()
{
    const QList<Udisks::Disk> disks = Udisks::readDisks(machine(), {});
    const Udisks::Disk &sda = *byId(disks, "sda");
    QCOMPARE(sda.entry.internal, false);
    QCOMPARE(sda.entry.mediaName, QStringLiteral("SanDisk Cruzer Blade"));
    QCOMPARE(sda.entry.busProtocol, QStringLiteral("USB"));
    QCOMPARE(sda.entry.serial, QStringLiteral("4C530001231219115434"));
    QCOMPARE(sda.entry.port, QString());
    Udisks::SystemFacts ports;
    ports.usbPorts.insert(QStringLiteral("sda"), QStringLiteral("2-1.3"));
    QCOMPARE(byId(Udisks::readDisks(machine(), ports), "sda")->entry.port, QStringLiteral("2-1.3"));
    QCOMPARE(sda.entry.size, std::optional<qint64>(8004829184));
    QCOMPARE(sda.entry.content, QStringLiteral("GUID_partition_scheme"));
    QCOMPARE(sda.entry.partitions.size(), 1);
    const DiskEntry &vol = sda.entry.partitions.first();
    QCOMPARE(vol.id, QStringLiteral("sda1"));
    QCOMPARE(vol.parentWholeDisk, QStringLiteral("sda"));
    QCOMPARE(vol.fsType, QStringLiteral("exfat"));
    QCOMPARE(vol.fsName, QStringLiteral("ExFAT"));
    QCOMPARE(vol.volumeName, QStringLiteral("STICK"));
    QCOMPARE(vol.mountPoint, QStringLiteral("/media/root/STICK"));
    QCOMPARE(vol.content, QStringLiteral("Microsoft Basic Data"));
    QCOMPARE(sda.partitions.first().blockPath, QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda1"));
    QCOMPARE(sda.whole.drivePath, QStringLiteral("/org/freedesktop/UDisks2/drives/SanDisk_Cruzer_Blade_4C530001231219115434"));

    // Names padded with spaces, no partition map, not "removable media".
    const Udisks::Disk &sdb = *byId(disks, "sdb");
    QCOMPARE(sdb.entry.mediaName, QStringLiteral("Kingston DataTraveler 3.0"));
    QCOMPARE(sdb.entry.content, QString());
    QVERIFY(sdb.entry.partitions.isEmpty());
    QCOMPARE(sdb.entry.internal, false);

    // udisks makes FAT16 on small sticks: still "msdos", named for what it is.
    const DiskEntry &old = byId(disks, "sdf")->entry.partitions.first();
    QCOMPARE(old.fsType, QStringLiteral("msdos"));
    QCOMPARE(old.fsName, QStringLiteral("MS-DOS FAT16"));
    QCOMPARE(old.mountPoint, QString());
    QCOMPARE(old.content, QStringLiteral("DOS_FAT_16"));
    QCOMPARE(byId(disks, "sdf")->entry.content, QStringLiteral("FDisk_partition_scheme"));
}

void TstUdisks::internalDisks_data()
{
    QTest::addColumn<QStringList>("protectedMounts"); // beside the system places
    QTest::addColumn<QStringList>("protectedDevices");
    QTest::addColumn<QStringList>("internal");
    QTest::addColumn<QString>("sdaReason");

    // The system disk is not on USB; sde holds /home; sdg's encrypted volume is /var.
    const QStringList always{"sde", "sdg", "vda"};
    QTest::addRow("system places") << QStringList{} << QStringList{} << always << QString();
    QTest::addRow("source folder on a stick") << QStringList{"/media/root/STICK"} << QStringList{}
                                              << QStringList{"sda", "sde", "sdg", "vda"} << "/media/root/STICK";
    QTest::addRow("program on a stick's partition") << QStringList{} << QStringList{"sda1"}
                                                    << QStringList{"sda", "sde", "sdg", "vda"} << "running system";
    QTest::addRow("system on a whole stick") << QStringList{} << QStringList{"sdb"}
                                             << QStringList{"sdb", "sde", "sdg", "vda"} << QString();
}

void TstUdisks::internalDisks()
{
    QFETCH(QStringList, protectedMounts);
    QFETCH(QStringList, protectedDevices);
    QFETCH(QStringList, internal);
    QFETCH(QString, sdaReason);

    Udisks::SystemFacts facts;
    facts.protectedMounts += protectedMounts;
    facts.protectedDevices = QSet<QString>(protectedDevices.begin(), protectedDevices.end());
    QStringList seen;
    for (const Udisks::Disk &d : Udisks::readDisks(machine(), facts)) {
        if (d.entry.internal) {
            seen.append(d.entry.id);
            QVERIFY(!d.internalReason.isEmpty());
            for (const DiskEntry &p : d.entry.partitions)
                QVERIFY(p.internal);
        }
        if (d.entry.id == u"sda" && !sdaReason.isEmpty())
            QVERIFY2(d.internalReason.contains(sdaReason), qPrintable(d.internalReason));
        if (d.entry.id == u"sde")
            QVERIFY2(d.internalReason.contains(QStringLiteral("/home")), qPrintable(d.internalReason));
        if (d.entry.id == u"sdg")
            QVERIFY2(d.internalReason.contains(QStringLiteral("/var")), qPrintable(d.internalReason));
    }
    QCOMPARE(seen, internal);
}

// The platform tool's command lines and keys, answered from udisks' objects.
void TstUdisks::commandLinesOnTheRecording_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");

    QTest::addRow("info partition type") << QStringList{"info", "-plist", "sda1"} << "FilesystemType" << QVariant("exfat");
    QTest::addRow("info partition name") << QStringList{"info", "-plist", "/dev/sda1"} << "VolumeName" << QVariant("STICK");
    QTest::addRow("info partition parent") << QStringList{"info", "-plist", "sda1"} << "ParentWholeDisk" << QVariant("sda");
    QTest::addRow("info partition node") << QStringList{"info", "-plist", "sda1"} << "DeviceNode" << QVariant("/dev/sda1");
    QTest::addRow("info by mount path") << QStringList{"info", "-plist", "/media/root/STICK"} << "DeviceIdentifier"
                                        << QVariant("sda1");
    QTest::addRow("info disk media") << QStringList{"info", "-plist", "sda"} << "MediaName"
                                     << QVariant("SanDisk Cruzer Blade");
    QTest::addRow("info disk size") << QStringList{"info", "-plist", "sda"} << "Size" << QVariant(qint64(8004829184));
    QTest::addRow("info disk bus") << QStringList{"info", "-plist", "sdb"} << "BusProtocol" << QVariant("USB");
    QTest::addRow("info external") << QStringList{"info", "-plist", "sdb"} << "Internal" << QVariant(false);
    QTest::addRow("info /home stick") << QStringList{"info", "-plist", "sde"} << "Internal" << QVariant(true);
    QTest::addRow("info fat16 type") << QStringList{"info", "-plist", "sdf1"} << "FilesystemType" << QVariant("msdos");
    QTest::addRow("info unmounted") << QStringList{"info", "-plist", "sdf1"} << "MountPoint" << QVariant(QString());
    QTest::addRow("list external") << QStringList{"list", "-plist", "external", "physical"} << "WholeDisks"
                                   << QVariant(QStringList{"sda", "sdb", "sde", "sdf", "sdg"});
    QTest::addRow("list one disk") << QStringList{"list", "-plist", "sda"} << "AllDisks"
                                   << QVariant(QStringList{"sda", "sda1"});
    QTest::addRow("list by raw name") << QStringList{"list", "-plist", "rsda"} << "WholeDisks" << QVariant(QStringList{"sda"});
}

void TstUdisks::commandLinesOnTheRecording()
{
    QFETCH(QStringList, args);
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    const Run r = run(args);
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err, QStringList());
    const auto root = Plist::parse(r.out.join(u'\n').toUtf8());
    QVERIFY(root);
    const QVariant got = root->toMap().value(key);
    if (value.metaType() == QMetaType::fromType<QStringList>())
        QCOMPARE(got.toStringList(), value.toStringList());
    else if (value.metaType() == QMetaType::fromType<qint64>())
        QCOMPARE(got.toLongLong(), value.toLongLong());
    else if (value.metaType() == QMetaType::fromType<bool>())
        QCOMPARE(got, value);
    else
        QCOMPARE(got.toString(), value.toString());
    QCOMPARE(writesMade(), QStringList());
}

void TstUdisks::refusalsWriteNothing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("errHas");

    QTest::addRow("erase the /home stick") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "rsde"} << "/home";
    QTest::addRow("erase the /var stick") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "sdg"} << "/var";
    QTest::addRow("erase the system disk") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "vda"} << "internal";
    QTest::addRow("unmount the /home stick") << QStringList{"unmountDisk", "force", "sde"} << "internal";
    QTest::addRow("eject the /home stick") << QStringList{"eject", "sde1"} << "internal";
    QTest::addRow("erase a partition") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "sda1"} << "not a whole disk";
    QTest::addRow("erase unknown") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "rsdz"} << "Could not find disk: rsdz";
    QTest::addRow("erase a loop device") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "loop0"} << "Could not find";
    QTest::addRow("erase an ignored stick") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "sdd"} << "Could not find";
    QTest::addRow("erase HFS+") << QStringList{"eraseDisk", "HFS+", "X", "GPT", "sda"} << "HFS+";
    QTest::addRow("erase FAT32 label of 12") << QStringList{"eraseDisk", "MS-DOS FAT32", "ABCDEFGHIJKL", "GPT", "sda"}
                                             << "at most 11";
    QTest::addRow("erase FAT32 label with a colon") << QStringList{"eraseDisk", "MS-DOS FAT32", "A:B", "GPT", "sda"}
                                                    << "cannot hold";
    QTest::addRow("erase FAT32 label with an emoji")
        << QStringList{"eraseDisk", "MS-DOS FAT32", QStringLiteral("A😀"), "GPT", "sda"} << "cannot hold";
    QTest::addRow("erase exFAT label of 12") << QStringList{"eraseDisk", "ExFAT", "ABCDEFGHIJKL", "GPT", "sda"}
                                             << "at most 11";
}

// Each is refused with one line on stderr before any call that writes.
void TstUdisks::refusalsWriteNothing()
{
    QFETCH(QStringList, args);
    QFETCH(QString, errHas);
    const Run r = run(args);
    QCOMPARE(r.code, 1);
    QCOMPARE(r.err.size(), 1);
    QVERIFY2(r.err.first().contains(errHas), qPrintable(r.err.join(u'\n')));
    QCOMPARE(r.out, QStringList());
    QCOMPARE(writesMade(), QStringList());
}

void TstUdisks::eraseCallsInOrder()
{
    UdisksCall made{true, {QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda1")}, {}, {}};
    const Run r = run({"eraseDisk", "ExFAT", "BACKUP", "GPT", "rsda"}, {{"CreatePartition", made}});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err, QStringList());
    QCOMPARE(r.out.first(), QStringLiteral("Started erase on sda"));
    QCOMPARE(r.out.last(), QStringLiteral("Finished erase on sda"));
    QCOMPARE(writesMade(), (QStringList{"Unmount", "Format", "CreatePartition", "Format", "Mount"}));

    QList<Recorded> writes;
    for (const Recorded &c : std::as_const(m_calls)) {
        if (kWrites.contains(c.method))
            writes.append(c);
    }
    QCOMPARE(writes[0].path, QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda1"));
    QCOMPARE(writes[1].path, QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda"));
    QCOMPARE(writes[1].args.value(0).toString(), QStringLiteral("gpt"));
    const QVariantList create = writes[2].args;
    QCOMPARE(create.size(), 5);
    QCOMPARE(create[2].toString(), QStringLiteral("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"));
    const Recorded &format = writes[3];
    QCOMPARE(format.path, QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda1"));
    QCOMPARE(format.args.value(0).toString(), QStringLiteral("exfat"));
    QCOMPARE(format.args.value(1).toMap().value("label").toString(), QStringLiteral("BACKUP"));
    // Formats of big, slow sticks take minutes.
    for (int i = 1; i <= 3; ++i)
        QVERIFY(writes[i].timeoutMs >= 10 * 60 * 1000);
    QCOMPARE(writes[4].path, QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda1"));

    // FAT32 is udisks' vfat; a stick already mounted by a desktop counts as mounted.
    m_calls.clear();
    const Run fat = run({"eraseDisk", "MS-DOS FAT32", "BACKUP", "GPT", "sdb"},
                        {{"CreatePartition", made}, {"Mount", {false, {}, "AlreadyMounted", "already"}}});
    QCOMPARE(fat.code, 0);
    QCOMPARE(fat.err, QStringList());
    QCOMPARE(writesMade(), (QStringList{"Format", "CreatePartition", "Format", "Mount"}));
    QCOMPARE(m_calls.last().path, QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda1"));
    for (const Recorded &c : std::as_const(m_calls)) {
        if (c.method == u"Format" && c.path.endsWith(u"sda1"))
            QCOMPARE(c.args[0].toString(), QStringLiteral("vfat"));
    }
}

namespace {

const QString kBlocks = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");

// A device built on `base` as udisks shows one: the kernel name, how it is
// built (a property of its Block naming another object) and where it is mounted.
void addBuiltOn(Udisks::Objects &objects, const QString &name, const QString &property, const QString &target,
                const QString &mountPoint)
{
    Udisks::Interfaces ifaces;
    ifaces[Udisks::kBlock] = {{"Device", QByteArray("/dev/" + name.toUtf8() + '\0')},
                              {"Drive", QStringLiteral("/")},
                              {"Size", qint64(1000000000)},
                              {"IdUsage", QStringLiteral("filesystem")},
                              {"IdType", QStringLiteral("ext4")},
                              {"IdLabel", name},
                              {property, target}};
    ifaces[Udisks::kFilesystem] = {{"MountPoints", QVariant::fromValue(QByteArrayList{mountPoint.toUtf8() + '\0'})}};
    objects.insert(kBlocks + name, ifaces);
}

// sda1 as an unlocked encrypted volume, or as the one member of a volume group.
Udisks::Objects stackedOnSda(const QString &how, const QString &mountPoint)
{
    Udisks::Objects objects = machine();
    if (how == u"cleartext") {
        addBuiltOn(objects, QStringLiteral("dm-0"), QStringLiteral("CryptoBackingDevice"), kBlocks + "sda1", mountPoint);
    } else if (how == u"lvm") {
        const QString group = QStringLiteral("/org/freedesktop/UDisks2/lvm/stickvg");
        const QString volume = group + QStringLiteral("/data");
        objects[kBlocks + "sda1"][Udisks::kPhysicalVolume] = {{"VolumeGroup", group}};
        objects[volume][Udisks::kLogicalVolume] = {{"VolumeGroup", group}, {"Name", QStringLiteral("data")}};
        addBuiltOn(objects, QStringLiteral("dm-0"), QStringLiteral("LogicalVolume"), volume, mountPoint);
    } else {
        const QString array = QStringLiteral("/org/freedesktop/UDisks2/mdraid/a1");
        objects[kBlocks + "sda1"][Udisks::kBlock].insert(QStringLiteral("MDRaidMember"), array);
        addBuiltOn(objects, QStringLiteral("md127"), QStringLiteral("MDRaid"), array, mountPoint);
    }
    return objects;
}

} // namespace

void TstUdisks::stackedDevicesBelongToTheirDisk_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("device");
    QTest::addRow("unlocked encryption") << "cleartext" << "dm-0";
    QTest::addRow("LVM logical volume") << "lvm" << "dm-0";
    QTest::addRow("RAID array") << "raid" << "md127";
}

// What is built on a stick is the stick's: a path there is found on it, a
// system place there makes it internal, and its erase first unmounts it and
// has udisks tear the rest down.
void TstUdisks::stackedDevicesBelongToTheirDisk()
{
    QFETCH(QString, how);
    QFETCH(QString, device);
    const QString media = QStringLiteral("/media/u/Secret");
    const Udisks::Objects onMedia = stackedOnSda(how, media);

    const Run info = run({"info", "-plist", media}, {}, {}, {}, onMedia);
    QCOMPARE(info.code, 0);
    const auto infoPlist = Plist::parse(info.out.join(u'\n').toUtf8());
    QVERIFY(infoPlist);
    QCOMPARE(infoPlist->toMap().value("DeviceIdentifier").toString(), device);
    QCOMPARE(infoPlist->toMap().value("ParentWholeDisk").toString(), QStringLiteral("sda"));
    const Run list = run({"list", "-plist", "sda"}, {}, {}, {}, onMedia);
    QVERIFY2(list.out.join(u'\n').contains(QStringLiteral("<string>%1</string>").arg(device)), qPrintable(list.out.join(u'\n')));

    Udisks::SystemFacts facts;
    facts.protectedMounts = {QStringLiteral("/"), QStringLiteral("/home")};
    m_calls.clear();
    const Run refused = run({"eraseDisk", "ExFAT", "X", "GPT", "sda"}, {}, facts, {}, stackedOnSda(how, "/home"));
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.err.join(u'\n').contains(QStringLiteral("/home")), qPrintable(refused.err.join(u'\n')));
    QCOMPARE(writesMade(), QStringList());

    m_calls.clear();
    // What is built on sda1 holds it; that goes with the tear-down.
    m_held.insert(QStringLiteral("sda1"), {device});
    UdisksCall made{true, {kBlocks + "sda1"}, {}, {}};
    const Run erased = run({"eraseDisk", "ExFAT", "X", "GPT", "sda"}, {{"CreatePartition", made}}, {}, {}, onMedia);
    QVERIFY2(erased.code == 0, qPrintable(erased.err.join(u'\n')));
    QStringList unmounted;
    for (const Recorded &c : std::as_const(m_calls)) {
        if (c.method == u"Unmount")
            unmounted << c.path.mid(kBlocks.size());
        if (c.method == u"Format" && c.path == kBlocks + "sda") // the disk's; the fresh partition has nothing on it
            QCOMPARE(c.args.value(1).toMap().value("tear-down").toBool(), true);
    }
    QVERIFY2(unmounted.contains(device), qPrintable(unmounted.join(u' ')));

    // Busy there: the erase is refused with the holder named, before anything is written.
    m_calls.clear();
    const Run busy = run({"eraseDisk", "ExFAT", "X", "GPT", "sda"}, {}, {}, {{"Unmount", {UdisksCall{true, {}, {}, {}}, UdisksCall{false, {}, "DeviceBusy", "busy"}}}},
                         stackedOnSda(how, QDir::currentPath()));
    QCOMPARE(busy.code, 1);
    QVERIFY2(busy.err.join(u'\n').contains(QStringLiteral("PID %1 (").arg(QCoreApplication::applicationPid())),
             qPrintable(busy.err.join(u'\n')));
    QVERIFY(!writesMade().contains(QStringLiteral("Format")));

    // Held by what no tear-down closes: a process with the device open, a
    // device built on it that udisks does not show. Refused before the unmount.
    for (const auto &[held, by] : {std::pair{device, QStringLiteral("PID 812 (dd)")}, std::pair{QStringLiteral("sda1"), QStringLiteral("dm-7")}}) {
        m_calls.clear();
        m_held = {{QStringLiteral("sda1"), {device}}};
        m_held[held].append(by);
        const Run held_ = run({"eraseDisk", "ExFAT", "X", "GPT", "sda"}, {}, {}, {}, onMedia);
        QCOMPARE(held_.code, 1);
        QCOMPARE(held_.err, QStringList{QStringLiteral("Erase refused: /dev/%1 on sda cannot be torn down: it is held "
                                                       "by %2. Nothing was written.").arg(held, by)});
        QCOMPARE(writesMade(), QStringList());
    }
}

void TstUdisks::swappedDiskIsNeverWritten_data()
{
    QTest::addColumn<QString>("swapAfter");
    QTest::addColumn<QStringList>("writes");
    // Swapped while its volume is unmounted: not even the partition map goes out.
    QTest::addRow("at the unmount") << "Unmount" << QStringList{"Unmount"};
    // Swapped after the new map: the volume is never made on the other disk.
    QTest::addRow("at the partition map") << "Format" << QStringList{"Unmount", "Format"};
    // Swapped once the partition is made: its filesystem is never made on the other disk.
    QTest::addRow("at the partition") << "CreatePartition" << QStringList{"Unmount", "Format", "CreatePartition"};
}

// A 2 TB disk takes sda's name halfway through the erase: the kernel counts
// a new attachment and udisks shows another drive there.
void TstUdisks::swappedDiskIsNeverWritten()
{
    QFETCH(QString, swapAfter);
    QFETCH(QStringList, writes);
    auto facts = std::make_shared<Udisks::SystemFacts>();
    facts->diskSequence.insert(QStringLiteral("sda"), QStringLiteral("17"));
    const QString picked = byId(Udisks::readDisks(machine(), *facts), QStringLiteral("sda"))->entry.identity;
    QVERIFY(picked.contains(QStringLiteral("diskseq 17")));

    qputenv("QUILLMERE_EXPECT_IDENTITY", picked.toUtf8());
    Run r;
    const Printer printer{[&](const QString &l) { r.out.append(l); }, [&](const QString &l) { r.err.append(l); }};
    r.code = Cli::run(
        {"eraseDisk", "ExFAT", "BACKUP", "GPT", "sda"},
        [&](QString *) {
            auto bus = std::make_unique<RecordedBus>(machine(), &m_calls);
            bus->answers = {{"CreatePartition", {true, {QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda1")}, {}, {}}}};
            bus->onCall = [facts, swapAfter](const QString &method, Udisks::Objects &objects) {
                if (method != swapAfter)
                    return;
                facts->diskSequence.insert(QStringLiteral("sda"), QStringLiteral("18"));
                const QString block = QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda");
                objects[block][Udisks::kBlock].insert(QStringLiteral("Size"), qint64(2000398934016));
            };
            return std::make_unique<UdisksBackend>(std::move(bus), [facts] { return *facts; }, holders());
        },
        printer);
    qunsetenv("QUILLMERE_EXPECT_IDENTITY");
    QCOMPARE(r.code, 1);
    QCOMPARE(writesMade(), writes);
    QCOMPARE(r.err.size(), 1);
    QVERIFY2(r.err.first().contains(QStringLiteral("is not the disk that was picked")), qPrintable(r.err.join(u'\n')));
    QVERIFY2(r.err.first().contains(QStringLiteral("diskseq 18")), qPrintable(r.err.join(u'\n')));
}

// udisks stops waiting for its own view of a change after 20 s, which a busy
// machine's udev can outlast: what was made then decides, and what was not
// is asked for again at once.
void TstUdisks::eraseOutlastsUdisksOwnWait()
{
    const UdisksCall wipe{false, {}, QStringLiteral("Failed"),
                          QStringLiteral("Error synchronizing after initial wipe: Timed out waiting for object")};
    const UdisksCall late{false, {}, QStringLiteral("Failed"),
                          QStringLiteral("Error synchronizing after formatting with type `exfat': Timed out waiting for object")};

    // The partition's wipe timed out before udisks answered: it made no
    // filesystem, so the partition is formatted again at once, answered at
    // the end; that one times out after formatting, and the filesystem is there.
    int looks = 0;
    m_happenings = [&](RecordedBus &bus) {
        bus.onLook = [&](Udisks::Objects &) { ++looks; };
        bus.onCall = [&](const QString &method, Udisks::Objects &) {
            if (method == u"Format")
                looks = 0;
        };
    };
    const Run r = run({"eraseDisk", "ExFAT", "STICK", "GPT", "sda"}, {}, {}, {{"Format sda1", {wipe, late}}});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err, QStringList());
    QCOMPARE(writesMade(), (QStringList{"Unmount", "Format", "CreatePartition", "Format", "Format", "Mount"}));
    QCOMPARE(m_calls[m_calls.size() - 3].args.value(1).toMap().value("no-block").toBool(), true);
    QCOMPARE(m_calls[m_calls.size() - 2].args.value(1).toMap().value("no-block").toBool(), false);
    QCOMPARE(m_calls.last().path, QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda1"));
    QVERIFY2(looks < 20, qPrintable(QString::number(looks))); // a wait of its own would look every 100 ms

    // Timed out in the wipe, before the new map (udisks was to answer before
    // writing it): the map is asked for once more, at once.
    m_calls.clear();
    m_happenings = nullptr;
    const Run again = run({"eraseDisk", "ExFAT", "AGAIN", "GPT", "sdb"}, {}, {}, {{"Format sdb", {wipe}}});
    QCOMPARE(again.code, 0);
    QCOMPARE(writesMade(), (QStringList{"Format", "Format", "CreatePartition", "Format", "Mount"}));
}

// udisks is asked to answer before its own wait for the result (which a
// partition map re-read by udev can make last 20 s for nothing); the tool then
// waits for the filesystem and for udisks' job on this stick to end, and for
// nothing of another stick's. The partition is formatted only once udisks
// shows it wiped: until then udisks may hold an object that still shows what
// was on the stick before, and would wait 20 s for it to change.
void TstUdisks::eraseWaitsForItsOwnFormatOnly()
{
    const QString sda1 = kBlocks + "sda1", sdb1 = kBlocks + "sdb1";
    const QString ownJob = QStringLiteral("/org/freedesktop/UDisks2/jobs/7");
    const QString otherJob = QStringLiteral("/org/freedesktop/UDisks2/jobs/6");
    bool jobAtMount = true;
    bool wipedAtFormat = false;
    int looksWithJob = 0;
    int looksSinceMade = -1;
    m_happenings = [&](RecordedBus &bus) {
        bus.onCall = [&](const QString &method, Udisks::Objects &objects) {
            if (method == u"Format" && !objects.contains(otherJob)) // another stick's format runs all along
                objects[otherJob][Udisks::kJob] = {{"Operation", QStringLiteral("format-mkfs")}, {"Objects", QVariantList{sda1}}};
            if (method == u"CreatePartition")
                looksSinceMade = 0;
            if (method == u"Format" && looksSinceMade >= 0) {
                wipedAtFormat = objects[sdb1][Udisks::kBlock].value("IdType").toString().isEmpty();
                objects[ownJob][Udisks::kJob] = {{"Operation", QStringLiteral("format-mkfs")}, {"Objects", QVariantList{sdb1}}};
            }
            if (method == u"Mount")
                jobAtMount = objects.contains(ownJob);
        };
        bus.onLook = [&](Udisks::Objects &objects) {
            // What was on the stick shows for a while after the partition is made.
            if (looksSinceMade >= 0 && ++looksSinceMade < 5 && !objects.contains(ownJob)) {
                objects[sdb1][Udisks::kBlock].insert("IdUsage", QStringLiteral("filesystem"));
                objects[sdb1][Udisks::kBlock].insert("IdType", QStringLiteral("exfat"));
            } else if (looksSinceMade == 5) {
                objects[sdb1][Udisks::kBlock].insert("IdUsage", QString());
                objects[sdb1][Udisks::kBlock].insert("IdType", QString());
            }
            if (objects.contains(ownJob) && ++looksWithJob == 3)
                objects.remove(ownJob);
        };
    };
    const Run r = run({"eraseDisk", "ExFAT", "AGAIN", "GPT", "sdb"}, {{"CreatePartition", {true, {sdb1}, {}, {}}}});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err, QStringList());
    QCOMPARE(writesMade(), (QStringList{"Format", "CreatePartition", "Format", "Mount"}));
    QVERIFY(wipedAtFormat);
    QCOMPARE(looksWithJob, 3);
    QVERIFY(!jobAtMount);
    for (const Recorded &c : std::as_const(m_calls)) {
        if (c.method != u"Format")
            continue;
        const QVariantMap options = c.args.value(1).toMap();
        QCOMPARE(options.value("no-block").toBool(), true);
        if (c.path == sdb1) {
            QCOMPARE(c.args.value(0).toString(), QStringLiteral("exfat"));
            QCOMPARE(options.value("label").toString(), QStringLiteral("AGAIN"));
        } else {
            // Nothing is built on it: no tear-down, which udisks' stock
            // policy grants an administrator only.
            QCOMPARE(options.contains("tear-down"), false);
        }
    }
}

// Answered once its wipe is done, udisks makes the map afterwards; on a busy
// machine it shows long after udisks' own 20 s, and the erase waits for it.
// Should it never come (making it failed, said only in udisks' log), the map
// is asked for again, answered at the end, so that a failure has its reason.
void TstUdisks::eraseAsksForTheMapAgainWhenNoneCame()
{
    const QString sdb = kBlocks + "sdb";
    const QString table = QStringLiteral("org.freedesktop.UDisks2.PartitionTable");
    int formats = 0;
    int looks = 0;
    int showsAfter = 0; // looks (100 ms each) before the first format's map shows; 0: never
    m_happenings = [&](RecordedBus &bus) {
        bus.onCall = [&](const QString &method, Udisks::Objects &) {
            if (method == u"Format" && ++formats == 1)
                looks = 0;
        };
        bus.onLook = [&](Udisks::Objects &objects) {
            if (formats != 1)
                return;
            if (showsAfter == 0 || ++looks < showsAfter)
                objects[sdb].remove(table);
            else
                objects[sdb].insert(table, {{"Type", QStringLiteral("gpt")}});
        };
    };
    const QStringList args{"eraseDisk", "ExFAT", "AGAIN", "GPT", "sdb"};
    const QMap<QString, UdisksCall> made{{"CreatePartition", {true, {sdb + "1"}, {}, {}}}};

    showsAfter = 900; // 90 s
    const Run late = run(args, made);
    QCOMPARE(late.code, 0);
    QCOMPARE(writesMade(), (QStringList{"Format", "CreatePartition", "Format", "Mount"}));

    m_calls.clear();
    formats = 0;
    showsAfter = 0;
    const Run never = run(args, made);
    QCOMPARE(never.code, 0);
    QCOMPARE(never.err, QStringList());
    QCOMPARE(writesMade(), (QStringList{"Format", "Format", "CreatePartition", "Format", "Mount"}));
    QCOMPARE(m_calls[m_calls.size() - 5].args.value(1).toMap().value("no-block").toBool(), true);
    const QVariantMap retry = m_calls[m_calls.size() - 4].args.value(1).toMap();
    QCOMPARE(retry.value("no-block").toBool(), false);
    QCOMPARE(retry.contains("tear-down"), false);

    // Failing again, it fails with udisks' own reason.
    m_calls.clear();
    formats = 0;
    const UdisksCall fails{false, {}, QStringLiteral("Failed"), QStringLiteral("Error wiping device: it is gone")};
    const Run twice = run(args, {}, {}, {{"Format", {{true, {}, {}, {}}, fails}}});
    QCOMPARE(twice.code, 1);
    QCOMPARE(twice.err, QStringList{"Error: Error wiping device: it is gone"});
    QCOMPARE(writesMade(), (QStringList{"Format", "Format"}));
}

// udisks crashed with the call (the bus starts it again on the next one):
// what it did is not known, so the erase runs once more from the top, and
// the first attempt's error is not shown. A call of ours that timed out is
// not that, and fails as it is.
void TstUdisks::eraseStartsAgainWhenUdisksLeft()
{
    const QStringList args{"eraseDisk", "ExFAT", "AGAIN", "GPT", "sdb"};
    const UdisksCall left{false, {}, QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                          QStringLiteral("Message recipient disconnected from message bus without replying")};
    const Run r = run(args, {}, {}, {{"Format sdb1", {left}}});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err, QStringList());
    QVERIFY2(r.out.contains(QStringLiteral("udisks2 stopped during the erase; erasing sdb again")), qPrintable(r.out.join(u'\n')));
    QCOMPARE(writesMade(), (QStringList{"Format", "CreatePartition", "Format", "Format", "CreatePartition", "Format", "Mount"}));

    // Left while it made the partition; what followed failed for another
    // reason (the partition it had made before it crashed took the room).
    m_calls.clear();
    const UdisksCall full{false, {}, QStringLiteral("Failed"),
                          QStringLiteral("Error creating partition on /dev/sdb: Unable to satisfy all constraints")};
    const Run made = run(args, {}, {}, {{"CreatePartition", {left, full}}});
    QCOMPARE(made.code, 0);
    QCOMPARE(made.err, QStringList());
    QCOMPARE(writesMade(), (QStringList{"Format", "CreatePartition", "CreatePartition", "Format", "CreatePartition",
                                        "Format", "Mount"}));

    // Left again: it fails, with the second attempt's reason.
    m_calls.clear();
    const Run twice = run(args, {}, {}, {{"Format sdb1", {left, left}}});
    QCOMPARE(twice.code, 1);
    QCOMPARE(twice.err, QStringList{"Error: Message recipient disconnected from message bus without replying"});

    m_calls.clear();
    const UdisksCall timedOut{false, {}, QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                              QStringLiteral("Did not receive a reply. Possible causes include: the remote application did not "
                                             "send a reply, the message bus security policy blocked the reply, the reply "
                                             "timeout expired, or the network connection was broken.")};
    const Run slow = run(args, {}, {}, {{"Format sdb1", {timedOut}}});
    QCOMPARE(slow.code, 1);
    QCOMPARE(writesMade(), (QStringList{"Format", "CreatePartition", "Format"}));
}

// udev re-reads the map late: the kernel drops the new partition and adds it
// again, and the format reaches udisks in between.
void TstUdisks::eraseWaitsForAReplacedPartition()
{
    const QString sdb1 = kBlocks + "sdb1";
    const UdisksCall gone{false, {}, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                          QStringLiteral("Object does not exist at path \u201c%1\u201d").arg(sdb1)};
    Udisks::Interfaces dropped;
    int looksAway = 0; // looks (100 ms each) the partition stays away
    bool once = false;
    m_happenings = [&](RecordedBus &bus) {
        once = false;
        bus.onCall = [&](const QString &method, Udisks::Objects &objects) {
            if (method == u"Format" && m_calls.last().path == sdb1 && !std::exchange(once, true))
                dropped = objects.take(sdb1);
        };
        bus.onLook = [&](Udisks::Objects &objects) {
            if (!dropped.isEmpty() && --looksAway <= 0)
                objects.insert(sdb1, std::exchange(dropped, {}));
        };
    };
    const QStringList args{"eraseDisk", "ExFAT", "BACK", "GPT", "sdb"};

    looksAway = 30;
    const Run back = run(args, {}, {}, {{"Format sdb1", {gone}}});
    QCOMPARE(back.code, 0);
    QCOMPARE(back.err, QStringList());
    QCOMPARE(writesMade(), (QStringList{"Format", "CreatePartition", "Format", "Format", "Mount"}));
    QCOMPARE(m_calls.last().path, sdb1);

    // Gone for good: the erase fails with what udisks said, after two more tries.
    m_calls.clear();
    looksAway = 1000000;
    const Run never = run(args, {}, {}, {{"Format sdb1", {gone, gone, gone}}});
    QCOMPARE(never.code, 1);
    QCOMPARE(never.err, QStringList{"Error: " + gone.errorMessage});
    QCOMPARE(writesMade(), (QStringList{"Format", "CreatePartition", "Format", "Format", "Format"}));
    m_happenings = nullptr;
}

void TstUdisks::ejectFlushesUnmountsThenPowersOff()
{
    // The recorded mount point does not exist here, so flushing it fails: the
    // data may not be on the drive, and nothing is unmounted or powered off.
    const Run flushFails = run({"eject", "sda"});
    QCOMPARE(flushFails.code, 1);
    QVERIFY2(flushFails.err.join(u'\n').contains(QStringLiteral("the data may not be on the drive")),
             qPrintable(flushFails.err.join(u'\n')));
    QCOMPARE(writesMade(), QStringList());

    // A stick with nothing mounted goes straight to PowerOff: never Eject.
    m_calls.clear();
    const Run blank = run({"eject", "sdb"});
    QCOMPARE(blank.code, 0);
    QCOMPARE(blank.out, QStringList{"Disk sdb ejected"});
    QCOMPARE(writesMade(), QStringList{"PowerOff"});
    QCOMPARE(m_calls.last().path, QStringLiteral("/org/freedesktop/UDisks2/drives/Kingston_DataTraveler_3.0_E0D55EA574E3F3B0"));
}

void TstUdisks::busyAndNotAllowed_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("errHas");
    QTest::addColumn<QStringList>("writes");

    QTest::addRow("erase busy") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "sda"} << "Unmount" << "DeviceBusy"
                                << "/media/root/STICK is busy" << QStringList{"Unmount"};
    QTest::addRow("unmount busy") << QStringList{"unmountDisk", "sda"} << "Unmount" << "DeviceBusy"
                                  << "/media/root/STICK is busy" << QStringList{"Unmount"};
    QTest::addRow("erase not allowed") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "sdb"} << "Format"
                                       << "NotAuthorizedCanObtain"
                                       << "Not allowed to change /dev/sdb: start Quillmere from a desktop session, or as "
                                          "root for headless use"
                                       << QStringList{"Format"};
    QTest::addRow("eject not allowed") << QStringList{"eject", "sdb"} << "PowerOff" << "NotAuthorized"
                                       << "Not allowed to change /dev/sdb" << QStringList{"PowerOff"};
    QTest::addRow("partition fails") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "sdb"} << "CreatePartition"
                                     << "Failed" << "Error: it went wrong" << QStringList{"Format", "CreatePartition", "CreatePartition"};
    QTest::addRow("format fails") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "sdb"} << "Format sdb1"
                                  << "Failed" << "Error: it went wrong" << QStringList{"Format", "CreatePartition", "Format"};
}

void TstUdisks::busyAndNotAllowed()
{
    QFETCH(QStringList, args);
    QFETCH(QString, method);
    QFETCH(QString, error);
    QFETCH(QString, errHas);
    QFETCH(QStringList, writes);
    const Run r = run(args, {{method, {false, {}, error, QStringLiteral("it went wrong")}}});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.join(u'\n').contains(errHas), qPrintable(r.err.join(u'\n')));
    QCOMPARE(writesMade(), writes);
}

void TstUdisks::listFilesystemsAsksUdisks()
{
    const UdisksCall noExfat{true, {QVariant(QVariantList{false, QStringLiteral("mkfs.exfat")})}, {}, {}};
    const Run r = run({"listFilesystems", "-plist"}, {{"CanFormat", noExfat}});
    QCOMPARE(r.code, 0);
    const auto root = Plist::parse(r.out.join(u'\n').toUtf8());
    QVERIFY(root);
    const QVariantList list = root->toList();
    QCOMPARE(list.size(), 4);
    QStringList names;
    for (const QVariant &v : list)
        names.append(v.toMap().value("Personality").toString());
    QCOMPARE(names, (QStringList{"ExFAT", "MS-DOS FAT32", "APFS", "HFS+"}));
    const QVariantMap exfat = list[0].toMap();
    QCOMPARE(exfat.value("Available"), QVariant(false));
    QCOMPARE(exfat.value("UnavailableReason").toString(),
             QStringLiteral("Needs exfatprogs (mkfs.exfat), which is not installed."));
    QCOMPARE(list[3].toMap().value("Available"), QVariant(false));
    QVERIFY(!list[3].toMap().value("UnavailableReason").toString().isEmpty());

    // And an erase to a format that cannot be made here is refused before it writes.
    m_calls.clear();
    const Run erase = run({"eraseDisk", "ExFAT", "X", "GPT", "sdb"}, {{"CanFormat", noExfat}});
    QCOMPARE(erase.code, 1);
    QVERIFY2(erase.err.join(u'\n').contains(QStringLiteral("exfatprogs")), qPrintable(erase.err.join(u'\n')));
    QCOMPARE(writesMade(), QStringList());
}

// Read-only on this machine: the disk holding "/" is among the protected devices.
void TstUdisks::hostFactsProtectTheRunningSystem()
{
    const Udisks::SystemFacts facts = readSystemFacts();
    for (const QString &place : Udisks::systemMountPoints())
        QVERIFY(facts.protectedMounts.contains(place));
    struct stat st {};
    QCOMPARE(::stat("/", &st), 0);
    const QString sys = QStringLiteral("/sys/dev/block/%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
    if (!QFileInfo::exists(sys))
        QSKIP("the root filesystem is not on a block device here");
    const QString rootDevice = QFileInfo(QFileInfo(sys).canonicalFilePath()).fileName();
    QVERIFY2(facts.protectedDevices.contains(rootDevice), qPrintable(rootDevice));
}

QTEST_GUILESS_MAIN(TstUdisks)
// The capacity probe gets the disk from udisks' OpenDevice, for direct I/O,
// after unmounting it; before the first test block goes through it, the
// descriptor itself must lead to the disk picked. Here udisks hands over
// what is no such disk (a file, a character device): refused, nothing written.
// A real stick's descriptor passes in the test VM's probe scenario.
void TstUdisks::probeChecksWhatUdisksOpened_data()
{
    QTest::addColumn<QString>("handedOver"); // "file", or a device node
    QTest::addRow("a file") << "file";
    QTest::addRow("a character device") << "/dev/null";
}

void TstUdisks::probeChecksWhatUdisksOpened()
{
    QFETCH(QString, handedOver);
    QTemporaryFile stick;
    QVERIFY(stick.open());
    QFile device(handedOver);
    if (handedOver != u"file")
        QVERIFY(device.open(QIODevice::ReadWrite));
    const int fd = handedOver == u"file" ? stick.handle() : device.handle();
    const UdisksCall opened{true, {QVariant::fromValue(QDBusUnixFileDescriptor(fd))}, {}, {}};
    const Run r = run({"probeCapacity", "-plist", "sda"}, {{QStringLiteral("OpenDevice"), opened}});
    QCOMPARE(r.code, 1);
    QCOMPARE(r.err.join(u'\n'),
             QStringLiteral("Probe refused: /dev/sda opened as something that is not a block device. Nothing was written."));
    QVERIFY(r.out.isEmpty());
    QCOMPARE(writesMade(), QStringList{"Unmount"});
    const Recorded &open = m_calls.last();
    QCOMPARE(open.method, QStringLiteral("OpenDevice"));
    QCOMPARE(open.path, QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda"));
    QCOMPARE(open.args.value(0).toString(), QStringLiteral("rw"));
    QCOMPARE(open.args.value(1).toMap().value(QStringLiteral("flags")).toInt(), int(O_DIRECT | O_EXCL | O_CLOEXEC));
    QCOMPARE(QFileInfo(stick.fileName()).size(), 0); // not one block went through it
}

// Which attachment an identity names, for the descriptor's own to be held to.
void TstUdisks::descriptorSequence_data()
{
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("sequence");
    QTest::addRow("udisks") << "diskseq 27, serial \"4C53\", model \"SanDisk Ultra\", 30752636928 bytes" << "27";
    QTest::addRow("no sequence known") << "diskseq ?, serial \"\", model \"Stick\", 8004829184 bytes" << "";
    QTest::addRow("none given") << "" << "";
}

void TstUdisks::descriptorSequence()
{
    QFETCH(QString, identity);
    QFETCH(QString, sequence);
    QCOMPARE(Descriptor::sequenceOf(identity), sequence);
}

void TstUdisks::probeRefusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("openError");
    QTest::addColumn<QString>("errHas");
    QTest::addColumn<QStringList>("calls");
    QTest::addRow("not allowed") << QStringList{"probeCapacity", "sdb"} << "NotAuthorizedCanObtain"
                                 << "Not allowed to change /dev/sdb" << QStringList{"OpenDevice"};
    QTest::addRow("udisks fails") << QStringList{"probeCapacity", "sdb"} << "Failed"
                                  << "Cannot open /dev/sdb for the probe: it went wrong" << QStringList{"OpenDevice"};
    QTest::addRow("busy volume") << QStringList{"probeCapacity", "sda"} << "" << "/media/root/STICK is busy"
                                 << QStringList{"Unmount"};
    QTest::addRow("a partition") << QStringList{"probeCapacity", "sda1"} << "" << "Probe refused: sda1 is not a physical whole disk"
                                 << QStringList{};
}

void TstUdisks::probeRefusals()
{
    QFETCH(QStringList, args);
    QFETCH(QString, openError);
    QFETCH(QString, errHas);
    QFETCH(QStringList, calls);
    QMap<QString, UdisksCall> answers;
    answers.insert(QStringLiteral("OpenDevice"), {false, {}, openError, QStringLiteral("it went wrong")});
    answers.insert(QStringLiteral("Unmount"), {false, {}, QStringLiteral("DeviceBusy"), QStringLiteral("busy")});
    const Run r = run(args, answers);
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.join(u'\n').contains(errHas), qPrintable(r.err.join(u'\n')));
    QVERIFY(r.out.isEmpty());
    QStringList made;
    for (const Recorded &c : std::as_const(m_calls))
        made.append(c.method);
    QCOMPARE(made, calls);
}

// canOpen has udisks open the disk for reading with no one to be asked: udisks
// puts the question to polkit as it would for the probe's open, details and
// all. The copy it hands over is closed unused; the answer decides before an erase.
void TstUdisks::canOpenAsksUdisksWithNoOneToPrompt_data()
{
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QString>("error"); // udisks' error name; "" opens
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    QTest::addRow("allowed (the package's rule)")
        << "sda" << "" << 0 << "Allowed to open /dev/sda (udisks opened it with no one asked)";
    QTest::addRow("a password wanted (the stock policy in a session, or no session)")
        << "sda" << "NotAuthorizedCanObtain" << 1 << "Not allowed to open /dev/sda without an administrator's password";
    QTest::addRow("refused outright") << "sdb" << "NotAuthorized" << 1 << "Not allowed to open /dev/sdb";
    QTest::addRow("udisks fails otherwise") << "sda" << "Failed" << 1
                                            << "Cannot tell whether /dev/sda may be opened: it went wrong";
}

void TstUdisks::canOpenAsksUdisksWithNoOneToPrompt()
{
    QFETCH(QString, disk);
    QFETCH(QString, error);
    QFETCH(int, code);
    QFETCH(QString, said);
    QTemporaryFile stick;
    QVERIFY(stick.open());
    const UdisksCall answer = error.isEmpty()
        ? UdisksCall{true, {QVariant::fromValue(QDBusUnixFileDescriptor(stick.handle()))}, {}, {}}
        : UdisksCall{false, {}, error, QStringLiteral("it went wrong")};
    const Run r = run({"canOpen", disk}, {{QStringLiteral("OpenDevice"), answer}});
    QCOMPARE(r.code, code);
    QCOMPARE((code == 0 ? r.out : r.err), QStringList{said});
    QCOMPARE(m_calls.size(), 1);
    const Recorded &open = m_calls.first();
    QCOMPARE(open.method, QStringLiteral("OpenDevice"));
    QCOMPARE(open.path, QStringLiteral("/org/freedesktop/UDisks2/block_devices/") + disk);
    QCOMPARE(open.args.value(0).toString(), QStringLiteral("r"));
    QCOMPARE(open.args.value(1).toMap(), (QVariantMap{{QStringLiteral("auth.no_user_interaction"), true}}));
    QCOMPARE(writesMade(), QStringList{});
}

// A system disk is never opened, so udisks is not even asked.
void TstUdisks::canOpenRefusesASystemDisk()
{
    const Run r = run({"canOpen", "vda"});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.join(u'\n').contains(u"Open refused: /dev/vda is an internal disk"), qPrintable(r.err.join(u'\n')));
    QVERIFY(m_calls.isEmpty());
}

#include "tst_udisks.moc"
