// Cancelling a job at each kind of check point: during the erase and the
// settle, during the volume search, before a file, and in the middle of a file
// on two drives. Ctrl-C reaches the runner as SIGINT.

#include "CopyEngine.h"
#include "DiskService.h"
#include "E2eKit.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QtTest>

#include <csignal>

using namespace E2e;

namespace {

// quillmere-batch with its output read line by line while it runs.
class LiveBatch {
public:
    LiveBatch(const Bay &bay, const QStringList &args)
    {
        m_proc.setProcessEnvironment(environmentFor(bay));
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this] {
            m_buffer += m_proc.readAllStandardOutput();
            qsizetype nl;
            while ((nl = m_buffer.indexOf('\n')) >= 0) {
                add(QString::fromUtf8(m_buffer.left(nl)));
                m_buffer.remove(0, nl + 1);
            }
        });
        m_proc.start(batchProgram(), args);
    }
    ~LiveBatch()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished();
        }
    }
    [[nodiscard]] bool waitForLine(const QString &line, int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (!m_lines.contains(line)) {
            if (t.elapsed() > ms || m_proc.state() == QProcess::NotRunning)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_proc.waitForReadyRead(20);
        }
        return true;
    }
    [[nodiscard]] int finish()
    {
        if (!m_proc.waitForFinished(60000))
            return -1;
        m_buffer += m_proc.readAllStandardOutput();
        for (const QByteArray &l : m_buffer.split('\n')) {
            if (!l.isEmpty())
                add(QString::fromUtf8(l));
        }
        m_buffer.clear();
        return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
    }
    void signal(int sig) { ::kill(pid_t(m_proc.processId()), sig); }
    [[nodiscard]] qint64 pid() const { return m_proc.processId(); }
    [[nodiscard]] const QStringList &lines() const { return m_lines; }
    [[nodiscard]] QString text() const { return m_lines.join(QLatin1Char('\n')); }

private:
    // The log lines; the progress lines between them are not the job's log.
    void add(const QString &line)
    {
        if (!line.startsWith(QStringLiteral("Progress: ")))
            m_lines << line;
    }

    QProcess m_proc;
    QByteArray m_buffer;
    QStringList m_lines;
};

const QString kCancelling = QStringLiteral("🛑 Cancelling now — stopping in-flight copies…");
const QString kEarlyEnd = QStringLiteral("🛑 Cancelled — drives left mounted so you can inspect partial copies.");
const QString kCancelledStatus = QStringLiteral("Status: 0%  •  Cancelled.");
constexpr qint64 kChunk = DiskService::kCopyChunkBytes;

qint64 sizeOf(const QString &path) { return QFileInfo(path).size(); }

// Stops a process and waits until every one of its threads has stopped, so
// that what it wrote can be looked at without it moving on meanwhile.
bool freeze(qint64 pid)
{
    ::kill(pid_t(pid), SIGSTOP);
    QElapsedTimer t;
    t.start();
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    while (t.elapsed() < 30000) {
        bool all = true;
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly))
                continue; // a thread that has ended
            const QByteArray line = stat.readAll();
            const qsizetype at = line.lastIndexOf(')') + 2;
            const char state = at >= 2 && at < line.size() ? line.at(at) : '?';
            all = all && (state == 'T' || state == 't' || state == 'Z' || state == 'X');
        }
        if (all)
            return true;
        QThread::msleep(1);
    }
    return false;
}

} // namespace

