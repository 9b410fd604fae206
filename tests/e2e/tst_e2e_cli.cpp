// quillmere-batch as a person at a terminal meets it: the help, the version,
// the list of drives --disk can name, filesystem names in any letter case,
// a live progress line on a terminal, and a report whose every row tells its
// own drive's state.

#include "E2eKit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

using namespace E2e;

namespace {

void writeSource(const QTemporaryDir &src)
{
    writeText(src.filePath("README.txt"), "Welcome\n");
    writeFile(src.filePath("slides/day1.bin"), 3 * 1024 * 1024);
}

QJsonObject readJson(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// What a terminal showed, in order: each log line, and each drawing of the
// live line (marked by its "⏳ "), from the bytes the runner wrote to it.
QStringList framesOf(const QString &out)
{
    QStringList frames;
    for (const QString &chunk : out.split(QStringLiteral("\r\033[K"))) {
        for (QString piece : chunk.split(QLatin1Char('\n'))) {
            piece.remove(QLatin1Char('\r'));
            if (!piece.isEmpty())
                frames << piece;
        }
    }
    return frames;
}

// The live line's phase, in the order a batch goes through them; -1 for none.
int phaseIndex(const QString &frame)
{
    static const QStringList order{"Measuring source folder…", "Checking capacity…", "Erasing partitions + formatting",
                                   "Waiting for drives to remount…", "Verifying volumes…", "Copying", "Flushing…",
                                   "Reading back", "Ejecting drives…", "Done.", "Failed.", "Cancelled."};
    const QString phase = frame.section(QStringLiteral(" · "), 1, 1);
    for (qsizetype i = 0; i < order.size(); ++i) {
        if (phase.startsWith(order[i]))
            return int(i);
    }
    return -1;
}

// quillmere-batch on a terminal of its own (script(1) gives it one): what the terminal showed.
struct TerminalRun {
    int exitCode = -1;
    QString out;
    QStringList frames;
    [[nodiscard]] QStringList live() const { return frames.filter(QRegularExpression(QStringLiteral("^⏳ "))); }
};

TerminalRun runOnTerminal(const Bay &bay, const QStringList &args)
{
    TerminalRun run;
    const QString script = QStandardPaths::findExecutable("script");
    if (script.isEmpty())
        return run;
    QProcess p;
    p.setProcessEnvironment(environmentFor(bay));
    p.start(script, {"-qec", (QStringList{batchProgram()} + args).join(' '), "/dev/null"});
    if (!p.waitForFinished(180000))
        p.kill();
    run.exitCode = p.exitCode();
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.frames = framesOf(run.out);
    return run;
}

// A report read from either of its formats, in the JSON's shape: the CSV's
// batch fields repeat on every row, so its outcome is read from the first.
QJsonObject readReport(const QString &path)
{
    if (path.endsWith(QStringLiteral(".json")))
        return readJson(path);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(f.readAll());
    // RFC 4180: a quoted field may hold commas, line breaks and doubled quotes.
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c != u'"')
                field += c;
            else if (i + 1 < text.size() && text[i + 1] == u'"')
                field += text[++i];
            else
                quoted = false;
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            record << field;
            field.clear();
        } else if (c == u'\n') {
            record << field;
            field.clear();
            records << record;
            record.clear();
        } else if (c != u'\r') {
            field += c;
        }
    }
    if (records.isEmpty())
        return {};
    const QStringList header = records.takeFirst();
    QJsonArray drives;
    for (const QStringList &r : std::as_const(records)) {
        QJsonObject row;
        for (qsizetype k = 0; k < header.size(); ++k)
            row.insert(header[k], r.value(k));
        drives.append(row);
    }
    QJsonObject root{{"drives", drives}};
    if (!drives.isEmpty())
        root.insert("outcome", drives.first().toObject().value("batchOutcome"));
    return root;
}

} // namespace

