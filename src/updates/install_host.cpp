/*
 * Gathers what an installation needs from the running process: folders, its own path and pid, and
 * functions to run tools, prepare the script's tools, launch and exit. `process_install_host`
 * resolves the download place and the temporary directory first and fails if either is missing.
 * The rest is stored as values or as functions that run later, when the installer calls them.
 */
#include "updates/install_host.h"

#include "fs/crash_safe_write.h"
#include "fs/private_temp_dir.h"
#include "open_paths/command_lines.h"
#include "open_paths/runner.h"
#include "runtime/child_process.h"
#include "updates/prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace updates {

namespace {

std::filesystem::path applications_dir()
{
#if ORVEX_TEST_SEAMS
    if (char const* dir = std::getenv("ORVEX_TEST_APPLICATIONS_DIR"); dir && *dir)
        return dir;
#endif
    return std::filesystem::path(APPLICATIONS_DIR);
}

// None where the link can't be read, for example on a system without /proc.
std::optional<std::filesystem::path> running_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return path;
}

// An error means the tool could not be run; false means that it ran and did not succeed.
std::expected<bool, std::string> run_host_tool(std::vector<std::string> const& argv)
{
    auto ran = open_paths::host_runner().run(argv);
    if (!ran)
        return std::unexpected(std::move(ran.error()));
    return ran->succeeded();
}

// Returns once the child has started. It is reaped in the background, so it leaves no zombie while
// this process lives.
std::expected<void, std::string> launch_inheriting(std::vector<std::string> const& argv)
{
    auto child = runtime::Child::spawn({ .argv = argv });
    if (!child)
        return std::unexpected(child.error().message());
    child->reap_in_background();
    return {};
}

} // namespace

// The copy is named after the script: "install.sh" gets "install-helper" in the same directory. An
// older copy is replaced.
std::expected<ScriptTools, std::string> copy_helper_beside(file_io::Fs& fs, std::filesystem::path const& helper,
    std::filesystem::path const& script)
{
    auto program = fs.read_file(helper);
    if (!program)
        return std::unexpected(program.error().message);
    auto const copy = script.parent_path() / (script.stem().string() + "-helper");
    if (auto written = file_io::write_file_crash_safe(fs, copy, *program, file_io::IfExists::Replace); !written)
        return std::unexpected(written.error().message);
    auto fd = fs.open(copy, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    // The mode is set through a descriptor opened without following links, so it can't land on a
    // file that a link at this name points to.
    if (!fd)
        return std::unexpected(fd.error().message);
    auto moded = fs.fchmod(*fd, 0755);
    (void)fs.close(*fd);
    if (!moded)
        return std::unexpected(moded.error().message);
    return helper_script_tools(copy);
}

std::expected<InstallHost, std::string> process_install_host(std::function<void(int)> exit_app)
{
    auto place = update_download_place();
    if (!place)
        return std::unexpected(std::move(place.error()));
    auto temporary = file_io::per_user_temp_dir();
    if (!temporary)
        return std::unexpected("resolve temporary directory failed: " + temporary.error());
    char const* home = std::getenv("HOME");
    auto const executable = running_executable();
    pid_t const pid = ::getpid();
    // HOME may be unset, and a path must not be built from a null pointer, hence the optional.
    return InstallHost {
        .place = *place,
        .temporary_dir = std::move(*temporary),
        .applications_dir = applications_dir(),
        .home = home ? std::optional<std::filesystem::path>(home) : std::nullopt,
        .executable = executable,
        .pid = pid,
        .run_tool = run_host_tool,
        .script_tools = [executable, &fs = place->fs](std::filesystem::path const& script)
            -> std::expected<ScriptTools, std::string> {
#if defined(__APPLE__)
            return macos_script_tools();
#else
            // A missing executable path is reported here, when the tools are asked for, and does
            // not stop the host from being built.
            if (!executable)
                return std::unexpected(std::string("no running executable to find the update helper beside"));
            return copy_helper_beside(fs, executable->parent_path() / UPDATE_HELPER_PROGRAM, script);
#endif
        },
        .launch = launch_inheriting,
        .exit_app = std::move(exit_app),
    };
}

} // namespace updates
