// Cancelling a job at each kind of check point: during the erase and the
// settle, during the volume search, before a file, and in the middle of a file
// on two drives. Ctrl-C reaches the runner as SIGINT.

#include "CopyEngine.h"
#include "DiskService.h"
#include "E2eKit.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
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
                m_lines << QString::fromUtf8(m_buffer.left(nl));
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
                m_lines << QString::fromUtf8(l);
        }
        m_buffer.clear();
        return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
    }
    void signal(int sig) { ::kill(pid_t(m_proc.processId()), sig); }
    [[nodiscard]] const QStringList &lines() const { return m_lines; }
    [[nodiscard]] QString text() const { return m_lines.join(QLatin1Char('\n')); }

private:
    QProcess m_proc;
    QByteArray m_buffer;
    QStringList m_lines;
};

const QString kCancelling = QStringLiteral("🛑 Cancelling now — stopping in-flight copies…");
const QString kEarlyEnd = QStringLiteral("🛑 Cancelled — drives left mounted so you can inspect partial copies.");
const QString kCancelledStatus = QStringLiteral("Status: 0%  •  Cancelled.");
constexpr qint64 kChunk = DiskService::kCopyChunkBytes;

qint64 sizeOf(const QString &path) { return QFileInfo(path).size(); }

} // namespace

class TestE2eCancel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // With the production timing: the erase commands run to their end, and
    // the cancel is seen at the next settle step, long before any search.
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
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);

        LiveBatch job(bay, {"--source", src.path(), "--disk", a, "--disk", b});
        const QString trigger = duringErase ? QStringLiteral("  • Erasing /dev/%1…").arg(b)
                                            : QStringLiteral("  ✅ /dev/%1 erased + formatted ExFAT 'USB_DRIVE'.").arg(b);
        QVERIFY2(job.waitForLine(trigger), qPrintable(job.text()));
        QElapsedTimer sinceCancel;
        sinceCancel.start();
        job.signal(SIGINT);
        QCOMPARE(job.finish(), 1);
        // A settle step is one second; the whole settle is six.
        QVERIFY2(sinceCancel.elapsed() < 5000, qPrintable(QString::number(sinceCancel.elapsed())));

        const QStringList &lines = job.lines();
        for (const QString &d : {a, b})
            QVERIFY(lines.contains(QStringLiteral("  ✅ /dev/%1 erased + formatted ExFAT 'USB_DRIVE'.").arg(d)));
        QVERIFY(lines.indexOf(kCancelling) >= 0 && lines.indexOf(kCancelling) < lines.indexOf(kEarlyEnd));
        QCOMPARE(lines.mid(lines.size() - 3), (QStringList{kEarlyEnd, kCancelledStatus, "Outcome: failure"}));
        QVERIFY(!job.text().contains(QStringLiteral("→")));
    }

    // The drive never mounts by itself, so the job sits in its first search.
    void cancelDuringTheVolumeSearch()
    {
        Bay bay;
        const QString d = bay.add("Lazy", "4G", {"--no-automount"});
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);

        // Half-speed timing: a 3 s settle, then 15 s of polls a second apart.
        LiveBatch job(bay, {"--source", src.path(), "--disk", d, "--time-scale", "0.5"});
        QVERIFY2(job.waitForLine(QStringLiteral("  ✅ /dev/%1 erased + formatted ExFAT 'USB_DRIVE'.").arg(d)),
                 qPrintable(job.text()));
        QTest::qWait(5000);
        job.signal(SIGINT);
        QCOMPARE(job.finish(), 1);
        const QStringList &lines = job.lines();
        QCOMPARE(lines.mid(lines.size() - 4), (QStringList{kCancelling, kEarlyEnd, kCancelledStatus, "Outcome: failure"}));
        QVERIFY(!job.text().contains(QStringLiteral("not auto-mounted")));
    }

    // A stand-in for the disk utility holds the verification until the test
    // has asked for the cancel, so it is seen at the check before the first
    // file: nothing partial to remove, nothing copied.
    void cancelBeforeAFile()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        const QString b = bay.add("B", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeFile(src.filePath(QStringLiteral("a.txt")), 100);
        writeFile(src.filePath(QStringLiteral("b.txt")), 100);

        QTemporaryDir gate;
        const QString shim = gate.filePath(QStringLiteral("diskutil"));
        writeText(shim, "#!/bin/sh\n"
                        "case \"$1 $2 $3\" in\n"
                        "  \"info -plist /\"*) : > \"$QM_GATE/held\"\n"
                        "    while [ ! -e \"$QM_GATE/open\" ]; do sleep 0.01; done ;;\n"
                        "esac\n"
                        "exec \"$QM_REAL_DISKUTIL\" \"$@\"\n");
        QVERIFY(QFile::setPermissions(shim, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(gate.path() + QLatin1Char(':') + libexecDir()) + ':' + savedPath);
        qputenv("QM_GATE", QFile::encodeName(gate.path()));
        qputenv("QM_REAL_DISKUTIL", QFile::encodeName(libexecDir() + QStringLiteral("/diskutil")));
        qputenv("QUILLMERE_BAY", QFile::encodeName(bay.dir()));
        auto restore = qScopeGuard([&] { qputenv("PATH", savedPath); });

        CopyEngine engine;
        engine.setTimeScale(0.05);
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {a, b}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(gate.filePath(QStringLiteral("held"))), 60000);
        engine.cancel();
        writeText(gate.filePath(QStringLiteral("open")), "");
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);

        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        const QStringList lines = engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const qsizetype at = lines.indexOf(QStringLiteral("🔎 Verifying fresh ExFAT volumes…"));
        QVERIFY2(at > 0, qPrintable(engine.logText()));
        QCOMPARE(lines.mid(at + 1), (QStringList{
                                        kCancelling,
                                        QStringLiteral("  ✅ /dev/%1 verified ExFAT.").arg(a),
                                        QStringLiteral("  ✅ /dev/%1 verified ExFAT.").arg(b),
                                        QStringLiteral("Copying 200 B across 2 files…"),
                                        QStringLiteral("🛑 Cancelled immediately — removed 0 partial file(s); drives left mounted."),
                                    }));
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

        // Wait until both copies of the big file are under way, then freeze the runner.
        QElapsedTimer t;
        t.start();
        auto under = [&](qint64 lo, qint64 hi) {
            return std::all_of(mounts.cbegin(), mounts.cend(), [&](const QString &m) {
                const qint64 n = sizeOf(m + QLatin1Char('/') + big);
                return n >= lo && n < hi;
            });
        };
        while (!under(kChunk, bigSize) && t.elapsed() < 60000)
            QThread::usleep(300);
        job.signal(SIGSTOP);
        // Each copy has at least one more chunk ahead, so it will look at the flag again.
        QVERIFY2(under(kChunk, bigSize - kChunk),
                 qPrintable(QStringLiteral("sizes %1, %2").arg(sizeOf(mounts[0] + "/" + big)).arg(sizeOf(mounts[1] + "/" + big))));
        job.signal(SIGINT);
        job.signal(SIGCONT);
        QCOMPARE(job.finish(), 1);

        const QStringList &lines = job.lines();
        QCOMPARE(lines.mid(lines.size() - 4),
                 (QStringList{kCancelling, "🛑 Cancelled immediately — removed 2 partial file(s); drives left mounted.",
                              kCancelledStatus, "Outcome: failure"}));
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
};

QTEST_GUILESS_MAIN(TestE2eCancel)
#include "tst_e2e_cancel.moc"
