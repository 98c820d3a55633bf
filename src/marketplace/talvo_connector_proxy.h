#pragma once

// The connector side of the usage service for the page: one guarded JSON
// proxy whose allow-list depends on the method (GET or POST only). Also the
// call through which connector publishing makes its service calls. Runs on
// the caller's thread.

#include "identity/transport/caller_headers.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

// "/api/talvo/shared-resources/collaboration:batch-get?" with a connector query.
bool is_talvo_connector_collaboration_batch_path(std::string_view path);

// "/api/talvo/shared-resource-requests/<segment>/withdrawals"; any query.
bool is_talvo_connector_request_withdrawal_path(std::string_view path);

// The pair passes the connector allow-list (both trimmed, the method
// compared upper-cased).
bool is_allowed_nemora_talvo_connector_json_path(std::string_view path, std::string_view method);

struct ConnectorJsonRequest {
    std::optional<std::string_view> base;
    std::string_view token;
    std::string_view path;
    std::string_view method;
    CallerHeaders const* headers = nullptr;
    // Absent or JSON null: no body; sent with POST only.
    nlohmann::json const* body = nullptr;
    std::optional<std::string_view> execution_id;
};

// GET: 12 s with retries; POST: 300 s, sent once. The answer's "data" (null
// included), else the whole answer.
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_connector_json(ConnectorJsonRequest const& call);

// The same with a body already written as JSON text (`call.body` unread), so
// a large body is not held twice.
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_connector_json_text(ConnectorJsonRequest const& call,
    std::string body_text);

} // namespace auth_nemora
