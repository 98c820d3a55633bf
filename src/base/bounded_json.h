#pragma once

// JSON that comes from outside the process (Gateway lines, service answers,
// page messages) is parsed here with its nesting bounded while it is read:
// an array or object deeper than MAX_JSON_DEPTH ends the parse at that
// level, so an unterminated "[[[[…" costs no more than the limit, and no
// value deeper than it reaches code that copies, compares or writes JSON
// recursively (nlohmann's copy, == and dump() recurse per level).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// "nesting deeper than 128 levels".
std::string json_too_deep_text();

// One JSON value, the whole text (white space around it allowed). Fails with
// the parser's own description of a syntax error, or json_too_deep_text().
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> parse_bounded_ordered_json(std::string_view text);

// The same value, or a failure where that fails (its text may place the
// error elsewhere), for a text that may carry very long strings (a package
// in Base64): a long string of plain printable ASCII is not scanned
// character by character, and the longest of them keeps the text's own
// buffer, so it is never held twice. The text is consumed.
std::expected<nlohmann::ordered_json, std::string> parse_bounded_ordered_json_taking(std::string text);

} // namespace base
