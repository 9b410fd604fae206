/*
 * Checks how DiskService turns the property lists printed by diskutil into drives, filesystem
 * types and readable disk descriptions. A test loads a FakeDiskutil with canned answers keyed by
 * argument words, calls scanDrives, filesystemType or describeDisk, then compares both the result
 * and the commands the fake recorded. An answer has to be registered before the call that needs
 * it, because a query the fake has no answer for counts as a failed command. Tests with hostile
 * names also run inside an InScratchDir, where a shell that interpreted the name would leave a
 * file.
 */
#include "DiskService.h"
#include "QtPrinters.h"
#include "FakeDiskutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using DiskService::describeDisk;
using DiskService::filesystemType;
using DiskService::scanDrives;

namespace {

// One list element per argument word, since the fake matches on the words. scanDrives has to ask
// with these words, in this order, to get the listing.
const QStringList kListExternal{QStringLiteral("list"), QStringLiteral("-plist"), QStringLiteral("external"),
                                QStringLiteral("physical")};

// Info dictionary for an external partition. An empty mount stands for a volume that is not
// mounted.
QVariantMap volume(const QString &fsType, const QString &name, const QString &mount)
{
    return {{QStringLiteral("FilesystemType"), fsType},
            {QStringLiteral("VolumeName"), name},
            {QStringLiteral("MountPoint"), mount},
            {QStringLiteral("Internal"), false},
            {QStringLiteral("WholeDisk"), false}};
}

// A drive listed without its own volume name shows its media name in brackets.
USBDrive usb(const QString &node, const QString &display, qint64 size, const QString &proto = QStringLiteral("USB"),
             const QString &media = QString())
{
    USBDrive d{node, display, size, proto, true, std::nullopt};
    // The test is for a null string, so an explicitly passed media name wins even if it is empty.
    // Otherwise the brackets are cut off: "[USB DISK 2.0]" has 14 characters, and mid(1, 12) gives
    // "USB DISK 2.0"; "[]" gives an empty name. An unbracketed display with no media given leaves
    // the media null.
    d.media = media.isNull() && display.startsWith(u'[') ? display.mid(1, display.size() - 2) : media;
    return d;
}

// Runs the body with the working directory in a fresh folder, so a command
// smuggled into a word would leave a file behind there.
class InScratchDir {
public:
    // Members are initialised in declaration order and the body runs after them, so m_old holds
    // the earlier directory before the switch is made.
    InScratchDir() : m_old(QDir::currentPath()) { QDir::setCurrent(m_dir.path()); }
    // The body runs before the members are destroyed, so the process has left the folder by the
    // time QTemporaryDir removes it.
    ~InScratchDir() { QDir::setCurrent(m_old); }
    // Hidden entries count as traces too. The dot entries are left out because they exist in every
    // folder and would make it look used.
    [[nodiscard]] bool untouched() const { return QDir(m_dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }

private:
    QTemporaryDir m_dir;
    QString m_old;
};

// ---- scanDrives -----------------------------------------------------------

TEST(ScanDrivesTest, ExternalDisksAsTheToolReportsThem)
{
    FakeDiskutil tool;
    tool.answerFixture(kListExternal, QStringLiteral("macos/list-external-physical.plist"));
    // disk8 gets an answer as well: its listing entry is not enough to reject it, only its own
    // info is.
    for (const char *id : {"disk4", "disk5", "disk6", "disk8"})
        tool.answerFixture(infoArgs(QString::fromLatin1(id)), QStringLiteral("macos/info-%1.plist").arg(QLatin1String(id)));

    const QList<USBDrive> drives = scanDrives();
    const QList<USBDrive> expected{
        usb(QStringLiteral("disk4"), QStringLiteral("[Kingston DataTraveler 3.0]"), 15623782400),
        // spaces and tabs around the media name are dropped
        usb(QStringLiteral("disk5"), QStringLiteral("[USB DISK 2.0]"), 31037849600),
        // a disk without partition table carries the volume name itself
        usb(QStringLiteral("disk6"), QStringLiteral("CAMERA"), 4009754624, QStringLiteral("USB"),
            QStringLiteral("Generic MassStorageClass")),
        // disk8 says it is internal although it was listed as external
    };
    EXPECT_EQ(drives, expected);
    // One listing, then one info query per disk in listing order. disk8 is queried although it is
    // missing from the result.
    EXPECT_EQ(tool.callLines(), QStringList({QStringLiteral("list -plist external physical"),
                                             QStringLiteral("info -plist disk4"), QStringLiteral("info -plist disk5"),
                                             QStringLiteral("info -plist disk6"), QStringLiteral("info -plist disk8")}));
}

// Separates entries that are skipped before any query, disks dropped after their query, and disks
// kept with a default in place of a missing or wrongly typed value.
TEST(ScanDrivesTest, DefaultsForMissingOrOddValues)
{
    FakeDiskutil tool;
    // The first three entries have no identifier, an empty one and a numeric one. None may lead to
    // an info query; in particular 42 is not converted to the text "42".
    tool.answerPlist(kListExternal,
                     listing({QVariantMap{{QStringLiteral("Content"), QStringLiteral("GUID_partition_scheme")}},
                              QVariantMap{{QStringLiteral("DeviceIdentifier"), QString()}},
                              QVariantMap{{QStringLiteral("DeviceIdentifier"), 42}},
                              QVariantMap{{QStringLiteral("DeviceIdentifier"), QStringLiteral("disk10")}},
                              QVariantMap{{QStringLiteral("DeviceIdentifier"), QStringLiteral("disk11")}},
                              QVariantMap{{QStringLiteral("DeviceIdentifier"), QStringLiteral("disk12")}},
                              QVariantMap{{QStringLiteral("DeviceIdentifier"), QStringLiteral("disk13")}},
                              QVariantMap{{QStringLiteral("DeviceIdentifier"), QStringLiteral("disk14")}},
                              QVariantMap{{QStringLiteral("DeviceIdentifier"), QStringLiteral("disk15")}},
                              QVariantMap{{QStringLiteral("DeviceIdentifier"), QStringLiteral("disk16")}},
                              QVariantMap{{QStringLiteral("DeviceIdentifier"), QStringLiteral("disk17")}}}));
    // Nothing but a dictionary: every default applies.
    tool.info(QStringLiteral("disk10"), {});
    // disk11 is unknown to the tool.
    tool.info(QStringLiteral("disk12"), {{QStringLiteral("Internal"), QStringLiteral("Yes")},
                                         {QStringLiteral("Size"), QStringLiteral("16 GB")},
                                         {QStringLiteral("BusProtocol"), 7},
                                         {QStringLiteral("VolumeName"), QStringLiteral("  Spaced  ")},
                                         {QStringLiteral("MediaName"), QStringLiteral("ignored")}});
    // A volume name that is not a string counts as missing, so the media name is used. Its
    // trailing space and tab go, but the leading line break is not a blank and protects the space
    // after it. The size is 2^37, which would not survive a 32-bit integer.
    tool.info(QStringLiteral("disk13"), {{QStringLiteral("Internal"), false},
                                         {QStringLiteral("VolumeName"), 5},
                                         {QStringLiteral("MediaName"), QStringLiteral("\n Media \t")},
                                         {QStringLiteral("Size"), qint64(137438953472)},
                                         {QStringLiteral("BusProtocol"), QStringLiteral("Thunderbolt")}});
    // A media name that is present but empty gives "[]", whereas disk10, which has none, gives
    // "[Unknown Drive]". The negative size is passed on unchanged.
    tool.info(QStringLiteral("disk14"), {{QStringLiteral("VolumeName"), QString()},
                                         {QStringLiteral("MediaName"), QString()},
                                         {QStringLiteral("Size"), qint64(-1)}});
    // A well-formed property list whose root is an array instead of a dictionary: the disk is
    // dropped.
    tool.answer(infoArgs(QStringLiteral("disk15")),
                "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict/></array></plist>");
    tool.answer(infoArgs(QStringLiteral("disk16")), "Error: -69808: Some information was unavailable\n", 1);
    // Only blanks at the very ends go: a final line break keeps the space before it.
    tool.info(QStringLiteral("disk17"), {{QStringLiteral("MediaName"), QStringLiteral(" Stick \n")}});

    // disk11, disk15 and disk16 are absent because no info dictionary could be read for them.
    // disk12 stays: the text "Yes" does not make it internal, "16 GB" is not a number and becomes
    // 0, and the protocol 7 falls back to USB. Its volume name keeps its outer spaces, since
    // trimming applies to media names.
    const QList<USBDrive> expected{
        usb(QStringLiteral("disk10"), QStringLiteral("[Unknown Drive]"), 0),
        usb(QStringLiteral("disk12"), QStringLiteral("  Spaced  "), 0, QStringLiteral("USB"), QStringLiteral("ignored")),
        usb(QStringLiteral("disk13"), QStringLiteral("[\n Media]"), 137438953472, QStringLiteral("Thunderbolt")),
        usb(QStringLiteral("disk14"), QStringLiteral("[]"), -1),
        usb(QStringLiteral("disk17"), QStringLiteral("[Stick \n]"), 0),
    };
    EXPECT_EQ(scanDrives(), expected);
    QStringList lines{QStringLiteral("list -plist external physical")};
    // All eight disks with a usable identifier are queried, including the three that are dropped;
    // one failure does not end the scan.
    for (int n = 10; n <= 17; ++n)
        lines << QStringLiteral("info -plist disk%1").arg(n);
    EXPECT_EQ(tool.callLines(), lines);
}

// A failed, unparsable, empty or wrongly shaped listing gives no drives and stops the scan before
// any info query.
TEST(ScanDrivesTest, NothingDiscovered)
{
    // Past the first two, the answers parse but offer no usable entry: an empty array, a
    // dictionary where the array belongs, a plain string as entry, and a disk named only under
    // WholeDisks, which is not consulted.
    const QByteArray answers[] = {
        "", // no answer at all: the tool fails
        "not a property list",
        R"(<?xml version="1.0"?><plist version="1.0"><dict><key>AllDisksAndPartitions</key><array/></dict></plist>)",
        R"(<?xml version="1.0"?><plist version="1.0"><dict><key>AllDisksAndPartitions</key><dict/></dict></plist>)",
        R"(<?xml version="1.0"?><plist version="1.0"><dict><key>AllDisksAndPartitions</key><array><string>disk4</string></array></dict></plist>)",
        R"(<?xml version="1.0"?><plist version="1.0"><dict><key>WholeDisks</key><array><string>disk4</string></array></dict></plist>)",
    };
    for (const QByteArray &answer : answers) {
        SCOPED_TRACE(answer.toStdString());
        FakeDiskutil tool;
        if (!answer.isEmpty())
            tool.answer(kListExternal, answer);
        // disk4 could be described if asked for, so a scan that accepted the string entries would
        // return a drive and fail the test.
        tool.info(QStringLiteral("disk4"), volume(QStringLiteral("exfat"), QStringLiteral("X"), QString()));
        EXPECT_TRUE(scanDrives().isEmpty());
        EXPECT_EQ(tool.callLines(), QStringList{QStringLiteral("list -plist external physical")});
    }
}

TEST(ScanDrivesTest, IdentifiersFromTheToolReachItAsOneWord)
{
    InScratchDir scratch;
    FakeDiskutil tool;
    // A command separator, a command substitution, spaces with quotes, and a line break: each
    // would split or run if the identifier passed through a shell unquoted.
    const QStringList ids{QStringLiteral("disk4; touch PWNED"), QStringLiteral("disk$(touch PWNED)"),
                          QStringLiteral("disk 5 'x'"), QStringLiteral("disk6\ntouch PWNED")};
    QVariantList entries;
    for (const QString &id : ids) {
        entries << QVariantMap{{QStringLiteral("DeviceIdentifier"), id}};
        tool.info(id, {{QStringLiteral("MediaName"), QStringLiteral("M")}, {QStringLiteral("Size"), 1}});
    }
    tool.answerPlist(kListExternal, listing(entries));

    const QList<USBDrive> drives = scanDrives();
    // Fatal on a mismatch, because the loop below indexes drives and calls by position.
    ASSERT_EQ(drives.size(), ids.size());
    // Word lists rather than joined lines, as a joined line cannot show where one word ends and
    // the next begins.
    const QList<QStringList> calls = tool.calls();
    ASSERT_EQ(calls.size(), 1 + ids.size());
    for (int i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(drives[i].node, ids[i]);
        // calls[0] is the listing, so the query for ids[i] sits one place further on.
        EXPECT_EQ(calls[i + 1], infoArgs(ids[i]));
    }
    EXPECT_TRUE(scratch.untouched());
}

// ---- filesystemType -------------------------------------------------------

TEST(FilesystemTypeTest, LowerCasedTypeOrNothing)
{
    struct Case {
        const char *name;
        QVariant type; // invalid: key absent
        // The optional keeps two outcomes apart: an empty type that was reported comes back as an
        // empty string, while a missing or non-string type comes back as nullopt.
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"ExFAT", QStringLiteral("ExFAT"), QStringLiteral("exfat")},
        {"msdos", QStringLiteral("msdos"), QStringLiteral("msdos")},
        {"HFS", QStringLiteral("HFS"), QStringLiteral("hfs")},
        {"APFS", QStringLiteral("APFS"), QStringLiteral("apfs")},
        {"empty", QString(), QString()},
        {"missing", QVariant(), std::nullopt},
        {"not a string", 3, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake per case, so the recorded calls belong to this case alone.
        FakeDiskutil tool;
        QVariantMap info{{QStringLiteral("MountPoint"), QStringLiteral("/Volumes/USB")}};
        if (c.type.isValid())
            info.insert(QStringLiteral("FilesystemType"), c.type);
        tool.info(QStringLiteral("/Volumes/USB"), info);
        EXPECT_EQ(filesystemType(QStringLiteral("/Volumes/USB")), c.expected);
        EXPECT_EQ(tool.calls(), QList<QStringList>{infoArgs(QStringLiteral("/Volumes/USB"))});
    }

    FakeDiskutil tool; // knows nothing: "Could not find disk", exit 1
    EXPECT_EQ(filesystemType(QStringLiteral("/Volumes/Gone")), std::nullopt);
    // The document breaks off inside a tag, so it cannot be parsed; the result is the same as for
    // a failed command.
    tool.answer(infoArgs(QStringLiteral("/Volumes/Garbled")), "<?xml version=\"1.0\"?><plist><dict><key>Fil");
    EXPECT_EQ(filesystemType(QStringLiteral("/Volumes/Garbled")), std::nullopt);
}

TEST(FilesystemTypeTest, MountPathIsOneLiteralWord)
{
    InScratchDir scratch;
    const QString paths[] = {
        QStringLiteral("/Volumes/My Stick"),
        QStringLiteral("/Volumes/Bob's Stick"),
        // double quotes are part of the name, not stripped
        QStringLiteral("/Volumes/The \"Best\" Stick"),
        QStringLiteral("/Volumes/$(touch PWNED)"),
        QStringLiteral("/Volumes/a;touch PWNED"),
        QStringLiteral("/Volumes/`touch PWNED`"),
        QStringLiteral("/Volumes/two\nlines"),
        QStringLiteral("/Volumes/Bob's \"Stick\" $(touch PWNED);\ny"),
        QStringLiteral("/Volumes/USB 1"),
        QStringLiteral("/Volumes/Über Stick"),
    };
    for (const QString &path : paths) {
        SCOPED_TRACE(path.toStdString());
        FakeDiskutil tool;
        // The answer is filed under the exact path. If quoting changed a single character, the
        // fake would not know the path and the type would be nullopt.
        tool.info(path, volume(QStringLiteral("ExFAT"), QStringLiteral("X"), path));
        EXPECT_EQ(filesystemType(path), QStringLiteral("exfat"));
        EXPECT_EQ(tool.calls(), QList<QStringList>{infoArgs(path)});
    }
    EXPECT_TRUE(scratch.untouched());
}

// ---- describeDisk ---------------------------------------------------------

TEST(DescribeDiskTest, PartitionsThenTheWholeDisk)
{
    FakeDiskutil tool;
    tool.answerPlist(listArgs(QStringLiteral("disk4")),
                     listing({diskEntry(QStringLiteral("disk4"), {QStringLiteral("disk4s1"), QStringLiteral("disk4s2")})}));
    for (const char *id : {"disk4", "disk4s1", "disk4s2"})
        tool.answerFixture(infoArgs(QString::fromLatin1(id)), QStringLiteral("macos/info-%1.plist").arg(QLatin1String(id)));

    // Lines are joined by line breaks with none after the last. Partitions come first, and the
    // whole disk closes its group.
    EXPECT_EQ(describeDisk(QStringLiteral("disk4")),
              QStringLiteral("  /dev/disk4s1: fs=msdos name='EFI' mounted=NO\n"
                             "  /dev/disk4s2: fs=exfat name='KINGSTON' mounted=/Volumes/KINGSTON\n"
                             "  /dev/disk4: fs=? name='' mounted=NO"));
    EXPECT_EQ(tool.callLines(), QStringList({QStringLiteral("list -plist disk4"), QStringLiteral("info -plist disk4s1"),
                                             QStringLiteral("info -plist disk4s2"), QStringLiteral("info -plist disk4")}));
}

TEST(DescribeDiskTest, UnreadableMissingAndOddEntries)
{
    FakeDiskutil tool;
    QVariantMap first = diskEntry(QStringLiteral("disk4"), {QStringLiteral("disk4s1"), QStringLiteral("disk4s2")});
    // value() and toList() hand out copies, so the edited list has to be put back into the entry
    // below.
    QVariantList parts = first.value(QStringLiteral("Partitions")).toList();
    // Placed between the two real partitions to show that an entry without identifier is skipped
    // and the ones after it are still described.
    parts.insert(1, QVariantMap{{QStringLiteral("Content"), QStringLiteral("no identifier")}});
    parts << QVariantMap{{QStringLiteral("DeviceIdentifier"), QString()}};
    first.insert(QStringLiteral("Partitions"), parts);
    const QVariantMap second{{QStringLiteral("DeviceIdentifier"), QStringLiteral("disk7")}}; // no Partitions key
    tool.answerPlist(listArgs(QStringLiteral("disk4")), listing({first, second}));
    // disk4s1 is unknown to the tool
    tool.info(QStringLiteral("disk4s2"), {{QStringLiteral("FilesystemType"), QStringLiteral("ExFAT")},
                                          {QStringLiteral("MountPoint"), QString()}});
    tool.info(QStringLiteral("disk4"), {{QStringLiteral("FilesystemType"), 1},
                                        {QStringLiteral("VolumeName"), QStringLiteral("Whole Disk")},
                                        {QStringLiteral("MountPoint"), QStringLiteral("/Volumes/Whole Disk")}});
    tool.info(QStringLiteral("disk7"), {});

    // A failed query still yields a line, marked unreadable. A missing name or a type that is not
    // a string shows as "?", and an empty mount point as NO. Unlike filesystemType, the type keeps
    // its case: ExFAT stays ExFAT.
    EXPECT_EQ(describeDisk(QStringLiteral("disk4")),
              QStringLiteral("  /dev/disk4s1: unreadable\n"
                             "  /dev/disk4s2: fs=ExFAT name='?' mounted=NO\n"
                             "  /dev/disk4: fs=? name='Whole Disk' mounted=/Volumes/Whole Disk\n"
                             "  /dev/disk7: fs=? name='?' mounted=NO"));
    // One listing plus disk4s1, disk4s2, disk4 and disk7; the two entries without a usable
    // identifier cost no query.
    EXPECT_EQ(tool.calls().size(), 5);
}

// Two texts are kept apart: no info when the command fails or the listing key is missing, and no
// partitions when the key is there but names no disk.
TEST(DescribeDiskTest, FixedTextsWhenNothingIsSeen)
{
    struct Case {
        const char *name;
        QByteArray listing; // empty: the tool fails
        const char *expected;
    };
    const Case cases[] = {
        {"tool fails", {}, "  /dev/disk9: no diskutil info available"},
        {"no listing key", R"(<?xml version="1.0"?><plist version="1.0"><dict/></plist>)",
         "  /dev/disk9: no diskutil info available"},
        {"empty listing",
         R"(<?xml version="1.0"?><plist version="1.0"><dict><key>AllDisksAndPartitions</key><array/></dict></plist>)",
         "  /dev/disk9: no partitions seen"},
        {"entries without identifiers",
         R"(<?xml version="1.0"?><plist version="1.0"><dict><key>AllDisksAndPartitions</key><array><dict><key>Partitions</key><array><dict/></array></dict></array></dict></plist>)",
         "  /dev/disk9: no partitions seen"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDiskutil tool;
        if (!c.listing.isEmpty())
            tool.answer(listArgs(QStringLiteral("disk9")), c.listing);
        EXPECT_EQ(describeDisk(QStringLiteral("disk9")), QString::fromUtf8(c.expected));
        // The node itself is not queried either when the listing names nothing.
        EXPECT_EQ(tool.callLines(), QStringList{QStringLiteral("list -plist disk9")});
    }
}

TEST(DescribeDiskTest, NodeIsOneLiteralWord)
{
    InScratchDir scratch;
    FakeDiskutil tool;
    // The first quote would end a single-quoted shell word and let the middle part run as a
    // command.
    const QString node = QStringLiteral("disk4'; touch PWNED; '");
    // No answer is registered, so the command fails, and the message repeats the node unaltered.
    EXPECT_EQ(describeDisk(node), QStringLiteral("  /dev/") + node + QStringLiteral(": no diskutil info available"));
    EXPECT_EQ(tool.calls(), QList<QStringList>{listArgs(node)});
    EXPECT_TRUE(scratch.untouched());
}

} // namespace
