// The capacity probe of our disk utility on a simulated bay: counterfeit
// sticks of both kinds named, genuine ones passed, an I/O error reported as
// one, and the disk services' call reading the tool's answer.

#include "BayKit.h"

#include "CapacityProbe.h"
#include "CounterfeitCheck.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

using namespace DiskService;

namespace {

// The bay's sizes ending in G are decimal and those in GiB binary, so 8GiB is 8,589,934,592 bytes
// and reads as 8.6 GB in the sentence.
constexpr qint64 GiB = 1024LL * 1024 * 1024;

// Output that is no plist gives an empty map, which callers test for, so a tool that printed
// nothing fails with its output shown.
QVariantMap answer(const ToolRun &r)
{
    const auto root = plistRoot(r.out);
    return root ? *root : QVariantMap();
}

// The disk services' call, run against this bay.
CapacityProbeResult probeOnBay(const TestBay &bay, const QString &id, const QString &identity)
{
    // probeCapacity() takes no bay, so the environment names it. The variable is process-wide and
    // is cleared again before returning, lest a later call be pointed at a bay that is gone.
    qputenv("QUILLMERE_BAY", QFile::encodeName(bay.dir()));
    const CapacityProbeResult r = probeCapacity(id, identity);
    qunsetenv("QUILLMERE_BAY");
    return r;
}

} // namespace

