// A stick swapped for another after it was picked: whatever takes its name is
// never erased, whether the swap comes during the pre-flight or as the disk
// tool is about to write. The job tells the disk tool the source and the
// identity it expects, whoever started the job.

#include "CopyEngine.h"
#include "DiskService.h"
#include "E2eKit.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace E2e;

namespace {

const QString kKeep = QStringLiteral("KEEP");
const QString kMarker = QStringLiteral("keep.txt");

QString addKeptDrive(Bay &bay, const QString &media, const QString &size)
{
    const QString id = bay.add(media, size, {"--volume", kKeep, "--fs", "exfat"});
    if (!id.isEmpty())
        writeText(bay.volumeFiles(id) + QLatin1Char('/') + kMarker, "still here");
    return id;
}

// What someone swapping sticks does, as a shell command for the tool stand-in.
QString replaceCommand(const Bay &bay, const QString &id)
{
    return QStringLiteral("'%1/quillmere-bay' replace '%2' %3 --media 'Family Backup' --size 2T --volume BACKUP")
        .arg(libexecDir(), bay.dir(), id);
}

// The drives with these identifiers as a scan lists them, the way the window
// and quillmere-batch pick them.
QList<USBDrive> pick(const QStringList &ids)
{
    QList<USBDrive> out;
    for (const USBDrive &d : DiskService::scanDrives()) {
        if (ids.contains(d.node))
            out.append(d);
    }
    return out;
}

struct JobRun {
    std::optional<JobOutcome> outcome;
    QStringList lines;
};

// What a person pulling the picked stick and plugging their backup disk does:
// the disk takes the freed name, and holds a file of its own.
QString swapForBackupCommand(const Bay &bay, const QString &id)
{
    return replaceCommand(bay, id)
        + QStringLiteral(" >/dev/null && printf 'my tax records' > \"$('%1/quillmere-bay' where '%2' %3)/README.txt\"")
              .arg(libexecDir(), bay.dir(), id);
}

// A whole job on the drives picked, in this process: quillmere-batch puts its
// own tools first on PATH, past the stand-in. `beforeReadBack` runs on the
// job's thread right after each drive's flush.
JobRun runJob(const QString &src, const QList<USBDrive> &picked, bool readBack = true,
              const std::function<void(const QString &disk)> &afterFlush = {}, BatchReport *report = nullptr)
{
    CopyEngine engine;
    engine.setTimeScale(0.05);
    engine.setReadBack(readBack);
    if (afterFlush) {
        engine.setVolumeFlusher([afterFlush](const QString &disk, const DiskService::VolumeRoot &root) {
            auto flushed = root.flush();
            afterFlush(disk);
            return flushed;
        });
    }
    JobRun run;
    engine.setOnFinished([&](const JobOutcome &o) { run.outcome = o; });
    engine.startPicked(src, QStringLiteral("USB_DRIVE"), picked, TargetFilesystem::exFAT);
    QTest::qWaitFor([&] { return run.outcome.has_value(); }, 120000);
    run.lines = engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (report)
        *report = engine.lastReport();
    return run;
}

void checkNothingWritten(const Bay &bay, const QString &id, const JobRun &r, const BatchReport &report)
{
    QVERIFY(r.outcome);
    const QString log = r.lines.join(QLatin1Char('\n'));
    QVERIFY2(r.outcome->kind() != JobOutcome::Success, qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("— safe to remove.")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("/dev/%1 ejected").arg(id)), qPrintable(log));
    // The newcomer keeps its volume and its one file, byte for byte.
    QCOMPARE(bay.drive(id).value("media").toString(), QStringLiteral("Family Backup"));
    QCOMPARE(bay.volumeName(id), QStringLiteral("BACKUP"));
    QVERIFY2(!bay.mountPoint(id).isEmpty(), "the newcomer was unmounted or ejected");
    QCOMPARE(filesBelow(bay.volumeFiles(id)), QStringList{QStringLiteral("README.txt")});
    QFile readme(bay.volumeFiles(id) + QStringLiteral("/README.txt"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    QCOMPARE(readme.readAll(), QByteArray("my tax records"));
    QCOMPARE(report.drives.size(), 1);
    QVERIFY2(!report.drives.first().isSafe(), qPrintable(report.drives.first().detail));
    QCOMPARE(report.drives.first().media, QStringLiteral("Class Stick"));
}

} // namespace

class TestE2eIdentity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The swap comes at a moment of the job; the drive that took the name
    // keeps its volume, and so does every other drive of the batch.
    void swappedDriveIsNeverErased_data()
    {
        QTest::addColumn<QString>("swapAt");
        QTest::addColumn<QString>("expectedLine");
        QTest::addRow("during the pre-flight") << "list -plist {0}" << "Aborting — nothing was erased.";
        // Past the engine's last look: only the disk tool's own check stands.
        QTest::addRow("as the disk tool starts its erase") << "eraseDisk *{0}" << "";
    }
    void swappedDriveIsNeverErased()
    {
        QFETCH(QString, swapAt);
        QFETCH(QString, expectedLine);
        Bay bay;
        QVERIFY(bay.isValid());
        const QString picked = addKeptDrive(bay, QStringLiteral("Class Stick"), QStringLiteral("16G"));
        const QString other = addKeptDrive(bay, QStringLiteral("Other Stick"), QStringLiteral("8G"));
        QTemporaryDir src;
        writeText(src.filePath(QStringLiteral("a.txt")), "payload");

        ToolShim shim(bay);
        const QList<USBDrive> drives = pick({picked, other});
        QCOMPARE(drives.size(), 2);
        shim.onceOn(QString(swapAt).replace(QStringLiteral("{0}"), picked), replaceCommand(bay, picked));
        const JobRun r = runJob(src.path(), drives);
        QVERIFY(r.outcome);
        QCOMPARE(r.outcome->kind(), JobOutcome::Failure);
        const QStringList &lines = r.lines;
        const QString log = lines.join(QLatin1Char('\n'));
        QVERIFY2(shim.calls().contains(QStringLiteral("eraseDisk ExFAT USB_DRIVE GPT r") + other) == expectedLine.isEmpty(),
                 qPrintable(shim.calls().join(QLatin1Char('\n'))));
        const QString changed = QStringLiteral("❌ /dev/%1 is no longer the drive that was picked (picked: [Class Stick], "
                                               "14.9 GB; there now: [Family Backup], 1862.6 GB).")
                                    .arg(picked);
        QVERIFY2(std::any_of(lines.cbegin(), lines.cend(), [&](const QString &l) { return l.startsWith(changed); }),
                 qPrintable(log));

        // The drive there now was never written: its map is the one it came with.
        const QJsonObject now = bay.drive(picked);
        QCOMPARE(now.value("media").toString(), QStringLiteral("Family Backup"));
        QCOMPARE(now.value("scheme").toString(), QStringLiteral("FDisk_partition_scheme"));
        QCOMPARE(bay.volumeName(picked), QStringLiteral("BACKUP"));
        if (!expectedLine.isEmpty()) {
            QVERIFY2(lines.contains(expectedLine), qPrintable(log));
            QCOMPARE(bay.volumeName(other), kKeep);
            QCOMPARE(filesBelow(bay.volumeFiles(other)), QStringList{kMarker});
        } else {
            // The other drive's erase ran beside it; the log says it was erased, never that it is safe.
            QVERIFY2(std::any_of(lines.cbegin(), lines.cend(),
                                 [&](const QString &l) {
                                     return l.startsWith(QStringLiteral("  ⚠️ /dev/%1 was already erased").arg(other));
                                 }),
                     qPrintable(log));
            QVERIFY(!log.contains(QStringLiteral("safe to remove")));
        }
    }

