/*
 * Exercises the search for a mounted volume, the mounting of a disk and its ejection against
 * FakeDiskutil, which gives scripted answers and records the commands it receives. A test scripts
 * the answers first, calls a DiskService function, and then compares the result and usually the
 * recorded commands too, so the order and number of commands are part of what is checked.
 * findMount polls a single disk in passes, scanMountAnywhere walks one listing of all disks, and
 * ejectDisk goes through a chain of fallback attempts. Timing tests use the default pauses and
 * measure real time.
 */
#include "DiskService.h"
#include "QtPrinters.h"
#include "FakeDiskutil.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using DiskService::ejectDisk;
using DiskService::findMount;
using DiskService::mountDisk;
using DiskService::scanMountAnywhere;

namespace {

// Shorter than any pass takes: the poll runs exactly one pass.
constexpr double kOnePass = 0.001;

// Builds the info answer for one volume. An empty mount stands for a volume that is not mounted.
// An empty parent leaves the ParentWholeDisk key out altogether instead of storing a blank, which
// lets a test describe a volume whose disk is unknown.
QVariantMap volume(const QString &fsType, const QString &name, const QString &mount,
                   const QString &parent = QString())
{
    QVariantMap v{{QStringLiteral("FilesystemType"), fsType},
                  {QStringLiteral("VolumeName"), name},
                  {QStringLiteral("MountPoint"), mount},
                  {QStringLiteral("WholeDisk"), false}};
    if (!parent.isEmpty())
        v.insert(QStringLiteral("ParentWholeDisk"), parent);
    return v;
}

// The answer for a disk that is only a container of partitions. It has an empty name and mount
// point and no filesystem type, so it can be asked about without ever matching a search.
QVariantMap unmountedWholeDisk(const QString &id)
{
    return {{QStringLiteral("DeviceIdentifier"), id},
            {QStringLiteral("MountPoint"), QString()},
            {QStringLiteral("VolumeName"), QString()},
            {QStringLiteral("WholeDisk"), true},
            {QStringLiteral("ParentWholeDisk"), id}};
}

// Builds one listing entry, which can be nested to describe partitions and APFS volumes. A null id
// leaves the identifier key out, whereas an empty but non-null string would still be stored. Empty
// lists leave their keys out too.
QVariantMap ids(const QString &id, const QVariantList &partitions = {}, const QVariantList &apfsVolumes = {})
{
    QVariantMap m;
    if (!id.isNull())
        m.insert(QStringLiteral("DeviceIdentifier"), id);
    if (!partitions.isEmpty())
        m.insert(QStringLiteral("Partitions"), partitions);
    if (!apfsVolumes.isEmpty())
        m.insert(QStringLiteral("APFSVolumes"), apfsVolumes);
    return m;
}

// A freshly erased GPT disk as the tool lists it: EFI first, then the new volume.
void freshDisk(FakeDiskutil &tool, const QString &disk, const QVariantMap &newVolume)
{
    // The new volume is the second partition and so the last candidate asked. The EFI partition
    // before it is never mounted and cannot match by accident.
    tool.answerPlist(listArgs(disk), listing({diskEntry(disk, {disk + QStringLiteral("s1"), disk + QStringLiteral("s2")})}));
    tool.info(disk, unmountedWholeDisk(disk));
    tool.info(disk + QStringLiteral("s1"), volume(QStringLiteral("msdos"), QStringLiteral("EFI"), QString(), disk));
    tool.info(disk + QStringLiteral("s2"), newVolume);
}

// The four commands of one full pass over a disk scripted by freshDisk: the listing, then info for
// the disk, s1 and s2. Tests that expect several passes join this list to itself, so two passes
// make eight commands.
QStringList onePass(const QString &disk)
{
    return {QStringLiteral("list -plist ") + disk, QStringLiteral("info -plist ") + disk,
            QStringLiteral("info -plist ") + disk + QStringLiteral("s1"),
            QStringLiteral("info -plist ") + disk + QStringLiteral("s2")};
}

// ---- findMount ------------------------------------------------------------

TEST(FindMountTest, FoundWhenTheFolderNameDiffers)
{
    FakeDiskutil tool;
    freshDisk(tool, QStringLiteral("disk4"),
              volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/Volumes/UNTITLED 1")));
    // The match rests on volume name and type, and the mount path is only returned. Here the
    // folder is "UNTITLED 1" although the label is STICK. The 30 second limit costs nothing,
    // because a hit in the first pass returns at once.
    EXPECT_EQ(findMount(QStringLiteral("disk4"), QStringLiteral("STICK"), QStringLiteral("exfat"), 30),
              QStringLiteral("/Volumes/UNTITLED 1"));
    // the disk itself first, then its partitions; the entry's own identifier is the disk again
    EXPECT_EQ(tool.callLines(), onePass(QStringLiteral("disk4")));
}

TEST(FindMountTest, WhatCountsAsAMatch)
{
    struct Case {
        const char *name;
        QVariantMap newVolume;
        const char *label;
        const char *expectedFs;
        bool found;
    };
    const QString mount = QStringLiteral("/Volumes/V");
    // The two comparisons differ in strictness. The type ignores case, so "ExFAT" satisfies
    // "exfat", while the label "stick" does not satisfy "STICK". Labels are still compared by
    // canonical equivalence: an e followed by U+0301 equals the single character é, since the
    // system may report either spelling.
    const Case cases[] = {
        {"label and type", volume(QStringLiteral("exfat"), QStringLiteral("STICK"), mount), "STICK", "exfat", true},
        // Both, never either: a disk that took the drive's name brings a volume of some type too.
        {"label only, wrong type", volume(QStringLiteral("msdos"), QStringLiteral("STICK"), mount), "STICK", "exfat", false},
        {"type only", volume(QStringLiteral("exfat"), QStringLiteral("BACKUP"), mount), "STICK", "exfat", false},
        {"both, type reported upper case", volume(QStringLiteral("ExFAT"), QStringLiteral("STICK"), mount), "STICK", "exfat", true},
        {"neither", volume(QStringLiteral("msdos"), QStringLiteral("X"), mount), "STICK", "exfat", false},
        {"label differs in case", volume(QStringLiteral("exfat"), QStringLiteral("stick"), mount), "STICK", "exfat", false},
        {"label composed vs decomposed", volume(QStringLiteral("exfat"), QStringLiteral("Cafe\u0301"), mount), "Café", "exfat", true},
        {"start-up volume never", volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/")), "STICK", "exfat", false},
        {"not mounted", volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QString()), "STICK", "exfat", false},
        {"no mount key", QVariantMap{{QStringLiteral("FilesystemType"), QStringLiteral("exfat")}, {QStringLiteral("VolumeName"), QStringLiteral("STICK")}}, "STICK", "exfat", false},
        {"mount of another kind", QVariantMap{{QStringLiteral("FilesystemType"), QStringLiteral("exfat")}, {QStringLiteral("MountPoint"), 1}}, "STICK", "exfat", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so the recorded commands start empty and cannot mix with those
        // of the case before.
        FakeDiskutil tool;
        freshDisk(tool, QStringLiteral("disk4"), c.newVolume);
        // The empty cancel callback never stops the search, and a pause of 0 lets a miss end
        // without waiting.
        const auto got = findMount(QStringLiteral("disk4"), QString::fromUtf8(c.label), QString::fromUtf8(c.expectedFs),
                                   kOnePass, {}, 0);
        EXPECT_EQ(got, c.found ? std::optional<QString>(mount) : std::nullopt);
        // Hits and misses send the same four commands, because the volume under test is the last
        // candidate.
        EXPECT_EQ(tool.callLines(), onePass(QStringLiteral("disk4")));
    }
}

TEST(FindMountTest, FirstMatchingCandidateWinsAndStopsThePass)
{
    FakeDiskutil tool;
    tool.answerPlist(listArgs(QStringLiteral("disk4")),
                     listing({diskEntry(QStringLiteral("disk4"), {QStringLiteral("disk4s1"), QStringLiteral("disk4s2"),
                                                                  QStringLiteral("disk4s3")})}));
    tool.info(QStringLiteral("disk4"), unmountedWholeDisk(QStringLiteral("disk4")));
    // This candidate has the right label and type but is mounted at "/", so it has to be passed
    // over without ending the pass.
    tool.info(QStringLiteral("disk4s1"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/")));
    tool.info(QStringLiteral("disk4s2"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/Volumes/A")));
    tool.info(QStringLiteral("disk4s3"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/Volumes/B")));
    EXPECT_EQ(findMount(QStringLiteral("disk4"), QStringLiteral("STICK"), QStringLiteral("exfat"), 30),
              QStringLiteral("/Volumes/A"));
    // The expected commands end at disk4s2. With /Volumes/A found there, disk4s3 must not be asked
    // even though it would match as well.
    EXPECT_EQ(tool.callLines(), onePass(QStringLiteral("disk4")));
}

TEST(FindMountTest, WithoutAListingOnlyTheDiskItselfIsAsked)
{
    FakeDiskutil tool;
    // The listing fails with exit code 1. That must not end the search: the disk's own identifier
    // remains as the sole candidate, which still finds a volume that sits directly on the disk
    // without partitions.
    tool.answer(listArgs(QStringLiteral("disk4")), "", 1, "Could not find disk: disk4\n");
    tool.info(QStringLiteral("disk4"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK")));
    EXPECT_EQ(findMount(QStringLiteral("disk4"), QStringLiteral("STICK"), QStringLiteral("exfat"), 30),
              QStringLiteral("/Volumes/STICK"));
    EXPECT_EQ(tool.callLines(), QStringList({QStringLiteral("list -plist disk4"), QStringLiteral("info -plist disk4")}));
}

// Volumes inside an APFS container are not in reach of findMount, and
// candidates without an identifier or repeating the disk are left out.
TEST(FindMountTest, OnlyListedEntriesAndTheirPartitions)
{
    FakeDiskutil tool;
    // Of the four partitions, one has no identifier and one repeats disk5, so only disk5s1 and
    // disk5s2 add candidates. The second listing entry, disk9, has no partitions and is asked
    // under its own identifier.
    QVariantMap entry = ids(QStringLiteral("disk5"),
                            {ids(QStringLiteral("disk5s1")), ids(QString()), ids(QStringLiteral("disk5")),
                             ids(QStringLiteral("disk5s2"))},
                            {ids(QStringLiteral("disk6s1"))});
    tool.answerPlist(listArgs(QStringLiteral("disk5")), listing({entry, ids(QStringLiteral("disk9"))}));
    // This volume would match if it were asked. The empty result, together with the missing info
    // command for disk6s1, shows that the APFS volumes of an entry are not followed here.
    tool.info(QStringLiteral("disk6s1"), volume(QStringLiteral("apfs"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK")));
    EXPECT_EQ(findMount(QStringLiteral("disk5"), QStringLiteral("STICK"), QStringLiteral("apfs"), kOnePass, {}, 0),
              std::nullopt);
    EXPECT_EQ(tool.callLines(),
              QStringList({QStringLiteral("list -plist disk5"), QStringLiteral("info -plist disk5"),
                           QStringLiteral("info -plist disk5s1"), QStringLiteral("info -plist disk5s2"),
                           QStringLiteral("info -plist disk9")}));
}

TEST(FindMountTest, NoCommandWhenCancelledOrOutOfTime)
{
    FakeDiskutil tool;
    // The volume is mounted and would be found in the first pass, so an empty result can come only
    // from the cancel or the time limit.
    freshDisk(tool, QStringLiteral("disk4"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK")));
    int asked = 0;
    EXPECT_EQ(findMount(QStringLiteral("disk4"), QStringLiteral("STICK"), QStringLiteral("exfat"), 30,
                        [&] {
                            ++asked;
                            return true;
                        }),
              std::nullopt);
    // The callback is consulted once and before the listing. If it were checked only after a pass,
    // commands would already have been sent.
    EXPECT_EQ(asked, 1);
    // A limit of zero or less has run out before the first pass starts.
    for (double timeout : {0.0, -1.0}) {
        EXPECT_EQ(findMount(QStringLiteral("disk4"), QStringLiteral("STICK"), QStringLiteral("exfat"), timeout), std::nullopt);
    }
    // Covers the cancelled search and both expired ones, since they share this fake.
    EXPECT_TRUE(tool.calls().isEmpty());
}

// The production pause: a one-second limit allows exactly one pass, after
// which the poll still waits out its pause before giving up.
TEST(FindMountTest, OneSecondLimitRunsOnePass)
{
    FakeDiskutil tool;
    freshDisk(tool, QStringLiteral("disk4"), volume(QStringLiteral("msdos"), QStringLiteral("OTHER"), QStringLiteral("/Volumes/OTHER")));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(findMount(QStringLiteral("disk4"), QStringLiteral("STICK"), QStringLiteral("exfat"), 1.0), std::nullopt);
    // The bound lies far above the 1000 ms limit, so it can hold only if the pause runs on past
    // the deadline. No second pass follows, because the time is up when the pause ends.
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_EQ(tool.callLines(), onePass(QStringLiteral("disk4")));
}

TEST(FindMountTest, VolumeThatMountsOnALaterPass)
{
    FakeDiskutil tool;
    freshDisk(tool, QStringLiteral("disk4"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QString()));
    // The last argument ties this answer to the third time disk4s2 is asked. Passes one and two
    // therefore see the unmounted volume scripted above, and the third sees it mounted.
    tool.info(QStringLiteral("disk4s2"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK")), 3);
    EXPECT_EQ(findMount(QStringLiteral("disk4"), QStringLiteral("STICK"), QStringLiteral("exfat"), 30, {}, 0.05),
              QStringLiteral("/Volumes/STICK"));
    // Every pass starts over with a new listing and does not just ask the last volume again, so
    // three passes make twelve commands.
    EXPECT_EQ(tool.callLines(), onePass(QStringLiteral("disk4")) + onePass(QStringLiteral("disk4")) + onePass(QStringLiteral("disk4")));
}

TEST(FindMountTest, CancelIsAskedAtTheStartOfEveryPass)
{
    FakeDiskutil tool;
    freshDisk(tool, QStringLiteral("disk4"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QString()));
    int asked = 0;
    EXPECT_EQ(findMount(QStringLiteral("disk4"), QStringLiteral("STICK"), QStringLiteral("exfat"), 30,
                        [&] { return ++asked == 3; }, 0.05),
              std::nullopt);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(tool.callLines(), onePass(QStringLiteral("disk4")) + onePass(QStringLiteral("disk4")));
}

TEST(FindMountTest, DiskIsOneLiteralWord)
{
    FakeDiskutil tool;
    // The name holds a space, a command substitution and both kinds of quote. Unquoted, a shell
    // would split it or run part of it.
    const QString disk = QStringLiteral("disk4 $(echo x)'\"");
    EXPECT_EQ(findMount(disk, QStringLiteral("STICK"), QStringLiteral("exfat"), kOnePass, {}, 0), std::nullopt);
    // Compares argument lists and not joined lines, because joining with spaces would hide a name
    // that had been split. The fake does not know this disk, so the failed listing leaves just the
    // disk itself to ask.
    EXPECT_EQ(tool.calls(), QList<QStringList>({listArgs(disk), infoArgs(disk)}));
}

// ---- scanMountAnywhere ----------------------------------------------------

TEST(ScanMountAnywhereTest, CollectsEveryVolumeDepthFirst)
{
    FakeDiskutil tool;
    // Only the listing is scripted and no volume is, so nothing matches and the walk cannot stop
    // early. That exposes the complete order of candidates.
    tool.answerFixture({QStringLiteral("list"), QStringLiteral("-plist")}, QStringLiteral("macos/list-all.plist"));
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("exfat"), {}), std::nullopt);
    QStringList expected{QStringLiteral("list -plist")};
    // Each disk comes directly before its own contents: 15 identifiers, so 16 commands with the
    // listing. Unlike findMount, this walk includes volumes in APFS containers, such as disk3s1
    // and disk3s5.
    for (const char *id : {"disk0", "disk0s1", "disk0s2", "disk0s3", "disk3", "disk3s1", "disk3s5", "disk4", "disk4s1",
                           "disk4s2", "disk5", "disk5s1", "disk5s2", "disk6", "disk6s1"})
        expected << QStringLiteral("info -plist ") + QLatin1String(id);
    EXPECT_EQ(tool.callLines(), expected);
}

TEST(ScanMountAnywhereTest, NestedPartitionsAndContainersInOrder)
{
    FakeDiskutil tool;
    // The nesting fixes the order. Partitions come before APFS volumes, and each item is finished
    // with its contents before its sibling: a, a1, a1v1, a2, then av1 and av1p. A walk level by
    // level would put a2 before a1v1.
    const QVariantMap entry = ids(QStringLiteral("a"),
                                  {ids(QStringLiteral("a1"), {}, {ids(QStringLiteral("a1v1"))}), ids(QStringLiteral("a2"))},
                                  {ids(QStringLiteral("av1"), {ids(QStringLiteral("av1p"))})});
    // an entry without its own identifier still contributes what it holds
    const QVariantMap anonymous = ids(QString(), {ids(QStringLiteral("b1"))});
    QVariantMap odd = ids(QStringLiteral("c"));
    odd.insert(QStringLiteral("Partitions"), QVariantList{QStringLiteral("c1")}); // not dictionaries: none
    tool.answerPlist({QStringLiteral("list"), QStringLiteral("-plist")}, listing({entry, anonymous, odd}));
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("exfat"), {}), std::nullopt);
    QStringList expected{QStringLiteral("list -plist")};
    // The entry without an identifier causes no command of its own but still yields b1. The entry
    // c is asked although its partition list is unusable, and "c1" is dropped.
    for (const char *id : {"a", "a1", "a1v1", "a2", "av1", "av1p", "b1", "c"})
        expected << QStringLiteral("info -plist ") + QLatin1String(id);
    EXPECT_EQ(tool.callLines(), expected);
}

// A Mac with its start-up container on disk3 and two mounted volumes named STICK: exFAT on disk4s2
// and APFS on disk6s1. Only the type tells those two apart. Identifiers from the listing without a
// scripted info answer fail and are passed over.
class ScanMountRealistic : public testing::Test {
protected:
    void SetUp() override
    {
        m_tool.answerFixture({QStringLiteral("list"), QStringLiteral("-plist")}, QStringLiteral("macos/list-all.plist"));
        m_tool.info(QStringLiteral("disk3s1"), volume(QStringLiteral("apfs"), QStringLiteral("Macintosh HD"), QStringLiteral("/"), QStringLiteral("disk3")));
        m_tool.info(QStringLiteral("disk3s5"), volume(QStringLiteral("apfs"), QStringLiteral("Data"), QStringLiteral("/System/Volumes/Data"), QStringLiteral("disk3")));
        m_tool.info(QStringLiteral("disk4s1"), volume(QStringLiteral("msdos"), QStringLiteral("EFI"), QString(), QStringLiteral("disk4")));
        m_tool.info(QStringLiteral("disk4s2"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK"), QStringLiteral("disk4")));
        m_tool.info(QStringLiteral("disk6s1"), volume(QStringLiteral("apfs"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK 1"), QStringLiteral("disk6")));
    }
    // GoogleTest builds a new fixture object for each test, so answers replaced in one test and
    // commands recorded there do not reach the next.
    FakeDiskutil m_tool;
};

TEST_F(ScanMountRealistic, LabelAndTypeMustBothMatch)
{
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("exfat"), {}), QStringLiteral("/Volumes/STICK"));
    // One listing plus ten info commands, since disk4s2 is the tenth identifier in walking order.
    // This has to be checked before the next scan, because the fake goes on adding to the same
    // record.
    EXPECT_EQ(m_tool.callLines().size(), 1 + 10) << "stops at the first match";
    // reachable only through the container's volumes
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("apfs"), {}), QStringLiteral("/Volumes/STICK 1"));
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("msdos"), {}), std::nullopt);
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("EFI"), QStringLiteral("msdos"), {}), std::nullopt) << "not mounted";
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("stick"), QStringLiteral("exfat"), {}), std::nullopt);
    // the start-up volume never counts
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("Macintosh HD"), QStringLiteral("apfs"), {}), std::nullopt);
    // Only a volume mounted at exactly "/" is ruled out. Other system mount points count like any
    // other, so the Data volume is returned when its name is asked for.
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("Data"), QStringLiteral("apfs"), {}), QStringLiteral("/System/Volumes/Data"));
}

TEST_F(ScanMountRealistic, ClaimedMountPathsAreSkipped)
{
    // Replaces the APFS answer from SetUp with an exFAT one, so that two volumes now match both
    // label and type and only the claimed paths decide between them.
    m_tool.info(QStringLiteral("disk6s1"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK 1"), QStringLiteral("disk6")));
    // A claimed path does not end the scan. /Volumes/STICK is passed over and the walk goes on to
    // disk6s1.
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("exfat"), {QStringLiteral("/Volumes/STICK")}),
              QStringLiteral("/Volumes/STICK 1"));
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("exfat"),
                                {QStringLiteral("/Volumes/STICK"), QStringLiteral("/Volumes/STICK 1")}),
              std::nullopt);
    // A claim on a path that no matching volume uses changes nothing, and the first match in
    // walking order wins again.
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("exfat"), {QStringLiteral("/Volumes/Other")}),
              QStringLiteral("/Volumes/STICK"));
}

TEST(ScanMountAnywhereTest, ComparisonsUnderCanonicalEquivalence)
{
    FakeDiskutil tool;
    tool.answerPlist({QStringLiteral("list"), QStringLiteral("-plist")},
                     listing({ids(QStringLiteral("disk4"), {ids(QStringLiteral("disk4s1"))}),
                              ids(QStringLiteral("disk5"), {ids(QStringLiteral("disk5s1"))})}));
    // The first volume reports its name and path with a separate accent and the second with the
    // single character. In the file system's eyes both have the same label.
    tool.info(QStringLiteral("disk4s1"), volume(QStringLiteral("ExFAT"), QStringLiteral("Cafe\u0301"), QStringLiteral("/Volumes/Cafe\u0301")));
    tool.info(QStringLiteral("disk5s1"), volume(QStringLiteral("exfat"), QStringLiteral("Café"), QStringLiteral("/Volumes/Café 1")));
    // The path comes back exactly as the tool reported it, with the separate accent, and is not
    // converted to the spelling that was searched for.
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("Café"), QStringLiteral("exfat"), {}), QStringLiteral("/Volumes/Cafe\u0301"));
    // claimed under its other spelling
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("Cafe\u0301"), QStringLiteral("exfat"), {QStringLiteral("/Volumes/Café")}),
              QStringLiteral("/Volumes/Café 1"));
}

