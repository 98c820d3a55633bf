#pragma once

// The template side of the usage service for the page: the marketplace
// catalogue, the guarded template JSON proxy and raw template bytes (icons,
// assets). Every proxied path passes the template allow-list and every page
// header the template filter. Each call runs on its caller's thread.

#include "identity/transport/caller_headers.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

inline constexpr std::string_view TALVO_TEMPLATE_MARKETPLACE_PATH = "/api/talvo/templates/marketplace.json";

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_template_marketplace(std::optional<std::string_view> base,
    std::string_view token, std::optional<std::string_view> execution_id);

struct TemplateJsonRequest {
    std::optional<std::string_view> base;
    std::string_view token;
    std::string_view path;
    std::string_view method;
    CallerHeaders const* headers = nullptr;
    // Absent or JSON null: no body.
    nlohmann::json const* body = nullptr;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string_view> execution_id;
};

// The answer's "data" (null included), else the whole answer.
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_template_json(TemplateJsonRequest const& call);

// The body's bytes as they came.
std::expected<std::string, std::string> nemora_talvo_template_bytes(std::optional<std::string_view> base, std::string_view token,
    std::string_view path, CallerHeaders const* headers, std::optional<std::string_view> execution_id);

// `timeoutMs` clamped to 1,000..300,000; 12,000 when absent.
std::chrono::milliseconds template_json_timeout(std::optional<std::uint64_t> timeout_ms);

// Trimmed and upper-cased; none unless it is an HTTP token.
std::optional<std::string> talvo_http_method(std::string_view method);

} // namespace auth_nemora
