/*
 * Carries the page's template calls to the usage service: the marketplace list, a JSON request on
 * an allowed path, and a raw byte download. Each call trims the token and refuses a blank one
 * first; the two that take a path check it against the allow-list before building a URL. The JSON
 * calls describe themselves to a shared helper that does the exchange, while the byte call sends,
 * checks the status and reads the body here. Failures come back as text.
 */
#include "marketplace/talvo_template_proxy.h"

#include "identity/transport/http_transport.h"
#include "identity/transport/service_call.h"
#include "marketplace/talvo_api.h"
#include "marketplace/talvo_paths.h"
#include "base/bounded_json.h"
#include "base/string_utils.h"

#include <algorithm>

namespace auth_nemora {

namespace {

// Used both to build the client and as the limit passed to the send.
constexpr std::chrono::milliseconds TEMPLATE_BYTES_BUDGET { 20'000 };
constexpr std::string_view TEMPLATE_BYTES_LABEL = "Talvo template bytes";

// Accepts the characters HTTP allows in a token: digits, letters and fifteen punctuation marks.
// The parameter is unsigned so that the range tests do not depend on whether char is signed; bytes
// above 0x7F match nothing.
bool is_method_char(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The bytes read under their own label, with the entries the text reader
// would write.
std::expected<std::string, std::string> read_template_bytes(NemoraResponse& response)
{
    // The body is read once, ahead of the context test, because both paths below need the result.
    auto body = response.response.read_body();
    // Without a log context the outcome is returned with no log entry; the error text is the same
    // as in the logged path.
    if (!response.context)
        return body ? std::expected<std::string, std::string>(std::move(*body))
                    : std::unexpected("read " + std::string(TEMPLATE_BYTES_LABEL) + " response failed: " + body.error().message);
    NemoraResponseLogContext const& context = *response.context;
    if (!body) {
        // The failed read is logged before returning, with no body size, since none is known.
        log_nemora_network("warn", "auth.network.request_failed", context.request_execution_id,
            std::string(TEMPLATE_BYTES_LABEL) + " response body read failed",
            {
                { "connect", body.error().connect },
                { "response", response_log_data(context, std::nullopt) },
                { "stage", "read_body" },
                { "timeout", body.error().timeout },
            });
        return std::unexpected("read " + std::string(TEMPLATE_BYTES_LABEL) + " response failed: " + body.error().message);
    }
    // The size has to be taken before the body is moved out below.
    log_nemora_network("info", "auth.network.request_complete", context.request_execution_id,
        std::string(TEMPLATE_BYTES_LABEL) + " response body read completed", response_log_data(context, body->size()));
    return std::move(*body);
}

} // namespace

// Gives the time limit for a JSON call: 12000 ms when none is asked for, otherwise the wish held
// between 1000 and 300000, so 10 becomes 1000.
std::chrono::milliseconds template_json_timeout(std::optional<std::uint64_t> timeout_ms)
{
    // The clamp works on the unsigned value before the conversion. Milliseconds are signed, so
    // converting first could turn a huge wish into a negative limit.
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms.value_or(12'000), 1'000, 300'000));
}

// Trims and upper-cases the method, so "  patch " gives "PATCH"; none when it is blank or holds a
// character HTTP does not permit in a method. Names that are not standard methods pass.
std::optional<std::string> talvo_http_method(std::string_view method)
{
    std::string_view const trimmed = string_utils::trim(method);
    if (trimmed.empty())
        return std::nullopt;
    std::string upper;
    upper.reserve(trimmed.size());
    for (char c : trimmed) {
        if (!is_method_char(static_cast<unsigned char>(c)))
            return std::nullopt;
        // Only ASCII letters are shifted, so the result does not depend on the locale.
        upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return upper;
}

// The path is a constant, so this call needs no allow-list check, only a token.
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_template_marketplace(std::optional<std::string_view> base,
    std::string_view token, std::optional<std::string_view> execution_id)
{
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    return talvo_json_call(
        {
            .method = "GET",
            .path = TALVO_TEMPLATE_MARKETPLACE_PATH,
            .endpoint_event = "auth.talvo.template_marketplace",
            .endpoint_label = "Talvo template marketplace",
            .action = "talvo_template_marketplace",
            .response_label = "Talvo template marketplace",
            .failure_label = "Talvo template marketplace request",
            .client_name = "Talvo template marketplace",
            .retry_allowed = true,
        },
        base, bearer, {}, {}, std::nullopt, execution_id);
}

// Sends one JSON request with the page's method, path, headers, body and time limit. Token, path
// and method are checked in that order before a URL is built, and the first that fails decides the
// error text.
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_template_json(TemplateJsonRequest const& call)
{
    std::string_view const bearer = string_utils::trim(call.token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string_view const path = string_utils::trim(call.path);
    if (!is_allowed_nemora_talvo_template_path(path))
        return std::unexpected("unsupported Talvo template path: " + std::string(path));
    // The upper-case form matters further down: the body rule and the retry rule compare with
    // "GET" and "HEAD" exactly, so a page's "get" must already be "GET".
    auto method = talvo_http_method(call.method);
    if (!method)
        return std::unexpected("invalid Talvo template request method: invalid HTTP method");
    auto url = nemora_endpoint_from_path(call.base, path);
    if (!url)
        return std::unexpected(url.error());
    std::chrono::milliseconds const timeout = template_json_timeout(call.timeout_ms);
    // This request is never sent. The header filter writes into a request, so it serves as a
    // holder whose headers are then moved into the real call.
    net_http::Request filtered;
    apply_nemora_talvo_template_headers(filtered, call.headers);
    // Stays unset for a missing body and for a JSON null, so null is not sent as text.
    std::optional<std::string> body;
    // A GET carries no body, whatever the page gave.
    if (call.body && !call.body->is_null() && *method != "GET")
        body = json_body_text(*call.body);
    std::string const endpoint_label = "Talvo template json method=" + *method;
    // Retry is limited to GET and HEAD, because repeating another method could apply its change
    // twice. The one timeout serves as both the budget and the client's own limit.
    auto answer = talvo_json_call_to(
        {
            .method = *method,
            .endpoint_event = "auth.talvo.template_json",
            .endpoint_label = endpoint_label,
            .action = "talvo_template_json",
            .response_label = "Talvo template",
            .failure_label = "Talvo template request",
            .client_name = "Talvo template",
            .retry_allowed = *method == "GET" || *method == "HEAD",
            .budget = timeout,
            .client_timeout = timeout,
        },
        *url, bearer, std::move(filtered.headers), std::move(body), call.execution_id);
    if (!answer)
        return std::unexpected(answer.error());
    return data_or_whole(std::move(*answer));
}

// Downloads the raw body of an allowed path, always with GET. It holds the whole answer in memory
// and does not parse it on success.
std::expected<std::string, std::string> nemora_talvo_template_bytes(std::optional<std::string_view> base, std::string_view token,
    std::string_view path, CallerHeaders const* headers, std::optional<std::string_view> execution_id)
{
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string_view const trimmed = string_utils::trim(path);
    if (!is_allowed_nemora_talvo_template_path(trimmed))
        return std::unexpected("unsupported Talvo template bytes path: " + std::string(trimmed));
    auto url = nemora_endpoint_from_path(base, trimmed);
    if (!url)
        return std::unexpected(url.error());
    log_nemora_endpoint("auth.talvo.template_bytes", "Talvo template bytes", *url);
    auto client = nemora_http_client_with_redirects(TEMPLATE_BYTES_BUDGET, true);
    if (!client)
        return std::unexpected("build Talvo template bytes client failed: " + client.error());
    net_http::Request request { .method = "GET", .url = url->text() };
    request.headers.push_back({ "Authorization", "Bearer " + std::string(bearer) });
    // The filter drops a caller's Authorization, so the bearer header set above is the only one.
    apply_nemora_talvo_template_headers(request, headers);
    auto sent = send_nemora_request_with_execution_id(real_transport_seam(*client, nullptr), std::move(request),
        TEMPLATE_BYTES_BUDGET, *url, "talvo_template_bytes", execution_id, true);
    if (!sent)
        return std::unexpected(map_talvo_send_error(sent.error(), *url, "Talvo template bytes request"));
    std::uint16_t const status = sent->response.status();
    // On failure the body is read as text, for it may hold the service's own error. A failed read
    // returns its own error in place of the status message.
    if (!is_success_status(status)) {
        auto text = read_nemora_response_text(*sent, "Talvo template bytes error");
        if (!text)
            return std::unexpected(text.error());
        auto read = base::parse_bounded_json(*text);
        // A body that is not valid JSON becomes null, so the error is still built from the URL and
        // status.
        nlohmann::json const parsed = read ? std::move(*read) : nullptr;
        return std::unexpected(nemora_error_from_payload(*url, status, parsed, "Talvo template bytes request"));
    }
    return read_template_bytes(*sent);
}

} // namespace auth_nemora
