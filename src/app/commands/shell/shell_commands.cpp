/*
 * Fills the command table with the "shell" group, tying each command name to its declared
 * arguments and a body. A body fetches its arguments from the CommandCall by the names and types
 * declared in register_commands, so the two must be changed together. The work itself is done by
 * other modules; commands that only act answer JSON null, and reported failures become error text.
 * Constant answers come from fixed_answer, and the log commands have their bodies in log_commands.
 */
#include "app/dispatch/command_groups.h"

#include <string>

#include "shell_handle/app_handle.h"
#include "app/dispatch/command_call.h"
#include "app/commands/shell/kill_pid.h"
#include "app/commands/shell/log_commands.h"
#include "app/dispatch/records.h"
#include "app/commands/shell/renderer_ready.h"
#include "open_paths/open_paths.h"

namespace app::shell_commands {

namespace {

// The tooltip the tray shows when no task needs the user.
constexpr std::string_view PRODUCT_NAME = "Orvex";

// The version of the dependency sync guard this side understands.
constexpr int TEMPLATE_DEPENDENCY_SYNC_GUARD_VERSION = 1;

CommandResult refresh_macos_window_shadow(CommandCall& call)
{
    // On success there is no value to pass on, so the page gets null; the error text is moved out
    // only on failure.
    if (auto refreshed = call.app().refresh_main_window_shadow(); !refreshed)
        return fail_text(std::move(refreshed).error());
    return nlohmann::json(nullptr);
}

CommandResult renderer_startup_diagnostic(CommandCall& call)
{
    auto const& phase = call.get<std::string>("phase");
    auto const& payload = call.get<nlohmann::json>("payload");
    // Recorded before the title is looked at, so the report is logged whether or not there is a
    // window to mark.
    record_renderer_startup(phase, payload);
    // The window's title shows the mark: the page's own title stays its own.
    auto title = renderer_probe_title(phase, payload);
    // The handle is looked up in the states and not declared as an argument, so the command also
    // works without one. Most reports give no title, and then the window is left alone.
    if (auto app = call.states().get<AppHandle>(); title && app)
        app->set_window_title("main", *title);
    return nlohmann::json(nullptr);
}

CommandResult stop_process(CommandCall& call)
{
    // The answer is null and says nothing about whether a process was stopped.
    kill_pid(call.get<std::uint32_t>("pid"));
    return nlohmann::json(nullptr);
}

CommandResult set_task_notification_badge(CommandCall& call)
{
    std::uint32_t count = call.get<std::uint32_t>("count");
    const std::string& tooltip = call.get<std::string>("tooltip");
    auto tray = call.states().get<TrayState>();
    // Without a tray there is no badge to show, which counts as success.
    if (!tray)
        return nlohmann::json(nullptr);
    // A count of 0 ignores the caller's tooltip and goes back to the product name. If this step
    // fails, the title is not touched.
    if (auto set = tray->set_tooltip(count == 0 ? PRODUCT_NAME : std::string_view(tooltip)); !set)
        return fail_text(std::move(set).error());
    // The number itself is the badge: 3 shows "3", and 0 clears it with an empty title.
    if (auto set = tray->set_title(count == 0 ? std::string() : std::to_string(count)); !set)
        return fail_text(std::move(set).error());
    return nlohmann::json(nullptr);
}

// Shared end of the commands that open something: turns an outcome without a value into null or
// the error text.
CommandResult opened(std::expected<void, std::string> outcome)
{
    if (!outcome)
        return fail_text(std::move(outcome).error());
    return nlohmann::json(nullptr);
}

CommandResult open_path(CommandCall& call)
{
    return opened(open_paths::open_external_path(call.get<std::string>("path")));
}

CommandResult open_path_with(CommandCall& call)
{
    return opened(open_paths::open_path_with(call.get<std::string>("path"), call.get<std::string>("optionId")));
}

// Serialised here: the records' keys keep their declared order.
CommandResult list_open_with_options(CommandCall& call)
{
    nlohmann::ordered_json options = open_paths::open_with_options_for_path(call.get<std::string>("path"));
    // Invalid UTF-8 in an option becomes a replacement character, where the default handler would
    // make dump throw.
    return SerializedJson { options.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) };
}

// Makes a body that ignores its call. The answer is moved into the closure, and each call returns
// a copy, so the command can be repeated.
CommandBody fixed_answer(nlohmann::json answer)
{
    return [answer = std::move(answer)](CommandCall&) -> CommandResult { return answer; };
}

} // namespace

// The argument helpers such as text, u32 and json come from the arg namespace, so json("payload")
// declares an argument here and does not build a JSON value.
void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "shell";

    table.add({ "ping", CommandKind::Sync, OWNER, {}, fixed_answer("pong") });
    table.add({ "desktop_e2e_runtime_active", CommandKind::Sync, OWNER, {}, fixed_answer(false) });
    table.add({ "template_dependency_sync_guard_version", CommandKind::Sync, OWNER, {},
        fixed_answer(TEMPLATE_DEPENDENCY_SYNC_GUARD_VERSION) });
    // The names "phase" and "payload" are the ones renderer_startup_diagnostic asks its call for.
    table.add({ "renderer_startup_diagnostic", CommandKind::Sync, OWNER, { text("phase"), json("payload") },
        renderer_startup_diagnostic });
    table.add({ "refresh_macos_window_shadow", CommandKind::Sync, OWNER, { app_handle() }, refresh_macos_window_shadow });
    table.add({ "stop_process", CommandKind::Sync, OWNER, { u32("pid") }, stop_process });
    // The body uses only count and tooltip from its arguments and takes the tray from the states.
    table.add({ "set_task_notification_badge", CommandKind::Sync, OWNER, { app_handle(), u32("count"), text("tooltip") },
        set_task_notification_badge });
    table.add({ "append_log", CommandKind::Sync, OWNER, { record("entry", records::LOG_INPUT) }, log_commands::append_log });
    table.add({ "append_logs", CommandKind::Sync, OWNER, { record_list("entries", records::LOG_INPUT) },
        log_commands::append_logs });
    // The limit is declared optional here and for the zip command below, matching the
    // std::optional limit of the functions in recent_logs.
    table.add({ "get_recent_runtime_logs", CommandKind::Sync, OWNER, { u64("limit").opt() },
        log_commands::get_recent_runtime_logs });
    table.add({ "create_recent_logs_zip", CommandKind::Sync, OWNER, { u64("limit").opt() },
        log_commands::create_recent_logs_zip });
    table.add({ "get_log_paths", CommandKind::Sync, OWNER, {}, log_commands::get_log_paths });
    // Runs with BodyThread::Worker, as do the three path commands at the end; the other entries
    // leave that field at its default.
    table.add({ "open_log_folder", CommandKind::Sync, OWNER, {}, log_commands::open_log_folder, BodyThread::Worker });
    table.add({ "get_runtime_log_config", CommandKind::Sync, OWNER, {}, log_commands::get_runtime_log_config });
    table.add({ "set_runtime_log_config", CommandKind::Sync, OWNER, { boolean("logToFile"), texts("logLevels") },
        log_commands::set_runtime_log_config });
    // Both opening commands pass the path on as text, without any check of their own in the bodies
    // above.
    table.add({ "open_path", CommandKind::Sync, OWNER, { text("path") }, open_path, BodyThread::Worker });
    table.add({ "open_path_with", CommandKind::Sync, OWNER, { text("path"), text("optionId") }, open_path_with, BodyThread::Worker });
    table.add({ "list_open_with_options", CommandKind::Sync, OWNER, { text("path") }, list_open_with_options, BodyThread::Worker });
}

} // namespace app::shell_commands
