// One bad stick among good ones, failing at each step a drive can fail at.
// Without "keep going" the batch fails naming it, as it always has; with it,
// the bad stick drops out with one line and the others are copied, read
// back and ejected, their contents byte for byte the source's.

#include "CopyEngine.h"
#include "DiskService.h"
#include "E2eKit.h"

#include <QtTest>

using namespace E2e;

namespace {

struct JobRun {
    std::optional<JobOutcome> outcome;
    QStringList lines;
    QString log;
    QStringList safe;
};

JobRun runJob(const QString &src, const QStringList &disks, bool keepGoing)
{
    CopyEngine engine;
    engine.setTimeScale(0.05);
    engine.setKeepGoing(keepGoing);
    JobRun run;
    engine.setOnFinished([&](const JobOutcome &o) { run.outcome = o; });
    engine.start(src, QStringLiteral("USB_DRIVE"), disks, TargetFilesystem::exFAT);
    QTest::qWaitFor([&] { return run.outcome.has_value(); }, 150000);
    run.log = engine.logText();
    run.lines = run.log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.safe = engine.safeNodes();
    run.safe.sort(); // in the order the ejects answered

    return run;
}

// The folder holding a drive's files, as a shell word for a tool stand-in's command.
QString whereCommand(const Bay &bay, const QString &id)
{
    return QStringLiteral("\"$('%1/quillmere-bay' where '%2' %3)\"").arg(libexecDir(), bay.dir(), id);
}

} // namespace

