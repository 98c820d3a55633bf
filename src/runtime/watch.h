#pragma once

// A watched value: one sender replaces it, any number of receivers read the
// latest one and wait for the next change. Changes in between are not queued;
// a receiver that looks later sees only the latest value. Each value carries
// a version that grows by one with every send.

#include "runtime/channel_error.h"
#include "runtime/channel_wait.h"
#include "runtime/clock.h"

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

// The watched value starts as `initial`, version 0.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

namespace detail {

template <typename T>
struct WatchState {
    explicit WatchState(T initial)
        : value(std::move(initial))
    {
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
};

} // namespace detail

template <typename T>
class WatchSender {
public:
    WatchSender(WatchSender&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }
    WatchSender& operator=(WatchSender&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value, bumps the version and wakes every waiting receiver.
    void send(T value)
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->value = std::move(value);
            ++m_state->version;
        }
        m_state->changed.notify_all();
    }

    // A new receiver that has seen the current version (not on a moved-from
    // sender).
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(m_state); }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);

    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release()
    {
        if (!m_state)
            return;
        auto state = std::exchange(m_state, nullptr);
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
        }
        state->changed.notify_all();
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
};

template <typename T>
class WatchReceiver {
public:
    // Copies share the value and start from the same seen version. Moving
    // copies too, so a receiver is never left empty.
    WatchReceiver(WatchReceiver const&) = default;
    WatchReceiver& operator=(WatchReceiver const&) = default;

    // A copy of the latest value; does not count as seeing it.
    T value() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // The version of the latest value.
    std::uint64_t version() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->version;
    }

    // Waits at most `timeout` for a version this receiver has not seen and
    // gives that value, marking it seen: TimedOut, or Closed when the sender
    // is gone and nothing unseen is left.
    std::expected<T, ReceiveError> changed_for(Duration timeout) { return changed_until(deadline_after(timeout)); }

    // As changed_for, without a time limit.
    std::expected<T, ReceiveError> changed() { return changed_until(std::nullopt); }

private:
    friend class WatchSender<T>;
    friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);

    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
    }

    std::expected<T, ReceiveError> changed_until(std::optional<Clock::time_point> deadline)
    {
        auto& s = *m_state;
        std::unique_lock lock(s.mutex);
        auto ready = [&] { return s.version != m_seen || !s.sender_alive; };
        if (auto waited = detail::wait_ready(lock, s.changed, deadline, true, ReceiveError::Empty, ready); !waited)
            return std::unexpected(waited.error());
        if (s.version == m_seen)
            return std::unexpected(ReceiveError::Closed);
        m_seen = s.version;
        return s.value;
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial)
{
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return { WatchSender<T>(state), WatchReceiver<T>(state) };
}

} // namespace runtime
