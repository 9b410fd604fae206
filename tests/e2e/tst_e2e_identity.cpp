// A stick swapped for another after it was picked: whatever takes its name is
// never erased, whether the swap comes during the pre-flight or as the disk
// tool is about to write. The job tells the disk tool the source and the
// identity it expects, whoever started the job.

#include "CopyEngine.h"
#include "DiskService.h"
#include "E2eKit.h"

#include <QFileInfo>
#include <QtTest>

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

// A whole job on the drives picked, in this process: quillmere-batch puts its
// own tools first on PATH, past the stand-in.
JobRun runJob(const QString &src, const QList<USBDrive> &picked)
{
    CopyEngine engine;
    engine.setTimeScale(0.05);
    JobRun run;
    engine.setOnFinished([&](const JobOutcome &o) { run.outcome = o; });
    engine.startPicked(src, QStringLiteral("USB_DRIVE"), picked, TargetFilesystem::exFAT);
    QTest::qWaitFor([&] { return run.outcome.has_value(); }, 120000);
    run.lines = engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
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
