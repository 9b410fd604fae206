// The disk utility's command lines, run as a real process against a bay.

#include "BayKit.h"
#include "Plist.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QTest>
#include <QThread>

namespace {

// A missing or wrongly typed key becomes an empty list here, so a listing that could not be read
// looks like one without disks. Callers therefore compare the ids they expect instead of only
// looping over the result.
QVariantList entries(const QVariantMap &list) { return list.value(QStringLiteral("AllDisksAndPartitions")).toList(); }

// Finds a whole disk's dictionary by its identifier. An unknown id gives an empty map, whose
// values all read as empty, so a test that expects a key to be absent has to check first that the
// map is not empty.
QVariantMap entryOf(const QVariantMap &list, const QString &id)
{
    // Only the top level is searched. "disk5" is found, while "disk5s1" is not, since partitions
    // sit inside their disk's own "Partitions" list.
    for (const QVariant &e : entries(list)) {
        if (e.toMap().value(QStringLiteral("DeviceIdentifier")).toString() == id)
            return e.toMap();
    }
    return {};
}

// Keeps the order of the list, so comparing the result checks the order as well as the members. A
// dictionary without an identifier adds an empty string and is not skipped, which makes such a
// comparison fail.
QStringList idsOf(const QVariantList &dicts)
{
    QStringList out;
    for (const QVariant &d : dicts)
        out.append(d.toMap().value(QStringLiteral("DeviceIdentifier")).toString());
    return out;
}

} // namespace

// Each test builds its own TestBay, adds drives with the switches it needs, runs the tool as a
// separate process and judges it by exit code, output and what later commands report. State passes
// from one command to the next only through the bay, never through this object, so the slots can
// run alone or in any order. The start-up disk is disk0 and added drives count up from disk4,
// which is why the ids below are written out.
class TstDiskutilCommands : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refusalsAndReadsLeaveTheBayAlone_data();
    void refusalsAndReadsLeaveTheBayAlone();
    void withoutABayThereIsNoBackend();
    void unreadableDescription();
    void listingShape();
    void infoKeys_data();
    void infoKeys();
    void eraseMakesAGuidMapWithOneVolume_data();
    void eraseMakesAGuidMapWithOneVolume();
    void apfsEraseMakesAContainer();
    void autoMountAfterTheDelay_data();
    void autoMountAfterTheDelay();
    void volumeContentsFollowMountAndEject();
    void mountFoldersAreUnique();
    void infoByMountPathWithSpacesAndQuotes();
    void listFilesystemsOnTheBay();

    void faultEraseFails();
    void faultNoAutomount();
    void faultMountFails();
    void faultEjectBusy_data();
    void faultEjectBusy();
    void faultFsAfterErase();
    void faultNoSize();
    void faultVanishAfterErase();
    void faultInternal();
};

