/*
 * Holds the fixed table of retired page commands and refuses them. A caller first looks a name up
 * with find_disabled_command; an empty result means the command is not retired, and a found entry
 * goes to refuse_disabled_command, which passes its domain, method and reason to the legacy bridge
 * and returns the bridge's text.
 */
#include "gateway_commands/disabled_commands.h"

#include "gateway_commands/legacy_bridges.h"

#include <algorithm>
#include <array>

namespace gateway_commands {

namespace {

constexpr std::string_view JOBS_REASON = "Jobs runtime is disabled until a Gateway scheduler/job plan is implemented.";

// Keep the count in step with the rows: too many rows do not compile, but too few leave blank
// entries, and an empty command name would then match one. The views point at literals, so copies
// of an entry stay valid for the whole run.
constexpr std::array<DisabledCommand, 9> DISABLED_COMMANDS = { {
    { "list_jobs", "jobs", "listJobs", JOBS_REASON },
    { "create_job", "jobs", "createJob", JOBS_REASON },
    { "delete_job", "jobs", "deleteJob", JOBS_REASON },
    { "toggle_job", "jobs", "toggleJob", JOBS_REASON },
    { "suggest_tour_tasks", "workspace-suggestions", "suggestTourTasks",
        "Tour task suggestions are disabled until a Gateway suggestions plan is implemented." },
    { "arm_deep_suggest", "workspace-suggestions", "armDeepSuggest",
        "Deep workspace suggestions are disabled until a Gateway suggestions plan is implemented." },
    { "select_workspace_folders", "workspace-scan", "selectWorkspaceFolders",
        "Workspace folder selection is disabled until a Gateway privacy and workspace scan plan is implemented." },
    { "install_git", "git-worktree", "installGit",
        "Git installation is disabled until a Gateway dependency policy plan is implemented." },
    { "python_runtime_warmup", "python-runtime-status", "pythonRuntimeWarmup",
        "Python runtime warmup legacy command is disabled; use runtime.deps.ensure with an explicit Python lane plan." },
} };

} // namespace

std::optional<DisabledCommand> find_disabled_command(std::string_view command)
{
    // Compares the command field alone, by exact and case-sensitive match; the first matching row
    // wins.
    auto const found = std::ranges::find(DISABLED_COMMANDS, command, &DisabledCommand::command);
    if (found == DISABLED_COMMANDS.end())
        return std::nullopt;
    return *found;
}

std::string refuse_disabled_command(gateway_runtime::GatewayRuntimeState& state, DisabledCommand const& entry)
{
    return dispatch_disabled_legacy_bridge(state, std::string(entry.domain), std::string(entry.legacy_method),
        std::string(entry.reason));
}

} // namespace gateway_commands
