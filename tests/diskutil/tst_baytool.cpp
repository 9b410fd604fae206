// quillmere-bay, and several disk-utility processes working on one bay at once.

#include "BayKit.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// Starts all command lines at once and waits for every one.
QList<ToolRun> runTogether(const TestBay &bay, const QList<QStringList> &commands)
{
    // QProcess can be neither copied nor moved, so the vector holds pointers. The objects must
    // also outlive the waiting loop, because destroying one kills its child.
    std::vector<std::unique_ptr<QProcess>> procs;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUILLMERE_BAY"), bay.dir());
    for (const QStringList &args : commands) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        // start() returns without waiting for the child to finish, which is what lets the commands
        // overlap.
        p->start(diskutilPath(), args);
        procs.push_back(std::move(p));
    }
    QList<ToolRun> out;
    // Waiting in start order makes result i belong to command i, whichever child ends first. The
    // others keep running during a wait, so the total time is about that of the slowest, not the
    // sum.
    for (auto &p : procs) {
        ToolRun r;
        // A child that crashes or runs past a minute keeps the default code of -1 and empty texts,
        // so a caller that expects 0 fails on it.
        if (p->waitForFinished(60000) && p->exitStatus() == QProcess::NormalExit) {
            r.code = p->exitCode();
            r.out = QString::fromUtf8(p->readAllStandardOutput());
            r.err = QString::fromUtf8(p->readAllStandardError());
        }
        out.append(r);
    }
    return out;
}

} // namespace

// Qt Test calls the private slots in turn, and a slot ending in _data supplies the rows for the
// slot it is named after. Tests share no state: each builds its own bay or temporary folder, so
// identifiers start again at disk4 every time.
class TstBayTool : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void demonstrationSet();
    void createRefusesAnExistingBay();
    void addPrintsTheNextIdentifier();
    void addRefusesBadOptions_data();
    void addRefusesBadOptions();
    void addWithApfsVolume();
    void plugAndUnplug();
    void commandsNeedABay_data();
    void commandsNeedABay();
    void handEditedDescription();
    void parallelErasesLeaveAConsistentBay();
};

void TstBayTool::demonstrationSet()
{
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/demo";
    // Without --empty, create fills the new bay with a ready-made set of drives.
    const ToolRun created = runTool(bayToolPath(), {"create", dir});
    QCOMPARE(created.code, 0);

    const ToolRun ids = runTool(bayToolPath(), {"list", dir, "--ids"});
    QCOMPARE(ids.out.split('\n', Qt::SkipEmptyParts), (QStringList{"disk4", "disk5", "disk6", "disk7", "disk8"}));
    // The limit is one byte under 128 GiB (2^37 bytes), so the 64 GB stick passes and the 256 GB
    // one, disk8, drops out.
    const ToolRun small = runTool(bayToolPath(), {"list", dir, "--ids", "--max-bytes", "137438953471"});
    QCOMPARE(small.out.split('\n', Qt::SkipEmptyParts), (QStringList{"disk4", "disk5", "disk6", "disk7"}));

    // 8, 16, 32, 64 and 256 GB sticks; some carry a mounted volume, some are blank.
    const QVariantMap list = diskutilPlist(dir, {"list", "-plist", "external", "physical"});
    QStringList gigabytes;
    int mounted = 0, blank = 0;
    for (const QVariant &e : list.value("AllDisksAndPartitions").toList()) {
        const QVariantMap disk = e.toMap();
        // Sizes are rounded to whole decimal gigabytes, so they differ a little from the nominal
        // ones: 256.6 GB gives "257", and the 32 GB stick gives "31".
        gigabytes.append(QString::number(qRound(disk.value("Size").toLongLong() / 1e9)));
        const QVariantList parts = disk.value("Partitions").toList();
        // A drive without partitions is blank. One whose first partition has no mount point counts
        // as neither, so the two counts need not add up to five.
        if (parts.isEmpty())
            ++blank;
        else if (parts[0].toMap().contains("MountPoint"))
            ++mounted;
    }
    QCOMPARE(gigabytes, (QStringList{"8", "16", "31", "64", "257"}));
    QVERIFY(mounted >= 2);
    QVERIFY(blank >= 1);
    QVERIFY(QFileInfo(dir + "/Volumes/KINGSTON").isDir());
    QVERIFY(QFileInfo(dir + "/Volumes/NO NAME").isDir());

    const ToolRun table = runTool(bayToolPath(), {"list", dir});
    QCOMPARE(table.code, 0);
    for (const char *text : {"disk4", "disk8", "256.6 GB", "KINGSTON", "mounted at"})
        QVERIFY2(table.out.contains(QString::fromUtf8(text)), text);
}

