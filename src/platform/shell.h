#pragma once

// The desktop web-view shell: GTK windows, each holding one WebKit view of
// the page origin, addressed by label. The page reaches the native side
// through the shell's bridge (page_api.h): the program's commands go to one
// CommandHandler, the shell's own platform operations are admitted by the
// permission authority first (platform_call.h). Window and view calls are main-thread only;
// emit, emit_to, exit and post_to_main may be called from any thread.

#include "platform/accelerator.h"
#include "platform/command.h"
#include "platform/platform_call.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// What raise_level answers: the number macOS gives its screen-saver window
// level, which the page's traces show whatever the platform.
inline constexpr std::int64_t KEEP_ABOVE_WINDOW_LEVEL = 1000;

struct WindowOptions {
    std::string label;
    // A path on the page origin, e.g. "index.html", or "about:blank".
    std::string page;
    std::string title;
    // Logical units; no position leaves it to the window manager.
    std::optional<double> x;
    std::optional<double> y;
    double width = 800;
    double height = 600;
    // Runs at document start after the page-side API, in this window only.
    std::string initialization_script;
    bool borderless = false;
    bool resizable = true;
    bool visible = true;
    bool always_on_top = false;
    bool focused = true;
    bool all_workspaces = false;
    bool skip_taskbar = false;
    bool ignore_cursor = false;
    double min_width = 0;
    double min_height = 0;
    // The page is laid out under a transparent title bar that draws no
    // title; the window's buttons are drawn over it at the inset.
    bool overlay_title_bar = false;
    double button_inset_x = 0;
    double button_inset_y = 0;
    bool transparent = false;
};

struct IconImage {
    // A PNG, referenced in place; its pixels are decoded only while they are
    // handed on (icon_pixels.h).
    std::span<std::uint8_t const> png;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request on the page origin by its (still percent-encoded) path.
using SchemeHandler = std::function<SchemeResponse(std::string_view path)>;

enum class PageLoadEvent { Started, Finished };

struct PageLoad {
    std::string window_label;
    std::string url;
    PageLoadEvent event;
};

using PageLoadHook = std::function<void(PageLoad const&)>;

enum class NavigationKind {
    InView,
    // The page asked for a new window (a target=_blank link, window.open);
    // the shell never makes one, whatever the plugins answer.
    NewWindow,
};

struct Navigation {
    std::string window_label;
    std::string url;
    NavigationKind kind = NavigationKind::InView;
};

enum class NavigationDecision { Allow, Deny };

using NavigationHandler = std::function<NavigationDecision(Navigation const&)>;

struct ShortcutEvent {
    // As it was registered.
    std::string shortcut;
    Accelerator accelerator;
    bool pressed = true;
};

using ShortcutHandler = std::function<void(ShortcutEvent const&)>;

// A plugin either only watches navigations or brings one area of platform
// operations ("shell", "dialog", "fs", "clipboard", "global-shortcut").
struct Plugin {
    std::string name;
    std::string area;
    NavigationHandler on_navigation;
    ShortcutHandler on_shortcut;
};

Plugin navigation_plugin(std::string name, NavigationHandler handler);
Plugin opener_plugin();
Plugin dialog_plugin();
Plugin fs_plugin();
Plugin clipboard_plugin();
Plugin global_shortcut_plugin(ShortcutHandler handler);

class Shell;

struct ShellBuilder {
    // Runs at document start in every top frame, after the page-side API.
    std::string initialization_script;
    PageLoadHook page_load;
    // Navigation handlers are asked in this order; the first deny wins.
    std::vector<Plugin> plugins;
    // Runs once the windows exist; a failure fails the build.
    std::function<std::expected<void, std::string>(Shell&)> setup;
    CommandHandler commands;
};

struct ShellContext {
    std::string app_name;
    std::string version;
    // Empty keeps the application off the session bus (tests).
    std::string identifier;
    std::vector<WindowOptions> windows;
    SchemeHandler assets;
    // Decides every platform call; an empty one refuses them all.
    capability::PermissionAuthority authority;
    std::span<std::string_view const> page_api_scripts;
    IconImage default_icon;
    // Lets WebKitWebDriver drive the first window: it is created for the
    // driver's session, and the application quits when the driver closes it.
    bool automation = false;
};

enum class RunEventKind { Exit, CloseRequested, Reopen };

struct RunEvent {
    RunEventKind kind;
    std::string window_label;
    // CloseRequested only: set to keep the window.
    bool prevent_close = false;
};

using RunEventHandler = std::function<void(Shell&, RunEvent&)>;

struct FileChooserOptions {
    bool save = false;
    std::string title;
    std::string filter_name;
    // Without the dot.
    std::vector<std::string> extensions;
    // Save only: the name proposed in the name field.
    std::string proposed_name;
};

class Shell {
public:
    // Initialises GTK and WebKit, creates the configured windows and runs
    // the setup step.
    static std::expected<std::unique_ptr<Shell>, std::string> build(ShellBuilder builder, ShellContext context);
    ~Shell();

