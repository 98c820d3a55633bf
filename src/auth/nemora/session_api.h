#pragma once

// The current-user calls of the identity service. Each call runs on its
// caller's thread and keeps nothing between calls.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

inline constexpr std::string_view CURRENT_USER_PATH = "/api/nemora/auth/me";
inline constexpr std::string_view CURRENT_USER_ACCESS_PATH = "/api/nemora/auth/me/access";

// An authorised GET of `path` with a 12 s budget and one retry where the loop
// allows it; the service's JSON with its own key order (null for a 2xx that
// is not JSON) or the rejection text.
std::expected<nlohmann::ordered_json, std::string> nemora_current_user_request(std::optional<std::string_view> base,
    std::string_view token, std::string_view path, std::string_view label, std::optional<std::string_view> execution_id);

} // namespace auth_nemora
