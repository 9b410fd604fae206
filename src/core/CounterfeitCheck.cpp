#include "CounterfeitCheck.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <random>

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

struct Header {
    quint64 nonce = 0;
    qint64 block = 0;
};

std::optional<Header> header(const QByteArray &bytes)
{
    if (bytes.size() != kBlockBytes || std::memcmp(bytes.constData(), kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    return Header{qFromLittleEndian<quint64>(p + 8), qFromLittleEndian<qint64>(p + 16)};
}

bool planned(const Plan &plan, qint64 block) { return std::binary_search(plan.blocks.cbegin(), plan.blocks.cend(), block); }

bool inScratch(const Plan &plan, qint64 block)
{
    const qint64 at = block * kBlockBytes;
    return at + kBlockBytes > plan.scratchOffset && at < plan.scratchOffset + plan.scratchBytes;
}

// Adds a pair `distance` blocks apart. Its lower block sits just past the
// scratch stretch: below any real size worth the name, where a wrap-around
// lays the upper block onto it and the scratch write never reaches.
void addPair(Plan &plan, qint64 distance, std::mt19937_64 &random)
{
    const qint64 count = plan.deviceBytes / kBlockBytes;
    const qint64 low = (plan.scratchOffset + plan.scratchBytes) / kBlockBytes;
    constexpr qint64 kSpan = 1024; // 4 MiB
    if (low + kSpan + distance <= count) {
        const qint64 b = low + qint64(random() % kSpan);
        plan.blocks << b << b + distance;
        return;
    }
    for (int tries = 0; tries < 8 && count > distance; ++tries) {
        const qint64 b = qint64(random() % quint64(count - distance));
        if (!inScratch(plan, b) && !inScratch(plan, b + distance)) {
            plan.blocks << b << b + distance;
            return;
        }
    }
}

void normalise(Plan &plan)
{
    std::sort(plan.blocks.begin(), plan.blocks.end());
    plan.blocks.erase(std::unique(plan.blocks.begin(), plan.blocks.end()), plan.blocks.end());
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
    // On a small device the scratch stretch takes at most an eighth of it.
    plan.scratchBytes = std::min(scratchBytes, deviceBytes / 8) / kBlockBytes * kBlockBytes;
    plan.scratchOffset = plan.scratchBytes > 0 && kScratchOffset + plan.scratchBytes <= deviceBytes / 2 ? kScratchOffset : 0;

    std::mt19937_64 random(seed);
    auto pick = [&](qint64 lo, qint64 hi) { return lo + qint64(random() % quint64(hi - lo)); };
    for (int i = 0; i < kStratifiedBlocks; ++i) {
        const qint64 lo = count * i / kStratifiedBlocks;
        const qint64 hi = count * (i + 1) / kStratifiedBlocks;
        if (hi <= lo)
            continue;
        for (int tries = 0; tries < 8; ++tries) {
            const qint64 b = pick(lo, hi);
            if (!inScratch(plan, b)) {
                plan.blocks.append(b);
                break;
            }
        }
    }
    if (!inScratch(plan, count - 1))
        plan.blocks.append(count - 1);
    for (int k = kFirstPairExponent; k < 62 && (qint64(1) << k) + kBlockBytes <= deviceBytes; ++k)
        addPair(plan, (qint64(1) << k) / kBlockBytes, random);
    normalise(plan);
    return plan;
}

Plan again(const Plan &plan, const Verdict &first, quint64 seed, quint64 nonce)
{
    Plan next = plan;
    next.nonce = nonce;
    const qint64 edge = first.estimatedReal / kBlockBytes;
    if (!first.counterfeit || edge <= 0)
        return next;
    const auto below = std::lower_bound(plan.blocks.cbegin(), plan.blocks.cend(), edge);
    const qint64 from = below == plan.blocks.cbegin() ? 0 : *std::prev(below) + 1;
    constexpr int kBetween = 32;
    for (int i = 1; i <= kBetween && edge - from > 1; ++i) {
        const qint64 b = from + (edge - from) * i / (kBetween + 1);
        if (!inScratch(next, b))
            next.blocks.append(b);
    }
    // A wrap-around repeats at the chip's size, a power of two: pairs at each
    // power of two up to the estimate find it, also where the first pass had
    // only lost blocks to go by (no pair fits a stick under 1 GiB).
    std::mt19937_64 random(seed);
    qint64 top = 1;
    while (top * 2 <= edge)
        top *= 2;
    for (qint64 distance = top; distance >= (1 << 20) / kBlockBytes; distance /= 2)
        addPair(next, distance, random);
    normalise(next);
    return next;
}

QByteArray stamp(const Plan &plan, qint64 block)
{
    QByteArray out(kBlockBytes, '\0');
    auto *p = reinterpret_cast<uchar *>(out.data());
    std::memcpy(p, kMagic, sizeof kMagic);
    qToLittleEndian<quint64>(plan.nonce, p + 8);
    qToLittleEndian<qint64>(block, p + 16);
    const quint64 serialHash = fnv1a(plan.serial);
    qToLittleEndian<quint64>(serialHash, p + 24);
    std::memcpy(p + 32, plan.serial.constData(), size_t(std::min<qsizetype>(plan.serial.size(), kSerialBytes)));
    quint64 state = plan.nonce ^ (quint64(block) * 0xD6E8FEB86659FD93ULL) ^ serialHash;
    for (int at = kHeaderBytes; at < kBlockBytes; at += 8)
        qToLittleEndian<quint64>(splitmix(state), p + at);
    return out;
}

QList<qint64> readOrder(const Plan &plan, quint64 seed)
{
    QList<qint64> order = plan.blocks;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
    return order;
}

void fillScratch(char *data, qint64 bytes, quint64 seed)
{
    quint64 state = seed ^ 0x5CA7C4ULL;
    for (qint64 at = 0; at + 8 <= bytes; at += 8)
        qToLittleEndian<quint64>(splitmix(state), data + at);
}

Reading judge(const Plan &plan, qint64 block, const QByteArray &bytes)
{
    Reading r{block};
    if (bytes == stamp(plan, block))
        return r;
    const auto h = header(bytes);
    if (h && h->nonce == plan.nonce && h->block != block && planned(plan, h->block) && bytes == stamp(plan, h->block)) {
        r.state = BlockState::Foreign;
        r.foreign = h->block;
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
    v.tested = int(readings.size());
    qint64 &lowest = v.lowestPast;
    qint64 shortestRepeat = -1; // shortest distance between two blocks sharing a place
    int zeros = 0;
    for (const Reading &r : readings) {
        qint64 past = -1;
        if (r.state == BlockState::Foreign) {
            ++v.foreign;
            past = std::max(r.block, r.foreign);
            const qint64 distance = std::abs(r.block - r.foreign);
            if (shortestRepeat < 0 || distance < shortestRepeat)
                shortestRepeat = distance;
        } else if (r.state == BlockState::Lost) {
            ++v.lost;
            zeros += r.zeros ? 1 : 0;
            past = r.block;
        } else {
            continue;
        }
        if (lowest < 0 || past < lowest)
            lowest = past;
    }
    if (lowest < 0) {
        v.detail = QStringLiteral("all %1 test blocks read back as written").arg(v.tested);
        return v;
    }
    v.counterfeit = true;
    v.wraps = v.foreign > 0;
    qint64 blocks = lowest;
    if (shortestRepeat > 0)
        blocks = std::min(blocks, shortestRepeat);
    v.estimatedReal = blocks * kBlockBytes;
    QStringList what;
    if (v.foreign)
        what << QStringLiteral("%1 read back another block's stamp (writes wrap around)").arg(v.foreign);
    if (v.lost)
        what << QStringLiteral("%1 lost their writes (%2 read back zeros)").arg(v.lost).arg(zeros);
    v.detail = QStringLiteral("of %1 test blocks, %2; the lowest one past what it holds is at byte %3")
                   .arg(v.tested)
                   .arg(what.join(QStringLiteral("; ")))
                   .arg(v.lowestPast * kBlockBytes);
    return v;
}

QString gigabytes(qint64 bytes) { return QString::asprintf("%.1f GB", double(bytes) / 1e9); }

} // namespace CounterfeitCheck
