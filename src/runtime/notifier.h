#pragma once

// Wakes threads that wait for "something happened" without a value. A
// notify_one that finds nobody waiting is kept as a single permit for the next
// waiter, so a notification sent just before the wait starts is not lost;
// notify_waiters wakes everyone waiting now and keeps nothing.

#include "runtime/clock.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace runtime {

class Notifier {
public:
    Notifier() = default;
    Notifier(Notifier const&) = delete;
    Notifier& operator=(Notifier const&) = delete;

    // Wakes one waiter, or stores the permit (at most one) if none waits.
    void notify_one();

    // Wakes every thread waiting at this moment; stores no permit.
    void notify_waiters();

    // Returns at once when a permit is stored (using it), else on the next
    // notification.
    void wait();

    // As wait, for at most `timeout`: true when notified, false on time-out.
    bool wait_for(Duration timeout);

    // Threads inside wait or wait_for now, for tests that must know everyone
    // is waiting before they notify.
    std::size_t waiters() const;

private:
    bool wait_until(Clock::time_point const* deadline);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_permit = false;
    std::size_t m_waiters = 0;
    // notify_one calls handed to current waiters and not yet taken.
    std::size_t m_wakes = 0;
    std::uint64_t m_generation = 0;
};

} // namespace runtime
