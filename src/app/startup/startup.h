#pragma once

// The process entry's fixed start-up order: the application context on a
// thread with an 8 MiB stack, the housekeeping, the shell assembled and
// built, then the shell's event loop for the rest of the process's life.
//
// A fatal start-up failure writes one line to stderr and ends the process
// with status 101. For tests, ORVEX_TEST_FAIL_STARTUP (read once, at start)
// forces one: "context-thread" (the thread cannot be created), "context"
// (building the context fails), "build" (building the application fails),
// "tray" (the setup step cannot create the tray) or "indicator-thread" (the
// click-indicator build's thread cannot be created). With
// ORVEX_TEST_WITHHOLD_RENDERER_READY=1 the front-end's ready reports are
// dropped, so the readiness watchdog acts.

namespace startup {

inline constexpr int FATAL_EXIT_STATUS = 101;

struct Options {
    // --automation: the first window is created for a WebKitWebDriver
    // session, and the application quits when the driver closes it.
    bool automation = false;
};

Options parse_options(int argc, char** argv);

// Does not return: the process ends with the application's exit status.
[[noreturn]] void run_application(Options const& options);

} // namespace startup
