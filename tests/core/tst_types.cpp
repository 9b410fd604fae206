/*
 * Checks the value types that the disk code passes around: filesystem choices, drive records, job
 * outcomes, payload summaries and the Locked wrapper. The filesystem tests walk one table of
 * expected strings, so a changed string is reported under the name of its row. The drive and
 * outcome tests fix which differences equality has to notice, because set membership rests on
 * equality and hashing together. The Locked tests move from copies sharing a value, through many
 * threads competing for it, to an action that throws.
 */
#include "DiskService.h"
#include "QtPrinters.h"
#include "Locked.h"
#include "Types.h"

#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// The strings are UTF-8 bytes and some summaries contain a long dash, so they have to be decoded
// with fromUtf8 before comparing; a Latin-1 conversion would garble them.
struct FsRow {
    TargetFilesystem fs;
    const char *raw;
    const char *displayName;
    const char *eraseFormat;
    const char *volumeType;
    const char *summary;
};

// Every per-filesystem value the system uses, in the order of the choice list.
const FsRow kFsRows[] = {
    {TargetFilesystem::exFAT, "exFAT", "ExFAT", "ExFAT", "exfat",
     "Best for USB sticks — works on Mac, Windows, and Linux. No practical file-size limit."},
    {TargetFilesystem::fat32, "fat32", "MS-DOS (FAT32)", "MS-DOS FAT32", "msdos",
     "Maximum compatibility (old devices), but files 4 GB or larger will NOT copy."},
    {TargetFilesystem::apfs, "apfs", "APFS", "APFS", "apfs",
     "Modern macOS only — best for SSDs staying on Mac. Windows/Linux can't read it."},
    // The disk utility reports HFS+ volumes as "hfs", so that is what a verified volume must say.
    {TargetFilesystem::hfsPlus, "hfsPlus", "Mac OS Extended", "HFS+", "hfs",
     "Older Macs (pre-10.13) and some media players. Windows/Linux can't read it."},
};

