#pragma once

// The install's own pieces that need no disk image: the upgrade script's
// text, where the new bundle may go, where a failed upgrade leaves its
// notice, and the notice read once at the next start.

#include "fs/fs.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

inline constexpr std::string_view COPY_FAILED_MESSAGE = "ditto copy failed; target may be read-only or permission denied";
inline constexpr std::string_view LOG_FAILED_MESSAGE = "upgrade log cannot be opened; the update was not installed";
inline constexpr std::string_view APPLICATIONS_DIR = "/Applications";
inline constexpr std::string_view TRANSLOCATION_MARK = "/AppTranslocation/";
inline constexpr off_t MAX_FAILURE_NOTICE_BYTES = 1 << 20;

// The text in single quotes, each ' inside as '"'"'; '' for the empty text.
std::string shell_escape(std::string_view text);

// The command each of the script's three system tools is run with, before
// its arguments, as shell text.
struct ScriptTools {
    std::string ditto;
    std::string hdiutil;
    std::string open;
};

// /usr/bin/ditto, /usr/bin/hdiutil, /usr/bin/open.
ScriptTools macos_script_tools();
// The helper program, quoted, with the tool's name as its first argument.
ScriptTools helper_script_tools(std::filesystem::path const& helper);

struct UpgradeScriptInputs {
    pid_t app_pid = 0;
    std::string source_app;
    std::string target_app;
    std::string mount_point;
    std::string log_file;
    std::string failure_status;
    std::string dmg_path;
    std::string current_version;
    std::string expected_version;
    // Started again after a failed copy, so that its page reads the notice.
    std::string running_app;
};

// The notice's line up to the value of `createdAtMs`, which the script
// adds when it writes it: {"message",…,"targetApp",…,"createdAtMs":
std::string failure_notice_prefix(UpgradeScriptInputs const& inputs, std::string_view message = COPY_FAILED_MESSAGE);

// The bash script that waits for the application to end (120 checks a
// second apart), copies the new bundle over the target, detaches the image,
// and opens the new bundle, or on a failed copy writes the notice, starts
// the running bundle again and exits with 1; everything it prints goes to
// the log. A log it cannot open (set -e would end it silently there) leaves
// the notice with LOG_FAILED_MESSAGE the same way, after the image is
// detached, and nothing is copied.
std::string compose_upgrade_script(UpgradeScriptInputs const& inputs, ScriptTools const& tools);

// The executable itself or its nearest ancestor that is a bundle.
std::optional<std::filesystem::path> find_current_app_bundle(std::optional<std::filesystem::path> const& executable);

// The running bundle unless it runs translocated, then the bundle's name
// under `applications`, then under `home`/Applications when there is a home.
std::vector<std::filesystem::path> install_target_candidates(std::filesystem::path const& current_bundle,
    std::filesystem::path const& applications, std::optional<std::filesystem::path> const& home);

// The candidate's parent made (0777, with its parents) and proven writable
// by creating and deleting "~orvex_perm_test_<pid>.tmp" in it.
bool ensure_writable_parent(file_io::Fs& fs, std::filesystem::path const& candidate, pid_t pid);

// "$HOME/.orvex/update-failure.json" when that folder can be made and
// written, else "orvex-update-failure.json" in `temporary` (the private
// temporary folder); none without either.
std::optional<std::filesystem::path> update_failure_status_path_current(file_io::Fs& fs,
    std::optional<std::filesystem::path> const& home, std::optional<std::filesystem::path> const& temporary, pid_t pid);

// The notice, once: read as UTF-8 (else null), deleted, then answered as
// the JSON document it holds, whatever its shape, or null when it is none.
nlohmann::json consume_update_failure_notice(file_io::Fs& fs, std::filesystem::path const& path);

} // namespace updates
