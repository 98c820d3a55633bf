/*
 * Connects the update commands to the updates service and to a restart of the app. Each body reads
 * its optional arguments, calls the service and answers JSON, null or a failure text; the bodies
 * keep no state of their own. Download progress is held by the service, which is why one command
 * can read it while another does the work. The install commands hand the service a function that
 * ends this app, and register_commands binds names, inputs and threads to the bodies.
 */
#include "app/dispatch/command_groups.h"

#include "shell_handle/app_handle.h"
#include "app/dispatch/command_call.h"
#include "fs/fs.h"
#include "fs/private_temp_dir.h"
#include "runtime/child_process.h"
#include "updates/check_resolution.h"
#include "updates/install_host.h"
#include "updates/install_macos.h"
#include "updates/prefetch.h"

#include <unistd.h>

#include <cstdlib>


namespace app::update_commands {

namespace {
namespace bodies {

// Tests the pointer and not the text, so an empty string that find returns is passed on as a value
// and not turned into nullopt.
std::optional<std::string> optional_argument(CommandCall& call, std::string_view key)
{
    if (std::string* value = call.find<std::string>(key))
        return *value;
    return std::nullopt;
}

// Serializes here because an ordered_json keeps its insertion order, while a plain json would sort
// the keys. The replace handler writes U+FFFD for invalid UTF-8, where the default handler would
// throw.
SerializedJson ordered_answer(nlohmann::ordered_json const& value)
{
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
    // The place is settled first, so a failure to find one is answered before any fetch is tried.
    auto place = updates::update_download_place();
    if (!place)
        return fail_text(std::move(place.error()));
    auto path = updates::prefetch_update_artifact_impl(*place);
    if (!path)
        return fail_text(std::move(path.error()));
    return nlohmann::json(nullptr);
}

CommandResult prefetch_update_artifact_async(CommandCall&)
{
    // Wraps whatever the service returns for the request; the outcome of the fetch itself is not
    // reported by this body.
    return nlohmann::json(updates::prefetch_update_artifact_async());
}

CommandResult get_update_download_progress(CommandCall&)
{
    return ordered_answer(updates::progress_json(updates::get_update_download_progress()));
}

// Captures the shared app handle and not the call, so the function stays usable after the call has
// ended. The asynchronous install depends on that.
std::function<void(int)> exit_of(CommandCall& call)
{
    return [app = call.shared_app()](int status) { app->exit(status); };
}

CommandResult install_update_and_restart(CommandCall& call)
{
    auto host = updates::process_install_host(exit_of(call));
    if (!host) {
        // The installer has not run yet at this point, so the error phase is set here. Readers of
        // the progress then see the failure as well as the caller.
        updates::set_update_download_progress(updates::PHASE_ERROR, 0, std::nullopt, 0);
        return fail_text(std::move(host.error()));
    }
    if (auto installed = updates::install_update_and_restart(*host, optional_argument(call, "artifactPath")); !installed)
        return fail_text(std::move(installed.error()));
    return nlohmann::json(nullptr);
}

CommandResult install_update_and_restart_async(CommandCall& call)
{
    // Passes a way to build the host instead of a finished one, so building it, and any failure in
    // that, is left to the service. The artifact path is copied out now, while the call still
    // exists.
    return nlohmann::json(updates::install_update_and_restart_async(
        [exit_app = exit_of(call)] { return updates::process_install_host(exit_app); }, optional_argument(call, "artifactPath")));
}

CommandResult consume_update_failure_notice(CommandCall&)
{
    // May be null when HOME is unset, and a path must not be built from a null pointer, hence the
    // optional below.
    char const* home = std::getenv("HOME");
    // The private folder the script was told; a shared one may hold anyone's.
    auto const temporary = file_io::per_user_temp_dir();
    auto& fs = file_io::default_fs();
    auto const path = updates::update_failure_status_path_current(fs,
        home ? std::optional<std::filesystem::path>(home) : std::nullopt,
        temporary ? std::optional(*temporary) : std::nullopt, ::getpid());
    // Having no status path is not an error: the answer is null, the same as having nothing to
    // tell.
    if (!path)
        return nlohmann::json(nullptr);
    return updates::consume_update_failure_notice(fs, *path);
}

// A new process of this executable, left to run, and this one asked to end.
CommandResult restart_app(CommandCall& call)
{
    std::error_code error;
    // The link in /proc names the file this process runs from. The error_code overload reports a
    // failure as a value, so it can become the answer instead of an exception.
    auto const executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail_text("resolve current executable failed: " + error.message());
    // argv holds the executable alone, so the arguments this process was started with are not
    // handed on.
    auto child = runtime::Child::spawn({ .argv = { executable.string() } });
    if (!child)
        return fail_text("spawn restart process failed: " + child.error().message());
    // The child is reaped in the background so that this body need not wait for it.
    child->reap_in_background();
    // Asked for only after the spawn succeeded: the returns above leave this app running when no
    // successor could be started.
    call.app().exit(0);
    return nlohmann::json(nullptr);
}

} // namespace bodies
} // namespace

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "updates";

    // This command and the plain prefetch do their work inside the call, so both are put on a
    // worker. Rows that name no thread take the table's default.
    table.add({ "check_for_update", CommandKind::Sync, OWNER, {
        text("baseUrl").opt(), text("flavor").opt(), text("authToken").opt(), text("currentVersion").opt()
    }, bodies::check_for_update, BodyThread::Worker });
    table.add({ "prefetch_update_artifact", CommandKind::Sync, OWNER, { }, bodies::prefetch_update_artifact, BodyThread::Worker });
    table.add({ "prefetch_update_artifact_async", CommandKind::Sync, OWNER, { }, bodies::prefetch_update_artifact_async });
    table.add({ "get_update_download_progress", CommandKind::Sync, OWNER, { }, bodies::get_update_download_progress });
    table.add({ "install_update_and_restart", CommandKind::Sync, OWNER, { app_handle(), text("artifactPath").opt() },
        bodies::install_update_and_restart });
    table.add({ "install_update_and_restart_async", CommandKind::Sync, OWNER, {
        app_handle(), text("artifactPath").opt()
    }, bodies::install_update_and_restart_async });
    table.add({ "restart_app", CommandKind::Sync, OWNER, { app_handle() }, bodies::restart_app });
    table.add({ "consume_update_failure_notice", CommandKind::Sync, OWNER, { }, bodies::consume_update_failure_notice });
}

} // namespace app::update_commands
