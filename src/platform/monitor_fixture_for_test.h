/*
 * Starts a helper process with the monitors as its arguments and keeps its stdin open for as long
 * as the object lives. The constructor blocks until the helper has printed a line, and ready()
 * tells whether that line was "ready"; the destructor closes stdin and waits for the helper to
 * exit.
 */
#pragma once

// Runs randr_monitor_fixture on the test's display: the monitors exist from
// construction until destruction.

#include "runtime/child_process.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

class MonitorFixture {
public:
    // `program` is the fixture's path; monitors as NAME:X:Y:WIDTH:HEIGHT.
    MonitorFixture(std::string program, std::vector<std::string> const& monitors)
    {
        runtime::Command command { .argv = { std::move(program) } };
        command.argv.insert(command.argv.end(), monitors.begin(), monitors.end());
        command.stdin_mode = runtime::Stdio::Pipe;
        command.stdout_mode = runtime::Stdio::Pipe;
        auto child = runtime::Child::spawn(command);
        // A failed spawn leaves both optionals empty and ready() false, which the destructor
        // allows for.
        if (!child)
            return;
        m_child.emplace(std::move(*child));
        m_stdin = m_child->take_stdin();
        auto out = m_child->take_stdout();
        std::string line;
        char c;
        // Stops at the newline, at end of file or on a read error, so a helper that dies early
        // yields a partial line and ready() stays false.
        while (out && ::read(out->get(), &c, 1) == 1 && c != '\n')
            line += c;
        m_ready = line == "ready";
    }

    ~MonitorFixture()
    {
        if (m_stdin)
            m_stdin->close();
        if (m_child)
            (void)m_child->wait();
    }

    MonitorFixture(MonitorFixture const&) = delete;
    MonitorFixture& operator=(MonitorFixture const&) = delete;

    bool ready() const { return m_ready; }

private:
    std::optional<runtime::Child> m_child;
    std::optional<runtime::PipeWriter> m_stdin;
    bool m_ready = false;
};

} // namespace platform::testing
