// The capacity probe's own rules: where it writes, what it stamps, and what
// it makes of what comes back, on simulated sticks kept in memory.

#include "CounterfeitCheck.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QPair>

#include <cstring>
#include <map>

#include <algorithm>

using namespace CounterfeitCheck;

namespace {

constexpr qint64 MiB = 1024LL * 1024;
constexpr qint64 GiB = 1024LL * MiB;

// A stick that holds `holds` bytes of what it claims: past them, a write
// lands on its place modulo `holds` (a wrap, which need not keep 4 KiB
// steps) or vanishes and reads back as zeros. Byte for byte as such a stick,
// but it keeps what was written as pieces (which stamp's bytes lie where), so
// a 64 MiB scratch stretch costs nothing and a read builds only what it asks.
class SimulatedStick {
public:
    SimulatedStick(qint64 holds, bool drops) : m_holds(holds), m_drops(drops) {}

    // Stamps of `plan` (its blocks' or its scratch's) to bytes [at, at + bytes).
    void write(const Plan &plan, qint64 at, qint64 bytes)
    {
        m_plans.insert(plan.nonce, plan);
        places(at, bytes, [&](qint64 place, qint64 n, qint64 done) {
            if (place >= 0)
                assign(place, place + n, Piece{place + n, at + done, plan.nonce});
        });
    }
    QByteArray read(qint64 at, qint64 bytes) const
    {
        QByteArray out(bytes, '\0');
        places(at, bytes, [&](qint64 place, qint64 n, qint64 done) {
            if (place >= 0)
                render(place, place + n, out.data() + done);
        });
        return out;
    }
    // What reading [at, at + bytes) whole shows: the stretches that hold
    // anything, each with 4 KiB around it, logical offset first (all else is zeros).
    QList<QPair<qint64, QByteArray>> readWhole(qint64 at, qint64 bytes) const
    {
        QList<QPair<qint64, qint64>> written;
        places(at, bytes, [&](qint64 place, qint64 n, qint64 done) {
            if (place < 0)
                return;
            for (auto it = firstOverlap(place); it != m_pieces.end() && it->first < place + n; ++it) {
                const qint64 from = std::max(it->first, place), to = std::min(it->second.end, place + n);
                if (from < to)
                    written.append({at + done + from - place, at + done + to - place});
            }
        });
        std::sort(written.begin(), written.end());
        QList<QPair<qint64, QByteArray>> out;
        QList<QPair<qint64, qint64>> merged;
        for (auto [from, to] : written) {
            from = std::max(at, from - kBlockBytes);
            to = std::min(at + bytes, to + kBlockBytes);
            if (!merged.isEmpty() && from <= merged.last().second)
                merged.last().second = std::max(merged.last().second, to);
            else
                merged.append({from, to});
        }
        for (const auto &[from, to] : merged)
            out.append({from, read(from, to - from)});
        return out;
    }

private:
    struct Piece {
        qint64 end;
        qint64 source; // the logical byte whose stamp byte lies at the piece's start
        quint64 nonce;
    };

    template <typename Fn>
    void places(qint64 at, qint64 bytes, Fn fn) const
    {
        for (qint64 done = 0; done < bytes;) {
            const qint64 a = at + done;
            qint64 n = bytes - done, place = a;
            if (a >= m_holds) {
                place = m_drops ? -1 : a % m_holds;
                if (place >= 0)
                    n = std::min(n, m_holds - place);
            } else {
                n = std::min(n, m_holds - a);
            }
            fn(place, n, done);
            done += n;
        }
    }
    std::map<qint64, Piece>::const_iterator firstOverlap(qint64 place) const
    {
        auto it = m_pieces.upper_bound(place);
        if (it != m_pieces.begin() && std::prev(it)->second.end > place)
            --it;
        return it;
    }
    void assign(qint64 from, qint64 to, const Piece &piece)
    {
        auto it = m_pieces.lower_bound(from);
        if (it != m_pieces.begin() && std::prev(it)->second.end > from) {
            --it;
            const qint64 start = it->first;
            Piece left = it->second;
            if (left.end > to) // the new piece sits inside: keep the right part
                m_pieces[to] = Piece{left.end, left.source + (to - start), left.nonce};
            left.end = from;
            it->second = left;
            ++it;
        }
        while (it != m_pieces.end() && it->first < to) {
            if (it->second.end > to)
                m_pieces[to] = Piece{it->second.end, it->second.source + (to - it->first), it->second.nonce};
            it = m_pieces.erase(it);
        }
        m_pieces[from] = piece;
    }
    void render(qint64 from, qint64 to, char *out) const
    {
        for (auto it = firstOverlap(from); it != m_pieces.end() && it->first < to; ++it) {
            const qint64 a = std::max(from, it->first), b = std::min(to, it->second.end);
            const Plan &plan = m_plans.find(it->second.nonce).value();
            for (qint64 x = a; x < b;) {
                const qint64 y = it->second.source + (x - it->first);
                const qint64 off = y % kBlockBytes;
                const qint64 n = std::min(b - x, kBlockBytes - off);
                std::memcpy(out + (x - from), stamp(plan, y / kBlockBytes).constData() + off, size_t(n));
                x += n;
            }
        }
    }