TEST(ScanMountAnywhereTest, NothingWithoutAListing)
{
    // Three ways to have no usable listing: a command that fails, output that is not a property
    // list, and a valid property list without any disks in it.
    for (const QByteArray &answer : {QByteArray(), QByteArray("garbage"),
                                     QByteArray(R"(<?xml version="1.0"?><plist version="1.0"><dict/></plist>)")}) {
        FakeDiskutil tool;
        // The empty answer is left unscripted, so the fake rejects the command.
        if (!answer.isEmpty())
            tool.answer({QStringLiteral("list"), QStringLiteral("-plist")}, answer);
        EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("exfat"), {}), std::nullopt);
        // Without a listing there are no candidates, so no info command may follow. This differs
        // from findMount, which can fall back on the disk it was given.
        EXPECT_EQ(tool.callLines(), QStringList{QStringLiteral("list -plist")});
    }
}

// With a disk given, a volume counts only when it lives on that disk: as its
// partition, or inside an APFS container whose physical store is a partition of it.
TEST(ScanMountAnywhereTest, OnlyVolumesOnTheGivenDisk)
{
    FakeDiskutil tool;
    // The order of the entries matters. disk5 comes before disk4 and disk7 before disk6, so a scan
    // that ignored the given disk would return the volumes on disk5 first, and the searches
    // limited to disk4 would fail.
    tool.answerPlist({QStringLiteral("list"), QStringLiteral("-plist")},
                     listing({ids(QStringLiteral("disk5"), {ids(QStringLiteral("disk5s1")), ids(QStringLiteral("disk5s2"))}),
                              ids(QStringLiteral("disk4"), {ids(QStringLiteral("disk4s1")), ids(QStringLiteral("disk4s2"))}),
                              ids(QStringLiteral("disk7"), {}, {ids(QStringLiteral("disk7s1"))}),
                              ids(QStringLiteral("disk6"), {}, {ids(QStringLiteral("disk6s1"))}),
                              ids(QStringLiteral("disk8"), {ids(QStringLiteral("disk8s1"))})}));
    tool.info(QStringLiteral("disk5s1"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK"), QStringLiteral("disk5")));
    tool.info(QStringLiteral("disk5s2"), volume(QString(), QString(), QString(), QStringLiteral("disk5")));
    tool.info(QStringLiteral("disk4s2"), volume(QStringLiteral("exfat"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK 1"), QStringLiteral("disk4")));
    // APFS: disk7 lives on disk5, disk6 on disk4
    tool.info(QStringLiteral("disk7s1"), volume(QStringLiteral("apfs"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK 2"), QStringLiteral("disk7")));
    tool.info(QStringLiteral("disk6s1"), volume(QStringLiteral("apfs"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK 3"), QStringLiteral("disk6")));
    // Builds the info answer for an APFS container. The container names itself as its parent disk,
    // so the way to the real disk leads only through its physical store.
    const auto container = [](const QString &id, const QString &store) {
        return QVariantMap{{QStringLiteral("DeviceIdentifier"), id},
                           {QStringLiteral("ParentWholeDisk"), id},
                           {QStringLiteral("APFSPhysicalStores"),
                            QVariantList{QVariantMap{{QStringLiteral("APFSPhysicalStore"), store}}}}};
    };
    // For disk7s1 the chain runs from its parent disk7 to the store disk5s2 and from there to
    // disk5. The volume therefore belongs to disk5, although no identifier of its own says so.
    tool.info(QStringLiteral("disk7"), container(QStringLiteral("disk7"), QStringLiteral("disk5s2")));
    tool.info(QStringLiteral("disk6"), container(QStringLiteral("disk6"), QStringLiteral("disk4s2")));
    // a volume whose parent the tool does not say
    tool.info(QStringLiteral("disk8s1"), volume(QStringLiteral("apfs"), QStringLiteral("STICK"), QStringLiteral("/Volumes/STICK 4")));

    // disk5s1 has the same label and type and is reached first, but its parent is disk5, so the
    // scan has to go on to disk4s2.
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("exfat"), {}, QStringLiteral("disk4")),
              QStringLiteral("/Volumes/STICK 1"));
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("exfat"), {}, QStringLiteral("disk5")),
              QStringLiteral("/Volumes/STICK"));
    // Here disk7s1 matches first by name and type but leads to disk5. The container disk6 leads to
    // disk4, which makes STICK 3 the answer.
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("apfs"), {}, QStringLiteral("disk4")),
              QStringLiteral("/Volumes/STICK 3"));
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("apfs"), {}, QStringLiteral("disk5")),
              QStringLiteral("/Volumes/STICK 2"));
    // Nothing lives on disk9. The volume with no known parent must not be returned either: an
    // unknown disk counts as a different disk.
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("apfs"), {}, QStringLiteral("disk9")), std::nullopt);
    // With no disk given the ownership check does not apply, and the first APFS match in listing
    // order wins, which is disk7s1.
    EXPECT_EQ(scanMountAnywhere(QStringLiteral("STICK"), QStringLiteral("apfs"), {}), QStringLiteral("/Volumes/STICK 2"));
}

// ---- mountDisk ------------------------------------------------------------

TEST(MountDiskTest, StatusAndTrimmedOutput)
{
    struct Case {
        const char *name;
        QByteArray out, err;
        int code;
        // When false, no answer is scripted and the fake replies as it does for a disk it does not
        // know: exit code 1 and a "Could not find disk" message.
        bool answered;
        bool ok;
        QString output;
    };
    // Success follows the exit code alone, so empty output with code 0 is still fine. The output
    // is stdout followed by stderr, trimmed only at its two ends: the leading spaces of "
    // partial" and the last newline go, while the newline between the two parts stays.
    const Case cases[] = {
        {"success", "Volume(s) mounted successfully\n", "", 0, true, true, QStringLiteral("Volume(s) mounted successfully")},
        {"stdout then stderr", "  partial\n", "Volume on disk4s2 failed to mount\n", 1, true, false,
         QStringLiteral("partial\nVolume on disk4s2 failed to mount")},
        {"success with nothing printed", "", "", 0, true, true, QString()},
        {"unknown disk", "", "", 1, false, false, QStringLiteral("Could not find disk: disk4")},
        {"status passed on as is", "x", "", 2, true, false, QStringLiteral("x")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDiskutil tool;
        if (c.answered)
            tool.answer({QStringLiteral("mountDisk"), QStringLiteral("disk4")}, c.out, c.code, c.err);
        const auto r = mountDisk(QStringLiteral("disk4"));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(tool.callLines(), QStringList{QStringLiteral("mountDisk disk4")});
    }
}

TEST(MountDiskTest, OutputCutToThreeHundredCharacters)
{
    // One visible character made of two UTF-16 units, which separates counting characters from
    // counting QString units.
    const QString eAcute = QStringLiteral("e\u0301");
    struct Case {
        const char *name;
        QString printed;
        QString expected;
    };
    QString clusters;
    for (int i = 0; i < 400; ++i)
        clusters += eAcute;
    QString rockets;
    for (int i = 0; i < 400; ++i)
        rockets += QStringLiteral("🚀");
    // The limit counts visible characters. 300 accented letters or 300 rockets take 600 units
    // each, hence left(600); a cut at 300 units would keep only 150 of them. In the last case five
    // blanks come first, and cutting before trimming would leave 295 letters instead of 300.
    const Case cases[] = {
        {"ascii", QString(500, QLatin1Char('x')), QString(300, QLatin1Char('x'))},
        {"exactly 300", QString(300, QLatin1Char('y')), QString(300, QLatin1Char('y'))},
        {"accented, decomposed", clusters, clusters.left(600)},
        {"outside the BMP", rockets, rockets.left(600)},
        {"trimmed before cutting", QStringLiteral("\n\n   ") + QString(400, QLatin1Char('z')), QString(300, QLatin1Char('z'))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDiskutil tool;
        // Exit code 1 is used here, so the cut is checked on the output of a failed mount.
        tool.answer({QStringLiteral("mountDisk"), QStringLiteral("disk4")}, c.printed.toUtf8(), 1);
        EXPECT_EQ(mountDisk(QStringLiteral("disk4")).output, c.expected);
    }
}

TEST(MountDiskTest, NodeIsOneLiteralWord)
{
    FakeDiskutil tool;
    // Unquoted, the semicolon would end the mount command and start a second one. The recorded
    // call has to show the whole text as a single argument.
    const QString node = QStringLiteral("disk4; diskutil eraseDisk x");
    EXPECT_FALSE(mountDisk(node).ok);
    EXPECT_EQ(tool.calls(), QList<QStringList>{(QStringList{QStringLiteral("mountDisk"), node})});
}

// ---- ejectDisk ------------------------------------------------------------

TEST(EjectDiskTest, FallsBackUntilOneAttemptSucceeds)
{
    const QStringList eject{QStringLiteral("eject"), QStringLiteral("disk4")};
    const QStringList unmount{QStringLiteral("unmountDisk"), QStringLiteral("disk4")};
    const QStringList force{QStringLiteral("unmountDisk"), QStringLiteral("force"), QStringLiteral("disk4")};
    const QStringList allFour{QStringLiteral("eject disk4"), QStringLiteral("eject disk4"),
                              QStringLiteral("unmountDisk disk4"), QStringLiteral("unmountDisk force disk4")};
    // A typical refusal while a process still uses the disk. Attempts before the winner fail with
    // it, and the chain must go on regardless.
    const QByteArray busy = "Disk disk4 couldn't be unmounted because it is in use by process 123 (mds)\n";

    for (int winner = 1; winner <= 4; ++winner) {
        SCOPED_TRACE(winner);
        FakeDiskutil tool;
        // The first two attempts send the same command, so their answers can be told apart only by
        // the attempt number. With winner 2, the first eject fails and the second succeeds.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            if (winner == attempt)
                tool.answer(eject, "Disk disk4 ejected\n", 0, {}, attempt);
            else
                tool.answer(eject, "", 1, busy, attempt);
        }
        // The two unmount commands differ from each other and are sent at most once, so they need
        // no attempt number.
        tool.answer(unmount, winner == 3 ? "Unmount of all volumes on disk4 was successful\n" : "", winner == 3 ? 0 : 1,
                    winner == 3 ? QByteArray() : busy);
        tool.answer(force, winner == 4 ? "Forced unmount of all volumes on disk4 was successful\n" : "",
                    winner == 4 ? 0 : 1, winner == 4 ? QByteArray() : busy);

        // The empty first element shifts the list so that the winner's number is also its index.
        // Winners 1 and 2 share the same line because the command is simply repeated.
        const QString expected[] = {{}, QStringLiteral("diskutil eject disk4"), QStringLiteral("diskutil eject disk4"),
                                    QStringLiteral("diskutil unmountDisk disk4"),
                                    QStringLiteral("diskutil unmountDisk force disk4")};
        EXPECT_EQ(ejectDisk(QStringLiteral("disk4"), 0.01), expected[winner]);
        // Nothing may be sent after a success. For winner 3 the record is eject, eject,
        // unmountDisk, and the forced unmount must not appear.
        EXPECT_EQ(tool.callLines(), allFour.mid(0, winner));
    }
}

TEST(EjectDiskTest, FirstSuccessReturnsWithoutWaiting)
{
    FakeDiskutil tool;
    tool.answer({QStringLiteral("eject"), QStringLiteral("disk4")}, "Disk disk4 ejected\n", 0);
    EXPECT_EQ(ejectDisk(QStringLiteral("disk4")), QStringLiteral("diskutil eject disk4"));
    // The pause sits between attempts: one call means no pause was taken.
    EXPECT_EQ(tool.callLines(), QStringList{QStringLiteral("eject disk4")});
}

// The production pause: four failed attempts take four commands and 8 s of waiting.
TEST(EjectDiskTest, AllAttemptsFailAfterEightSeconds)
{
    FakeDiskutil tool; // knows no disk: every command fails
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(ejectDisk(QStringLiteral("disk4")), std::nullopt);
    // Only a lower bound, so a slow machine cannot make the test fail.
    EXPECT_GE(clock.elapsed(), 8000);
    EXPECT_EQ(tool.callLines(), QStringList({QStringLiteral("eject disk4"), QStringLiteral("eject disk4"),
                                             QStringLiteral("unmountDisk disk4"), QStringLiteral("unmountDisk force disk4")}));
}

// The command line handed back is quoted too: the results screen can show it
// and the job can quote it in its log, and run again it reaches the same disk.
TEST(EjectDiskTest, NodeIsOneLiteralWordAndTheReturnedLineRunsAgain)
{
    FakeDiskutil tool;
    // The single quote is the hard part, as it would end a simple single-quoted shell word. The
    // space and the substitution would split the name or run a command.
    const QString node = QStringLiteral("disk 4'$(x)");
    // Scripted without an attempt number, so the same answer serves both the eject itself and the
    // repeat through runShell below.
    tool.answer({QStringLiteral("eject"), node}, "", 0);
    const auto line = ejectDisk(node, 0.01);
    // Has to stop the test when empty, because the lines below read the value.
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, QStringLiteral("diskutil eject ") + DiskService::shellQuote(node));
    EXPECT_EQ(DiskService::runShell(*line).code, 0);
    // The two recorded calls must be identical: the returned line, run through the shell again,
    // delivers the same node as one argument.
    EXPECT_EQ(tool.calls(), QList<QStringList>({{QStringLiteral("eject"), node}, {QStringLiteral("eject"), node}}));
}

} // namespace
