// The window and web-view areas: reading and changing the calling window
// (or the one a "label" names) and its web view. Sizes and positions are in
// the desktop's logical pixels; "scale_factor" turns them into physical ones.
//
// pkg-config: gtk+-3.0 webkit2gtk-4.1

#include "platform/shell_state.h"

namespace platform {

namespace {

// Limits coordinates as well as sizes, on both sides of zero. Values in this range fit an int,
// which the casts below rely on.
constexpr double MAX_WINDOW_SIDE = 100000;

// Finds the window an operation works on. A missing or null "label" means the caller's own, while
// an unknown one is an error and never falls back to the caller.
Argument<View*> target(OperationCall& call)
{
    auto label = optional_text_argument(call.in, "label");
    if (!label)
        return std::unexpected(label.error());
    if (!*label)
        return &call.view;
    if (View* view = call.state.view(**label))
        return view;
    return std::unexpected(std::string(call.in.operation) + ": no window labelled " + nlohmann::json(**label).dump());
}

nlohmann::json position(int x, int y)
{
    return {{"x", x}, {"y", y}};
}

nlohmann::json size(int width, int height)
{
    return {{"width", width}, {"height", height}};
}

// Describes a monitor for the page, or gives null for no monitor, so callers can pass on a failed
// lookup directly. The work area is the part of the monitor not taken by panels and docks.
nlohmann::json monitor_record(GdkMonitor* monitor)
{
    if (!monitor)
        return nullptr;
    GdkRectangle geometry;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &area);
    // The string belongs to the monitor, so it is not freed. It is null when the model is unknown.
    char const* model = gdk_monitor_get_model(monitor);
    return {
        {"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
        {"position", position(geometry.x, geometry.y)},
        {"size", size(geometry.width, geometry.height)},
        {"workArea", {{"position", position(area.x, area.y)}, {"size", size(area.width, area.height)}}},
        {"scaleFactor", gdk_monitor_get_scale_factor(monitor)},
    };
}

GdkDisplay* display_of(View const& view)
{
    return gtk_widget_get_display(GTK_WIDGET(view.window));
}

// Where a widget's top-left corner is on the screen.
std::pair<int, int> screen_origin(GtkWidget* widget)
{
    int x = 0;
    int y = 0;
    if (GdkWindow* surface = gtk_widget_get_window(widget))
        gdk_window_get_origin(surface, &x, &y);
    // A widget without a surface of its own reports its parent's, so its place inside that has to
    // be added. With the parent's surface at (100, 50) and the widget at (0, 30) in it, the result
    // is (100, 80).
    if (!gtk_widget_get_has_window(widget)) {
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        x += allocation.x;
        y += allocation.y;
    }
    return {x, y};
}

// Includes the border and title bar the window manager adds. All zeros until the window has a
// surface.
GdkRectangle frame_of(View const& view)
{
    GdkRectangle frame{0, 0, 0, 0};
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view.window)))
        gdk_window_get_frame_extents(surface, &frame);
    return frame;
}

// Either sign is enough: the application's preference for a dark theme, or a theme whose name ends
// in "-dark".
bool prefers_dark()
{
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    bool const dark_theme = theme && g_str_has_suffix(theme, "-dark");
    // g_object_get hands out a copy of the name. It is freed only after the suffix has been
    // checked.
    g_free(theme);
    return dark || dark_theme;
}

