#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace string_utils {

// Removes leading and trailing Unicode White_Space from UTF-8 text. Invalid
// UTF-8 is never treated as white space, so such bytes stay.
std::string_view trim(std::string_view text);

// The trimmed text, or none when nothing is left. Blank optional arguments
// are treated as absent through this.
std::optional<std::string> non_empty_string(std::string_view text);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text: each maximal ill-formed sequence becomes one
// U+FFFD, so whatever another program wrote can go into JSON, a page event or
// a log entry.
std::string lossy_utf8(std::string_view bytes);
// The same, reusing the bytes' own buffer when they are already valid.
std::string lossy_utf8_reusing(std::string bytes);

// The text with ASCII letters lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view text);

// True when the texts are equal once ASCII letters are folded to lower case.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

// An optional "+" then decimal digits only, within 64 bits; anything else,
// white space included, is none.
std::optional<std::uint64_t> decimal_u64(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace string_utils