void TstBayTool::createRefusesAnExistingBay()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Stick", "--size", "8G"});
    // Comparing the raw bytes shows that the refused create did not rewrite the description at
    // all, not even with equal content.
    const QByteArray before = bay.descriptionBytes();
    const ToolRun again = runTool(bayToolPath(), {"create", bay.dir()});
    QCOMPARE(again.code, 1);
    QVERIFY2(again.err.contains("already holds a bay"), qPrintable(again.err));
    QCOMPARE(bay.descriptionBytes(), before);

    const ToolRun empty = bay.bay("list", {"--ids"});
    QCOMPARE(empty.out, QStringLiteral("disk4\n"));
}

void TstBayTool::addPrintsTheNextIdentifier()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    QCOMPARE(bay.add({"--media", "A", "--size", "1000000000"}), QStringLiteral("disk4"));
    // This one command uses up two numbers, disk5 for the drive and the next for its container, so
    // the third drive below becomes disk7.
    QCOMPARE(bay.add({"--media", "B", "--size", "2GiB", "--volume", "B", "--fs", "apfs"}), QStringLiteral("disk5"));
    // disk6 is B's APFS container.
    QCOMPARE(bay.add({"--media", "C", "--size", "3.5G", "--internal"}), QStringLiteral("disk7"));
    QCOMPARE(bay.info("disk4").value("Size").toLongLong(), 1000000000LL);
    // GiB is binary and G is decimal: 2GiB is 2 * 1024^3 = 2147483648 bytes, while 3.5G is
    // 3500000000.
    QCOMPARE(bay.info("disk5").value("Size").toLongLong(), 2147483648LL);
    QCOMPARE(bay.info("disk7").value("Size").toLongLong(), 3500000000LL);
    // Internal drives are not offered to scripts.
    QCOMPARE(bay.bay("list", {"--ids"}).out, QStringLiteral("disk4\ndisk5\n"));
    // The limit is inclusive: disk4 has exactly 1000000000 bytes and stays, while disk5 with
    // 2147483648 goes.
    QCOMPARE(bay.bay("list", {"--ids", "--max-bytes", "1G"}).out, QStringLiteral("disk4\n"));
}

void TstBayTool::addRefusesBadOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addRow("no size") << QStringList{"--media", "X"};
    QTest::addRow("bad size") << QStringList{"--size", "lots"};
    QTest::addRow("negative size") << QStringList{"--size", "-5"};
    QTest::addRow("size without value") << QStringList{"--size"};
    QTest::addRow("unknown option") << QStringList{"--size", "8G", "--turbo"};
    QTest::addRow("unknown fs") << QStringList{"--size", "8G", "--volume", "V", "--fs", "ntfs"};
    QTest::addRow("fs without volume") << QStringList{"--size", "8G", "--fs", "exfat"};
    // FAT labels hold at most 11 characters, and this one has 12.
    QTest::addRow("label too long for FAT") << QStringList{"--size", "8G", "--volume", "ABCDEFGHIJKL", "--fs", "msdos"};
    QTest::addRow("bad eject-busy") << QStringList{"--size", "8G", "--eject-busy", "sometimes"};
    QTest::addRow("bad mount delay") << QStringList{"--size", "8G", "--mount-delay", "-1"};
    QTest::addRow("empty erase message") << QStringList{"--size", "8G", "--erase-fails", ""};
}

