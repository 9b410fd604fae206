// Jobs that meet the bay's faults: a failing erase, a volume that needs an
// explicit mount or never comes, a look-alike volume elsewhere, the wrong
// filesystem, a copy that fails, a drive that will not eject.

#include "CopyEngine.h"
#include "DiskService.h"
#include "E2eKit.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <cstring>

#include <sys/resource.h>

using namespace E2e;

namespace {

BatchResult runJob(const Bay &bay, const QString &src, const QStringList &disks)
{
    // The capacity check has tests of its own; these are about later faults.
    QStringList args{"--source", src, "--time-scale", "0.05", "--no-probe"};
    for (const QString &d : disks)
        args << "--disk" << d;
    return runBatch(bay, args);
}

QStringList linesStartingWith(const QStringList &lines, const QString &prefix)
{
    QStringList out;
    for (const QString &l : lines) {
        if (l.startsWith(prefix))
            out << l;
    }
    return out;
}

void writeSmallSource(const QTemporaryDir &src)
{
    writeFile(src.filePath(QStringLiteral("a.txt")), 1000);
    writeFile(src.filePath(QStringLiteral("sub/b.bin")), 70000);
}

// A relative path of exactly `length` characters, in folders of 200.
QString pathOfLength(int length)
{
    QString rel;
    while (length - rel.size() > 210)
        rel += QString(200, QLatin1Char('d')) + QLatin1Char('/');
    rel += QString(length - rel.size() - 4, QLatin1Char('f')) + QStringLiteral(".bin");
    return rel;
}

const QString kMountFaults = QStringLiteral("--no-automount --mount-fails");

} // namespace

