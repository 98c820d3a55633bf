#pragma once

// The application outlives its main window: closing the window hides it, the
// tray and reopening the application bring it back, and only the tray's
// "Quit" ends the application, which then stops the Gateway it started. Two
// system-wide shortcuts reach the page: Escape and the abort shortcut.
//
// Everything here runs on the main thread inside the shell's event loop,
// except the delayed hide of a full-screen window, which waits on a thread
// of its own.

#include "shell_handle/app_handle.h"
#include "app/dispatch/managed_states.h"
#include "app/commands/shell/process_runner.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// Set by the tray's "Quit" only, and never cleared: from then on close
// requests are let through instead of hiding the main window.
class ExitOnCloseState {
public:
    bool exit_on_close() const;
    void set_exit_on_close();

private:
    mutable std::mutex m_mutex;
    bool m_exit_on_close = false;
};

} // namespace app

namespace windows_tray {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view TOGGLE_ITEM = "toggle_visibility";
inline constexpr std::string_view QUIT_ITEM = "quit";
inline constexpr std::string_view SHOW_TEXT = "Show Orvex";
inline constexpr std::string_view HIDE_TEXT = "Hide Orvex";
inline constexpr std::string_view QUIT_TEXT = "Quit";
inline constexpr std::string_view SCREENSHOT_WINDOW_PREFIX = "screenshot_capture";
inline constexpr std::string_view ABORT_SHORTCUT = "CommandOrControl+Shift+2";
inline constexpr auto FULLSCREEN_HIDE_DELAY = std::chrono::milliseconds(300);

struct TrayItem {
    std::string id;
    std::string text;
};

// What the shell's tray is made of: the items in order, and the handler of a
// chosen item's id.
struct TrayMenu {
    std::vector<TrayItem> items;
    std::function<void(std::string_view id)> on_item;
};

// Creates the platform's tray icon with the menu, or says why it cannot.
using TrayFactory = std::function<std::expected<std::shared_ptr<app::TrayState>, std::string>(TrayMenu menu)>;

// "Show Orvex" when the main window exists and is hidden, else "Hide Orvex".
std::string_view initial_toggle_text(app::AppHandle& app);

// The tray with its two items; the menu handler reaches the states at the
// time of the click. A failure to create it is answered, not retried.
std::expected<std::shared_ptr<app::TrayState>, std::string> setup_windows_tray(
    std::shared_ptr<app::AppHandle> app, app::ManagedStates& states, TrayFactory const& create);

// "toggle_visibility" hides a visible main window and shows it otherwise;
// "quit" lets close requests through and ends the application with status 0.
void handle_tray_item(std::shared_ptr<app::AppHandle> const& app, app::ManagedStates const& states, std::string_view id);

// Show, un-minimise and focus the main window, and the toggle text follows.
// Failures are ignored.
void show_main_window(app::AppHandle& app, app::ManagedStates const& states);

// Hides the main window; a full-screen one leaves full screen at once and is
// hidden `delay` later from a thread of its own. Failures are ignored.
void hide_main_window(std::shared_ptr<app::AppHandle> app, app::ManagedStates const& states,
    std::chrono::milliseconds delay = FULLSCREEN_HIDE_DELAY);

enum class RunEventKind { Exit, CloseRequested, Reopen };

// Answers true when a close request must be prevented. At exit the Gateway
// child, if one runs, is sent SIGTERM through `run`.
bool handle_run_event(std::shared_ptr<app::AppHandle> app, app::ManagedStates const& states, RunEventKind kind,
    std::string_view window_label, app::ProgramRunner const& run = app::run_program);

// A press or release of a registered shortcut, as the shell reports it.
struct ShortcutPress {
    bool pressed = true;
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    // The physical key: "Escape", "Digit2"…
    std::string code;
    // Names the modifiers and the key, for the log.
    std::string description;
};

// How Escape reaches a screenshot session: whether one holds captures, and
// the cancel to start when it does. Empty members: no session ever.
struct ScreenshotEscape {
    std::function<std::expected<bool, std::string>()> has_capture;
    std::function<void()> cancel;
};

// Over the managed screenshot manager, looked up at each press; the cancel
// runs as a command task, and its failure is only logged.
ScreenshotEscape screenshot_escape(std::shared_ptr<app::AppHandle> app, app::ManagedStates const& states);

// Escape cancels a screenshot session that holds captures, and otherwise
// goes to the page as "global:cua-turn-escape"; every other shortcut is
// logged, and the abort shortcut goes to the page as "global:abort-cua".
void handle_shortcut(app::AppHandle& app, ShortcutPress const& press, ScreenshotEscape const& screenshots = {});

} // namespace windows_tray