void TstBayTool::addRefusesBadOptions()
{
    QFETCH(QStringList, args);
    TestBay bay;
    QVERIFY(bay.isValid());
    const QByteArray before = bay.descriptionBytes();
    const ToolRun r = bay.bay("add", args);
    QVERIFY(r.code != 0);
    // Standard output must stay empty on failure, because callers take whatever add prints there
    // as the new identifier.
    QCOMPARE(r.out, QString());
    QVERIFY(r.err.contains("quillmere-bay:"));
    QCOMPARE(bay.descriptionBytes(), before);
}

void TstBayTool::addWithApfsVolume()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    QCOMPARE(bay.add({"--media", "T7", "--size", "500G", "--volume", "Backup", "--fs", "apfs", "--bus", "USB"}),
             QStringLiteral("disk4"));
    // The volume lives in the container, disk5, and not on the drive itself. The drive's own
    // second partition, disk4s2, is only the physical store.
    QCOMPARE(bay.mountPoint("disk5s1"), bay.volumesDir() + "/Backup");
    QCOMPARE(bay.info("disk5s1").value("FilesystemType").toString(), QStringLiteral("apfs"));
    QCOMPARE(bay.info("disk4s2").value("Content").toString(), QStringLiteral("Apple_APFS"));
    // The container disk5 is external but not physical, so this filter leaves just the drive.
    QCOMPARE(bay.wholeDisks({"external", "physical"}), QStringList{"disk4"});

    QCOMPARE(bay.add({"--media", "Old Mac", "--size", "32G", "--volume", "Time", "--fs", "hfs", "--no-automount"}),
             QStringLiteral("disk6"));
    QCOMPARE(bay.info("disk6s2").value("FilesystemType").toString(), QStringLiteral("hfs"));
    // With --no-automount the volume exists but has no mount point until something mounts it.
    QCOMPARE(bay.mountPoint("disk6s2"), QString());
}

void TstBayTool::plugAndUnplug()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Stick", "--size", "8G", "--volume", "STICK", "--mount-delay", "0"});
    bay.add({"--media", "Later", "--size", "8G", "--unplugged"});
    // The unplugged drive already owns disk5 but is not listed until it is plugged in.
    QCOMPARE(bay.wholeDisks({"external"}), QStringList{"disk4"});

    QCOMPARE(bay.bay("unplug", {"disk4"}).code, 0);
    QCOMPARE(bay.wholeDisks({"external"}), QStringList());
    QVERIFY(!QFileInfo::exists(bay.volumesDir() + "/STICK"));
    QCOMPARE(bay.bay("unplug", {"disk4"}).code, 0); // already out: nothing to do

    // Both forms of identifier are accepted, with and without /dev/. Plugging disk5 in first also
    // shows that the listing below follows the numbers, not the order of attachment.
    QCOMPARE(bay.bay("plug", {"/dev/disk5"}).code, 0);
    QCOMPARE(bay.bay("plug", {"disk4"}).code, 0);
    QCOMPARE(bay.wholeDisks({"external"}), (QStringList{"disk4", "disk5"}));
    // The mount delay of 0 allows this check without waitForMount.
    QCOMPARE(bay.mountPoint("disk4s1"), bay.volumesDir() + "/STICK");

    const ToolRun unknown = bay.bay("plug", {"disk9"});
    QCOMPARE(unknown.code, 1);
    QVERIFY(unknown.err.contains("no drive disk9"));
    QVERIFY(bay.bay("plug", {}).code != 0);
    QCOMPARE(bay.bay("where", {"disk9"}).code, 1);
    QCOMPARE(bay.bay("where", {"disk4"}).out, bay.volumesDir() + "/STICK\n");
    QCOMPARE(bay.bay("where", {"disk5"}).out, QString()); // blank: no volume
}

