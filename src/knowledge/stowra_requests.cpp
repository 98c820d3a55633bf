/*
 * Sends a page's request to the service and wraps the status and body that come back as JSON. Both
 * entry points clean the method and path, then check the allow-list, the authorization and the URL
 * before they create a client, so a request refused there opens no connection. The JSON call
 * cannot be cancelled and has a 60 second timeout. The object-storage call has 300 seconds, first
 * subscribes to its upload operation, and hands that subscription to send_cancellable.
 */
#include "knowledge/stowra_requests.h"

#include "base/string_utils.h"
#include "knowledge/request_guard.h"
#include "knowledge/stowra_exchange.h"
#include "knowledge/upload_operations.h"
#include "net/http/http.h"

namespace knowledge_object_storage {

namespace {

using namespace std::chrono_literals;

// An error status still makes a normal answer: a 404 without a body becomes status 404 with a null
// body.
nlohmann::json json_answer(std::uint16_t status, std::string_view body)
{
    nlohmann::json answer = nlohmann::json::object();
    answer["status"] = status;
    answer["body"] = answer_body(body);
    return answer;
}

} // namespace

std::expected<nlohmann::json, std::string> knowledge_stowra_json_request(StowraJsonRequest request)
{
    std::string const method = normalized_method(request.method);
    std::string const path(string_utils::trim(request.path));
    // The cleaned method and path are checked here and also used for the URL and the request, so
    // what was allowed is what is sent: " get " is checked and sent as GET.
    if (!is_allowed_knowledge_json_request(method, path))
        return std::unexpected("unsupported knowledge Stowra request");
    auto authorization = bearer_authorization(request.authorization);
    if (!authorization)
        return std::unexpected("invalid Stowra authorization");
    auto url = knowledge_object_storage_endpoint(request.gateway_base, path);
    if (!url)
        return std::unexpected(url.error());
    if (!is_method_token(method))
        return std::unexpected("invalid Stowra request method");
    auto client = net_http::make_client({ .timeout = 60s, .max_redirects = 0 });
    if (!client)
        return std::unexpected("build native Stowra client failed");

    net_http::Request http { .method = method, .url = url->text() };
    http.headers.push_back({ "Accept", "application/json" });
    http.headers.push_back({ "Authorization", std::move(*authorization) });
    // The header is added only when an id comes back: a POST that creates a search scope gets one,
    // a GET of document-access does not.
    if (auto execution_id = knowledge_scope_execution_id(method, path))
        http.headers.push_back({ "X-Execution-ID", std::move(*execution_id) });
    // A set optional means refusal here, so the call ends before anything is sent.
    if (auto refused = add_key_and_json_body(http, request.idempotency_key, request.json_body, "invalid Stowra idempotency key",
            "Stowra GET/HEAD request cannot contain a JSON body"))
        return std::unexpected(std::move(*refused));

    auto response = net_http::send(**client, std::move(http));
    if (!response)
        return std::unexpected("native Stowra request failed: " + std::string(transport_word(response.error())));
    auto body = response->read_body();
    if (!body)
        return std::unexpected("read native Stowra response failed");
    return json_answer(response->status(), *body);
}

std::expected<nlohmann::json, std::string> knowledge_object_storage_request(
    KnowledgeUploadCancellationRegistry& registry, ObjectStorageRequest request)
{
    // Runs before the other checks, so an unknown or cancelled operation is reported even if the
    // path is wrong too. Without an operation id the subscription is empty and the request cannot
    // be cancelled.
    auto subscription = subscribe_knowledge_upload(registry, request.operation_id);
    if (!subscription)
        return std::unexpected(subscription.error());
    std::string const method = normalized_method(request.method);
    std::string const path(string_utils::trim(request.path));
    if (!is_allowed_knowledge_object_storage_request(method, path))
        return std::unexpected("unsupported knowledge object-storage request");
    auto authorization = bearer_authorization(request.authorization);
    if (!authorization)
        return std::unexpected("invalid object-storage authorization");
    // A body counts as present when its optional is set, even if it holds an empty object or no
    // bytes.
    if (request.json_body && request.binary_body)
        return std::unexpected("object-storage request cannot contain both JSON and binary bodies");
    auto url = knowledge_object_storage_endpoint(request.gateway_base, path);
    if (!url)
        return std::unexpected(url.error());
    if (!is_method_token(method))
        return std::unexpected("invalid object-storage request method");
    auto client = net_http::make_client({ .timeout = 300s, .max_redirects = 0 });
    if (!client)
        return std::unexpected("build native object-storage client failed");

    net_http::Request http { .method = method, .url = url->text() };
    http.headers.push_back({ "Accept", "application/json" });
    http.headers.push_back({ "Authorization", std::move(*authorization) });
    if (request.json_body) {
        http.headers.push_back({ "Content-Type", "application/json" });
        http.body = request.json_body->dump();
    } else if (request.binary_body) {
        // Sent untrimmed; a CR or LF would add headers of its own, so such a
        // value fails before connecting, as a send failure.
        std::string content_type = request.content_type.value_or("application/octet-stream");
        if (has_control_character(content_type))
            return std::unexpected("native object-storage request failed: network");
        http.headers.push_back({ "Content-Type", std::move(content_type) });
        http.body = std::string(request.binary_body->begin(), request.binary_body->end());
        // http.body holds its own copy by now, so this frees the first one before a transfer that
        // may take minutes.
        request.binary_body.reset();
    }

    // The first text ends in a colon and a space because "timeout" or "network" is appended to it;
    // the second is used as it stands.
    auto answer = send_cancellable(**client, std::move(http), std::move(*subscription),
        "native object-storage request failed: ", "read native object-storage response failed");
    if (!answer)
        return std::unexpected(answer.error());
    return json_answer(answer->status, answer->body);
}

} // namespace knowledge_object_storage