// Every command here either only reads or is refused before it changes
// anything, so the description stays byte for byte the same.
void TstDiskutilCommands::refusalsAndReadsLeaveTheBayAlone_data()
{
    // The arguments go to the tool as separate words, so a format or label with spaces needs no
    // quoting. "errHas" is a part of the expected message, not the whole of it, and "outEmpty"
    // keeps a refusal from leaving half an answer on stdout.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("errHas"); // "" when stderr must be empty
    QTest::addColumn<bool>("outEmpty");

    const QString usage = QStringLiteral("Usage:");
    const QString notFound = QStringLiteral("Could not find disk: ");
    QTest::addRow("no verb") << QStringList{} << 1 << usage << true;
    QTest::addRow("unknown verb") << QStringList{"frobnicate", "disk4"} << 1 << usage << true;
    QTest::addRow("list all") << QStringList{"list", "-plist"} << 0 << "" << false;
    QTest::addRow("list external physical") << QStringList{"list", "-plist", "external", "physical"} << 0 << "" << false;
    QTest::addRow("list one disk") << QStringList{"list", "-plist", "disk5"} << 0 << "" << false;
    // A partition is accepted where a disk is expected and stands for the disk that holds it;
    // listingShape() checks that the answer is then disk5.
    QTest::addRow("list by partition") << QStringList{"list", "-plist", "disk5s1"} << 0 << "" << false;
    QTest::addRow("list as text") << QStringList{"list"} << 0 << "" << false;
    QTest::addRow("list unknown disk") << QStringList{"list", "-plist", "disk42"} << 1 << notFound + "disk42" << true;
    QTest::addRow("list two disks") << QStringList{"list", "-plist", "disk4", "disk5"} << 1 << usage << true;
    QTest::addRow("list internal external") << QStringList{"list", "-plist", "internal", "external"} << 1 << usage
                                            << true;
    QTest::addRow("info whole disk") << QStringList{"info", "-plist", "disk4"} << 0 << "" << false;
    QTest::addRow("info /dev node") << QStringList{"info", "-plist", "/dev/disk5s1"} << 0 << "" << false;
    QTest::addRow("info raw node") << QStringList{"info", "-plist", "rdisk5s1"} << 0 << "" << false;
    QTest::addRow("info as text") << QStringList{"info", "disk5s1"} << 0 << "" << false;
    QTest::addRow("info start-up volume") << QStringList{"info", "-plist", "/"} << 0 << "" << false;
    QTest::addRow("info without target") << QStringList{"info", "-plist"} << 1 << usage << true;
    QTest::addRow("info two targets") << QStringList{"info", "-plist", "disk4", "disk5"} << 1 << usage << true;
    QTest::addRow("activity with an option") << QStringList{"activity", "-plist"} << 1 << usage << true;
    QTest::addRow("info unknown disk") << QStringList{"info", "-plist", "disk42"} << 1 << notFound + "disk42" << true;
    QTest::addRow("info unknown path") << QStringList{"info", "-plist", "/no/such/volume"} << 1
                                       << notFound + "/no/such/volume" << true;
    // /Volumes is the parent of mount points and not one itself, so a path must name a mount point
    // in full and a mere prefix finds nothing.
    QTest::addRow("info partial path") << QStringList{"info", "-plist", "/Volumes"} << 1 << notFound << true;
    QTest::addRow("mountDisk without disk") << QStringList{"mountDisk"} << 1 << usage << true;
    QTest::addRow("mountDisk unknown") << QStringList{"mountDisk", "disk42"} << 1 << notFound + "disk42" << true;
    QTest::addRow("eject without disk") << QStringList{"eject"} << 1 << usage << true;
    QTest::addRow("eject unknown") << QStringList{"eject", "disk42"} << 1 << notFound + "disk42" << true;
    // "force" is an option and does not count as the disk, so on its own it leaves the target
    // missing and gives the usage text, not a search for a disk of that name.
    QTest::addRow("unmountDisk force alone") << QStringList{"unmountDisk", "force"} << 1 << usage << true;
    QTest::addRow("unmountDisk unknown") << QStringList{"unmountDisk", "force", "disk42"} << 1 << notFound << true;
    QTest::addRow("eject start-up disk") << QStringList{"eject", "disk0"} << 1 << "disk0" << true;
    QTest::addRow("unmount start-up disk") << QStringList{"unmountDisk", "disk0"} << 1 << "disk0" << true;
    QTest::addRow("erase too few words") << QStringList{"eraseDisk", "ExFAT", "X", "GPT"} << 1 << usage << true;
    QTest::addRow("erase unknown format") << QStringList{"eraseDisk", "NTFS", "X", "GPT", "rdisk4"} << 1
                                          << "\"NTFS\"" << true;
    // The text in parentheses makes this a different name from "MS-DOS FAT32", which is accepted;
    // formats are matched as names and not by resemblance.
    QTest::addRow("erase display name as format")
        << QStringList{"eraseDisk", "MS-DOS (FAT32)", "X", "GPT", "rdisk4"} << 1 << "not a file system format" << true;
    QTest::addRow("erase MBR") << QStringList{"eraseDisk", "ExFAT", "X", "MBR", "rdisk4"} << 1 << "GPT" << true;
    // Twelve plain letters are one over the limit. The eleven-letter "ABCDEFGHIJK" in the erase
    // test below is the matching case that must pass.
    QTest::addRow("erase FAT32 label of 12")
        << QStringList{"eraseDisk", "MS-DOS FAT32", "ABCDEFGHIJKL", "GPT", "rdisk4"} << 1 << "at most 11" << true;
    // FAT's formatter writes printable ASCII only: no emoji, no "Ł", no "É".
    QTest::addRow("erase FAT32 emoji label")
        << QStringList{"eraseDisk", "MS-DOS FAT32", QStringLiteral("😀😀"), "GPT", "rdisk4"} << 1 << "cannot hold" << true;
    QTest::addRow("erase FAT32 label outside its code page")
        << QStringList{"eraseDisk", "MS-DOS FAT32", QStringLiteral("ŁÓDŹ"), "GPT", "rdisk4"} << 1 << "cannot hold" << true;
    QTest::addRow("erase FAT32 label its formatter refuses")
        << QStringList{"eraseDisk", "MS-DOS FAT32", QStringLiteral("ÓD ÉTÉ"), "GPT", "rdisk4"} << 1 << "cannot hold" << true;
    // Twelve characters of one UTF-16 unit each, so 12 against a limit of 11. The same label
    // without its last letter is accepted in eraseMakesAGuidMapWithOneVolume(), which pins the
    // limit from both sides.
    QTest::addRow("erase exFAT label of 12 units")
        << QStringList{"eraseDisk", "ExFAT", QStringLiteral("ÄÖÜäöüÄÖÜäöü"), "GPT", "rdisk4"} << 1 << "at most 11"
        << true;
    // An emoji is one character but two UTF-16 units: 6 of them fit FAT32's
    // 11 characters but not exFAT's 11 units.
    QTest::addRow("erase exFAT label counted in UTF-16")
        << QStringList{"eraseDisk", "ExFAT", QStringLiteral("😀😀😀😀😀😀"), "GPT", "rdisk4"} << 1 << "at most 11" << true;
    QTest::addRow("erase a partition") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "disk5s1"} << 1
                                       << "not a whole disk" << true;
    // The message repeats the target as it was typed, with its "r", and not the plain disk name
    // that the progress lines of a real erase use.
    QTest::addRow("erase unknown disk") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "rdisk42"} << 1
                                        << notFound + "rdisk42" << true;
    QTest::addRow("listFilesystems with a disk") << QStringList{"listFilesystems", "-plist", "disk4"} << 1 << usage
                                                 << true;
    QTest::addRow("listFilesystems as text") << QStringList{"listFilesystems"} << 0 << "" << false;
    QTest::addRow("erase start-up disk") << QStringList{"eraseDisk", "ExFAT", "X", "GPT", "rdisk0"} << 1 << "internal"
                                         << true;
}

// Runs one row against a fresh bay with one blank and one formatted drive. A row that changed
// something would show up here and could not disturb the next one.
void TstDiskutilCommands::refusalsAndReadsLeaveTheBayAlone()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, errHas);
    QFETCH(bool, outEmpty);

    TestBay bay;
    QVERIFY(bay.isValid());
    // The rows name disk4 and disk5 directly, so the ids handed out are checked first. Otherwise a
    // change in numbering would appear as dozens of puzzling failures.
    QCOMPARE(bay.add({"--media", "Blank Stick", "--size", "8G"}), QStringLiteral("disk4"));
    QCOMPARE(bay.add({"--media", "Kingston", "--size", "16G", "--volume", "KINGSTON"}), QStringLiteral("disk5"));
    // Taken after both drives are added and before the command runs, so the only thing that can
    // change the bytes in between is the command under test.
    const QByteArray before = bay.descriptionBytes();

    const ToolRun r = bay.diskutil(args);
    QCOMPARE(r.code, code);
    // Every string contains the empty string, so contains("") would pass whatever was printed.
    // Rows that expect silence need the exact comparison instead.
    if (errHas.isEmpty())
        QCOMPARE(r.err, QString());
    else
        QVERIFY2(r.err.contains(errHas), qPrintable(r.err));
    QCOMPARE(r.out.isEmpty(), outEmpty);
    // The C++ runtime prints this word when an uncaught exception ends a process. A refusal has to
    // be a reported error, even if the expected text happens to appear as well.
    QVERIFY(!r.err.contains(QStringLiteral("terminate")));
    QCOMPARE(bay.descriptionBytes(), before);
}

