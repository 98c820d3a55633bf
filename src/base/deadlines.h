#pragma once

// Limits a test should not sit through. A test build (ORVEX_TEST_SEAMS)
// shortens every limit read through `limit` to ORVEX_TEST_DEADLINE_MS when
// that is set (read once), so no test sleeps through a real limit.

#include <chrono>

namespace deadlines {

// `specified`, or in a test build the shortened limit when one is set.
std::chrono::milliseconds limit(std::chrono::milliseconds specified);

// The rule behind limit(): a decimal millisecond count below `specified`
// replaces it; anything else leaves it.
std::chrono::milliseconds shortened(std::chrono::milliseconds specified, char const* setting);

} // namespace deadlines
