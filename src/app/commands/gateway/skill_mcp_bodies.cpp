/*
 * Turns command calls into calls on the gateway_commands functions and turns what comes back into
 * a CommandResult. A body reads its arguments by key from the CommandCall, passes them on with the
 * GatewayRuntimeState held by the app, and wraps the outcome with one of the result helpers, so an
 * error text becomes a failed reply. The skill package commands answer with a selection serialised
 * as JSON. The file chooser command has the longest path, because it must first wait for the user
 * and sort the answer into three outcomes.
 */
#include "app/commands/gateway/skill_mcp_bodies.h"

#include "shell_handle/app_handle.h"
#include "app/dispatch/body_support.h"
#include "app/context/application_config.h"
#include "gateway_commands/managed_commands.h"
#include "gateway_commands/mcp_commands.h"
#include "gateway_commands/skill_download.h"
#include "gateway_commands/skill_packages.h"
#include "gateway/runtime/state.h"
#include "logging/app_home.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace app::skill_mcp {

namespace {

namespace gc = ::gateway_commands;
using body_support::null_or_text;
using body_support::ask_file_chooser;
using body_support::optional_arg;
using body_support::optional_text;
using body_support::value_or_text;
using nlohmann::json;

// Returned by reference, so the bodies work on the one shared gateway state and not on a copy.
gateway_runtime::GatewayRuntimeState& skill_relay_state(CommandCall& call)
{
    return call.state<gateway_runtime::GatewayRuntimeState>();
}

std::string& skill_text(CommandCall& call, std::string_view key)
{
    return call.get<std::string>(key);
}

// Hands out a mutable reference, which is what lets the bodies move large JSON arguments out of
// the call. Once a body has moved a key's value, it must not read that key again.
json& skill_json(CommandCall& call, std::string_view key)
{
    return call.get<json>(key);
}

// The selection is dumped to text here and wrapped as SerializedJson, while an error is moved out
// as plain failure text. Dereferencing the outcome is valid only after the check for an error.
CommandResult selection_or_text(std::expected<gc::SkillPackageSelection, std::string> outcome)
{
    if (!outcome)
        return fail_text(std::move(outcome.error()));
    return SerializedJson { gc::selection_json(*outcome).dump() };
}

// Without an application config the identifier is empty and the caller carries on, so a missing
// config does not fail the command at this point.
std::string skill_bundle_identifier()
{
    auto config = app_context::application_config();
    return config ? config->identifier : std::string();
}

} // namespace

CommandResult agent_command(CommandCall& call)
{
    // Name and params live under different keys, so the unspecified order in which C++ evaluates
    // function arguments does not matter here.
    return value_or_text(gc::agent_command(skill_relay_state(call), skill_text(call, "name"),
        std::move(skill_json(call, "params"))));
}

CommandResult agent_config_command(CommandCall& call)
{
    return value_or_text(gc::agent_config_command(skill_relay_state(call), skill_text(call, "name"),
        std::move(skill_json(call, "params"))));
}

CommandResult hook_command(CommandCall& call)
{
    return value_or_text(gc::hook_command(skill_relay_state(call), skill_text(call, "name"),
        std::move(skill_json(call, "params"))));
}

CommandResult scheduled_task_command(CommandCall& call)
{
    return value_or_text(gc::scheduled_task_command(skill_relay_state(call), skill_text(call, "name"),
        std::move(skill_json(call, "params"))));
}

CommandResult managed_skill_command(CommandCall& call)
{
    // Only this relay takes a timeoutMs. It is optional, so a call without it is still valid.
    return value_or_text(gc::managed_skill_command(skill_relay_state(call), skill_text(call, "name"),
        std::move(skill_json(call, "params")), optional_arg<std::uint64_t>(call, "timeoutMs")));
}

CommandResult list_skills(CommandCall& call)
{
    return null_or_text(gc::list_skills(skill_relay_state(call)));
}

CommandResult pick_skill_package_file(CommandCall& call)
{
    // A closed channel: no chooser could be shown.
    auto dialog = ask_file_chooser(call.app(), { .title = std::string(gc::SKILL_PACKAGE_DIALOG_TITLE),
                                                   .filter_name = std::string(gc::SKILL_PACKAGE_FILTER_NAME),
                                                   .extensions = { "zip", "md" } })
                      .receive();
    // The chooser's answer has two layers. An empty outer value means the channel closed, an empty
    // inner one means the user dismissed the dialog, and a full one holds the chosen path. The
    // outer layer must be tested first, since the inner one exists only when something was
    // received.
    gc::SkillPackageDialogAnswer answer;
    if (!dialog)
        answer.outcome = gc::DialogOutcome::Unavailable;
    else if (!*dialog)
        answer.outcome = gc::DialogOutcome::Cancelled;
    else
        answer = { gc::DialogOutcome::Chosen, std::move(**dialog) };
    // All three outcomes are passed on, including Unavailable and Cancelled, so gateway_commands
    // decides what each one means for the caller.
    auto picked = gc::hand_over_picked_skill_package(skill_relay_state(call), gc::default_skill_package_broker(), answer);
    if (!picked)
        return fail_text(std::move(picked.error()));
    // Success without a selection is answered with JSON null, which the caller can tell apart from
    // both a failure and a selection object.
    if (!*picked)
        return json(nullptr);
    return SerializedJson { gc::selection_json(**picked).dump() };
}