    // Runs the event loop until the application quits; answers the status.
    int run(RunEventHandler handler);
    // Any thread: ends the event loop with this status.
    void exit(int status);

    // Any thread: an event for every window (or one) that listens to it.
    void emit(std::string const& event, nlohmann::json const& payload);
    void emit_to(std::string const& window_label, std::string const& event, nlohmann::json const& payload);
    // The payload already JSON text, passed on as it is.
    void emit_encoded(std::string const& event, std::string const& payload_json);

    bool has_window(std::string_view label) const;
    bool show(std::string_view label);
    bool hide(std::string_view label);
    bool unminimize(std::string_view label);
    bool focus(std::string_view label);
    bool leave_fullscreen(std::string_view label);
    // The page's document title never reaches the window; only this does.
    bool set_title(std::string_view label, std::string const& title);
    std::optional<bool> is_visible(std::string_view label) const;
    std::optional<bool> is_fullscreen(std::string_view label) const;
    std::optional<std::string> current_url(std::string_view label) const;
    // Held until the window's next document has committed.
    bool evaluate_script(std::string_view label, std::string script);

    // A further window; an error when the label is taken.
    std::expected<void, std::string> create_window(WindowOptions const& options);
    // Physical pixels, converted by the window's scale.
    bool set_physical_position(std::string_view label, std::int32_t x, std::int32_t y);
    bool set_physical_size(std::string_view label, std::uint32_t width, std::uint32_t height);
    // Asks the window to close, as its close button does (the run events
    // see it).
    bool close(std::string_view label);
    // Destroys the window without asking.
    bool remove(std::string_view label);
    std::vector<std::string> labels() const;
    std::optional<bool> has_focus(std::string_view label) const;
    // Keeps the window above others and raises it, realizing a hidden
    // window first; "handle is null" when it still has no native window.
    std::expected<std::int64_t, std::string> raise_level(std::string_view label);

    // System-wide shortcuts owned by the native side; presses reach the
    // global-shortcut plugin's handler.
    std::expected<void, std::string> register_shortcut(std::string const& shortcut);
    std::expected<void, std::string> unregister_shortcut(std::string const& shortcut);

    // A modal chooser for one file over the window `parent` (or none):
    // `done` runs once on the main thread with the chosen path, "" for a
    // choice that is not a local file, or none when the user cancelled.
    void choose_file(std::string_view parent, FileChooserOptions const& options,
        std::function<void(std::optional<std::string>)> done);

    struct State;

private:
    explicit Shell(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Any thread: runs the closure on the main thread (at once when called there).
void post_to_main(std::function<void()> closure);

// Before any shell exists: asks the instance that owns `identifier` on the
// session bus to show itself. False when none answers there.
bool activate_running_instance(std::string const& identifier);

// Main thread only, with the shell's display open.
struct MonitorGeometry {
    // Physical pixels.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int scale_factor = 1;
    bool primary = false;
};
std::expected<std::vector<MonitorGeometry>, std::string> monitors();
// The pointer on the root window in physical pixels.
std::expected<std::pair<std::int32_t, std::int32_t>, std::string> physical_cursor();
// What the CLIPBOARD selection offers of files, each as its owner gives it:
// the "text/uri-list" entries, the lines of "x-special/gnome-copied-files"
// after its first, and the text. An owner that does not answer gives none.
struct ClipboardFileOffer {
    std::vector<std::string> file_urls;
    std::vector<std::string> file_names;
    std::optional<std::string> text;
};
ClipboardFileOffer read_clipboard_file_offer();
// Straight-alpha RGBA rows into the CLIPBOARD selection, readable as
// image/png.
std::expected<void, std::string> set_clipboard_image(std::span<std::uint8_t const> rgba, int width, int height);

} // namespace platform