// Without a bay the tool turns to the system bus; the kit points it at one
// that is not there.
void TstDiskutilCommands::withoutABayThereIsNoBackend()
{
    const ToolRun none = runTool(diskutilPath(), {"list", "-plist"});
    QCOMPARE(none.code, 1);
    // Either message is accepted; what is fixed is the exit code of 1 and the empty stdout, so
    // that a caller never parses an answer from a tool without a backend.
    QVERIFY2(none.err.contains(QStringLiteral("system bus")) || none.err.contains(QStringLiteral("no drive backend")),
             qPrintable(none.err));
    QCOMPARE(none.out, QString());

    QTemporaryDir empty;
    // The temporary directory exists but the path inside it does not. A bay that was asked for and
    // is absent has its own error, and the tool must not fall back to the system bus.
    const ToolRun missing = runTool(diskutilPath(), {"info", "-plist", "disk4"}, empty.path() + "/nothing-here");
    QCOMPARE(missing.code, 1);
    QVERIFY2(missing.err.contains(QStringLiteral("no simulated bay")), qPrintable(missing.err));
    QCOMPARE(missing.out, QString());
}

// A damaged description must be reported and not read as a bay without drives, which would look
// like a valid, empty listing.
void TstDiskutilCommands::unreadableDescription()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    // The text stops right after the "id" key, so it is invalid JSON, as a file cut off in the
    // middle of a write would be.
    QVERIFY(writeText(bay.descriptionPath(), "{ \"drives\": [ { \"id\": "));
    const ToolRun r = bay.diskutil({"list", "-plist"});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(QStringLiteral("not a bay description")), qPrintable(r.err));
    QCOMPARE(r.out, QString());
}

void TstDiskutilCommands::listingShape()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Blank", "--size", "8G"});
    bay.add({"--media", "Kingston", "--size", "16G", "--volume", "KINGSTON", "--fs", "exfat"});
    // An unplugged drive stays in the description but must be missing from the listing, so the
    // expected ids below end at disk5.
    bay.add({"--media", "Gone", "--size", "4G", "--unplugged"});

    const QVariantMap all = bay.plist({"list", "-plist"});
    QCOMPARE(idsOf(entries(all)), (QStringList{"disk0", "disk4", "disk5"}));
    QCOMPARE(all.value("WholeDisks").toStringList(), (QStringList{"disk0", "disk4", "disk5"}));
    // Each disk is followed directly by its own partitions. The blank disk4 adds only itself,
    // which is why disk5 comes straight after it.
    QCOMPARE(all.value("AllDisks").toStringList(),
             (QStringList{"disk0", "disk0s1", "disk0s2", "disk4", "disk5", "disk5s1"}));
    QVERIFY(all.value("VolumesFromDisks").toStringList().contains(QStringLiteral("KINGSTON")));

    const QVariantMap blank = entryOf(all, "disk4");
    QCOMPARE(blank.value("Content").toString(), QString());
    // Sizes are decimal, as drive makers count them: "8G" is 8 × 1000³ = 8000000000 bytes, not 8 ×
    // 1024³ = 8589934592.
    QCOMPARE(blank.value("Size").toLongLong(), 8000000000LL);
    QVERIFY(blank.value("Partitions").toList().isEmpty());
    // Compared as a QVariant on purpose: a missing key gives an invalid variant and fails, while
    // toBool() would turn it into false and pass.
    QCOMPARE(blank.value("OSInternal"), QVariant(false));

    const QVariantMap stick = entryOf(all, "disk5");
    const QVariantList parts = stick.value("Partitions").toList();
    QCOMPARE(idsOf(parts), QStringList{"disk5s1"});
    const QVariantMap vol = parts.first().toMap();
    QCOMPARE(vol.value("VolumeName").toString(), QStringLiteral("KINGSTON"));
    QCOMPARE(vol.value("MountPoint").toString(), bay.volumesDir() + "/KINGSTON");
    QVERIFY(QFileInfo(bay.volumesDir() + "/KINGSTON").isDir());
    // "Content" names the partition type and not the file system, so a volume made with exFAT
    // still reads Windows_NTFS here. After an erase the same file system sits under "Microsoft
    // Basic Data", because the map is then GUID.
    QCOMPARE(vol.value("Content").toString(), QStringLiteral("Windows_NTFS"));

    // The filters split the same set of disks: the two added drives on one side, the start-up disk
    // on the other.
    QCOMPARE(bay.wholeDisks({"external", "physical"}), (QStringList{"disk4", "disk5"}));
    QCOMPARE(bay.wholeDisks({"internal"}), QStringList{"disk0"});
    QCOMPARE(idsOf(entries(bay.plist({"list", "-plist", "/dev/disk5s1"}))), QStringList{"disk5"});
}

void TstDiskutilCommands::infoKeys_data()
{
    // A leading "@" marks a volume name to be turned into a mount path later, since the bay's
    // folder is not known when the rows are built. An empty "fsType" on a volume means that its
    // type is present but not compared.
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QString>("fsType");
    QTest::addColumn<bool>("internal");

    QTest::addRow("blank whole disk") << "disk4" << true << "" << false;
    QTest::addRow("volume") << "disk5s1" << false << "msdos" << false;
    QTest::addRow("volume by mount path") << "@NO NAME" << false << "msdos" << false;
    QTest::addRow("start-up volume") << "/" << false << "" << true;
}

