#pragma once

// Running a child process for the host runner: either to its end with both
// output streams collected, or started and left to run.

#include "open_paths/runner.h"

#include "runtime/child_process.h"
#include "runtime/clock.h"

#include <expected>
#include <optional>
#include <string>

namespace open_paths {

// Runs the command with its standard input on /dev/null until it ends and
// both streams are closed. With a limit, a command still running when it
// passes is killed and the run fails ("timed out after <ms> ms"). Error: the
// system's text.
std::expected<CommandOutput, std::string> run_to_end(runtime::Command command,
    std::optional<runtime::Duration> limit = std::nullopt);

// Starts the command with its standard streams on /dev/null; a thread of its
// own reaps it when it ends. Error: the system's text.
std::expected<void, std::string> start_detached(runtime::Command command);

} // namespace open_paths
