#include "CounterfeitCheck.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string.h>

namespace CounterfeitCheck {

namespace {

constexpr char kMagic[8] = {'Q', 'M', 'P', 'R', 'O', 'B', 'E', '1'};
constexpr int kHeaderBytes = 64;
constexpr int kSerialBytes = 32;

quint64 splitmix(quint64 &state)
{
    quint64 z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

quint64 fnv1a(const QByteArray &bytes)
{
    quint64 h = 0xCBF29CE484222325ULL;
    for (const char c : bytes) {
        h ^= quint8(c);
        h *= 0x100000001B3ULL;
    }
    return h;
}

qint64 ceilDiv(qint64 a, qint64 b) { return (a + b - 1) / b; }

void normalise(Plan &plan)
{
    std::sort(plan.blocks.begin(), plan.blocks.end());
    plan.blocks.erase(std::unique(plan.blocks.begin(), plan.blocks.end()), plan.blocks.end());
}

// The first block a test block may take: past the catch.
qint64 firstTestBlock(const Plan &plan) { return ceilDiv(plan.catchBytes(), kBlockBytes); }

void writeStamp(const Plan &plan, qint64 block, uchar *p)
{
    std::memcpy(p, kMagic, sizeof kMagic);
    qToLittleEndian<quint64>(plan.nonce, p + 8);
    qToLittleEndian<qint64>(block, p + 16);
    const quint64 serialHash = fnv1a(plan.serial);
    qToLittleEndian<quint64>(serialHash, p + 24);
    std::memset(p + 32, 0, kSerialBytes);
    std::memcpy(p + 32, plan.serial.constData(), size_t(std::min<qsizetype>(plan.serial.size(), kSerialBytes)));
    quint64 state = plan.nonce ^ (quint64(block) * 0xD6E8FEB86659FD93ULL) ^ serialHash;
    for (int at = kHeaderBytes; at < kBlockBytes; at += 8)
        qToLittleEndian<quint64>(splitmix(state), p + at);
}

} // namespace

Plan makePlan(qint64 deviceBytes, const QString &serial, quint64 seed, quint64 nonce, qint64 scratchBytes)
{
    Plan plan;
    plan.deviceBytes = deviceBytes;
    plan.nonce = nonce;
    plan.serial = serial.toUtf8().left(kSerialBytes);
    const qint64 count = deviceBytes / kBlockBytes;
    if (count <= 0)
        return plan;
    // On a small device the scratch stretch takes at most an eighth of it,
    // and the catch at most half.
    plan.scratchBytes = std::min(scratchBytes, deviceBytes / 8) / kBlockBytes * kBlockBytes;
    plan.scratchOffset = plan.scratchBytes > 0 && kScratchOffset + plan.scratchBytes <= deviceBytes / 2 ? kScratchOffset : 0;
    plan.windowOffset = plan.scratchOffset + plan.scratchBytes;
    const qint64 room = std::max<qint64>(0, count / 2 * kBlockBytes - plan.windowOffset);

    // A stretch of test blocks at most (catch - 8 KiB) / 2 long (see the
    // header): catch (n + 2) >= 2 N + 8 KiB n. Reading is cheaper than random
    // writes, writes cheaper than nothing: the least window that does with
    // the fewest blocks, then more blocks with the window at its least, then
    // a window as large as the most blocks need.
    constexpr qint64 kMiB = 1024 * 1024;
    auto catchFor = [&](qint64 n) { return ceilDiv(2 * deviceBytes + 2 * kBlockBytes * n, n + 2); };
    auto windowFor = [&](qint64 n) { return std::max<qint64>(0, ceilDiv(catchFor(n) - plan.windowOffset, kMiB) * kMiB); };
    qint64 n = kMinBlocks;
    qint64 window = windowFor(n);
    if (window > kWindowBytes) {
        const qint64 catchBytes = plan.windowOffset + kWindowBytes;
        n = ceilDiv(deviceBytes - catchBytes, (catchBytes - 2 * kBlockBytes) / 2);
        window = kWindowBytes;
        if (n > kMaxBlocks) {
            n = kMaxBlocks;
            window = windowFor(n);
        }
    }
    plan.windowBytes = std::min(window, room) / kBlockBytes * kBlockBytes;

    std::mt19937_64 random(seed);
    const qint64 first = firstTestBlock(plan);
    const qint64 span = count - first;
    for (qint64 i = 0; i < n && span > 0; ++i) {
        const qint64 lo = first + span * i / n;
        const qint64 hi = first + span * (i + 1) / n;
        if (hi > lo)
            plan.blocks.append(lo + qint64(random() % quint64(hi - lo)));
    }
    if (count - 1 >= first)
        plan.blocks.append(count - 1);
    normalise(plan);
    return plan;
}

Plan again(const Plan &plan, const Verdict &first, quint64 seed, quint64 nonce)
{
    Q_UNUSED(seed)
    Plan next = plan;
    next.nonce = nonce;
    if (!first.counterfeit || first.wraps)
        return next;
    // Writes dropped past the real size: narrow it down between the last
    // block that held below the estimate and the estimate (in the window
    // too, where the read whole finds each block in its own place).
    const qint64 edge = first.estimatedReal / kBlockBytes;
    const auto below = std::lower_bound(plan.blocks.cbegin(), plan.blocks.cend(), edge);
    const qint64 from = std::max(ceilDiv(plan.windowOffset, kBlockBytes), below == plan.blocks.cbegin() ? 0 : *std::prev(below) + 1);
    constexpr int kBetween = 128;
    for (int i = 1; i <= kBetween && edge - from > 1; ++i)
        next.blocks.append(from + (edge - from) * i / (kBetween + 1));
    normalise(next);
    return next;
}

QByteArray stamp(const Plan &plan, qint64 block)
{
    QByteArray out(kBlockBytes, Qt::Uninitialized);
    writeStamp(plan, block, reinterpret_cast<uchar *>(out.data()));
    return out;
}

QList<qint64> readOrder(const Plan &plan, quint64 seed)
{
    QList<qint64> order = plan.blocks;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
    return order;
}

void fillScratch(const Plan &plan, qint64 offset, char *data, qint64 bytes)
{
    auto *p = reinterpret_cast<uchar *>(data);
    for (qint64 at = 0; at + kBlockBytes <= bytes; at += kBlockBytes)
        writeStamp(plan, (offset + at) / kBlockBytes, p + at);
}

QList<Stretch> readWhole(const Plan &plan)
{
    QList<Stretch> out;
    if (plan.scratchOffset > 0)
        out.append({0, plan.scratchOffset});
    if (plan.windowBytes > 0)
        out.append({plan.windowOffset, plan.windowBytes});
    return out;
}

QList<Reading> scan(const Plan &plan, qint64 offset, const char *bytes, qint64 size)
{
    QList<Reading> out;
    QByteArray expected(kBlockBytes, Qt::Uninitialized);
    for (qint64 at = 0; at + kHeaderBytes <= size;) {
        const void *hit = ::memmem(bytes + at, size_t(size - at), kMagic, sizeof kMagic);
        if (!hit)
            break;
        const qint64 o = static_cast<const char *>(hit) - bytes;
        at = o + 1;
        if (o + kHeaderBytes > size)
            break;
        const auto *p = reinterpret_cast<const uchar *>(bytes + o);
        const qint64 named = qFromLittleEndian<qint64>(p + 16);
        if (qFromLittleEndian<quint64>(p + 8) != plan.nonce || named < 0 || named * kBlockBytes == offset + o)
            continue;
        // All of the stamp that is there must be its own.
        writeStamp(plan, named, reinterpret_cast<uchar *>(expected.data()));
        const qint64 there = std::min(kBlockBytes, size - o);
        if (std::memcmp(bytes + o, expected.constData(), size_t(there)) != 0)
            continue;
        Reading r;
        r.block = (offset + o) / kBlockBytes;
        r.state = BlockState::Foreign;
        r.foreign = named;
        r.foundAt = offset + o;
        r.inWindow = true;
        out.append(r);
        at = o + there;
    }
    return out;
}

Reading judge(const Plan &plan, qint64 block, const QByteArray &bytes)
{
    Reading r{block};
    if (bytes == stamp(plan, block))
        return r;
    // Another stamp, anywhere in it: a wrap need not keep to 4 KiB steps.
    const QList<Reading> found = scan(plan, block * kBlockBytes, bytes.constData(), bytes.size());
    if (!found.isEmpty()) {
        r = found.first();
        r.block = block;
        r.inWindow = false;
        return r;
    }
    r.state = BlockState::Lost;
    r.zeros = std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return c == 0; });
    return r;
}

