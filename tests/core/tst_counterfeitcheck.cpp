// The capacity probe's own rules: where it writes, what it stamps, and what
// it makes of what comes back, on simulated sticks kept in memory.

#include "CounterfeitCheck.h"

#include <gtest/gtest.h>

#include <QHash>

#include <algorithm>

using namespace CounterfeitCheck;

namespace {

constexpr qint64 GiB = 1024LL * 1024 * 1024;

// A stick that holds `holds` bytes of what it claims: past them, writes wrap
// around (modulo) or vanish; a block never written reads as zeros.
struct SimulatedStick {
    qint64 holds;
    bool drops = false;
    QHash<qint64, QByteArray> blocks; // by place

    std::optional<qint64> place(qint64 block) const
    {
        const qint64 at = block * kBlockBytes;
        if (at < holds)
            return block;
        if (drops)
            return std::nullopt;
        return (at % holds) / kBlockBytes;
    }
    void write(qint64 block, const QByteArray &bytes)
    {
        if (const auto p = place(block))
            blocks[*p] = bytes;
    }
    QByteArray read(qint64 block) const
    {
        const auto p = place(block);
        return p && blocks.contains(*p) ? blocks.value(*p) : QByteArray(kBlockBytes, '\0');
    }
};

// One pass as the disk tool makes it: writes in one random order, the
// scratch stretch (which a wrapping stick lays over earlier blocks), reads in
// another order.
Verdict pass(SimulatedStick &stick, const Plan &plan, quint64 seed)
{
    for (const qint64 b : readOrder(plan, seed ^ 1))
        stick.write(b, stamp(plan, b));
    const QByteArray scratch(kBlockBytes, 'x'); // shared by every block it fills
    for (qint64 at = plan.scratchOffset; at < plan.scratchOffset + plan.scratchBytes; at += kBlockBytes)
        stick.write(at / kBlockBytes, scratch);
    QList<Reading> readings;
    for (const qint64 b : readOrder(plan, seed))
        readings.append(judge(plan, b, stick.read(b)));
    return decide(plan, readings);
}

Verdict twice(SimulatedStick &stick, qint64 claimed, quint64 seed)
{
    const Plan first = makePlan(claimed, QStringLiteral("SERIAL1"), seed, seed + 1);
    const Verdict v = pass(stick, first, seed + 2);
    if (!v.counterfeit)
        return v;
    return pass(stick, again(first, v, seed + 3, seed + 4), seed + 5);
}

} // namespace

TEST(CounterfeitCheckPlan, SpreadsOverTheWholeStickAndAvoidsTheScratch)
{
    const qint64 claimed = 64000000000LL;
    const Plan plan = makePlan(claimed, QStringLiteral("S"), 7, 9);
    const qint64 count = claimed / kBlockBytes;
    ASSERT_FALSE(plan.blocks.isEmpty());
    EXPECT_TRUE(std::is_sorted(plan.blocks.cbegin(), plan.blocks.cend()));
    EXPECT_EQ(std::adjacent_find(plan.blocks.cbegin(), plan.blocks.cend()), plan.blocks.cend());
    EXPECT_EQ(plan.blocks.last(), count - 1); // the last block
    EXPECT_EQ(plan.scratchBytes, kScratchBytes);
    // One in each of the stretches, the last block, a pair for 2^30 … 2^35.
    EXPECT_GE(plan.blocks.size(), kStratifiedBlocks + 1 + 2 * 6 - 3);
    for (int i = 0; i < kStratifiedBlocks; ++i) {
        const qint64 lo = count * i / kStratifiedBlocks, hi = count * (i + 1) / kStratifiedBlocks;
        EXPECT_TRUE(std::any_of(plan.blocks.cbegin(), plan.blocks.cend(), [&](qint64 b) { return b >= lo && b < hi; }))
            << "stretch " << i;
    }
    for (int k = kFirstPairExponent; (qint64(1) << k) < claimed; ++k) {
        const qint64 d = (qint64(1) << k) / kBlockBytes;
        EXPECT_TRUE(std::any_of(plan.blocks.cbegin(), plan.blocks.cend(),
                                [&](qint64 b) { return std::binary_search(plan.blocks.cbegin(), plan.blocks.cend(), b + d); }))
            << "no pair 2^" << k;
    }
    for (const qint64 b : plan.blocks) {
        const qint64 at = b * kBlockBytes;
        EXPECT_TRUE(at + kBlockBytes <= plan.scratchOffset || at >= plan.scratchOffset + plan.scratchBytes) << b;
    }
    // The same seed gives the same places; another seed others.
    EXPECT_EQ(makePlan(claimed, QStringLiteral("S"), 7, 1).blocks, plan.blocks);
    EXPECT_NE(makePlan(claimed, QStringLiteral("S"), 8, 9).blocks, plan.blocks);
}

