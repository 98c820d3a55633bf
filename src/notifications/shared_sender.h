#pragma once

// The sending end of a one-shot channel as a completion the system may copy
// and call from any thread, more than once or never: the first call takes
// the sender out under a lock, and when the last copy goes without a call
// the channel closes.

#include "runtime/oneshot.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace notifications {

template <typename T>
class SharedSender {
public:
    explicit SharedSender(runtime::OneshotSender<T> sender)
        : m_held(std::make_shared<Held>())
    {
        m_held->sender.emplace(std::move(sender));
    }

    void send(T value) const
    {
        std::optional<runtime::OneshotSender<T>> taken;
        {
            std::lock_guard lock(m_held->mutex);
            taken.swap(m_held->sender);
        }
        if (taken)
            (void)taken->send(std::move(value));
    }

private:
    struct Held {
        std::mutex mutex;
        std::optional<runtime::OneshotSender<T>> sender;
    };

    std::shared_ptr<Held> m_held;
};

} // namespace notifications
