// A stick pulled out while the job copies: between two files, and in the
// middle of one. The runner is frozen (SIGSTOP) at the chosen moment, the
// bay unplugs the drive (its volume folder moves from Volumes/ into Media/),
// and the runner goes on (SIGCONT). Nothing may be written in the drive's
// stead: no folder re-created under Volumes/, no file anywhere but on the
// drive's own media.

#include "DiskService.h"
#include "E2eKit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

#include <csignal>

using namespace E2e;

namespace {

constexpr qint64 kChunk = DiskService::kCopyChunkBytes;

qint64 sizeOf(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}

// Polls a condition on files the runner writes; the deadline is only a backstop.
bool waitFor(const std::function<bool()> &condition, const QProcess &proc)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > 120000 || proc.state() == QProcess::NotRunning)
            return false;
        QThread::usleep(500);
    }
    return true;
}

} // namespace

class TestE2eUnplug : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stickPulledDuringTheCopy_data()
    {
        QTest::addColumn<bool>("insideAFile");
        QTest::addRow("between two files") << false;
        QTest::addRow("inside a file") << true;
    }

    void stickPulledDuringTheCopy()
    {
        QFETCH(bool, insideAFile);
        Bay bay;
        const QString pulled = bay.add("Pulled", "4G", {"--mount-delay", "0.2"});
        const QString kept = bay.add("Kept", "4G", {"--mount-delay", "0.2"});
        QVERIFY(!pulled.isEmpty() && !kept.isEmpty());

        QTemporaryDir src;
        const qint64 bigSize = 6 * kChunk;
        // Holes read fast; the copies are real writes all the same.
        writeFile(src.filePath(QStringLiteral("one/first.bin")), bigSize, true);
        writeFile(src.filePath(QStringLiteral("second.bin")), bigSize, true);
        QStringList order;
        for (const auto &f : DiskService::indexFiles(src.path()).files)
            order << f.rel;
        QCOMPARE(order.size(), 2);

        QProcess proc;
        proc.setProcessEnvironment(environmentFor(bay));
        proc.start(batchProgram(), {"--source", src.path(), "--disk", pulled, "--disk", kept, "--time-scale", "0.05"});
        QVERIFY(proc.waitForStarted());

        // Both volumes mounted and verified once the first file appears on the kept one.
        QString mount;
        QString keptMount;
        QVERIFY2(waitFor(
                     [&] {
                         mount = bay.mountPoint(pulled);
                         keptMount = bay.mountPoint(kept);
                         return !mount.isEmpty() && !keptMount.isEmpty()
                             && sizeOf(keptMount + QLatin1Char('/') + order[0]) >= 0
                             && sizeOf(mount + QLatin1Char('/') + order[0]) >= 0;
                     },
                     proc),
                 proc.readAllStandardOutput().constData());

        const QString first = mount + QLatin1Char('/') + order[0];
        if (insideAFile) {
            QVERIFY(waitFor([&] { return sizeOf(first) >= kChunk && sizeOf(first) < bigSize; }, proc));
            ::kill(pid_t(proc.processId()), SIGSTOP);
            // At least one more chunk is still to be written when it goes on.
            QVERIFY2(sizeOf(first) <= bigSize - kChunk, qPrintable(QString::number(sizeOf(first))));
        } else {
            QVERIFY(waitFor([&] { return sizeOf(first) == bigSize; }, proc));
            ::kill(pid_t(proc.processId()), SIGSTOP);
            // The second file can be just under way on it, never done.
            QVERIFY(sizeOf(mount + QLatin1Char('/') + order[1]) < bigSize);
        }
        bool ok = false;
        bay.tool(QStringLiteral("unplug"), {pulled}, &ok);
        ::kill(pid_t(proc.processId()), SIGCONT);
        QVERIFY(ok);

        QVERIFY(proc.waitForFinished(120000));
        const QString out = QString::fromUtf8(proc.readAllStandardOutput());
        QCOMPARE(proc.exitCode(), 1);
        const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const qsizetype report = indexOfLine(lines, QStringLiteral("❌ Copy failed:"));
        QVERIFY2(report > 0, qPrintable(out));
        // Between the files, the first one's last check may already see the
        // drive gone (its bytes were all written), or the second one's first.
        const QString failedFile = lines.value(report + 1).section(QStringLiteral(": "), 0, 0);
        QVERIFY2(failedFile == order[0] || (!insideAFile && failedFile == order[1]), qPrintable(out));
        QCOMPARE(lines[report + 1], QStringLiteral("%1: /dev/%2 is gone: %3 no longer leads to the volume that was verified")
                                        .arg(failedFile, pulled, mount));
        QCOMPARE(lines.mid(report + 2).filter(QStringLiteral("Outcome:")), QStringList{"Outcome: failed"});
        QVERIFY(!out.contains(QStringLiteral("Ejecting")));

        // Under Volumes/ only the kept drive's folder; the pulled drive's files
        // are on its own media (Media/<its volume>), nowhere else.
        QCOMPARE(QDir(bay.dir() + QStringLiteral("/Volumes")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QFileInfo(keptMount).fileName()});
        const QString media = bay.volumeFiles(pulled);
        QVERIFY2(media.startsWith(bay.dir() + QStringLiteral("/Media/")), qPrintable(media));
        const QString mediaRel = QDir(bay.dir()).relativeFilePath(media) + QLatin1Char('/');
        const QString keptRel = QDir(bay.dir()).relativeFilePath(keptMount) + QLatin1Char('/');
        for (const QString &f : filesBelow(bay.dir())) {
            // Images/ holds what the capacity check wrote to each drive's own blocks.
            QVERIFY2(f == QLatin1String("bay.json") || f == QLatin1String(".bay.lock") || f.startsWith(mediaRel)
                         || f.startsWith(keptRel) || f.startsWith(QLatin1String("Images/")),
                     qPrintable(f));
        }
        const QStringList pulledFiles = filesBelow(media);
        QVERIFY2(pulledFiles.size() <= 2 && pulledFiles.contains(order[0]), qPrintable(pulledFiles.join(", ")));
        // The kept drive finished the file under way when the other one went, and nothing after it.
        QStringList keptFiles = order.mid(0, order.indexOf(failedFile) + 1);
        keptFiles.sort();
        QCOMPARE(filesBelow(keptMount), keptFiles);
        for (const QString &rel : keptFiles)
            QCOMPARE(sizeOf(keptMount + QLatin1Char('/') + rel), bigSize);
    }
};

QTEST_GUILESS_MAIN(TestE2eUnplug)
#include "tst_e2e_unplug.moc"
