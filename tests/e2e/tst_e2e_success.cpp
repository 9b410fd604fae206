// A whole batch to three drives through quillmere-batch, line by line and
// byte by byte.

#include "E2eKit.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

using namespace E2e;

// Both tests start quillmere-batch through runBatch on a Bay and judge it twice: by the lines it
// printed, then by what the volumes hold afterwards.
class TestE2eSuccess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The output is walked with one cursor, `at`: each block is compared, then `at` moves past it,
    // so a line added to the program's output has to be added here at the same place. Blocks whose
    // lines follow the order in which drives finish are sorted before the comparison, the others
    // are compared as they stand.
    void threeDrivesEndToEnd()
    {
        Bay bay;
        QVERIFY(bay.isValid());
        // The first drive arrives with an old volume and a file on it.
        const QString a = bay.add(QStringLiteral("Stick A"), QStringLiteral("16G"),
                                  {"--volume", "OLDSTUFF", "--fs", "msdos", "--mount-delay", "0.2"});
        const QString b = bay.add(QStringLiteral("Stick B"), QStringLiteral("8G"), {"--mount-delay", "0.2"});
        const QString c = bay.add(QStringLiteral("Stick C"), QStringLiteral("32G"), {"--mount-delay", "0.2"});
        QVERIFY(!a.isEmpty() && !b.isEmpty() && !c.isEmpty());
        // Written before the run, so the exact file list at the end would show it if the erase had
        // left it in place.
        writeText(bay.mountPoint(a) + QStringLiteral("/old-report.doc"), "old");

        QTemporaryDir src;
        // Compared as a list with what filesBelow returns, so the order counts: README.txt stands
        // before empty.txt because capitals sort first.
        const QStringList visible{
            QStringLiteral("README.txt"),     QStringLiteral("empty.txt"),     QStringLiteral("slides/day1.pdf"),
            QStringLiteral("slides/deep/day2.pdf"), QStringLiteral("video/clip.mp4"),
        };
        // The sizes add up to 25 + 0 + 3000000 + 1500000 + 33554433 = 38054458 bytes. Divided by
        // 1048576 that is 36.29, hence the "36 MB across 5 files" expected below. Changing a size
        // here can change both payload lines.
        writeText(src.filePath(QStringLiteral("README.txt")), "Welcome to the workshop.\n"); // 25 bytes
        writeFile(src.filePath(QStringLiteral("empty.txt")), 0);
        writeFile(src.filePath(QStringLiteral("slides/day1.pdf")), 3000000);
        writeFile(src.filePath(QStringLiteral("slides/deep/day2.pdf")), 1500000);
        writeFile(src.filePath(QStringLiteral("video/clip.mp4")), 33554433); // one chunk and a byte
        // Three ways to be hidden: a dot file at the top, a plain name inside a dot folder, and a
        // dot file in a visible folder. None may count towards the 5 files or reach a drive.
        writeText(src.filePath(QStringLiteral(".DS_Store")), "x");
        writeText(src.filePath(QStringLiteral(".git/config")), "[core]\n");
        writeText(src.filePath(QStringLiteral("slides/.notes.txt")), "secret");

        // The third drive is passed as /dev/<id>, the others by bare id. The expected lines carry
        // a single /dev/ for each, so both spellings have to end up as the same id.
        const BatchResult r = runBatch(bay, {"--source", src.path(), "--label", "  Work Shop! ", "--filesystem",
                                             "exFAT", "--disk", a, "--disk", b, "--disk", "/dev/" + c,
                                             "--time-scale", "0.05"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));

        // Same order as the --disk arguments; the blocks that are not sorted below rely on it.
        const QStringList disks{a, b, c};
        QStringList expected{
            // What was typed is not what the volumes get: said before anything else.
            QStringLiteral("Label '  Work Shop! ' becomes 'WorkShop' on ExFAT (no spaces, letters, digits, _ and - only)."),
            QStringLiteral("📦 Indexing files (skipping hidden)…"),
            QStringLiteral("Payload: 36 MB across 5 files."),
            QStringLiteral("💾 Payload fits on all 3 target(s) (smallest usable: 7.4 GB)."),
            QStringLiteral("🔬 Checking that every stick holds what it claims…"),
        };
        // The capacity check's lines come in drive order.
        const QStringList sizes{QStringLiteral("14.9 GB"), QStringLiteral("7.5 GB"), QStringLiteral("29.8 GB")};
        // `sizes` runs parallel to `disks`. The figures are in units of 1024^3 bytes: 16, 8 and 32
        // billion bytes give 14.90, 7.45 and 29.80, shown as 14.9, 7.5 and 29.8.
        for (qsizetype i = 0; i < disks.size(); ++i)
            expected << QStringLiteral("  ✅ /dev/%1 holds what it claims (%2).").arg(disks[i], sizes[i]);
        // All three start lines come before the first result line, and the results keep drive
        // order.
        expected << QStringLiteral("🧹 Erasing partitions and re-formatting 3 drive(s) as ExFAT 'WorkShop'…");
        for (const QString &d : disks)
            expected << QStringLiteral("  • Erasing /dev/%1…").arg(d);
        for (const QString &d : disks)
            expected << QStringLiteral("  ✅ /dev/%1 erased + formatted ExFAT 'WorkShop'.").arg(d);
        const QStringList lines = r.lines();
        // The 24 lines after `expected` are 3 mount points, 7 from the verifying headline to the
        // read-back headline, 3 read-backs, 2 headlines, 3 ejects and 6 closing lines. Checking
        // the count first also keeps the lines[at] access below within the list.
        QVERIFY2(lines.size() == expected.size() + 24, qPrintable(r.out));
        QCOMPARE(lines.mid(0, expected.size()), expected);

        // Mount points: one each, all different, under the bay's volume folder.
        qsizetype at = expected.size();
        QStringList mounts;
        for (const QString &d : disks) {
            const QString prefix = QStringLiteral("  • /dev/%1 → ").arg(d);
            QVERIFY2(lines[at].startsWith(prefix), qPrintable(lines[at]));
            mounts << lines[at++].mid(prefix.size());
            // The three volumes share one label but cannot share one folder, so the label is only
            // required as the start of the folder name.
            QVERIFY(mounts.last().startsWith(bay.dir() + QStringLiteral("/Volumes/WorkShop")));
        }
        // A set drops duplicates: fewer than 3 entries would mean two drives reported the same
        // mount point.
        QCOMPARE(QSet<QString>(mounts.cbegin(), mounts.cend()).size(), 3);

        QStringList rest{QStringLiteral("🔎 Verifying fresh ExFAT volumes…")};
        for (const QString &d : disks)
            rest << QStringLiteral("  ✅ /dev/%1 verified ExFAT.").arg(d);
        // The payload is counted once, not once per drive: 36 MB, not three times that.
        rest << QStringLiteral("Copying 36 MB across 5 files…") << QStringLiteral("🏁 Copy done. Flushing caches (sync)…")
             << QStringLiteral("🔎 Reading every file back from 3 drive(s) — from the sticks, not from memory…");
        QCOMPARE(lines.mid(at, rest.size()), rest);
        at += rest.size();

        // Read-back lines too come in the order the drives finish.
        QStringList readBacks = lines.mid(at, 3);
        // Sorting both sides leaves the finishing order open but still demands exactly one line
        // for each drive.
        readBacks.sort();
        QStringList expectedReadBacks;
        for (const QString &d : disks)
            expectedReadBacks << QStringLiteral("  ✅ /dev/%1 read back — all 5 file(s) match.").arg(d);
        expectedReadBacks.sort();
        QCOMPARE(readBacks, expectedReadBacks);
        at += 3;
        QCOMPARE(lines.mid(at, 2), (QStringList{QStringLiteral("✅ Read-back passed on all 3 drive(s)."),
                                               QStringLiteral("🔌 Ejecting drives — safe to remove once each reports back…")}));
        at += 2;

        // Eject lines come in the order the drives finish.
        QStringList ejects = lines.mid(at, 3);
        ejects.sort();
        // The pattern holds %1 twice, and one arg() call fills both places.
        QStringList expectedEjects;
        for (const QString &d : disks)
            expectedEjects << QStringLiteral("  ✅ /dev/%1 ejected (diskutil eject %1) — safe to remove.").arg(d);
        expectedEjects.sort();
        QCOMPARE(ejects, expectedEjects);
        at += 3;
        // mid() without a length takes everything to the end, so a stray line after the outcome
        // fails here.
        QCOMPARE(lines.mid(at), (QStringList{
                                    QStringLiteral("🎉 Success! 3 drive(s) formatted 'WorkShop', copied, and ejected — safe to remove."),
                                    QStringLiteral("Status: 100%  •  Done."),
                                    QStringLiteral("Drive /dev/%1: verified").arg(a),
                                    QStringLiteral("Drive /dev/%1: verified").arg(b),
                                    QStringLiteral("Drive /dev/%1: verified").arg(c),
                                    QStringLiteral("Outcome: success"),
                                }));

        // Each drive: ejected, named, holding exactly the visible files, byte for byte.
        for (const QString &d : disks) {
            QCOMPARE(bay.drive(d).value(QStringLiteral("plugged")).toBool(), false);
            QCOMPARE(bay.volumeName(d), QStringLiteral("WorkShop"));
            // The drive is unplugged by now, so its files are looked up through the bay and not
            // through the mount points collected above.
            const QString files = bay.volumeFiles(d);
            // An exact match rules out the old report, the hidden files and anything the job might
            // leave behind.
            QCOMPARE(filesBelow(files), visible);
            for (const QString &rel : visible)
                QVERIFY2(sameContent(src.filePath(rel), files + QLatin1Char('/') + rel), qPrintable(d + ": " + rel));
        }
    }

    // The label the drive gets is the one the wizard previews, and fits the
    // filesystem; a link to a file of the source copies that file once.
    void labelsThatFitAndLinksListedOnce_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("filesystem");
        QTest::addColumn<QString>("volumeName");
        QTest::addColumn<bool>("withLink");
        // A plain e followed by a combining accent: one character to the eye, two UTF-16 units.
        const QString e = QStringLiteral("e\u0301");
        // Eleven of them take 22 units where exFAT holds 11. Five whole characters fill 10, and
        // the eleventh unit would be an e cut off from its accent, so the name stops at five.
        QTest::addRow("eleven decomposed é, exFAT") << e.repeated(11) << "exFAT" << e.repeated(5) << false;
        // Upper-cased, each keeps its base letter: FAT's formatter writes ASCII only.
        QTest::addRow("eleven decomposed é, FAT32") << e.repeated(11) << "fat32" << QStringLiteral("E").repeated(11)
                                                    << false;
        QTest::addRow("a link to a file of the source") << "Links" << "exFAT" << "Links" << true;
        // Its volume sits in a container on the stick, as on a Mac.
        QTest::addRow("APFS") << "Class" << "apfs" << "Class" << false;
        QTest::addRow("Mac OS Extended") << "Class" << "hfsPlus" << "Class" << false;
    }
    void labelsThatFitAndLinksListedOnce()
    {
        QFETCH(QString, label);
        QFETCH(QString, filesystem);
        QFETCH(QString, volumeName);
        QFETCH(bool, withLink);
        Bay bay;
        const QString d = bay.add(QStringLiteral("Stick"), QStringLiteral("8G"), {"--mount-delay", "0.2"});
        QVERIFY(!d.isEmpty());
        QTemporaryDir src;
        writeText(src.filePath(QStringLiteral("a.txt")), "0123456789");
        if (withLink) {
            // A relative link target is resolved from the folder the link is in, hence a.txt here
            // and ../a.txt for the one inside sub.
            QVERIFY(QFile::link(QStringLiteral("a.txt"), src.filePath(QStringLiteral("alias.txt"))));
            QVERIFY(QDir().mkpath(src.filePath(QStringLiteral("sub"))));
            QVERIFY(QFile::link(QStringLiteral("../a.txt"), src.filePath(QStringLiteral("sub/again.txt"))));
        }

        const BatchResult r = runBatch(bay, {"--source", src.path(), "--label", label, "--filesystem", filesystem,
                                             "--disk", d, "--time-scale", "0.05"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        // In the link row three paths lead to the same ten bytes, yet the payload stays at 10 B
        // and one file instead of 30 B and three.
        QVERIFY2(r.lines().contains(QStringLiteral("Payload: 10 B across 1 files.")), qPrintable(r.out));
        QCOMPARE(bay.volumeName(d), volumeName);
        // The links themselves do not reach the volume, neither as links nor as copies under their
        // own names.
        QCOMPARE(filesBelow(bay.volumeFiles(d)), QStringList{"a.txt"});
    }
};

QTEST_GUILESS_MAIN(TestE2eSuccess)
#include "tst_e2e_success.moc"
