#pragma once

// Times as log lines and log file names write them: RFC 3339 instants, the
// local offset from UTC as localtime_r reports it, and file keys such as
// "UTC+0800_2026-12-14-14-31Z".

#include <chrono>
#include <ctime>
#include <string>

namespace logging {

using LogTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Seconds east of UTC at `when`; 0 when the conversion fails or the offset
// lies beyond 25:59:59 either way.
int local_utc_offset_seconds(std::time_t when);

// "2026-12-14T22:31:05.12+08:00": the fraction only when non-zero, without
// trailing zeros; "Z" for a zero offset. An offset with a seconds part can't
// be written this way and gives "1970-01-01T00:00:00Z".
std::string format_log_timestamp(LogTime when, int offset_seconds);

// "UTC+0800", "UTC-0030", "UTC+0000".
std::string format_time_zone(int offset_seconds);

// The time zone as above, "_", the UTC time as year-month-day-hours-minutes,
// then "Z".
std::string log_file_key(LogTime when, int offset_seconds);

// The key for a file started now.
std::string current_log_file_key();

} // namespace logging
