/*
 * Carries a JSON request to a service and turns the outcome into an answer or a finished error
 * text. A caller builds the request with nemora_json_request; send_service_call then runs the send
 * half and, if that worked, the read half. No status is judged on the way, so the caller tests it
 * and picks service_status_error or data_or_whole for what follows.
 */
#include "identity/transport/service_call.h"

#include "base/bounded_json.h"
#include "base/string_utils.h"

namespace auth_nemora {

std::string trimmed_or_empty(std::optional<std::string_view> text)
{
    return std::string(string_utils::trim(text.value_or("")));
}

net_http::Request nemora_json_request(std::string method, net_http::Url const& url, std::string_view bearer,
    std::optional<std::string> json_body)
{
    net_http::Request request { .method = std::move(method), .url = url.text() };
    // Room for these and the execution id the request loop adds.
    request.headers.reserve(4);
    request.headers.push_back({ "Accept", "application/json" });
    if (!bearer.empty())
        request.headers.push_back({ "Authorization", "Bearer " + std::string(bearer) });
    // Presence decides, not length: a body that is given but empty still sets the content type.
    if (json_body) {
        request.headers.push_back({ "Content-Type", "application/json" });
        request.body = std::move(json_body);
    }
    return request;
}

std::expected<NemoraResponse, std::string> send_service_request(ServiceCall const& call, net_http::Request request,
    net_http::Url const& url, std::optional<std::string_view> execution_id)
{
    auto client = nemora_http_client_with_redirects(call.client_timeout, call.follow_redirects);
    if (!client)
        return std::unexpected("build " + std::string(call.client_name) + " client failed: " + client.error());
    auto sent = send_nemora_request_with_execution_id(real_transport_seam(**client, call.cancel), std::move(request),
        call.budget, url, call.action, execution_id, call.retry_allowed);
    if (sent)
        return std::move(*sent);
    // The two mapped cases return from inside the switch; AtEndpoint breaks out to the text built
    // below it.
    switch (call.send_failure) {
    case SendFailureText::TalvoCode:
        return std::unexpected(map_talvo_send_error(sent.error(), url, call.send_label));
    case SendFailureText::FeedbackCode:
        return std::unexpected(map_feedback_send_error(sent.error(), url, call.send_label));
    case SendFailureText::AtEndpoint:
        break;
    }
    return std::unexpected(std::string(call.send_label) + " failed: " + sent.error().message + " @ " + redacted_url_for_log(url));
}

std::expected<ServiceAnswer, std::string> read_service_answer(ServiceCall const& call, NemoraResponse& response)
{
    ServiceAnswer answer { .status = response.response.status() };
    auto text = read_nemora_response_text(response, call.read_label);
    if (!text)
        return std::unexpected(text.error());
    // A body that does not parse is no error here: it becomes null and the status survives, so an
    // HTML page sent with a 502 still reaches the caller as status 502.
    auto body = base::parse_bounded_ordered_json(*text);
    answer.body = body ? std::move(*body) : nullptr;
    return answer;
}

std::expected<ServiceAnswer, std::string> send_service_call(ServiceCall const& call, net_http::Request request,
    net_http::Url const& url, std::optional<std::string_view> execution_id)
{
    auto sent = send_service_request(call, std::move(request), url, execution_id);
    if (!sent)
        return std::unexpected(sent.error());
    return read_service_answer(call, *sent);
}

std::string service_status_error(net_http::Url const& url, ServiceAnswer const& answer, std::string_view label)
{
    // The answer is converted into a temporary of the key-sorting json type; the caller's copy
    // keeps its order.
    return nemora_error_from_payload(url, answer.status, nlohmann::json(answer.body), label);
}

nlohmann::ordered_json data_or_whole(nlohmann::ordered_json answer)
{
    if (answer.is_object()) {
        // Presence alone decides: {"data": [1], "code": 0} gives [1], and {"data": null} gives
        // null rather than the whole object.
        if (auto data = answer.find("data"); data != answer.end())
            return std::move(*data);
    }
    return answer;
}

} // namespace auth_nemora
