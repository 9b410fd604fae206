/*
 * Pins how the answer to the listFilesystems verb turns into one availability flag and one reason
 * per target filesystem. The table test hands ready-made ShellResults straight to
 * parseFilesystems, while the last test goes through DiskService::listFilesystems and a
 * FakeDiskutil, so it also covers the arguments sent. Both flatten the outcome with describe() and
 * compare a single string. The rule they hold is that a readable list is taken at its word, but a
 * failed or unreadable answer leaves the four filesystems available.
 */
#include "DiskService.h"
#include "FakeDiskutil.h"
#include "PlistXml.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>

using DiskService::FilesystemSupport;
using DiskService::parseFilesystems;

namespace {

// An unset flag leaves the Available key out, which is a different input from false: the platform
// form has no such key, and there a listed personality counts as available.
QVariantMap entry(const QString &personality, std::optional<bool> available = std::nullopt,
                  const QString &reason = QString())
{
    QVariantMap m{{QStringLiteral("Personality"), personality}, {QStringLiteral("FilesystemName"), personality}};
    if (available)
        m.insert(QStringLiteral("Available"), *available);
    // The test is for null, not for empty, so a caller can still write a blank reason into the
    // entry.
    if (!reason.isNull())
        m.insert(QStringLiteral("UnavailableReason"), reason);
    return m;
}

// The exit code is separate from the output, so a case can pair a well-formed list with a failed
// command.
DiskService::ShellResult answer(const QVariant &plist, int code = 0)
{
    return {code, QString::fromUtf8(plistXml(plist)), QString()};
}

// available flags and reasons in TargetFilesystem order
QString describe(const QList<FilesystemSupport> &list)
{
    QStringList parts;
    // Keeps the order of the list, so a result in the wrong order fails too. An unavailable APFS
    // with a reason becomes "apfs-Needs apfsprogs.".
    for (const FilesystemSupport &s : list)
        parts.append(s.filesystem.rawValue() + (s.available ? QStringLiteral("+") : QStringLiteral("-")) + s.reason);
    return parts.join(QLatin1Char('|'));
}

// Must match word for word the text parseFilesystems supplies when the answer gives no usable
// reason.
const QString kCannot = QStringLiteral("Cannot be created on this computer.");

} // namespace

TEST(Filesystems, ReadsEveryFormOfAnswer)
{
    const QString needs = QStringLiteral("Needs exfatprogs (mkfs.exfat), which is not installed.");
    const QVariantList allFour{entry(QStringLiteral("ExFAT"), true), entry(QStringLiteral("MS-DOS FAT32"), true),
                               entry(QStringLiteral("APFS"), true), entry(QStringLiteral("HFS+"), true)};
    struct Case {
        const char *name;
        DiskService::ShellResult result;
        QString expected;
    };
    // An empty list is still an answer, so it yields four minus signs, whereas a dictionary or a
    // truncated text is no answer and yields four plus signs. Names match as a whole: in the
    // platform form "Journaled HFS+" does not count as "HFS+", nor "MS-DOS FAT16" as "MS-DOS
    // FAT32", so both targets end up unavailable. A reason of two blanks counts as none.
    const QList<Case> cases{
        {"bay: all four available", answer(allFour),
         QStringLiteral("exFAT+|fat32+|apfs+|hfsPlus+")},
        {"one unavailable with its reason",
         answer(QVariantList{entry(QStringLiteral("ExFAT"), false, needs), entry(QStringLiteral("MS-DOS FAT32"), true),
                             entry(QStringLiteral("APFS"), true), entry(QStringLiteral("HFS+"), true)}),
         QStringLiteral("exFAT-") + needs + QStringLiteral("|fat32+|apfs+|hfsPlus+")},
        {"unavailable without a reason gets the general one",
         answer(QVariantList{entry(QStringLiteral("ExFAT"), true), entry(QStringLiteral("MS-DOS FAT32"), true),
                             entry(QStringLiteral("APFS"), false, QStringLiteral("  ")), entry(QStringLiteral("HFS+"), false)}),
         QStringLiteral("exFAT+|fat32+|apfs-") + kCannot + QStringLiteral("|hfsPlus-") + kCannot},
        // The platform's own tool lists personalities, no Available key, and
        // leaves out what it cannot make; it also lists many we never ask for.
        {"platform form: absent means unavailable",
         answer(QVariantList{entry(QStringLiteral("Case-sensitive APFS")), entry(QStringLiteral("APFS")),
                             entry(QStringLiteral("ExFAT")), entry(QStringLiteral("Journaled HFS+")),
                             entry(QStringLiteral("MS-DOS FAT16"))}),
         QStringLiteral("exFAT+|fat32-") + kCannot + QStringLiteral("|apfs+|hfsPlus-") + kCannot},
        {"personality compared without regard to case or surrounding blanks",
         answer(QVariantList{entry(QStringLiteral(" exfat ")), entry(QStringLiteral("ms-dos fat32")),
                             entry(QStringLiteral("apfs")), entry(QStringLiteral("hfs+"))}),
         QStringLiteral("exFAT+|fat32+|apfs+|hfsPlus+")},
        {"an empty list: nothing can be made", answer(QVariantList{}),
         QStringLiteral("exFAT-") + kCannot + QStringLiteral("|fat32-") + kCannot + QStringLiteral("|apfs-") + kCannot
             + QStringLiteral("|hfsPlus-") + kCannot},
        {"failed command blocks nothing", answer(allFour, 1), QStringLiteral("exFAT+|fat32+|apfs+|hfsPlus+")},
        {"unknown verb of an older tool", {1, QString(), QStringLiteral("Unknown verb: listFilesystems")},
         QStringLiteral("exFAT+|fat32+|apfs+|hfsPlus+")},
        {"a dictionary instead of a list blocks nothing", answer(QVariantMap{{QStringLiteral("ExFAT"), false}}),
         QStringLiteral("exFAT+|fat32+|apfs+|hfsPlus+")},
        {"truncated output blocks nothing", {0, QStringLiteral("<?xml version=\"1.0\"?><plist><array><dict>"), QString()},
         QStringLiteral("exFAT+|fat32+|apfs+|hfsPlus+")},
    };
    // EXPECT lets the loop go on after a mismatch, and the name tells which case failed.
    for (const Case &c : cases)
        EXPECT_EQ(describe(parseFilesystems(c.result)), c.expected) << c.name;
}

TEST(Filesystems, AsksTheDiskUtility)
{
    FakeDiskutil tool;
    // The answer is tied to this exact argument list and has to be in place before
    // listFilesystems() runs.
    tool.answerPlist({QStringLiteral("listFilesystems"), QStringLiteral("-plist")},
                     QVariantList{entry(QStringLiteral("ExFAT"), true), entry(QStringLiteral("MS-DOS FAT32"), true),
                                  entry(QStringLiteral("APFS"), false, QStringLiteral("Needs apfsprogs.")),
                                  entry(QStringLiteral("HFS+"), true)});
    EXPECT_EQ(describe(DiskService::listFilesystems()),
              QStringLiteral("exFAT+|fat32+|apfs-Needs apfsprogs.|hfsPlus+"));
    // Comparing the whole list of calls also catches a second call or an extra argument.
    EXPECT_EQ(tool.callLines(), QStringList{QStringLiteral("listFilesystems -plist")});
}
