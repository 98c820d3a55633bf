#pragma once

// The install's host as this process has it: the per-user private temporary
// folder, HOME, the running executable, the host runner for hdiutil, and on
// this desktop the helper program standing in for ditto, hdiutil and open,
// copied beside the script so that the copy over the bundle never replaces
// the program the script runs.

#include "updates/install_update.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace updates {

inline constexpr std::string_view UPDATE_HELPER_PROGRAM = "orvex-update-helper";

// "<script's name without .sh>-helper" beside the script, a copy of
// `helper` with mode 0755, and the tools that name it.
std::expected<ScriptTools, std::string> copy_helper_beside(file_io::Fs& fs, std::filesystem::path const& helper,
    std::filesystem::path const& script);

// A test build reads "/Applications" from ORVEX_TEST_APPLICATIONS_DIR when set.
std::expected<InstallHost, std::string> process_install_host(std::function<void(int)> exit_app);

} // namespace updates
