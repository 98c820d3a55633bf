#pragma once

// The parts of a URL that decide where a navigation may go, read the way a
// standard (WHATWG) URL parser reads them: scheme lower-cased, user
// information dropped, the default port of a special scheme treated as no
// port, hosts of special schemes percent-decoded and lower-cased, IPv6 hosts
// kept in brackets. No IDNA: a non-ASCII host stays as written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace navigation {

struct UrlParts {
    std::string scheme;
    std::string host; // empty when the URL has none
    std::optional<std::uint16_t> port; // only one that is not the scheme's default

    bool operator==(UrlParts const&) const = default;
};

// None when the text is not an absolute URL (no scheme, a bad port, a
// special scheme without a host, a malformed IPv6 host).
std::optional<UrlParts> parse_url_parts(std::string_view url);

} // namespace navigation
