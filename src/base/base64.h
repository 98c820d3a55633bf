#pragma once

// Base64 of RFC 4648, strict both ways: the standard alphabet with its
// canonical "=" padding (data URLs, files the page hands over), or the
// URL-safe alphabet unpadded (open-with identifiers). No white space is
// read.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace base {

enum class Base64Form {
    StandardPadded,
    UrlSafeUnpadded,
};

std::string base64_encode(std::string_view bytes, Base64Form form);
// The same text appended to `out`, for callers that put a prefix first.
void append_base64(std::string& out, std::string_view bytes, Base64Form form);

// Refuses characters outside the alphabet ("=" anywhere but the padding
// included), a length the form cannot have, missing or surplus padding, and
// non-zero bits after the last byte. The message names what is wrong:
// "invalid Base64 length N", "invalid Base64 character at offset N",
// "invalid Base64 trailing bits".
std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Form form);

// The same check of text[offset, offset + length), the bytes written over the
// start of `text`, which ends up holding only them: no second buffer. After a
// failure `text` holds an unspecified part of both.
std::expected<void, std::string> base64_decode_in_place(std::string& text, std::size_t offset, std::size_t length,
    Base64Form form);

} // namespace base