// Centres the window once on the work area of its monitor.
void center(GtkWindow* window)
{
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // Without a surface there is no telling which monitor the window is on, so it stays where it
    // is.
    if (!surface)
        return;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
    if (!monitor)
        return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gint width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // Half of the space left over goes on each side. On an area at (0, 30) of 1920 by 1050, a
    // window of 800 by 600 moves to (560, 255). A window larger than the area sticks out equally
    // on both sides.
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

OperationReply all_windows(OperationCall& call)
{
    nlohmann::json labels = nlohmann::json::array();
    for (auto const& [label, view] : call.state.views)
        labels.push_back(label);
    return labels;
}

OperationReply scale_factor(OperationCall& call)
{
    View& view = *TRY(target(call));
    // A whole number in GTK 3, so a fractional desktop scale does not show here.
    return gtk_widget_get_scale_factor(GTK_WIDGET(view.window));
}

OperationReply inner_position(OperationCall& call)
{
    View& view = *TRY(target(call));
    // The web view's corner on the screen, which leaves out both the frame and a menu bar above
    // the page.
    auto [x, y] = screen_origin(GTK_WIDGET(view.webview));
    return position(x, y);
}

OperationReply outer_position(OperationCall& call)
{
    View& view = *TRY(target(call));
    // The corner of the frame, so it differs from inner_position by the title bar, the border and
    // any menu bar.
    GdkRectangle frame = frame_of(view);
    return position(frame.x, frame.y);
}

OperationReply inner_size(OperationCall& call)
{
    View& view = *TRY(target(call));
    GtkAllocation allocation;
    // The page's area only. The window itself is larger by the frame and any menu bar.
    gtk_widget_get_allocation(GTK_WIDGET(view.webview), &allocation);
    return size(allocation.width, allocation.height);
}

OperationReply outer_size(OperationCall& call)
{
    View& view = *TRY(target(call));
    GdkRectangle frame = frame_of(view);
    return size(frame.width, frame.height);
}

// Tests one bit of the state recorded in the View. The table uses it for fullscreen, minimised and
// always on top; comparing with zero makes the reply a boolean instead of the bit's number.
template <GdkWindowState FLAG>
OperationReply has_state(OperationCall& call)
{
    View& view = *TRY(target(call));
    return (view.window_state & FLAG) != 0;
}

OperationReply is_maximized(OperationCall& call)
{
    View& view = *TRY(target(call));
    // GTK's booleans are integers. The comparison makes the reply true or false instead of 1 or 0,
    // here and in the queries below.
    return gtk_window_is_maximized(view.window) != FALSE;
}

OperationReply is_focused(OperationCall& call)
{
    View& view = *TRY(target(call));
    return gtk_window_is_active(view.window) != FALSE;
}

OperationReply is_decorated(OperationCall& call)
{
    View& view = *TRY(target(call));
    return gtk_window_get_decorated(view.window) != FALSE;
}

// GTK has no separate maximise flag: a window that can be resized can be
// maximised.
OperationReply is_resizable(OperationCall& call)
{
    View& view = *TRY(target(call));
    return gtk_window_get_resizable(view.window) != FALSE;
}

// Nothing here takes the minimise button away.
OperationReply is_minimizable(OperationCall& call)
{
    // Only checks that the window exists, so an unknown label still fails.
    TRY(target(call));
    return true;
}

OperationReply is_closable(OperationCall& call)
{
    View& view = *TRY(target(call));
    return gtk_window_get_deletable(view.window) != FALSE;
}

OperationReply is_visible(OperationCall& call)
{
    View& view = *TRY(target(call));
    // Tells whether the window has been shown, not whether it can be seen: a minimised or covered
    // window still counts as visible.
    return gtk_widget_get_visible(GTK_WIDGET(view.window)) != FALSE;
}

OperationReply is_enabled(OperationCall& call)
{
    View& view = *TRY(target(call));
    return gtk_widget_get_sensitive(GTK_WIDGET(view.window)) != FALSE;
}

OperationReply title(OperationCall& call)
{
    View& view = *TRY(target(call));
    char const* text = gtk_window_get_title(view.window);
    // A window without a title gives a null pointer, which must not be turned into a string.
    return text ? text : "";
}

OperationReply theme(OperationCall& call)
{
    // The theme is the same for all windows. The label is only checked.
    TRY(target(call));
    return prefers_dark() ? "dark" : "light";
}

OperationReply current_monitor(OperationCall& call)
{
    View& view = *TRY(target(call));
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view.window));
    // Null as long as the window has no surface, since it is then on no monitor.
    return surface ? monitor_record(gdk_display_get_monitor_at_window(display_of(view), surface)) : nlohmann::json(nullptr);
}

OperationReply primary_monitor(OperationCall& call)
{
    GdkDisplay* display = display_of(call.view);
    // X servers without a primary output treat the first one as such.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // If there is no monitor at all, the lookup gives null and so does the reply.
    return monitor_record(monitor ? monitor : gdk_display_get_monitor(display, 0));
}

OperationReply monitor_from_point(OperationCall& call)
{
    // Cut to whole pixels before comparing, towards zero: 10.7 becomes 10 and -0.5 becomes 0.
    int const x = static_cast<int>(TRY(number_argument(call.in, "x", -MAX_WINDOW_SIDE, MAX_WINDOW_SIDE)));
    int const y = static_cast<int>(TRY(number_argument(call.in, "y", -MAX_WINDOW_SIDE, MAX_WINDOW_SIDE)));
    GdkDisplay* display = display_of(call.view);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        // The right and bottom edges belong to the next monitor. With two monitors side by side,
        // each 1920 wide, x = 1919 is on the first and x = 1920 on the second, so a point on the
        // border matches one only.
        if (x >= geometry.x && x < geometry.x + geometry.width && y >= geometry.y && y < geometry.y + geometry.height)
            return monitor_record(monitor);
    }
    // The point is in a gap or outside the desktop.
    return nullptr;
}

