#pragma once

// How a channel operation waits for its condition under the channel's lock:
// not at all, until a deadline, or as long as it takes.

#include "runtime/clock.h"

#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>

namespace runtime::detail {

// `not_ready` when !wait and the condition does not hold yet; Error::TimedOut
// when the deadline passes first.
template <typename Error, typename Ready>
std::expected<void, Error> wait_ready(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                      std::optional<Clock::time_point> deadline, bool wait, Error not_ready,
                                      Ready ready)
{
    if (!wait)
        return ready() ? std::expected<void, Error>{} : std::unexpected(not_ready);
    if (deadline)
        return cv.wait_until(lock, *deadline, ready) ? std::expected<void, Error>{} : std::unexpected(Error::TimedOut);
    cv.wait(lock, ready);
    return {};
}

} // namespace runtime::detail
