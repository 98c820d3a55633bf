#pragma once

// Asking a process to terminate, as "stop_process" and the exit handling do:
// `kill -TERM <pid>`, reported only on standard error.

#include <cstdint>
#include <string>
#include <vector>

#include "app/commands/shell/process_runner.h"

namespace app {

// {"kill", "-TERM", "<pid>"}.
std::vector<std::string> kill_command_line(std::uint32_t pid);

// Refuses, with a warning and without running anything, the ids that would
// not name one other process: 0 (our own process group), ids beyond the
// positive pid range (kill reads them as negative: groups, or every process)
// and this process's own id.
void kill_pid(std::uint32_t pid, const ProgramRunner& run = run_program);

} // namespace app
