/*
 * Sends the signed-in user's calls to the identity service and returns the JSON answer or an error
 * text. Each public command trims the token, rejects a blank one before any network work, and
 * hands its labels to account_json_call. That builds the URL, sends through send_account_call and
 * turns an unsuccessful status into an error. The labels are views, so the texts behind them must
 * live until the call returns.
 */
#include "identity/sign_in/session_api.h"

#include "identity/sign_in/account_call.h"
#include "base/string_utils.h"

namespace auth_nemora {

namespace {

// Both current-user commands read under one label, as the page's diagnostics
// expect.
constexpr std::string_view CURRENT_USER_READ_LABEL = "Nemora current user";

} // namespace

std::expected<nlohmann::ordered_json, std::string> nemora_current_user_request(std::optional<std::string_view> base,
    std::string_view token, std::string_view path, std::string_view label, std::optional<std::string_view> execution_id)
{
    // The bearer is a view into the caller's token, not a copy, so the token must stay alive for
    // the whole call.
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    // "Nemora <label> request" once: the endpoint's label is its head and
    // the error's its tail.
    std::string const texts = "Nemora " + std::string(label) + " request";
    // The 7 is the length of "Nemora " with its space. For the label "current user" the text is
    // "Nemora current user request", the name "current user", the endpoint label "Nemora current
    // user" and the error label "current user request". All three are views into texts, which must
    // therefore outlive the call below.
    std::string_view const name = std::string_view(texts).substr(7, label.size());
    std::string_view const endpoint_label = std::string_view(texts).substr(0, 7 + label.size());
    std::string_view const error_label = std::string_view(texts).substr(7);
    // The name stays "current user" while request_name follows the label. With the label "current
    // user access" the send label is "Nemora current user access request", but the client name is
    // still "Nemora current user".
    return account_json_call(
        {
            .method = "GET",
            .retry_allowed = true,
            .endpoint_event = "auth.nemora.current_user",
            .endpoint_label = endpoint_label,
            .action = name,
            .read_label = CURRENT_USER_READ_LABEL,
            .error_label = error_label,
            .name = "current user",
            .request_name = name,
            .send_label = texts,
        },
        base, path, bearer, std::nullopt, execution_id);
}

std::expected<nlohmann::ordered_json, std::string> nemora_update_user_profile(std::optional<std::string_view> base,
    std::string_view token, nlohmann::json const& patch, std::optional<std::string_view> execution_id)
{
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    // Null, arrays and plain values are turned away before anything is sent; an empty object
    // passes.
    if (!patch.is_object())
        return std::unexpected("Nemora profile patch must be an object");
    // The transport repeats only GET and HEAD, so this PUT goes out once and a change is not
    // applied twice by a retry.
    return account_json_call(
        {
            .method = "PUT",
            .endpoint_event = "auth.nemora.update_user_profile",
            .endpoint_label = "Nemora update user profile",
            .action = "update_profile",
            .read_label = "Nemora update profile",
            .error_label = "update profile request",
            .name = "update profile",
        },
        base, CURRENT_USER_PATH, bearer, json_body_text(patch), execution_id);
}

std::expected<nlohmann::ordered_json, std::string> nemora_department_chains(std::optional<std::string_view> base,
    std::string_view token, std::optional<std::string_view> execution_id)
{
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    return account_json_call(
        {
            .method = "GET",
            .retry_allowed = true,
            .endpoint_event = "auth.nemora.department_chains",
            .endpoint_label = "Nemora department chains",
            .action = "department_chains",
            .read_label = "Nemora department chains",
            .error_label = "department chains request",
            .name = "department chains",
        },
        base, DEPARTMENT_CHAINS_PATH, bearer, std::nullopt, execution_id);
}

std::expected<ServiceAnswer, std::string> send_account_call(AccountCallLabels const& labels, net_http::Url const& url,
    std::string_view bearer, std::optional<std::string> body, std::optional<std::string_view> execution_id)
{
    log_nemora_endpoint(labels.endpoint_event, labels.endpoint_label, url);
    // A command whose request goes by its plain name leaves request_name empty.
    std::string_view const request_name = labels.request_name.empty() ? labels.name : labels.request_name;
    // One text when both name the same call: the client's name is its head.
    std::string const own_send_label = labels.send_label.empty() ? "Nemora " + std::string(request_name) + " request" : std::string();
    // This may point into own_send_label, so that string has to stay in scope until
    // send_service_call returns.
    std::string_view const send_label = labels.send_label.empty() ? std::string_view(own_send_label) : labels.send_label;
    std::string const own_client_name = request_name == labels.name ? std::string() : "Nemora " + std::string(labels.name);
    // For the name "department chains" (17 characters) the send label is "Nemora department chains
    // request", and its first 7 + 17 = 24 characters are "Nemora department chains". A command
    // that sets send_label while both names agree must therefore begin it with "Nemora " and the
    // name.
    std::string_view const client_name
        = request_name == labels.name ? std::string_view(send_label).substr(0, 7 + labels.name.size()) : own_client_name;
    ServiceCall const call {
        .retry_allowed = labels.retry_allowed,
        .action = labels.action,
        .read_label = labels.read_label,
        .client_name = client_name,
        .send_label = send_label,
    };
    return send_service_call(call, nemora_json_request(std::string(labels.method), url, bearer, std::move(body)), url,
        execution_id);
}

std::expected<nlohmann::ordered_json, std::string> account_json_call(AccountCallLabels const& labels,
    std::optional<std::string_view> base, std::string_view path, std::string_view bearer, std::optional<std::string> body,
    std::optional<std::string_view> execution_id)
{
    // Holding the shared pointer keeps the URL alive for the whole call, even if this thread's
    // cached endpoint is replaced meanwhile.
    auto url = nemora_shared_endpoint(base, path);
    if (!url)
        return std::unexpected(url.error());
    auto answer = send_account_call(labels, **url, bearer, std::move(body), execution_id);
    // Failing here means that no usable answer came back; an answer with an unwelcome status gets
    // past this and is judged next.
    if (!answer)
        return std::unexpected(answer.error());
    if (!is_success_status(answer->status))
        return std::unexpected(service_status_error(**url, *answer, labels.error_label));
    // The move is spelled out because the body is a member of a local, which a plain return would
    // copy.
    return std::move(answer->body);
}

} // namespace auth_nemora