    qint64 m_holds;
    bool m_drops;
    std::map<qint64, Piece> m_pieces; // by place
    QHash<quint64, Plan> m_plans;     // by nonce
};

// One pass as the disk tool makes it: the blocks in one random order, the
// scratch stretch (which a wrapping stick lays over earlier blocks), the
// blocks read back in another order, then the first MiB and the window whole.
Verdict pass(SimulatedStick &stick, const Plan &plan, quint64 seed, QList<qint64> glitches = {})
{
    for (const qint64 b : readOrder(plan, seed ^ 1))
        stick.write(plan, b * kBlockBytes, kBlockBytes);
    stick.write(plan, plan.scratchOffset, plan.scratchBytes);
    QList<Reading> readings;
    for (const qint64 b : readOrder(plan, seed)) {
        QByteArray bytes = stick.read(b * kBlockBytes, kBlockBytes);
        if (glitches.removeOne(b))
            bytes.fill('\xff', 512);
        readings.append(judge(plan, b, bytes));
    }
    for (const Stretch &s : readWhole(plan)) {
        for (const auto &[at, bytes] : stick.readWhole(s.offset, s.bytes))
            readings += scan(plan, at, bytes.constData(), bytes.size());
    }
    return decide(plan, readings);
}

// As the disk tool probes: once more before a stick is called a counterfeit.
Verdict twice(SimulatedStick &stick, qint64 claimed, quint64 seed, const QList<qint64> &glitches = {})
{
    const Plan first = makePlan(claimed, QStringLiteral("SERIAL1"), seed, seed + 1);
    const Verdict v = pass(stick, first, seed + 2, glitches);
    if (!v.counterfeit)
        return v;
    return pass(stick, again(first, v, seed + 3, seed + 4), seed + 5);
}

} // namespace

