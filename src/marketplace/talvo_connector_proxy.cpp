/*
 * Guards and sends JSON calls to a fixed set of connector endpoints. Both public call functions
 * meet in one helper, which checks the token, then the path and method, and only then builds the
 * URL and hands the call to the shared Talvo JSON transport. A refusal at one of these steps
 * returns before anything is sent. No state is kept between calls.
 */
#include "marketplace/talvo_connector_proxy.h"

#include "identity/transport/http_transport.h"
#include "identity/transport/service_call.h"
#include "marketplace/talvo_api.h"
#include "marketplace/talvo_paths.h"
#include "marketplace/talvo_template_proxy.h"
#include "base/string_utils.h"

namespace auth_nemora {

namespace {

constexpr std::string_view UPLOAD_SESSIONS = "/api/talvo/connector-package-upload-sessions";
constexpr std::string_view CONNECTOR_PACKAGES = "/api/talvo/connector-packages";
constexpr std::string_view COLLABORATION_BATCH = "/api/talvo/shared-resources/collaboration:batch-get";
constexpr std::string_view RESOURCE_REQUESTS = "/api/talvo/shared-resource-requests/";
constexpr std::string_view SHARED_SPACES = "/api/talvo/shared-spaces";
constexpr std::string_view SHARED_RESOURCES = "/api/talvo/shared-resources";

std::string_view path_part(std::string_view path)
{
    // Without a '?' the find gives npos, and substr then keeps the whole path.
    return path.substr(0, path.find('?'));
}

bool has_connector_query(std::string_view path)
{
    return talvo_query_parameter_equals(path, "resource_type", "connector");
}

// prefix, one segment of at least one character without "/", suffix: the
// whole path part.
bool is_segment_path(std::string_view path, std::string_view prefix, std::string_view suffix)
{
    std::string_view const part = path_part(path);
    // The `<=` demands at least one segment character and keeps the subtraction below from
    // wrapping. With prefix "/api/talvo/connector-packages/" (30) and suffix "/versions" (9), a
    // path of 39 characters has an empty segment and is refused; "r1" between them makes 41 and
    // passes.
    if (part.size() <= prefix.size() + suffix.size() || !part.starts_with(prefix) || !part.ends_with(suffix))
        return false;
    std::string_view const segment = part.substr(prefix.size(), part.size() - prefix.size() - suffix.size());
    return segment.find('/') == std::string_view::npos;
}

} // namespace

bool is_talvo_connector_collaboration_batch_path(std::string_view path)
{
    // The '?' must follow the fixed name directly, so
    // ".../collaboration:batch-get/x?resource_type=connector" is refused. The size test has to
    // come before the index.
    return path.starts_with(COLLABORATION_BATCH) && path.size() > COLLABORATION_BATCH.size()
        && path[COLLABORATION_BATCH.size()] == '?' && has_connector_query(path);
}

bool is_talvo_connector_request_withdrawal_path(std::string_view path)
{
    return is_segment_path(path, RESOURCE_REQUESTS, "/withdrawals");
}

bool is_allowed_nemora_talvo_connector_json_path(std::string_view path, std::string_view method)
{
    std::string_view const trimmed = string_utils::trim(path);
    auto upper = talvo_http_method(method);
    // This must run before the matching below: a segment may be any text without '/', so ".."
    // would otherwise pass as one.
    if (!upper || has_talvo_path_traversal(trimmed))
        return false;
    if (*upper == "POST") {
        return is_talvo_collection_path(trimmed, UPLOAD_SESSIONS)
            || is_segment_path(trimmed, std::string(UPLOAD_SESSIONS) + "/", "/finalize")
            || is_talvo_collection_path(trimmed, CONNECTOR_PACKAGES)
            || is_segment_path(trimmed, std::string(CONNECTOR_PACKAGES) + "/", "/versions")
            || is_talvo_connector_collaboration_batch_path(trimmed) || is_talvo_connector_request_withdrawal_path(trimmed);
    }
    if (*upper == "GET") {
        // Both GET targets need the connector query. Shared spaces match as a collection only,
        // while shared resources also admit deeper paths such as "/r1".
        return has_connector_query(trimmed)
            && (is_talvo_collection_path(trimmed, SHARED_SPACES) || is_talvo_path_family(trimmed, SHARED_RESOURCES));
    }
    return false;
}

namespace {

std::expected<nlohmann::ordered_json, std::string> connector_json_call(ConnectorJsonRequest const& call,
    std::optional<std::string> body_text)
{
    std::string_view const bearer = string_utils::trim(call.token);
    // The token is judged first, so a blank token is the error reported even when the path is
    // wrong too.
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string_view const path = string_utils::trim(call.path);
    std::string method(string_utils::trim(call.method));
    // Upper-casing here makes the exact "GET" comparison below hold for "get", and puts the
    // normalized method into the refusal text.
    for (char& c : method) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (!is_allowed_nemora_talvo_connector_json_path(path, method))
        return std::unexpected("unsupported Talvo connector path or method: " + method + " " + std::string(path));
    auto url = nemora_endpoint_from_path(call.base, path);
    if (!url)
        return std::unexpected(url.error());
    bool const is_get = method == "GET";
    // The same figure serves as overall budget and client timeout. Only GET may be retried, since
    // a POST whose answer was lost may already have taken effect.
    std::chrono::milliseconds const timeout = is_get ? std::chrono::seconds(12) : std::chrono::seconds(300);
    // A scratch request that exists to run the caller's headers through the filter; just the
    // headers it ends up with go on to the call.
    net_http::Request filtered;
    apply_nemora_talvo_template_headers(filtered, call.headers);
    std::optional<std::string> body;
    // A body supplied with GET is dropped without an error.
    if (!is_get)
        body = std::move(body_text);
    std::string const endpoint_label = "Talvo connector json method=" + method;
    auto answer = talvo_json_call_to(
        {
            .method = method,
            .endpoint_event = "auth.talvo.connector_json",
            .endpoint_label = endpoint_label,
            .action = "talvo_connector_json",
            .response_label = "Talvo connector",
            .failure_label = "Talvo connector request",
            .client_name = "Talvo connector",
            .retry_allowed = is_get,
            .budget = timeout,
            .client_timeout = timeout,
        },
        *url, bearer, std::move(filtered.headers), std::move(body), call.execution_id);
    if (!answer)
        return std::unexpected(answer.error());
    return data_or_whole(std::move(*answer));
}

} // namespace

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_connector_json(ConnectorJsonRequest const& call)
{
    std::optional<std::string> body;
    // Writing out a JSON null would give the four-character text "null" as a body, so it leaves
    // the optional empty instead.
    if (call.body && !call.body->is_null())
        body = json_body_text(*call.body);
    return connector_json_call(call, std::move(body));
}

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_connector_json_text(ConnectorJsonRequest const& call,
    std::string body_text)
{
    // The optional holds a value here even when the text is empty, so a POST is then still passed
    // a body.
    return connector_json_call(call, std::move(body_text));
}

} // namespace auth_nemora