class TestE2eCli : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void helpAndVersion()
    {
        Bay bay;
        const BatchResult help = runBatch(bay, {"--help"});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.startsWith("Usage: quillmere-batch [OPTION]... --source DIR --disk ID"));
        for (const char *part : {"\nA batch:\n", "\nA station (", "\nOutput:\n", "\nExit status:\n", "\nExamples:\n",
                                 "e.g. sdb", "(default 8)", "  4                       a drive failed the read-back"})
            QVERIFY2(help.out.contains(QLatin1String(part)), part);
        // Tests' own options stay out of it, and no line runs past 80 columns.
        QVERIFY(!help.out.contains("--time-scale"));
        QVERIFY(!help.out.contains("disk4"));
        for (const QString &line : help.out.split('\n'))
            QVERIFY2(line.size() <= 80, qPrintable(line));
        QCOMPARE(runBatch(bay, {"-h"}).out, help.out);

        const BatchResult version = runBatch(bay, {"--version"});
        QCOMPARE(version.exitCode, 0);
        QVERIFY2(QRegularExpression("^quillmere-batch \\d+\\.\\d+\\.\\d+\n$").match(version.out).hasMatch(), qPrintable(version.out));
    }

    void listNamesWhatDiskTakes()
    {
        Bay bay;
        const QString a = bay.add("Kingston DataTraveler", "16G", {"--serial", "408D5C1E", "--port", "2-1.3"});
        const QString b = bay.add("No Name", "8G");
        const BatchResult r = runBatch(bay, {"--list"});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.lines();
        QCOMPARE(lines.size(), 3);
        QVERIFY2(QRegularExpression("^IDENTIFIER +SIZE +MEDIA +PORT +SERIAL +NOTE$").match(lines[0]).hasMatch(), qPrintable(lines[0]));
        // Sized as the window and the log size it: bytes / 2^30.
        QVERIFY2(QRegularExpression(QStringLiteral("^%1 +14\\.9 GB +Kingston DataTraveler +2-1\\.3 +408D5C1E$").arg(a))
                     .match(lines[1]).hasMatch(), qPrintable(lines[1]));
        QVERIFY2(lines[2].startsWith(b + " "), qPrintable(lines[2]));
        // The start-up disk is never offered.
        QVERIFY(!r.out.contains("disk0"));
    }

    void filesystemNamesInAnyCase_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("label");
        QTest::addRow("FAT32") << "FAT32" << "CLASS2024";
        QTest::addRow("exfat") << "exfat" << "Class2024";
        QTest::addRow("ExFat") << "ExFat" << "Class2024";
    }

    void filesystemNamesInAnyCase()
    {
        QFETCH(QString, typed);
        QFETCH(QString, label);
        Bay bay;
        const QString d = bay.add("Stick", "4G", {"--mount-delay", "0.1"});
        QTemporaryDir src;
        writeSource(src);
        const BatchResult r = runBatch(bay, {"--source", src.path(), "--label", "Class2024", "--filesystem", typed,
                                             "--disk", d, "--time-scale", "0.05"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        QCOMPARE(bay.volumeName(d), label);
    }

    // Three sticks, the middle one's erase fails: each row and each closing
    // line says what happened to its own stick.
    void eachRowTellsItsOwnDrive()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2", "--serial", "AAA"});
        const QString b = bay.add("B", "4G", {"--volume", "OLD", "--fs", "exfat", "--serial", "BBB", "--erase-fails",
                                              "Unable to write to the last block of the device"});
        const QString c = bay.add("C", "4G", {"--mount-delay", "0.2", "--serial", "CCC"});
        QTemporaryDir src, out;
        writeSource(src);
        const QString report = out.filePath("batch.json");
        const BatchResult r = runBatch(bay, {"--source", src.path(), "--disk", a, "--disk", b, "--disk", c, "--report",
                                             report, "--time-scale", "0.05"});
        QCOMPARE(r.exitCode, 1);
        const QStringList lines = r.lines();
        for (const QString &d : {a, b, c})
            QVERIFY2(!driveLine(lines, d).isEmpty(), qPrintable(r.out));
        QCOMPARE(lines.constLast(), QStringLiteral("Outcome: failed"));

        const QJsonObject root = readJson(report);
        QCOMPARE(root.value("outcome").toString(), QStringLiteral("failed"));
        QCOMPARE(root.value("mode").toString(), QStringLiteral("batch"));
        QVERIFY(root.value("writtenBy").toString().startsWith("quillmere-batch "));
        const QJsonArray rows = root.value("drives").toArray();
        QCOMPARE(rows.size(), 3);
        const QJsonObject ra = rows[0].toObject(), rb = rows[1].toObject(), rc = rows[2].toObject();
        QCOMPARE(ra.value("serial").toString(), QStringLiteral("AAA"));
        QCOMPARE(rb.value("serial").toString(), QStringLiteral("BBB"));
        QCOMPARE(rb.value("erase").toString(), QStringLiteral("failed"));
        QCOMPARE(rb.value("outcome").toString(), QStringLiteral("failed"));
        // The disk tool's error line, without the progress it printed before it.
        QCOMPARE(rb.value("detail").toString(), QStringLiteral("Error: Unable to write to the last block of the device"));
        for (const QJsonObject &row : {ra, rb, rc})
            QVERIFY2(!row.value("detail").toString().contains('\n'), qPrintable(row.value("detail").toString()));
        // What the bay's sticks hold agrees: b kept its volume, a and c were erased.
        QCOMPARE(bay.volumeName(b), QStringLiteral("OLD"));
        for (const auto &[row, id] : {std::pair{ra, a}, std::pair{rc, c}}) {
            QCOMPARE(row.value("erase").toString(), QStringLiteral("erased"));
            QCOMPARE(bay.volumeName(id), QStringLiteral("USB_DRIVE"));
            QCOMPARE(row.value("outcome").toString(), QStringLiteral("failed"));
            QVERIFY2(!row.value("detail").toString().contains(b), qPrintable(row.value("detail").toString()));
        }
    }

    // Refused before any erase: every row untouched, with no label or filesystem it never got.
    void untouchedRowsCarryNoLabel()
    {
        Bay bay;
        const QString a = bay.add("Small", "4G", {"--volume", "KEEP", "--fs", "exfat"});
        // A size it cannot read stops the job in its pre-flight, before any erase.
        const QString sizeless = bay.add("Sizeless", "8G", {"--no-size"});
        QTemporaryDir src, out;
        writeText(src.filePath("a.txt"), "x");
        const QString report = out.filePath("batch.csv");
        const BatchResult r = runBatch(bay, {"--source", src.path(), "--label", "DAY1", "--disk", a, "--disk", sizeless, "--report", report,
                                             "--time-scale", "0.05"});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(driveLine(r.lines(), a).startsWith(QStringLiteral("Drive /dev/%1: untouched — nothing was erased").arg(a)),
                 qPrintable(r.out));
        QFile csv(report);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(csv.readAll()).split("\r\n", Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[1].startsWith(QStringLiteral("%1,1-1,Small,").arg(a)), qPrintable(lines[1]));
        QVERIFY2(lines[1].contains(",4000000000,,,notRun,"), qPrintable(lines[1]));
        QVERIFY2(lines[1].contains(",untouched,"), qPrintable(lines[1]));
        QCOMPARE(bay.volumeName(a), QStringLiteral("KEEP"));
    }

    // Each drive's own truth, as every reader of its record tells it: the
    // runner's line, the report's row (JSON or CSV) and the exit status. A
    // stick the capacity check wrote on is never untouched; only a stick
    // whose own read-back verified is called verified; every picked stick has
    // one line and one row.
    void everyReaderTellsTheDrivesOwnTruth_data()
    {
        QTest::addColumn<QStringList>("options");   // the second stick's bay options ("" for a plain one)
        QTest::addColumn<QStringList>("args");      // the runner's own, besides the source, disks and report
        QTest::addColumn<QString>("format");        // of the report
        QTest::addColumn<QString>("line");          // the start of its line, after "Drive /dev/X: "
        QTest::addColumn<QStringList>("row");       // probe, erase, readBack, eject, outcome
        QTest::addColumn<QString>("firstLine");     // the plain first stick's line
        QTest::addColumn<QString>("firstOutcome");
        QTest::addColumn<int>("exitCode");
        const QString verified = QStringLiteral("verified");
        const QStringList keepGoing{"--keep-going"};
        QTest::addRow("safe") << QStringList{} << QStringList{} << "json" << verified
                              << QStringList{"genuine", "erased", "verified", "ejected", "safe"} << verified << "safe" << 0;
        QTest::addRow("read back wrong")
            << QStringList{"--flip-byte", "slides/day1.bin"} << QStringList{} << "csv"
            << "FAILED read-back at slides/day1.bin (differs from what was written) — do not hand it out"
            << QStringList{"genuine", "erased", "failed", "ejected", "readBackFailed"} << verified << "safe" << 4;
        QTest::addRow("would not eject")
            << QStringList{"--eject-busy", "4"} << QStringList{} << "json" << "verified, still attached"
            << QStringList{"genuine", "erased", "verified", "attached", "ejectIncomplete"} << verified << "safe" << 3;
        QTest::addRow("erase fails")
            << QStringList{"--erase-fails", "Simulated media fault"} << QStringList{} << "csv"
            << "FAILED at its erase (Error: Simulated media fault), still attached — not safe to hand out"
            << QStringList{"genuine", "failed", "notRun", "notRun", "failed"} << "FAILED after its erase (" << "failed" << 1;
        QTest::addRow("erase fails, the others finish")
            << QStringList{"--erase-fails", "Simulated media fault"} << keepGoing << "json"
            << "FAILED at its erase (Error: Simulated media fault), still attached — not safe to hand out"
            << QStringList{"genuine", "failed", "notRun", "notRun", "failed"} << verified << "safe" << 1;
        QTest::addRow("gone after its erase, the others finish")
            << QStringList{"--vanish-after-erase"} << keepGoing << "csv" << "FAILED at its remount ("
            << QStringList{"genuine", "erased", "notRun", "notRun", "failed"} << verified << "safe" << 1;
        // The counterfeit stops the batch before any erase: the genuine stick was checked, and nothing else.
        QTest::addRow("counterfeit")
            << QStringList{"--fake-capacity", "1GiB", "--wrap"} << QStringList{} << "json" << "FAILED at its capacity check ("
            << QStringList{"counterfeit", "notRun", "notRun", "notRun", "failed"}
            << "checked only — the capacity check overwrote parts of it; nothing else was done" << "probed" << 1;
        QTest::addRow("counterfeit, the others finish")
            << QStringList{"--fake-capacity", "1GiB", "--wrap"} << keepGoing << "csv" << "FAILED at its capacity check ("
            << QStringList{"counterfeit", "notRun", "notRun", "notRun", "failed"} << verified << "safe" << 1;
    }

    void everyReaderTellsTheDrivesOwnTruth()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, args);
        QFETCH(QString, format);
        QFETCH(QString, line);
        QFETCH(QStringList, row);
        QFETCH(QString, firstLine);
        QFETCH(QString, firstOutcome);
        QFETCH(int, exitCode);
        Bay bay;
        QVERIFY(bay.isValid());
        bay.setEraseSeconds(0.05);
        const QStringList quick{"--mount-delay", "0.05"};
        const QString a = bay.add("Plain Stick", "4G", quick + QStringList{"--volume", "HOLIDAY"});
        const QString b = bay.add("Odd Stick", "4G", quick + options);
        QTemporaryDir src, out;
        writeSource(src);
        const QString report = out.filePath("batch." + format);
        const BatchResult r = runBatch(bay, QStringList{"--source", src.path(), "--disk", a, "--disk", b, "--report", report,
                                                        "--time-scale", "0.05"} + args);
        QVERIFY2(r.exitCode == exitCode, qPrintable(r.lines().mid(r.lines().size() - 12).join('\n') + r.err));
        QVERIFY2(driveLine(r.lines(), b).startsWith(QStringLiteral("Drive /dev/%1: ").arg(b) + line), qPrintable(r.out));
        QVERIFY2(driveLine(r.lines(), a).startsWith(QStringLiteral("Drive /dev/%1: ").arg(a) + firstLine), qPrintable(r.out));
        // One closing line per picked stick.
        QCOMPARE(r.lines().filter(QRegularExpression("^Drive /dev/")).size(), 2);
        // Nothing unverified is called verified.
        if (row[2] != u"verified")
            QVERIFY2(!driveLine(r.lines(), b).contains(QStringLiteral(": verified")), qPrintable(r.out));
        const QJsonObject json = readReport(report);
        const QJsonArray drives = json.value("drives").toArray();
        QCOMPARE(drives.size(), 2);
        const QJsonObject rb = drives.at(1).toObject();
        QCOMPARE(rb.value("identifier").toString(), b);
        const QStringList got{rb.value("probe").toString(), rb.value("erase").toString(), rb.value("readBack").toString(),
                              rb.value("eject").toString(), rb.value("outcome").toString()};
        QCOMPARE(got, row);
        QCOMPARE(drives.at(0).toObject().value("outcome").toString(), firstOutcome);
        // The reason the line gives is the row's, on one line.
        const QString detail = rb.value("detail").toString();
        QVERIFY(!detail.contains(u'\n'));
        if (row[4] == u"failed")
            QVERIFY2(!detail.isEmpty() && driveLine(r.lines(), b).contains(detail), qPrintable(detail + " / " + driveLine(r.lines(), b)));
        // Whatever the outcome, the report names no internal step.
        for (const QJsonValue &d : drives)
            QVERIFY(d.toObject().value("stoppedAt").toString() != u"batch");
        // The run's outcome follows the worst drive, and so does the exit status.
        const QString runOutcome = json.value("outcome").toString();
        QCOMPARE(runOutcome, exitCode == 0 ? "success" : exitCode == 4 ? "readBackFailed" : exitCode == 3 ? "ejectIncomplete" : "failed");
        QVERIFY2(r.out.contains(QStringLiteral("\nOutcome: ") + runOutcome), qPrintable(r.out));
        // The status line never names a phase the job has left.
        QVERIFY2(!r.out.contains(QStringLiteral("Status: 1%  •  Measuring")), qPrintable(r.out));
    }

    // The live line is worded from the engine's progress value: its phase
    // follows the stages, its percent never goes back, a drive without
    // progress is named as waited for (no countdown), and after a failure it
    // never names a phase the job has left.
    void theLiveLineFollowsTheJob_data()
    {
        QTest::addColumn<QStringList>("second"); // the second stick's bay options
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addRow("three sticks") << QStringList{} << QStringList{} << 0;
        QTest::addRow("one stalls at its read-back")
            << QStringList{"--stall-read", "slides/day1.bin"} << QStringList{"--stall-limit", "8"} << 4;
        QTest::addRow("one refused in the pre-flight") << QStringList{"--no-size"} << QStringList{} << 1;
    }
    void theLiveLineFollowsTheJob()
    {
        QFETCH(QStringList, second);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        if (QStandardPaths::findExecutable("script").isEmpty())
            QSKIP("script(1) is not installed");
        Bay bay;
        const QStringList quick{"--mount-delay", "0.2"};
        const QString a = bay.add("Plain", "4G", quick);
        const QString b = bay.add("Odd", "8G", quick + second);
        const QString c = bay.add("Third", "16G", quick);
        QTemporaryDir src;
        writeSource(src);
        const TerminalRun r = runOnTerminal(bay, QStringList{"--source", src.path(), "--disk", a, "--disk", b, "--disk", c,
                                                             "--time-scale", "0.05"} + args);
        QVERIFY2(r.exitCode == exitCode, qPrintable(r.out));
        const QStringList live = r.live();
        QVERIFY2(!live.isEmpty(), qPrintable(r.out));
        // Sampled at every drawing: the percent never goes back, the phase never returns to an earlier stage.
        int percent = 0, phase = -1;
        QList<int> phases;
        for (const QString &frame : live) {
            const int now = frame.section(QLatin1Char('%'), 0, 0).mid(2).toInt();
            QVERIFY2(now >= percent, qPrintable(live.join('\n')));
            percent = now;
            const int stage = phaseIndex(frame);
            QVERIFY2(stage >= phase, qPrintable(live.join('\n')));
            if (stage != phase)
                phases << stage;
            phase = stage;
        }
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        if (tag == u"three sticks") {
            // Every stage in turn, each once: never "Flushing…" while ejecting.
            QCOMPARE(phases, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
            QCOMPARE(percent, 100);
        } else if (tag.startsWith(u"one stalls")) {
            // The batch waits for the stalled stick, and says so instead of counting down.
            const QStringList waiting = live.filter(QStringLiteral(" · Reading back · waiting for /dev/%1 (no progress for ").arg(b));
            QVERIFY2(!waiting.isEmpty(), qPrintable(live.join('\n')));
            for (const QString &frame : waiting)
                QVERIFY2(!frame.contains(QStringLiteral(" left")) && frame.endsWith(QStringLiteral(" s)")), qPrintable(frame));
        } else {
            // After the refusal's line the live line says the job failed, and names no phase it left.
            const qsizetype failed = r.frames.indexOf(QRegularExpression(QStringLiteral("❌ Could not read size of /dev/%1\\..*").arg(b)));
            QVERIFY2(failed > 0, qPrintable(r.frames.join('\n')));
            for (const QString &frame : r.frames.mid(failed))
                QVERIFY2(!frame.contains(QStringLiteral("Measuring source folder…")), qPrintable(r.frames.join('\n')));
            QVERIFY2(r.frames.mid(failed).contains(QStringLiteral("⏳ 1% · Failed.")), qPrintable(r.frames.join('\n')));
        }
    }

    // On a terminal the progress is one line redrawn in place under the log.
    void aTerminalSeesTheBatchMove()
    {
        const QString script = QStandardPaths::findExecutable("script");
        if (script.isEmpty())
            QSKIP("script(1) is not installed");
        Bay bay;
        const QString d = bay.add("Stick", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeSource(src);
        QProcess p;
        p.setProcessEnvironment(environmentFor(bay));
        const QString command = QStringList{batchProgram(), "--source", src.path(), "--disk", d, "--time-scale", "0.05"}.join(' ');
        p.start(script, {"-qec", command, "/dev/null"});
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitCode(), 0);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(out.contains("\r\033[K⏳ 2% · Waiting for drives to remount…"), qPrintable(out));
        QVERIFY(!out.contains("Progress: "));
        // The live line is gone before the closing lines.
        QVERIFY2(out.contains(QStringLiteral("\r\033[KStatus: 100%  •  Done.\r\nDrive /dev/%1: verified\r\nOutcome: success").arg(d)),
                 qPrintable(out));
    }
};

QTEST_GUILESS_MAIN(TestE2eCli)
#include "tst_e2e_cli.moc"
