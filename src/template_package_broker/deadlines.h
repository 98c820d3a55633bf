#pragma once

// The 30-second limits of template work, each by name. A test build
// (ORVEX_TEST_SEAMS) shortens every one of them to ORVEX_TEST_DEADLINE_MS
// when that is set (read once), so no test sleeps through a real limit.

#include <chrono>

namespace template_package_broker::deadlines {

// An execution request of the Gateway is cancelled after this long.
inline constexpr std::chrono::milliseconds EXECUTION_REQUEST { 30'000 };

// `specified`, or in a test build the shortened limit when one is set.
std::chrono::milliseconds limit(std::chrono::milliseconds specified);

// The rule behind limit(): a decimal millisecond count below `specified`
// replaces it; anything else leaves it.
std::chrono::milliseconds shortened(std::chrono::milliseconds specified, char const* setting);

} // namespace template_package_broker::deadlines
