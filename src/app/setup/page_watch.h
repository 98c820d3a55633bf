#pragma once

// Makes the page's start-up visible: every page load of every window is
// written to stderr and logged, and each finished load starts a watchdog
// that, when no page has reported a ready phase 7 s later, logs the timeout
// and runs a probe in that page which reports what the page looks like and
// marks the window title.

#include "shell_handle/app_handle.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace setup {

inline constexpr auto RENDERER_READY_WAIT = std::chrono::seconds(7);

// Runs `work` once `wait` has passed, without holding up the caller.
using ReadyTimer = std::function<void(std::chrono::milliseconds wait, std::function<void()> work)>;

// A task that sleeps through the wait, then works.
ReadyTimer task_timer();

// "window=<label> url=<url> event=Started|Finished".
std::string page_load_message(std::string_view window_label, std::string_view url, bool finished);

// The page-load hook; must not block, so a finished load hands its watchdog
// to the timer with RENDERER_READY_WAIT.
void on_page_load(std::shared_ptr<app::AppHandle> app, std::string_view window_label, std::string_view url,
    bool finished, ReadyTimer const& timer = task_timer());

// The watchdog's check once the wait is over: logs the timeout and probes
// the page unless a page has reported a ready phase.
void check_renderer_ready(app::AppHandle& app, std::string const& window_label);

// Reports the page's state as "renderer.native_timeout_direct_probe" when the
// bridge is there, and always sets the title to
// "Orvex [diag scripts=<count> init=yes|no]".
std::string_view renderer_probe_script();

} // namespace setup
