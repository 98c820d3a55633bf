#pragma once

// The clock a wait for the Gateway's answer measures its limit on: the
// runtime's steady clock in the application, a clock the test moves in
// tests, so that no test sits through a 30 s limit.

#include "runtime/clock.h"

#include <algorithm>
#include <functional>

namespace template_package_broker {

struct ReplyClock {
    std::function<runtime::Clock::time_point()> now;
    // The longest a wait blocks before it reads `now` again: a moved clock is
    // noticed only between such slices.
    runtime::Duration recheck;
};

// runtime::Clock, read again only when a wait's limit may have passed.
ReplyClock const& steady_reply_clock();

// `limit` from now on `clock`, capped as runtime::deadline_after caps it.
inline runtime::Clock::time_point reply_deadline(ReplyClock const& clock, runtime::Duration limit)
{
    constexpr runtime::Duration far = std::chrono::hours(24 * 365 * 100);
    return clock.now() + std::clamp(limit, runtime::Duration::zero(), far);
}

// How long to block next on the way to `deadline`: at most `longest`, zero
// once `clock` has reached the deadline.
inline runtime::Duration reply_wait_slice(
    ReplyClock const& clock, runtime::Clock::time_point deadline, runtime::Duration longest)
{
    auto const left = deadline - clock.now();
    if (left <= runtime::Duration::zero())
        return runtime::Duration::zero();
    return std::min({ left, longest, clock.recheck });
}

} // namespace template_package_broker
