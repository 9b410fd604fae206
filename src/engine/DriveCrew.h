#pragma once

#include <QtGlobal>

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// One thread per drive for the life of a job. run() hands every thread its
// drive's share of one step (an erase, one file, an eject) and returns when
// all are done; the calling thread takes the first drive itself. A pool would
// do the same with a sleep and a wake-up per drive and per file, which costs
// more than copying a small file.
//
// A task that throws never takes a worker down with it: run() still waits for
// every drive, then hands the first exception to its caller. A crew of no
// drives runs nothing. (std::barrier in place of the two atomic waits measured
// no faster in the copy benchmark's many-small-files case.)
class DriveCrew {
public:
    explicit DriveCrew(qsizetype drives) : m_drives(drives)
    {
        for (qsizetype i = 1; i < drives; ++i)
            m_threads.emplace_back([this, i] { loop(i); });
    }
    ~DriveCrew()
    {
        m_stop.store(true, std::memory_order_release);
        m_generation.fetch_add(1, std::memory_order_acq_rel);
        m_generation.notify_all();
        for (auto &t : m_threads)
            t.join();
    }
    DriveCrew(const DriveCrew &) = delete;
    DriveCrew &operator=(const DriveCrew &) = delete;

    [[nodiscard]] qsizetype size() const { return m_drives; }

    // fn(i) for every drive i at once.
    void run(const std::function<void(qsizetype)> &fn)
    {
        if (m_drives <= 0)
            return;
        m_error = nullptr;
        m_fn = &fn;
        m_pending.store(int(m_threads.size()), std::memory_order_release);
        m_generation.fetch_add(1, std::memory_order_acq_rel);
        m_generation.notify_all();
        guarded(0);
        // The workers hold a pointer to fn: wait for every one before leaving.
        for (int left = m_pending.load(std::memory_order_acquire); left != 0;)
            left = awaitChange(m_pending, left);
        m_fn = nullptr;
        if (m_error)
            std::rethrow_exception(std::exchange(m_error, nullptr));
    }

private:
    void guarded(qsizetype index)
    {
        try {
            (*m_fn)(index);
        } catch (...) {
            std::lock_guard guard(m_errorLock);
            if (!m_error)
                m_error = std::current_exception();
        }
    }

    void loop(qsizetype index)
    {
        quint64 seen = 0;
        for (;;) {
            seen = awaitChange(m_generation, seen);
            if (m_stop.load(std::memory_order_acquire))
                return;
            guarded(index);
            m_pending.fetch_sub(1, std::memory_order_acq_rel);
            m_pending.notify_one();
        }
    }

    // Waits until `value` differs from `old`: a short while yielding the
    // processor, then asleep. Between two small files the wait is shorter than
    // a sleep and a wake-up would be.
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
    std::vector<std::thread> m_threads;
    std::atomic<quint64> m_generation{0};
    std::atomic<int> m_pending{0};
    std::atomic<bool> m_stop{false};
    const std::function<void(qsizetype)> *m_fn = nullptr;
    std::mutex m_errorLock;
    std::exception_ptr m_error;
};