TEST(CounterfeitCheckPlan, SmallAndTinyDevices)
{
    const Plan small = makePlan(300LL * 1000 * 1000, QString(), 1, 2);
    EXPECT_EQ(small.scratchBytes, 300LL * 1000 * 1000 / 8 / kBlockBytes * kBlockBytes); // an eighth at most
    EXPECT_GE(small.blocks.size(), kStratifiedBlocks * 7 / 8 - 8); // the stretches the scratch fills go without
    const Plan tiny = makePlan(8 * kBlockBytes, QString(), 1, 2);
    EXPECT_FALSE(tiny.blocks.isEmpty());
    EXPECT_LE(tiny.blocks.size(), 8);
    EXPECT_TRUE(makePlan(100, QString(), 1, 2).blocks.isEmpty());
}

TEST(CounterfeitCheckStamp, NamesItsBlockNonceAndSerial)
{
    const Plan plan = makePlan(2 * GiB, QStringLiteral("AA0123"), 1, 42);
    const qint64 b = plan.blocks[3];
    const QByteArray s = stamp(plan, b);
    ASSERT_EQ(s.size(), kBlockBytes);
    EXPECT_TRUE(s.startsWith("QMPROBE1"));
    EXPECT_TRUE(s.contains("AA0123"));
    EXPECT_EQ(stamp(plan, b), s); // the same block, the same bytes
    EXPECT_NE(stamp(plan, plan.blocks[4]), s);
    Plan other = plan;
    other.nonce = 43;
    EXPECT_NE(stamp(other, b).mid(64), s.mid(64)); // the filling differs with the nonce too
    other = plan;
    other.serial = "BB0123";
    EXPECT_NE(stamp(other, b).mid(64), s.mid(64));
}

TEST(CounterfeitCheckJudge, WhatABlockReadsBackAs)
{
    const Plan plan = makePlan(4 * GiB, QStringLiteral("S"), 3, 5);
    const qint64 b = plan.blocks[10], other = plan.blocks[20];
    EXPECT_EQ(judge(plan, b, stamp(plan, b)).state, BlockState::Intact);

    const Reading foreign = judge(plan, b, stamp(plan, other));
    EXPECT_EQ(foreign.state, BlockState::Foreign);
    EXPECT_EQ(foreign.foreign, other);

    const Reading zeros = judge(plan, b, QByteArray(kBlockBytes, '\0'));
    EXPECT_EQ(zeros.state, BlockState::Lost);
    EXPECT_TRUE(zeros.zeros);

    QByteArray flipped = stamp(plan, b);
    flipped[2000] = char(flipped[2000] ^ 1);
    EXPECT_EQ(judge(plan, b, flipped).state, BlockState::Lost);
    EXPECT_FALSE(judge(plan, b, flipped).zeros);

    // A stamp an earlier pass left there is a lost write, not a wrap-around.
    Plan earlier = plan;
    earlier.nonce = 4;
    EXPECT_EQ(judge(plan, b, stamp(earlier, b)).state, BlockState::Lost);
    EXPECT_EQ(judge(plan, b, stamp(earlier, other)).state, BlockState::Lost);
    EXPECT_EQ(judge(plan, b, QByteArray(100, 'x')).state, BlockState::Lost);
}

