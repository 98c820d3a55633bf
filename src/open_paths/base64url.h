#pragma once

// Base64 with the URL-safe alphabet of RFC 4648 ("-" and "_"), unpadded, as
// the path form of open-with identifiers uses it.

#include <expected>
#include <string>
#include <string_view>

namespace open_paths {

std::string base64url_encode(std::string_view bytes);

// Strict: refuses padding, characters outside the alphabet, an impossible
// length and non-zero bits after the last byte.
std::expected<std::string, std::string> base64url_decode(std::string_view text);

} // namespace open_paths
