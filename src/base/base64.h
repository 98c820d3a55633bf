#pragma once

// Base64 of RFC 4648, strict both ways: the standard alphabet with its
// canonical "=" padding (data URLs, files the page hands over), or the
// URL-safe alphabet unpadded (open-with identifiers). No white space is
// read.

#include <expected>
#include <string>
#include <string_view>

namespace base {

enum class Base64Form {
    StandardPadded,
    UrlSafeUnpadded,
};

std::string base64_encode(std::string_view bytes, Base64Form form);

// The same text added to the end of `out`, for a caller that writes it into a
// larger text and would otherwise hold it twice.
void base64_append(std::string& out, std::string_view bytes, Base64Form form);

// Refuses characters outside the alphabet ("=" anywhere but the padding
// included), a length the form cannot have, missing or surplus padding, and
// non-zero bits after the last byte. The message names what is wrong:
// "invalid Base64 length N", "invalid Base64 character at offset N",
// "invalid Base64 trailing bits".
std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Form form);

} // namespace base
