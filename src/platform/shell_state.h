#pragma once

// What the shell's GTK and WebKit files share. Main thread only.

#include "base/error.h"
#include "platform/fs_operations.h"
#include "platform/operation_args.h"
#include "platform/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <variant>

namespace platform {

struct View {
    Shell::State* shell = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* webview = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool committed = false;
    std::vector<std::string> pending_scripts;
    // Events waiting to go to the page, each the JSON of its name and
    // payload, in the order they were emitted.
    std::deque<std::string> queued_events;
    guint events_source = 0;
    // Batches of events the page has not finished running; past a small
    // number the next waits, so a flood queues in this process and not as
    // seconds of script in the page. Counted for the current document only.
    int events_in_flight = 0;
    // A call was answered since the last batch went: the page may still owe
    // the answer its promise reactions.
    bool answered_since_batch = false;
    std::uint64_t document = 0;
    std::set<std::string> listened_events;
    // The last button press on the page, for moving the window from a drag
    // region.
    guint press_button = 0;
    gdouble press_x_root = 0;
    gdouble press_y_root = 0;
    guint32 press_time = 0;
    // The page asked to drag the window with the held press; the move starts
    // once the pointer leaves the drag threshold, so a click or a double
    // press never reaches the window manager as a move.
    bool drag_requested = false;
    GdkWindowState window_state = GdkWindowState(0);
    bool automation = false;
    bool drag_inside = false;
    bool drop_pending = false;
    // A menu bar above the page, once a menu was set for the window.
    GtkWidget* menu_bar = nullptr;
    std::optional<ResourceId> window_menu;
};

// Straight-alpha RGBA rows without padding.
struct Image {
    std::string rgba;
    int width = 0;
    int height = 0;
};

enum class MenuKind { Menu, Submenu, Item, Check, Icon, Predefined };

// One node of a page's menu model; the GTK menus are built from it whenever
// it is shown and rebuilt when it changes.
struct MenuNode {
    MenuKind kind = MenuKind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    std::optional<Image> icon;
    // Predefined items: "separator", "copy", "cut", "paste", "select_all",
    // "undo", "redo", "minimize", "close_window", "quit".
    std::string action;
    // Menus and submenus.
    std::vector<ResourceId> items;
};

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct TrayIcon {
    std::string id;
    std::unique_ptr<GObject, ObjectUnref> indicator;
    std::optional<ResourceId> menu;
    std::optional<std::string> temp_dir;
    // The icon written out for the indicator, removed with it.
    std::string icon_file;
    TrayIcon() = default;
    TrayIcon(TrayIcon&& other) noexcept;
    TrayIcon& operator=(TrayIcon&&) = delete;
    ~TrayIcon();
};

// What a page holds through a resource id; it lives until the page closes
// it, its document is replaced or its window goes.
struct Resource {
    using Value = std::variant<Image, MenuNode, TrayIcon, OpenFile, LineReader>;
    std::string owner;
    Value value;
};

template <typename T>
constexpr char const* resource_kind()
{
    if constexpr (std::is_same_v<T, Image>)
        return "image";
    else if constexpr (std::is_same_v<T, MenuNode>)
        return "menu or menu item";
    else if constexpr (std::is_same_v<T, TrayIcon>)
        return "tray icon";
    else if constexpr (std::is_same_v<T, OpenFile>)
        return "open file";
    else
        return "line reader";
}

struct RegisteredShortcut {
    std::string text;
    Accelerator accelerator;
    // Empty for shortcuts of the native side.
    std::string owner;
    unsigned keycode = 0;
    unsigned modifiers = 0;
    // Between its press and its release; presses meanwhile are auto-repeat.
    bool held = false;
};

struct Shell::State {
    Shell* shell = nullptr;
    ShellBuilder builder;
    ShellContext context;
    GtkApplication* app = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::string ipc_key;
    // Sets the full-size default icon on each window as GTK realizes it.
    gulong full_size_icon_hook = 0;
    std::string page_script;
    std::map<std::string, std::unique_ptr<View>, std::less<>> views;
    RunEventHandler run_events;
    int exit_status = 0;
    bool quitting = false;
    bool activated = false;
    std::map<std::string, RegisteredShortcut> shortcuts;
    bool shortcut_filter_installed = false;
    std::map<ResourceId, Resource> resources;
    ResourceId next_resource = 1;
    // Shown in every window that has no menu of its own.
    std::optional<ResourceId> app_menu;

