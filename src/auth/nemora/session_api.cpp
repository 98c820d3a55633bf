/*
 * Sends an authorised GET to a Nemora endpoint and returns the body as JSON, or an error text. The
 * token and the URL are checked before a client is built, and each later step returns early with
 * its own message. The label goes into the log line and into most of the error texts.
 */
#include "auth/nemora/session_api.h"

#include "auth/nemora/http_transport.h"
#include "base/string_utils.h"

namespace auth_nemora {

namespace {

// Given both to the client and to the send call.
constexpr std::chrono::milliseconds CURRENT_USER_BUDGET { 12'000 };
// Both commands read under one label, as the page's diagnostics expect.
constexpr std::string_view READ_LABEL = "Nemora current user";

} // namespace

std::expected<nlohmann::ordered_json, std::string> nemora_current_user_request(std::optional<std::string_view> base,
    std::string_view token, std::string_view path, std::string_view label, std::optional<std::string_view> execution_id)
{
    // A view into token, copied into the header below.
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    auto url = nemora_endpoint(base, path);
    if (!url)
        return std::unexpected(url.error());
    std::string const name(label);
    log_nemora_endpoint("auth.nemora.current_user", "Nemora " + name, *url);
    auto client = nemora_http_client_with_redirects(CURRENT_USER_BUDGET, true);
    if (!client)
        return std::unexpected("build Nemora current user client failed: " + client.error());
    net_http::Request request {
        .method = "GET",
        .url = url->text(),
        .headers = { { "Accept", "application/json" }, { "Authorization", "Bearer " + std::string(bearer) } },
    };
    auto sent = send_nemora_request_with_execution_id(real_transport_seam(*client, nullptr), std::move(request),
        CURRENT_USER_BUDGET, *url, name, execution_id, true);
    if (!sent)
        return std::unexpected("Nemora " + name + " request failed: " + sent.error().message + " @ " + redacted_url_for_log(*url));
    std::uint16_t const status = sent->response.status();
    auto text = read_nemora_response_text(*sent, READ_LABEL);
    if (!text)
        return std::unexpected(text.error());
    // With exceptions turned off, invalid JSON yields a discarded value. It is replaced by null so
    // that both outcomes below get a usable one: a 200 with a non-JSON body succeeds with null.
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (parsed.is_discarded())
        parsed = nullptr;
    if (status >= 200 && status <= 299)
        return parsed;
    // The body is converted to the plain json type, and the message is built from it together with
    // the status and the URL.
    return std::unexpected(nemora_error_from_payload(*url, status, nlohmann::json(parsed), name + " request"));
}

} // namespace auth_nemora
