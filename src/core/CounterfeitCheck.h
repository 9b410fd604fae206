#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// What a capacity probe writes, where, and what it concludes from what it
// reads back. Pure: no device is touched here, so both backends of our disk
// utility share every rule and tests can feed it any bytes.
//
// A stick that claims more than it holds either wraps (a write to byte a past
// its real size R lands on byte a mod R) or drops it (it reads back as zeros
// or junk). Every 4 KiB the probe writes is stamped with its own block number
// and a nonce fresh for every pass, so wherever a stamp turns up it names the
// place it was meant for: a stamp read back at another place than its own
// proves both places one, and their distance is a multiple of R.
//
// The layout, low to high: the first MiB (the partition map, only read), the
// scratch stretch (stamped too, written after the test blocks to push the
// stick's own cache out), the window (only read, whole), then the test
// blocks, one at random in each of n equal stretches, and the last block.
// The first three make the catch: bytes [0, C). On a stick that wraps at R, a
// test block at x in [kR, kR + C - 4 KiB] lands in the catch, where the
// scratch overwrites it (reading x back gives a scratch stamp) or the window
// read finds its stamp; both give the distance kR exactly.
//
// The chance of finding a wrap. A stretch of length s holds one block; an
// interval of length L holds at least floor(L / s) - 1 whole stretches. n is
// chosen so that s <= (C - 8 KiB) / 2, so [R, R + C - 4 KiB] holds a whole
// stretch, hence a test block, for every R with R + C <= N; where R + C > N,
// the last block lands at N - 4 KiB - R < C, in the catch. So the chance is 1
// for every real size from C to N - 4 KiB, not a matter of luck (below C the
// stick wraps inside the catch and every test block lands on it):
//
//   claimed N  real R      catch C           n     stretch s  whole stretches in [R, R+C)
//   8 GB       3.0 GB      65 MiB = 68.2 MB  256   31.0 MB    floor(68.2 / 31.0) - 1 = 1
//   16 GB      14.8 GB     119 MiB = 125 MB  256   62.1 MB    floor(2.01) - 1 = 1
//   64 GB      40 GiB      129 MiB = 135 MB  945   67.6 MB    floor(2.00) - 1 = 1
//   64 GB      63.9 GB     135 MB            945   67.6 MB    R + C > N: the last block at 99.99 MB
//   256 GB     59.6 GB     135 MB            3784  67.6 MB    1 in each of k = 1 … 4
//   2 TB       60 GiB      931 MiB = 976 MB  4096  488 MB     1 in each of k = 1 … 31
//
// (Up to 16 GB the scratch is catch enough and the window grows from nothing
// to 64 MiB; then n grows; past 277 GB n stays at 4096 and the window grows
// instead: reading is cheaper than random writes.) The plan before this one (256 blocks, pairs
// 2^k apart, a 64 MiB scratch as the only catch) on 64 GB wrapping at 40 GiB:
// s = 250 MB, the catch interval of 67.1 MB touches two stretches, each
// holding its block there with chance a / s, a + b = 67.1: 1 - (1 - 0.134)^2
// = 0.25 to 0.27, and no pair 2^k apart is a multiple of 40 GiB.
//
// The real size: a block that landed at k = 1 (there always is one when
// R + C <= N) gives R itself; all the distances' greatest common divisor is
// R unless every k found shares a factor, and a divisor of it no larger than
// the lowest place found past R is taken. A drop: the lowest block lost, the
// second pass adding 128 blocks between it and the last good one below.
namespace CounterfeitCheck {

inline constexpr qint64 kBlockBytes = 4096;
// Test blocks per pass: at least this many, spread evenly over the stick …
inline constexpr int kMinBlocks = 256;
// … at most this many (beyond, the window grows instead).
inline constexpr int kMaxBlocks = 4096;
// What pushes a stick's own write cache out before the read-back.
inline constexpr qint64 kScratchBytes = 64LL * 1024 * 1024;
inline constexpr qint64 kScratchOffset = 1024LL * 1024; // past the partition map
// The stretch read whole right after the scratch: what the blocks need, up to
// this before there are more blocks (and beyond, on sticks over 277 GB).
inline constexpr qint64 kWindowBytes = 64LL * 1024 * 1024;

struct Plan {
    qint64 deviceBytes = 0;
    quint64 nonce = 0;          // fresh for every pass
    QByteArray serial;          // stamped into every block (UTF-8, at most 32 bytes kept)
    qint64 scratchOffset = 0;   // the cache push-out's place; below it, only read
    qint64 scratchBytes = 0;
    qint64 windowOffset = 0;    // read whole after the blocks; right after the scratch
    qint64 windowBytes = 0;
    QList<qint64> blocks;       // block numbers, ascending, no repeats, past the catch (a drop's narrowing: past the scratch)

