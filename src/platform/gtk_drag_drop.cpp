// Files dragged over a window are taken by the shell and reported to that
// window's page as events instead of reaching the page's own drop handling.
//
// pkg-config: gtk+-3.0 webkit2gtk-4.1

#include "platform/drop_paths.h"
#include "platform/shell_state.h"

namespace platform {

namespace {

// Both the target offers_files looks for and the one on_drag_drop asks for, so a drag that is
// accepted can also be fetched.
constexpr char const* URI_LIST = "text/uri-list";

bool offers_files(GdkDragContext* context)
{
    // The list belongs to the drag context and is not freed here. Each name is a new string, so it
    // is freed before the early return.
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(target->data));
        bool is_uri_list = g_strcmp0(name, URI_LIST) == 0;
        g_free(name);
        if (is_uri_list)
            return true;
    }
    return false;
}

nlohmann::json drag_position(gint x, gint y)
{
    return {{"x", x}, {"y", y}};
}

void emit_drag(ViewSignal* signal, char const* event, nlohmann::json payload)
{
    emit_to_view(*signal->view, event, payload);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
{
    if (!offers_files(context))
        return FALSE;
    auto* signal = static_cast<ViewSignal*>(data);
    View& view = *signal->view;
    // GTK has no signal for a drag coming in, so the first motion stands in for one. The paths are
    // empty because the data is fetched only on the drop.
    if (!view.drag_inside) {
        view.drag_inside = true;
        emit_drag(signal, "orvex://drag-enter", {{"paths", nlohmann::json::array()}, {"position", drag_position(x, y)}});
    }
    emit_drag(signal, "orvex://drag-over", {{"position", drag_position(x, y)}});
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

// Carries the label instead of a View pointer, so that report_leave can look the window up again
// and find out that it has closed.
struct PendingLeave {
    Shell::State* state;
    std::string label;
};

gboolean report_leave(gpointer data)
{
    // Takes ownership, so the record is freed on every way out.
    std::unique_ptr<PendingLeave> leave(static_cast<PendingLeave*>(data));
    View* view = leave->state->view(leave->label);
    // GTK sends a leave before every drop: only a leave without a drop counts.
    if (view && view->drag_inside && !view->drop_pending) {
        view->drag_inside = false;
        emit_to_view(*view, "orvex://drag-leave", nullptr);
    }
    return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data)
{
    if (!offers_files(context))
        return;
    auto* signal = static_cast<ViewSignal*>(data);
    // Decided once the main loop is idle; the window may be gone by then.
    g_idle_add(report_leave, new PendingLeave{signal->state, signal->view->label});
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data)
{
    if (!offers_files(context))
        return FALSE;
    // Set before the data is asked for: report_leave then keeps quiet, and on_drag_data_received
    // knows that the data answers a drop.
    static_cast<ViewSignal*>(data)->view->drop_pending = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(URI_LIST), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint, guint time, gpointer data)
{
    auto* signal = static_cast<ViewSignal*>(data);
    View& view = *signal->view;
    if (!view.drop_pending)
        return;
    view.drop_pending = false;
    view.drag_inside = false;
    gint length = 0;
    guchar const* bytes = gtk_selection_data_get_data_with_length(selection, &length);
    // A failed transfer gives no bytes or a length below zero, and neither may reach the string
    // constructor.
    std::string list = bytes && length > 0 ? std::string(reinterpret_cast<char const*>(bytes), static_cast<std::size_t>(length)) : "";
    auto paths = paths_from_uri_list(list);
    emit_drag(signal, "orvex://drag-drop", {{"paths", paths}, {"position", drag_position(x, y)}});
    // The drop counts as successful if at least one path came out. FALSE tells the source not to
    // delete its files.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    // Connected handlers run before the web view's own one, which would otherwise handle the same
    // data again.
    g_signal_stop_emission_by_name(view.webview, "drag-data-received");
}

} // namespace

// The handlers keep the bare pointer, so the signal record must live as long as the web view can
// emit.
void attach_file_drops(ViewSignal* signal)
{
    GObject* webview = G_OBJECT(signal->view->webview);
    g_signal_connect(webview, "drag-motion", G_CALLBACK(on_drag_motion), signal);
    g_signal_connect(webview, "drag-leave", G_CALLBACK(on_drag_leave), signal);
    g_signal_connect(webview, "drag-drop", G_CALLBACK(on_drag_drop), signal);
    g_signal_connect(webview, "drag-data-received", G_CALLBACK(on_drag_data_received), signal);
}

} // namespace platform
