/*
 * Declares the sign-in, account, feedback and API-key commands with the arguments each accepts,
 * and supplies the bodies of the two current-user commands. Both bodies call current_user, which
 * takes the arguments out of the call, makes the service request and turns its outcome into the
 * page's answer; they differ only in path and label. The keys read in a body must be spelled as in
 * that command's table entry, because the two are tied together by text alone.
 */
#include "app/commands/command_groups.h"

#include "app/commands/command_call.h"
#include "auth/nemora/session_api.h"

namespace app::auth_commands {

namespace {
namespace bodies {

// The view points into the string the call holds, so it must not outlive the call or a change to
// that value. An argument that is present but empty comes back as an empty view, not as nullopt.
std::optional<std::string_view> optional_text(CommandCall& call, std::string_view key)
{
    if (std::string* value = call.find<std::string>(key))
        return *value;
    return std::nullopt;
}

// The token is fetched with get because its table entry makes it required, while the two optional
// arguments go through optional_text and may reach the request as nullopt.
CommandResult current_user(CommandCall& call, std::string_view path, std::string_view label)
{
    auto answer = auth_nemora::nemora_current_user_request(optional_text(call, "nemoraAuthBase"),
        call.get<std::string>("token"), path, label, optional_text(call, "executionId"));
    // The request's own error text becomes the rejection; nothing is added to it here.
    if (!answer)
        return fail_text(std::move(answer.error()));
    // The service's own key order reaches the page.
    return SerializedJson { answer->dump() };
}

CommandResult nemora_current_user(CommandCall& call)
{
    return current_user(call, auth_nemora::CURRENT_USER_PATH, "current user");
}

CommandResult nemora_current_user_access(CommandCall& call)
{
    return current_user(call, auth_nemora::CURRENT_USER_ACCESS_PATH, "current user access");
}

} // namespace bodies
} // namespace

// The service address and executionId are optional wherever they appear, and a token is required
// wherever it is listed, apart from the optional googleAccessToken of the logout. The commands
// that store or read API keys are the Sync ones.
void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "auth";

    table.add({ "cancel_login_flow", CommandKind::Async, OWNER, { } });
    table.add({ "exchange_nemora_desktop_code", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("code"), text("state"), text("deviceId"), text("executionId").opt()
    } });
    // Path and body both come from the page and are required, so this one entry can serve
    // different mutations.
    table.add({ "nemora_company_session_mutation", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("path"), json("body"), text("executionId").opt()
    } });
    table.add({ "nemora_current_user", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("executionId").opt()
    }, bodies::nemora_current_user });
    table.add({ "nemora_current_user_access", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("executionId").opt()
    }, bodies::nemora_current_user_access });
    table.add({ "nemora_department_chains", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("executionId").opt()
    } });
    // Attachments are named by id here; the bytes themselves are an argument of the upload entry
    // below.
    table.add({ "nemora_feedback_submit_v2", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("description"), texts("attachmentFileIds").opt(),
        text_map("headers").opt(), text("executionId").opt()
    } });
    table.add({ "nemora_feedback_upload_v2", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("name"), text("mimeType").opt(), bytes("bytes"),
        boolean("isPublic").opt(), text_map("headers").opt(), text("executionId").opt()
    } });
    table.add({ "nemora_local_login", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("username"), text("password"), text("executionId").opt()
    } });
    table.add({ "nemora_logout", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("googleAccessToken").opt(), text("executionId").opt()
    } });
    table.add({ "nemora_update_user_profile", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), json("patch"), text("executionId").opt()
    } });
    // All the page's arguments are optional, so a login can be started with none of them; the
    // application handle is listed without a key.
    table.add({ "start_login_flow", CommandKind::Async, OWNER, {
        app_handle(), text("cloudWebUrl").opt(), text("envKey").opt(), text("locale").opt(), text("authBackend").opt(),
        text("authFlavor").opt(), text("loginPath").opt(), text("nemoraAuthBase").opt(), text("traceId").opt(),
        text("deviceId").opt()
    } });
    // Unlike the login, this needs its address from the page: logoutUrl has no opt.
    table.add({ "start_logout_flow", CommandKind::Async, OWNER, { app_handle(), text("logoutUrl") } });
    table.add({ "save_api_key", CommandKind::Sync, OWNER, { text("key") } });
    table.add({ "get_api_key", CommandKind::Sync, OWNER, { } });
    table.add({ "has_api_key", CommandKind::Sync, OWNER, { } });
    // The ForEnv pair mirrors the plain commands with a required envKey, so a call cannot leave
    // the environment open.
    table.add({ "save_api_key_for_env", CommandKind::Sync, OWNER, { text("envKey"), text("key") } });
    table.add({ "get_api_key_for_env", CommandKind::Sync, OWNER, { text("envKey") } });
}

} // namespace app::auth_commands
