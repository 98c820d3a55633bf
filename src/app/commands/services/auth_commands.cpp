/*
 * Connects the sign-in, profile, feedback and stored-key commands to the identity module.
 * register_commands lists the inputs of each command and the body that serves it; a body reads its
 * inputs from the call by the same names, passes them to the identity module and converts the
 * outcome. Service replies go out through service_answer and newly obtained tokens through
 * token_answer. Login and logout flows also get a peer object, through which they reach the
 * application.
 */
#include "app/dispatch/command_groups.h"

#include "shell_handle/app_handle.h"
#include "app/dispatch/command_call.h"
#include "app/dispatch/service_answer.h"
#include "identity/sign_in/config_keys.h"
#include "identity/sign_in/feedback_api.h"
#include "identity/sign_in/local_session.h"
#include "identity/sign_in/login_flow.h"
#include "identity/sign_in/session_api.h"
#include "open_paths/open_paths.h"

namespace app::auth_commands {

namespace {
namespace bodies {

// For requests that yield a bare token: the text becomes a JSON string instead of the object that
// service_answer would pass on, and an error becomes the rejection text.
CommandResult token_answer(std::expected<std::string, std::string> token)
{
    if (!token)
        return fail_text(std::move(token.error()));
    return nlohmann::json(std::move(*token));
}

// Shared by the two current-user commands, which differ only in path and label. get is used for
// inputs that must be there, find_text for those that may be missing and are then passed on as
// absent.
CommandResult current_user(CommandCall& call, std::string_view path, std::string_view label)
{
    return service_answer(auth_nemora::nemora_current_user_request(call.find_text("nemoraAuthBase"),
        call.get<std::string>("token"), path, label, call.find_text("executionId")));
}

CommandResult nemora_current_user(CommandCall& call)
{
    return current_user(call, auth_nemora::CURRENT_USER_PATH, "current user");
}

CommandResult nemora_current_user_access(CommandCall& call)
{
    return current_user(call, auth_nemora::CURRENT_USER_ACCESS_PATH, "current user access");
}

CommandResult nemora_logout(CommandCall& call)
{
    return service_answer(auth_nemora::nemora_logout(call.find_text("nemoraAuthBase"), call.get<std::string>("token"),
        call.find_text("googleAccessToken"), call.find_text("executionId")));
}

CommandResult nemora_update_user_profile(CommandCall& call)
{
    return service_answer(auth_nemora::nemora_update_user_profile(call.find_text("nemoraAuthBase"),
        call.get<std::string>("token"), call.get<nlohmann::json>("patch"), call.find_text("executionId")));
}

CommandResult nemora_department_chains(CommandCall& call)
{
    return service_answer(auth_nemora::nemora_department_chains(call.find_text("nemoraAuthBase"),
        call.get<std::string>("token"), call.find_text("executionId")));
}

CommandResult nemora_company_session_mutation(CommandCall& call)
{
    return service_answer(auth_nemora::nemora_company_session_mutation(call.find_text("nemoraAuthBase"),
        call.get<std::string>("token"), call.get<std::string>("path"), call.get<nlohmann::json>("body"),
        call.find_text("executionId")));
}

CommandResult exchange_nemora_desktop_code(CommandCall& call)
{
    return token_answer(auth_nemora::exchange_nemora_desktop_code(call.find_text("nemoraAuthBase"),
        call.get<std::string>("code"), call.get<std::string>("state"), call.get<std::string>("deviceId"),
        call.find_text("executionId")));
}

CommandResult nemora_local_login(CommandCall& call)
{
    return token_answer(auth_nemora::nemora_local_login(call.find_text("nemoraAuthBase"),
        call.get<std::string>("username"), call.get<std::string>("password"), call.find_text("executionId")));
}

CommandResult nemora_feedback_upload_v2(CommandCall& call)
{
    // find gives a null pointer when the flag is missing; testing the pointer first makes a
    // missing flag mean the same as an explicit false.
    bool const* is_public = call.find<bool>("isPublic");
    // The byte buffer and the headers are passed as pointers into the call's own arguments, which
    // spares a copy of a large upload. They stay valid because the request has given its answer
    // before this body ends; work that went on later would need its own copy.
    return service_answer(auth_nemora::nemora_feedback_upload_v2({
        .base = call.find_text("nemoraAuthBase"),
        .token = call.get<std::string>("token"),
        .name = call.get<std::string>("name"),
        .mime_type = call.find_text("mimeType"),
        .bytes = &call.get<std::vector<std::uint8_t>>("bytes"),
        .is_public = is_public && *is_public,
        .headers = call.find<auth_nemora::CallerHeaders>("headers"),
        .execution_id = call.find_text("executionId"),
    }));
}

CommandResult nemora_feedback_submit_v2(CommandCall& call)
{
    return service_answer(auth_nemora::nemora_feedback_submit_v2({
        .base = call.find_text("nemoraAuthBase"),
        .token = call.get<std::string>("token"),
        .description = call.get<std::string>("description"),
        .attachment_file_ids = call.find<std::vector<std::string>>("attachmentFileIds"),
        .headers = call.find<auth_nemora::CallerHeaders>("headers"),
        .execution_id = call.find_text("executionId"),
    }));
}

// Show, unminimise and focus; each step may fail on its own.
void activate_main_window(app::AppHandle& app)
{
    app.show_window("main");
    app.unminimize_window("main");
    app.focus_window("main");
}

// Builds the callbacks through which a login or logout flow reaches the application, so that the
// flow code needs no access to the command call.
std::shared_ptr<auth_nemora::LoginFlowPeer const> login_flow_peer(CommandCall& call)
{
    auto peer = std::make_shared<auth_nemora::LoginFlowPeer>();
    // Held by shared pointer and copied into the callbacks, so the handle stays alive as long as
    // the peer does, even after the command has returned. Capturing the call by reference would
    // leave it dangling by then.
    std::shared_ptr<app::AppHandle> app = call.shared_app();
    // The cast discards the outcome, so a failed emit is not reported to the flow.
    peer->emit = [app](std::string_view event, nlohmann::json payload) { (void)app->emit(event, payload); };
    peer->activate_main_window = [app] { activate_main_window(*app); };
    peer->open_url = [](std::string_view url) { return open_paths::open_external_path(url); };
    return peer;
}

CommandResult start_login_flow(CommandCall& call)
{
    // Copies the text into a string of its own, so that the options do not depend on views into
    // the call. A present but empty text stays present; only a missing one becomes nullopt.
    auto given = [&](std::string_view key) -> std::optional<std::string> {
        if (auto text = call.find_text(key))
            return std::string(*text);
        return std::nullopt;
    };
    return null_or_failure(auth_nemora::start_login_flow({
        .cloud_web_url = given("cloudWebUrl"),
        .env_key = given("envKey"),
        .locale = given("locale"),
        .auth_backend = given("authBackend"),
        .auth_flavor = given("authFlavor"),
        .login_path = given("loginPath"),
        .trace_id = given("traceId"),
        .device_id = given("deviceId"),
    }, login_flow_peer(call)));
}

CommandResult cancel_login_flow(CommandCall&)
{
    // The text is the reason handed to the abort. The answer is null whatever the abort found, so
    // a cancel with no flow active is answered in the same way.
    auth_nemora::abort_active_login_flow("user_cancelled");
    return nlohmann::json(nullptr);
}

CommandResult start_logout_flow(CommandCall& call)
{
    return null_or_failure(auth_nemora::start_logout_flow(call.get<std::string>("logoutUrl"), login_flow_peer(call)));
}

CommandResult save_api_key(CommandCall& call)
{
    // Uses the same fixed account as get_api_key and has_api_key; changing it in one of them alone
    // would make a saved key impossible to find.
    return null_or_failure(auth_nemora::keychain_set(auth_nemora::PROD_API_KEY_ACCOUNT, call.get<std::string>("key")));
}

CommandResult get_api_key(CommandCall&)
{
    // A missing key answers with the fallback text instead of failing, so a caller that must know
    // whether one is stored has to ask has_api_key.
    return nlohmann::json(auth_nemora::keychain_get(auth_nemora::PROD_API_KEY_ACCOUNT).value_or(""));
}

CommandResult has_api_key(CommandCall&)
{
    return nlohmann::json(auth_nemora::keychain_get(auth_nemora::PROD_API_KEY_ACCOUNT).has_value());
}

CommandResult save_api_key_for_env(CommandCall& call)
{
    return null_or_failure(auth_nemora::save_api_key_for_env(call.get<std::string>("envKey"), call.get<std::string>("key")));
}

CommandResult get_api_key_for_env(CommandCall& call)
{
    return nlohmann::json(auth_nemora::get_api_key_for_env(call.get<std::string>("envKey")));
}

std::optional<std::string_view> env_arg(CommandCall& call)
{
    // Shared by the save, read and remove of sign-in tokens, so that all three treat a missing
    // environment key alike: it is passed on as absent, not replaced here.
    return call.find_text("envKey");
}

CommandResult save_sign_in_tokens(CommandCall& call)
{
    auto google = call.find_text("googleAccessToken");
    // An empty Google token counts as none: "" becomes nullopt, while "abc" is copied and kept.
    auth_nemora::SignInTokens tokens { call.get<std::string>("token"),
        google && !google->empty() ? std::optional<std::string>(*google) : std::nullopt };
    return null_or_failure(auth_nemora::save_sign_in_tokens(env_arg(call), tokens));
}

CommandResult get_sign_in_tokens(CommandCall& call)
{
    auto tokens = auth_nemora::read_sign_in_tokens(env_arg(call));
    // Having no stored tokens is a normal answer, null, and not a failure.
    if (!tokens)
        return nlohmann::json(nullptr);
    nlohmann::json answer = { { "token", tokens->token } };
    // The field is left out when there is no Google token, so callers must test for its presence
    // rather than for null.
    if (tokens->google_access_token)
        answer["googleAccessToken"] = *tokens->google_access_token;
    return answer;
}

CommandResult remove_sign_in_tokens(CommandCall& call)
{
    return null_or_failure(auth_nemora::remove_sign_in_tokens(env_arg(call)));
}

} // namespace bodies
} // namespace

// The input names and kinds of an entry must match what its body reads: text goes with strings,
// json with a JSON value, bytes with a byte vector. An input marked opt() has to be read with one
// of the find forms, since get expects it to be there. Renaming an input means changing the entry
// and the body together.
void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "auth";

