#pragma once

// Watching a child that another thread reaps, for tests.

#include "runtime/clock.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/types.h>
#include <thread>

namespace runtime::testing {

// True once `pid` is gone entirely, within `limit`. A zombie still answers
// kill(pid, 0) and a reaped process does not, so this never reaps it itself.
inline bool reaped_within(pid_t pid, Duration limit)
{
    auto const deadline = deadline_after(limit);
    while (!(::kill(pid, 0) == -1 && errno == ESRCH)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True while `pid` runs or waits to be reaped.
inline bool still_there(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

} // namespace runtime::testing
