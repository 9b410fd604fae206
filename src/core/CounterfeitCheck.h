#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// What a capacity probe writes, where, and what it concludes from what it
// reads back. Pure: no device is touched here, so both backends of our disk
// utility share every rule and tests can feed it any bytes.
//
// A stick that claims more than it holds either wraps (writes past its real
// size land on earlier blocks) or drops them (they read back as zeros or
// junk). Blocks spread over the whole claimed size, each stamped so that it
// names itself, expose both: a block that reads back another block's stamp
// shares its place with that block; one that reads back anything else lost
// its write.
namespace CounterfeitCheck {

inline constexpr qint64 kBlockBytes = 4096;
// Spread evenly over the stick, one at a random place in each stretch.
inline constexpr int kStratifiedBlocks = 256;
// The first power of two whose pairs are tested (1 GiB): a wrap-around at a
// power of two shows up as block b and block b + 2^k in one place.
inline constexpr int kFirstPairExponent = 30;
// What pushes a stick's own write cache out before the read-back.
inline constexpr qint64 kScratchBytes = 64LL * 1024 * 1024;
inline constexpr qint64 kScratchOffset = 1024LL * 1024; // past the partition map

struct Plan {
    qint64 deviceBytes = 0;
    quint64 nonce = 0;          // fresh for every pass
    QByteArray serial;          // stamped into every block (UTF-8, at most 32 bytes kept)
    qint64 scratchOffset = 0;   // the cache push-out's place; no block lies in it
    qint64 scratchBytes = 0;
    QList<qint64> blocks;       // block numbers, ascending, no repeats
};

// The blocks to test on a device of `deviceBytes`: one at random in each of
// kStratifiedBlocks stretches, the last whole block, and for every k from
// kFirstPairExponent while 2^k fits a pair b, b + 2^k, b a little past the
// scratch stretch. That stretch is left out (it shrinks to fit small
// devices). `seed` fixes the random choices.
[[nodiscard]] Plan makePlan(qint64 deviceBytes, const QString &serial, quint64 seed, quint64 nonce,
                            qint64 scratchBytes = kScratchBytes);

struct Verdict;

// The second pass: the same blocks under another nonce, and where the first
// pass failed, more blocks to narrow the real size down: blocks evenly between
// the last planned block below the first pass's estimate and the estimate,
// and pairs at every power of two up to it (down to 1 MiB) for a wrap-around.
[[nodiscard]] Plan again(const Plan &plan, const Verdict &first, quint64 seed, quint64 nonce);

// The 4 KiB a block of the plan holds: a header (magic, nonce, block number,
// serial) and bytes from a generator seeded by nonce, block and serial.
[[nodiscard]] QByteArray stamp(const Plan &plan, qint64 block);

// The order of reading back: every block of the plan, shuffled by `seed`.
[[nodiscard]] QList<qint64> readOrder(const Plan &plan, quint64 seed);

// Bytes for the cache push-out: anything but a stamp, and not all zeros.
void fillScratch(char *data, qint64 bytes, quint64 seed);

enum class BlockState { Intact, Foreign, Lost };

struct Reading {
    qint64 block = 0;
    BlockState state = BlockState::Intact;
    qint64 foreign = -1; // Foreign: the block whose stamp was read here
    bool zeros = false;  // Lost: nothing but zeros came back
};

// What one block read back as.
[[nodiscard]] Reading judge(const Plan &plan, qint64 block, const QByteArray &bytes);

struct Verdict {
    bool counterfeit = false;
    qint64 claimed = 0;
    qint64 estimatedReal = 0; // counterfeit only: about what it holds
    bool wraps = false;       // some block read back another's stamp
    int tested = 0;
    int foreign = 0;
    int lost = 0;
    qint64 lowestPast = -1;   // the lowest block found past the real size (see decide)
    QString detail;           // one sentence for the log
};

// The conclusion from every block's reading of one pass. The real size is
// estimated from the lowest block found past it: one whose write was lost,
// the upper one of two blocks that share a place, and no more than the
// distance between two such blocks (a wrap-around repeats at its real size).
[[nodiscard]] Verdict decide(const Plan &plan, const QList<Reading> &readings);

// "64.0 GB": decimal, one decimal place, as sticks are sold.
[[nodiscard]] QString gigabytes(qint64 bytes);

} // namespace CounterfeitCheck