class TestE2eFaults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void eraseFailsOnOneOfThree()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        const QString b = bay.add("B", "4G", {"--volume", "OLD", "--fs", "exfat", "--erase-fails",
                                              "Unable to write to the last block of the device"});
        const QString c = bay.add("C", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeSmallSource(src);

        const BatchResult r = runJob(bay, src.path(), {a, b, c});
        QCOMPARE(r.exitCode, 1);
        const QStringList lines = r.lines();
        const qsizetype report = indexOfLine(lines, QStringLiteral("❌ Format failed:"));
        QVERIFY2(report > 0, qPrintable(r.out));
        QCOMPARE(lines[report - 1], QStringLiteral("  • Erasing /dev/%1…").arg(c));
        QVERIFY2(lines[report + 1].startsWith(QStringLiteral("/dev/%1: Started erase on %1").arg(b)), qPrintable(r.out));
        QVERIFY(r.out.contains(QStringLiteral("Error: Unable to write to the last block of the device\n")));
        const QStringList log = withoutDriveLines(lines);
        QCOMPARE(log.mid(log.size() - 2),
                 (QStringList{"Status: 0%  •  Failed.", "Outcome: failed"}));
        // A line per drive, each with its own state.
        QVERIFY2(driveLine(lines, b).startsWith(QStringLiteral("Drive /dev/%1: FAILED at its erase (").arg(b)), qPrintable(r.out));
        QVERIFY(driveLine(lines, b).contains("Unable to write to the last block of the device"));
        for (const QString &d : {a, c}) {
            QVERIFY2(driveLine(lines, d).startsWith(QStringLiteral("Drive /dev/%1: FAILED after its erase").arg(d)), qPrintable(r.out));
            QVERIFY2(!driveLine(lines, d).contains(b), qPrintable(driveLine(lines, d)));
        }
        // No remount was waited for; the other two are erased all the same.
        QVERIFY(linesStartingWith(lines, QStringLiteral("  ✅")).isEmpty());
        QVERIFY(!r.out.contains(QStringLiteral("→")));
        QCOMPARE(bay.volumeName(a), QStringLiteral("USB_DRIVE"));
        QCOMPARE(bay.volumeName(b), QStringLiteral("OLD"));
        QCOMPARE(bay.volumeName(c), QStringLiteral("USB_DRIVE"));
    }

    void volumeMountedOnlyOnRequest()
    {
        Bay bay;
        const QString d = bay.add("Lazy", "4G", {"--no-automount"});
        QTemporaryDir src;
        writeSmallSource(src);

        const BatchResult r = runJob(bay, src.path(), {d});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out));
        const QStringList lines = r.lines();
        const qsizetype at = indexOfLine(lines, QStringLiteral("  • /dev/%1 not auto-mounted — trying explicit mount…").arg(d));
        QVERIFY2(at > 0, qPrintable(r.out));
        QCOMPARE(lines[at + 1], QStringLiteral("  • mountDisk accepted: Volume(s) mounted successfully"));
        QCOMPARE(lines[at + 2], QStringLiteral("  • /dev/%1 → %2/Volumes/USB_DRIVE (after explicit mount)").arg(d, bay.dir()));
        QCOMPARE(filesBelow(bay.volumeFiles(d)), (QStringList{"a.txt", "sub/b.bin"}));
    }

    void volumeNeverAppears()
    {
        Bay bay;
        const QString x = bay.add("Dead", "4G", kMountFaults.split(' '));
        const QString y = bay.add("Fine", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeSmallSource(src);

        const BatchResult r = runJob(bay, src.path(), {x, y});
        QCOMPARE(r.exitCode, 1);
        const QStringList lines = r.lines();
        qsizetype at = indexOfLine(lines, QStringLiteral("  • /dev/%1 not auto-mounted — trying explicit mount…").arg(x));
        QVERIFY2(at > 0, qPrintable(r.out));
        QVERIFY(lines[++at].startsWith(QStringLiteral("  • mountDisk failed: Volume on %1s2 failed to mount").arg(x)));
        at = indexOfLine(lines, QStringLiteral("❌ /dev/%1 did not remount. What the system sees:").arg(x), at);
        QVERIFY2(at > 0, qPrintable(r.out));
        QCOMPARE(lines[at + 1], QStringLiteral("  /dev/%1s1: fs=msdos name='EFI' mounted=NO").arg(x));
        QCOMPARE(lines[at + 2], QStringLiteral("  /dev/%1s2: fs=exfat name='USB_DRIVE' mounted=NO").arg(x));
        // The later drive is still resolved before the summary.
        QCOMPARE(lines.mid(at + 3).filter(QStringLiteral("→")),
                 QStringList{QStringLiteral("  • /dev/%1 → %2/Volumes/USB_DRIVE").arg(y, bay.dir())});
        const QStringList log = withoutDriveLines(lines);
        QCOMPARE(log.mid(log.size() - 4),
                 (QStringList{QStringLiteral("❌ 1 drive(s) erased OK but would not remount (/dev/%1). Nothing was copied.").arg(x),
                              "Try: unplug/replug the hub, then run again — or mount the missing drive(s) in your disk "
                              "manager and re-run (already-formatted drives are reused).",
                              "Status: 0%  •  Failed.", "Outcome: failed"}));
        QCOMPARE(filesBelow(bay.volumeFiles(y)), QStringList());
    }

    // A volume with the batch's label and filesystem on some other drive is
    // never taken for a drive whose own volume does not come.
    void lookAlikeVolumeElsewhere_data()
    {
        QTest::addColumn<bool>("otherIsInBatch");
        QTest::addRow("a stick nobody picked") << false;
        QTest::addRow("another drive of the batch") << true;
    }
    void lookAlikeVolumeElsewhere()
    {
        QFETCH(bool, otherIsInBatch);
        Bay bay;
        const QString x = bay.add("Dead", "4G", kMountFaults.split(' '));
        const QString other = otherIsInBatch ? bay.add("Fine", "4G", {"--mount-delay", "0.2"})
                                             : bay.add("Bystander", "4G", {"--volume", "USB_DRIVE", "--fs", "exfat"});
        if (!otherIsInBatch)
            writeText(bay.volumeFiles(other) + QStringLiteral("/family-photos.jpg"), "precious");
        QTemporaryDir src;
        writeSmallSource(src);

        const BatchResult r = runJob(bay, src.path(), otherIsInBatch ? QStringList{x, other} : QStringList{x});
        QCOMPARE(r.exitCode, 1);
        const QStringList arrows = r.lines().filter(QStringLiteral("→"));
        QCOMPARE(arrows, otherIsInBatch ? QStringList{QStringLiteral("  • /dev/%1 → %2").arg(other, bay.mountPoint(other))}
                                        : QStringList());
        QVERIFY(r.lines().contains(
            QStringLiteral("❌ 1 drive(s) erased OK but would not remount (/dev/%1). Nothing was copied.").arg(x)));
        QCOMPARE(bay.volumeName(other), QStringLiteral("USB_DRIVE"));
        QCOMPARE(filesBelow(bay.volumeFiles(other)),
                 otherIsInBatch ? QStringList() : QStringList{QStringLiteral("family-photos.jpg")});
    }

    // A fresh volume of another filesystem is not the volume the erase was
    // asked for: it is never taken as the drive's, and nothing is copied.
    void wrongFilesystemIsNeverTaken()
    {
        Bay bay;
        const QString y = bay.add("Good", "4G", {"--mount-delay", "0.2"});
        const QString x = bay.add("Odd", "4G", {"--mount-delay", "0.2", "--fs-after-erase", "hfs"});
        const QString z = bay.add("Later", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeSmallSource(src);

        const BatchResult r = runJob(bay, src.path(), {y, x, z});
        QCOMPARE(r.exitCode, 1);
        const QStringList lines = r.lines();
        QVERIFY2(lines.contains(QStringLiteral("  • /dev/%1 → %2").arg(y, bay.mountPoint(y))), qPrintable(r.out));
        QVERIFY2(lines.contains(QStringLiteral("❌ /dev/%1 did not remount. What the system sees:").arg(x)), qPrintable(r.out));
        QVERIFY2(lines.contains(QStringLiteral("❌ 1 drive(s) erased OK but would not remount (/dev/%1). Nothing was copied.").arg(x)),
                 qPrintable(r.out));
        QVERIFY(!r.out.contains(QStringLiteral("Verifying")));
        for (const QString &d : {y, x, z})
            QCOMPARE(filesBelow(bay.volumeFiles(d)), QStringList());
    }

    // The copy stops before the next file once one drive failed; the other
    // drive still finishes the file that failed. The failure: a folder stands
    // where one drive's file goes (put there while a stand-in for the disk
    // utility holds the verification), and a folder is never removed to make
    // room. A path longer than the system's limit below a mount point still
    // copies: every folder is opened on its own.
    void copyFailsOnOneOfTwo()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        const QString b = bay.add("B", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        const QString shortMount = bay.dir() + QStringLiteral("/Volumes/USB_DRIVE");
        const QString longRel = pathOfLength(4100 - int(shortMount.toUtf8().size()));
        QVERIFY(src.filePath(longRel).toUtf8().size() < 4095);
        writeFile(src.filePath(longRel), 5000);
        for (const char *name : {"a.txt", "b.txt", "m.txt", "y.txt", "z.txt"})
            writeFile(src.filePath(QLatin1String(name)), 300);

        // Every verification read of a mounted volume waits until released.
        ToolShim gate(bay, QStringLiteral("info -plist /*"));

        CopyEngine engine;
        engine.setTimeScale(0.05);
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {a, b}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(gate.heldPid() != 0, 60000);
        const QString bad = b;
        const QString good = a;
        writeText(bay.mountPoint(bad) + QStringLiteral("/m.txt/kept.txt"), "already here");
        gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);

        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        const QStringList lines = engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const qsizetype at = indexOfLine(lines, QStringLiteral("❌ Copy failed:"));
        QVERIFY2(at > 0, qPrintable(engine.logText()));
        QCOMPARE(lines.mid(at + 1), QStringList{QStringLiteral("m.txt: Could not replace %1/m.txt: %2")
                                                    .arg(bay.mountPoint(bad), QString::fromLocal8Bit(std::strerror(EISDIR)))});
        QVERIFY(!engine.logText().contains(QStringLiteral("🏁")));

        // Nothing ejected; who has what follows the index order.
        QStringList before;
        for (const auto &f : DiskService::indexFiles(src.path()).files) {
            if (f.rel == QLatin1String("m.txt"))
                break;
            before << f.rel;
        }
        QStringList onGood = before + QStringList{"m.txt"};
        QStringList onBad = before + QStringList{"m.txt/kept.txt"};
        onGood.sort();
        onBad.sort();
        QCOMPARE(filesBelow(bay.mountPoint(good)), onGood);
        QCOMPARE(filesBelow(bay.mountPoint(bad)), onBad);
        for (const QString &rel : before) {
            QVERIFY(sameContent(src.filePath(rel), bay.mountPoint(good) + QLatin1Char('/') + rel));
            QVERIFY(sameContent(src.filePath(rel), bay.mountPoint(bad) + QLatin1Char('/') + rel));
        }
    }

    void elevenFailuresReportTen()
    {
        Bay bay;
        QStringList disks;
        for (int i = 0; i < 11; ++i)
            disks << bay.add(QStringLiteral("S%1").arg(i), "1G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        // Larger than the runner may write: every drive fails on it alike.
        const QString rel = QStringLiteral("big.bin");
        writeFile(src.filePath(rel), 2 << 20);

        QProcess p;
        p.setProcessEnvironment(environmentFor(bay));
        p.setChildProcessModifier([] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit small{1 << 20, 1 << 20};
            ::setrlimit(RLIMIT_FSIZE, &small);
        });
        QStringList args{"--source", src.path(), "--time-scale", "0.05", "--no-probe"};
        for (const QString &d : disks)
            args << "--disk" << d;
        p.start(batchProgram(), args);
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitCode(), 1);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        BatchResult result;
        result.out = out;
        const QStringList all = result.lines();
        const QStringList lines = withoutDriveLines(all);
        const qsizetype at = indexOfLine(lines, QStringLiteral("❌ Copy failed:"));
        QVERIFY2(at > 0, qPrintable(out));
        QCOMPARE(lines.size(), at + 1 + 10 + 2); // ten entries, the status, the outcome
        QCOMPARE(all.size() - lines.size(), 11); // and a line for every drive
        for (qsizetype i = at + 1; i <= at + 10; ++i)
            QVERIFY2(lines[i].startsWith(rel + QStringLiteral(": Could not write ")), qPrintable(lines[i]));
    }

    void driveThatWillNotEject()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        const QString b = bay.add("B", "4G", {"--mount-delay", "0.2", "--eject-busy", "always"});
        const QString c = bay.add("C", "4G", {"--mount-delay", "0.2", "--eject-busy", "2"});
        QTemporaryDir src;
        writeSmallSource(src);

        const BatchResult r = runJob(bay, src.path(), {a, b, c});
        QVERIFY2(r.exitCode == 3, qPrintable(r.out));
        QStringList lines = r.lines();
        const qsizetype at = indexOfLine(lines, QStringLiteral("🔌 Ejecting drives — safe to remove once each reports back…"));
        QVERIFY2(at > 0, qPrintable(r.out));
        QStringList ejects = lines.mid(at + 1, 3);
        ejects.sort();
        QStringList expected{
            QStringLiteral("  ✅ /dev/%1 ejected (diskutil eject %1) — safe to remove.").arg(a),
            QStringLiteral("  ⚠️ /dev/%1 would NOT eject — eject it in your file manager before pulling it.").arg(b),
            QStringLiteral("  ✅ /dev/%1 ejected (diskutil unmountDisk %1) — safe to remove.").arg(c),
        };
        expected.sort();
        QCOMPARE(ejects, expected);
        QCOMPARE(lines.mid(at + 4),
                 (QStringList{"⚠️ Copy complete, but 1 drive(s) stayed attached. Eject them in your file manager before removing.",
                              "Status: 100%  •  Done, with drives still attached.", QStringLiteral("Drive /dev/%1: verified").arg(a),
                              QStringLiteral("Drive /dev/%1: verified, still attached").arg(b),
                              QStringLiteral("Drive /dev/%1: verified").arg(c), QStringLiteral("Outcome: ejectIncomplete %1").arg(b)}));
        QVERIFY(!r.out.contains(QStringLiteral("🎉")));
        // The stuck drive is still there, mounted and complete.
        QCOMPARE(bay.drive(b).value(QStringLiteral("plugged")).toBool(), true);
        QVERIFY(!bay.mountPoint(b).isEmpty());
        for (const QString &d : {a, b, c})
            QCOMPARE(filesBelow(bay.volumeFiles(d)), (QStringList{"a.txt", "sub/b.bin"}));
    }

    // An eject the disk service answers only past its limit (busy with another
    // stick's writeback) is judged by what sits under the drive's name then:
    // a drive gone left (ejected late, or pulled), one still there would not
    // eject; neither is "no longer the drive that was picked".
    void anUnansweredEjectIsJudgedByTheDrive_data()
    {
        QTest::addColumn<bool>("leaves");
        QTest::addColumn<QString>("line"); // {0}: the drive
        QTest::addRow("it leaves meanwhile")
            << true << "  ⚠️ /dev/{0} left the system after its eject went unanswered — it was ejected late or pulled out.";
        QTest::addRow("it stays") << false << "  ⚠️ /dev/{0} would NOT eject — eject it in your file manager before pulling it.";
    }
    void anUnansweredEjectIsJudgedByTheDrive()
    {
        QFETCH(bool, leaves);
        QFETCH(QString, line);
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeSmallSource(src);
        const ToolShim tool(bay, QStringLiteral("eject*|unmountDisk*"));
        CopyEngine engine;
        engine.setTimeScale(0.05); // each eject attempt gets the 5 s floor
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {a}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(tool.heldPid() != 0, 120000);
        if (leaves)
            bay.tool("unplug", {a});
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 120000);
        const QString log = engine.logText();
        QVERIFY2(log.split(QLatin1Char('\n')).contains(QString(line).replace(QStringLiteral("{0}"), a)), qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("no longer the drive that was picked")), qPrintable(log));
        QCOMPARE(engine.lastReport().drives.value(0).eject, leaves ? DriveReport::Eject::Ejected : DriveReport::Eject::Attached);
    }

    // Every stick is flushed through its own held volume, and that answer is
    // its verdict. The device error a failing stick gives cannot be made on
    // this machine, so one flush answers as syncfs does then (EIO); the other
    // is the real flush.
    void flushFailsOnOneOfTwo()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        const QString b = bay.add("B", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeSmallSource(src);
        const ToolShim tool(bay); // the disk tool for this process, on this bay

        CopyEngine engine;
        engine.setTimeScale(0.05);
        engine.setVolumeFlusher([&, b](const QString &disk, const DiskService::VolumeRoot &root) -> std::optional<QString> {
            if (!root.stillAtMountPoint())
                return QStringLiteral("not the verified volume");
            if (disk == b)
                return QString::fromLocal8Bit(std::strerror(EIO));
            return root.flush();
        });
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {a, b}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 120000);

        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        const QStringList lines = engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QString failed = QStringLiteral("❌ /dev/%1: flushing %2 failed (Input/output error) — the data may not be on the drive.")
                                   .arg(b, bay.mountPoint(b));
        QVERIFY2(lines.contains(failed), qPrintable(engine.logText()));
        QVERIFY(lines.contains(QStringLiteral("  ✅ /dev/%1 ejected (diskutil eject %1) — safe to remove.").arg(a)));
        QCOMPARE(lines.last(), QStringLiteral("❌ 1 drive(s) could not be flushed; copy them again."));
        QCOMPARE(engine.safeNodes(), QStringList{a});
        // The stick whose data may be missing stays attached and mounted, as it is.
        QVERIFY(!engine.logText().contains(QStringLiteral("/dev/%1 ejected").arg(b)));
        QVERIFY(!bay.mountPoint(b).isEmpty());
    }

    // Each stick is flushed through its own volume: the job never runs the
    // machine-wide sync, which waits for every other disk's unwritten data
    // and may stall on some unrelated mount.
    void noMachineWideSync()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeSmallSource(src);
        const ToolShim tool(bay); // the disk tool for this process, on this bay
        QTemporaryDir bin;
        const QString ran = bin.filePath(QStringLiteral("sync-ran"));
        writeText(bin.filePath(QStringLiteral("sync")), "#!/bin/sh\ntouch '" + ran.toUtf8() + "'\nexec sleep 100000\n");
        QVERIFY(QFile::setPermissions(bin.filePath(QStringLiteral("sync")), QFile::ReadOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);

        CopyEngine engine;
        engine.setTimeScale(0.05);
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {a}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 120000);
        qputenv("PATH", path);

        QCOMPARE(outcome->kind(), JobOutcome::Success);
        QVERIFY(!QFileInfo::exists(ran));
        QVERIFY(engine.logText().contains(QStringLiteral("  ✅ /dev/%1 ejected").arg(a)));
    }
};

QTEST_GUILESS_MAIN(TestE2eFaults)
#include "tst_e2e_faults.moc"
