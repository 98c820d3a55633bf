/*
 * Makes reference strings and the times that bound them. Each reference takes one counter value
 * and hashes it under two domain words, giving 32 hex digits behind a prefix. Time sums stop at
 * the largest 64-bit value, since a wrapped expiry would look long past.
 */
#include "gateway/file_selection_broker/file_selection_broker.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace file_selection_broker {

std::uint64_t epoch_ms_at(std::int64_t seconds, std::int64_t nanoseconds)
{
    if (seconds < 0)
        return 0;
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    auto const whole = static_cast<std::uint64_t>(seconds);
    if (whole > most / 1000)
        return most;
    std::uint64_t const ms = whole * 1000;
    auto const part = static_cast<std::uint64_t>(nanoseconds < 0 ? 0 : nanoseconds / 1'000'000);
    // With 18'446'744'073'709'551 seconds the product ends in 551'000 and the largest value in
    // 551'615, so a part of 615 still fits and 616 saturates.
    return ms > most - part ? most : ms + part;
}

std::uint64_t current_epoch_ms()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return epoch_ms_at(now.tv_sec, now.tv_nsec);
}

std::uint64_t reference_expiry(std::uint64_t now)
{
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    return now > most - REFERENCE_LIFETIME_MS ? most : now + REFERENCE_LIFETIME_MS;
}

std::string reference_with_prefix(std::string_view prefix)
{
    // Relaxed order is enough: each caller needs a distinct number, and no other data is published
    // through it.
    std::uint64_t const counter = SOURCE_FILE_REF_COUNTER.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t const high = entropy_u64(counter, SOURCE_REF_HIGH_DOMAIN);
    std::uint64_t const low = entropy_u64(counter, SOURCE_REF_LOW_DOMAIN);
    // 32 digits and the closing NUL. The zero padding keeps small halves at full width, so the
    // length never varies.
    char digits[33];
    std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(high),
        static_cast<unsigned long long>(low));
    std::string reference;
    reference.reserve(prefix.size() + 33);
    reference.append(prefix).append("_").append(digits, 32);
    return reference;
}

std::string generate_source_file_ref()
{
    return reference_with_prefix("sfr");
}

bool is_valid_reference_form(std::string_view reference)
{
    auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (reference.empty() || reference.size() > 256 || !alnum(reference.front()))
        return false;
    for (char c : reference.substr(1)) {
        if (!alnum(c) && c != '-' && c != '.' && c != '_')
            return false;
    }
    return true;
}

} // namespace file_selection_broker
