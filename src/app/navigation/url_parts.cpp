#include "app/navigation/url_parts.h"

#include "base/percent_decode.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace navigation {

namespace {

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> default_port;
};

constexpr std::array<SpecialScheme, 6> SPECIAL_SCHEMES = { {
    { "http", 80 },
    { "https", 443 },
    { "ws", 80 },
    { "wss", 443 },
    { "ftp", 21 },
    { "file", std::nullopt },
} };

// Code points a domain may not hold once percent-decoded.
constexpr std::string_view FORBIDDEN_IN_HOST = std::string_view(" #%/:<>?@[\\]^|\0", 15);

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// What the parser does before anything else: leading and trailing controls
// and spaces go, tabs and line breaks anywhere go.
std::string preprocess(std::string_view url)
{
    auto const is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && is_c0_or_space(url.front()))
        url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(url.back()))
        url.remove_suffix(1);
    std::string out;
    std::ranges::copy_if(url, std::back_inserter(out), [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
    return out;
}

// An empty text is no port; anything but up to five digits below 65536 is
// an error.
std::optional<std::optional<std::uint16_t>> parse_port(std::string_view text)
{
    if (text.empty())
        return std::optional<std::uint16_t>();
    if (!std::ranges::all_of(text, is_digit))
        return std::nullopt;
    unsigned long value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

struct Authority {
    std::string host;
    std::optional<std::uint16_t> port;
};

// "user:pass@host:port", the user information already allowed for.
std::optional<Authority> parse_authority(std::string_view authority, bool special)
{
    if (auto const at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto const close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        auto const after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':'))
            return std::nullopt;
        port = after.empty() ? after : after.substr(1);
    } else if (auto const colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }

    auto parsed_port = parse_port(port);
    if (!parsed_port)
        return std::nullopt;
    Authority out { std::string(host), *parsed_port };
    if (special && !host.starts_with('[')) {
        out.host = base::percent_decode(host);
        if (out.host.find_first_of(FORBIDDEN_IN_HOST) != std::string::npos)
            return std::nullopt;
    }
    if (special)
        std::ranges::transform(out.host, out.host.begin(), lower);
    return out;
}

} // namespace

std::optional<UrlParts> parse_url_parts(std::string_view input)
{
    std::string const url = preprocess(input);
    auto const colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(url.front()))
        return std::nullopt;
    auto const scheme_text = std::string_view(url).substr(0, colon);
    if (!std::ranges::all_of(scheme_text, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }))
        return std::nullopt;

    UrlParts parts;
    std::ranges::transform(scheme_text, std::back_inserter(parts.scheme), lower);
    std::string_view rest = std::string_view(url).substr(colon + 1);

    auto const special = std::ranges::find(SPECIAL_SCHEMES, parts.scheme, &SpecialScheme::name);
    bool const is_special = special != SPECIAL_SCHEMES.end();
    auto const is_slash = [&](char c) { return c == '/' || (is_special && c == '\\'); };

    if (parts.scheme == "file") {
        // A file URL names a host only after two slashes, never a port.
        if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1]))
            return parts;
        rest.remove_prefix(2);
        auto const host = rest.substr(0, rest.find_first_of("/\\?#"));
        parts.host = base::percent_decode(host);
        std::ranges::transform(parts.host, parts.host.begin(), lower);
        if (parts.host == "localhost")
            parts.host.clear();
        return parts;
    }

    if (is_special) {
        // Special schemes take any run of slashes before the authority.
        while (!rest.empty() && is_slash(rest.front()))
            rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        return parts;
    }

    auto const authority = rest.substr(0, rest.find_first_of(is_special ? "/\\?#" : "/?#"));
    auto parsed = parse_authority(authority, is_special);
    if (!parsed || (is_special && parsed->host.empty()))
        return std::nullopt;
    parts.host = std::move(parsed->host);
    if (!is_special || parsed->port != special->default_port)
        parts.port = parsed->port;
    return parts;
}

} // namespace navigation
