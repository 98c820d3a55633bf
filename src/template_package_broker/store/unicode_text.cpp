/*
 * Converts UTF-8 to UTF-16, lets ICU normalise or lower-case it there, and converts the result
 * back. A failure at any stage yields an empty text that passes through the later stages, so
 * callers see an empty result and no error code. The code point functions work on the UTF-8 or the
 * code point directly.
 */
#include "template_package_broker/store/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace template_package_broker::unicode_text {

namespace {

// The first call has no buffer and only measures, so an overflow status is its normal outcome. The
// status must be reset before the second call, because ICU functions do nothing when handed a
// failed one. The buffer has no room for a terminator; ICU reports that as a warning, which
// U_FAILURE does not count.
std::u16string to_utf16(std::string_view utf8)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return {};
    std::u16string text(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(text.data(), length, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    return U_FAILURE(status) ? std::u16string {} : text;
}

std::string to_utf8(std::u16string_view utf16)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, utf16.data(), static_cast<int32_t>(utf16.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(text.data(), length, nullptr, utf16.data(), static_cast<int32_t>(utf16.size()), &status);
    return U_FAILURE(status) ? std::string {} : text;
}

// Guesses the source length plus 16 units and, on overflow, retries once with the exact length ICU
// reported. U+FDFA is one unit but becomes 18 under NFKC: the first buffer of 17 is too small, the
// second fits.
template <typename Transform>
std::u16string grow_into(std::u16string const& source, Transform transform)
{
    std::u16string out(source.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t const length = transform(source, out, status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        if (U_FAILURE(status))
            return {};
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return {};
}

std::string normalized(std::string_view utf8, UNormalizer2 const* (*instance)(UErrorCode*))
{
    // ASCII is its own normal form in every form used here; most package
    // paths are ASCII and are normalised once per file.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    // The instance belongs to ICU and must not be closed.
    UNormalizer2 const* normalizer = instance(&status);
    if (U_FAILURE(status))
        return {};
    auto const source = to_utf16(utf8);
    return to_utf8(grow_into(source, [&](std::u16string const& in, std::u16string& out, UErrorCode& error) {
        return unorm2_normalize(normalizer, in.data(), static_cast<int32_t>(in.size()), out.data(),
            static_cast<int32_t>(out.size()), &error);
    }));
}

} // namespace

std::string nfc(std::string_view utf8) { return normalized(utf8, unorm2_getNFCInstance); }

std::string nfkc(std::string_view utf8) { return normalized(utf8, unorm2_getNFKCInstance); }

// The result can be longer than the source: U+0130 becomes "i" plus U+0307, two units from one.
std::string lower_full(std::string_view utf8)
{
    auto const source = to_utf16(utf8);
    return to_utf8(grow_into(source, [](std::u16string const& in, std::u16string& out, UErrorCode& error) {
        return u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()), "",
            &error);
    }));
}

// `at` must be below the size on entry, since U8_NEXT reads a byte before testing the end. On
// failure both outputs keep their values, because only a local offset has moved. For "é" at 0,
// `at` becomes 2.
bool next_code_point(std::string_view utf8, std::size_t& at, char32_t& code_point)
{
    int32_t offset = static_cast<int32_t>(at);
    UChar32 c;
    U8_NEXT(utf8.data(), offset, static_cast<int32_t>(utf8.size()), c);
    if (c < 0)
        return false;
    at = static_cast<std::size_t>(offset);
    code_point = static_cast<char32_t>(c);
    return true;
}

bool is_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)); }

bool is_uppercase(char32_t code_point) { return u_isUUppercase(static_cast<UChar32>(code_point)); }

} // namespace template_package_broker::unicode_text
