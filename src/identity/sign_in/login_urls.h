#pragma once

// The URLs of browser sign-in and the readers of the loopback listeners'
// requests. Pure functions: nothing here logs, binds or opens anything.

#include "net/http/url.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

#ifndef ORVEX_DEFAULT_CLOUD_WEB_URL
#define ORVEX_DEFAULT_CLOUD_WEB_URL "https://www.orvex.io"
#endif
inline constexpr std::string_view DEFAULT_CLOUD_WEB_URL = ORVEX_DEFAULT_CLOUD_WEB_URL;

// Trimmed; the default origin when blank; "https://" in front unless it
// begins with "http://" or "https://" exactly (so "HTTP://x" gets one too).
std::string normalize_cloud_web_url(std::optional<std::string_view> text);

// "enterprise" for that word in any case, otherwise "personal".
std::string normalize_auth_flavor(std::optional<std::string_view> text);

// The login centre's authorize URL: base's path replaced, query and fragment
// dropped, then the seven form-encoded pairs. Error: "invalid login center
// url: <reason>".
std::expected<std::string, std::string> build_nemora_login_center_url(std::string_view base, std::string_view path,
    std::string_view redirect_uri, std::string_view flavor, std::string_view device_id, std::string_view state);

// "/nemora/account" or "/account" for backend "nemora", "/console" otherwise.
std::string member_center_url_for_login(net_http::Url const& cloud_web_url, std::string_view backend);

// The second word of the request's first line.
std::optional<std::string> parse_http_target(std::string_view request);

// An absolute target as it is, a "/" target on the loopback origin.
std::optional<net_http::Url> parse_callback_request_url(std::string_view target, std::uint16_t port);

// The form-decoded value of the first pair named exactly `name`.
std::optional<std::string> parse_query_param(net_http::Url const& url, std::string_view name);

// "path=<path> trace_id=<id> has_code=.. has_token=.. has_google_token=..":
// the only form in which a callback target reaches a log. Control characters
// of the path and the trace id are escaped so a line stays one line.
std::string redact_callback_request_target(std::string_view target);

// Control characters and backslashes as \xHH, so an echoed value cannot
// break a standard-error or log line.
std::string escape_for_line(std::string_view text);

} // namespace auth_nemora
