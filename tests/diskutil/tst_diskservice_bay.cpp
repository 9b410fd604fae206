// The disk services, unchanged, on our disk utility and a simulated bay: the
// same shell command lines the application sends, answered by the real tool.

#include "BayKit.h"

#include "DiskService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTest>

#include <memory>

using namespace DiskService;

namespace {
constexpr double kPoll = 0.05;
}

class TstDiskServiceBay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void scanDrivesOnTheBay();
    void scanDrivesWithNoDrives();
    void filesystemTypeOfMountPaths();
    void describeDiskLines_data();
    void describeDiskLines();
    void findMountAfterErase_data();
    void findMountAfterErase();
    void findMountGivesUpWithoutMount();
    void scanMountAnywhereFindsApfsAndSkipsClaimed();
    void scanMountAnywhereNeverTakesTheStartupVolume();
    void mountDiskResult();
    void ejectDiskFallsBack_data();
    void ejectDiskFallsBack();

private:
    void erase(const QString &disk, const QString &format, const QString &label);

    std::unique_ptr<TestBay> m_bay;
    QByteArray m_oldPath;
};

void TstDiskServiceBay::initTestCase()
{
    m_oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(libexecDir()) + ':' + m_oldPath);
}

void TstDiskServiceBay::init()
{
    m_bay = std::make_unique<TestBay>();
    QVERIFY(m_bay->isValid());
    qputenv("QUILLMERE_BAY", QFile::encodeName(m_bay->dir()));
}

void TstDiskServiceBay::cleanup()
{
    qunsetenv("QUILLMERE_BAY");
    m_bay.reset();
}

void TstDiskServiceBay::erase(const QString &disk, const QString &format, const QString &label)
{
    const ShellResult r = runShell(QStringLiteral("diskutil eraseDisk %1 %2 GPT r%3")
                                       .arg(shellQuote(format), shellQuote(label), disk));
    QVERIFY2(r.code == 0, qPrintable(r.err));
}

void TstDiskServiceBay::scanDrivesOnTheBay()
{
    TestBay &bay = *m_bay;
    bay.add({"--media", "  SanDisk Cruzer  ", "--size", "8004829184", "--port", "2-1.3", "--serial", "4C530001230"});
    bay.add({"--media", "Kingston", "--size", "16G", "--volume", "KINGSTON"});
    bay.add({"--media", "Fixed", "--size", "500G", "--internal"});
    bay.add({"--media", "Mystery", "--size", "4G", "--no-size", "--bus", "Thunderbolt", "--serial", "M1"});
    bay.add({"--media", "Away", "--size", "4G", "--unplugged"});
    bay.add({"--media", "Big", "--size", "256G", "--volume", "Fast", "--fs", "apfs"});

    const QList<USBDrive> drives = scanDrives();
    // The start-up disk, the internal one, the unplugged one and the APFS container are not offered.
    QCOMPARE(drives.size(), 4);
    // Each carries the identity of its attachment, which the bay counts, and where it sits.
    QCOMPARE(drives[0], (USBDrive{"disk4", "[SanDisk Cruzer]", 8004829184LL, "USB", true, std::nullopt,
                                  "bay attachment 1,   SanDisk Cruzer  , 8004829184 bytes", "2-1.3", "4C530001230",
                                  "SanDisk Cruzer"}));
    // A whole disk has no volume name of its own, so the media name shows;
    // a stick given no port takes the first free one, and a made-up serial.
    QCOMPARE(drives[1].display, QStringLiteral("[Kingston]"));
    QCOMPARE(drives[1].identity, QStringLiteral("bay attachment 2, Kingston, 16000000000 bytes"));
    QCOMPARE(drives[1].port, QStringLiteral("1-1"));
    QCOMPARE(drives[1].serial.size(), 12);
    // Not on USB: no port.
    QCOMPARE(drives[2], (USBDrive{"disk7", "[Mystery]", 0, "Thunderbolt", true, std::nullopt,
                                  "bay attachment 4, Mystery, 4000000000 bytes", "", "M1", "Mystery"}));
    QVERIFY(drives[0].serial != drives[3].serial);
    QCOMPARE(drives[3].node, QStringLiteral("disk9"));
    QVERIFY(drives[3].isLarge());
}

void TstDiskServiceBay::scanDrivesWithNoDrives()
{
    QCOMPARE(scanDrives(), QList<USBDrive>());
    // No bay at all, and (so the machine's own drives stay out of it) no system bus: nothing usable.
    qunsetenv("QUILLMERE_BAY");
    const QByteArray bus = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus");
    QCOMPARE(scanDrives(), QList<USBDrive>());
    if (bus.isNull())
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus);
}