class TestE2eCancel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // With the production timing. A cancel during the erase (here: the
    // runner told to quit) ends the running erase commands at once; one
    // during the settle is seen at the next settle step, before any search.
    void cancelBeforeTheVolumeSearch_data()
    {
        QTest::addColumn<bool>("duringErase");
        QTest::addRow("during the erase") << true;
        QTest::addRow("during the settle") << false;
    }
    void cancelBeforeTheVolumeSearch()
    {
        QFETCH(bool, duringErase);
        Bay bay;
        const QString a = bay.add("A", "4G");
        const QString b = bay.add("B", "4G");
        if (duringErase)
            bay.setEraseSeconds(100000); // only the stop can end it
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);

        LiveBatch job(bay, {"--source", src.path(), "--disk", a, "--disk", b});
        const QString trigger = duringErase ? QStringLiteral("  • Erasing /dev/%1…").arg(b)
                                            : QStringLiteral("  ✅ /dev/%1 erased + formatted ExFAT 'USB_DRIVE'.").arg(b);
        QVERIFY2(job.waitForLine(trigger), qPrintable(job.text()));
        // That line comes just before the erases start: wait until both run.
        if (duringErase)
            QTRY_VERIFY_WITH_TIMEOUT(bay.drive(a).contains(QStringLiteral("erasingPid"))
                                         && bay.drive(b).contains(QStringLiteral("erasingPid")), 60000);
        job.signal(duringErase ? SIGTERM : SIGINT);
        QCOMPARE(job.finish(), 1);

        const QStringList &lines = job.lines();
        for (const QString &d : {a, b}) {
            const QString after = duringErase
                                      ? QStringLiteral("  🛑 /dev/%1: erase stopped by the cancel — the drive may hold no usable volume.").arg(d)
                                      : QStringLiteral("  ✅ /dev/%1 erased + formatted ExFAT 'USB_DRIVE'.").arg(d);
            QVERIFY2(lines.contains(after), qPrintable(job.text()));
        }
        QVERIFY(lines.indexOf(kCancelling) >= 0 && lines.indexOf(kCancelling) < lines.indexOf(kEarlyEnd));
        const QStringList log = withoutDriveLines(lines);
        QCOMPARE(log.mid(log.size() - 3), (QStringList{kEarlyEnd, kCancelledStatus, "Outcome: failed"}));
        QVERIFY(!job.text().contains(QStringLiteral("→")));
    }

    // A cancel while the drives are being erased lets each erase run to its
    // end, up to the erase's time limit, instead of ending the tool in the
    // middle of a format; the log says what became of every drive.
    void cancelDuringTheErase_data()
    {
        QTest::addColumn<double>("eraseSeconds");
        QTest::addColumn<bool>("finishes");
        QTest::addRow("erase ends within its limit") << 0.5 << true;
        QTest::addRow("erase outlasts its limit") << 100000.0 << false;
    }
    void cancelDuringTheErase()
    {
        QFETCH(double, eraseSeconds);
        QFETCH(bool, finishes);
        Bay bay;
        const QString a = bay.add("A", "4G");
        const QString b = bay.add("B", "4G");
        bay.setEraseSeconds(eraseSeconds);
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);
        ToolShim tool(bay);
        const auto erasesStarted = [&tool] {
            const QStringList calls = tool.calls();
            return std::count_if(calls.cbegin(), calls.cend(), [](const QString &c) { return c.startsWith(QStringLiteral("eraseDisk")); });
        };

        CopyEngine engine;
        engine.setTimeScale(0.01); // an erase gets 9 s
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {a, b}, TargetFilesystem::exFAT);
        QTRY_COMPARE_WITH_TIMEOUT(erasesStarted(), 2, 60000);
        engine.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);

        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        const QStringList lines = engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.last(), kEarlyEnd);
        for (const QString &d : {a, b}) {
            const QStringList expected = finishes
                ? QStringList{QStringLiteral("  ✅ /dev/%1 erased + formatted ExFAT 'USB_DRIVE'.").arg(d),
                              QStringLiteral("  🛑 /dev/%1: the cancel let its erase finish — erased and left as is.").arg(d)}
                : QStringList{QStringLiteral("  🛑 /dev/%1: erase stopped by the cancel — the drive may hold no usable volume.").arg(d)};
            for (const QString &line : expected)
                QVERIFY2(lines.contains(line), qPrintable(engine.logText()));
            // A finished erase left the fresh volume; no erase is left running.
            QCOMPARE(bay.volumeName(d), finishes ? QStringLiteral("USB_DRIVE") : QString());
            if (finishes)
                QVERIFY(!bay.drive(d).contains(QStringLiteral("erasingPid")));
        }
        QCOMPARE(engine.logText().contains(QStringLiteral("after its 9 s limit: the disk tool did not answer.")), !finishes);
    }

    // The capacity check runs under the job's watch: a cancel ends it as it
    // ends any other command, nothing is erased, and no disk tool of the job
    // runs on.
    void cancelDuringTheCapacityCheck()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--volume", "OLD"});
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);
        ToolShim tool(bay, QStringLiteral("probeCapacity*"));
        CopyEngine engine;
        engine.setTimeScale(0.05);
        engine.setProbe(true);
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {a}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(tool.heldPid() != 0, 60000);
        const qint64 held = tool.heldPid();
        engine.cancel();
        // Far within the check's own limit (five minutes, scaled to fifteen seconds).
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);
        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        QVERIFY2(processGone(held), qPrintable(engine.logText()));
        QVERIFY2(processesOnBay(bay).isEmpty(), qPrintable(engine.logText()));
        QVERIFY2(!engine.logText().contains(QStringLiteral("limit: the disk tool did not answer")), qPrintable(engine.logText()));
        const QStringList calls = tool.calls();
        QVERIFY(!std::any_of(calls.cbegin(), calls.cend(),
                             [](const QString &c) { return c.startsWith(QStringLiteral("eraseDisk")); }));
        QCOMPARE(bay.volumeName(a), QStringLiteral("OLD"));
    }

    // The drive never mounts by itself, so the job sits in its first search,
    // which polls the drive for seconds. The cancel must end that search at
    // once: after it, no further poll and no search elsewhere.
    void cancelDuringTheVolumeSearch()
    {
        Bay bay;
        const QString d = bay.add("Lazy", "4G", {"--no-automount"});
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);
        ToolShim tool(bay);
        const QString poll = QStringLiteral("list -plist ") + d;

        CopyEngine engine;
        engine.setTimeScale(0.2); // a 6 s first search, polling every 0.4 s
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {d}, TargetFilesystem::exFAT);
        // The pre-flight lists the drive too; only a listing after the erase is a poll of the search.
        QTRY_VERIFY_WITH_TIMEOUT(engine.logText().contains(QStringLiteral("  ✅ /dev/%1 erased + formatted").arg(d)), 60000);
        const qsizetype listedBefore = tool.calls().count(poll);
        QTRY_VERIFY_WITH_TIMEOUT(tool.calls().count(poll) > listedBefore, 60000);
        const qsizetype before = tool.calls().size();
        engine.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);
        QCOMPARE(outcome->kind(), JobOutcome::Failure);

        // The pass under way when the cancel came may finish; nothing more.
        const QStringList after = tool.calls().mid(before);
        QVERIFY2(after.count(poll) <= 1, qPrintable(after.join(QLatin1Char('\n'))));
        QVERIFY2(!after.contains(QStringLiteral("list -plist")), qPrintable(after.join(QLatin1Char('\n'))));
        const QStringList lines = engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.mid(lines.size() - 2), (QStringList{kCancelling, kEarlyEnd}));
        QVERIFY(!engine.logText().contains(QStringLiteral("not auto-mounted")));
    }

    // A stand-in for the disk utility holds the verification until the test
    // has asked for the cancel. The cancel ends that read at once, and the
    // job stops there, before the copy: nothing copied, drives left mounted.
    void cancelDuringTheVerification()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        const QString b = bay.add("B", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);
        writeFile(src.filePath(QStringLiteral("b.txt")), 100);

        // Every verification read of a mounted volume waits until released.
        ToolShim gate(bay, QStringLiteral("info -plist /*"));

        CopyEngine engine;
        engine.setTimeScale(0.05);
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {a, b}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(gate.heldPid() != 0, 60000);
        engine.cancel();
        gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);

        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        const QStringList lines = engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const qsizetype at = lines.indexOf(QStringLiteral("🔎 Verifying fresh ExFAT volumes…"));
        QVERIFY2(at > 0, qPrintable(engine.logText()));
        QCOMPARE(lines.mid(at + 1), (QStringList{kCancelling, kEarlyEnd}));
        QCOMPARE(engine.statusText(), QStringLiteral("0%  •  Cancelled."));
        QCOMPARE(engine.timeRemaining(), QStringLiteral("—"));
        QCOMPARE(engine.speedText(), QStringLiteral("—"));
        for (const QString &d : {a, b}) {
            QVERIFY(!bay.mountPoint(d).isEmpty()); // left mounted
            QCOMPARE(filesBelow(bay.volumeFiles(d)), QStringList());
        }
    }

    // Both drives are stopped (SIGSTOP) in the middle of the same large file,
    // the cancel is queued, and they go on: each stops at its next chunk.
    void cancelInTheMiddleOfAFileOnTwoDrives()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        const QString b = bay.add("B", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        const QString big = QStringLiteral("big.bin");
        const qint64 bigSize = 12 * kChunk;
        writeFile(src.filePath(big), bigSize, true); // a hole reads fast, the copy is real
        for (const char *name : {"a.txt", "m.txt", "z.txt"})
            writeFile(src.filePath(QLatin1String(name)), 4096);

        LiveBatch job(bay, {"--source", src.path(), "--disk", a, "--disk", b, "--time-scale", "0.05"});
        QVERIFY2(job.waitForLine(QStringLiteral("🔎 Verifying fresh ExFAT volumes…")), qPrintable(job.text()));
        QStringList mounts;
        for (const QString &l : job.lines()) {
            if (l.contains(QStringLiteral(" → ")))
                mounts << l.section(QStringLiteral(" → "), 1);
        }
        QCOMPARE(mounts.size(), 2);

        // Let the runner go a moment at a time, and look at the copies only
        // while it is frozen, until both copies of the big file are under way.
        QElapsedTimer t;
        t.start();
        auto under = [&](qint64 lo, qint64 hi) {
            return std::all_of(mounts.cbegin(), mounts.cend(), [&](const QString &m) {
                const qint64 n = sizeOf(m + QLatin1Char('/') + big);
                return n >= lo && n < hi;
            });
        };
        for (;;) {
            QVERIFY(freeze(job.pid()));
            if (under(kChunk, bigSize) || t.elapsed() > 60000)
                break;
            job.signal(SIGCONT);
            QThread::msleep(1);
        }
        // Each copy has at least one more chunk ahead, so it will look at the flag again.
        QVERIFY2(under(kChunk, bigSize - kChunk),
                 qPrintable(QStringLiteral("sizes %1, %2").arg(sizeOf(mounts[0] + "/" + big)).arg(sizeOf(mounts[1] + "/" + big))));
        job.signal(SIGINT);
        job.signal(SIGCONT);
        QCOMPARE(job.finish(), 1);

        const QStringList lines = withoutDriveLines(job.lines());
        QCOMPARE(lines.mid(lines.size() - 4),
                 (QStringList{kCancelling, "🛑 Cancelled immediately — removed 2 partial file(s); drives left mounted.",
                              kCancelledStatus, "Outcome: failed"}));
        // Files done before the big one stay; the big one and those after are absent.
        QStringList done;
        for (const auto &f : DiskService::indexFiles(src.path()).files) {
            if (f.rel == big)
                break;
            done << f.rel;
        }
        done.sort();
        for (const QString &m : mounts) {
            QCOMPARE(filesBelow(m), done);
            for (const QString &rel : done)
                QVERIFY(sameContent(src.filePath(rel), m + QLatin1Char('/') + rel));
        }
    }

    // `quillmere-batch | head`: the reader leaves while the drives are being
    // erased. The runner must not die of the closed pipe; it stops printing,
    // ends the job as a stop request would and exits with the job's status.
    void closedOutputEndsTheJobAsAStopWould()
    {
        Bay bay;
        const QString a = bay.add("A", "4G");
        const QString b = bay.add("B", "4G");
        bay.setEraseSeconds(3); // the reader is long gone when the erase reports
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);

        // The reader takes lines up to the second erase, then closes the pipe.
        const QString script = QStringLiteral(
            "\"$0\" \"$@\" 2>\"$ERRFILE\" | while IFS= read -r line; do case $line in *'Erasing /dev/%1'*) break;; esac; done\n"
            "echo \"batch=${PIPESTATUS[0]}\"").arg(b);
        QTemporaryDir scratch;
        const QString errFile = scratch.filePath(QStringLiteral("err.txt"));
        QProcess shell;
        QProcessEnvironment env = environmentFor(bay);
        env.insert(QStringLiteral("ERRFILE"), errFile);
        shell.setProcessEnvironment(env);
        shell.start(QStringLiteral("bash"), {QStringLiteral("-c"), script, batchProgram(), "--source", src.path(),
                                             "--disk", a, "--disk", b});
        QVERIFY(shell.waitForFinished(120000));
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()).trimmed(), QStringLiteral("batch=1"));
        QFile err(errFile);
        QVERIFY(err.open(QIODevice::ReadOnly));
        // With its output gone, what became of the drives is said on standard error.
        const QStringList errLines = QString::fromUtf8(err.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(errLines.value(0), QStringLiteral("quillmere-batch: standard output was closed; stopping the job."));
        QCOMPARE(errLines.value(errLines.size() - 1), QStringLiteral("quillmere-batch: Outcome: failed"));
        for (const QString &d : {a, b})
            QCOMPARE(errLines.filter(QStringLiteral("quillmere-batch: Drive /dev/%1: ").arg(d)).size(), 1);
        // Stopped at the erase and before any copy: an erase that had begun
        // finished (the stop comes as its lines are printed, and on a loaded
        // machine one may not have begun yet); nothing was copied to either.
        for (const QString &d : {a, b}) {
            QVERIFY2(bay.volumeName(d) == u"USB_DRIVE" || bay.volumeName(d).isEmpty(), qPrintable(bay.volumeName(d)));
            if (!bay.volumeFiles(d).isEmpty())
                QCOMPARE(filesBelow(bay.volumeFiles(d)), QStringList());
        }
    }
};

QTEST_GUILESS_MAIN(TestE2eCancel)
#include "tst_e2e_cancel.moc"