    // After the erase, the picked stick is pulled and a backup disk holding a
    // file takes its name. At whatever moment that happens, the job writes,
    // mounts, unmounts and ejects nothing of the newcomer's, says which disk
    // is there now, and calls neither stick safe.
    void swappedAfterTheEraseIsNeverWritten_data()
    {
        QTest::addColumn<QString>("swapAt");    // a disk-tool call, "" for none
        QTest::addColumn<int>("skip");          // matching calls that go by first
        QTest::addColumn<QString>("afterFlush"); // "swap": swap right after the flush
        QTest::addColumn<bool>("readBack");
        QTest::addColumn<bool>("midCopy");      // swap once the first file has landed
        // The pre-flight looks for the source on the drive; the remount looks second.
        QTest::addRow("before the mount") << "list -plist {0}" << 1 << "" << true << false;
        // The verify reads the type and places the mount; the copy's last look is the third.
        QTest::addRow("between the verify and the copy") << "info -plist */Volumes/USB_DRIVE" << 2 << "" << true << false;
        QTest::addRow("in the middle of the copy") << "" << 0 << "" << true << true;
        QTest::addRow("before the read-back") << "" << 0 << "swap" << true << false;
        QTest::addRow("before the eject") << "" << 0 << "swap" << false << false;
    }
    void swappedAfterTheEraseIsNeverWritten()
    {
        QFETCH(QString, swapAt);
        QFETCH(int, skip);
        QFETCH(QString, afterFlush);
        QFETCH(bool, readBack);
        QFETCH(bool, midCopy);
        Bay bay;
        QVERIFY(bay.isValid());
        const QString picked = bay.add(QStringLiteral("Class Stick"), QStringLiteral("16G"), {"--mount-delay", "0.2"});
        QTemporaryDir src;
        // Enough files that a swap can land between two of them.
        for (int i = 0; i < (midCopy ? 400 : 3); ++i)
            writeFile(src.filePath(QStringLiteral("f%1.bin").arg(i, 3, 10, QLatin1Char('0'))), 256 * 1024);

        ToolShim shim(bay);
        const QList<USBDrive> drives = pick({picked});
        QCOMPARE(drives.size(), 1);
        const QString swap = swapForBackupCommand(bay, picked);
        if (!swapAt.isEmpty())
            shim.onceOn(QString(swapAt).replace(QStringLiteral("{0}"), picked), swap, skip);
        std::atomic<bool> swapped{false};
        const auto swapNow = [&] {
            if (!swapped.exchange(true))
                QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), swap});
        };
        std::function<void(const QString &)> onFlush;
        if (afterFlush == u"swap")
            onFlush = [&](const QString &) { swapNow(); };
        if (midCopy) {
            // Watches the fresh volume from another thread and swaps once a file is there.
            std::thread watcher([&] {
                const QDeadlineTimer deadline(60000);
                while (!deadline.hasExpired()) {
                    const QString files = bay.volumeFiles(picked);
                    if (!files.isEmpty() && QFileInfo::exists(files + QStringLiteral("/f000.bin"))) {
                        swapNow();
                        return;
                    }
                    QThread::msleep(1);
                }
            });
            BatchReport report;
            const JobRun r = runJob(src.path(), drives, readBack, onFlush, &report);
            watcher.join();
            checkNothingWritten(bay, picked, r, report);
            return;
        }
        BatchReport report;
        const JobRun r = runJob(src.path(), drives, readBack, onFlush, &report);
        QVERIFY(swapped || shim.fired());
        checkNothingWritten(bay, picked, r, report);
        const QString log = r.lines.join(QLatin1Char('\n'));
        const QString changed = QStringLiteral("❌ /dev/%1 is no longer the drive that was picked (picked: [Class Stick], "
                                               "14.9 GB; there now: [Family Backup], 1862.6 GB).")
                                    .arg(picked);
        QVERIFY2(std::any_of(r.lines.cbegin(), r.lines.cend(), [&](const QString &l) { return l.startsWith(changed); }),
                 qPrintable(log));
        // Nothing the tool was asked to change named the newcomer after the swap.
        const QStringList calls = shim.calls();
        for (const QString &call : calls) {
            for (const QString &verb : {QStringLiteral("mountDisk"), QStringLiteral("unmountDisk"), QStringLiteral("eject")})
                QVERIFY2(!call.startsWith(verb), qPrintable(call));
        }
    }

    // Every erase is told the source and the identity picked by the engine
    // itself, so the window's jobs and quillmere-batch's get them alike.
    void eraseIsToldSourceAndIdentity()
    {
        Bay bay;
        QVERIFY(bay.isValid());
        const QString id = bay.add(QStringLiteral("Stick"), QStringLiteral("8G"));
        QTemporaryDir src;
        writeText(src.filePath(QStringLiteral("a.txt")), "payload");
        ToolShim shim(bay);
        const JobRun r = runJob(src.path(), pick({id}));
        QVERIFY(r.outcome);
        QVERIFY2(r.outcome->kind() == JobOutcome::Success, qPrintable(r.lines.join(QLatin1Char('\n'))));

        const QList<ToolShim::Told> told = shim.told();
        QVERIFY(!told.isEmpty());
        QCOMPARE(told.first().words, QStringLiteral("list -plist external physical"));
        QCOMPARE(told.first().source, QString()); // the pick, before any job
        const auto erase = std::find_if(told.cbegin(), told.cend(),
                                        [](const ToolShim::Told &t) { return t.words.startsWith(u"eraseDisk"); });
        QVERIFY(erase != told.cend());
        QCOMPARE(erase->source, QFileInfo(src.path()).canonicalFilePath());
        QCOMPARE(erase->identity, QStringLiteral("bay attachment %1, Stick, 8000000000 bytes")
                                      .arg(bay.drive(id).value("attachment").toInteger()));
    }
};

QTEST_GUILESS_MAIN(TestE2eIdentity)
#include "tst_e2e_identity.moc"