TEST(TargetFilesystemTest, PerCaseValuesInChoiceOrder)
{
    const QList<TargetFilesystem> all = TargetFilesystem::allCases();
    // This has to stop the test on failure, because the loop below indexes the list up to 3 and a
    // shorter list would be read past its end.
    ASSERT_EQ(all.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const FsRow &row = kFsRows[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(all[i], row.fs);
        EXPECT_EQ(row.fs.rawValue(), QString::fromUtf8(row.raw));
        EXPECT_EQ(row.fs.id(), row.fs.rawValue());
        EXPECT_EQ(row.fs.displayName(), QString::fromUtf8(row.displayName));
        EXPECT_EQ(row.fs.eraseFormat(), QString::fromUtf8(row.eraseFormat));
        EXPECT_EQ(row.fs.volumeType(), QString::fromUtf8(row.volumeType));
        EXPECT_EQ(row.fs.summary(), QString::fromUtf8(row.summary));
        // Round trip: the raw value has to lead back to the same case, so a stored choice can be
        // read again.
        EXPECT_EQ(TargetFilesystem::fromRawValue(row.fs.rawValue()), row.fs);
    }
}

TEST(TargetFilesystemTest, FromRawValueAcceptsOnlyTheFourCaseNames)
{
    // Near misses on purpose: display names, volume types, wrong case and stray spaces. For
    // example "exfat" is the volume type of exFAT, whose raw value is "exFAT", so it must not be
    // accepted.
    for (const char *raw : {"ExFAT", "FAT32", "", "exfat", "hfs+", "HFS+", "hfsplus", "apfs ", " apfs", "APFS", "msdos"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(TargetFilesystem::fromRawValue(QString::fromUtf8(raw)), std::nullopt);
    }
}

TEST(TargetFilesystemTest, EqualityAndHashByCase)
{
    QSet<TargetFilesystem> set;
    for (TargetFilesystem fs : TargetFilesystem::allCases())
        set.insert(fs);
    // A second insert of apfs has to leave the size at 4, which works only when equal cases also
    // hash alike.
    set.insert(TargetFilesystem::apfs);
    EXPECT_EQ(set.size(), 4);
    EXPECT_NE(TargetFilesystem(TargetFilesystem::apfs), TargetFilesystem(TargetFilesystem::hfsPlus));
    EXPECT_EQ(TargetFilesystem(), TargetFilesystem::exFAT); // the built-in default
}

// Builds an eligible USB drive with no exclude reason, so that a test varies only the field it is
// about. The default size, about 16 GB, lies below the large-drive limit.
USBDrive drive(const QString &node, const QString &display, qint64 size = 16008609792)
{
    return USBDrive{node, display, size, QStringLiteral("USB"), true, std::nullopt};
}

TEST(USBDriveTest, EqualityIsOverEveryFieldWhileIdIsTheNode)
{
    const USBDrive a = drive(QStringLiteral("disk4"), QStringLiteral("STICK"));
    const USBDrive b = drive(QStringLiteral("disk4"), QStringLiteral("[Kingston]"));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.id(), QStringLiteral("disk4"));

    USBDrive c = a;
    EXPECT_EQ(a, c);
    // Equal drives must have equal hashes, or a QSet would keep duplicates.
    EXPECT_EQ(qHash(a), qHash(c));
    c.excludeReason = QString(); // present but empty is not absent
    EXPECT_NE(a, c);
    USBDrive d = a;
    d.eligible = false;
    EXPECT_NE(a, d);
    USBDrive e = a;
    e.proto = QStringLiteral("SATA");
    EXPECT_NE(a, e);

    // The second a collapses into the first, while b differs by display name and c by its empty
    // exclude reason, which leaves 3 entries.
    QSet<USBDrive> set{a, b, c, a};
    EXPECT_EQ(set.size(), 3);
}

TEST(USBDriveTest, LargeFromExactly128GiB)
{
    // 128 GiB is 128 x 1024^3 = 137438953472 bytes. The limit itself counts as large and one byte
    // less does not.
    EXPECT_FALSE(drive(QStringLiteral("disk4"), {}, 137438953471).isLarge());
    EXPECT_TRUE(drive(QStringLiteral("disk4"), {}, 137438953472).isLarge());
    EXPECT_FALSE(drive(QStringLiteral("disk4"), {}, 0).isLarge());
    EXPECT_EQ(kLargeDriveBytes, 128LL << 30);
}

TEST(JobOutcomeTest, CasesAndPayload)
{
    EXPECT_EQ(JobOutcome::success().kind(), JobOutcome::Success);
    EXPECT_EQ(JobOutcome::failure().kind(), JobOutcome::Failure);
    EXPECT_TRUE(JobOutcome::success().nodes().isEmpty());
    const JobOutcome stuck = JobOutcome::ejectIncomplete({QStringLiteral("disk5"), QStringLiteral("disk4")});
    EXPECT_EQ(stuck.kind(), JobOutcome::EjectIncomplete);
    // The order is the order the eject attempts finished in, not sorted.
    EXPECT_EQ(stuck.nodes(), QStringList({QStringLiteral("disk5"), QStringLiteral("disk4")}));
    EXPECT_NE(stuck, JobOutcome::ejectIncomplete({QStringLiteral("disk4"), QStringLiteral("disk5")}));
    EXPECT_NE(JobOutcome::success(), JobOutcome::failure());
    // Both sides have an empty node list, so only the kind can tell them apart.
    EXPECT_NE(JobOutcome::success(), JobOutcome::ejectIncomplete({}));
}

TEST(PayloadSummaryTest, BuiltFromTheIndex)
{
    DiskService::FileIndex index;
    index.files = {{QStringLiteral("/s/a"), QStringLiteral("a"), 3}, {QStringLiteral("/s/b"), QStringLiteral("b"), 4}};
    // The total is set by hand to match 3 + 4 bytes. The summary holds bytes, number of files and
    // hidden count in that order, and 7, 2 and 5 all differ, so swapped fields would show.
    index.bytes = 7;
    index.hidden = 5;
    EXPECT_EQ(index.summary(), (PayloadSummary{7, 2, 5}));
}

TEST(LockedTest, CopiesShareOneValueAndWithLockReturnsTheActionsResult)
{
    Locked<QStringList> a(QStringList{QStringLiteral("x")});
    Locked<QStringList> b = a;
    b.withLock([](QStringList &v) { v << QStringLiteral("y"); });
    EXPECT_EQ(a.withLock([](QStringList &v) { return v; }), QStringList({QStringLiteral("x"), QStringLiteral("y")}));
    EXPECT_EQ(a.withLock([](const QStringList &v) { return v.size(); }), 2);
}

TEST(LockedTest, UpdatesFromManyThreadsAreNotLost)
{
    Locked<qint64> counter(0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread captures its own copy of the handle, yet all copies must reach one value
        // under one lock. Unprotected read-and-add steps would overlap and end below 8 x 20000 =
        // 160000.
        threads.emplace_back(QThread::create([counter] {
            for (int i = 0; i < kRounds; ++i)
                counter.withLock([](qint64 &v) { v = v + 1; });
        }));
        threads.back()->start();
    }
    // All threads must be finished before the total is read and before their QThread objects are
    // destroyed; destroying a running QThread is a fatal error.
    for (auto &t : threads)
        t->wait();
    EXPECT_EQ(counter.withLock([](qint64 v) { return v; }), qint64(kThreads) * kRounds);
}

TEST(LockedTest, LockIsReleasedWhenTheActionThrows)
{
    Locked<int> value(1);
    EXPECT_THROW(value.withLock([](int &) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // Another thread must get the lock; a leaked lock would block it for ever.
    auto other = std::async(std::launch::async, [value] { return value.withLock([](int &v) { return ++v; }); });
    if (other.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "lock still held after the action threw";
        // Returning normally would hang as well, since the destructor of a future from std::async
        // waits for its thread. _Exit ends the process without running destructors.
        std::_Exit(1); // the waiting thread can never finish
    }
    // The value was still 1 after the throw, so the increment gives 2.
    EXPECT_EQ(other.get(), 2);
}

} // namespace
