#include "runtime/cancellation.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace runtime {

// The callback type is nested, not in the unnamed namespace: a member of a
// type with external linkage must not have a type of internal linkage.
struct CancellationToken::State {
    // Cancels a child's source from its parent's callback list; holds only
    // the child's stop state, so parent and child never own each other.
    struct CancelChild {
        std::stop_source child;
        void operator()() { child.request_stop(); }
    };

    std::stop_source source;
    // Registered on the parent's token; unregistered when this state goes,
    // so the parent's list does not grow with dead children.
    std::optional<std::stop_callback<CancelChild>> parent_link;
};

CancellationToken::CancellationToken()
    : m_state(std::make_shared<State>())
{
}

CancellationToken::CancellationToken(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

void CancellationToken::cancel() const
{
    m_state->source.request_stop();
}

bool CancellationToken::is_cancelled() const
{
    return m_state->source.stop_requested();
}

bool CancellationToken::wait_for(Duration timeout) const
{
    auto const token = m_state->source.get_token();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The interruptible wait registers its own callback and rechecks the
    // token under its lock, so a cancel just before the wait is not missed.
    wake.wait_until(lock, token, deadline_after(timeout), [] { return false; });
    return token.stop_requested();
}

CancellationToken CancellationToken::child() const
{
    auto state = std::make_shared<State>();
    state->parent_link.emplace(m_state->source.get_token(), State::CancelChild { state->source });
    return CancellationToken(std::move(state));
}

CancelRegistration CancellationToken::on_cancel(CancelRegistration::Callback fn) const
{
    return CancelRegistration(
        std::make_unique<std::stop_callback<CancelRegistration::Callback>>(m_state->source.get_token(), std::move(fn)));
}

bool sleep_for(Duration duration, CancellationToken const& token)
{
    return !token.wait_for(duration);
}

} // namespace runtime
