/*
 * Moves the main window between shown and hidden in answer to the tray, window events and global
 * shortcuts. A close request hides the window unless the exit flag is set, which the quit item
 * does before asking for the exit. Showing and hiding also change the tray item's text, with the
 * tray looked up among the managed states. An exit event kills the Gateway's process if one is
 * known, and a plain Escape either cancels a running screenshot capture or goes out as an event.
 */
#include "app/setup/windows_tray.h"

#include "app/commands/shell/kill_pid.h"
#include "app/dispatch/task_pool.h"
#include "gateway/runtime/state.h"
#include "logging/log.h"
#include "screenshot_capture/screenshot_capture_manager.h"
#include "screenshot_capture/screenshot_trace.h"
#include "screenshot_capture/session_commands.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

namespace app {

bool ExitOnCloseState::exit_on_close() const
{
    std::lock_guard lock(m_mutex);
    return m_exit_on_close;
}

void ExitOnCloseState::set_exit_on_close()
{
    std::lock_guard lock(m_mutex);
    m_exit_on_close = true;
}

} // namespace app

namespace windows_tray {

namespace {

constexpr std::string_view COMPONENT = "desktop-app";

void set_toggle_text(app::ManagedStates const& states, std::string_view text)
{
    // No tray is registered while setup is still creating it, or after that failed; the change is
    // then skipped.
    if (auto tray = states.get<app::TrayState>())
        (void)tray->set_toggle_text(text);
}

void log_info(std::string_view event, std::string const& message)
{
    logging::log_with_level(logging::NativeLevel::Info, COMPONENT, event, message);
}

} // namespace

std::string_view initial_toggle_text(app::AppHandle& app)
{
    // Only a definite "not visible" gives the show text. If the visibility is unknown, the
    // comparison is false and the item offers to hide.
    return app.window_visible(MAIN_WINDOW) == false ? SHOW_TEXT : HIDE_TEXT;
}

std::expected<std::shared_ptr<app::TrayState>, std::string> setup_windows_tray(
    std::shared_ptr<app::AppHandle> app, app::ManagedStates& states, TrayFactory const& create)
{
    TrayMenu menu{
        .items = {{std::string(TOGGLE_ITEM), std::string(initial_toggle_text(*app))}, {std::string(QUIT_ITEM), std::string(QUIT_TEXT)}},
        // The states live as long as the application, and so does the tray.
        .on_item = [app, &states](std::string_view id) { handle_tray_item(app, states, id); },
    };
    return create(std::move(menu));
}

void handle_tray_item(std::shared_ptr<app::AppHandle> const& app, app::ManagedStates const& states, std::string_view id)
{
    if (id == TOGGLE_ITEM) {
        // Only a window known to be visible is hidden; an unknown visibility counts as hidden and
        // leads to a show.
        if (app->window_visible(MAIN_WINDOW) == true)
            hide_main_window(app, states);
        else
            show_main_window(*app, states);
        return;
    }
    if (id == QUIT_ITEM) {
        // Set before the exit, so that a close request that comes with it is let through instead
        // of being turned into a hide.
        if (auto exit_state = states.get<app::ExitOnCloseState>())
            exit_state->set_exit_on_close();
        app->exit(0);
    }
}

void show_main_window(app::AppHandle& app, app::ManagedStates const& states)
{
    if (app.show_window(MAIN_WINDOW)) {
        app.unminimize_window(MAIN_WINDOW);
        app.focus_window(MAIN_WINDOW);
    }
    set_toggle_text(states, HIDE_TEXT);
}

void hide_main_window(std::shared_ptr<app::AppHandle> app, app::ManagedStates const& states, std::chrono::milliseconds delay)
{
    if (app->window_fullscreen(MAIN_WINDOW) == true) {
        app->leave_fullscreen(MAIN_WINDOW);
        // The text changes at once, though the hide itself comes only after the delay.
        set_toggle_text(states, SHOW_TEXT);
        // Hiding a window while it leaves full screen leaves it half drawn
        // on some desktops; the hide waits for the transition.
        try {
            // The detached thread may still be asleep when the caller's objects are gone. It
            // therefore owns a share of the handle and does not touch the states.
            std::thread([app = std::move(app), delay] {
                std::this_thread::sleep_for(delay);
                app->hide_window(MAIN_WINDOW);
            }).detach();
        } catch (std::system_error const& error) {
            // std::thread throws when the system cannot start one. The failure is logged here and
            // does not reach the event loop.
            logging::log_with_level(logging::NativeLevel::Warn, COMPONENT, "window.delayed_hide_failed",
                std::string("Could not start the delayed hide of the main window: ") + error.what());
        }
        return;
    }
    app->hide_window(MAIN_WINDOW);
    set_toggle_text(states, SHOW_TEXT);
}

// Returns true in a single case: when a close request was turned into a hide.
bool handle_run_event(std::shared_ptr<app::AppHandle> app, app::ManagedStates const& states, RunEventKind kind,
    std::string_view window_label, app::ProgramRunner const& run)
{
    switch (kind) {
    case RunEventKind::Exit: {
        auto gateway = states.get<gateway_runtime::GatewayRuntimeState>();
        if (!gateway)
            return false;
        if (auto pid = gateway->take_pid()) {
            std::string message = "App exiting — killing Gateway runtime PID " + std::to_string(*pid);
            std::fprintf(stderr, "%s\n", message.c_str());
            log_info("app.exit.kill_gateway_runtime", message);
            app::kill_pid(*pid, run);
        }
        return false;
    }
    case RunEventKind::CloseRequested: {
        // Windows with this label prefix close normally, whatever the exit flag says, and leave
        // the main window alone.
        if (window_label.starts_with(SCREENSHOT_WINDOW_PREFIX))
            return false;
        auto exit_state = states.get<app::ExitOnCloseState>();
        // A missing flag state counts as not set, so the request still ends in a hide.
        if (exit_state && exit_state->exit_on_close())
            return false;
        hide_main_window(std::move(app), states);
        return true;
    }
    case RunEventKind::Reopen:
        show_main_window(*app, states);
        return false;
    }
    return false;
}

ScreenshotEscape screenshot_escape(std::shared_ptr<app::AppHandle> app, app::ManagedStates const& states)
{
    // Looks the manager up at each call instead of keeping it. The states are held by reference
    // and must outlive the returned callbacks.
    auto manager = [&states] { return states.get<screenshot_capture::ScreenshotCaptureManager>(); };
    return {
        .has_capture = [manager]() -> std::expected<bool, std::string> {
            // A missing manager reads as no capture, not as an error.
            auto found = manager();
            return found && screenshot_capture::has_screenshot_capture(*found);
        },
        .cancel = [app, manager] {
            // The manager is looked up before the task starts, so the task itself never reads the
            // states. The shortcut handler returns without waiting for the cancel.
            app::spawn_command_task([app, found = manager()] {
                if (!found)
                    return;
                if (auto cancelled = screenshot_capture::cancel_screenshot_capture_session(*app, *found); !cancelled)
                    logging::log_with_level(logging::NativeLevel::Warn, COMPONENT, "screenshot.escape_cancel_failed",
                        "Escape screenshot cancel failed: " + cancelled.error());
            });
        },
    };
}

void handle_shortcut(app::AppHandle& app, ShortcutPress const& press, ScreenshotEscape const& screenshots)
{
    // Without this a key's release would act a second time.
    if (!press.pressed)
        return;
    bool any_modifier = press.control || press.shift || press.alt || press.super;
    if (press.code == "Escape" && !any_modifier) {
        // An unset callback counts as no capture. A failed check is logged, and the Escape is then
        // passed on as if nothing were being captured.
        auto capturing = screenshots.has_capture ? screenshots.has_capture() : std::expected<bool, std::string>(false);
        if (!capturing)
            screenshot_capture::screenshot_trace_warn("capture.state_check_failed", capturing.error());
        // The cancel uses up the key press: with a capture running, the Escape event below is not
        // sent.
        if (capturing && *capturing) {
            log_info("screenshot.escape_pressed", "Escape routed to active screenshot capture");
            screenshots.cancel();
            return;
        }
        (void)app.emit("global:cua-turn-escape", nlohmann::json::object());
        return;
    }
    // Reached by any press other than a plain Escape, so Shift+Escape is written out here too. The
    // trace comes before the match, so a combination without an action still leaves one.
    std::string message = "Global shortcut pressed: " + press.description;
    std::fprintf(stderr, "%s\n", message.c_str());
    log_info("shortcut.pressed", message);
    if (press.control && press.shift && !press.alt && !press.super && press.code == "Digit2")
        (void)app.emit("global:abort-cua", nlohmann::json::object());
}

} // namespace windows_tray