void TstDiskutilCommands::infoKeys()
{
    QFETCH(QString, target);
    QFETCH(bool, whole);
    QFETCH(QString, fsType);
    QFETCH(bool, internal);

    TestBay bay;
    QVERIFY(bay.isValid());
    // The blanks around the name are deliberate: the name must come back with them, so nothing on
    // the way may trim it.
    bay.add({"--media", "  Blank Stick  ", "--size", "8G", "--bus", "USB"});
    bay.add({"--media", "Cruzer", "--size", "16G", "--volume", "NO NAME", "--fs", "msdos"});
    // "@NO NAME" becomes the volumes folder plus "/NO NAME". Targets without the mark, such as
    // "disk4" or "/", go through unchanged.
    if (target.startsWith('@'))
        target = bay.volumesDir() + '/' + target.mid(1);

    const QVariantMap info = bay.info(target);
    QVERIFY(!info.isEmpty());
    // Checks the type and not just the value, because toString() on a missing key also gives "". A
    // blank disk must therefore still carry "VolumeName" and "MountPoint" as empty strings, not
    // leave them out.
    for (const char *key : {"DeviceIdentifier", "DeviceNode", "ParentWholeDisk", "MediaName", "VolumeName",
                            "BusProtocol", "MountPoint", "VirtualOrPhysical"})
        QVERIFY2(info.value(key).typeId() == QMetaType::QString, key);
    for (const char *key : {"WholeDisk", "Internal", "Removable", "RemovableMedia", "Ejectable"})
        QVERIFY2(info.value(key).typeId() == QMetaType::Bool, key);
    // Sizes must arrive as 64-bit integers and be above zero. A drive that reports no size leaves
    // the keys out altogether, as faultNoSize() shows.
    for (const char *key : {"Size", "TotalSize"})
        QVERIFY2(info.value(key).typeId() == QMetaType::LongLong && info.value(key).toLongLong() > 0, key);

    const QString id = info.value("DeviceIdentifier").toString();
    QCOMPARE(info.value("DeviceNode").toString(), "/dev/" + id);
    QCOMPARE(info.value("WholeDisk").toBool(), whole);
    QCOMPARE(info.value("Internal").toBool(), internal);
    QCOMPARE(info.value("VirtualOrPhysical").toString(), QStringLiteral("Physical"));
    if (whole) {
        QCOMPARE(info.value("ParentWholeDisk").toString(), id);
        QCOMPARE(info.value("MediaName").toString(), QStringLiteral("  Blank Stick  "));
        QCOMPARE(info.value("VolumeName").toString(), QString());
        QCOMPARE(info.value("MountPoint").toString(), QString());
        // Unlike the name and the mount point, the file system type is left out when there is
        // none, so a reader has to test for the key and not for an empty value.
        QVERIFY(!info.contains("FilesystemType"));
        QCOMPARE(info.value("BusProtocol").toString(), QStringLiteral("USB"));
    } else {
        // Cuts a partition id back to its disk. The search starts at index 4 to skip the "s" in
        // "disk": in "disk5s1" it finds index 5 and keeps "disk5", where a search from 0 would
        // stop at index 2 and keep "di".
        QCOMPARE(info.value("ParentWholeDisk").toString(), id.left(id.indexOf('s', 4)));
        QVERIFY(!info.value("MountPoint").toString().isEmpty());
        QVERIFY(info.value("FilesystemType").typeId() == QMetaType::QString);
        if (!fsType.isEmpty())
            QCOMPARE(info.value("FilesystemType").toString(), fsType);
    }
}

void TstDiskutilCommands::eraseMakesAGuidMapWithOneVolume_data()
{
    // "format" is what is typed, in any accepted spelling, while "fsType" and "fsName" are what
    // the tool must report afterwards. Aliases and lower case thus have to end in the same names
    // as the full spelling.
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("fsType");
    QTest::addColumn<QString>("fsName");
    QTest::addColumn<QString>("content");

    QTest::addRow("ExFAT") << "ExFAT" << "USB_DRIVE" << "exfat" << "ExFAT" << "Microsoft Basic Data";
    QTest::addRow("exfat lower case") << "exfat" << "USB_DRIVE" << "exfat" << "ExFAT" << "Microsoft Basic Data";
    QTest::addRow("MS-DOS FAT32") << "MS-DOS FAT32" << "ABCDEFGHIJK" << "msdos" << "MS-DOS FAT32"
                                  << "Microsoft Basic Data";
    QTest::addRow("FAT32 alias") << "FAT32" << "STICK" << "msdos" << "MS-DOS FAT32" << "Microsoft Basic Data";
    QTest::addRow("FAT32 label with a space") << "MS-DOS FAT32" << QStringLiteral("OD ETE") << "msdos" << "MS-DOS FAT32"
                                              << "Microsoft Basic Data";
    // Eleven letters of one UTF-16 unit each, exactly at the limit although they take 22 bytes in
    // UTF-8. A check that counted bytes would refuse this label.
    QTest::addRow("exFAT 11 units") << "ExFAT" << QStringLiteral("ÄÖÜäöüÄÖÜäö") << "exfat" << "ExFAT"
                                    << "Microsoft Basic Data";
    QTest::addRow("HFS+") << "HFS+" << "Mac Stick" << "hfs" << "Mac OS Extended (Journaled)" << "Apple_HFS";
    QTest::addRow("JHFS+ alias") << "JHFS+" << "Mac Stick" << "hfs" << "Mac OS Extended (Journaled)" << "Apple_HFS";
}

// Follows one erase from the progress text through the new partition map to the mounted volume,
// then makes sure that nothing of the old volume is left.
void TstDiskutilCommands::eraseMakesAGuidMapWithOneVolume()
{
    QFETCH(QString, format);
    QFETCH(QString, label);
    QFETCH(QString, fsType);
    QFETCH(QString, fsName);
    QFETCH(QString, content);

    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Old Stick", "--size", "16G", "--volume", "OLD", "--mount-delay", "0.2"});
    // Without a file in the old volume, the checks for emptiness at the end would pass even if the
    // erase had carried the old contents over.
    QVERIFY(writeText(bay.volumesDir() + "/OLD/old.txt", "old"));

    // The raw node "rdisk4" is given, yet the messages and listings must speak of "disk4".
    const ToolRun r = bay.diskutil({"eraseDisk", format, label, "GPT", "rdisk4"});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err, QString());
    // Trimmed before the split, since the final line break would otherwise give an empty last
    // element and hide the "Finished" line.
    const QStringList lines = r.out.trimmed().split('\n');
    QCOMPARE(lines.first(), QStringLiteral("Started erase on disk4"));
    QCOMPARE(lines.last(), QStringLiteral("Finished erase on disk4"));
    // The new volume is the second partition, because the EFI partition takes disk4s1. The name
    // shown is the full one: typing "FAT32" must print "MS-DOS FAT32".
    QVERIFY(lines.contains(QStringLiteral("Formatting disk4s2 as %1 with name %2").arg(fsName, label)));

    const QVariantMap disk = entryOf(bay.plist({"list", "-plist", "disk4"}), "disk4");
    QCOMPARE(disk.value("Content").toString(), QStringLiteral("GUID_partition_scheme"));
    QCOMPARE(idsOf(disk.value("Partitions").toList()), (QStringList{"disk4s1", "disk4s2"}));
    QCOMPARE(disk.value("Partitions").toList()[1].toMap().value("Content").toString(), content);

    const QVariantMap efi = bay.info("disk4s1");
    QCOMPARE(efi.value("VolumeName").toString(), QStringLiteral("EFI"));
    // The EFI partition has a name but is not mounted, so nothing that looks for the new volume by
    // its mount point can pick it by mistake.
    QCOMPARE(efi.value("MountPoint").toString(), QString());
    QCOMPARE(efi.value("ParentWholeDisk").toString(), QStringLiteral("disk4"));

    // With a mount delay of 0.2 the erase may return before the volume is mounted, so the mount
    // point has to be waited for and not read once.
    const QString mount = bay.waitForMount("disk4s2");
    QVERIFY(!mount.isEmpty());
    // Only the parent folder is checked here. How the folder's own name is chosen, with suffixes
    // and replaced characters, belongs to mountFoldersAreUnique().
    QCOMPARE(QFileInfo(mount).absolutePath(), bay.volumesDir());
    const QVariantMap vol = bay.info(mount);
    QCOMPARE(vol.value("DeviceIdentifier").toString(), QStringLiteral("disk4s2"));
    QCOMPARE(vol.value("VolumeName").toString(), label);
    QCOMPARE(vol.value("FilesystemType").toString(), fsType);
    QCOMPARE(vol.value("FilesystemName").toString(), fsName);
    QCOMPARE(vol.value("ParentWholeDisk").toString(), QStringLiteral("disk4"));

    // The old volume and everything on it are gone.
    QVERIFY(!QFileInfo::exists(bay.volumesDir() + "/OLD"));
    QVERIFY(QDir(mount).isEmpty());
    QVERIFY(QDir(bay.dir() + "/Media").isEmpty());
}

