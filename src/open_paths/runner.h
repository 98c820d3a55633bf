#pragma once

// The seam between the code that speaks in macOS command lines ("open",
// "open -a", "osascript ...", "defaults read ...") and the host that carries
// them out. Tests put a fake behind it; on Linux the host runner maps each
// command line onto the desktop's own tools (linux_runner.h).

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace open_paths {

// How a waited command ended, with everything it wrote.
// Variables added to the command's environment, as NAME and value.
using AddedEnvironment = std::vector<std::pair<std::string, std::string>>;

struct CommandOutput {
    std::optional<int> exit_code; // none when a signal ended it
    std::optional<int> signal;
    std::string standard_output;
    std::string standard_error;

    bool succeeded() const { return exit_code == 0; }
    // The exit code ("1"), or the signal that ended it ("signal 9").
    std::string status_text() const;
};

class Runner {
public:
    virtual ~Runner() = default;

    // Runs a command line to its end, collecting both output streams; no
    // time limit. Error: the system's text when it cannot be started or
    // waited for.
    std::expected<CommandOutput, std::string> run(std::vector<std::string> const& argv) { return run(argv, {}); }
    virtual std::expected<CommandOutput, std::string> run(std::vector<std::string> const& argv,
        AddedEnvironment const& environment) = 0;

    // Starts a command line and returns once it runs; nobody looks at how it
    // ends. Error: the system's text when it cannot be started.
    virtual std::expected<void, std::string> start(std::vector<std::string> const& argv) = 0;

    // True when the application at `app_path` (an application bundle path)
    // is installed.
    virtual bool application_exists(std::string const& app_path) = 0;
};

// The runner for this host. Thread-safe; lives as long as the process.
Runner& host_runner();

} // namespace open_paths
