#pragma once

// What command bodies, the tray, the run events and the watchdogs ask of the
// running application. The desktop shell implements it over its windows,
// from any thread (window work runs on the main thread); the headless
// harness keeps the defaults: an application without windows or tray.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Turns the main window's shadow on and recomputes it from the window's
    // shape. No window labelled "main": success, nothing done.
    virtual std::expected<void, std::string> refresh_main_window_shadow() = 0;

    // By window label; none or false when no such window exists.
    virtual std::optional<bool> window_visible(std::string_view) { return std::nullopt; }
    virtual std::optional<bool> window_fullscreen(std::string_view) { return std::nullopt; }
    virtual bool show_window(std::string_view) { return false; }
    virtual bool hide_window(std::string_view) { return false; }
    virtual bool unminimize_window(std::string_view) { return false; }
    virtual bool focus_window(std::string_view) { return false; }
    virtual bool leave_fullscreen(std::string_view) { return false; }
    virtual std::optional<std::string> window_url(std::string_view) { return std::nullopt; }
    // Runs the script in the window's page; an error text when it cannot.
    virtual std::expected<void, std::string> evaluate_script(std::string_view label, std::string)
    {
        return std::unexpected("no window labelled " + std::string(label));
    }

    // An event with a JSON payload to every window.
    virtual std::expected<void, std::string> emit(std::string_view, const nlohmann::json&) { return {}; }
    // Ends the application with this status once the current event is done.
    virtual void exit(int) { }
    // Where the desktop shell keeps the application's resources (the
    // Gateway and the built-in skills among them); none without a shell.
    virtual std::optional<std::filesystem::path> resource_dir() { return std::nullopt; }
};

// The tray icon as the badge command and the main-window operations change
// it; the shell's tray state provides it, and without one nothing changes.
class TrayState {
public:
    virtual ~TrayState() = default;

    virtual std::expected<void, std::string> set_tooltip(std::string_view tooltip) = 0;
    // The text beside the icon; empty removes it.
    virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
    // The text of the menu item that shows or hides the main window.
    virtual std::expected<void, std::string> set_toggle_text(std::string_view text) = 0;
};

} // namespace app
