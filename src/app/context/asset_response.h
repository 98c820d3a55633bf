#pragma once

// How one request on the page's origin is answered from the embedded
// front-end: path rules, the history fallback to the page, content types and
// the per-response content security policy of HTML answers.

#include "app/context/embedded_assets.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_context {

// Placeholders a document carries where the served copy needs a fresh nonce.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__ORVEX_STYLE_NONCE__";
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__ORVEX_SCRIPT_NONCE__";

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    // Set on HTML answers only.
    std::optional<std::string> content_security_policy;
};

// 8 random bytes read as an unsigned 64-bit number.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();

// Drops one trailing "/" and percent-decodes as UTF-8 (invalid sequences
// become U+FFFD); empty means the page. None when the decoded path holds a
// NUL, a backslash or a ".." segment.
std::optional<std::string> decode_request_path(std::string_view raw_path);

// The asset keys tried for a decoded path, in order; the last is the page.
std::array<std::string, 4> candidate_keys(std::string_view decoded_path);

std::string_view content_type_for(std::string_view key);

// The policy with the sources added to one directive (appended at the end
// when the policy lacks it).
std::string add_policy_sources(std::string_view policy, std::string_view directive, std::span<std::string const> sources);

// Answers a request path: 400 for a refused path, 404 when not even the page
// can be produced, otherwise the asset (HTML with its policy and nonces).
AssetResponse serve_asset(EmbeddedFrontend const& frontend, std::string_view policy, std::string_view raw_path, NonceSource const& nonce);

} // namespace app_context
