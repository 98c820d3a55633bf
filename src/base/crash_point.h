#pragma once

// Named places where a crash test kills the process. With
// ORVEX_TEST_CRASH_AT=<name>[:N] (N from 1, default 1; read once, at the first
// crash point reached) the Nth pass through crash_point("<name>") sends
// SIGKILL to this process, so nothing after it runs: no destructor, flush or
// cleanup. Without the variable a crash point costs one relaxed load.

#include <string_view>

namespace base {

void crash_point(std::string_view name);

} // namespace base
