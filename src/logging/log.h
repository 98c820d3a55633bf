#pragma once

// The native logging call every subsystem uses. It appends one entry
// synchronously; a failure to write is dropped, so logging never fails or
// blocks its caller for long.

#include <string_view>

namespace logging {

enum class NativeLevel { Info, Warn, Error };

// The `source` of every entry the native side writes; the page's entries
// carry names of their own.
inline constexpr std::string_view NATIVE_LOG_SOURCE = "desktop";

// Echoes the message alone to stderr at error level, or at any level when
// ORVEX_DEBUG is on, then writes the entry with NATIVE_LOG_SOURCE through the
// level filter.
void log_with_level(NativeLevel level, std::string_view component, std::string_view event, std::string_view message);

} // namespace logging
