/*
 * Turns instants and UTC offsets into the texts used in log lines and log file names. For a
 * timestamp the instant is shifted by the offset before civil_time splits it, giving local time;
 * log_file_key splits it unshifted, so its date stays UTC while its prefix shows the zone. Offsets
 * are seconds east of UTC.
 */
#include "logging/log_time.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace logging {

namespace {

// 93599 seconds, which keeps the hours of an offset within two digits.
constexpr int MAX_OFFSET_SECONDS = 25 * 3600 + 59 * 60 + 59;

struct CivilTime {
    int year;
    unsigned month, day, hours, minutes, seconds;
    long nanoseconds;
};

CivilTime civil_time(LogTime when)
{
    // floor goes to the earlier day even before 1970, so the time of day is never negative: one
    // second before the epoch is 23:59:59 on 1969-12-31.
    auto const day = std::chrono::floor<std::chrono::days>(when);
    std::chrono::year_month_day const date { day };
    std::chrono::hh_mm_ss const time { when - day };
    return {
        .year = static_cast<int>(date.year()),
        .month = static_cast<unsigned>(date.month()),
        .day = static_cast<unsigned>(date.day()),
        .hours = static_cast<unsigned>(time.hours().count()),
        .minutes = static_cast<unsigned>(time.minutes().count()),
        .seconds = static_cast<unsigned>(time.seconds().count()),
        .nanoseconds = static_cast<long>(time.subseconds().count()),
    };
}

// As printf's "%0<width>d" writes it.
void append_padded(std::string& out, int value, int width)
{
    char digits[16];
    // Widened before negation because the lowest int has no positive int counterpart. The sign
    // uses up one place of the width: -5 at width 4 gives "-005".
    auto const end = std::to_chars(digits, digits + sizeof digits, value < 0 ? -static_cast<long>(value) : value).ptr;
    int const length = static_cast<int>(end - digits);
    if (value < 0) {
        out += '-';
        --width;
    }
    if (length < width)
        out.append(static_cast<std::size_t>(width - length), '0');
    out.append(digits, end);
}

} // namespace

int local_utc_offset_seconds(std::time_t when)
{
    std::tm local {};
    if (!localtime_r(&when, &local))
        return 0;
    // tm_gmtoff already includes any daylight saving time in force at `when`.
    long const offset = local.tm_gmtoff;
    return std::labs(offset) > MAX_OFFSET_SECONDS ? 0 : static_cast<int>(offset);
}

std::string format_log_timestamp(LogTime when, int offset_seconds)
{
    if (offset_seconds % 60 != 0)
        return "1970-01-01T00:00:00Z";
    auto const t = civil_time(when + std::chrono::seconds(offset_seconds));
    // Every entry writes two of these: digits by hand, not through printf.
    std::string text;
    // Room for the longest usual form: 19 characters of date and time, 10 of fraction and 6 of
    // offset.
    text.reserve(40);
    append_padded(text, t.year, 4);
    text += '-';
    append_padded(text, static_cast<int>(t.month), 2);
    text += '-';
    append_padded(text, static_cast<int>(t.day), 2);
    text += 'T';
    append_padded(text, static_cast<int>(t.hours), 2);
    text += ':';
    append_padded(text, static_cast<int>(t.minutes), 2);
    text += ':';
    append_padded(text, static_cast<int>(t.seconds), 2);
    if (t.nanoseconds != 0) {
        int digits = 9;
        long fraction = t.nanoseconds;
        // Ends only because the fraction is not zero. 10'000'000 ns shrinks to 1 with digits down
        // to 2, and the padding restores the leading zero: ".01".
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        text += '.';
        append_padded(text, static_cast<int>(fraction), digits);
    }
    if (offset_seconds == 0) {
        text += 'Z';
    } else {
        // The sign is written separately, since -1800 / 3600 is 0 and would lose the minus of
        // "-00:30".
        int const magnitude = std::abs(offset_seconds);
        text += offset_seconds < 0 ? '-' : '+';
        append_padded(text, magnitude / 3600, 2);
        text += ':';
        append_padded(text, magnitude % 3600 / 60, 2);
    }
    return text;
}

std::string format_time_zone(int offset_seconds)
{
    // Leftover seconds are dropped here: 93599 gives "UTC+2559".
    int const magnitude = std::abs(offset_seconds);
    std::string text = offset_seconds < 0 ? "UTC-" : "UTC+";
    append_padded(text, magnitude / 3600, 2);
    append_padded(text, magnitude % 3600 / 60, 2);
    return text;
}

std::string log_file_key(LogTime when, int offset_seconds)
{
    auto const t = civil_time(when);
    char text[40];
    std::snprintf(text, sizeof text, "_%04d-%02u-%02u-%02u-%02uZ", t.year, t.month, t.day, t.hours, t.minutes);
    return format_time_zone(offset_seconds) + text;
}

std::string current_log_file_key()
{
    // One clock reading serves both parts, so the offset is the one in force at the time in the
    // key.
    auto const now = std::chrono::system_clock::now();
    return log_file_key(now, local_utc_offset_seconds(std::chrono::system_clock::to_time_t(now)));
}

} // namespace logging
