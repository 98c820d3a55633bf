#pragma once

// A one-shot channel: one value, once, from one sender to one receiver. A
// sender dropped without sending closes it, so a waiter never waits for an
// answer that cannot come; a receiver dropped before the answer (a waiter that
// gave up) is visible to the sender. A sender made with a callback has no
// receiver: the value, or Closed when it is dropped unsent, goes to the
// callback on the thread that sends or drops it.

#include "runtime/channel_error.h"
#include "runtime/channel_wait.h"
#include "runtime/clock.h"

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <typename T>
using OneshotCallback = std::function<void(std::expected<T, ReceiveError>)>;

template <typename T>
OneshotSender<T> make_oneshot_calling(OneshotCallback<T> callback);

namespace detail {

template <typename T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    // Set for a sender made with a callback; called once, outside the lock.
    OneshotCallback<T> deliver;
};

} // namespace detail

template <typename T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }
    OneshotSender& operator=(OneshotSender&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers the value and spends the sender. Closed (the value is dropped)
    // when the receiver is gone or the sender was already spent.
    std::expected<void, SendError> send(T value)
    {
        if (!m_state)
            return std::unexpected(SendError::Closed);
        auto state = std::exchange(m_state, nullptr);
        std::unique_lock lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive)
            return std::unexpected(SendError::Closed);
        if (state->deliver) {
            auto deliver = std::move(state->deliver);
            state->receiver_alive = false;
            lock.unlock();
            deliver(std::move(value));
            return {};
        }
        state->value.emplace(std::move(value));
        lock.unlock();
        state->ready.notify_all();
        return {};
    }

    // True once the receiver is gone (or this sender is spent): nobody waits
    // for the value any more.
    bool is_closed() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    friend OneshotSender<T> make_oneshot_calling<T>(OneshotCallback<T> callback);

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release()
    {
        if (!m_state)
            return;
        auto state = std::exchange(m_state, nullptr);
        OneshotCallback<T> deliver;
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (state->deliver && state->receiver_alive) {
                deliver = std::move(state->deliver);
                state->receiver_alive = false;
            }
        }
        if (deliver) {
            deliver(std::unexpected(ReceiveError::Closed));
            return;
        }
        state->ready.notify_all();
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value if it has come: Empty, or Closed when it never will.
    std::expected<T, ReceiveError> try_receive() { return receive_until(std::nullopt, false); }

    // Waits at most `timeout`: TimedOut, or Closed as soon as the sender is
    // dropped without sending. After a time-out the receiver can wait again.
    std::expected<T, ReceiveError> receive_for(Duration timeout) { return receive_until(deadline_after(timeout), true); }

    // Waits as long as it takes: Closed when the sender is dropped unused.
    std::expected<T, ReceiveError> receive() { return receive_until(std::nullopt, true); }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }

    std::expected<T, ReceiveError> receive_until(std::optional<Clock::time_point> deadline, bool wait)
    {
        if (!m_state)
            return std::unexpected(ReceiveError::Closed);
        auto& s = *m_state;
        std::unique_lock lock(s.mutex);
        auto ready = [&] { return s.value.has_value() || !s.sender_alive; };
        if (auto waited = detail::wait_ready(lock, s.ready, deadline, wait, ReceiveError::Empty, ready); !waited)
            return std::unexpected(waited.error());
        if (!s.value)
            return std::unexpected(ReceiveError::Closed);
        T value = std::move(*s.value);
        s.value.reset();
        return value;
    }

    void release()
    {
        if (!m_state)
            return;
        auto state = std::exchange(m_state, nullptr);
        std::optional<T> dropped;
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        dropped.swap(state->value);
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot()
{
    auto state = std::make_shared<detail::OneshotState<T>>();
    return { OneshotSender<T>(state), OneshotReceiver<T>(state) };
}

template <typename T>
OneshotSender<T> make_oneshot_calling(OneshotCallback<T> callback)
{
    auto state = std::make_shared<detail::OneshotState<T>>();
    state->deliver = std::move(callback);
    return OneshotSender<T>(std::move(state));
}

} // namespace runtime