// An APFS erase gives two whole disks: the physical one with a store partition, and a virtual
// container that holds the volume. The test follows the links between them in both directions and
// then checks that they go away together.
void TstDiskutilCommands::apfsEraseMakesAContainer()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "SSD", "--size", "64G", "--mount-delay", "0"});
    // This second drive occupies disk5, so the container has to become disk6. It shows that the
    // number is the next free one and not simply the erased disk's plus one.
    bay.add({"--media", "Other", "--size", "8G"});

    const ToolRun r = bay.diskutil({"eraseDisk", "APFS", "Fast", "GPT", "rdisk4"});
    QCOMPARE(r.code, 0);
    QVERIFY(r.out.contains(QStringLiteral("Mounting disk")));
    QVERIFY(r.out.trimmed().endsWith(QStringLiteral("Finished erase on disk4")));

    // The container is the next free whole disk, left out of the physical listing.
    QCOMPARE(bay.wholeDisks(), (QStringList{"disk0", "disk4", "disk5", "disk6"}));
    QCOMPARE(bay.wholeDisks({"external", "physical"}), (QStringList{"disk4", "disk5"}));

    const QVariantMap all = bay.plist({"list", "-plist"});
    const QVariantMap store = entryOf(all, "disk4").value("Partitions").toList()[1].toMap();
    QCOMPARE(store.value("Content").toString(), QStringLiteral("Apple_APFS"));
    // The store is never mounted itself. The mount point belongs to the volume in the container,
    // so looking for it among disk4's partitions finds nothing.
    QVERIFY(!store.contains("MountPoint"));

    const QVariantMap container = entryOf(all, "disk6");
    // Volumes of a container are listed under "APFSVolumes" and not under "Partitions", so code
    // that walks only the partitions misses them.
    QCOMPARE(idsOf(container.value("APFSVolumes").toList()), QStringList{"disk6s1"});
    QCOMPARE(idsOf(container.value("APFSPhysicalStores").toList()), QStringList{"disk4s2"});
    const QString mount = container.value("APFSVolumes").toList()[0].toMap().value("MountPoint").toString();
    QCOMPARE(mount, bay.volumesDir() + "/Fast");

    const QVariantMap cinfo = bay.info("disk6");
    QCOMPARE(cinfo.value("VirtualOrPhysical").toString(), QStringLiteral("Virtual"));
    QCOMPARE(cinfo.value("WholeDisk").toBool(), true);
    const QVariantList stores = cinfo.value("APFSPhysicalStores").toList();
    QCOMPARE(stores.size(), 1);
    // The key differs between the two commands: the listing names a store by "DeviceIdentifier",
    // while info uses "APFSPhysicalStore" for the same disk4s2.
    QCOMPARE(stores[0].toMap().value("APFSPhysicalStore").toString(), QStringLiteral("disk4s2"));

    const QVariantMap vinfo = bay.info(mount);
    QCOMPARE(vinfo.value("DeviceIdentifier").toString(), QStringLiteral("disk6s1"));
    // The volume's parent is the container, not the drive. Getting from disk6s1 to disk4 takes a
    // second step through the container's physical stores.
    QCOMPARE(vinfo.value("ParentWholeDisk").toString(), QStringLiteral("disk6"));
    QCOMPARE(vinfo.value("FilesystemType").toString(), QStringLiteral("apfs"));
    QCOMPARE(bay.info("disk4s2").value("ParentWholeDisk").toString(), QStringLiteral("disk4"));

    // Erasing again as ExFAT removes the container.
    QCOMPARE(bay.diskutil({"eraseDisk", "ExFAT", "PLAIN", "GPT", "disk4"}).code, 0);
    QCOMPARE(bay.wholeDisks(), (QStringList{"disk0", "disk4", "disk5"}));
    QCOMPARE(bay.diskutil({"info", "-plist", "disk6s1"}).code, 1);
}

void TstDiskutilCommands::autoMountAfterTheDelay_data()
{
    QTest::addColumn<QString>("delay");
    QTest::addColumn<bool>("mountedAtOnce");
    QTest::addRow("immediate") << "0" << true;
    QTest::addRow("after 0.6 s") << "0.6" << false;
}

// A volume may mount during the erase or some time after it, and a caller has to cope with both.
// The erase exits with 0 either way, so its success does not mean that the volume can be used yet.
void TstDiskutilCommands::autoMountAfterTheDelay()
{
    QFETCH(QString, delay);
    QFETCH(bool, mountedAtOnce);

    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Stick", "--size", "8G", "--mount-delay", delay});
    const ToolRun r = bay.diskutil({"eraseDisk", "ExFAT", "USB_DRIVE", "GPT", "rdisk4"});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out.contains(QStringLiteral("Mounting disk")), mountedAtOnce);
    // In the delayed row this look has to come before the 0.6 s are over. A much shorter delay
    // could run out while the processes start, and the row would then fail now and then.
    QCOMPARE(bay.mountPoint("disk4s2").isEmpty(), !mountedAtOnce);
    // No process runs in between: the next look mounts it once its time has come.
    QCOMPARE(bay.waitForMount("disk4s2", 3), bay.volumesDir() + "/USB_DRIVE");
}

