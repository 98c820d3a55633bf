/*
 * Runs the calls that open, change or end a session with the identity service. Each one trims and
 * checks its arguments, resolves the endpoint, sends through the shared account call and turns a
 * failed send or a bad status into an error text. The code exchange and the local login share one
 * helper that reduces the answer to a bare token. Logout and the company calls send an existing
 * token as the bearer and return JSON. Nothing is stored here, so keeping a new token is up to the
 * caller.
 */
#include "identity/sign_in/local_session.h"

#include "identity/sign_in/account_call.h"
#include "base/string_utils.h"

namespace auth_nemora {

namespace {

using nlohmann::ordered_json;

// Gives null when the value is no object, the member is absent or it is not a string. Otherwise
// the pointer leads into the JSON value itself and is valid only while that value lives unchanged.
std::string const* string_member(ordered_json const& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string())
        return nullptr;
    return &found->get_ref<std::string const&>();
}

// A token answer's container is "data" whenever that member exists; a string
// "access_token" is taken even when empty.
std::string token_of_answer(ordered_json const& answer)
{
    // A "data" that is null or not an object still becomes the container, so
    // {"data":null,"access_token":"t"} yields no token.
    ordered_json const* container = &answer;
    if (answer.is_object()) {
        if (auto data = answer.find("data"); data != answer.end())
            container = &*data;
    }
    std::string const* token = string_member(*container, "access_token");
    // The second spelling counts only when the first is absent or not a string.
    // {"access_token":"","accessToken":"t"} therefore gives an empty token, which token_call
    // reports as missing.
    if (!token)
        token = string_member(*container, "accessToken");
    return token ? std::string(string_utils::trim(*token)) : std::string();
}

// What differs between the two calls that obtain a token: the labels for logs and errors, the
// path, and the prefix of the error for an answer without a token.
struct TokenCallLabels {
    AccountCallLabels account;
    std::string_view path;
    // "<prefix> response did not include access_token @ <url>"
    std::string_view missing_prefix;
};

// Posts the body and returns a token that is never empty. The checks run in order: endpoint, send,
// status, token. Each failure returns at once, so the body is searched for a token only after a
// success status.
std::expected<std::string, std::string> token_call(TokenCallLabels const& labels, std::optional<std::string_view> base,
    nlohmann::json const& body, std::optional<std::string_view> execution_id)
{
    auto url = nemora_endpoint(base, labels.path);
    if (!url)
        return std::unexpected(url.error());
    // No Authorization: these calls obtain the token.
    auto answer = send_account_call(labels.account, *url, {}, json_body_text(body), execution_id);
    if (!answer)
        return std::unexpected(answer.error());
    if (!is_success_status(answer->status))
        return std::unexpected(service_status_error(*url, *answer, labels.account.error_label));
    std::string token = token_of_answer(answer->body);
    // Covers an absent token and one of only blanks alike, since the text was trimmed before. The
    // URL goes into the message in its redacted form.
    if (token.empty())
        return std::unexpected(std::string(labels.missing_prefix) + " response did not include access_token @ "
            + redacted_url_for_log(*url));
    return token;
}

} // namespace

// Ends the session at the service. The answer body is returned whole, without the unwrapping of
// "data" that the company calls do.
std::expected<ordered_json, std::string> nemora_logout(std::optional<std::string_view> base, std::string_view token,
    std::optional<std::string_view> google_access_token, std::optional<std::string_view> execution_id)
{
    std::string_view const bearer = string_utils::trim(token);
    // Without a token there is no session to end, so this counts as success, whereas the company
    // calls treat a blank token as an error.
    if (bearer.empty())
        return ordered_json::object();
    auto url = nemora_endpoint(base, LOGOUT_PATH);
    if (!url)
        return std::unexpected(url.error());
    // form_encode escapes the token, so characters such as "&" or "+" in it cannot split or alter
    // the query.
    if (auto google = string_utils::non_empty_string(google_access_token.value_or("")))
        url->set_query(net_http::form_encode({ { "gtoken", *google } }));
    auto answer = send_account_call(
        {
            .method = "GET",
            .endpoint_event = "auth.nemora.logout",
            .endpoint_label = "Nemora logout",
            .action = "logout",
            .read_label = "Nemora logout",
            .error_label = "logout request",
            .name = "logout",
        },
        *url, bearer, std::nullopt, execution_id);
    if (!answer)
        return std::unexpected(answer.error());
    // A session the service no longer knows is ended as far as the page is concerned.
    if (answer->status == 401)
        return ordered_json::object();
    // The 401 case has to be handled before this test, which would otherwise turn an already ended
    // session into an error.
    if (!is_success_status(answer->status))
        return std::unexpected(service_status_error(*url, *answer, "logout request"));
    // The move is spelled out because a member of a local object is not moved implicitly on
    // return; without it the whole JSON tree would be copied.
    return std::move(answer->body);
}

