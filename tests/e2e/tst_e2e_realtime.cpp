// One whole job with the production timing: six one-second settle steps,
// two-second polls, the full remount windows.

#include "E2eKit.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace E2e;

// Runs the headless batch program once, from source folder to ejected stick, without the shortened
// clock other end-to-end tests use. A bay supplies one simulated 4G stick and a temporary folder
// supplies the payload. The run's exit status, duration, progress and log are checked first, then
// the state the bay holds for the stick afterwards. The bay must outlive the run, because those
// last checks read the stick's files from it.
class TestE2eRealTime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fat32JobWithProductionTiming()
    {
        Bay bay;
        QVERIFY(bay.isValid());
        const QString d = bay.add(QStringLiteral("Stick"), QStringLiteral("4G")); // mounts 1 s after its erase
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("docs/guide.pdf")), 2 * 1024 * 1024);
        // The dot name makes this file hidden, so indexing must skip it: the payload stays at one
        // file, and the final listing must not show it.
        writeText(src.filePath(QStringLiteral(".hidden")), "no");

        QElapsedTimer clock;
        clock.start();
        // No --time-scale is passed, which keeps the waits at full length. The label has outer and
        // inner spaces and lower case, so FAT32 has to change it: " Team 2024 " becomes
        // "TEAM2024".
        const BatchResult r =
            runBatch(bay, {"--source", src.path(), "--label", " Team 2024 ", "--filesystem", "fat32", "--disk", d});
        const qint64 ms = clock.elapsed();
        // Checked before the duration, so a job that failed early shows its output instead of only
        // a short time.
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        // The settle alone is six seconds; nothing was shortened.
        QVERIFY2(ms >= 6000, qPrintable(QString::number(ms)));

        const QString mount = bay.dir() + QStringLiteral("/Volumes/TEAM2024");
        // The waits reach the terminal too, as progress lines between the log's.
        QVERIFY2(r.progress().contains(QStringLiteral("Progress: 2% · Waiting for drives to remount…")), qPrintable(r.out));
        // The whole list is compared, so a missing, extra or reordered line fails. Sizes are
        // counted in units of 1024: 4G is 4,000,000,000 bytes, and divided by 1024³ that gives 3.7
        // GB.
        QCOMPARE(r.lines(), (QStringList{
                                QStringLiteral("Label ' Team 2024 ' becomes 'TEAM2024' on FAT32 (no spaces, upper case)."),
                                QStringLiteral("📦 Indexing files (skipping hidden)…"),
                                QStringLiteral("Payload: 2 MB across 1 files."),
                                QStringLiteral("💾 Payload fits on all 1 target(s) (smallest usable: 3.7 GB)."),
                                // The capacity check, on by default, before anything is erased.
                                QStringLiteral("🔬 Checking that every stick holds what it claims…"),
                                QStringLiteral("  ✅ /dev/%1 holds what it claims (3.7 GB).").arg(d),
                                QStringLiteral("🧹 Erasing partitions and re-formatting 1 drive(s) as MS-DOS (FAT32) 'TEAM2024'…"),
                                QStringLiteral("  • Erasing /dev/%1…").arg(d),
                                QStringLiteral("  ✅ /dev/%1 erased + formatted MS-DOS (FAT32) 'TEAM2024'.").arg(d),
                                QStringLiteral("  • /dev/%1 → %2").arg(d, mount),
                                QStringLiteral("🔎 Verifying fresh MS-DOS (FAT32) volumes…"),
                                QStringLiteral("  ✅ /dev/%1 verified MS-DOS (FAT32).").arg(d),
                                QStringLiteral("Copying 2 MB across 1 files…"),
                                QStringLiteral("🏁 Copy done. Flushing caches (sync)…"),
                                QStringLiteral("🔎 Reading every file back from 1 drive(s) — from the sticks, not from memory…"),
                                QStringLiteral("  ✅ /dev/%1 read back — all 1 file(s) match.").arg(d),
                                QStringLiteral("✅ Read-back passed on all 1 drive(s)."),
                                QStringLiteral("🔌 Ejecting drives — safe to remove once each reports back…"),
                                QStringLiteral("  ✅ /dev/%1 ejected (diskutil eject %1) — safe to remove.").arg(d),
                                QStringLiteral("🎉 Success! 1 drive(s) formatted 'TEAM2024', copied, and ejected — safe to remove."),
                                QStringLiteral("Status: 100%  •  Done."),
                                QStringLiteral("Drive /dev/%1: verified").arg(d),
                                QStringLiteral("Outcome: success"),
                            }));
        // The eject leaves the stick unplugged in the bay, yet its files can still be read through
        // volumeFiles().
        QCOMPARE(bay.drive(d).value(QStringLiteral("plugged")).toBool(), false);
        QCOMPARE(filesBelow(bay.volumeFiles(d)), QStringList{QStringLiteral("docs/guide.pdf")});
        QVERIFY(sameContent(src.filePath(QStringLiteral("docs/guide.pdf")),
                            bay.volumeFiles(d) + QStringLiteral("/docs/guide.pdf")));
    }
};

// The test needs only a core application, with no display. The moc include below is required
// because the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(TestE2eRealTime)
#include "tst_e2e_realtime.moc"
