// The monitors as GDK sees them and the pointer as X reports it, both in
// physical pixels.
//
// pkg-config: gtk+-3.0 x11

#include "platform/shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

namespace platform {

// GDK reports geometry in application pixels, so position and size are both multiplied by the
// monitor's scale: an area 1280x720 at x = 1280 with scale 2 becomes 2560x1440 at x = 2560.
std::expected<std::vector<MonitorGeometry>, std::string> monitors()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::unexpected(std::string("no display is open"));
    std::vector<MonitorGeometry> found;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        int const scale = gdk_monitor_get_scale_factor(monitor);
        found.push_back({ .x = area.x * scale, .y = area.y * scale, .width = static_cast<std::uint32_t>(area.width * scale),
            .height = static_cast<std::uint32_t>(area.height * scale), .scale_factor = scale,
            .primary = gdk_monitor_is_primary(monitor) != FALSE });
    }
    return found;
}

std::expected<std::pair<std::int32_t, std::int32_t>, std::string> physical_cursor()
{
    GdkDisplay* display = gdk_display_get_default();
    // GDK can also run on other backends, such as Wayland, where the X11 calls below have no
    // display to work on.
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return std::unexpected(std::string("the cursor needs an X11 display"));
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned mask = 0;
    // False means the pointer is not on the root window's screen. Xlib fills every output, though
    // only the root coordinates are used; they are already physical pixels, so no scale is
    // applied.
    if (!XQueryPointer(xdisplay, DefaultRootWindow(xdisplay), &root_return, &child, &root_x, &root_y, &window_x, &window_y, &mask))
        return std::unexpected(std::string("the pointer is on another screen"));
    return std::pair { root_x, root_y };
}

} // namespace platform