// Takes one file through unmount, mount, eject and a new plug-in. The contents must be out of
// sight while the volume is not mounted and come back unchanged at the same path.
void TstDiskutilCommands::volumeContentsFollowMountAndEject()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Stick", "--size", "8G", "--mount-delay", "0.1"});
    QCOMPARE(bay.diskutil({"eraseDisk", "ExFAT", "DATA", "GPT", "rdisk4"}).code, 0);
    const QString mount = bay.waitForMount("disk4s2");
    QVERIFY(!mount.isEmpty());
    QVERIFY(QDir(mount).mkpath("sub"));
    QVERIFY(writeText(mount + "/sub/file.txt", "hello"));

    ToolRun r = bay.diskutil({"unmountDisk", "disk4"});
    QCOMPARE(r.code, 0);
    QVERIFY(r.out.contains(QStringLiteral("Unmount of all volumes on disk4 was successful")));
    QCOMPARE(bay.mountPoint("disk4s2"), QString());
    // The folder itself has to go, not just its contents. A folder left behind would count as
    // taken and push the next mount to "DATA 1".
    QVERIFY(!QFileInfo::exists(mount));
    // An unmount keeps the drive attached, which is the difference from the eject further down.
    QVERIFY(bay.wholeDisks({"external", "physical"}).contains("disk4"));

    r = bay.diskutil({"mountDisk", "disk4"});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out.trimmed(), QStringLiteral("Volume(s) mounted successfully"));
    QCOMPARE(bay.mountPoint("disk4s2"), mount);
    QCOMPARE(readText(mount + "/sub/file.txt"), std::optional<QByteArray>("hello"));

    r = bay.diskutil({"eject", "disk4s2"}); // a volume names its disk
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out.trimmed(), QStringLiteral("Disk disk4 ejected"));
    QVERIFY(!bay.wholeDisks().contains("disk4"));
    QCOMPARE(bay.diskutil({"info", "-plist", "disk4"}).code, 1);
    QCOMPARE(bay.diskutil({"info", "-plist", mount}).code, 1);
    // The default of true makes a missing key fail: the eject must have written "plugged" as false
    // into the description.
    QCOMPARE(bay.description()["drives"].toArray()[0].toObject()["plugged"].toBool(true), false);

    // After being plugged in again the volume mounts by itself, without a mountDisk, and with the
    // file it had before the eject.
    QCOMPARE(bay.bay("plug", {"disk4"}).code, 0);
    QCOMPARE(bay.waitForMount("disk4s2"), mount);
    QCOMPARE(readText(mount + "/sub/file.txt"), std::optional<QByteArray>("hello"));
}

void TstDiskutilCommands::mountFoldersAreUnique()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    for (int i = 0; i < 3; ++i)
        bay.add({"--media", "Stick", "--size", "8G", "--mount-delay", "0"});
    // The folder has to exist before the next drive is added, since that drive's volume mounts at
    // once and would otherwise take the plain name "Stray".
    QVERIFY(QDir().mkpath(bay.volumesDir() + "/Stray")); // a folder nobody mounted
    bay.add({"--media", "Named", "--size", "8G", "--volume", "Stray"});

    // The order of the erases decides the names: the first volume gets the bare label, the later
    // ones get " 1" and " 2". The label stays the same for all three; only the folder differs.
    for (const char *disk : {"disk4", "disk5", "disk6"})
        QCOMPARE(bay.diskutil({"eraseDisk", "ExFAT", "USB_DRIVE", "GPT", disk}).code, 0);
    QCOMPARE(bay.mountPoint("disk4s2"), bay.volumesDir() + "/USB_DRIVE");
    QCOMPARE(bay.mountPoint("disk5s2"), bay.volumesDir() + "/USB_DRIVE 1");
    QCOMPARE(bay.mountPoint("disk6s2"), bay.volumesDir() + "/USB_DRIVE 2");
    QCOMPARE(bay.mountPoint("disk7s1"), bay.volumesDir() + "/Stray 1");

    // A freed name is taken again by the next volume that mounts.
    QCOMPARE(bay.diskutil({"unmountDisk", "disk4"}).code, 0);
    // Freeing both folders shows that the suffix is not remembered: disk6 was on "USB_DRIVE 2" and
    // now takes the bare name that disk4 gave up, while disk5 stays on "USB_DRIVE 1".
    QCOMPARE(bay.diskutil({"unmountDisk", "disk6"}).code, 0);
    QCOMPARE(bay.diskutil({"mountDisk", "disk6"}).code, 0);
    QCOMPARE(bay.mountPoint("disk6s2"), bay.volumesDir() + "/USB_DRIVE");

    // A name with a slash cannot be a folder name; the platform shows it as a colon.
    QCOMPARE(bay.diskutil({"eraseDisk", "HFS+", "A/B", "GPT", "disk4"}).code, 0);
    QCOMPARE(bay.mountPoint("disk4s2"), bay.volumesDir() + "/A:B");
    // Only the folder name is changed. The volume keeps "A/B", so a label cannot be worked out
    // from the last part of the mount path.
    QCOMPARE(bay.info("disk4s2").value("VolumeName").toString(), QStringLiteral("A/B"));
}

