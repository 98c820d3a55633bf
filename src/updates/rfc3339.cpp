/*
 * Converts a date-time string into a UTC time point in nanoseconds, or nothing if the form or a
 * value is wrong. The first 19 characters are read at fixed positions; from there an index walks
 * over the fraction and the zone and must end exactly at the end of the text. The offset is then
 * subtracted, and the result is clamped to what 64-bit nanoseconds can hold.
 */
#include "updates/rfc3339.h"

namespace updates {

namespace {

// Reads `count` digits at `at`; none when any is not a digit.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count)
{
    // Makes short text a plain failure, so the caller may ask for fixed positions without checking
    // the length first.
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        char const c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool char_at(std::string_view text, std::size_t at, char expected)
{
    return at < text.size() && text[at] == expected;
}

} // namespace

// For example "2024-02-29T12:00:00.5+02:00" has an offset of 120 minutes and gives 10:00:00.5 UTC
// on the same day.
std::optional<UtcNanos> parse_rfc3339(std::string_view text)
{
    auto year = digits_at(text, 0, 4);
    auto month = digits_at(text, 5, 2);
    auto day = digits_at(text, 8, 2);
    auto hour = digits_at(text, 11, 2);
    auto minute = digits_at(text, 14, 2);
    auto second = digits_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !char_at(text, 4, '-') || !char_at(text, 7, '-')
        || !(char_at(text, 10, 'T') || char_at(text, 10, 't')) || !char_at(text, 13, ':') || !char_at(text, 16, ':'))
        return std::nullopt;
    std::chrono::year_month_day const date { std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
        std::chrono::day(static_cast<unsigned>(*day)) };
    // ok() knows the month lengths and leap years, so 2023-02-29 fails. Second 60 is let through
    // in any minute.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;

    std::size_t at = 19;
    std::chrono::nanoseconds fraction { 0 };
    if (char_at(text, at, '.')) {
        ++at;
        std::size_t const first = at;
        // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".25" gives
        // 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
        // consumed but add nothing.
        std::int64_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        if (at == first)
            return std::nullopt;
    }

    std::chrono::minutes offset { 0 };
    if (char_at(text, at, 'Z') || char_at(text, at, 'z')) {
        ++at;
    } else if (char_at(text, at, '+') || char_at(text, at, '-')) {
        auto offset_hours = digits_at(text, at + 1, 2);
        auto offset_minutes = digits_at(text, at + 4, 2);
        if (!offset_hours || !offset_minutes || !char_at(text, at + 3, ':') || *offset_hours > 23 || *offset_minutes > 59)
            return std::nullopt;
        offset = std::chrono::hours(*offset_hours) + std::chrono::minutes(*offset_minutes);
        if (text[at] == '-')
            offset = -offset;
        // Skips the sign, two digits, the colon and two digits.
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;

    // In whole seconds first, exact for every four-digit year; nanoseconds
    // since 1970 fit 64 bits only from 1677 to 2262, so a date beyond
    // saturates instead of wrapping round to another one.
    auto const whole = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute)
        + std::chrono::seconds(*second) - offset;
    // Rounding inwards to whole seconds keeps the last addition in range: a `whole` below `latest`
    // is at least one second short of it, and the fraction is less than a second.
    constexpr auto latest = std::chrono::floor<std::chrono::seconds>(UtcNanos::max());
    constexpr auto earliest = std::chrono::ceil<std::chrono::seconds>(UtcNanos::min());
    if (whole >= latest)
        return UtcNanos::max();
    if (whole <= earliest)
        return UtcNanos::min();
    // A leap second's fraction is dropped: it is the instant the next second begins.
    if (*second == 60)
        return UtcNanos(whole);
    return UtcNanos(whole) + fraction;
}

} // namespace updates
