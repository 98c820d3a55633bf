/*
 * Checks UTF-8, compares and lowers ASCII text, and cuts the last name out of a path, without
 * regard to the locale.
 */
#include "open_paths/text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace open_paths {

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::expected<void, std::string> check_utf8(std::string_view bytes)
{
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    auto const length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        // U8_NEXT moves i past the bad bytes, so the start is kept for the message: "ab\xff"
        // reports byte 2.
        std::int32_t const start = i;
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        if (c < 0)
            return std::unexpected("invalid UTF-8 sequence at byte " + std::to_string(start));
    }
    return {};
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view last_path_component(std::string_view path)
{
    while (path.ends_with('/'))
        path.remove_suffix(1);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which selects the whole text.
    // "/a/b//" gives "b".
    auto const name = path.substr(path.rfind('/') + 1);
    return name == "." || name == ".." ? std::string_view() : name;
}

} // namespace open_paths
