// The shell's own platform operations, after the authority admitted them:
// events, the calling window and the application here; the plugin areas in
// their own files.
//
// pkg-config: gtk+-3.0 webkit2gtk-4.1

#include "platform/fs_operations.h"
#include "platform/shell_state.h"

namespace platform {

namespace {

std::optional<std::string> text_argument(nlohmann::json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::pair<int, int>> size_argument(nlohmann::json const& args)
{
    auto width = args.find("width");
    auto height = args.find("height");
    if (width == args.end() || height == args.end() || !width->is_number() || !height->is_number())
        return std::nullopt;
    double w = width->get<double>();
    double h = height->get<double>();
    if (w < 0 || h < 0 || w > 100000 || h > 100000)
        return std::nullopt;
    return std::pair{static_cast<int>(w), static_cast<int>(h)};
}

// Centres the window once on the work area of its monitor.
void center(GtkWindow* window)
{
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (!surface)
        return;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
    if (!monitor)
        return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gint width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void run_event_operation(Shell::State& state, View& view, std::string const& operation, nlohmann::json const& args, Responder responder)
{
    auto event = text_argument(args, "event");
    if (!event || event->empty()) {
        responder.fail(operation + " needs a text \"event\"");
        return;
    }
    nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json(nullptr);
    if (operation == "event.listen") {
        view.listened_events.insert(*event);
    } else if (operation == "event.unlisten") {
        view.listened_events.erase(*event);
    } else if (operation == "event.emit") {
        state.shell->emit(*event, payload);
    } else if (operation == "event.emit_to") {
        auto target = text_argument(args, "target");
        if (!target) {
            responder.fail("event.emit_to needs a text \"target\"");
            return;
        }
        state.shell->emit_to(*target, *event, payload);
    } else {
        responder.fail("unknown operation " + operation);
        return;
    }
    responder.ok(nullptr);
}

void run_window_operation(Shell::State& state, View& view, std::string const& operation, nlohmann::json const& args, Responder responder)
{
    GtkWindow* window = view.window;
    auto state_has = [&](GdkWindowState flag) { return (view.window_state & flag) != 0; };
    if (operation == "window.label")
        return responder.ok(view.label);
    if (operation == "window.title")
        return responder.ok(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
    if (operation == "window.is_visible")
        return responder.ok(gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE);
    if (operation == "window.is_focused")
        return responder.ok(gtk_window_is_active(window) != FALSE);
    if (operation == "window.is_fullscreen")
        return responder.ok(state_has(GDK_WINDOW_STATE_FULLSCREEN));
    if (operation == "window.is_maximized")
        return responder.ok(gtk_window_is_maximized(window) != FALSE);
    if (operation == "window.is_minimized")
        return responder.ok(state_has(GDK_WINDOW_STATE_ICONIFIED));
    if (operation == "window.inner_size") {
        GtkAllocation allocation;
        gtk_widget_get_allocation(GTK_WIDGET(view.webview), &allocation);
        return responder.ok({{"width", allocation.width}, {"height", allocation.height}});
    }

    if (operation == "window.show")
        gtk_widget_show(GTK_WIDGET(window));
    else if (operation == "window.hide")
        gtk_widget_hide(GTK_WIDGET(window));
    else if (operation == "window.minimize")
        gtk_window_iconify(window);
    else if (operation == "window.unminimize")
        gtk_window_deiconify(window);
    else if (operation == "window.set_focus")
        gtk_window_present(window);
    else if (operation == "window.center")
        center(window);
    else if (operation == "window.toggle_maximize")
        gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
    else if (operation == "window.start_dragging") {
        if (view.press_button == 0)
            return responder.fail("no pointer press to drag the window with");
        gtk_window_begin_move_drag(window, static_cast<gint>(view.press_button), static_cast<gint>(view.press_x_root),
            static_cast<gint>(view.press_y_root), view.press_time);
    } else if (operation == "window.close") {
        // Answer first: closing may end the page that waits for it.
        responder.ok(nullptr);
        request_close(state, view);
        return;
    } else if (operation == "window.set_size" || operation == "window.set_min_size") {
        auto size = size_argument(args);
        if (!size)
            return responder.fail(operation + " needs numbers \"width\" and \"height\"");
        if (operation == "window.set_size")
            gtk_window_resize(window, size->first, size->second);
        else
            gtk_widget_set_size_request(gtk_bin_get_child(GTK_BIN(window)), size->first, size->second);
    } else {
        return responder.fail("unknown operation " + operation);
    }
    responder.ok(nullptr);
}

void run_app_operation(Shell::State& state, std::string const& operation, Responder responder)
{
    if (operation == "app.name")
        return responder.ok(state.context.app_name);
    if (operation == "app.version")
        return responder.ok(state.context.version);
    if (operation == "app.identifier")
        return responder.ok(state.context.identifier);
    responder.fail("unknown operation " + operation);
}

} // namespace

void run_platform_operation(Shell::State& state, View& view, std::string const& operation, nlohmann::json const& args, Responder responder)
{
    std::string area = operation.substr(0, operation.find('.'));
    if (area == "event")
        return run_event_operation(state, view, operation, args, std::move(responder));
    if (area == "window")
        return run_window_operation(state, view, operation, args, std::move(responder));
    if (area == "app")
        return run_app_operation(state, operation, std::move(responder));

    if (!state.plugin_for_area(area))
        return responder.fail("no plugin serves " + operation);
    if (area == "clipboard")
        return run_clipboard_operation(operation, args, std::move(responder));
    if (area == "dialog")
        return run_dialog_operation(view, operation, args, std::move(responder));
    if (area == "shell")
        return run_opener_operation(operation, args, std::move(responder));
    if (area == "global_shortcut")
        return run_shortcut_operation(state, view, operation, args, std::move(responder));
    if (area == "fs") {
        auto result = run_fs_operation(operation, args);
        if (result)
            return responder.ok(std::move(*result));
        return responder.fail(result.error());
    }
    responder.fail("unknown operation " + operation);
}

} // namespace platform