struct StickCase {
    const char *name;
    qint64 claimed;
    qint64 holds; // == claimed: genuine
    bool drops;
    double low, high; // the estimate as a share of what it holds
};

void PrintTo(const StickCase &c, std::ostream *os) { *os << c.name; }

class CounterfeitCheckSticks : public testing::TestWithParam<StickCase> {};

TEST_P(CounterfeitCheckSticks, VerdictAndEstimate)
{
    const StickCase c = GetParam();
    for (quint64 seed : {1ULL, 2ULL, 3ULL, 99ULL, 777ULL, 4242ULL, 12345ULL, 987654ULL}) {
        SimulatedStick stick{c.holds, c.drops, {}};
        const Verdict v = twice(stick, c.claimed, seed);
        EXPECT_EQ(v.claimed, c.claimed);
        if (c.holds == c.claimed) {
            EXPECT_FALSE(v.counterfeit) << v.detail.toStdString();
            EXPECT_EQ(v.foreign + v.lost, 0);
            continue;
        }
        ASSERT_TRUE(v.counterfeit) << "seed " << seed;
        EXPECT_EQ(v.wraps, !c.drops);
        EXPECT_GE(double(v.estimatedReal), c.low * double(c.holds)) << v.detail.toStdString();
        EXPECT_LE(double(v.estimatedReal), c.high * double(c.holds)) << v.detail.toStdString();
        EXPECT_FALSE(v.detail.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sticks, CounterfeitCheckSticks,
    testing::Values(StickCase{"genuine64G", 64000000000LL, 64000000000LL, false, 1, 1},
                    StickCase{"genuine300M", 300000000LL, 300000000LL, false, 1, 1},
                    StickCase{"genuine2T", 2000000000000LL, 2000000000000LL, false, 1, 1},
                    // Wrap-around at the flash chip's power of two, above and below the first pair.
                    StickCase{"wraps8GiBof64G", 64000000000LL, 8 * GiB, false, 1, 1},
                    StickCase{"wraps256MiBof4G", 4 * GiB, GiB / 4, false, 1, 1},
                    StickCase{"wraps256MiBof900M", 900000000LL, GiB / 4, false, 1, 1}, // no pair fits
                    StickCase{"wraps32GiBof2T", 2000000000000LL, 32 * GiB, false, 1, 1},
                    // Dropped writes anywhere: found within a fraction of a stretch.
                    StickCase{"drops8Gof64G", 64000000000LL, 8000000000LL, true, 1, 1.01},
                    StickCase{"drops3Gof4G", 4 * GiB, 3 * GiB, true, 1, 1.01},
                    StickCase{"dropsLastBlock", 16000000000LL, 16000000000LL - kBlockBytes, true, 1, 1.01}),
    [](const testing::TestParamInfo<StickCase> &info) { return std::string(info.param.name); });

TEST(CounterfeitCheckDecide, EveryBlockIntactIsGenuine)
{
    const Plan plan = makePlan(GiB, QString(), 1, 2);
    QList<Reading> readings;
    for (const qint64 b : plan.blocks)
        readings.append(Reading{b});
    const Verdict v = decide(plan, readings);
    EXPECT_FALSE(v.counterfeit);
    EXPECT_EQ(v.tested, plan.blocks.size());
    EXPECT_EQ(v.estimatedReal, 0);
}

TEST(CounterfeitCheckText, Gigabytes)
{
    EXPECT_EQ(gigabytes(64000000000LL), QStringLiteral("64.0 GB"));
    EXPECT_EQ(gigabytes(8 * GiB), QStringLiteral("8.6 GB"));
    EXPECT_EQ(gigabytes(0), QStringLiteral("0.0 GB"));
}
