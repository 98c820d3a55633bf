#pragma once

// Cooperative cancellation. A token is cancelled once and stays cancelled;
// work checks it, waits on it, or registers a callback to be told. A child
// token is cancelled with its parent (and its parent's parent), never the
// other way round. Copies of a token share one state.

#include "runtime/clock.h"

#include <functional>
#include <memory>
#include <stop_token>

namespace runtime {

// Keeps a callback registered; destroying it unregisters the callback, and
// waits for it when it is running on another thread at that moment.
class CancelRegistration {
public:
    using Callback = std::move_only_function<void()>;

    CancelRegistration() = default;
    explicit CancelRegistration(std::unique_ptr<std::stop_callback<Callback>> callback)
        : m_callback(std::move(callback))
    {
    }

private:
    std::unique_ptr<std::stop_callback<Callback>> m_callback;
};

class CancellationToken {
public:
    // A new token, not cancelled.
    CancellationToken();

    // Cancels this token and every child; runs the registered callbacks on
    // this thread. Later calls do nothing.
    void cancel() const;

    bool is_cancelled() const;

    // Waits at most `timeout`: true once cancelled, false on time-out.
    bool wait_for(Duration timeout) const;

    // A token cancelled when this one is (at once if it already is), and
    // which can also be cancelled on its own.
    CancellationToken child() const;

    // Runs `fn` once when the token is cancelled, on the cancelling thread, or
    // at once on this thread if it already is. Not run if the registration is
    // destroyed first.
    [[nodiscard]] CancelRegistration on_cancel(CancelRegistration::Callback fn) const;

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

// Sleeps for `duration` unless the token is cancelled first: true when the
// whole time passed, false when cancelled (at once if it already was).
bool sleep_for(Duration duration, CancellationToken const& token);

} // namespace runtime
