#pragma once

#include <chrono>

#if defined(__SANITIZE_THREAD__)
#define ORVEX_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVEX_UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifndef ORVEX_UNDER_THREAD_SANITIZER
#define ORVEX_UNDER_THREAD_SANITIZER 0
#endif

namespace runtime::testing {

// What a test allows beyond the time it expects a wait to take, so that a
// loaded machine slows it down without failing it.
inline constexpr auto SLACK = std::chrono::seconds(5);

// How many times longer a wait for a child process may take: under
// ThreadSanitizer every memory access of the pumps and writers is checked.
inline constexpr int SANITIZER_SLOWDOWN = ORVEX_UNDER_THREAD_SANITIZER ? 4 : 1;

} // namespace runtime::testing