    View* view(std::string_view label) const;
    Plugin const* plugin_for_area(std::string_view area) const;
};

// Signal data of one view; lives as long as its web view.
struct ViewSignal {
    Shell::State* state;
    View* view;
};

// webkit_webview.cpp
// Under WebKitWebDriver, the session's own window ends the application when
// it goes; further windows are only seen and driven by the driver too.
enum class Driven { No, SessionWindow, FurtherWindow };
View& create_view(Shell::State& state, WindowOptions const& options, Driven driven);
void evaluate_in_view(View& view, std::string script);
void emit_to_view(View& view, std::string const& event, nlohmann::json const& payload);
// One event as the page's batches carry it; made on any thread.
std::string event_entry(std::string const& event, nlohmann::json const& payload);
// The same entry from a payload that is JSON text already.
std::string event_entry_of_text(std::string const& event, std::string_view payload_json);
void emit_entry_to_view(View& view, std::string const& event, std::string entry);
// Sends the view's queued events now, ahead of whatever goes to its page next.
void flush_events(View& view);
// Queued events are dropped with their document or their window.
void drop_queued_events(View& view);
std::string page_url(std::string_view page);

// gtk_app.cpp
void request_close(Shell::State& state, View& view);
// Queues one written event for every view, or only for the one labelled;
// from any thread.
void post_event_entry(Shell::State& state, std::string event, std::string entry, std::optional<std::string> window_label = std::nullopt);
void dispatch_run_event(Shell::State& state, RunEvent& event);

// webkit_scheme.cpp
void register_page_scheme(Shell::State& state);

// webkit_ipc.cpp
void attach_ipc(ViewSignal* signal);

// webkit_automation.cpp
void enable_automation(Shell::State& state);

// gtk_drag_drop.cpp
void attach_file_drops(ViewSignal* signal);

// One admitted platform call on its way to its body.
struct OperationCall {
    Shell::State& state;
    // The calling window's.
    View& view;
    Arguments in;
    Responder responder;
};

// The answer of a body; ANSWERED_LATER when it keeps the responder and
// answers once the user or the system has.
using OperationReply = std::expected<std::optional<nlohmann::json>, std::string>;
inline constexpr std::nullopt_t ANSWERED_LATER = std::nullopt;

struct Operation {
    std::string_view name;
    OperationReply (*run)(OperationCall& call);
};

// platform_ops.cpp: runs an admitted platform operation of the view's page.
void run_platform_operation(Shell::State& state, View& view, std::string_view operation, nlohmann::json const& args, Responder responder);
bool has_platform_operation(std::string_view operation);

// The areas' bodies, one table per file.
std::span<Operation const> core_operations();      // platform_ops.cpp: app, event, path, resources
std::span<Operation const> window_operations();    // gtk_window_ops.cpp: window, webview
std::span<Operation const> image_operations();     // gdk_images.cpp
std::span<Operation const> menu_operations();      // gtk_menu.cpp
std::span<Operation const> tray_operations();      // appindicator_tray_ops.cpp
std::span<Operation const> clipboard_operations(); // gtk_clipboard.cpp
std::span<Operation const> dialog_operations();    // gtk_dialogs.cpp
std::span<Operation const> fs_operations();        // platform_ops.cpp
std::span<Operation const> opener_operations();    // gio_open.cpp
std::span<Operation const> shortcut_operations();  // x11_global_shortcuts.cpp

// Resources, owned by the view whose page made them.
ResourceId add_resource(Shell::State& state, View const& owner, Resource::Value value);
void drop_resource(Shell::State& state, ResourceId id);
// When a view's document goes: everything its page held.
void drop_resources_of(Shell::State& state, std::string_view owner);

// The caller's resource of that id and kind; the error names both.
template <typename T>
Argument<T*> owned_resource(OperationCall& call, ResourceId id)
{
    auto it = call.state.resources.find(id);
    T* value = it == call.state.resources.end() || it->second.owner != call.view.label ? nullptr : std::get_if<T>(&it->second.value);
    if (!value)
        return std::unexpected(std::string(call.in.operation) + ": no " + resource_kind<T>() + " " + std::to_string(id) + " in this window");
    return value;
}

// The id given in the argument, as owned_resource.
template <typename T>
Argument<T*> resource_in(OperationCall& call, char const* name = "rid")
{
    auto id = resource_argument(call.in, name);
    if (!id)
        return std::unexpected(id.error());
    return owned_resource<T>(call, *id);
}

// gdk_images.cpp
GdkPixbuf* pixbuf_of(Image const& image);
Image image_of(GdkPixbuf* pixbuf);

// gtk_menu.cpp: rebuilds every menu bar and tray menu from the models.
void refresh_menus(Shell::State& state);

// appindicator_tray_ops.cpp: the indicator takes the menu.
void set_tray_menu(TrayIcon& tray, GtkWidget* menu);

// x11_global_shortcuts.cpp
std::expected<void, std::string> grab_shortcut(Shell::State& state, std::string const& text, std::string const& owner);
std::expected<void, std::string> release_shortcut(Shell::State& state, std::string const& text, std::string const& owner);

} // namespace platform
