#pragma once

#include "Lane.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One thread per drive for the life of a job. run() hands every thread its
// drive's share of one step (an erase, one file, an eject) and returns when
// all are done. A pool would do the same with a sleep and a wake-up per drive
// and per file, which costs more than copying a small file.
//
// A step may be watched: a drive whose thread makes no progress (see Lane)
// for the limit is given up, and run() returns without it. Its thread is left
// where it is, never waited for again; it holds its own lane, and the crew
// lets it go rather than join it. A given-up drive takes part in no later step.
//
// A task that throws never takes a worker down with it: run() still waits for
// every drive, then hands the first exception to its caller. A crew of no
// drives runs nothing. (std::barrier in place of the atomic waits measured
// no faster in the copy benchmark's many-small-files case.)
class DriveCrew {
public:
    using Clock = DiskService::Lane::Clock;

    struct Watch {
        // No progress for this long gives a drive up.
        Clock::duration limit = std::chrono::seconds(60);
        // How often the busy drives are looked at.
        Clock::duration every = std::chrono::milliseconds(250);
        // Called for each busy drive at every look, on the calling thread:
        // may beat its lane for progress seen from outside (a flush).
        std::function<void(qsizetype)> look;
        // True gives up every drive idle for a second, whatever the limit (quitting).
        std::function<bool()> hurry;
        // True gives up every drive idle for `patience`, whatever the limit (a
        // cancel): a slow stick that still moves, a write the kernel's
        // writeback holds for seconds, is waited for; a stuck one is not.
        std::function<bool()> cancelled;
        Clock::duration patience = std::chrono::seconds(10);
    };

    explicit DriveCrew(qsizetype drives) : m_drives(drives)
    {
        for (qsizetype i = 0; i < drives; ++i)
            m_lanes.push_back(std::make_shared<DiskService::Lane>());
        for (qsizetype i = 0; i < drives; ++i)
            m_threads.emplace_back([this, i, lane = m_lanes[size_t(i)]] { loop(i, lane); });
    }
    ~DriveCrew()
    {
        m_stop.store(true, std::memory_order_release);
        m_generation.fetch_add(1, std::memory_order_acq_rel);
        m_generation.notify_all();
        for (size_t i = 0; i < m_threads.size(); ++i) {
            // A given-up thread may never come back: it holds nothing of ours.
            if (m_lanes[i]->givenUp())
                m_threads[i].detach();
            else
                m_threads[i].join();
        }
    }
    DriveCrew(const DriveCrew &) = delete;
    DriveCrew &operator=(const DriveCrew &) = delete;

    [[nodiscard]] qsizetype size() const { return m_drives; }
    [[nodiscard]] bool givenUp(qsizetype i) const { return m_lanes[size_t(i)]->givenUp(); }
    [[nodiscard]] DiskService::Lane &lane(qsizetype i) { return *m_lanes[size_t(i)]; }

    // fn(i) for every drive i not given up, at once. With a watch, returns the
    // drives given up in this step, in drive order.
    std::vector<qsizetype> run(const std::function<void(qsizetype)> &fn, const Watch *watch = nullptr)
    {
        std::vector<qsizetype> dropped;
        int live = 0;
        for (const auto &lane : m_lanes) {
            if (!lane->givenUp()) {
                lane->restart();
                ++live;
            }
        }
        if (live == 0)
            return dropped;
        m_error = nullptr;
        m_fn = &fn;
        m_pending.store(live, std::memory_order_release);
        m_generation.fetch_add(1, std::memory_order_acq_rel);
        m_generation.notify_all();
        // Between two small files the wait is shorter than a sleep and a wake-up would be.
        for (int i = 0; i < 200 && m_pending.load(std::memory_order_acquire) != 0; ++i)
            std::this_thread::yield();
        std::unique_lock lock(m_doneLock);
        const auto allDone = [this] { return m_pending.load(std::memory_order_acquire) == 0; };
        while (!allDone()) {
            if (!watch) {
                m_doneSignal.wait(lock, allDone);
                break;
            }
            m_doneSignal.wait_for(lock, watch->every, allDone);
            lock.unlock();
            auto idle = watch->limit;
            if (watch->hurry && watch->hurry())
                idle = std::min<Clock::duration>(idle, std::chrono::seconds(1));
            else if (watch->cancelled && watch->cancelled())
                idle = std::min(idle, watch->patience);
            for (qsizetype i = 0; i < m_drives; ++i) {
                auto &lane = *m_lanes[size_t(i)];
                if (!lane.busy())
                    continue;
                if (watch->look)
                    watch->look(i);
                if (lane.giveUpIfIdle(idle)) {
                    dropped.push_back(i);
                    m_pending.fetch_sub(1, std::memory_order_acq_rel);
                }
            }
            lock.lock();
        }
        lock.unlock();
        // The given-up threads still hold a pointer to fn; they never use it
        // again once they find out, and nothing they left undone is waited for.
        m_fn = nullptr;
        if (m_error)
            std::rethrow_exception(std::exchange(m_error, nullptr));
        return dropped;
    }

private:
    void loop(qsizetype index, std::shared_ptr<DiskService::Lane> lane)
    {
        const DiskService::LaneScope scope(lane.get());
        quint64 seen = 0;
        for (;;) {
            seen = awaitChange(m_generation, seen);
            if (m_stop.load(std::memory_order_acquire))
                return;
            // Given up before it even began (a wake-up slower than the limit):
            // the step may be over.
            const auto *fn = m_fn;
            if (!fn || lane->givenUp())
                DiskService::parkForGood();
            std::exception_ptr error;
            try {
                (*fn)(index);
            } catch (...) {
                error = std::current_exception();
            }
            // Given up meanwhile: the crew may be gone, and the step with it.
            if (!lane->finish())
                DiskService::parkForGood();
            if (error) {
                std::lock_guard guard(m_errorLock);
                if (!m_error)
                    m_error = error;
            }
            if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard guard(m_doneLock);
                m_doneSignal.notify_all();
            }
        }
    }

    // Waits until `value` differs from `old`: a short while yielding the
    // processor, then asleep.
    template <typename T>
    static T awaitChange(const std::atomic<T> &value, T old)
    {
        for (int i = 0; i < 200; ++i) {
            const T now = value.load(std::memory_order_acquire);
            if (now != old)
                return now;
            std::this_thread::yield();
        }
        for (;;) {
            value.wait(old, std::memory_order_acquire);
            const T now = value.load(std::memory_order_acquire);
            if (now != old)
                return now;
        }
    }

    qsizetype m_drives;
    std::vector<std::shared_ptr<DiskService::Lane>> m_lanes;
    std::vector<std::thread> m_threads;
    std::atomic<quint64> m_generation{0};
    std::atomic<int> m_pending{0};
    std::atomic<bool> m_stop{false};
    const std::function<void(qsizetype)> *m_fn = nullptr;
    std::mutex m_errorLock;
    std::exception_ptr m_error;
    std::mutex m_doneLock;
    std::condition_variable m_doneSignal;
};