class TestE2eKeepGoing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void oneBadStick_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("keepGoing");
        for (const bool keepGoing : {false, true}) {
            const char *mode = keepGoing ? "keep going" : "stop";
            for (const char *step : {"probe", "erase", "mount", "verify", "copy", "readBack"})
                QTest::addRow("%s, %s", step, mode) << QString::fromLatin1(step) << keepGoing;
        }
    }
    void oneBadStick()
    {
        QFETCH(QString, step);
        QFETCH(bool, keepGoing);
        Bay bay;
        QVERIFY(bay.isValid());
        QStringList faults{"--mount-delay", "0.2"};
        if (step == u"probe") // a counterfeit: writes past 1 GB (decimal, as sold) land on earlier blocks
            faults << "--fake-capacity" << "1G" << "--wrap";
        else if (step == u"erase")
            faults << "--erase-fails" << "Simulated media fault";
        else if (step == u"mount")
            faults = {"--no-automount", "--mount-fails"};
        else if (step == u"readBack")
            faults << "--flip-byte" << "sub/b.bin";
        const QString good1 = bay.add("Good One", "4G", {"--mount-delay", "0.2"});
        const QString bad = bay.add("Bad Stick", "4G", faults);
        const QString good2 = bay.add("Good Two", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 1000);
        writeFile(src.filePath(QStringLiteral("sub/b.bin")), 70000);

        // What the bay cannot do by itself: at the first look at a fresh
        // volume, the bad stick's volume goes away (verify), or a folder
        // stands where its first file goes (copy).
        ToolShim shim(bay);
        if (step == u"verify")
            shim.onceOn(QStringLiteral("info -plist */Volumes/*"),
                        QStringLiteral("d=%1; mv \"$d\" \"$d.gone\"").arg(whereCommand(bay, bad)));
        else if (step == u"copy")
            shim.onceOn(QStringLiteral("info -plist */Volumes/*"),
                        QStringLiteral("mkdir %1/a.txt").arg(whereCommand(bay, bad)));

        const JobRun r = runJob(src.path(), {good1, bad, good2}, keepGoing);
        QVERIFY(r.outcome);
        const QString &log = r.log;
        QVERIFY2(log.contains(QStringLiteral("/dev/") + bad), qPrintable(log));
        QVERIFY2(r.safe.indexOf(bad) < 0, qPrintable(log));

        if (step == u"readBack") {
            // The read-back never stopped the others: the same either way.
            QCOMPARE(r.outcome->kind(), JobOutcome::ReadBackFailed);
            QCOMPARE(r.safe, (QStringList{good1, good2}));
            return;
        }
        QCOMPARE(r.outcome->kind(), JobOutcome::Failure);
        if (step == u"probe")
            QVERIFY2(log.contains(QStringLiteral("/dev/%1 reports ").arg(bad)) && log.contains(QStringLiteral(": a counterfeit.")),
                     qPrintable(log));
        if (!keepGoing) {
            QVERIFY2(r.safe.isEmpty(), qPrintable(log));
            // A counterfeit ends the batch before anything is erased.
            if (step == u"probe")
                QVERIFY2(!log.contains(QStringLiteral("• Erasing")), qPrintable(log));
            QVERIFY2(r.outcome->faults().isEmpty(), qPrintable(log));
            QVERIFY(!log.contains(QStringLiteral("dropped out")));
            return;
        }
        // One line names the stick that dropped out and why; the others are done.
        const QStringList dropped = r.lines.filter(QStringLiteral(" dropped out at "));
        QCOMPARE(dropped.size(), 1);
        QVERIFY2(dropped.first().startsWith(QStringLiteral("  ❌ /dev/%1 dropped out at %2: ").arg(bad, DriveReport::stepNoun(*DriveReport::fromValue<DriveReport::Step>(step)))),
                 qPrintable(dropped.first()));
        QVERIFY2(dropped.first().endsWith(QStringLiteral(" — the other drives go on.")), qPrintable(dropped.first()));
        QCOMPARE(r.safe, (QStringList{good1, good2}));
        // The erase is announced for the drives whose records still go on: the counterfeit is not counted.
        if (step == u"probe")
            QVERIFY2(log.contains(QStringLiteral("🧹 Erasing partitions and re-formatting 2 drive(s) as ")), qPrintable(log));
        if (step == u"probe") { // named before anything is copied
            const qsizetype named = log.indexOf(QStringLiteral("/dev/%1 reports 4.0 GB but holds about 1.0 GB").arg(bad));
            QVERIFY2(named >= 0 && named < log.indexOf(QStringLiteral("Copying ")), qPrintable(log));
        }
        QCOMPARE(r.outcome->faults().size(), 1);
        QCOMPARE(r.outcome->faults().first().node, bad);
        QCOMPARE(r.outcome->nodes(), QStringList{bad}); // left attached, as it is
        QVERIFY2(r.lines.last().startsWith(QStringLiteral("❌ 1 of 3 drive(s) dropped out (/dev/%1)").arg(bad)),
                 qPrintable(r.lines.last()));
        for (const QString &good : {good1, good2}) {
            const QString files = bay.volumeFiles(good);
            QCOMPARE(filesBelow(files), (QStringList{"a.txt", "sub/b.bin"}));
            QVERIFY(sameContent(files + QStringLiteral("/a.txt"), src.filePath(QStringLiteral("a.txt"))));
            QVERIFY(sameContent(files + QStringLiteral("/sub/b.bin"), src.filePath(QStringLiteral("sub/b.bin"))));
        }
    }

    // The headless runner's --keep-going: the same, with a line per drive at the end.
    void batchKeepGoing()
    {
        Bay bay;
        QVERIFY(bay.isValid());
        const QString good = bay.add("Good One", "4G", {"--mount-delay", "0.2"});
        const QString bad = bay.add("Bad Stick", "4G", {"--erase-fails", "Simulated media fault"});
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 1000);
        const BatchResult r = runBatch(bay, {"--source", src.path(), "--disk", good, "--disk", bad, "--keep-going",
                                             "--time-scale", "0.05"});
        QCOMPARE(r.exitCode, 1);
        const QStringList lines = r.lines();
        QVERIFY2(lines.contains(QStringLiteral("  ❌ /dev/%1 dropped out at erase: Error: Simulated media fault — the other "
                                               "drives go on.").arg(bad)),
                 qPrintable(r.out));
        QVERIFY2(lines.contains(QStringLiteral("Drive /dev/%1: verified").arg(good)), qPrintable(r.out));
        QVERIFY2(!lines.filter(QStringLiteral("Drive /dev/%1: FAILED").arg(bad)).isEmpty(), qPrintable(r.out));
        QCOMPARE(filesBelow(bay.volumeFiles(good)), QStringList{"a.txt"});
    }
};

QTEST_GUILESS_MAIN(TestE2eKeepGoing)
#include "tst_e2e_keepgoing.moc"
