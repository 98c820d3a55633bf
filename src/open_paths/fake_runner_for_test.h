#pragma once

// A runner that records every command line and answers from a script, so a
// test can fail chosen steps and see which steps ran.

#include "open_paths/runner.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace open_paths::testing {

struct Call {
    bool waited;
    std::vector<std::string> argv;
    AddedEnvironment environment {};

    bool operator==(Call const&) const = default;
};

inline Call waited(std::vector<std::string> argv, AddedEnvironment environment = {})
{
    return { true, std::move(argv), std::move(environment) };
}

inline Call started(std::vector<std::string> argv)
{
    return { false, std::move(argv) };
}

inline CommandOutput exited(int code, std::string standard_error = {}, std::string standard_output = {})
{
    return { .exit_code = code, .standard_output = std::move(standard_output), .standard_error = std::move(standard_error) };
}

class FakeRunner final : public Runner {
public:
    using Runner::run;
    std::expected<CommandOutput, std::string> run(std::vector<std::string> const& argv,
        AddedEnvironment const& environment) override
    {
        calls.push_back(waited(argv, environment));
        auto const answer = answers.find(argv);
        return answer == answers.end() ? exited(0) : answer->second;
    }

    std::expected<void, std::string> start(std::vector<std::string> const& argv) override
    {
        calls.push_back(started(argv));
        if (start_error)
            return std::unexpected(*start_error);
        return {};
    }

    bool application_exists(std::string const& app_path) override { return installed.contains(app_path); }

    // Waited command lines not listed here exit with 0 and print nothing.
    std::map<std::vector<std::string>, std::expected<CommandOutput, std::string>> answers;
    std::optional<std::string> start_error;
    std::set<std::string> installed;
    std::vector<Call> calls;
};

} // namespace open_paths::testing
