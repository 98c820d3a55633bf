/*
 * Works out how long to wait before a request is repeated. For 429 and 503 a readable Retry-After
 * header decides, given as seconds or as a date; otherwise a base by status plus jitter is used.
 * The jitter is hashed from execution id and attempt, so equal inputs give equal waits. Whether
 * the wait fits the budget is left to the request loop.
 */
#include "identity/transport/header_text.h"
#include "identity/transport/http_transport.h"
#include "base/siphash.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

namespace auth_nemora {

namespace {

// A quarter of the range leaves room to add to such a delay without overflow.
constexpr std::int64_t MAX_DELAY_MS = std::numeric_limits<std::int64_t>::max() / 4;

using detail::trim_ascii;
using detail::visible_ascii_or_tab;

// Seconds with an optional "+"; very large values saturate.
std::optional<std::chrono::milliseconds> delay_seconds(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // Refusing "", "-5" and "1.5" here lets the caller try the text as a date.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The limit is checked before multiplying by 1000, which could otherwise overflow.
    if (error == std::errc::result_out_of_range || seconds > static_cast<std::uint64_t>(MAX_DELAY_MS / 1000))
        return std::chrono::milliseconds(MAX_DELAY_MS);
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000);
}

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
// Unix seconds; years far from now stay exact (no clock type overflows).
std::optional<std::int64_t> http_date(std::string_view text)
{
    static constexpr std::array<std::string_view, 12> MONTHS = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
        "Oct", "Nov", "Dec" };
    // The exact length makes every fixed position below valid. The weekday is not checked.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT")
        return std::nullopt;
    auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        auto piece = text.substr(at, length);
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // The whole piece must be digits, so "4x" is refused rather than read as 4.
        if (error != std::errc() || end != piece.data() + piece.size())
            return std::nullopt;
        return value;
    };
    auto month = std::find(MONTHS.begin(), MONTHS.end(), text.substr(8, 3));
    auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
    if (month == MONTHS.end() || !day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' '
        || text[16] != ' ' || text[19] != ':' || text[22] != ':')
        return std::nullopt;
    // tm counts years from 1900 and months from 0: Nov 1994 is 94 and 10. timegm reads the fields
    // as UTC, where mktime would apply the local zone.
    std::tm tm {};
    tm.tm_year = *year - 1900;
    tm.tm_mon = static_cast<int>(month - MONTHS.begin());
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    return static_cast<std::int64_t>(timegm(&tm));
}

} // namespace

// Yields 0 to a quarter of base_ms inclusive: for 1000 that is 0 to 250.
std::uint64_t nemora_retry_jitter_ms(std::string_view execution_id, std::uint64_t attempt, std::uint64_t base_ms)
{
    std::string bytes(execution_id);
    // 0xFF never occurs in UTF-8, so it marks clearly where the id ends and the attempt begins.
    bytes += static_cast<char>(0xFF);
    for (int i = 0; i < 8; ++i)
        bytes += static_cast<char>((attempt >> (8 * i)) & 0xFF);
    return base::siphash<1, 3>(0, 0, bytes) % (base_ms / 4 + 1);
}

RetryDelay nemora_http_retry_delay(std::uint16_t status, net_http::Headers const& headers, std::string_view execution_id,
    std::uint64_t attempt, std::chrono::system_clock::time_point now)
{
    // With jitter this gives 1000 to 1250 ms for 429, 750 to 937 for 503 and 400 to 500 for the
    // rest.
    std::uint64_t const base = status == 429 ? 1000 : status == 503 ? 750 : 400;
    if (status == 429 || status == 503) {
        auto value = net_http::find_header(headers, "retry-after");
        if (value && visible_ascii_or_tab(*value)) {
            std::string_view const trimmed = trim_ascii(*value);
            // Taken as given, without jitter; "0" means no wait at all.
            if (auto seconds = delay_seconds(trimmed))
                return { *seconds, "retry-after" };
            if (auto date = http_date(trimmed)) {
                auto const now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
                std::int64_t const left = *date * 1000 - now_ms;
                // A date already past becomes a zero wait.
                return { std::chrono::milliseconds(std::clamp<std::int64_t>(left, 0, MAX_DELAY_MS)), "retry-after" };
            }
        }
    }
    auto const jitter = nemora_retry_jitter_ms(execution_id, attempt, base);
    return { std::chrono::milliseconds(base + jitter), "policy-jitter" };
}

std::string response_execution_id(net_http::Headers const& headers)
{
    return detail::header_value_or_unknown(headers, EXECUTION_ID_HEADER);
}

} // namespace auth_nemora