    // Bytes [0, catchBytes()) are where a wrapped test block is caught.
    [[nodiscard]] qint64 catchBytes() const { return windowOffset + windowBytes; }
};

// The blocks to test on a device of `deviceBytes`: one at random in each of n
// stretches past the window, and the last whole block, n as said above. The
// scratch and window shrink to fit small devices. `seed` fixes the random
// choices.
[[nodiscard]] Plan makePlan(qint64 deviceBytes, const QString &serial, quint64 seed, quint64 nonce,
                            qint64 scratchBytes = kScratchBytes);

struct Verdict;

// The second pass: the same blocks under another nonce, and where the first
// pass lost writes but found no stamp out of place (writes dropped), blocks
// evenly between the last planned block below the first estimate and it.
[[nodiscard]] Plan again(const Plan &plan, const Verdict &first, quint64 seed, quint64 nonce);

// The 4 KiB a block of the plan (or of the scratch) holds: a header (magic,
// nonce, block number, serial) and bytes from a generator seeded by nonce,
// block and serial.
[[nodiscard]] QByteArray stamp(const Plan &plan, qint64 block);

// The order of writing and of reading back: every block of the plan, shuffled by `seed`.
[[nodiscard]] QList<qint64> readOrder(const Plan &plan, quint64 seed);

// The scratch stretch's bytes from `offset` (a multiple of kBlockBytes): the
// stamps of its own blocks, so that a test block it overwrites tells where.
void fillScratch(const Plan &plan, qint64 offset, char *data, qint64 bytes);

// The stretches read whole after the blocks: the first MiB and the window.
struct Stretch {
    qint64 offset = 0;
    qint64 bytes = 0;
};
[[nodiscard]] QList<Stretch> readWhole(const Plan &plan);

enum class BlockState { Intact, Foreign, Lost };

struct Reading {
    qint64 block = 0;
    BlockState state = BlockState::Intact;
    qint64 foreign = -1;  // Foreign: the block whose stamp was read here …
    qint64 foundAt = -1;  // … and the byte it was found at (a wrap need not keep 4 KiB steps)
    bool zeros = false;   // Lost: nothing but zeros came back
    bool inWindow = false; // found while reading a stretch whole, not a test block's read-back
};

// What one block read back as.
[[nodiscard]] Reading judge(const Plan &plan, qint64 block, const QByteArray &bytes);

// The stamps out of place in `bytes`, read whole from byte `offset`. A stamp
// cut off by the end is still found when its header is whole.
[[nodiscard]] QList<Reading> scan(const Plan &plan, qint64 offset, const char *bytes, qint64 size);

struct Verdict {
    bool counterfeit = false;
    qint64 claimed = 0;
    qint64 estimatedReal = 0; // counterfeit only: about what it holds
    bool wraps = false;       // some stamp turned up out of place
    int tested = 0;           // test blocks read back
    int foreign = 0;          // of them, holding another block's stamp
    int found = 0;            // stamps of test blocks found in the stretches read whole
    int lost = 0;
    qint64 lowestPast = -1;   // the lowest byte found past the real size (see decide)
    qint64 repeat = 0;        // wraps: the distance at which the stick repeats
    QString detail;           // one sentence for the log
};

// The conclusion from every reading of one pass. A wrap: the real size is the
// greatest common divisor of the distances between two places found to be
// one, or its largest divisor not above the lowest such place past it. A
// drop: the lowest test block that lost its write.
[[nodiscard]] Verdict decide(const Plan &plan, const QList<Reading> &readings);

// "64.0 GB": decimal, one decimal place, as sticks are sold.
[[nodiscard]] QString gigabytes(qint64 bytes);

} // namespace CounterfeitCheck
