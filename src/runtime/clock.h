#pragma once

// Every wait in the runtime measures time on the steady clock, so a change of
// the wall clock never stretches or cuts a time-out.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace runtime {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// now + timeout. Negative time-outs mean "now"; huge ones are capped a
// century ahead so the sum cannot overflow.
inline Clock::time_point deadline_after(Duration timeout)
{
    constexpr Duration far = std::chrono::hours(24 * 365 * 100);
    return Clock::now() + std::clamp(timeout, Duration::zero(), far);
}

// Milliseconds left until `deadline` for poll(2), rounded up so a wait never
// ends before its deadline.
inline int poll_timeout_ms(Clock::time_point deadline)
{
    auto const left = deadline - Clock::now();
    if (left <= Duration::zero())
        return 0;
    auto const ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// Milliseconds as a clock duration, saturating at the clock's range: a
// delay a peer asked for may hold more nanoseconds than 64 bits do.
inline Duration saturating_duration(std::chrono::milliseconds ms)
{
    constexpr auto top = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
    constexpr auto bottom = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::min());
    if (ms >= top)
        return Duration::max();
    if (ms <= bottom)
        return Duration::min();
    return ms;
}

// A duration in whole milliseconds, as logs and frames carry it.
template <class Rep, class Period>
std::int64_t whole_ms(std::chrono::duration<Rep, Period> duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

} // namespace runtime
