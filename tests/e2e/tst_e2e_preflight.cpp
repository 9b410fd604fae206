// Jobs that must stop before anything is erased: the checks on the source,
// the drive sizes and the names the target filesystem can hold, and the
// runner's own argument checks.

#include "DiskService.h"
#include "E2eKit.h"

#include <QFile>
#include <QtTest>

using namespace E2e;

namespace {

// Volume name each kept drive starts with; verifyUntouched reads it back, so it has to differ from
// USB_DRIVE, the label a batch run uses when --label is left out.
const QString kKeep = QStringLiteral("KEEP");
// The single file on a kept drive. An erase would take it away even if the new volume happened to
// carry the old name.
const QString kMarker = QStringLiteral("keep.txt");

// A drive that arrives with a volume and one file, so "nothing was erased" can be seen.
QString addKeptDrive(Bay &bay, const QString &spec)
{
    // The first word is the size and the rest go to the bay as options: "8G --no-size" gives size
    // "8G" and parts {"--no-size"}. takeFirst needs at least one word, so a spec must not be
    // empty.
    QStringList parts = spec.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString size = parts.takeFirst();
    const QString id = bay.add(QStringLiteral("Kept"), size, QStringList{"--volume", kKeep, "--fs", "exfat"} + parts);
    // A drive the bay could not add has no folder to write into. The empty id is passed back, and
    // callers that check it stop there.
    if (!id.isEmpty())
        writeText(bay.volumeFiles(id) + QLatin1Char('/') + kMarker, "still here");
    return id;
}

// Passes only if the volume name and the file list are both as addKeptDrive left them. A failed
// QCOMPARE returns from this helper alone: the test is marked as failed, but its caller runs on to
// its next line.
void verifyUntouched(const Bay &bay, const QString &id)
{
    QCOMPARE(bay.volumeName(id), kKeep);
    QCOMPARE(filesBelow(bay.volumeFiles(id)), QStringList{kMarker});
}

} // namespace