TEST(CounterfeitCheckPlan, SpreadsPastTheCatchDenselyEnoughToCatchAnyWrap)
{
    for (const qint64 claimed : {64000000000LL, 8000000000LL, 16013852672LL, 256000000000LL, 2000000000000LL}) {
        const Plan plan = makePlan(claimed, QStringLiteral("S"), 7, 9);
        const qint64 count = claimed / kBlockBytes;
        ASSERT_FALSE(plan.blocks.isEmpty());
        EXPECT_TRUE(std::is_sorted(plan.blocks.cbegin(), plan.blocks.cend()));
        EXPECT_EQ(std::adjacent_find(plan.blocks.cbegin(), plan.blocks.cend()), plan.blocks.cend());
        EXPECT_EQ(plan.blocks.last(), count - 1); // the last block
        EXPECT_EQ(plan.scratchOffset, kScratchOffset);
        EXPECT_EQ(plan.scratchBytes, kScratchBytes);
        EXPECT_EQ(plan.windowOffset, kScratchOffset + kScratchBytes);
        EXPECT_GE(plan.blocks.size(), kMinBlocks);
        EXPECT_LE(plan.blocks.size(), kMaxBlocks + 1);
        // No test block in the catch; no gap between two (or below the first)
        // longer than half the catch, less 8 KiB.
        EXPECT_GE(plan.blocks.first() * kBlockBytes, plan.catchBytes());
        qint64 previous = plan.catchBytes() / kBlockBytes;
        for (const qint64 b : plan.blocks) {
            EXPECT_LE((b - previous) * kBlockBytes, plan.catchBytes() - 2 * kBlockBytes) << claimed << " at " << b;
            previous = b;
        }
        const QList<Stretch> whole = readWhole(plan);
        ASSERT_EQ(whole.size(), plan.windowBytes > 0 ? 2 : 1);
        EXPECT_EQ(whole[0].offset, 0);
        EXPECT_EQ(whole[0].bytes, kScratchOffset);
        if (plan.windowBytes > 0) {
            EXPECT_EQ(whole[1].offset, plan.windowOffset);
            EXPECT_EQ(whole[1].bytes, plan.windowBytes);
        }
        // The same seed gives the same places; another seed others.
        EXPECT_EQ(makePlan(claimed, QStringLiteral("S"), 7, 1).blocks, plan.blocks);
        EXPECT_NE(makePlan(claimed, QStringLiteral("S"), 8, 9).blocks, plan.blocks);
    }
    // Up to 16 GB the window grows from nothing, then the blocks grow up to
    // about 277 GB; beyond, the blocks stay at their most and the window grows.
    EXPECT_EQ(makePlan(8000000000LL, QString(), 1, 2).blocks.size(), kMinBlocks + 1);
    EXPECT_EQ(makePlan(8000000000LL, QString(), 1, 2).windowBytes, 0);
    EXPECT_EQ(makePlan(31277056LL * 512, QString(), 1, 2).blocks.size(), kMinBlocks + 1);
    EXPECT_EQ(makePlan(31277056LL * 512, QString(), 1, 2).windowBytes, 54 * MiB);
    EXPECT_EQ(makePlan(64000000000LL, QString(), 1, 2).windowBytes, kWindowBytes);
    EXPECT_EQ(makePlan(256000000000LL, QString(), 1, 2).windowBytes, kWindowBytes);
    EXPECT_GT(makePlan(2000000000000LL, QString(), 1, 2).windowBytes, 900 * 1000 * 1000LL);
}

TEST(CounterfeitCheckPlan, SmallAndTinyDevices)
{
    const Plan small = makePlan(300LL * 1000 * 1000, QString(), 1, 2);
    EXPECT_EQ(small.scratchBytes, 300LL * 1000 * 1000 / 8 / kBlockBytes * kBlockBytes); // an eighth at most
    EXPECT_LE(small.catchBytes(), 150LL * 1000 * 1000);                                 // the catch half at most
    EXPECT_GE(small.blocks.size(), kMinBlocks);
    const Plan tiny = makePlan(8 * kBlockBytes, QString(), 1, 2);
    EXPECT_FALSE(tiny.blocks.isEmpty());
    EXPECT_LE(tiny.blocks.size(), 8);
    EXPECT_TRUE(makePlan(100, QString(), 1, 2).blocks.isEmpty());
}

TEST(CounterfeitCheckScratch, IsStampedBlockByBlock)
{
    const Plan plan = makePlan(8000000000LL, QStringLiteral("S"), 1, 2);
    QByteArray scratch(3 * kBlockBytes, '\0');
    fillScratch(plan, plan.scratchOffset, scratch.data(), scratch.size());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(scratch.mid(i * kBlockBytes, kBlockBytes), stamp(plan, plan.scratchOffset / kBlockBytes + i));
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
    EXPECT_EQ(foreign.foundAt, b * kBlockBytes);
    EXPECT_FALSE(foreign.inWindow);

    // A wrap at a size that is no multiple of 4 KiB: another stamp 1536 bytes in.
    const QByteArray shifted = stamp(plan, other).right(1536) + stamp(plan, other + 1).left(kBlockBytes - 1536);
    const Reading off = judge(plan, b, shifted);
    EXPECT_EQ(off.state, BlockState::Foreign);
    EXPECT_EQ(off.foreign, other + 1);
    EXPECT_EQ(off.foundAt, b * kBlockBytes + 1536);

    const Reading zeros = judge(plan, b, QByteArray(kBlockBytes, '\0'));
    EXPECT_EQ(zeros.state, BlockState::Lost);
    EXPECT_TRUE(zeros.zeros);

    QByteArray flipped = stamp(plan, b);
    flipped[2000] = char(flipped[2000] ^ 1);
    EXPECT_EQ(judge(plan, b, flipped).state, BlockState::Lost);
    EXPECT_FALSE(judge(plan, b, flipped).zeros);
    QByteArray foreignFlipped = stamp(plan, other);
    foreignFlipped[3000] = char(foreignFlipped[3000] ^ 1);
    EXPECT_EQ(judge(plan, b, foreignFlipped).state, BlockState::Lost); // not proof of a wrap

    // A stamp an earlier pass left there is a lost write, not a wrap-around.
    Plan earlier = plan;
    earlier.nonce = 4;
    EXPECT_EQ(judge(plan, b, stamp(earlier, b)).state, BlockState::Lost);
    EXPECT_EQ(judge(plan, b, stamp(earlier, other)).state, BlockState::Lost);
    EXPECT_EQ(judge(plan, b, QByteArray(100, 'x')).state, BlockState::Lost);
}

