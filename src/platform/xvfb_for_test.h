#pragma once

// An Xvfb of the test's own, started before any thread, on a display
// number of its own that the test process's DISPLAY names.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

extern char** environ;

namespace platform::testing {

class TestXvfb {
public:
    // `screen` as Xvfb's -screen takes it ("1400x1000x24"). Without Xvfb
    // DISPLAY stays as it was.
    explicit TestXvfb(std::string const& screen)
    {
        // A random number far above the ones Xvfb -displayfd hands out from
        // 0 up: once a test ends its server (a server gone is a case too),
        // no other test's server takes the number while it still names it.
        std::random_device random;
        std::uniform_int_distribution<int> numbers(1000, 30000);
        for (int attempt = 0; attempt < 20 && m_pid == 0; ++attempt) {
            std::string const number = std::to_string(numbers(random));
            if (start(":" + number, screen) == number)
                setenv("DISPLAY", (":" + number).c_str(), 1);
            else
                stop();
        }
    }

    ~TestXvfb() { stop(); }

    TestXvfb(TestXvfb const&) = delete;
    TestXvfb& operator=(TestXvfb const&) = delete;

    // Ends the server now; DISPLAY keeps naming it.
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }

private:
    // The number the server writes once it listens; empty when it could not
    // start (the number taken, or no Xvfb).
    std::string start(std::string const& display, std::string const& screen)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return {};
        std::string fd = std::to_string(fds[1]);
        char const* argv[] = {"Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
            "-nolisten", "tcp", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        int spawned = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0)
            m_pid = 0;
        // Read to the newline: Xvfb ends if the pipe closes before it is written.
        std::string number;
        char c;
        while (spawned == 0) {
            ssize_t got = read(fds[0], &c, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        return number;
    }

    pid_t m_pid = 0;
};

} // namespace platform::testing
