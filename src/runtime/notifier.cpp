#include "runtime/notifier.h"

namespace runtime {

void Notifier::notify_one()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_waiters <= m_wakes) {
            m_permit = true;
            return;
        }
        ++m_wakes;
    }
    // Every waiter rechecks; the first to take the wake consumes it, so a
    // waiter that timed out at the same moment cannot swallow it.
    m_wake.notify_all();
}

void Notifier::notify_waiters()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_waiters == 0)
            return;
        ++m_generation;
    }
    m_wake.notify_all();
}

std::size_t Notifier::waiters() const
{
    std::lock_guard lock(m_mutex);
    return m_waiters;
}

void Notifier::wait()
{
    wait_until(nullptr);
}

bool Notifier::wait_for(Duration timeout)
{
    auto const deadline = deadline_after(timeout);
    return wait_until(&deadline);
}

bool Notifier::wait_until(Clock::time_point const* deadline)
{
    std::unique_lock lock(m_mutex);
    if (m_permit) {
        m_permit = false;
        return true;
    }
    auto const generation = m_generation;
    ++m_waiters;
    auto woken = [&] { return m_wakes > 0 || m_generation != generation; };
    bool const notified = deadline ? m_wake.wait_until(lock, *deadline, woken) : (m_wake.wait(lock, woken), true);
    --m_waiters;
    // A targeted wake is taken before a broadcast so that no notify_one is
    // left over after everyone it was meant for has gone.
    if (notified && m_wakes > 0)
        --m_wakes;
    return notified;
}

} // namespace runtime
