/*
 * Tracks a worker's progress in one atomic word that holds either a time stamp or a flag. beat,
 * finish and giveUpIfIdle each change it by compare-and-exchange, so a worker's update and a
 * watchdog's verdict cannot overwrite each other unseen. LaneScope ties a lane to the current
 * thread through t_lane, which the free functions beat and checkpoint consult.
 */
#include "Lane.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace DiskService {

namespace {

thread_local Lane *t_lane = nullptr;

long long nowTicks()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Lane::Clock::now().time_since_epoch()).count();
}

} // namespace

// Stores without looking at the old word, so it clears both flags, a give-up included.
void Lane::restart() { m_word.store(nowTicks(), std::memory_order_release); }

bool Lane::beat()
{
    long long word = m_word.load(std::memory_order_acquire);
    for (;;) {
        if (word & kGivenUp)
            return false;
        // A beat after the end of the work (the watchdog beating for a flush) changes nothing.
        if (word & kDone)
            return true;
        // A failed exchange reloads `word`, so the next round tests the flags again before it
        // writes.
        if (m_word.compare_exchange_weak(word, nowTicks(), std::memory_order_acq_rel))
            return true;
    }
}

bool Lane::finish()
{
    long long word = m_word.load(std::memory_order_acquire);
    for (;;) {
        if (word & kGivenUp)
            return false;
        if (m_word.compare_exchange_weak(word, kDone, std::memory_order_acq_rel))
            return true;
    }
}

bool Lane::giveUpIfIdle(Clock::duration idle)
{
    long long word = m_word.load(std::memory_order_acquire);
    for (;;) {
        if (word & (kDone | kGivenUp))
            return false;
        // No flag is set at this point, so `word` is a plain time and can be subtracted.
        if (nowTicks() - word < std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count())
            return false;
        // Fails when the thread beat meanwhile: then it is not idle.
        if (m_word.compare_exchange_weak(word, word | kGivenUp, std::memory_order_acq_rel))
            return true;
    }
}

Lane::Clock::duration Lane::idle() const
{
    const long long word = m_word.load(std::memory_order_acquire);
    if (word & (kDone | kGivenUp))
        return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::max(0LL, nowTicks() - word)));
}

bool Lane::busy() const { return (m_word.load(std::memory_order_acquire) & (kDone | kGivenUp)) == 0; }
bool Lane::givenUp() const { return (m_word.load(std::memory_order_acquire) & kGivenUp) != 0; }

// Remembering the earlier lane lets scopes nest; they must end in reverse order on the thread that
// made them.
LaneScope::LaneScope(Lane *lane) : m_previous(t_lane) { t_lane = lane; }
LaneScope::~LaneScope() { t_lane = m_previous; }

void beat()
{
    // Callers read errno after the call they beat for.
    const int saved = errno;
    if (t_lane && !t_lane->beat())
        parkForGood();
    errno = saved;
}

void checkpoint()
{
    if (t_lane && t_lane->givenUp())
        parkForGood();
}

// The stack is never unwound: no destructor runs, and a lock the thread holds stays held.
void parkForGood()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

} // namespace DiskService
