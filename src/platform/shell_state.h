#pragma once

// What the shell's GTK and WebKit files share. Main thread only.

#include "platform/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <set>

namespace platform {

struct View {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* webview = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool committed = false;
    std::vector<std::string> pending_scripts;
    std::set<std::string> listened_events;
    // The last button press on the page, for moving the window from a drag
    // region.
    guint press_button = 0;
    gdouble press_x_root = 0;
    gdouble press_y_root = 0;
    guint32 press_time = 0;
    GdkWindowState window_state = GdkWindowState(0);
    bool automation = false;
    bool drag_inside = false;
    bool drop_pending = false;
};

struct RegisteredShortcut {
    std::string text;
    Accelerator accelerator;
    // Empty for shortcuts of the native side.
    std::string owner;
    unsigned keycode = 0;
    unsigned modifiers = 0;
};

struct Shell::State {
    Shell* shell = nullptr;
    ShellBuilder builder;
    ShellContext context;
    GtkApplication* app = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::string ipc_key;
    std::string page_script;
    std::map<std::string, std::unique_ptr<View>, std::less<>> views;
    RunEventHandler run_events;
    int exit_status = 0;
    bool quitting = false;
    bool activated = false;
    std::map<std::string, RegisteredShortcut> shortcuts;
    bool shortcut_filter_installed = false;

    View* view(std::string_view label) const;
    Plugin const* plugin_for_area(std::string_view area) const;
};

// Signal data of one view; lives as long as its web view.
struct ViewSignal {
    Shell::State* state;
    View* view;
};

// webkit_webview.cpp
View& create_view(Shell::State& state, WindowOptions const& options, bool automation);
void evaluate_in_view(View& view, std::string script);
void emit_to_view(View& view, std::string const& event, nlohmann::json const& payload);
std::string page_url(std::string_view page);

// gtk_app.cpp
void request_close(Shell::State& state, View& view);
void dispatch_run_event(Shell::State& state, RunEvent& event);

// webkit_scheme.cpp
void register_page_scheme(Shell::State& state);

// webkit_ipc.cpp
void attach_ipc(ViewSignal* signal);

// webkit_automation.cpp
void enable_automation(Shell::State& state);

// gtk_drag_drop.cpp
void attach_file_drops(ViewSignal* signal);

// platform_ops.cpp: runs an admitted platform operation of the view's page.
void run_platform_operation(Shell::State& state, View& view, std::string const& operation, nlohmann::json const& args, Responder responder);

// The plugin areas; each answers through the responder, now or later.
void run_clipboard_operation(std::string const& operation, nlohmann::json const& args, Responder responder);
void run_dialog_operation(View& view, std::string const& operation, nlohmann::json const& args, Responder responder);
void run_opener_operation(std::string const& operation, nlohmann::json const& args, Responder responder);
void run_shortcut_operation(Shell::State& state, View& view, std::string const& operation, nlohmann::json const& args, Responder responder);

// x11_global_shortcuts.cpp
std::expected<void, std::string> grab_shortcut(Shell::State& state, std::string const& text, std::string const& owner);
std::expected<void, std::string> release_shortcut(Shell::State& state, std::string const& text, std::string const& owner);

} // namespace platform
