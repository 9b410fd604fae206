// A drive's identity on the bay, as our diskutil shows it: another for every
// attachment, and the erase's refusal of a disk that is not the one expected.

#include "BayKit.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kIdentity = QStringLiteral("QuillmereIdentity");

QString identityOf(const TestBay &bay, const QString &id) { return bay.info(id).value(kIdentity).toString(); }

QString listedIdentity(const TestBay &bay, const QString &id)
{
    for (const QVariant &e : bay.plist({"list", "-plist"}).value(QStringLiteral("AllDisksAndPartitions")).toList()) {
        if (e.toMap().value(QStringLiteral("DeviceIdentifier")).toString() == id)
            return e.toMap().value(kIdentity).toString();
    }
    return {};
}

// QUILLMERE_EXPECT_IDENTITY for the commands this test runs while it lives.
class Expecting {
public:
    explicit Expecting(const QString &identity) { qputenv("QUILLMERE_EXPECT_IDENTITY", identity.toUtf8()); }
    ~Expecting() { qunsetenv("QUILLMERE_EXPECT_IDENTITY"); }
    Expecting(const Expecting &) = delete;
    Expecting &operator=(const Expecting &) = delete;
};

} // namespace

class TstIdentityBay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyAttachmentIsAnotherIdentity()
    {
        TestBay bay;
        QVERIFY(bay.isValid());
        const QString a = bay.add({"--media", "Stick", "--size", "8G", "--volume", "A"});
        const QString b = bay.add({"--media", "Stick", "--size", "8G"});
        const QString first = identityOf(bay, a);
        QVERIFY(!first.isEmpty());
        QCOMPARE(listedIdentity(bay, a), first);
        QVERIFY(identityOf(bay, b) != first); // the same kind of stick, another one
        QVERIFY(bay.info(a + QStringLiteral("s1")).value(kIdentity).isNull()); // whole disks only

        QCOMPARE(bay.bay("unplug", {a}).code, 0);
        QCOMPARE(bay.bay("plug", {a}).code, 0);
        const QString replugged = identityOf(bay, a);
        QVERIFY(!replugged.isEmpty());
        QVERIFY(replugged != first);
    }

    void replaceSwapsInABlankDrive()
    {
        TestBay bay;
        QVERIFY(bay.isValid());
        const QString id = bay.add({"--media", "Class Stick", "--size", "16G", "--volume", "CLASS"});
        const QString before = identityOf(bay, id);
        const ToolRun r = bay.bay("replace", {id, "--media", "Family Backup", "--size", "2T"});
        QVERIFY2(r.code == 0, qPrintable(r.err));

        const QVariantMap info = bay.info(id);
        QCOMPARE(info.value(QStringLiteral("MediaName")).toString(), QStringLiteral("Family Backup"));
        QCOMPARE(info.value(QStringLiteral("Size")).toLongLong(), 2000000000000LL);
        QVERIFY(info.value(kIdentity).toString() != before);
        const QJsonObject drive = bay.description().value("drives").toArray().first().toObject();
        QCOMPARE(drive.value("plugged").toBool(), true);
        QCOMPARE(drive.value("partitions").toArray().size(), 0);
        QCOMPARE(drive.value("scheme").toString(), QString());

        QCOMPARE(bay.bay("replace", {"disk42", "--media", "X", "--size", "1G"}).code, 1);
        QCOMPARE(bay.bay("replace", {id, "--media", "X"}).code, 2); // a size is needed
    }

    // Every command that acts on a disk, or whose answer a job acts on, looks
    // at the disk itself: named with the identity it expects, it refuses any
    // other disk under that name, changing nothing, and serves the right one.
    void everyCommandHoldsTheDiskToItsIdentity_data()
    {
        QTest::addColumn<QStringList>("words"); // {0}: the disk, {1}: its volume
        QTest::addRow("eraseDisk") << QStringList{"eraseDisk", "ExFAT", "NEW", "GPT", "{0}"};
        QTest::addRow("mountDisk") << QStringList{"mountDisk", "{0}"};
        QTest::addRow("unmountDisk") << QStringList{"unmountDisk", "{0}"};
        QTest::addRow("unmountDisk force") << QStringList{"unmountDisk", "force", "{0}"};
        QTest::addRow("eject") << QStringList{"eject", "{1}"};
        QTest::addRow("info of the disk") << QStringList{"info", "-plist", "{0}"};
        QTest::addRow("info of its volume") << QStringList{"info", "-plist", "{1}"};
        QTest::addRow("list of the disk") << QStringList{"list", "-plist", "{0}"};
    }
    void everyCommandHoldsTheDiskToItsIdentity()
    {
        QFETCH(QStringList, words);
        TestBay bay;
        QVERIFY(bay.isValid());
        const QString id = bay.add({"--media", "Class Stick", "--size", "16G", "--volume", "CLASS"});
        const QString picked = identityOf(bay, id);
        QCOMPARE(bay.bay("replace", {id, "--media", "Family Backup", "--size", "2T", "--volume", "BACKUP"}).code, 0);
        for (QString &w : words)
            w.replace(QStringLiteral("{0}"), id).replace(QStringLiteral("{1}"), id + QStringLiteral("s1"));
        const QByteArray before = bay.descriptionBytes();
        {
            const Expecting expecting(picked);
            const ToolRun r = bay.diskutil(words);
            QCOMPARE(r.code, 1);
            QVERIFY2(r.err.contains(QStringLiteral("is not the disk that was picked")), qPrintable(r.err));
            QVERIFY2(r.err.contains(QStringLiteral("Family Backup")), qPrintable(r.err));
            QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
        }
        QCOMPARE(bay.descriptionBytes(), before);

        const Expecting expecting(identityOf(bay, id));
        const ToolRun r = bay.diskutil(words);
        QVERIFY2(r.code == 0, qPrintable(r.err));
    }

    // A job's call (the source named in its environment) that would change a
    // disk without naming the identity it must have is refused: a drive whose
    // identity is unknown is never changed. Outside a job the tool serves as ever.
    void aJobsChangeWithoutAnIdentityIsRefused_data()
    {
        QTest::addColumn<QStringList>("words"); // {0}: the disk
        QTest::addColumn<QString>("verb");
        QTest::addRow("eraseDisk") << QStringList{"eraseDisk", "ExFAT", "NEW", "GPT", "{0}"} << "Erase";
        QTest::addRow("probeCapacity") << QStringList{"probeCapacity", "-plist", "{0}"} << "Probe";
    }
    void aJobsChangeWithoutAnIdentityIsRefused()
    {
        QFETCH(QStringList, words);
        QFETCH(QString, verb);
        TestBay bay;
        QVERIFY(bay.isValid());
        const QString id = bay.add({"--media", "Own Stick", "--size", "8G", "--volume", "MINE"});
        for (QString &w : words)
            w.replace(QStringLiteral("{0}"), id);
        const QByteArray before = bay.descriptionBytes();
        QTemporaryDir src;
        qputenv("QUILLMERE_SOURCE", QFile::encodeName(src.path()));
        const ToolRun r = bay.diskutil(words);
        qunsetenv("QUILLMERE_SOURCE");
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err.trimmed(), QStringLiteral("%1 refused: /dev/%2 was named without the identity it must have; nothing was changed")
                                      .arg(verb, id));
        QCOMPARE(bay.descriptionBytes(), before);
        QCOMPARE(bay.diskutil(words).code, 0);
    }
};

QTEST_GUILESS_MAIN(TstIdentityBay)
#include "tst_identity_bay.moc"
