#pragma once

// The native logging call every subsystem uses. It appends one entry
// synchronously; a failure to write is dropped, so logging never fails or
// blocks its caller for long.

#include <string_view>

namespace logging {

enum class NativeLevel { Info, Warn, Error };

void log_with_level(NativeLevel level, std::string_view component, std::string_view event, std::string_view message);

} // namespace logging
