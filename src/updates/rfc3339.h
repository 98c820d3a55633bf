#pragma once

// A strict RFC 3339 date-time reader: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of any length (kept to the nanosecond), then "Z" or "+HH:MM" /
// "-HH:MM"; "t" and "z" are accepted in lower case as the RFC allows. The day
// must exist in its month; a leap second (":60") counts as the start of the
// next second. Nothing else is accepted, white space included.

#include <chrono>
#include <optional>
#include <string_view>

namespace updates {

using UtcNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

std::optional<UtcNanos> parse_rfc3339(std::string_view text);

} // namespace updates
