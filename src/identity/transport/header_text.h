#pragma once

// How the loop reads the few response and request header values it logs.

#include "net/http/http.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace auth_nemora::detail {

inline std::string_view trim_ascii(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

inline bool visible_ascii_or_tab(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// The header's value trimmed when it is visible ASCII and not blank, else
// "unknown".
inline std::string header_value_or_unknown(net_http::Headers const& headers, std::string_view name)
{
    auto value = net_http::find_header(headers, name);
    if (!value || !visible_ascii_or_tab(*value))
        return "unknown";
    std::string_view const trimmed = trim_ascii(*value);
    return trimmed.empty() ? "unknown" : std::string(trimmed);
}

} // namespace auth_nemora::detail
