// The read-back after the flush: a stick that changed one byte of a file is
// named (and the others pass), a clean batch passes, --no-verify leaves the
// job as it was without it, and a cancel during the read-back ends the job
// as a cancel during the copy does.

#include "CopyEngine.h"
#include "E2eKit.h"

#include <QtTest>

using namespace E2e;

namespace {

BatchResult runJob(const Bay &bay, const QString &src, const QStringList &disks, const QStringList &extra = {})
{
    QStringList args{"--source", src, "--time-scale", "0.05"};
    for (const QString &d : disks)
        args << "--disk" << d;
    return runBatch(bay, args + extra);
}

void writeSource(const QTemporaryDir &src)
{
    writeFile(src.filePath(QStringLiteral("a.txt")), 1000);
    writeFile(src.filePath(QStringLiteral("docs/b.bin")), 3 * 1024 * 1024 + 17);
    writeFile(src.filePath(QStringLiteral("docs/c.bin")), 70000);
}

const QString kReadingBack = QStringLiteral("🔎 Reading every file back from %1 drive(s) — from the sticks, not from memory…");

} // namespace

class TestE2eReadBack : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void oneChangedByteNamesItsDriveAndFile()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        const QString b = bay.add("B", "4G", {"--mount-delay", "0.2", "--flip-byte", "docs/b.bin"});
        const QString c = bay.add("C", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeSource(src);

        const BatchResult r = runJob(bay, src.path(), {a, b, c});
        QCOMPARE(r.exitCode, 4);
        const QStringList lines = r.lines();
        const qsizetype start = indexOfLine(lines, kReadingBack.arg(3));
        QVERIFY2(start > 0, qPrintable(r.out));
        QVERIFY(indexOfLine(lines, QStringLiteral("🏁 Copy done. Flushing caches (sync)…")) < start);
        const QString bad = QStringLiteral("  ❌ /dev/%1 read back: docs/b.bin differs from what was written — do not hand out this drive.").arg(b);
        QVERIFY2(indexOfLine(lines, bad, start) > start, qPrintable(r.out));
        for (const QString &good : {a, c})
            QVERIFY2(indexOfLine(lines, QStringLiteral("  ✅ /dev/%1 read back — all 3 file(s) match.").arg(good), start) > start,
                     qPrintable(r.out));
        const qsizetype summary = indexOfLine(
            lines, QStringLiteral("❌ Read-back failed on 1 of 3 drive(s) (/dev/%1). They are ejected too, so they can be pulled; do not hand them out.").arg(b));
        QVERIFY2(summary > start, qPrintable(r.out));
        QVERIFY(summary < indexOfLine(lines, QStringLiteral("🔌 Ejecting drives — safe to remove once each reports back…")));

        // Ejected so it can be pulled, never called safe; the batch is no success.
        QVERIFY(r.out.contains(QStringLiteral("  ⚠️ /dev/%1 ejected (").arg(b)));
        QVERIFY(!r.out.contains(QStringLiteral("/dev/%1 ejected (diskutil eject %1) — safe").arg(b)));
        QVERIFY(!r.out.contains(QStringLiteral("🎉 Success!")));
        QVERIFY(bay.mountPoint(b).isEmpty());
        QVERIFY(lines.contains(QStringLiteral("❌ Copied, but 1 drive(s) failed the read-back — do not hand them out.")));
        QVERIFY(lines.contains(QStringLiteral("Drive /dev/%1: verified").arg(a)));
        QVERIFY(lines.contains(QStringLiteral("Drive /dev/%1: FAILED read-back at docs/b.bin (differs from what was written) — do not hand it out").arg(b)));
        QVERIFY(lines.contains(QStringLiteral("Drive /dev/%1: verified").arg(c)));
        QCOMPARE(lines.constLast(), QStringLiteral("Outcome: readBackFailed"));
        // The byte really changed on the stick, and only there.
        QVERIFY(!sameContent(src.filePath("docs/b.bin"), bay.volumeFiles(b) + "/docs/b.bin"));
        QVERIFY(sameContent(src.filePath("docs/b.bin"), bay.volumeFiles(a) + "/docs/b.bin"));
    }

    void aCleanBatchPasses()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        const QString b = bay.add("B", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeSource(src);

        const BatchResult r = runJob(bay, src.path(), {a, b});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.lines();
        const qsizetype start = indexOfLine(lines, kReadingBack.arg(2));
        QVERIFY2(start > 0, qPrintable(r.out));
        QVERIFY(indexOfLine(lines, QStringLiteral("✅ Read-back passed on all 2 drive(s)."), start) > start);
        QVERIFY(lines.contains(QStringLiteral("🎉 Success! 2 drive(s) formatted 'USB_DRIVE', copied, and ejected — safe to remove.")));
        QVERIFY(lines.contains(QStringLiteral("Drive /dev/%1: verified").arg(a)));
        QVERIFY(lines.contains(QStringLiteral("Drive /dev/%1: verified").arg(b)));
        QCOMPARE(lines.constLast(), QStringLiteral("Outcome: success"));
    }

    // Off, the job is the one without a read-back: nothing is read, a changed byte goes unseen.
    void noVerifyReadsNothingBack()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2", "--flip-byte", "a.txt"});
        QTemporaryDir src;
        writeSource(src);

        const BatchResult r = runJob(bay, src.path(), {a}, {"--no-verify"});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.lines();
        const qsizetype flush = indexOfLine(lines, QStringLiteral("🏁 Copy done. Flushing caches (sync)…"));
        QVERIFY2(flush > 0, qPrintable(r.out));
        QCOMPARE(lines.value(flush + 1), QStringLiteral("🔌 Ejecting drives — safe to remove once each reports back…"));
        QVERIFY(!r.out.contains(QStringLiteral("Reading every file back")));
        QVERIFY(lines.contains(QStringLiteral("Drive /dev/%1: copied, not read back").arg(a)));
    }

    // The read-back's look at each volume is held until the cancel is asked
    // for: nothing is ejected or removed, the drives stay mounted.
    void cancelDuringTheReadBack()
    {
        Bay bay;
        const QString a = bay.add("A", "4G", {"--mount-delay", "0.2"});
        const QString b = bay.add("B", "4G", {"--mount-delay", "0.2"});
        QTemporaryDir src;
        writeSource(src);

        // Each drive's volume is placed three times before the read-back (its
        // type and its disk at the verify, its disk before the copy): those
        // pass; the read-back's own look is held.
        ToolShim gate(bay, QStringLiteral("info -plist /*"), 6);

        CopyEngine engine;
        engine.setTimeScale(0.05);
        std::optional<JobOutcome> outcome;
        engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
        engine.start(src.path(), QStringLiteral("USB_DRIVE"), {a, b}, TargetFilesystem::exFAT);
        QTRY_VERIFY_WITH_TIMEOUT(gate.heldPid() != 0, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(engine.readingBack(), 60000);
        engine.cancel();
        gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);

        QCOMPARE(outcome->kind(), JobOutcome::Failure);
        QVERIFY(!engine.readingBack());
        const QStringList lines = engine.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const qsizetype at = lines.indexOf(kReadingBack.arg(2));
        QVERIFY2(at > 0, qPrintable(engine.logText()));
        QCOMPARE(lines.mid(at + 1),
                 (QStringList{"🛑 Cancelling now — stopping in-flight copies…",
                              "🛑 Cancelled immediately — removed 0 partial file(s); drives left mounted."}));
        QCOMPARE(engine.statusText(), QStringLiteral("0%  •  Cancelled."));
        for (const QString &d : {a, b}) {
            QVERIFY(!bay.mountPoint(d).isEmpty()); // left mounted, copies kept
            QCOMPARE(filesBelow(bay.volumeFiles(d)), (QStringList{"a.txt", "docs/b.bin", "docs/c.bin"}));
        }
    }
};

QTEST_GUILESS_MAIN(TestE2eReadBack)
#include "tst_e2e_readback.moc"