void TstDiskServiceBay::filesystemTypeOfMountPaths()
{
    TestBay &bay = *m_bay;
    bay.add({"--media", "A", "--size", "8G", "--volume", "It's mine", "--fs", "exfat"});
    bay.add({"--media", "B", "--size", "8G", "--volume", "Mac Disk", "--fs", "hfs"});
    bay.add({"--media", "C", "--size", "8G", "--mount-delay", "0", "--fs-after-erase", "ExFAT"});
    erase("disk6", "MS-DOS FAT32", "ODD");

    QCOMPARE(filesystemType(bay.volumesDir() + "/It's mine"), std::optional<QString>("exfat"));
    QCOMPARE(filesystemType(bay.volumesDir() + "/Mac Disk"), std::optional<QString>("hfs"));
    QCOMPARE(filesystemType(bay.volumesDir() + "/ODD"), std::optional<QString>("exfat"));
    QCOMPARE(filesystemType(bay.volumesDir() + "/Nothing"), std::nullopt);
    QCOMPARE(filesystemType(bay.volumesDir()), std::nullopt);
}

void TstDiskServiceBay::describeDiskLines_data()
{
    QTest::addColumn<QString>("format"); // "" leaves the drive blank
    QTest::addColumn<QStringList>("lines"); // @ stands for the bay's Volumes folder

    QTest::addRow("blank") << "" << QStringList{"  /dev/disk4: fs=? name='' mounted=NO"};
    QTest::addRow("ExFAT") << "ExFAT"
                           << QStringList{"  /dev/disk4s1: fs=msdos name='EFI' mounted=NO",
                                          "  /dev/disk4s2: fs=exfat name='USB_DRIVE' mounted=@/USB_DRIVE",
                                          "  /dev/disk4: fs=? name='' mounted=NO"};
    // Volumes inside an APFS container are not listed.
    QTest::addRow("APFS") << "APFS"
                          << QStringList{"  /dev/disk4s1: fs=msdos name='EFI' mounted=NO",
                                         "  /dev/disk4s2: fs=? name='' mounted=NO",
                                         "  /dev/disk4: fs=? name='' mounted=NO"};
}

void TstDiskServiceBay::describeDiskLines()
{
    QFETCH(QString, format);
    QFETCH(QStringList, lines);
    m_bay->add({"--media", "Stick", "--size", "8G", "--mount-delay", "0"});
    if (!format.isEmpty())
        erase("disk4", format, "USB_DRIVE");
    lines.replaceInStrings(QStringLiteral("=@"), QLatin1Char('=') + m_bay->volumesDir());
    QCOMPARE(describeDisk("disk4"), lines.join('\n'));
    QCOMPARE(describeDisk("disk42"), QStringLiteral("  /dev/disk42: no diskutil info available"));
}

void TstDiskServiceBay::findMountAfterErase_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("expectedFs");
    QTest::addColumn<QString>("folder"); // "" when nothing is found

    // The folder's name is not the label's: "USB_DRIVE" was taken.
    QTest::addRow("by filesystem and label") << QStringList{} << "USB_DRIVE" << "exfat" << "USB_DRIVE 1";
    // Both must match: a disk that took the drive's name brings a volume too.
    QTest::addRow("filesystem, other label") << QStringList{} << "OTHER" << "exfat" << "";
    QTest::addRow("label, wrong filesystem") << QStringList{"--fs-after-erase", "msdos"} << "USB_DRIVE" << "exfat" << "";
    QTest::addRow("neither") << QStringList{"--fs-after-erase", "msdos"} << "OTHER" << "exfat" << "";
}

void TstDiskServiceBay::findMountAfterErase()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, label);
    QFETCH(QString, expectedFs);
    QFETCH(QString, folder);

    // A stick already holding a USB_DRIVE volume takes the plain folder name.
    m_bay->add({"--media", "Other", "--size", "8G", "--volume", "USB_DRIVE"});
    m_bay->add(QStringList{"--media", "Stick", "--size", "8G", "--mount-delay", "0.3"} + faults);
    erase("disk5", "ExFAT", "USB_DRIVE");

    const auto found = findMount("disk5", label, expectedFs, folder.isEmpty() ? 0.5 : 5, {}, kPoll);
    if (folder.isEmpty())
        QCOMPARE(found, std::nullopt);
    else
        QCOMPARE(found, std::optional<QString>(m_bay->volumesDir() + '/' + folder));
}

void TstDiskServiceBay::findMountGivesUpWithoutMount()
{
    m_bay->add({"--media", "Lazy", "--size", "8G", "--no-automount"});
    m_bay->add({"--media", "Apple", "--size", "8G", "--mount-delay", "0"});
    erase("disk4", "ExFAT", "USB_DRIVE");
    erase("disk5", "APFS", "APPLE");

    QCOMPARE(findMount("disk4", "USB_DRIVE", "exfat", 0.4, {}, kPoll), std::nullopt);
    // findMount looks only at the disk's partitions, not into its APFS container.
    QVERIFY(!m_bay->mountPoint("disk6s1").isEmpty());
    QCOMPARE(findMount("disk5", "APPLE", "apfs", 0.4, {}, kPoll), std::nullopt);
    QCOMPARE(findMount("disk4", "USB_DRIVE", "exfat", 5, [] { return true; }, kPoll), std::nullopt);

    QVERIFY(mountDisk("disk4").ok);
    QCOMPARE(findMount("disk4", "USB_DRIVE", "exfat", 1, {}, kPoll),
             std::optional<QString>(m_bay->volumesDir() + "/USB_DRIVE"));
}

