#pragma once

// The Unicode steps of the store's id and path rules, all on one ICU version:
// NFC, NFKC and the full lower-case mapping of the root locale. Input must be
// valid UTF-8; invalid input yields an empty text.

#include <cstdint>
#include <string>
#include <string_view>

namespace template_package_broker::unicode_text {

std::string nfc(std::string_view utf8);
std::string nfkc(std::string_view utf8);
std::string lower_full(std::string_view utf8);

// Decodes the code point at `at` and moves past it; false on invalid UTF-8.
bool next_code_point(std::string_view utf8, std::size_t& at, char32_t& code_point);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The Unicode Uppercase property.
bool is_uppercase(char32_t code_point);

} // namespace template_package_broker::unicode_text