CommandResult bind_skill_package_path(CommandCall& call)
{
    // Uses the same default broker as the file chooser command, so a path given directly and a
    // path picked in the dialog go through one place.
    return selection_or_text(gc::bind_skill_package_path(skill_relay_state(call), gc::default_skill_package_broker(),
        skill_text(call, "path")));
}

CommandResult download_shared_skill_package(CommandCall& call)
{
    // Designated initialisers must follow the order in which the struct declares its fields, so a
    // new field has to be inserted at its declared position. The token and skillId are required,
    // while the other three may be left out.
    return selection_or_text(gc::download_shared_skill_package(skill_relay_state(call), {
        .nemora_auth_base = optional_text(call, "nemoraAuthBase"),
        .token = skill_text(call, "token"),
        .skill_id = skill_text(call, "skillId"),
        .headers = optional_arg<std::map<std::string, std::string>>(call, "headers"),
        .execution_id = optional_text(call, "executionId"),
    }, gc::live_skill_download_seams(skill_bundle_identifier())));
}

CommandResult mcp_list(CommandCall& call)
{
    return null_or_text(gc::mcp_list(skill_relay_state(call)));
}

CommandResult mcp_add(CommandCall& call)
{
    return null_or_text(gc::mcp_add(skill_relay_state(call), skill_text(call, "name"),
        std::move(skill_json(call, "config"))));
}

CommandResult mcp_remove(CommandCall& call)
{
    return null_or_text(gc::mcp_remove(skill_relay_state(call), skill_text(call, "name")));
}

CommandResult mcp_reconnect(CommandCall& call)
{
    return null_or_text(gc::mcp_reconnect(skill_relay_state(call), skill_text(call, "name")));
}

CommandResult mcp_set_enabled(CommandCall& call)
{
    // The enabled flag is read as a required bool, so a call cannot leave the direction of the
    // switch open. Only traceId is optional.
    return null_or_text(gc::mcp_set_enabled(skill_relay_state(call), skill_text(call, "name"), call.get<bool>("enabled"),
        optional_text(call, "traceId")));
}

CommandResult mcp_config_upsert(CommandCall& call)
{
    return null_or_text(gc::mcp_config_upsert(skill_relay_state(call), skill_text(call, "name"),
        std::move(skill_json(call, "config")), optional_arg<json>(call, "oauthClient")));
}

CommandResult mcp_test_config(CommandCall& call)
{
    // No server name is passed, so the test runs on the config in the call and not on an entry
    // looked up by name.
    return null_or_text(gc::mcp_test_config(skill_relay_state(call), std::move(skill_json(call, "config"))));
}

CommandResult mcp_dry_run(CommandCall& call)
{
    return null_or_text(gc::mcp_dry_run(skill_relay_state(call), std::move(skill_json(call, "config")),
        optional_text(call, "requestId")));
}

CommandResult mcp_which(CommandCall& call)
{
    return null_or_text(gc::mcp_which(skill_relay_state(call), skill_text(call, "command"),
        optional_text(call, "requestId")));
}

CommandResult mcp_get_stderr(CommandCall& call)
{
    return null_or_text(gc::mcp_get_stderr(skill_relay_state(call), skill_text(call, "name"),
        optional_text(call, "requestId")));
}

CommandResult mcp_oauth_start(CommandCall& call)
{
    return null_or_text(gc::mcp_oauth_start(skill_relay_state(call), skill_text(call, "name")));
}

CommandResult mcp_oauth_cancel(CommandCall& call)
{
    return null_or_text(gc::mcp_oauth_cancel(skill_relay_state(call), skill_text(call, "name")));
}

CommandResult mcp_approve(CommandCall& call)
{
    // The scope is optional here, and mcp_deny below takes none at all.
    return null_or_text(gc::mcp_approve(skill_relay_state(call), skill_text(call, "name"),
        optional_text(call, "scope")));
}

CommandResult mcp_deny(CommandCall& call)
{
    return null_or_text(gc::mcp_deny(skill_relay_state(call), skill_text(call, "name")));
}

CommandResult mcp_get_editable_config(CommandCall& call)
{
    // The data directory is looked up on every call and handed in as a parameter, so the gateway
    // function does not have to find it itself.
    return value_or_text(gc::mcp_get_editable_config(skill_relay_state(call), skill_text(call, "name"),
        { .data_dir = logging::app_home_dir() }));
}

} // namespace app::skill_mcp