    table.add({ "cancel_login_flow", CommandKind::Async, OWNER, { }, bodies::cancel_login_flow });
    table.add({ "exchange_nemora_desktop_code", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("code"), text("state"), text("deviceId"), text("executionId").opt()
    }, bodies::exchange_nemora_desktop_code });
    table.add({ "nemora_company_session_mutation", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("path"), json("body"), text("executionId").opt()
    }, bodies::nemora_company_session_mutation });
    table.add({ "nemora_current_user", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("executionId").opt()
    }, bodies::nemora_current_user });
    table.add({ "nemora_current_user_access", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("executionId").opt()
    }, bodies::nemora_current_user_access });
    table.add({ "nemora_department_chains", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("executionId").opt()
    }, bodies::nemora_department_chains });
    table.add({ "nemora_feedback_submit_v2", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("description"), texts("attachmentFileIds").opt(),
        text_map("headers").opt(), text("executionId").opt()
    }, bodies::nemora_feedback_submit_v2 });
    table.add({ "nemora_feedback_upload_v2", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("name"), text("mimeType").opt(), bytes("bytes"),
        boolean("isPublic").opt(), text_map("headers").opt(), text("executionId").opt()
    }, bodies::nemora_feedback_upload_v2 });
    table.add({ "nemora_local_login", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("username"), text("password"), text("executionId").opt()
    }, bodies::nemora_local_login });
    table.add({ "nemora_logout", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("googleAccessToken").opt(), text("executionId").opt()
    }, bodies::nemora_logout });
    table.add({ "nemora_update_user_profile", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), json("patch"), text("executionId").opt()
    }, bodies::nemora_update_user_profile });
    table.add({ "start_login_flow", CommandKind::Async, OWNER, {
        app_handle(), text("cloudWebUrl").opt(), text("envKey").opt(), text("locale").opt(), text("authBackend").opt(),
        text("authFlavor").opt(), text("loginPath").opt(), text("nemoraAuthBase").opt(), text("traceId").opt(),
        text("deviceId").opt()
    }, bodies::start_login_flow });
    table.add({ "start_logout_flow", CommandKind::Async, OWNER, { app_handle(), text("logoutUrl") }, bodies::start_logout_flow });
    // This entry and those below are declared Sync yet ask for a worker thread for their bodies,
    // which work on stored keys and tokens; the entries above leave the thread at its default.
    table.add({ "save_api_key", CommandKind::Sync, OWNER, { text("key") }, bodies::save_api_key, BodyThread::Worker });
    table.add({ "get_api_key", CommandKind::Sync, OWNER, { }, bodies::get_api_key, BodyThread::Worker });
    table.add({ "has_api_key", CommandKind::Sync, OWNER, { }, bodies::has_api_key, BodyThread::Worker });
    table.add({ "save_api_key_for_env", CommandKind::Sync, OWNER, { text("envKey"), text("key") }, bodies::save_api_key_for_env, BodyThread::Worker });
    table.add({ "get_api_key_for_env", CommandKind::Sync, OWNER, { text("envKey") }, bodies::get_api_key_for_env, BodyThread::Worker });
    table.add({ "save_sign_in_tokens", CommandKind::Sync, OWNER, {
        text("envKey").opt(), text("token"), text("googleAccessToken").opt()
    }, bodies::save_sign_in_tokens, BodyThread::Worker });
    table.add({ "get_sign_in_tokens", CommandKind::Sync, OWNER, { text("envKey").opt() }, bodies::get_sign_in_tokens,
        BodyThread::Worker });
    table.add({ "remove_sign_in_tokens", CommandKind::Sync, OWNER, { text("envKey").opt() }, bodies::remove_sign_in_tokens,
        BodyThread::Worker });
}

} // namespace app::auth_commands