// Switches the company or accepts an invitation, both of which answer with a new access token. The
// caller receives the full data object and has to take the token from it.
std::expected<ordered_json, std::string> nemora_company_session_mutation(std::optional<std::string_view> base,
    std::string_view token, std::string_view path, nlohmann::json const& body, std::optional<std::string_view> execution_id)
{
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string_view const trimmed_path = string_utils::trim(path);
    // The path comes from the caller, so it is matched in full against the two known ones before
    // the bearer is used. Surrounding blanks are tolerated, but an added query or trailing slash
    // is refused.
    if (trimmed_path != COMPANY_SWITCH_PATH && trimmed_path != COMPANY_INVITE_ACCEPT_PATH)
        return std::unexpected("unsupported Nemora company session path: " + std::string(trimmed_path));
    auto url = nemora_endpoint(base, trimmed_path);
    if (!url)
        return std::unexpected(url.error());
    auto answer = send_account_call(
        {
            .method = "POST",
            .endpoint_event = "auth.nemora.company_session",
            .endpoint_label = "Nemora company session",
            .action = "company_session",
            .read_label = "Nemora company session",
            .error_label = "company session request",
            .name = "company session",
        },
        *url, bearer, json_body_text(body), execution_id);
    if (!answer)
        return std::unexpected(answer.error());
    if (!is_success_status(answer->status))
        return std::unexpected(service_status_error(*url, *answer, "company session request"));
    ordered_json data = data_or_whole(std::move(answer->body));
    auto usable = [](std::string const* token_text) { return token_text && !string_utils::trim(*token_text).empty(); };
    // Either spelling will do if it is not blank, so unlike in token_of_answer an empty
    // "access_token" does not hide a filled "accessToken". The test is needed because a success
    // status alone does not prove that a new token came back.
    if (!usable(string_member(data, "access_token")) && !usable(string_member(data, "accessToken")))
        return std::unexpected("Nemora company session response did not include access_token @ " + redacted_url_for_log(*url));
    return data;
}

// Trades the code from the browser sign-in for an access token. The code, state and device id are
// all required and are sent trimmed; an empty code is reported first, with its own text.
std::expected<std::string, std::string> exchange_nemora_desktop_code(std::optional<std::string_view> base,
    std::string_view code, std::string_view state, std::string_view device_id, std::optional<std::string_view> execution_id)
{
    std::string_view const trimmed_code = string_utils::trim(code);
    if (trimmed_code.empty())
        return std::unexpected("Nemora desktop login code is empty");
    std::string_view const trimmed_state = string_utils::trim(state);
    std::string_view const trimmed_device = string_utils::trim(device_id);
    if (trimmed_state.empty() || trimmed_device.empty())
        return std::unexpected("Nemora desktop authorization context is incomplete");
    nlohmann::json const body {
        { "code", trimmed_code },
        { "device_id", trimmed_device },
        { "state", trimmed_state },
    };
    return token_call(
        {
            .account = {
                .method = "POST",
                .endpoint_event = "auth.nemora.desktop_exchange",
                .endpoint_label = "exchange Nemora desktop code",
                .action = "desktop_exchange",
                .read_label = "Nemora desktop exchange",
                .error_label = "desktop exchange",
                .name = "exchange",
                .request_name = "desktop exchange",
            },
            .path = DESKTOP_EXCHANGE_PATH,
            .missing_prefix = "Nemora desktop exchange",
        },
        base, body, execution_id);
}

// Signs in with a name and password and returns the access token. The name is trimmed, but the
// password is not, because blanks may be part of it; a password of only spaces is sent on.
std::expected<std::string, std::string> nemora_local_login(std::optional<std::string_view> base, std::string_view username,
    std::string_view password, std::optional<std::string_view> execution_id)
{
    std::string_view const trimmed_user = string_utils::trim(username);
    if (trimmed_user.empty())
        return std::unexpected("Nemora local login username is empty");
    if (password.empty())
        return std::unexpected("Nemora local login password is empty");
    // The login context is the same fixed value for every local login, whatever the user or base.
    nlohmann::json const body {
        { "login_context", "enterprise_member" },
        { "password", password },
        { "username", trimmed_user },
    };
    return token_call(
        {
            .account = {
                .method = "POST",
                .endpoint_event = "auth.nemora.local_login",
                .endpoint_label = "Nemora local login",
                .action = "local_login",
                .read_label = "Nemora local login",
                .error_label = "local login request",
                .name = "local login",
            },
            .path = LOCAL_LOGIN_PATH,
            .missing_prefix = "Nemora local login",
        },
        base, body, execution_id);
}

} // namespace auth_nemora
