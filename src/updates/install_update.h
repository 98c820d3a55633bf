#pragma once

// The install of a release's disk image: the artifact chosen (the page's,
// else the latest metadata's) and checked against the metadata's digests,
// the image attached, the target chosen, the upgrade script written and
// started, and the application asked to exit. Everything outside the
// process goes through the host, so tests run it in their own tree.
// Blocking, on the caller's thread; phases go to the shared record.

#include "fs/fs.h"
#include "updates/download_artifact.h"
#include "updates/install_macos.h"
#include "updates/release_metadata.h"
#include "updates/update_cache.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

inline constexpr std::string_view RUNNING_VERSION = "3.14.0";

// Crash points of the install: the image is attached; the script is
// written, not yet started.
inline constexpr std::string_view CRASH_INSTALL_MOUNTED = "update.install.mounted";
inline constexpr std::string_view CRASH_INSTALL_SCRIPT_WRITTEN = "update.install.script_written";

struct InstallHost {
    DownloadPlace place;
    // The per-user private temporary directory: mount point, script, its
    // log and the helper's copy, each made fresh by the install.
    std::filesystem::path temporary_dir;
    std::filesystem::path applications_dir { APPLICATIONS_DIR };
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> executable;
    pid_t pid = 0;
    // A tool command line run to its end: whether it exited with success,
    // or why it could not be started.
    std::function<std::expected<bool, std::string>(std::vector<std::string> const& argv)> run_tool;
    // The script's tools, made ready beside the script.
    std::function<std::expected<ScriptTools, std::string>(std::filesystem::path const& script)> script_tools;
    // Started with the application's streams and left to run.
    std::function<std::expected<void, std::string>(std::vector<std::string> const& argv)> launch;
    std::function<void(int status)> exit_app;
};

// SHA-256, else MD5, else size; nothing known passes. Error "installer
// digest mismatch: expected=<…> actual=<…>", or the read's own text.
std::expected<void, std::string> check_installer(file_io::Fs& fs, std::filesystem::path const& image,
    ArtifactExpectations const& expected);

// The first artifact's MD5, size and SHA-256 (blank texts none).
ArtifactExpectations first_artifact_expectations(LocalReleaseArtifact const& artifact);

// The disk-image part: phase "installing" through the exit. A failure after
// the attach detaches the image again.
std::expected<void, std::string> install_dmg_and_restart(InstallHost const& host, std::filesystem::path const& image,
    std::string const& expected_version, UpdateSeam const& seam = real_update_seam());

// The whole install; on success the script runs and the exit is asked for.
std::expected<void, std::string> install_update_and_restart_impl(InstallHost const& host,
    std::optional<std::string> const& artifact_path, UpdateSeam const& seam = real_update_seam());

// Phase "idle", then the install on this thread; a failure sets "error".
std::expected<void, std::string> install_update_and_restart(InstallHost const& host,
    std::optional<std::string> const& artifact_path, UpdateSeam const& seam = real_update_seam());

// False while a job is queued, downloading or installing; otherwise
// "queued" under the same hold, a detached thread running the install
// ("error" when it fails), and true.
bool install_update_and_restart_async(std::function<std::expected<InstallHost, std::string>()> host,
    std::optional<std::string> artifact_path);

} // namespace updates
