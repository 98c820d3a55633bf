#pragma once

// One thread that runs short functions at their deadlines, for waits that
// have no thread of their own. It sleeps until the earliest deadline it has
// seen and is woken only for one that comes before that, so a wait that ends
// early (and is cancelled) costs no switch to this thread.

#include "runtime/clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace runtime {

class DeadlineTimer {
public:
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    DeadlineTimer() = default;
    // Its thread runs as long as the process does.
    ~DeadlineTimer() = delete;
    DeadlineTimer(DeadlineTimer const&) = delete;
    DeadlineTimer& operator=(DeadlineTimer const&) = delete;

    // Runs `expire` on the timer's thread once `deadline` has passed, unless
    // it is cancelled first. Functions due together run in deadline order.
    Key schedule(Clock::time_point deadline, std::function<void()> expire);

    // Drops a function that has not started; its captures are destroyed
    // here, outside the timer's lock. False when it already ran, runs, or
    // was never scheduled.
    bool cancel(Key key);

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_earlier;
    std::map<Key, std::function<void()>> m_due;
    std::uint64_t m_next = 0;
    bool m_started = false;
    // When the thread will next look at the map on its own; a deadline
    // after it needs no wake-up.
    Clock::time_point m_wakes_at = Clock::time_point::max();
};

// The process's timer; its thread starts with the first function and the
// timer is never destroyed, so a function may still be due at exit.
DeadlineTimer& shared_deadline_timer();

} // namespace runtime
