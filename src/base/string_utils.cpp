/*
 * Handles text that may not be valid UTF-8, and parses decimal numbers. Trimming, validation and
 * repair share one ICU-based decoder, and the last two jump over ASCII runs before using it. The
 * ASCII case functions work byte by byte and need no valid encoding.
 */
#include "base/string_utils.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace string_utils {

namespace {

// Code point starting at `i`, or a negative value for an invalid sequence.
UChar32 code_point_at(std::string_view text, int32_t& i)
{
    // `i` must be below the text's length. U8_NEXT moves it past the code point or the ill-formed
    // sequence, so loops built on this advance even over bad bytes.
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    return c;
}

// Where the first byte of 0x80 or above is at or after `i`; the text's end
// when there is none. Eight bytes at a time: most texts are mostly ASCII.
std::size_t ascii_run_end(std::string_view text, std::size_t i)
{
    // One top bit for each byte, so the test holds for either byte order.
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
    while (i + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & HIGH_BITS) != 0)
            break;
        i += 8;
    }
    // Finds the exact byte in the word that stopped the loop above, or walks the last seven or
    // fewer bytes.
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    return i;
}

} // namespace

std::string_view trim(std::string_view text)
{
    int32_t begin = 0;
    int32_t const length = static_cast<int32_t>(text.size());
    while (begin < length) {
        // Decodes from a copy, so that `begin` stays put when the character is not white space.
        int32_t next = begin;
        UChar32 c = code_point_at(text, next);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        begin = next;
    }
    // The backward walk stops at `begin`; blank text has already brought `begin` to the end, so
    // the result is empty.
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = prev;
    }
    // The result points into the caller's text and must not outlive it.
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::optional<std::string> non_empty_string(std::string_view text)
{
    std::string_view trimmed = trim(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

bool is_valid_utf8(std::string_view text)
{
    int32_t const length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    // The run's end is either the text's length, which ends the loop, or a byte that needs
    // decoding.
    while ((i = static_cast<int32_t>(ascii_run_end(text, static_cast<std::size_t>(i)))) < length) {
        if (code_point_at(text, i) < 0)
            return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t const ascii_end = ascii_run_end(bytes, i);
        out.append(bytes.substr(i, ascii_end - i));
        i = ascii_end;
        if (i == bytes.size())
            break;
        auto next = static_cast<int32_t>(i);
        // `next` has moved past the whole bad sequence, so it yields one replacement character.
        if (code_point_at(bytes, next) < 0)
            out += "\uFFFD";
        else
            out.append(bytes.substr(i, static_cast<std::size_t>(next) - i));
        i = static_cast<std::size_t>(next);
    }
    return out;
}

std::string lossy_utf8_reusing(std::string bytes)
{
    if (is_valid_utf8(bytes))
        return bytes;
    return lossy_utf8(std::string_view(bytes));
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        auto const lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        return lower(x) == lower(y);
    });
}

std::optional<std::uint64_t> decimal_u64(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // With the one plus sign gone, this also turns away "++5" and "-5".
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only digits get here, so what fails is a value above 18446744073709551615.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace string_utils