Verdict decide(const Plan &plan, const QList<Reading> &readings)
{
    Verdict v;
    v.claimed = plan.deviceBytes;
    qint64 lowestLost = -1;
    qint64 lowestShared = -1; // the lowest place found to be one with another, past the real size
    qint64 repeat = 0;        // gcd of the distances between such places
    int zeros = 0;
    for (const Reading &r : readings) {
        if (!r.inWindow)
            ++v.tested;
        if (r.state == BlockState::Foreign) {
            ++(r.inWindow ? v.found : v.foreign);
            const qint64 own = r.foreign * kBlockBytes;
            const qint64 past = std::max(own, r.foundAt);
            repeat = std::gcd(repeat, std::abs(own - r.foundAt));
            if (lowestShared < 0 || past < lowestShared)
                lowestShared = past;
        } else if (r.state == BlockState::Lost) {
            ++v.lost;
            zeros += r.zeros ? 1 : 0;
            const qint64 past = r.block * kBlockBytes;
            if (lowestLost < 0 || past < lowestLost)
                lowestLost = past;
        }
    }
    if (lowestLost < 0 && lowestShared < 0) {
        v.detail = QStringLiteral("all %1 test blocks read back as written").arg(v.tested);
        return v;
    }
    v.counterfeit = true;
    v.wraps = lowestShared >= 0;
    if (v.wraps) {
        // The stick repeats every `repeat` bytes or a divisor of it, and never
        // beyond a place found to be one with another.
        qint64 real = lowestShared;
        if (repeat <= lowestShared) {
            real = repeat;
        } else {
            for (qint64 j = ceilDiv(repeat, lowestShared); j < ceilDiv(repeat, lowestShared) + (1 << 16); ++j) {
                if (repeat % j == 0) {
                    real = repeat / j;
                    break;
                }
            }
        }
        v.repeat = real;
        v.estimatedReal = real;
        v.lowestPast = lowestShared;
    } else {
        v.estimatedReal = lowestLost;
        v.lowestPast = lowestLost;
    }
    v.estimatedReal = std::min(v.estimatedReal, v.claimed);
    QStringList what;
    if (v.foreign)
        what << QStringLiteral("%1 read back another block's stamp").arg(v.foreign);
    if (v.lost)
        what << QStringLiteral("%1 lost their writes (%2 read back zeros)").arg(v.lost).arg(zeros);
    if (v.found)
        what << QStringLiteral("%1 stamps of test blocks turned up low down").arg(v.found);
    v.detail = QStringLiteral("of %1 test blocks, %2; ").arg(v.tested).arg(what.join(QStringLiteral("; ")));
    if (v.wraps)
        v.detail += QStringLiteral("writes wrap around every %1 bytes").arg(v.repeat);
    else
        v.detail += QStringLiteral("the lowest one past what it holds is at byte %1").arg(v.lowestPast);
    return v;
}

QString gigabytes(qint64 bytes) { return QString::asprintf("%.1f GB", double(bytes) / 1e9); }

} // namespace CounterfeitCheck
