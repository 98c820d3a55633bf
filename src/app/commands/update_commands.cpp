/*
 * Connects the update commands to the updates library: checking for a new version, fetching the
 * artifact and reporting download progress. The bodies are thin: they collect optional arguments,
 * call the library and turn a failure into a text error. Answers whose key order matters are
 * serialized here, and the rest go out as plain JSON values.
 */
#include "app/commands/command_groups.h"

#include "app/commands/command_call.h"
#include "updates/check_resolution.h"
#include "updates/prefetch.h"


namespace app::update_commands {

namespace {
namespace bodies {

// Returns a copy, so the call's own argument stays intact. An argument that was not sent becomes
// nullopt, which differs from one sent as an empty string.
std::optional<std::string> optional_argument(CommandCall& call, std::string_view key)
{
    if (std::string* value = call.find<std::string>(key))
        return *value;
    return std::nullopt;
}

SerializedJson ordered_answer(nlohmann::ordered_json const& value)
{
    // Dumping here keeps the insertion order, which a conversion to plain nlohmann::json would
    // replace by sorted keys. The arguments ask for compact output with non-ASCII text left
    // unescaped, and "replace" puts U+FFFD in place of invalid UTF-8, where the default would
    // throw.
    return SerializedJson { value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) };
}

CommandResult check_for_update(CommandCall& call)
{
    auto payload = updates::check_for_update({
        .base_url = optional_argument(call, "baseUrl"),
        .flavor = optional_argument(call, "flavor"),
        .auth_token = optional_argument(call, "authToken"),
        .current_version = optional_argument(call, "currentVersion"),
    });
    if (!payload)
        return fail_text(std::move(payload.error()));
    return ordered_answer(*payload);
}

CommandResult prefetch_update_artifact(CommandCall&)
{
    // The path only serves to tell success from failure. The page gets null and is not told where
    // the artifact lies.
    auto path = updates::prefetch_update_artifact_impl(updates::update_download_place());
    if (!path)
        return fail_text(std::move(path.error()));
    return nlohmann::json(nullptr);
}

CommandResult prefetch_update_artifact_async(CommandCall&)
{
    // Whatever the library returns from starting the fetch is the whole answer, and there is no
    // error branch here. Progress is read through the separate progress command.
    return nlohmann::json(updates::prefetch_update_artifact_async());
}

CommandResult get_update_download_progress(CommandCall&)
{
    return ordered_answer(updates::progress_json(updates::get_update_download_progress()));
}

} // namespace bodies
} // namespace

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "updates";

    // The keys must match the strings the body looks up. All four are optional, so an empty
    // argument object is accepted.
    table.add({ "check_for_update", CommandKind::Sync, OWNER, {
        text("baseUrl").opt(), text("flavor").opt(), text("authToken").opt(), text("currentVersion").opt()
    }, bodies::check_for_update });
    table.add({ "prefetch_update_artifact", CommandKind::Sync, OWNER, { }, bodies::prefetch_update_artifact });
    table.add({ "prefetch_update_artifact_async", CommandKind::Sync, OWNER, { }, bodies::prefetch_update_artifact_async });
    table.add({ "get_update_download_progress", CommandKind::Sync, OWNER, { }, bodies::get_update_download_progress });
    table.add({ "install_update_and_restart", CommandKind::Sync, OWNER, { app_handle(), text("artifactPath").opt() } });
    table.add({ "install_update_and_restart_async", CommandKind::Sync, OWNER, {
        app_handle(), text("artifactPath").opt()
    } });
    table.add({ "restart_app", CommandKind::Sync, OWNER, { app_handle() } });
    table.add({ "consume_update_failure_notice", CommandKind::Sync, OWNER, { } });
}

} // namespace app::update_commands
