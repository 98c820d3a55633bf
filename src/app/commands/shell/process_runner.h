#pragma once

// Running a short-lived program by argument vector (found through the search
// path, no shell) and waiting for it. Its output is discarded.

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace app {

// The program's exit status (128 + signal when a signal ended it), or the
// system's error text when it could not be started.
using ProgramRunner = std::function<std::expected<int, std::string>(const std::vector<std::string>& argv)>;

std::expected<int, std::string> run_program(const std::vector<std::string>& argv);

} // namespace app