// The tests that use a bay put kept drives in it, run the batch program against it and compare
// exit code, output and drive contents. Exit code 2 means the runner refused before a job began,
// with its reasons on standard error; 1 means the job began and failed, with its log on standard
// output. The one run that is meant to succeed gives 0.
class TestE2ePreflight : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What the payload and the picked drives' sizes tell is refused before
    // the job starts: every problem at once, by name, on standard error.
    void refusedBeforeTheJob_data()
    {
        // Handed to --filesystem as written. The messages use a display name instead, so "hfsPlus"
        // here appears as "Mac OS Extended" in the problems column.
        QTest::addColumn<QString>("filesystem");
        QTest::addColumn<QStringList>("files");    // "rel|size"; sizes over 1 MB are holes
        QTest::addColumn<QStringList>("drives");   // "size [quillmere-bay add options]"
        QTest::addColumn<QStringList>("problems"); // {0}, {1}: the drives; {src}: the source

        // Both texts start with a space because the file name is put in front of them. The
        // filesystem name is filled in before the two are joined, so a percent sign in a file name
        // would not be taken for a place marker.
        const QString badName = QStringLiteral(" has a name that %1 cannot store (it holds one of \" * : < > ? \\ | "
                                               "or a control character).");
        // Rows built on this text need a source folder on a case-sensitive filesystem: elsewhere
        // the second of two such names would open the first file, and there would be no clash to
        // find.
        const QString clash = QStringLiteral(" differ only in letter case; %1 would keep only one of them.");

        // The file config has a plain name but counts as hidden because its folder .git is.
        // Nothing is left to copy, which is refused rather than treated as an empty job.
        QTest::addRow("only hidden files")
            << "exFAT" << QStringList{".DS_Store|3", ".git/config|5"} << QStringList{"8G"}
            << QStringList{"no visible files in {src}"};
        // 99 percent of 1,000,000,000 bytes is 990,000,000, and the payload is one byte more. Both
        // figures print as 944 MB because MB here is 1,048,576 bytes. The smaller drive comes
        // second, so a check of the first drive alone would miss it.
        QTest::addRow("one byte over 99 percent of the smallest")
            << "exFAT" << QStringList{"big.bin|990000001"} << QStringList{"2G", "1G"}
            << QStringList{"Payload (944 MB) exceeds usable space on the smallest target (944 MB)."};
        // 99 % of the raw size is only the outer bound: the fresh volume has
        // less room than that, and every small file takes a whole cluster.
        QTest::addRow("exactly 99 percent passes the outer bound, not the fresh volume's room; names clash too")
            << "apfs" << QStringList{"big.bin|989999990", "Notes.txt|5", "notes.TXT|5"} << QStringList{"1G"}
            << QStringList{"Payload needs 944 MB on a fresh APFS volume on /dev/{0} (every file rounded up to 4 KB, "
                           "folders included), which leaves 931 MB for files.",
                           "Notes.txt and notes.TXT" + clash.arg("APFS")};
        // The raw payload is 989,000,300 bytes, below the 990,000,000 bound. Rounded up to 32 KB
        // clusters, the big file takes 30,182 of them and the tiny ones 300 more, about 952.6 MB
        // before the folder is counted; that prints as 953 MB against the 950 MB free.
        QStringList tinyFiles{"big.bin|989000000"};
        for (int i = 0; i < 300; ++i)
            tinyFiles << QStringLiteral("t/%1.txt|1").arg(i);
        QTest::addRow("under 99 percent, but 300 one-byte files take a 32 KB cluster each")
            << "exFAT" << tinyFiles << QStringList{"1G"}
            << QStringList{"Payload needs 953 MB on a fresh ExFAT volume on /dev/{0} (every file rounded up to 32 KB, "
                           "folders included), which leaves 950 MB for files."};
        // The three files add up to 990,000,000 bytes, just what 99 percent of a 1G drive allows.
        // On 2G there is ample room, so the clash is the only line expected.
        QTest::addRow("exact fit on a larger stick, then names clash by case")
            << "apfs" << QStringList{"big.bin|989999990", "Notes.txt|5", "notes.TXT|5"} << QStringList{"2G"}
            << QStringList{"Notes.txt and notes.TXT" + clash.arg("APFS")};
        // The sizes are 2^37 bytes and one byte less, so they lie on either side of 128 GB counted
        // in powers of two. Neither may add a complaint of its own: only the name is reported.
        QTest::addRow("a 128 GB stick, and a name exFAT cannot hold")
            << "exFAT" << QStringList{"what?.txt|1"} << QStringList{"137438953472", "137438953471"}
            << QStringList{"what?.txt" + badName.arg("ExFAT")};
        // 4,294,967,296 is 2^32, one byte more than the largest file FAT32 can record. The next
        // row holds the other side of that limit.
        QTest::addRow("FAT32 and a file of 4 GiB")
            << "fat32" << QStringList{"iso/disk.img|4294967296"} << QStringList{"16G"}
            << QStringList{"iso/disk.img is 4.0 GB — too large for MS-DOS (FAT32), which stores at most 4 GB per file."};
        // 2^32 - 1 bytes is the largest size that passes, so max.img must not be named. The colon
        // shows that the name check still runs when the sizes are fine.
        QTest::addRow("FAT32 takes 4,294,967,295 bytes but not a colon")
            << "fat32" << QStringList{"max.img|4294967295", "a:b.txt|1"} << QStringList{"16G"}
            << QStringList{"a:b.txt" + badName.arg("MS-DOS (FAT32)")};
        QTest::addRow("exFAT has no 4 GB limit but folds case")
            << "exFAT" << QStringList{"huge.img|5000000000", "A.txt|1", "a.txt|1"} << QStringList{"16G"}
            << QStringList{"A.txt and a.txt" + clash.arg("ExFAT")};
        // The \t is a real tab, and the message is expected to repeat it unchanged.
        QTest::addRow("control character on FAT32")
            << "fat32" << QStringList{"tab\there.txt|1"} << QStringList{"8G"}
            << QStringList{"tab\there.txt" + badName.arg("MS-DOS (FAT32)")};
        // The whole relative path is compared without regard to case, not just the last part. The
        // folders Docs and docs get no line of their own, since two folders can merge; only the
        // files that would land on each other are named.
        QTest::addRow("Mac OS Extended holds those characters but folds case across folders")
            << "hfsPlus" << QStringList{"what?.txt|1", "x*y.txt|1", "Docs/Plan.txt|1", "docs/PLAN.txt|1"}
            << QStringList{"8G"} << QStringList{"Docs/Plan.txt and docs/PLAN.txt" + clash.arg("Mac OS Extended")};
        // Files are created in the order c, b, a but reported by name, so the output does not hang
        // on the order the folder is read in. The harmless a.txt must not appear.
        QTest::addRow("every offender, by name")
            << "exFAT" << QStringList{"c*.txt|1", "b?.txt|1", "a.txt|1"} << QStringList{"8G"}
            << QStringList{"b?.txt" + badName.arg("ExFAT"), "c*.txt" + badName.arg("ExFAT")};
        QStringList many;
        QStringList first;
        // Padding to three digits makes text order equal number order: 000, 001 and so on to 199.
        // Without it "10" would sort before "2", and the first twenty reported would not be 0 to
        // 19.
        for (int i = 0; i < 200; ++i)
            many << QStringLiteral("q/%1?.txt|1").arg(i, 3, 10, QLatin1Char('0'));
        for (int i = 0; i < 20; ++i)
            first << QStringLiteral("q/%1?.txt").arg(i, 3, 10, QLatin1Char('0')) + badName.arg("ExFAT");
        // Twenty names are spelled out and the other 200 - 20 = 180 become a count, which keeps
        // the refusal readable.
        QTest::addRow("two hundred bad names: the first twenty and a count")
            << "exFAT" << many << QStringList{"8G"}
            << first + QStringList{"… and 180 more file(s) that ExFAT cannot hold as they are."};
    }

    void refusedBeforeTheJob()
    {
        QFETCH(QString, filesystem);
        QFETCH(QStringList, files);
        QFETCH(QStringList, drives);
        QFETCH(QStringList, problems);

        Bay bay;
        QVERIFY(bay.isValid());
        // Kept in the order of the drives column, because {0} and {1} in the problems are indexes
        // into this list.
        QStringList ids;
        for (const QString &spec : drives) {
            ids << addKeptDrive(bay, spec);
            // Leaves the test here if the bay gave no drive; an empty id would otherwise end up in
            // the arguments and the expected text.
            QVERIFY(!ids.last().isEmpty());
        }
        QTemporaryDir src;
        // An entry such as "big.bin|990000001" is cut at the bar, so no row can use a bar in a
        // file name. Above 1,048,576 bytes the file is made as a hole, which lets a row ask for 5
        // GB without filling the disk.
        for (const QString &file : files) {
            const QString rel = file.section(QLatin1Char('|'), 0, 0);
            const qint64 size = file.section(QLatin1Char('|'), 1).toLongLong();
            writeFile(src.filePath(rel), size, size > (1 << 20));
        }
        QString expected = QStringLiteral("quillmere-batch: the job cannot be done as asked; nothing was erased:\n");
        // Taken by copy because the place markers are replaced in it. Drive ids and the source
        // path exist only at run time, so the table cannot hold them.
        for (QString problem : problems) {
            for (qsizetype i = 0; i < ids.size(); ++i)
                problem.replace(QStringLiteral("{%1}").arg(i), ids[i]);
            problem.replace(QStringLiteral("{src}"), src.path());
            expected += QStringLiteral("  • ") + problem + QLatin1Char('\n');
        }

        QStringList args{"--source", src.path(), "--filesystem", filesystem, "--time-scale", "0.05"};
        for (const QString &id : ids)
            args << "--disk" << id;
        const BatchResult r = runBatch(bay, args);
        QCOMPARE(r.exitCode, 2);
        // The full text is compared, so a missing problem, an extra one or a different order fails
        // the row, not just a wrong wording.
        QCOMPARE(r.err, expected);
        // Empty standard output shows that no job log was started: the refusal came from the
        // runner itself.
        QCOMPARE(r.out, QString());
        for (const QString &id : ids)
            verifyUntouched(bay, id);
    }

    // What only the job finds out still stops it before the erase.
    void stopsBeforeErasing()
    {
        Bay bay;
        // The drive with a readable size comes first, so the run also shows that a good drive is
        // not erased before a later one has been checked.
        const QString sized = addKeptDrive(bay, "8G");
        const QString sizeless = addKeptDrive(bay, "8G --no-size");
        QTemporaryDir src;
        writeFile(src.filePath("a.txt"), 10);
        const BatchResult r = runBatch(bay, {"--source", src.path(), "--disk", sized, "--disk", sizeless, "--time-scale", "0.05"});
        // The missing size is noticed by the job and not by the runner's own checks, hence 1 and
        // not 2.
        QCOMPARE(r.exitCode, 1);
        QStringList lines = r.lines();
        // The closing line about each drive is checked apart, for one phrase only. The other lines
        // are compared exactly and in order, which works only once these are taken out.
        const QStringList driveLines = lines.filter(QRegularExpression(QStringLiteral("^Drive /dev/")));
        lines.removeIf([](const QString &l) { return l.startsWith(QStringLiteral("Drive /dev/")); });
        // There is no line saying that the payload fits: the unreadable size ends the job before
        // that can be told.
        QCOMPARE(lines, (QStringList{"📦 Indexing files (skipping hidden)…", "Payload: 10 B across 1 files.",
                                     QStringLiteral("❌ Could not read size of /dev/%1. Aborting before erase.").arg(sizeless),
                                     "Status: 0%  •  Failed.", "Outcome: failed"}));
        // One line per drive is required, so the drive that had no fault is reported as untouched
        // too.
        QCOMPARE(driveLines.size(), 2);
        for (const QString &line : driveLines)
            QVERIFY2(line.contains(": untouched — nothing was erased"), qPrintable(line));
        // Standard output goes to a pipe here: what went wrong is on standard error too.
        QVERIFY2(r.err.contains(QStringLiteral("quillmere-batch: Outcome: failed\n")), qPrintable(r.err));
        verifyUntouched(bay, sized);
        verifyUntouched(bay, sizeless);
    }

    // Where the system wants a password to open a stick (udisks' stock policy
    // without the package's rule), the check and the HFS+ formatter would ask
    // once per stick, or fail with no one to ask: the job says so before the erase.
    void stopsWhereAStickCannotBeOpened_data()
    {
        // The two texts that vary in the message: needs fills %2 with what has to open the drive,
        // and otherwise fills %3 with the way round it.
        QTest::addColumn<QString>("filesystem");
        QTest::addColumn<QString>("needs");
        QTest::addColumn<QString>("otherwise");
        QTest::addRow("the capacity check") << "exFAT" << "the capacity check" << "turn the capacity check off";
        // HFS+ has two steps that open the drive, so turning off the check is not enough and the
        // advice must name another filesystem as well.
        QTest::addRow("and the HFS+ formatter")
            << "hfsPlus" << "the capacity check and the HFS+ formatter"
            << "turn the capacity check off and choose another filesystem";
    }
    void stopsWhereAStickCannotBeOpened()
    {
        QFETCH(QString, filesystem);
        QFETCH(QString, needs);
        QFETCH(QString, otherwise);
        Bay bay;
        QVERIFY(bay.isValid());
        // An ordinary drive beside the guarded one: it must stay unerased as well, and the message
        // must name only the guarded drive.
        const QString open = addKeptDrive(bay, "8G");
        const QString guarded = addKeptDrive(bay, "8G --open-refused");
        QTemporaryDir src;
        writeFile(src.filePath("a.txt"), 10);
        const BatchResult r = runBatch(bay, {"--source", src.path(), "--filesystem", filesystem, "--disk", open, "--disk",
                                             guarded, "--time-scale", "0.05"});
        QCOMPARE(r.exitCode, 1);
        QStringList lines = r.lines();
        const QStringList driveLines = lines.filter(QRegularExpression(QStringLiteral("^Drive /dev/")));
        lines.removeIf([](const QString &l) { return l.startsWith(QStringLiteral("Drive /dev/")); });
        // The size check comes first and passes: 8,000,000,000 bytes less one percent is
        // 7,920,000,000, or 7.4 GB in units of 2^30. The refusal to open is reported after it and
        // before any erase.
        QCOMPARE(lines, (QStringList{"📦 Indexing files (skipping hidden)…", "Payload: 10 B across 1 files.",
                                     "💾 Payload fits on all 2 target(s) (smallest usable: 7.4 GB).",
                                     QStringLiteral("❌ Not allowed to open /dev/%1 without an administrator's password, "
                                                    "which %2 needs: install Quillmere's polkit rule (its package does) "
                                                    "and start it from a desktop session, run it as an administrator, or "
                                                    "%3. Aborting — nothing was erased.")
                                         .arg(guarded, needs, otherwise),
                                     "Status: 0%  •  Failed.", "Outcome: failed"}));
        QCOMPARE(driveLines.size(), 2);
        for (const QString &line : driveLines)
            QVERIFY2(line.contains(": untouched — nothing was erased"), qPrintable(line));
        verifyUntouched(bay, open);
        verifyUntouched(bay, guarded);
    }

    // A stick that cannot be opened without a password stops nothing that
    // does not open it: exFAT with the check off passes.
    void aStickThatCannotBeOpenedPassesWithTheCheckOff()
    {
        Bay bay;
        QVERIFY(bay.isValid());
        const QString id = addKeptDrive(bay, QStringLiteral("8G --open-refused"));
        QVERIFY(!id.isEmpty());
        QTemporaryDir src;
        writeText(src.filePath(QStringLiteral("a.txt")), "hello");
        // The same kind of drive is refused in the test above; --no-probe takes away the one step
        // that needs to open it for exFAT. This job runs to its end and does erase the drive, so
        // verifyUntouched has no place here.
        const BatchResult r = runBatch(bay, {"--source", src.path(), "--filesystem", "exFAT", "--no-probe",
                                             "--time-scale", "0.05", "--disk", id});
        QVERIFY2(r.exitCode == 0, qPrintable(r.lines().join(u'\n')));
        QVERIFY(!r.lines().join(u'\n').contains(u"Not allowed"));
    }

    // Two entries a case-insensitive filesystem would store under one name:
    // refused before erasing, both named, whichever the walk meets first.
    void namesThatWouldLandOnOneName_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("named");
        // The same visible name in two spellings: one code point for the accented letter, or a
        // plain e followed by the combining accent U+0301. Comparing the raw characters would find
        // them different.
        const QString composed = QStringLiteral("caf\u00E9.txt");
        const QString decomposed = QStringLiteral("cafe\u0301.txt");
        // The folder Docs exists only because a file is written inside it. The clash is between
        // the two entries, so the folder is named and not the file it holds.
        QTest::addRow("a file beside a folder") << QStringList{"docs", "Docs/plan.txt"} << QStringList{"docs", "Docs"};
        QTest::addRow("composed and decomposed") << QStringList{composed, decomposed} << QStringList{composed, decomposed};
        // Caught only if the comparison evens out both spelling and letter case; either one alone
        // leaves these names different.
        QTest::addRow("a decomposed folder beside a composed file, in another case")
            << QStringList{QStringLiteral("R\u00E9sum\u00E9"), QStringLiteral("re\u0301sume\u0301/cv.txt")}
            << QStringList{QStringLiteral("R\u00E9sum\u00E9"), QStringLiteral("re\u0301sume\u0301")};
        // The folders a/b and a/B may merge and are not reported. The clash lies one level below
        // them, where a file meets a folder.
        QTest::addRow("deeper down") << QStringList{"a/b/notes", "a/B/NOTES/x.txt"} << QStringList{"a/b/notes", "a/B/NOTES"};
    }
    void namesThatWouldLandOnOneName()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, named);
        Bay bay;
        const QString id = addKeptDrive(bay, "8G");
        QVERIFY(!id.isEmpty());
        QTemporaryDir src;
        for (const QString &rel : files)
            writeText(src.filePath(rel), "x");

        // No --filesystem is given, so the default applies; the expected text shows that it is
        // exFAT.
        const BatchResult r = runBatch(bay, {"--source", src.path(), "--disk", id, "--time-scale", "0.05"});
        QCOMPARE(r.exitCode, 2);
        const QString tail = QStringLiteral(" differ only in letter case; ExFAT would keep only one of them.");
        const QStringList clash = r.err.split(QLatin1Char('\n')).filter(tail);
        // Exactly one line per clash, not one from each side. It also has to come before clash[0]
        // is read: a failed QCOMPARE leaves the test, so an empty list is never indexed.
        QCOMPARE(clash.size(), 1);
        // Which of the two names comes first depends on the order the source folder is read in, so
        // both orders are accepted.
        const bool either = clash[0] == QStringLiteral("  • %1 and %2").arg(named[0], named[1]) + tail
            || clash[0] == QStringLiteral("  • %1 and %2").arg(named[1], named[0]) + tail;
        QVERIFY2(either, qPrintable(clash[0]));
        verifyUntouched(bay, id);
    }

    // The source lies on the second drive: named, refused, and nothing erased,
    // however the path reaches it.
    void sourceOnADriveIsNeverErased_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addRow("the volume itself") << "root";
        QTest::addRow("a folder of the volume") << "folder";
        QTest::addRow("a link elsewhere to a folder of the volume") << "link";
    }
    void sourceOnADriveIsNeverErased()
    {
        QFETCH(QString, how);
        Bay bay;
        const QString first = addKeptDrive(bay, "8G");
        // The source goes on the second drive, so a check of the first one alone would let the job
        // start and erase.
        const QString holder = addKeptDrive(bay, "8G");
        QVERIFY(!first.isEmpty() && !holder.isEmpty());
        const QString volume = bay.volumeFiles(holder);
        writeText(volume + QStringLiteral("/talks/a.txt"), "talk");
        // Holds the link for the last row. It has to outlive the run, because the folder and the
        // link in it are deleted when this goes out of scope.
        QTemporaryDir elsewhere;
        // The "root" row keeps this value; the other two replace it below.
        QString source = volume;
        if (how == QLatin1String("folder"))
            source = volume + QStringLiteral("/talks");
        // The path given to --source then lies outside the volume and only leads there through the
        // link, so comparing the path as text with the volume's folder would not find it.
        if (how == QLatin1String("link")) {
            source = elsewhere.filePath(QStringLiteral("talks"));
            QVERIFY(QFile::link(volume + QStringLiteral("/talks"), source));
        }

        const BatchResult r = runBatch(bay, {"--source", source, "--disk", first, "--disk", holder, "--time-scale", "0.05"});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.lines().contains(QStringLiteral("❌ The source folder is on /dev/%1, one of the drives to erase. "
                                                   "Aborting — nothing was erased.").arg(holder)),
                 qPrintable(r.out));
        // Neither drive may be erased, including the first one, which does not hold the source.
        QVERIFY(!r.out.contains(QStringLiteral("Erasing")));
        verifyUntouched(bay, first);
        // verifyUntouched would fail on this drive, because the talk was added to it after it was
        // set up. Name and files are therefore checked here, with the extra file in the list.
        QCOMPARE(bay.volumeName(holder), kKeep);
        QCOMPARE(filesBelow(volume), (QStringList{kMarker, QStringLiteral("talks/a.txt")}));
    }

    void badArguments_data()
    {
        QTest::addColumn<QStringList>("args"); // {src}, {disk}, {file}
        // Only a part of the message, looked for anywhere in standard error; the rest of the
        // wording is left open.
        QTest::addColumn<QString>("complaint");
        QTest::addRow("no source") << QStringList{"--disk", "{disk}"} << "--source DIR is required";
        QTest::addRow("source is a file") << QStringList{"--source", "{file}", "--disk", "{disk}"} << "is not a folder";
        QTest::addRow("unknown filesystem") << QStringList{"--source", "{src}", "--filesystem", "ntfs", "--disk", "{disk}"}
                                            << "unknown filesystem 'ntfs' (exFAT, fat32, apfs or hfsPlus)";
        QTest::addRow("report in no folder") << QStringList{"--source", "{src}", "--disk", "{disk}", "--report", "/nonexistent/r.csv"}
                                             << "--report /nonexistent/r.csv: there is no folder /nonexistent";
        QTest::addRow("report of no known kind") << QStringList{"--source", "{src}", "--disk", "{disk}", "--report", "{src}/r.txt"}
                                                 << "--report FILE ends in .json or .csv";
        // The folder d.json is made by badArguments. Its name has an accepted ending, so the
        // complaint has to come from looking at what is there.
        QTest::addRow("report is a folder") << QStringList{"--source", "{src}", "--disk", "{disk}", "--report", "{src}/d.json"}
                                            << "d.json: it is a folder";
        // An empty label is an error and not a request for the default, which is used only when
        // the option is left out.
        QTest::addRow("label left empty") << QStringList{"--source", "{src}", "--disk", "{disk}", "--label", ""}
                                          << "--label '' leaves no character a volume name can hold on ExFAT; leave --label out for USB_DRIVE";
        QTest::addRow("label of signs only") << QStringList{"--source", "{src}", "--disk", "{disk}", "--label", "***", "--filesystem", "fat32"}
                                             << "--label '***' leaves no character a volume name can hold on FAT32";
        QTest::addRow("help-all") << QStringList{"--help-all"} << "Unknown option 'help-all'";
        QTest::addRow("list and more") << QStringList{"--list", "--disk", "{disk}"} << "--list takes no other option";
        QTest::addRow("station output in a batch") << QStringList{"--source", "{src}", "--disk", "{disk}", "--verbose"}
                                                   << "--verbose belongs to --station";
        QTest::addRow("no disk") << QStringList{"--source", "{src}"} << "at least one --disk";
        // The marker is replaced inside the word, giving a real drive's id followed by ";reboot".
        // The whole word has to be a disk identifier, not just its start.
        QTest::addRow("shell in a disk name") << QStringList{"--source", "{src}", "--disk", "{disk};reboot"}
                                              << "is not a disk identifier";
        // With and without /dev/ the word means the same drive, so the two must be compared in one
        // form.
        QTest::addRow("same disk twice") << QStringList{"--source", "{src}", "--disk", "{disk}", "--disk", "/dev/{disk}"}
                                         << "is named twice";
        QTest::addRow("the start-up disk") << QStringList{"--source", "{src}", "--disk", "disk0"}
                                           << "/dev/disk0 is not an attached external drive";
        // The first drive is valid. One bad name refuses the whole run instead of going on with
        // the rest.
        QTest::addRow("a disk nobody plugged in") << QStringList{"--source", "{src}", "--disk", "{disk}", "--disk", "disk99"}
                                                  << "/dev/disk99 is not an attached external drive";
        QTest::addRow("time scale zero") << QStringList{"--source", "{src}", "--disk", "{disk}", "--time-scale", "0"}
                                         << "--time-scale takes a positive number";
        QTest::addRow("unknown option") << QStringList{"--source", "{src}", "--disk", "{disk}", "--force"}
                                        << "Unknown option 'force'";
        QTest::addRow("stray word") << QStringList{"--source", "{src}", "--disk", "{disk}", "now"}
                                    << "unexpected argument 'now'";
    }

    void badArguments()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, complaint);
        Bay bay;
        const QString id = addKeptDrive(bay, QStringLiteral("8G"));
        QTemporaryDir src;
        writeText(src.filePath(QStringLiteral("a.txt")), "a");
        QDir(src.path()).mkdir(QStringLiteral("d.json"));
        // args is the test's own copy of the row, so the markers are replaced in place through the
        // reference.
        for (QString &a : args) {
            a.replace(QStringLiteral("{src}"), src.path());
            a.replace(QStringLiteral("{file}"), src.filePath(QStringLiteral("a.txt")));
            a.replace(QStringLiteral("{disk}"), id);
        }
        const BatchResult r = runBatch(bay, args);
        // Each of these is refused before a job exists: exit code 2, nothing on standard output,
        // and the attached drive as it was.
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains(complaint), qPrintable(r.err));
        QCOMPARE(r.out, QString());
        verifyUntouched(bay, id);
    }

    // Without a bay the disk tool may have no way to see any drive at all;
    // the runner then passes on the tool's own reason.
    void toolWithoutBackendGivesItsReason()
    {
        QTemporaryDir src;
        writeText(src.filePath(QStringLiteral("a.txt")), "a");
        // A copy of this process's environment without the bay. Both programs below get the same
        // copy, so they see the same drives and their answers can be compared.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QUILLMERE_BAY"));

        QProcess tool;
        tool.setProcessEnvironment(env);
        // The disk tool is asked directly first, because its answer differs from one machine to
        // the next; it decides below what the runner has to say.
        tool.start(libexecDir() + QStringLiteral("/diskutil"), {"list", "-plist", "external", "physical"});
        QVERIFY(tool.waitForFinished(60000));
        // The end of line is trimmed off because the runner puts its own words straight after the
        // reason.
        const QString reason = QString::fromUtf8(tool.readAllStandardError()).trimmed();

        QProcess batch;
        batch.setProcessEnvironment(env);
        batch.start(batchProgram(), {"--source", src.path(), "--disk", "disk4"});
        QVERIFY(batch.waitForFinished(120000));
        const QString err = QString::fromUtf8(batch.readAllStandardError());
        QCOMPARE(batch.exitCode(), 2);
        // Two outcomes are right. A tool that failed and said why must have its reason passed on
        // at the start of the runner's message; otherwise the runner is expected to complain about
        // the drive name. The exit code is 2 either way.
        if (tool.exitCode() != 0 && !reason.isEmpty()) {
            QVERIFY2(err.startsWith(QStringLiteral("quillmere-batch: ") + reason + QStringLiteral("; nothing was erased")),
                     qPrintable(err));
        } else {
            // A backend that works and sees no drive: the plain complaint is right.
            QVERIFY2(err.contains(QStringLiteral("/dev/disk4 is not an attached external drive")), qPrintable(err));
        }
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file has to be
// included after it because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestE2ePreflight)
#include "tst_e2e_preflight.moc"