void TstDiskServiceBay::scanMountAnywhereFindsApfsAndSkipsClaimed()
{
    TestBay &bay = *m_bay;
    bay.add({"--media", "A", "--size", "8G", "--mount-delay", "0"});
    bay.add({"--media", "B", "--size", "8G", "--mount-delay", "0"});
    bay.add({"--media", "C", "--size", "8G", "--mount-delay", "0", "--fs-after-erase", "hfs"});
    erase("disk4", "APFS", "BATCH");
    erase("disk5", "APFS", "BATCH");
    erase("disk6", "APFS", "BATCH"); // right label, wrong filesystem

    const QString first = bay.mountPoint("disk7s1");  // disk4's container is disk7
    const QString second = bay.mountPoint("disk8s1"); // disk5's container is disk8
    QCOMPARE(first, bay.volumesDir() + "/BATCH");
    QCOMPARE(second, bay.volumesDir() + "/BATCH 1");

    QCOMPARE(scanMountAnywhere("BATCH", "apfs", {}), std::optional<QString>(first));
    QCOMPARE(scanMountAnywhere("BATCH", "apfs", {first}), std::optional<QString>(second));
    QCOMPARE(scanMountAnywhere("BATCH", "apfs", {first, second}), std::nullopt);
    QCOMPARE(scanMountAnywhere("BATCH", "exfat", {}), std::nullopt);
    QCOMPARE(scanMountAnywhere("batch", "apfs", {}), std::nullopt);

    // Limited to one drive: its container's physical store ties the volume to it.
    QCOMPARE(scanMountAnywhere("BATCH", "apfs", {}, "disk5"), std::optional<QString>(second));
    QCOMPARE(scanMountAnywhere("BATCH", "apfs", {}, "disk6"), std::nullopt);
}

void TstDiskServiceBay::scanMountAnywhereNeverTakesTheStartupVolume()
{
    const QString rootFs = m_bay->info("/").value("FilesystemType").toString();
    QVERIFY(!rootFs.isEmpty());
    // Inside a chroot the mount table has no entry for "/", and the tool asks the kernel instead.
    if (QStorageInfo::root().isValid())
        QCOMPARE(rootFs, QString::fromUtf8(QStorageInfo::root().fileSystemType()).toLower());
    QCOMPARE(m_bay->info("/").value("VolumeName").toString(), QStringLiteral("System"));
    QCOMPARE(scanMountAnywhere("System", rootFs, {}), std::nullopt);
    QCOMPARE(findMount("disk0", "System", rootFs, 0.2, {}, kPoll), std::nullopt);
}

void TstDiskServiceBay::mountDiskResult()
{
    m_bay->add({"--media", "Lazy", "--size", "8G", "--volume", "LAZY", "--no-automount"});
    m_bay->add({"--media", "Broken", "--size", "8G", "--volume", "BROKEN", "--no-automount", "--mount-fails"});

    const MountResult ok = mountDisk("disk4");
    QVERIFY(ok.ok);
    QCOMPARE(ok.output, QStringLiteral("Volume(s) mounted successfully"));
    QCOMPARE(m_bay->mountPoint("disk4s1"), m_bay->volumesDir() + "/LAZY");

    const MountResult bad = mountDisk("disk5");
    QVERIFY(!bad.ok);
    QVERIFY2(bad.output.contains(QStringLiteral("failed to mount")), qPrintable(bad.output));
    QVERIFY(bad.output.size() <= 300);

    const MountResult unknown = mountDisk("disk42");
    QVERIFY(!unknown.ok);
    QCOMPARE(unknown.output, QStringLiteral("Could not find disk: disk42"));
}

void TstDiskServiceBay::ejectDiskFallsBack_data()
{
    QTest::addColumn<QString>("busy");
    QTest::addColumn<QString>("command"); // "" when every attempt fails
    QTest::addRow("ejects at once") << "0" << "diskutil eject disk4";
    QTest::addRow("second eject") << "1" << "diskutil eject disk4";
    QTest::addRow("unmount") << "2" << "diskutil unmountDisk disk4";
    QTest::addRow("forced unmount") << "3" << "diskutil unmountDisk force disk4";
    QTest::addRow("stays busy") << "always" << "";
}

void TstDiskServiceBay::ejectDiskFallsBack()
{
    QFETCH(QString, busy);
    QFETCH(QString, command);
    m_bay->add({"--media", "Stick", "--size", "8G", "--volume", "DATA", "--eject-busy", busy});

    const auto used = ejectDisk("disk4", 0.01);
    if (command.isEmpty()) {
        QCOMPARE(used, std::nullopt);
        QCOMPARE(m_bay->mountPoint("disk4s1"), m_bay->volumesDir() + "/DATA");
    } else {
        QCOMPARE(used, std::optional<QString>(command));
        QCOMPARE(m_bay->mountPoint("disk4s1"), QString());
        // An eject takes the drive away; an unmount leaves it attached.
        QCOMPARE(m_bay->wholeDisks().contains("disk4"), command.contains("unmountDisk"));
    }
}

QTEST_GUILESS_MAIN(TstDiskServiceBay)
#include "tst_diskservice_bay.moc"