void TstBayTool::commandsNeedABay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("errHas");
    QTest::addRow("nothing") << QStringList{} << "Usage:";
    QTest::addRow("unknown command") << QStringList{"explode", "@"} << "Usage:";
    QTest::addRow("no folder") << QStringList{"list"} << "needs the bay's folder";
    QTest::addRow("list missing bay") << QStringList{"list", "@"} << "no simulated bay";
    QTest::addRow("add to missing bay") << QStringList{"add", "@", "--size", "8G"} << "no simulated bay";
    QTest::addRow("create bad option") << QStringList{"create", "@", "--full"} << "unknown option";
}

void TstBayTool::commandsNeedABay()
{
    QFETCH(QStringList, args);
    QFETCH(QString, errHas);
    QTemporaryDir tmp;
    // The placeholder becomes a folder that does not exist, inside a temporary one that does. Rows
    // without "@" pass through unchanged.
    args.replaceInStrings(QStringLiteral("@"), tmp.path() + "/none");
    const ToolRun r = runTool(bayToolPath(), args);
    QVERIFY(r.code != 0);
    QVERIFY2(r.err.contains(errHas), qPrintable(r.err));
    // A refused command must not leave a half-made bay behind.
    QVERIFY(!QFileInfo::exists(tmp.path() + "/none/bay.json"));
}

void TstBayTool::handEditedDescription()
{
    TestBay bay;
    QVERIFY(bay.isValid());
    bay.add({"--media", "Stick", "--size", "8G", "--volume", "STICK"});
    // A person deletes the mount folder and sets a fault by hand.
    QVERIFY(QDir(bay.volumesDir() + "/STICK").removeRecursively());
    QByteArray text = bay.descriptionBytes();
    // This matches the exact text the tool writes, including the space after the colon. If that
    // format changed, nothing would be replaced and the mountDisk check below would fail.
    text.replace("\"mountFails\": false", "\"mountFails\": true");
    QVERIFY(writeText(bay.descriptionPath(), text));

    // Unmounting has to succeed although the mount folder is already gone. The mount after it then
    // fails because of the edited flag.
    QCOMPARE(bay.diskutil({"unmountDisk", "disk4"}).code, 0);
    QCOMPARE(bay.diskutil({"mountDisk", "disk4"}).code, 1);
    QVERIFY(bay.bay("list").out.contains("mount fails"));
}

