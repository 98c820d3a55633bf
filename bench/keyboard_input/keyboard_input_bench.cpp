// get_keyboard_input_status calls per second beside a floor in the same run:
// two posix_spawn and wait of `true`, the least two tool runs can cost. The
// check runs on the main thread, so it should stay near that (aim: at least
// 0.7 of the floor). Needs an X display; without DISPLAY it starts Xvfb.

#include "keyboard_input/keyboard_input.h"
#include "open_paths/text_input_sources.h"
#include "platform/xkb_layout.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

extern char** environ;

namespace {

double calls_per_second(int calls, std::function<bool()> const& call)
{
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        if (!call())
            return 0;
    return calls / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool run_true()
{
    char const* argv[] = { "true", nullptr };
    pid_t pid = 0;
    if (posix_spawnp(&pid, "true", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Xvfb on a display it picks (-displayfd); none when DISPLAY is already set.
// -noreset: a server whose last client leaves resets and rebuilds its
// keymap, which each call's short connection would otherwise pay for.
pid_t start_xvfb()
{
    if (std::getenv("DISPLAY"))
        return 0;
    int fds[2];
    if (::pipe(fds) != 0)
        return 0;
    std::string const fd = std::to_string(fds[1]);
    char const* argv[] = { "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", nullptr };
    pid_t pid = 0;
    if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return 0;
    ::close(fds[1]);
    char number[16] = {};
    ssize_t const got = ::read(fds[0], number, sizeof number - 1);
    ::close(fds[0]);
    if (got <= 0)
        return pid;
    std::string display = ":" + std::string(number, static_cast<std::size_t>(got));
    while (!display.empty() && (display.back() == '\n'))
        display.pop_back();
    ::setenv("DISPLAY", display.c_str(), 1); // single-threaded here
    return pid;
}

} // namespace

int main(int argc, char** argv)
{
    int const calls = argc > 1 ? std::atoi(argv[1]) : 300;
    pid_t const xvfb = start_xvfb();
    open_paths::set_keyboard_layout_reader(platform::read_xkb_layout);
    auto& runner = open_paths::host_runner();
    auto const first = keyboard_input::get_keyboard_input_status(runner);
    std::printf("source %s, isEnglish %s\n", first.source_id.c_str(), first.is_english ? "true" : "false");

    calls_per_second(20, [&] { return run_true() && run_true(); });
    double const floor = calls_per_second(calls, [] { return run_true() && run_true(); });
    double const ours = calls_per_second(calls, [&] {
        keyboard_input::get_keyboard_input_status(runner);
        return true;
    });
    std::printf("get_keyboard_input_status %8.0f calls/s, floor (two spawns of true) %8.0f calls/s, ratio %.2f (aim >= 0.7)\n",
        ours, floor, ours / floor);
    if (xvfb > 0) {
        ::kill(xvfb, SIGTERM);
        ::waitpid(xvfb, nullptr, 0);
    }
    return first.source_id == "unknown" ? 1 : 0;
}
