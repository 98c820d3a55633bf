#pragma once

// The retry rule the resolver request and the metadata fetch share: three
// attempts, 500 ms after the first failure and 1,000 ms after the second,
// each retry and the exhaustion logged at error with the stage's name. The
// sleeps go through the seam's clock and block the calling thread.

#include "updates/update_state.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace updates {

inline constexpr int UPDATE_HTTP_MAX_ATTEMPTS = 3;

struct AttemptFailure {
    std::string message;
    bool retryable = true;
};

// Runs `attempt` (numbered from 1) until it succeeds, fails without retry or
// has failed three times; answers its body or the last failure's message.
std::expected<std::string, std::string> with_update_retries(UpdateSeam const& seam, std::string_view stage,
    std::function<std::expected<std::string, AttemptFailure>(int attempt)> const& attempt);

// 408, 429 and 500 to 599.
bool is_retryable_status(std::uint16_t status);

// "<code> <standard reason phrase>".
std::string status_text(std::uint16_t status);

// What a failed status's body adds to its message: the bytes as UTF-8,
// trimmed, the first 300 characters.
std::string status_body_text(std::string_view body);

// More than a message shows, so a streamed body is read no further.
inline constexpr std::size_t STATUS_BODY_READ_BYTES = 4096;

} // namespace updates