OperationReply available_monitors(OperationCall& call)
{
    GdkDisplay* display = display_of(call.view);
    nlohmann::json monitors = nlohmann::json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        monitors.push_back(monitor_record(gdk_display_get_monitor(display, i)));
    return monitors;
}

OperationReply cursor_position(OperationCall& call)
{
    // The position is relative to the whole desktop, not to the window. A seat without a pointer
    // leaves it at (0, 0).
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(call.view)));
    int x = 0;
    int y = 0;
    if (pointer)
        gdk_device_get_position(pointer, nullptr, &x, &y);
    return position(x, y);
}

// Android's activity and iOS's scene have no counterpart here.
OperationReply no_platform_name(OperationCall& call)
{
    TRY(target(call));
    return nullptr;
}

OperationReply toggle_maximize(OperationCall& call)
{
    View& view = *TRY(target(call));
    // A window of fixed size is left alone, in line with what is_resizable reports for
    // "is_maximizable". The call still succeeds.
    if (gtk_window_get_resizable(view.window))
        gtk_window_is_maximized(view.window) ? gtk_window_unmaximize(view.window) : gtk_window_maximize(view.window);
    return nullptr;
}

OperationReply center_window(OperationCall& call)
{
    View& view = *TRY(target(call));
    center(view.window);
    return nullptr;
}

OperationReply minimize(OperationCall& call)
{
    View& view = *TRY(target(call));
    gtk_window_iconify(view.window);
    return nullptr;
}

OperationReply unminimize(OperationCall& call)
{
    View& view = *TRY(target(call));
    gtk_window_deiconify(view.window);
    return nullptr;
}

OperationReply show(OperationCall& call)
{
    View& view = *TRY(target(call));
    gtk_widget_show(GTK_WIDGET(view.window));
    return nullptr;
}

OperationReply set_focus(OperationCall& call)
{
    View& view = *TRY(target(call));
    // Does more than move the focus: a hidden window is shown and a minimised one restored.
    gtk_window_present(view.window);
    return nullptr;
}

OperationReply set_size(OperationCall& call)
{
    View& view = *TRY(target(call));
    // At least 1, because GTK does not accept a size of zero. Fractions are cut off, so 800.9
    // becomes 800.
    double const width = TRY(number_argument(call.in, "width", 1, MAX_WINDOW_SIDE));
    double const height = TRY(number_argument(call.in, "height", 1, MAX_WINDOW_SIDE));
    // Sets the size of the whole window, so a menu bar takes its height from it and inner_size
    // then reports less.
    gtk_window_resize(view.window, static_cast<gint>(width), static_cast<gint>(height));
    return nullptr;
}

// Both sides, or neither to lift the minimum.
OperationReply set_min_size(OperationCall& call)
{
    View& view = *TRY(target(call));
    // Where the window's own minimum was set: the page's area, below any menu bar.
    GtkWidget* content = gtk_widget_get_parent(GTK_WIDGET(view.webview));
    // A missing value and null mean the same. Only when both sides are absent is the minimum
    // lifted; with just one given, the code below asks for the other.
    auto const absent = [&](char const* name) {
        auto it = call.in.values.find(name);
        return it == call.in.values.end() || it->is_null();
    };
    bool const lifted = absent("width") && absent("height");
    if (lifted) {
        // -1 withdraws the request, and the content goes back to its natural minimum.
        gtk_widget_set_size_request(content, -1, -1);
        return nullptr;
    }
    // Both sides are read before either is applied, so a bad height does not leave a new width
    // behind.
    double const width = TRY(number_argument(call.in, "width", 0, MAX_WINDOW_SIDE));
    double const height = TRY(number_argument(call.in, "height", 0, MAX_WINDOW_SIDE));
    gtk_widget_set_size_request(content, static_cast<gint>(width), static_cast<gint>(height));
    return nullptr;
}

// GTK keeps one theme preference for the whole application; null returns to
// the desktop's own.
OperationReply set_theme(OperationCall& call)
{
    TRY(target(call));
    auto const requested = TRY(optional_text_argument(call.in, "theme"));
    GtkSettings* settings = gtk_settings_get_default();
    if (!requested) {
        gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
        return nullptr;
    }
    // Checked before the settings are touched, so a wrong name changes nothing.
    if (*requested != "light" && *requested != "dark")
        return std::unexpected(std::string(call.in.operation) + " takes \"light\", \"dark\" or null as \"theme\"");
    g_object_set(settings, "gtk-application-prefer-dark-theme", *requested == "dark" ? TRUE : FALSE, nullptr);
    return nullptr;
}

