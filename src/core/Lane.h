#pragma once

#include <atomic>
#include <chrono>

// How one drive's worker thread is getting on, for a watchdog that gives up
// on a drive whose thread makes no progress: a write, a flush or a read the
// kernel holds for ever. The thread beats after every call that may block;
// once the watchdog has given its lane up, the thread never comes back from
// a beat, so it touches nothing of a job that has gone on without it.
namespace DiskService {

class Lane {
public:
    using Clock = std::chrono::steady_clock;

    // Busy, with progress now.
    void restart();
    // Progress now; false once given up.
    bool beat();
    // Its work is done; false when it was given up first.
    bool finish();
    // Gives up a busy lane whose last progress is `idle` or more ago (any
    // busy lane when `idle` is zero); whether it did so now.
    bool giveUpIfIdle(Clock::duration idle);
    [[nodiscard]] bool busy() const;
    // How long a busy lane has gone without progress; zero when it is not busy.
    [[nodiscard]] Clock::duration idle() const;
    [[nodiscard]] bool givenUp() const;

private:
    // The time of the last progress in nanoseconds of Clock, with a flag in
    // the high bits: one word, so a beat and the watchdog's verdict cannot cross.
    static constexpr long long kDone = 1LL << 61;
    static constexpr long long kGivenUp = 1LL << 62;
    std::atomic<long long> m_word{kDone};
};

// While it lives, the calling thread works for `lane` (nothing: for no lane).
class LaneScope {
public:
    explicit LaneScope(Lane *lane);
    ~LaneScope();
    LaneScope(const LaneScope &) = delete;
    LaneScope &operator=(const LaneScope &) = delete;

private:
    Lane *m_previous;
};

// Records progress on the calling thread's lane, if it has one. A thread
// whose lane was given up stays here for good.
void beat();

// Stays here for good when the calling thread's lane was given up; records nothing.
void checkpoint();

// Never returns: the thread sleeps until the process ends.
[[noreturn]] void parkForGood();

} // namespace DiskService
