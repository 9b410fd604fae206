#pragma once

#include <memory>
#include <mutex>
#include <utility>

// One value behind one mutex, shared by reference between every copy of the
// holder. Every access goes through withLock, which holds the lock only for
// the action.
template <typename T>
class Locked {
public:
    explicit Locked(T initial = T()) : m_state(std::make_shared<State>(std::move(initial))) {}

    template <typename F>
    decltype(auto) withLock(F &&action) const
    {
        std::lock_guard guard(m_state->lock);
        return std::forward<F>(action)(m_state->value);
    }

private:
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        std::mutex lock;
        T value;
    };
    std::shared_ptr<State> m_state;
};