void TstDiskutilCommands::infoByMountPathWithSpacesAndQuotes()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Stick", "--size", "8G", "--mount-delay", "0"});
    // Blanks, both kinds of quotes and a letter outside ASCII in one label. It has 13 characters,
    // over the 11 that ExFAT and FAT32 allow, so the erase uses APFS.
    const QString label = QStringLiteral("It's \"mine\" ü");
    QCOMPARE(bay.diskutil({"eraseDisk", "APFS", label, "GPT", "disk4"}).code, 0);
    const QString mount = bay.volumesDir() + '/' + label;
    QVERIFY(QFileInfo(mount).isDir());
    QCOMPARE(bay.info(mount).value("VolumeName").toString(), label);
    // A trailing slash and a detour through ".." are other spellings of the same folder, so paths
    // must be compared after they are resolved and not as plain text.
    QCOMPARE(bay.info(mount + "/").value("VolumeName").toString(), label);
    QCOMPARE(bay.info(bay.dir() + "/Volumes/../Volumes/" + label).value("VolumeName").toString(), label);
    // The same folder reached through a symbolic link is the same volume.
    QTemporaryDir links;
    QVERIFY(QFile::link(mount, links.path() + "/link"));
    // The volume is disk5s1 because the only drive is disk4 and its container takes the next free
    // whole disk.
    QCOMPARE(bay.info(links.path() + "/link").value("DeviceIdentifier").toString(), QStringLiteral("disk5s1"));
    // A path inside the volume is not a mount point.
    QVERIFY(QDir(mount).mkpath("inner"));
    QCOMPARE(bay.diskutil({"info", "-plist", mount + "/inner"}).code, 1);
}

// ---- fault switches ----------------------------------------------------------------

void TstDiskutilCommands::faultEraseFails()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    // The switch takes the message that the failing erase will print. The check below matches only
    // the sentence after the number.
    bay.add({"--media", "Bad", "--size", "8G", "--volume", "OLD", "--erase-fails",
             "Error: -69825: Wiping volume data to prevent future accidental probing failed"});
    QVERIFY(writeText(bay.volumesDir() + "/OLD/keep.txt", "kept"));

    const ToolRun r = bay.diskutil({"eraseDisk", "ExFAT", "USB_DRIVE", "GPT", "rdisk4"});
    QCOMPARE(r.code, 1);
    // The failure comes after the start, so stdout is not empty here. "Started erase" alone proves
    // nothing; the exit code and the "Finished" line decide.
    QVERIFY(r.out.startsWith(QStringLiteral("Started erase on disk4")));
    QVERIFY(!r.out.contains(QStringLiteral("Finished erase")));
    QVERIFY2(r.err.contains(QStringLiteral("Wiping volume data to prevent future accidental probing failed")),
             qPrintable(r.err));

    // The old map stays; its volume was unmounted on the way.
    const QVariantMap disk = entryOf(bay.plist({"list", "-plist", "disk4"}), "disk4");
    // Drives added with a volume start with this older kind of map. Still finding it, and not the
    // GUID scheme, shows that the failed erase wrote no new map.
    QCOMPARE(disk.value("Content").toString(), QStringLiteral("FDisk_partition_scheme"));
    QCOMPARE(bay.mountPoint("disk4s1"), QString());
    // The volume must be mounted by hand before its file can be read, as the erase had already
    // unmounted it.
    QCOMPARE(bay.diskutil({"mountDisk", "disk4"}).code, 0);
    QCOMPARE(readText(bay.volumesDir() + "/OLD/keep.txt"), std::optional<QByteArray>("kept"));
}

void TstDiskutilCommands::faultNoAutomount()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Lazy", "--size", "8G", "--mount-delay", "0.1", "--no-automount"});
    bay.add({"--media", "Eager", "--size", "8G", "--mount-delay", "0.1"});
    // The lazy drive has to be erased first. Its delay then ends no later than its twin's, so the
    // twin being mounted proves that the lazy one had its chance.
    QCOMPARE(bay.diskutil({"eraseDisk", "ExFAT", "USB_DRIVE", "GPT", "rdisk4"}).code, 0);
    QCOMPARE(bay.diskutil({"eraseDisk", "ExFAT", "TWIN", "GPT", "rdisk5"}).code, 0);
    // Its twin, erased after it with the same delay, mounts by itself: the
    // lazy one would have mounted before that.
    QTRY_COMPARE_WITH_TIMEOUT(bay.mountPoint("disk5s2"), bay.volumesDir() + "/TWIN", 30000);
    QCOMPARE(bay.mountPoint("disk4s2"), QString());
    // The switch holds back only the automatic mount; an explicit request still works, so a caller
    // can recover by asking for it.
    QCOMPARE(bay.diskutil({"mountDisk", "disk4"}).code, 0);
    QCOMPARE(bay.mountPoint("disk4s2"), bay.volumesDir() + "/USB_DRIVE");
}

void TstDiskutilCommands::faultMountFails()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Broken", "--size", "8G", "--mount-delay", "0.1", "--mount-fails"});
    // The erase itself succeeds, as the switch concerns mounting alone. The trouble shows only
    // when the volume is asked for.
    QCOMPARE(bay.diskutil({"eraseDisk", "ExFAT", "USB_DRIVE", "GPT", "rdisk4"}).code, 0);
    // Starts the request from a known unmounted state, so the failure below comes from mounting
    // and not from anything already mounted.
    QCOMPARE(bay.diskutil({"unmountDisk", "disk4"}).code, 0);

    const ToolRun r = bay.diskutil({"mountDisk", "disk4"});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(QStringLiteral("failed to mount")), qPrintable(r.err));
    QCOMPARE(bay.mountPoint("disk4s2"), QString());
}

void TstDiskutilCommands::faultEjectBusy_data()
{
    QTest::addColumn<QString>("busy");
    QTest::addColumn<int>("firstSuccess"); // attempt (1-based) of eject, eject, unmountDisk, unmountDisk force; 0: none
    // The number is how many attempts are refused, so the first success is one later: after 2
    // refusals the plain unmountDisk works, after 3 it takes the forced one. With "always" even
    // force fails.
    QTest::addRow("not busy") << "0" << 1;
    QTest::addRow("busy twice") << "2" << 3;
    QTest::addRow("busy three times") << "3" << 4;
    QTest::addRow("busy always") << "always" << 0;
}

