#pragma once

// What command bodies, the tray, the run events and the watchdogs ask of the
// running application. The desktop shell implements it over its windows,
// from any thread (window work runs on the main thread); the headless
// harness keeps the defaults: an application without windows or tray.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// One monitor as the desktop shell sees it: position and size in physical
// pixels.
struct ShellMonitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
    bool primary = false;
};

// What the system clipboard offers of files, as its owner gives them: file
// URLs, copied-file names (URLs or paths) and its text.
struct ClipboardFileOffer {
    std::vector<std::string> file_urls;
    std::vector<std::string> file_names;
    std::vector<std::string> texts;
};

// A further web-view window. `url` is a page of the application origin
// ("index.html?...") or "about:blank"; position and size are logical.
struct WebviewWindowSpec {
    std::string label;
    std::string url;
    std::string title;
    double x = 0;
    double y = 0;
    double width = 800;
    double height = 600;
    std::string initialization_script;
    bool borderless = false;
    bool resizable = true;
    bool visible = true;
    bool always_on_top = false;
    bool focused = true;
    bool shadow = true;
    bool transparent = false;
    bool all_workspaces = false;
    bool skip_taskbar = false;
    bool ignore_cursor = false;
};

// A chooser for one file: title, one extension filter and, to save, the
// proposed name.
struct FileChooserRequest {
    bool save = false;
    std::string title;
    std::string filter_name;
    std::vector<std::string> extensions;
    std::string proposed_name;
};

// Called once with the chosen path ("" for a choice that is not a local
// file) or none for a cancel; dropped uncalled when no chooser can be shown.
using FileChooserDone = std::function<void(std::optional<std::string>)>;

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
    virtual bool set_window_title(std::string_view, std::string const&) { return false; }
    virtual std::optional<std::string> window_url(std::string_view) { return std::nullopt; }
    // Runs the script in the window's page; an error text when it cannot.
    virtual std::expected<void, std::string> evaluate_script(std::string_view label, std::string)
    {
        return std::unexpected("no window labelled " + std::string(label));
    }

    // An event with a JSON payload to every window.
    virtual std::expected<void, std::string> emit(std::string_view, const nlohmann::json&) { return {}; }
    // The same with the payload already JSON text, passed on as it is.
    virtual std::expected<void, std::string> emit_encoded(std::string_view event, std::string payload_json)
    {
        auto payload = nlohmann::json::parse(payload_json, nullptr, false);
        if (payload.is_discarded())
            return std::unexpected(std::string("the payload is not JSON"));
        return emit(event, payload);
    }
    // An event to the one window with this label.
    virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view, const nlohmann::json&)
    {
        return std::unexpected("no window labelled " + std::string(label));
    }

    // Further windows. Position and size setters take physical pixels and
    // convert them by the window's scale. close_window asks the window to
    // close (the run events see it); remove_window destroys it without asking.
    virtual std::expected<void, std::string> create_window(WebviewWindowSpec const&)
    {
        return std::unexpected(std::string("no window system"));
    }
    virtual std::expected<void, std::string> set_window_position(std::string_view label, std::int32_t, std::int32_t)
    {
        return std::unexpected("no window labelled " + std::string(label));
    }
    virtual std::expected<void, std::string> set_window_size(std::string_view label, std::uint32_t, std::uint32_t)
    {
        return std::unexpected("no window labelled " + std::string(label));
    }
    virtual bool close_window(std::string_view) { return false; }
    virtual bool remove_window(std::string_view) { return false; }
    virtual std::vector<std::string> window_labels() { return {}; }
    virtual std::optional<bool> window_focused(std::string_view) { return std::nullopt; }
    // Main thread only: keeps the window above others and raises it;
    // answers the level constant of the window layer.
    virtual std::expected<std::int64_t, std::string> raise_window_level(std::string_view label)
    {
        return std::unexpected("no window labelled " + std::string(label));
    }
    // Runs the closure on the main thread; an error when it cannot be queued
    // (the closure is then dropped without running).
    virtual std::expected<void, std::string> post_to_main(std::function<void()>)
    {
        return std::unexpected(std::string("no main thread without the desktop shell"));
    }
    virtual std::expected<std::vector<ShellMonitor>, std::string> monitors()
    {
        return std::unexpected(std::string("no display without the desktop shell"));
    }
    // In physical pixels.
    virtual std::expected<std::pair<double, double>, std::string> cursor_position()
    {
        return std::unexpected(std::string("no display without the desktop shell"));
    }
    // Straight-alpha RGBA rows, no padding.
    virtual std::expected<void, std::string> write_clipboard_image(
        std::span<std::uint8_t const>, std::uint32_t, std::uint32_t)
    {
        return std::unexpected(std::string("no clipboard without the desktop shell"));
    }
    // Read on the main thread; nothing without the desktop shell.
    virtual ClipboardFileOffer clipboard_file_offer() { return {}; }
    // System-wide shortcuts through the shell's registry.
    virtual std::expected<void, std::string> register_global_shortcut(std::string const&)
    {
        return std::unexpected(std::string("no global shortcuts without the desktop shell"));
    }
    virtual std::expected<void, std::string> unregister_global_shortcut(std::string const&)
    {
        return std::unexpected(std::string("no global shortcuts without the desktop shell"));
    }

    // Shows the chooser over the main window. Without a display `done` is
    // dropped uncalled.
    virtual void choose_file(FileChooserRequest const&, FileChooserDone) { }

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
