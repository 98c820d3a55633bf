/*
 * Keeps pending functions in a map ordered by deadline and runs them on one thread, started by the
 * first schedule. That thread sleeps until the earliest key is due, then extracts the entry under
 * the mutex, so either it or cancel gets a function, not both. Functions run with the mutex
 * released, so they may schedule or cancel themselves.
 */
#include "runtime/deadline_timer.h"

#include "runtime/thread_pool.h"

namespace runtime {

DeadlineTimer::Key DeadlineTimer::schedule(Clock::time_point deadline, std::function<void()> expire)
{
    std::unique_lock lock(m_mutex);
    // The counter keeps keys unique and runs equal deadlines in scheduling order.
    Key key { deadline, m_next++ };
    bool const sooner = deadline < m_wakes_at;
    m_due.emplace(key, std::move(expire));
    if (!m_started) {
        m_started = true;
        lock.unlock();
        detail::start_named_thread("orvex-deadline", [this] { run(); });
        return key;
    }
    lock.unlock();
    if (sooner)
        m_earlier.notify_one();
    return key;
}

bool DeadlineTimer::cancel(Key key)
{
    std::unique_lock lock(m_mutex);
    auto node = m_due.extract(key);
    lock.unlock();
    return !node.empty();
}

void DeadlineTimer::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_due.empty()) {
            m_wakes_at = Clock::time_point::max();
            m_earlier.wait(lock);
            continue;
        }
        auto const next = m_due.begin()->first.first;
        if (Clock::now() < next) {
            m_wakes_at = next;
            m_earlier.wait_until(lock, next);
            continue;
        }
        auto node = m_due.extract(m_due.begin());
        lock.unlock();
        node.mapped()();
        // Destroys the captures before locking again, as their destructors may call into the
        // timer.
        node = {};
        lock.lock();
    }
}

DeadlineTimer& shared_deadline_timer()
{
    static DeadlineTimer* const TIMER = new DeadlineTimer;
    return *TIMER;
}

} // namespace runtime
