#pragma once

// The two cleaning steps every entry goes through before it is written:
// texts are trimmed and cut, and values under secret-looking keys are
// replaced.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

inline constexpr std::size_t MAX_LOG_TEXT_CHARS = 2000;
inline constexpr std::string_view TRUNCATION_MARK = "\u2026 [truncated]";
inline constexpr std::string_view REDACTED = "[REDACTED]";

// Trimmed; beyond 2,000 code points, the first 2,000 followed by
// "… [truncated]". Invalid UTF-8 sequences become U+FFFD, so the result is
// always valid UTF-8 and never ends inside a character.
std::string truncate_string(std::string_view text);

// A new value: strings cut as above; under an object key whose ASCII letters
// and digits, lower-cased, contain "apikey", "authorization", "password",
// "refreshtoken", "accesstoken", "cookie" or "secret", or end with "token",
// the whole value becomes "[REDACTED]". Keys are kept as they are.
nlohmann::json redact_value(nlohmann::json const& value);

// Whether redact_value hides the value under `key`.
bool is_secret_key(std::string_view key);

} // namespace logging