TEST(CounterfeitCheckScan, FindsStampsOutOfPlaceOnly)
{
    const Plan plan = makePlan(8000000000LL, QStringLiteral("S"), 3, 5);
    const qint64 high = plan.blocks.last();
    QByteArray window(64 * 1024, '\0');
    window.replace(5000, kBlockBytes, stamp(plan, high));                            // out of place
    window.replace(16384, kBlockBytes, stamp(plan, (plan.windowOffset + 16384) / kBlockBytes)); // its own place
    window.replace(window.size() - 100, 100, stamp(plan, high - 1).left(100));       // cut by the end, header whole
    const QList<Reading> found = scan(plan, plan.windowOffset, window.constData(), window.size());
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].foreign, high);
    EXPECT_EQ(found[0].foundAt, plan.windowOffset + 5000);
    EXPECT_TRUE(found[0].inWindow);
    EXPECT_EQ(found[1].foreign, high - 1);
    EXPECT_TRUE(scan(plan, plan.windowOffset, window.constData(), window.size() - 40).size() == 1); // header cut
}

// The table: sticks as people buy them.
struct Fake {
    qint64 claimed;
    qint64 holds;
    bool drops;
};

QList<Fake> fakes(qint64 n)
{
    QList<qint64> reals;
    for (const double f : {0.02, 0.05, 0.1, 0.125, 0.2, 0.25, 0.3, 1 / 3.0, 0.4, 0.45, 0.5, 0.55, 0.6, 2 / 3.0, 0.75, 0.8,
                           0.9, 0.93, 0.97, 0.99, 0.999})
        reals << qint64(f * double(n)) / 512 * 512;
    for (const qint64 r : {1000000000LL, 3000000000LL, 4000000000LL, 7500000000LL, 8000000000LL, 14800000000LL,
                           16000000000LL, 59600000000LL, 256 * MiB, 1 * GiB, 4 * GiB, 8 * GiB, 32 * GiB, 60 * GiB})
        reals << r;
    reals << qint64(0.37 * double(n)) + 1 << qint64(0.71 * double(n)) + 333 // odd byte counts
          << n / kBlockBytes * kBlockBytes - kBlockBytes;                  // all but the last block
    QList<Fake> out;
    for (const qint64 r : reals) {
        if (r > 0 && r < n) {
            out.append({n, r, false});
            out.append({n, r, true});
        }
    }
    return out;
}

class CounterfeitCheckClaims : public testing::TestWithParam<qint64> {};

TEST_P(CounterfeitCheckClaims, EveryCounterfeitIsNamedWithWhatItHolds)
{
    int checked = 0, failures = 0;
    for (const Fake &f : fakes(GetParam())) {
        for (const quint64 seed : {11ULL, 4242ULL}) {
            SimulatedStick stick(f.holds, f.drops);
            const Plan plan = makePlan(f.claimed, QStringLiteral("SERIAL1"), seed, seed + 1);
            // Counterfeit after the second pass means counterfeit after the first.
            const Verdict v = twice(stick, f.claimed, seed);
            ++checked;
            // A wrap is measured exactly; a drop to a per cent, or a few
            // where it lies below the catch of a big stick; a stick holding
            // under the scratch's end that drops cannot be narrowed down.
            const double share = double(v.estimatedReal) / double(f.holds);
            const double high = f.holds >= plan.catchBytes() ? 1.01 : 1.04;
            const bool narrow = !f.drops || f.holds >= plan.windowOffset;
            const bool ok = v.counterfeit && v.claimed == f.claimed && v.wraps == !f.drops
                            && (!narrow || (share >= 0.99 && share <= high)) && !v.detail.isEmpty();
            if (!ok && ++failures <= 20)
                ADD_FAILURE() << f.claimed << (f.drops ? " drops past " : " wraps at ") << f.holds << " seed " << seed
                              << ": " << (v.counterfeit ? "counterfeit" : "genuine") << ", estimate " << v.estimatedReal
                              << " (" << share << "): " << v.detail.toStdString();
        }
    }
    EXPECT_EQ(failures, 0) << "of " << checked;
    EXPECT_GT(checked, 80);
}

