#pragma once

// The identity service's calls that start or end a session: logout, company
// switch and invitation, the desktop code exchange and local login. Each runs
// on its caller's thread, is sent once and keeps nothing; no token, code or
// password reaches a log entry or a rejection text.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

inline constexpr std::string_view LOGOUT_PATH = "/api/nemora/auth/logout";
inline constexpr std::string_view COMPANY_SWITCH_PATH = "/api/nemora/auth/company/switch";
inline constexpr std::string_view COMPANY_INVITE_ACCEPT_PATH = "/api/nemora/auth/company/invite/accept";
inline constexpr std::string_view DESKTOP_EXCHANGE_PATH = "/api/nemora/auth/desktop/exchange";
inline constexpr std::string_view LOCAL_LOGIN_PATH = "/api/nemora/auth/local/login";

// {} for a blank token (nothing sent) and for an answer 401. The Google token
// goes into the query as "gtoken" when it is not blank.
std::expected<nlohmann::ordered_json, std::string> nemora_logout(std::optional<std::string_view> base,
    std::string_view token, std::optional<std::string_view> google_access_token,
    std::optional<std::string_view> execution_id);

// POST of `body` to one of the two company paths; answers the answer's "data"
// (else the whole answer), which must hold the new access token.
std::expected<nlohmann::ordered_json, std::string> nemora_company_session_mutation(std::optional<std::string_view> base,
    std::string_view token, std::string_view path, nlohmann::json const& body, std::optional<std::string_view> execution_id);

// The access token, trimmed.
std::expected<std::string, std::string> exchange_nemora_desktop_code(std::optional<std::string_view> base,
    std::string_view code, std::string_view state, std::string_view device_id, std::optional<std::string_view> execution_id);

// The password is sent as typed; only an empty one is refused.
std::expected<std::string, std::string> nemora_local_login(std::optional<std::string_view> base, std::string_view username,
    std::string_view password, std::optional<std::string_view> execution_id);

} // namespace auth_nemora
