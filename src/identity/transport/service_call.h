#pragma once

// The steps every JSON call to the identity and usage services shares once
// its arguments are checked and its endpoint is logged: take the shared
// client, send through the request loop, read the body and parse it. Each
// call names itself with its own labels; the texts of a failure are built
// from them. Runs on the caller's thread and keeps nothing.

#include "identity/transport/http_transport.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

enum class SendFailureText {
    // "<send label> failed: <transport error> @ <redacted url>"
    AtEndpoint,
    // map_talvo_send_error: "<send label> failed: <network code>"
    TalvoCode,
    // map_feedback_send_error, the same form under its own event
    FeedbackCode,
};

struct ServiceCall {
    std::chrono::milliseconds client_timeout { 12'000 };
    bool follow_redirects = true;
    // The whole call's time, every attempt included.
    std::chrono::milliseconds budget { 12'000 };
    bool retry_allowed = false;
    std::string_view action;
    std::string_view read_label;
    // "build <client name> client failed: <error>"
    std::string_view client_name;
    std::string_view send_label;
    SendFailureText send_failure = SendFailureText::AtEndpoint;
    // Ends the attempt in flight until the response head has arrived.
    runtime::CancellationToken const* cancel = nullptr;
};

struct ServiceAnswer {
    std::uint16_t status = 0;
    // The body as JSON in the service's key order; null when it is not JSON.
    nlohmann::ordered_json body;
};

// A request with "Accept: application/json", the bearer token when it is not
// empty, and a JSON body with its content type when given.
net_http::Request nemora_json_request(std::string method, net_http::Url const& url, std::string_view bearer,
    std::optional<std::string> json_body = std::nullopt);

std::expected<ServiceAnswer, std::string> send_service_call(ServiceCall const& call, net_http::Request request,
    net_http::Url const& url, std::optional<std::string_view> execution_id);

// The two halves of send_service_call: up to the response head, then the
// body read and parsed.
std::expected<NemoraResponse, std::string> send_service_request(ServiceCall const& call, net_http::Request request,
    net_http::Url const& url, std::optional<std::string_view> execution_id);
std::expected<ServiceAnswer, std::string> read_service_answer(ServiceCall const& call, NemoraResponse& response);

// Compact JSON text of a body built here; never throws (invalid UTF-8, which
// page texts cannot hold, would become U+FFFD).
inline std::string json_body_text(nlohmann::json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An optional page text trimmed for a request body; "" when absent.
std::string trimmed_or_empty(std::optional<std::string_view> text);

inline bool is_success_status(std::uint16_t status)
{
    return status >= 200 && status <= 299;
}

// The text of a status outside 200..299.
std::string service_status_error(net_http::Url const& url, ServiceAnswer const& answer, std::string_view label);

// The member "data" when the answer is an object that has it (whatever its
// type), else the whole answer.
nlohmann::ordered_json data_or_whole(nlohmann::ordered_json answer);

} // namespace auth_nemora