// Claimed sizes decimal, binary and odd; with real sizes anywhere (decimal,
// binary, odd, a few per cent to all but a block), both kinds, two runs each:
// over 1,200 counterfeits, every one named in the first pass.
INSTANTIATE_TEST_SUITE_P(Sticks, CounterfeitCheckClaims,
                         testing::Values(4000000000LL, 8000000000LL, 31277056LL * 512, 32000000000LL, 64000000000LL,
                                         128000000000LL, 256000000000LL, 64 * GiB, 2000000000000LL),
                         [](const testing::TestParamInfo<qint64> &info) { return "claims" + std::to_string(info.param); });

TEST(CounterfeitCheckSticks, GenuineSticksOfAnySizePass)
{
    const QList<qint64> sizes{300000000LL,       1000341504LL + 1536, 7743995904LL + 3 * 512, 8000000000LL,
                              31277056LL * 512,  30752636928LL,       15633408LL * 512 + 7 * 512, 64000000000LL,
                              125829120LL * 512, 2000000000000LL,     64 * MiB,                 8 * kBlockBytes + 100};
    for (const qint64 size : sizes) {
        for (const quint64 seed : {1ULL, 2ULL, 99ULL, 777ULL, 12345ULL}) {
            SimulatedStick stick(size, false);
            const Verdict v = twice(stick, size, seed);
            EXPECT_FALSE(v.counterfeit) << size << ": " << v.detail.toStdString();
            EXPECT_EQ(v.foreign + v.found + v.lost, 0);
            EXPECT_EQ(v.claimed, size);
        }
    }
}

// A read that comes back wrong once fails the first pass; the second, under
// a fresh nonce, passes, and the stick is genuine.
TEST(CounterfeitCheckSticks, AReadGlitchOnceIsNoCounterfeit)
{
    const qint64 size = 31277056LL * 512;
    const Plan plan = makePlan(size, QStringLiteral("SERIAL1"), 5, 6);
    SimulatedStick stick(size, false);
    EXPECT_TRUE(pass(stick, plan, 7, {plan.blocks[100]}).counterfeit);
    const Verdict v = twice(stick, size, 5, {plan.blocks[100]});
    EXPECT_FALSE(v.counterfeit) << v.detail.toStdString();
}

TEST(CounterfeitCheckSticks, TheBedsFakesAndTheIssuesOnes)
{
    struct Case {
        qint64 claimed, holds;
        bool drops;
    };
    for (const Case c : {Case{8000000000LL, 3000000000LL, false}, Case{4 * GiB, 256 * MiB, false},
                         Case{2 * GiB, 512 * MiB, true}, Case{64000000000LL, 4000000000LL, false},
                         Case{64000000000LL, 40 * GiB, false}, Case{64000000000LL, 48 * GiB, false},
                         Case{2000000000000LL, 60 * GiB, false}, Case{2000000000000LL, 8000000000LL, false}}) {
        for (const quint64 seed : {1ULL, 2ULL, 3ULL, 4ULL, 5ULL}) {
            SimulatedStick stick(c.holds, c.drops);
            const Verdict v = twice(stick, c.claimed, seed);
            EXPECT_TRUE(v.counterfeit);
            if (c.drops)
                EXPECT_NEAR(double(v.estimatedReal), double(c.holds), 0.01 * double(c.holds)) << v.detail.toStdString();
            else
                EXPECT_EQ(v.estimatedReal, c.holds) << v.detail.toStdString();
        }
    }
}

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
