#pragma once

// The signed-in account's calls of the identity service that read or change
// the user: current user and access, profile, department chains. Each call
// runs on its caller's thread and keeps nothing between calls.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

inline constexpr std::string_view CURRENT_USER_PATH = "/api/nemora/auth/me";
inline constexpr std::string_view CURRENT_USER_ACCESS_PATH = "/api/nemora/auth/me/access";
inline constexpr std::string_view DEPARTMENT_CHAINS_PATH = "/api/nemora/auth/me/department-chains";

// An authorised GET of `path` with a 12 s budget and one retry where the loop
// allows it; the service's JSON with its own key order (null for a 2xx that
// is not JSON) or the rejection text.
std::expected<nlohmann::ordered_json, std::string> nemora_current_user_request(std::optional<std::string_view> base,
    std::string_view token, std::string_view path, std::string_view label, std::optional<std::string_view> execution_id);

// PUT of the patch, which must be a JSON object, sent once.
std::expected<nlohmann::ordered_json, std::string> nemora_update_user_profile(std::optional<std::string_view> base,
    std::string_view token, nlohmann::json const& patch, std::optional<std::string_view> execution_id);

// The only one of the account calls that may be tried twice.
std::expected<nlohmann::ordered_json, std::string> nemora_department_chains(std::optional<std::string_view> base,
    std::string_view token, std::optional<std::string_view> execution_id);

} // namespace auth_nemora
