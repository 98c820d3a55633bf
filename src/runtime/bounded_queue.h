#pragma once

// A bounded first-in first-out queue between threads. A full queue pushes
// back on its senders, which wait for room at most as long as they are told.
// Senders and receivers may be copied; the queue closes for receivers when the
// last sender is gone and what was queued has been taken, and for senders when
// the last receiver is gone. Every value sent is received exactly once or
// destroyed with the queue.

#include "runtime/channel_error.h"
#include "runtime/channel_wait.h"
#include "runtime/clock.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;

// A queue that holds at most `capacity` values (at least 1).
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity);

namespace detail {

template <typename T>
struct QueueState {
    explicit QueueState(std::size_t capacity)
        : capacity(capacity)
    {
    }

    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    std::size_t const capacity;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    // Shared so a sender can call it after releasing the lock while the
    // receiver replaces it.
    std::shared_ptr<std::function<void()>> on_ready;
};

} // namespace detail

template <typename T>
class QueueSender {
public:
    QueueSender(QueueSender const& other)
        : m_state(other.m_state)
    {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    QueueSender(QueueSender&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }
    QueueSender& operator=(QueueSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~QueueSender() { release(); }

    // Queues the value if there is room now: Full or Closed otherwise.
    std::expected<void, SendError> try_send(T value) { return send_until(value, std::nullopt, false); }

    // As try_send, but a value that was not queued stays with the caller.
    std::expected<void, SendError> try_send_keeping(T& value) { return send_until(value, std::nullopt, false); }

    // Waits at most `timeout` for room: TimedOut, or Closed as soon as the
    // last receiver goes.
    std::expected<void, SendError> send_for(T value, Duration timeout)
    {
        return send_until(value, deadline_after(timeout), true);
    }

    // Waits for room as long as it takes: Closed when the last receiver goes.
    std::expected<void, SendError> send(T value) { return send_until(value, std::nullopt, true); }

    // True once no receiver is left.
    bool is_closed() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->receivers == 0;
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t);

    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state)
        : m_state(std::move(state))
    {
    }

    // Moves from `value` only once it is queued.
    std::expected<void, SendError> send_until(T& value, std::optional<Clock::time_point> deadline, bool wait)
    {
        if (!m_state)
            return std::unexpected(SendError::Closed);
        auto& s = *m_state;
        std::unique_lock lock(s.mutex);
        auto ready = [&] { return s.receivers == 0 || s.items.size() < s.capacity; };
        if (auto waited = detail::wait_ready(lock, s.not_full, deadline, wait, SendError::Full, ready); !waited)
            return std::unexpected(waited.error());
        if (s.receivers == 0)
            return std::unexpected(SendError::Closed);
        s.items.push_back(std::move(value));
        auto on_ready = s.on_ready;
        lock.unlock();
        s.not_empty.notify_one();
        if (on_ready)
            (*on_ready)();
        return {};
    }

    void release()
    {
        if (!m_state)
            return;
        auto state = std::exchange(m_state, nullptr);
        std::unique_lock lock(state->mutex);
        if (--state->senders != 0)
            return;
        auto on_ready = state->on_ready;
        lock.unlock();
        state->not_empty.notify_all();
        if (on_ready)
            (*on_ready)();
    }

    std::shared_ptr<detail::QueueState<T>> m_state;
};

template <typename T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver const& other)
        : m_state(other.m_state)
    {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->receivers;
        }
    }
    QueueReceiver(QueueReceiver&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }
    QueueReceiver& operator=(QueueReceiver other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~QueueReceiver() { release(); }

    // The oldest value if one is queued now: Empty, or Closed when no sender
    // is left either.
    std::expected<T, ReceiveError> try_receive() { return receive_until(std::nullopt, false); }

    // Waits at most `timeout` for a value: TimedOut, or Closed once the last
    // sender is gone and the queue is drained.
    std::expected<T, ReceiveError> receive_for(Duration timeout)
    {
        return receive_until(deadline_after(timeout), true);
    }

    // Waits as long as it takes: Closed once the last sender is gone and the
    // queue is drained.
    std::expected<T, ReceiveError> receive() { return receive_until(std::nullopt, true); }

    // Runs `fn` on the sending thread after each value is queued and once when
    // the last sender goes, at once if either already happened. It must be
    // quick and must not touch this queue; lets a thread that waits on
    // something else as well (a pipe, several queues) be woken. A replaced
    // callback may still run once.
    void set_on_ready(std::function<void()> fn)
    {
        if (!m_state)
            return;
        auto callback = std::make_shared<std::function<void()>>(std::move(fn));
        std::unique_lock lock(m_state->mutex);
        m_state->on_ready = callback;
        bool const due = !m_state->items.empty() || m_state->senders == 0;
        lock.unlock();
        if (due)
            (*callback)();
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t);

    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state)
        : m_state(std::move(state))
    {
    }

    std::expected<T, ReceiveError> receive_until(std::optional<Clock::time_point> deadline, bool wait)
    {
        if (!m_state)
            return std::unexpected(ReceiveError::Closed);
        auto& s = *m_state;
        std::unique_lock lock(s.mutex);
        auto ready = [&] { return !s.items.empty() || s.senders == 0; };
        if (auto waited = detail::wait_ready(lock, s.not_empty, deadline, wait, ReceiveError::Empty, ready); !waited)
            return std::unexpected(waited.error());
        if (s.items.empty())
            return std::unexpected(ReceiveError::Closed);
        T value = std::move(s.items.front());
        s.items.pop_front();
        lock.unlock();
        s.not_full.notify_one();
        return value;
    }

    void release()
    {
        if (!m_state)
            return;
        auto state = std::exchange(m_state, nullptr);
        std::deque<T> dropped;
        std::unique_lock lock(state->mutex);
        if (--state->receivers != 0)
            return;
        // Nobody can take these any more; free them now rather than when the
        // last sender goes, and outside the lock.
        dropped.swap(state->items);
        state->on_ready.reset();
        lock.unlock();
        state->not_full.notify_all();
    }

    std::shared_ptr<detail::QueueState<T>> m_state;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity)
{
    auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
    return { QueueSender<T>(state), QueueReceiver<T>(state) };
}

} // namespace runtime
