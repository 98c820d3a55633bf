#pragma once

#include <chrono>

namespace runtime::testing {

// What a test allows beyond the time it expects a wait to take, so that a
// loaded machine slows it down without failing it.
inline constexpr auto SLACK = std::chrono::seconds(5);

} // namespace runtime::testing