// What the engine does to a batch: erase every drive at once, then eject them
// all at once, while others look at the bay.
void TstBayTool::parallelErasesLeaveAConsistentBay()
{
    // Erases of 0.3 seconds are long enough for the processes started together to overlap.
    TestBay bay(0.3);
    QVERIFY(bay.isValid());
    const QStringList drives{"disk4", "disk5", "disk6", "disk7", "disk8", "disk9"};
    for (int i = 0; i < drives.size(); ++i)
        QCOMPARE(bay.add({"--media", "Stick", "--size", QString::number(8 + i) + "G", "--volume", "OLD",
                          "--mount-delay", "0.2"}),
                 drives[i]);

    // Half of them become APFS, so container numbers are handed out concurrently.
    QList<QStringList> commands;
    // Even positions get ExFAT and odd ones APFS, so disk5, disk7 and disk9 each need a container
    // number.
    for (int i = 0; i < drives.size(); ++i)
        commands.append(QStringList{"eraseDisk", i % 2 ? "APFS" : "ExFAT", "USB_DRIVE", "GPT", "r" + drives[i]});
    // These two readers run amid the erases and must succeed as well, whatever state they meet.
    commands.append(QStringList{"list", "-plist"});
    commands.append(QStringList{"info", "-plist", "disk4"});
    const QList<ToolRun> runs = runTogether(bay, commands);
    for (int i = 0; i < runs.size(); ++i)
        QVERIFY2(runs[i].code == 0, qPrintable(commands[i].join(' ') + ": " + runs[i].err));

    const QStringList whole = bay.wholeDisks();
    // A set drops duplicates, so equal sizes mean that no identifier was handed out twice.
    QCOMPARE(QSet<QString>(whole.begin(), whole.end()).size(), whole.size());
    // That is 1 + 6 + 3 = 10: the start-up disk disk0, the six drives and the three APFS
    // containers.
    QCOMPARE(whole.size(), 1 + drives.size() + drives.size() / 2);
    const QStringList all = bay.plist({"list", "-plist"}).value("AllDisks").toStringList();
    QCOMPARE(QSet<QString>(all.begin(), all.end()).size(), all.size());

    QStringList mounts, volumes;
    const QVariantMap listing = bay.plist({"list", "-plist"});
    for (int i = 0; i < drives.size(); ++i) {
        // On a GPT disk the EFI partition is s1, so the data partition is s2. That is the volume
        // itself for ExFAT, but only the physical store for APFS.
        QString volume = drives[i] + "s2";
        if (i % 2) {
            for (const QVariant &e : listing.value("AllDisksAndPartitions").toList()) {
                const QVariantMap m = e.toMap();
                const QVariantList s = m.value("APFSPhysicalStores").toList();
                // Container numbers depend on which erase got there first, so the container is
                // found through the store it names, not by counting.
                if (!s.isEmpty() && s[0].toMap().value("DeviceIdentifier").toString() == drives[i] + "s2")
                    volume = m.value("APFSVolumes").toList()[0].toMap().value("DeviceIdentifier").toString();
            }
            // An unchanged value would mean that no container points at this drive.
            QVERIFY(volume != drives[i] + "s2");
        }
        const QString mount = bay.waitForMount(volume);
        QVERIFY2(!mount.isEmpty(), qPrintable(volume));
        // All six volumes carry the label USB_DRIVE, so each needs a folder name of its own.
        QVERIFY(!mounts.contains(mount));
        volumes.append(volume);
        mounts.append(mount);
    }
    // Exactly six folders also means that none is left over from the OLD volumes.
    QCOMPARE(QDir(bay.volumesDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), drives.size());
    // Media holds the files of volumes that are not mounted, so it is empty while all six are
    // mounted and has six folders after the ejects below.
    QVERIFY(QDir(bay.dir() + "/Media").isEmpty());
    // A leftover erasingPid would mark a drive as still being erased after its process had ended.
    for (const QJsonValue &d : bay.description()["drives"].toArray())
        QVERIFY(!d.toObject().contains("erasingPid"));

    // Fill them, then eject all at once: nothing lost, nothing left mounted.
    for (int i = 0; i < drives.size(); ++i)
        QVERIFY(writeText(mounts[i] + "/payload.txt", drives[i].toUtf8()));
    QList<QStringList> ejects;
    for (const QString &d : drives)
        ejects.append(QStringList{"eject", d});
    for (const ToolRun &r : runTogether(bay, ejects))
        QCOMPARE(r.code, 0);
    // Ejecting a drive must take its APFS container off the list too, leaving only the start-up
    // disk.
    QCOMPARE(bay.wholeDisks(), QStringList{"disk0"});
    QVERIFY(QDir(bay.volumesDir()).isEmpty());
    QCOMPARE(QDir(bay.dir() + "/Media").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), drives.size());
    for (const QString &d : drives) {
        // For an ejected drive, where prints the folder that now keeps its files, so the payload
        // can be checked without plugging it in.
        const ToolRun where = bay.bay("where", {d});
        QCOMPARE(where.code, 0);
        QCOMPARE(readText(where.out.trimmed() + "/payload.txt"), std::optional<QByteArray>(d.toUtf8()));
    }

    for (const QString &d : drives)
        QCOMPARE(bay.bay("plug", {d}).code, 0);
    for (int i = 0; i < drives.size(); ++i) {
        // The volume identifiers were noted before the eject, so this also checks that containers
        // get their old numbers back after plugging in.
        const QString mount = bay.waitForMount(volumes[i]);
        QVERIFY(!mount.isEmpty());
        QCOMPARE(readText(mount + "/payload.txt"), std::optional<QByteArray>(drives[i].toUtf8()));
    }
}

// Builds a main() around QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TstBayTool)
#include "tst_baytool.moc"