// Each test builds its own TestBay, so no drive carries over from one to the next; what they share
// is the PATH set for the whole run.
class TstProbeBay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_oldPath = qgetenv("PATH");
        // Prepended, so that a tool looked up by name is found in libexecDir() before one of the
        // same name on the host.
        qputenv("PATH", QFile::encodeName(libexecDir()) + ':' + m_oldPath);
    }
    void cleanupTestCase() { qputenv("PATH", m_oldPath); }

    // `holds` is the size expected of the drive's image in every row. The two estimate bounds are
    // inclusive and are read for counterfeits alone; other rows put 0 there.
    void eachKindOfStick_data()
    {
        QTest::addColumn<QStringList>("drive");
        QTest::addColumn<QString>("result");
        QTest::addColumn<qint64>("claimed");
        QTest::addColumn<qint64>("holds");
        QTest::addColumn<qint64>("estimateFrom");
        QTest::addColumn<qint64>("estimateTo");
        QTest::addColumn<QString>("sentence");

        // A genuine stick holds what it claims, so the one number fills both columns. The sentence
        // is only a beginning: what follows the bracket is not compared.
        auto genuine = [](const char *name, const char *size, qint64 claimed, const char *sentence) {
            QTest::newRow(name) << QStringList{"--size", size} << kProbeGenuine << claimed << claimed << 0LL << 0LL << sentence;
        };
        genuine("genuine 64 GB", "64G", 64000000000LL, "holds the 64.0 GB it reports (");
        genuine("genuine 300 MB", "300M", 300000000LL, "holds the 0.3 GB it reports (");
        // 31,277,056 sectors of 512 bytes are 16,013,852,672 bytes, a size that is not a round
        // number of gigabytes.
        genuine("genuine 16 GB of 31,277,056 sectors", "16013852672", 16013852672LL, "holds the 16.0 GB it reports (");
        // 2,000,001,536 bytes are 3,906,253 sectors of 512 bytes. That count is odd, so blocks of
        // 1024 bytes or any larger power of two leave a remainder at the end.
        genuine("genuine 2 GB, no whole number of blocks", "2000001536", 2000001536LL, "holds the 2.0 GB it reports (");
        QTest::newRow("genuine 16 GB, its last 64 MB slow")
            << QStringList{"--size", "16G", "--slow-from", "15936M"} << kProbeGenuine << 16000000000LL << 16000000000LL << 0LL
            << 0LL << "holds the 16.0 GB it reports (";

        // A wrap lands exactly: the estimate is what it holds.
        auto fake = [](const char *name, const char *size, const char *holds, const char *mode, qint64 claimed, qint64 real,
                       const char *sentence) {
            // Compared as a QByteArray because == on two char pointers would compare addresses. A
            // dropping stick gets a range, from one block below what it holds to 1% above: for
            // 8,000,000,000 the top is 8,080,000,000.
            const bool drops = QByteArray(mode) == "--drop";
            QTest::newRow(name) << QStringList{"--size", size, "--fake-capacity", holds, mode} << kProbeCounterfeit << claimed
                                << real << (drops ? real - CounterfeitCheck::kBlockBytes : real) << (drops ? real + real / 100 : real)
                                << QStringLiteral("reports %1: a counterfeit. Nothing was copied to it.").arg(QLatin1String(sentence));
        };
        fake("wraps at 4 GB of 64 GB", "64G", "4G", "--wrap", 64000000000LL, 4000000000LL, "64.0 GB but holds about 4.0 GB");
        fake("wraps at 8 GB of 64 GB", "64G", "8G", "--wrap", 64000000000LL, 8000000000LL, "64.0 GB but holds about 8.0 GB");
        fake("wraps at 16 GB of 32 GB", "32G", "16G", "--wrap", 32000000000LL, 16000000000LL, "32.0 GB but holds about 16.0 GB");
        fake("wraps at 4 GB of 16 GB", "16G", "4G", "--wrap", 16000000000LL, 4000000000LL, "16.0 GB but holds about 4.0 GB");
        fake("wraps at 3,000,000,000 of 8 GB", "8G", "3000000000", "--wrap", 8000000000LL, 3000000000LL,
             "8.0 GB but holds about 3.0 GB");
        // The sentence keeps to GB at this size too, hence 2000.0 GB and not 2 TB.
        fake("wraps at 8 GB of 2 TB", "2T", "8G", "--wrap", 2000000000000LL, 8000000000LL, "2000.0 GB but holds about 8.0 GB");
        fake("wraps at 8 GiB of 64 GB", "64G", "8GiB", "--wrap", 64000000000LL, 8 * GiB, "64.0 GB but holds about 8.6 GB");
        // No mode is named here. The empty string is taken out of the arguments by the test, and
        // the row expects the exact estimate of a wrap.
        fake("wraps at 512 MiB of 16 GB", "16G", "512MiB", "", 16000000000LL, GiB / 2, "16.0 GB but holds about 0.5 GB");
        fake("wraps at an odd byte count", "64G", "7500000001", "--wrap", 64000000000LL, 7500000001LL,
             "64.0 GB but holds about 7.5 GB");
        // The narrow case: only the last 4.4 GB, about 7% of the claimed size, are not there.
        fake("wraps at 59.6 GB of 64 GB", "64G", "59600000000", "--wrap", 64000000000LL, 59600000000LL,
             "64.0 GB but holds about 59.6 GB");
        fake("drops past 8 GB of 64 GB", "64G", "8G", "--drop", 64000000000LL, 8000000000LL, "64.0 GB but holds about 8.0 GB");
        fake("drops past 4 GiB of 16 GB", "16G", "4GiB", "--drop", 16000000000LL, 4 * GiB, "16.0 GB but holds about 4.3 GB");
        // The bounds follow the odd count: integer division makes 1% of 5,000,000,333 equal
        // 50,000,003, so the estimate may reach 5,050,000,336.
        fake("drops past an odd byte count", "8G", "5000000333", "--drop", 8000000000LL, 5000000333LL,
             "8.0 GB but holds about 5.0 GB");
        // The stick holds all it claims, so this must not be taken for a counterfeit. The sentence
        // stops before the byte number, which depends on where the probe was writing.
        QTest::newRow("I/O error") << QStringList{"--size", "16G", "--io-error-at", "9G"} << kProbeIoError << 16000000000LL
                                   << 16000000000LL << 0LL << 0LL
                                   << "failed the capacity probe with an I/O error: writing the test block at byte ";
    }

    void eachKindOfStick()
    {
        QFETCH(QStringList, drive);
        QFETCH(QString, result);
        QFETCH(qint64, claimed);
        QFETCH(qint64, holds);
        QFETCH(qint64, estimateFrom);
        QFETCH(qint64, estimateTo);
        QFETCH(QString, sentence);
        // Removes the empty mode of the 512 MiB row, which would otherwise reach the bay as an
        // argument of its own.
        drive.removeAll(QString());
        TestBay bay;
        QVERIFY(bay.isValid());
        const QString id = bay.add(QStringList{"--media", "Stick"} + drive);
        QVERIFY(!id.isEmpty());

        const ToolRun r = bay.diskutil({"probeCapacity", "-plist", id});
        const QVariantMap a = answer(r);
        QVERIFY2(!a.isEmpty(), qPrintable(r.out + r.err));
        // A counterfeit and an I/O error both exit with 1 and still print a plist, so the exit
        // code alone cannot tell them apart.
        QCOMPARE(r.code, result == kProbeGenuine ? 0 : 1);
        QCOMPARE(a.value(kProbeResultKey).toString(), result);
        QCOMPARE(a.value(kProbeClaimedKey).toLongLong(), claimed);
        // A counterfeit is reported after a second pass; a genuine stick and an I/O error are
        // settled in the first.
        QCOMPARE(a.value(kProbePassesKey).toInt(), result == kProbeCounterfeit ? 2 : 1);
        if (result == kProbeCounterfeit) {
            const qint64 estimate = a.value(kProbeEstimatedKey).toLongLong();
            QVERIFY2(estimate >= estimateFrom && estimate <= estimateTo,
                     qPrintable(QString::number(estimate) + QLatin1Char(' ') + a.value(kProbeDetailKey).toString()));
        } else {
            // The key is absent, not zero, when there is no estimate to give.
            QVERIFY(!a.contains(kProbeEstimatedKey));
        }
        // The drive's image holds what it really holds, and keeps no room
        // once the probe is done (a 64 MiB scratch stretch was written to it).
        const QString image = bay.dir() + QStringLiteral("/Images/") + id + QStringLiteral(".img");
        QCOMPARE(QFileInfo(image).size(), holds);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(image).constData(), &st), 0);
        // The file's size says nothing of the room it takes when it is sparse, so the allocated
        // blocks are counted; st_blocks is in units of 512 bytes. A scratch stretch left behind
        // would be far over this 1 MiB limit.
        QVERIFY2(st.st_blocks * 512 < 1024 * 1024, qPrintable(QString::number(st.st_blocks * 512)));

        // The disk services' call reads the same answer into the sentence people see.
        const CapacityProbeResult probed = probeOnBay(bay, id, bay.info(id).value("QuillmereIdentity").toString());
        // This is a second probe of the same stick, so the first must have left it fit to give the
        // same verdict. Only the I/O error has a different word here than in the plist.
        QCOMPARE(probed.word(), result == kProbeIoError ? QStringLiteral("I/O error") : result);
        QCOMPARE(probed.claimed, claimed);
        QVERIFY2(probed.sentence().startsWith(sentence), qPrintable(probed.sentence()));

        // Text for people, on the same stick.
        const ToolRun text = bay.diskutil({"probeCapacity", id});
        // The space or colon after the name matters: without it, disk4 would also match a line
        // about disk42.
        QVERIFY2(text.out.startsWith(id + QLatin1Char(' ')) || text.out.startsWith(id + QLatin1Char(':')), qPrintable(text.out));
    }

    // A genuine stick is never called fake, however the random places fall.
    void genuineSticksPassEveryTime()
    {
        TestBay bay;
        QVERIFY(bay.isValid());
        const QStringList ids{bay.add({"--size", "8G"}), bay.add({"--size", "1T"}), bay.add({"--size", "30752636928"}),
                              bay.add({"--size", "16013852672"})};
        // Twenty probes in all. The sticks stay attached between rounds, so later rounds also run
        // on sticks that were probed before.
        for (int round = 0; round < 5; ++round) {
            for (const QString &id : ids) {
                const ToolRun r = bay.diskutil({"probeCapacity", "-plist", id});
                QVERIFY2(r.code == 0 && answer(r).value(kProbeResultKey) == kProbeGenuine, qPrintable(id + r.out + r.err));
            }
        }
    }

    void unmountsTheStickFirst()
    {
        TestBay bay;
        QVERIFY(bay.isValid());
        const QString id = bay.add({"--size", "8G", "--volume", "SHOP", "--mount-delay", "0"});
        // Without this wait the probe could run before the volume is mounted, and the check below
        // would pass with nothing having been unmounted.
        QVERIFY(!bay.waitForMount(id + QStringLiteral("s1")).isEmpty());
        QCOMPARE(bay.diskutil({"probeCapacity", id}).code, 0);
        QCOMPARE(bay.mountPoint(id + QStringLiteral("s1")), QString());
    }

    // STICK and INTERNAL stand for names known only once refusals() has added the drives; STICKs1
    // becomes the stick's first partition. EXPECT is no argument but a mark that the row runs with
    // an expected identity.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("start-up disk") << QStringList{"disk0"} << 1 << "Probe refused: /dev/disk0 is an internal disk";
        QTest::newRow("internal drive") << QStringList{"INTERNAL"} << 1 << "Probe refused: /dev/INTERNAL is an internal disk";
        QTest::newRow("partition") << QStringList{"STICKs1"} << 1 << "Probe refused: STICKs1 is not a physical whole disk";
        QTest::newRow("unknown") << QStringList{"disk42"} << 1 << "Could not find disk: disk42";
        QTest::newRow("no disk") << QStringList{} << 1 << "probeCapacity takes one whole disk";
        QTest::newRow("two disks") << QStringList{"STICK", "disk0"} << 1 << "probeCapacity takes one whole disk";
        QTest::newRow("another stick in its place") << QStringList{"EXPECT", "STICK"} << 1
                                                    << "Probe refused: /dev/STICK is not the disk that was picked";
    }

    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, message);
        TestBay bay;
        QVERIFY(bay.isValid());
        const QString stick = bay.add({"--size", "8G", "--volume", "KEEP", "--mount-delay", "0"});
        const QString internal = bay.add({"--size", "500G", "--internal"});
        const QString mount = bay.waitForMount(stick + QStringLiteral("s1"));
        QVERIFY(!mount.isEmpty());
        // The "no disk" row has no arguments, and first() may not be called on an empty list.
        const bool expect = !args.isEmpty() && args.first() == u"EXPECT";
        if (expect)
            args.removeFirst();
        for (QString &a : args)
            a.replace(QStringLiteral("STICK"), stick).replace(QStringLiteral("INTERNAL"), internal);
        message.replace(QStringLiteral("STICK"), stick).replace(QStringLiteral("INTERNAL"), internal);
        if (expect)
            qputenv("QUILLMERE_EXPECT_IDENTITY", "bay attachment 99, Stick, 8000000000 bytes");
        const ToolRun r = bay.diskutil(QStringList{"probeCapacity"} + args);
        // Cleared before the checks, because a failing QCOMPARE returns at once and would leave
        // the expectation set for the tests that follow.
        qunsetenv("QUILLMERE_EXPECT_IDENTITY");
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        // A probe that runs unmounts the stick, so the same mount point shows that the refusal
        // came before that step.
        QCOMPARE(bay.mountPoint(stick + QStringLiteral("s1")), mount); // nothing touched
    }

    // The disk services' call with an identity the disk no longer has: not run, and why.
    void notRunForAnotherStick()
    {
        TestBay bay;
        QVERIFY(bay.isValid());
        const QString id = bay.add({"--size", "8G"});
        const CapacityProbeResult r = probeOnBay(bay, id, QStringLiteral("someone else's stick"));
        // A refusal is its own kind of result, so that it is not mistaken for a verdict on the
        // stick. The tool's message arrives in `reason`, and sentence() puts its own words before
        // it.
        QCOMPARE(r.kind, CapacityProbeResult::Kind::NotRun);
        QVERIFY2(r.reason.startsWith(QStringLiteral("Probe refused: /dev/%1 is not the disk that was picked").arg(id)),
                 qPrintable(r.reason));
        QVERIFY(r.sentence().startsWith(QStringLiteral("the capacity probe did not run: Probe refused")));
    }

private:
    // Kept as the raw bytes qgetenv() gave, so PATH is restored without passing through a text
    // encoding.
    QByteArray m_oldPath;
};

QTEST_GUILESS_MAIN(TstProbeBay)
#include "tst_probe_bay.moc"