OperationReply start_dragging(OperationCall& call)
{
    View& view = *TRY(target(call));
    // A drag can only start from a button that is held down, and 0 means there is none.
    if (view.press_button == 0)
        return std::unexpected("no pointer press to drag the window with");
    // Only leaves a request in the View; the move itself is not started here.
    view.drag_requested = true;
    return nullptr;
}

// Web views: one per window here, labelled as its window.

OperationReply all_webviews(OperationCall& call)
{
    nlohmann::json views = nlohmann::json::array();
    // The window's label serves as both names, since each window has one web view.
    for (auto const& [label, view] : call.state.views)
        views.push_back({{"label", label}, {"windowLabel", label}});
    return views;
}

OperationReply webview_position(OperationCall& call)
{
    View& view = *TRY(target(call));
    int x = 0;
    int y = 0;
    // Relative to the window, unlike inner_position, which is relative to the screen. Below a menu
    // bar 30 pixels high the result is (0, 30). It stays (0, 0) if GTK cannot relate the two
    // widgets yet.
    gtk_widget_translate_coordinates(GTK_WIDGET(view.webview), GTK_WIDGET(view.window), 0, 0, &x, &y);
    return position(x, y);
}

OperationReply webview_size(OperationCall& call)
{
    // inner_size already measures the web view and not the window.
    return inner_size(call);
}

OperationReply toggle_devtools(OperationCall& call)
{
    View& view = *TRY(target(call));
    // Needed before the inspector can be shown. It is not switched off again when the inspector
    // closes.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view.webview), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view.webview);
    // The inspector has a web view of its own only while it is open, so this tells which way to
    // toggle.
    if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
    return nullptr;
}

// A resizable window counts as maximisable, so both names lead to is_resizable. In the same way
// has_state serves three names, each with its own flag.
constexpr Operation WINDOW[] = {
    {"plugin:window|get_all_windows", all_windows},
    {"plugin:window|scale_factor", scale_factor},
    {"plugin:window|inner_position", inner_position},
    {"plugin:window|outer_position", outer_position},
    {"plugin:window|inner_size", inner_size},
    {"plugin:window|outer_size", outer_size},
    {"plugin:window|is_fullscreen", has_state<GDK_WINDOW_STATE_FULLSCREEN>},
    {"plugin:window|is_minimized", has_state<GDK_WINDOW_STATE_ICONIFIED>},
    {"plugin:window|is_maximized", is_maximized},
    {"plugin:window|is_focused", is_focused},
    {"plugin:window|is_decorated", is_decorated},
    {"plugin:window|is_resizable", is_resizable},
    {"plugin:window|is_maximizable", is_resizable},
    {"plugin:window|is_minimizable", is_minimizable},
    {"plugin:window|is_closable", is_closable},
    {"plugin:window|is_visible", is_visible},
    {"plugin:window|is_enabled", is_enabled},
    {"plugin:window|is_always_on_top", has_state<GDK_WINDOW_STATE_ABOVE>},
    {"plugin:window|title", title},
    {"plugin:window|theme", theme},
    {"plugin:window|current_monitor", current_monitor},
    {"plugin:window|primary_monitor", primary_monitor},
    {"plugin:window|monitor_from_point", monitor_from_point},
    {"plugin:window|available_monitors", available_monitors},
    {"plugin:window|cursor_position", cursor_position},
    {"plugin:window|activity_name", no_platform_name},
    {"plugin:window|scene_identifier", no_platform_name},
    {"plugin:window|internal_toggle_maximize", toggle_maximize},
    {"plugin:window|center", center_window},
    {"plugin:window|minimize", minimize},
    {"plugin:window|unminimize", unminimize},
    {"plugin:window|show", show},
    {"plugin:window|set_focus", set_focus},
    {"plugin:window|set_size", set_size},
    {"plugin:window|set_min_size", set_min_size},
    {"plugin:window|set_theme", set_theme},
    {"plugin:window|start_dragging", start_dragging},
    {"plugin:webview|get_all_webviews", all_webviews},
    {"plugin:webview|webview_position", webview_position},
    {"plugin:webview|webview_size", webview_size},
    {"plugin:webview|internal_toggle_devtools", toggle_devtools},
};

} // namespace

std::span<Operation const> window_operations()
{
    return WINDOW;
}

} // namespace platform