// Tries the steps from gentle to forceful, as a caller would, and records which one gets through
// first.
void TstDiskutilCommands::faultEjectBusy()
{
    QFETCH(QString, busy);
    QFETCH(int, firstSuccess);

    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Sticky", "--size", "8G", "--volume", "BUSY", "--eject-busy", busy});

    const QList<QStringList> attempts{
        {"eject", "disk4"}, {"eject", "disk4"}, {"unmountDisk", "disk4"}, {"unmountDisk", "force", "disk4"}};
    int succeeded = 0;
    // Stops at the first success, because a further attempt would work on a drive that is already
    // unmounted or gone.
    for (int i = 0; i < attempts.size() && !succeeded; ++i) {
        const ToolRun r = bay.diskutil(attempts[i]);
        if (r.code == 0) {
            succeeded = i + 1;
        } else {
            QCOMPARE(r.code, 1);
            QVERIFY2(r.err.contains(QStringLiteral("Volume BUSY on disk4s1 failed to unmount: dissented by PID")),
                     qPrintable(r.err));
            // A refused attempt must leave the volume mounted where it was, not half released.
            QCOMPARE(bay.mountPoint("disk4s1"), bay.volumesDir() + "/BUSY");
        }
    }
    QCOMPARE(succeeded, firstSuccess);
    if (firstSuccess == 1) {
        QVERIFY(!bay.wholeDisks().contains("disk4"));
    } else if (firstSuccess > 1) {
        // An unmount leaves the drive attached, with nothing mounted.
        QVERIFY(bay.wholeDisks().contains("disk4"));
        QCOMPARE(bay.mountPoint("disk4s1"), QString());
    }

    // Plugging it in again starts the count afresh.
    if (firstSuccess == 3) {
        // The successful unmount left the drive attached, so it is unplugged first. With a fresh
        // count of 2, the next eject must be refused again.
        QCOMPARE(bay.bay("unplug", {"disk4"}).code, 0);
        QCOMPARE(bay.bay("plug", {"disk4"}).code, 0);
        QCOMPARE(bay.diskutil({"eject", "disk4"}).code, 1);
    }
}

// The tool reports success for ExFAT, yet the volume carries another file system. Only a look at
// the finished volume reveals it, so the exit code alone is no proof of the format.
void TstDiskutilCommands::faultFsAfterErase()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Odd", "--size", "8G", "--mount-delay", "0", "--fs-after-erase", "msdos"});
    QCOMPARE(bay.diskutil({"eraseDisk", "ExFAT", "USB_DRIVE", "GPT", "rdisk4"}).code, 0);
    const QVariantMap vol = bay.info(bay.volumesDir() + "/USB_DRIVE");
    QCOMPARE(vol.value("FilesystemType").toString(), QStringLiteral("msdos"));
    QCOMPARE(vol.value("VolumeName").toString(), QStringLiteral("USB_DRIVE"));
}

void TstDiskutilCommands::faultNoSize()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Mystery", "--size", "8G", "--volume", "VOL", "--no-size"});
    for (const char *id : {"disk4", "disk4s1"}) {
        const QVariantMap info = bay.info(id);
        // An empty map has no "Size" either, so without this check a failed info would pass as a
        // drive of unknown size.
        QVERIFY(!info.isEmpty());
        // An unknown size means no key at all, not 0, so a reader has to tell "unknown" from
        // "empty".
        QVERIFY(!info.contains("Size"));
        QVERIFY(!info.contains("TotalSize"));
    }
    const QVariantMap disk = entryOf(bay.plist({"list", "-plist"}), "disk4");
    QVERIFY(!disk.isEmpty());
    QVERIFY(!disk.contains("Size"));
}

// The drive disappears right after a successful erase, so the exit code says 0 while every later
// command on it fails with 1.
void TstDiskutilCommands::faultVanishAfterErase()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Loose", "--size", "8G", "--mount-delay", "0", "--vanish-after-erase"});
    const ToolRun r = bay.diskutil({"eraseDisk", "ExFAT", "USB_DRIVE", "GPT", "rdisk4"});
    QCOMPARE(r.code, 0);
    QVERIFY(r.out.trimmed().endsWith(QStringLiteral("Finished erase on disk4")));
    QVERIFY(!bay.wholeDisks().contains("disk4"));
    QCOMPARE(bay.diskutil({"info", "-plist", "disk4s2"}).code, 1);
    QCOMPARE(bay.diskutil({"mountDisk", "disk4"}).code, 1);

    // Back on the hub it carries the fresh volume, which mounts by itself.
    QCOMPARE(bay.bay("plug", {"disk4"}).code, 0);
    QCOMPARE(bay.waitForMount("disk4s2"), bay.volumesDir() + "/USB_DRIVE");
}

void TstDiskutilCommands::faultInternal()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Fixed", "--size", "8G", "--volume", "DATA", "--internal"});
    const QByteArray before = bay.descriptionBytes();

    const ToolRun r = bay.diskutil({"eraseDisk", "ExFAT", "USB_DRIVE", "GPT", "rdisk4"});
    QCOMPARE(r.code, 1);
    // Nothing on stdout, not even "Started erase": the refusal comes before any work, unlike in
    // faultEraseFails(), so the description and the mounted volume stay as they were.
    QCOMPARE(r.out, QString());
    QVERIFY2(r.err.contains(QStringLiteral("internal")), qPrintable(r.err));
    QCOMPARE(bay.descriptionBytes(), before);
    QCOMPARE(bay.mountPoint("disk4s1"), bay.volumesDir() + "/DATA");

    // It sits on the bay's external bus, yet says it is internal.
    QVERIFY(bay.wholeDisks({"external", "physical"}).contains("disk4"));
    QCOMPARE(bay.info("disk4").value("Internal").toBool(), true);
}

// The bay can create every format, so the answer lists all four, available, in
// the order the wizard shows them.
void TstDiskutilCommands::listFilesystemsOnTheBay()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    const ToolRun run = bay.diskutil({"listFilesystems", "-plist"});
    QCOMPARE(run.code, 0);
    QCOMPARE(run.err, QString());
    // Parsed directly because the answer is a list at its top level, while the kit's plist() is
    // used here for answers that are dictionaries.
    const auto root = Plist::parse(run.out.toUtf8());
    QVERIFY(root);
    QCOMPARE(root->typeId(), QMetaType::QVariantList);
    QStringList personalities;
    for (const QVariant &v : root->toList()) {
        const QVariantMap m = v.toMap();
        personalities.append(m.value("Personality").toString());
        QCOMPARE(m.value("FilesystemName").toString(), m.value("Personality").toString());
        QCOMPARE(m.value("Available"), QVariant(true));
        // The reason may appear only with a format that is not available, so its absence is
        // checked together with the flag.
        QVERIFY(!m.contains("UnavailableReason"));
    }
    QCOMPARE(personalities, (QStringList{"ExFAT", "MS-DOS FAT32", "APFS", "HFS+"}));
}

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstDiskutilCommands)
#include "tst_diskutil_commands.moc"

