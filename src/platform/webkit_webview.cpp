// One window with one WebKit view of the page origin: its settings, the
// page-side scripts, page loads, navigations, queued script evaluation and
// events into the page.
//
// pkg-config: gtk+-3.0 webkit2gtk-4.1

#include "logging/log.h"
#include "platform/page_origin.h"
#include "platform/shell_state.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform {

namespace {

ViewSignal* signal_data(Shell::State& state, View& view)
{
    // Freed with the web view.
    auto* data = new ViewSignal{&state, &view};
    g_object_set_data_full(G_OBJECT(view.webview), "orvex-view", data, [](gpointer p) { delete static_cast<ViewSignal*>(p); });
    return data;
}

void run_script(View& view, std::string const& script)
{
    webkit_web_view_evaluate_javascript(view.webview, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        nullptr, nullptr);
}

void flush_pending(View& view)
{
    auto scripts = std::move(view.pending_scripts);
    view.pending_scripts.clear();
    for (auto& script : scripts)
        run_script(view, script);
}

void send_script(View& view, std::string script)
{
    if (!view.committed) {
        view.pending_scripts.push_back(std::move(script));
        return;
    }
    run_script(view, script);
}

void send_event_batch(View& view);

// While the page draws a frame the next batch already waits in it, so a page
// slower than the stream still takes more than one batch a frame; the credit
// keeps what waits there to this many batches.
constexpr int EVENT_BATCHES_IN_FLIGHT = 2;

gboolean on_events_due(gpointer data)
{
    auto& view = *static_cast<View*>(data);
    view.events_source = 0;
    while (view.events_in_flight < EVENT_BATCHES_IN_FLIGHT && !view.queued_events.empty())
        send_event_batch(view);
    return G_SOURCE_REMOVE;
}

void schedule_events(View& view)
{
    if (view.events_source == 0 && view.events_in_flight < EVENT_BATCHES_IN_FLIGHT && !view.queued_events.empty())
        view.events_source = g_idle_add_full(G_PRIORITY_DEFAULT, on_events_due, &view, nullptr);
}

// Names the view by label, not by pointer: the window may be gone when the
// page answers.
struct EventsRun {
    Shell::State* state;
    std::string label;
    WebKitWebView* webview;
    std::uint64_t document;
};

void on_events_ran(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<EventsRun> run(static_cast<EventsRun*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
        g_object_unref(value);
    g_clear_error(&error);
    View* view = run->state->view(run->label);
    if (!view || view->webview != run->webview || view->document != run->document)
        return;
    view->events_in_flight -= 1;
    schedule_events(*view);
}

// A batch stays small enough for the page to run it within a frame.
constexpr std::size_t EVENT_BATCH_BYTES = 256 * 1024;

// A batch goes as a script that is one call of a named function with a JSON
// array: the engine reads such a script as JSON, compiles nothing and keeps
// no copy of it. The entries are the JSON writer's text, so whatever an
// event holds the script stays that one call.
std::string take_event_batch(View& view)
{
    static constexpr std::string_view CALL = "__ORVEX_BRIDGE__.__dispatch([";
    static constexpr std::string_view END = "])";
    std::size_t size = CALL.size() + END.size();
    std::size_t taken = 0;
    for (auto const& entry : view.queued_events) {
        if (taken > 0 && size + entry.size() >= EVENT_BATCH_BYTES)
            break;
        size += (taken++ > 0 ? 1 : 0) + entry.size();
    }
    std::string script;
    script.reserve(size);
    script += CALL;
    for (std::size_t i = 0; i < taken; ++i) {
        if (i > 0)
            script += ',';
        script += view.queued_events.front();
        view.queued_events.pop_front();
    }
    script += END;
    return script;
}

void send_event_batch(View& view)
{
    auto script = take_event_batch(view);
    if (!view.committed) {
        view.pending_scripts.push_back(std::move(script));
        return;
    }
    // The engine runs a page's waiting promise reactions once a script of
    // its own ends, and an answer that arrived just before this batch would
    // otherwise have them run only after the batch's events: a script of
    // nothing runs them first.
    if (std::exchange(view.answered_since_batch, false))
        run_script(view, "void 0");
    view.events_in_flight += 1;
    auto* run = new EventsRun{view.shell, view.label, view.webview, view.document};
    webkit_web_view_evaluate_javascript(view.webview, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr, on_events_ran, run);
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent load_event, gpointer data)
{
    auto* signal = static_cast<ViewSignal*>(data);
    View& view = *signal->view;
    char const* uri = webkit_web_view_get_uri(webview);
    std::string url = uri ? uri : "";
    switch (load_event) {
    case WEBKIT_LOAD_STARTED:
        view.committed = false;
        if (signal->state->builder.page_load)
            signal->state->builder.page_load({view.label, url, PageLoadEvent::Started});
        break;
    case WEBKIT_LOAD_COMMITTED:
        // A new document: its listeners and resources start afresh.
        view.listened_events.clear();
        drop_queued_events(view);
        view.events_in_flight = 0;
        view.document += 1;
        drop_resources_of(*signal->state, view.label);
        view.committed = true;
        flush_pending(view);
        break;
    case WEBKIT_LOAD_FINISHED:
        if (signal->state->builder.page_load)
            signal->state->builder.page_load({view.label, url, PageLoadEvent::Finished});
        break;
    case WEBKIT_LOAD_REDIRECTED:
        break;
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* signal = static_cast<ViewSignal*>(data);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    Navigation navigation{signal->view->label, uri ? uri : ""};
    for (auto const& plugin : signal->state->builder.plugins) {
        if (plugin.on_navigation && plugin.on_navigation(navigation) == NavigationDecision::Deny) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// A page's request for a new window: window.open, or a target=_blank link
// once its new-window policy went through. The plugins hear it as a
// navigation; a view made here would be a window no guard watches, so none
// is.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    auto* signal = static_cast<ViewSignal*>(data);
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    Navigation navigation{signal->view->label, uri ? uri : "", NavigationKind::NewWindow};
    for (auto const& plugin : signal->state->builder.plugins) {
        if (plugin.on_navigation && plugin.on_navigation(navigation) == NavigationDecision::Deny)
            break;
    }
    return nullptr;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    View& view = *static_cast<ViewSignal*>(data)->view;
    view.press_button = event->button;
    view.press_x_root = event->x_root;
    view.press_y_root = event->y_root;
    view.press_time = event->time;
    view.drag_requested = false;
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data)
{
    static_cast<ViewSignal*>(data)->view->drag_requested = false;
    return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data)
{
    View& view = *static_cast<ViewSignal*>(data)->view;
    if (!view.drag_requested)
        return FALSE;
    // The press may have ended before the page's request arrived.
    guint const held = view.press_button >= 1 && view.press_button <= 5 ? GDK_BUTTON1_MASK << (view.press_button - 1) : 0;
    if (!(event->state & held)) {
        view.drag_requested = false;
        return FALSE;
    }
    gint threshold = 8;
    g_object_get(gtk_widget_get_settings(widget), "gtk-dnd-drag-threshold", &threshold, nullptr);
    if (std::abs(event->x_root - view.press_x_root) < threshold && std::abs(event->y_root - view.press_y_root) < threshold)
        return FALSE;
    view.drag_requested = false;
    gtk_window_begin_move_drag(view.window, static_cast<gint>(view.press_button), static_cast<gint>(view.press_x_root),
        static_cast<gint>(view.press_y_root), event->time);
    return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* signal = static_cast<ViewSignal*>(data);
    request_close(*signal->state, *signal->view);
    return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    static_cast<ViewSignal*>(data)->view->window_state = event->new_window_state;
    return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data)
{
    auto* signal = static_cast<ViewSignal*>(data);
    Shell::State& state = *signal->state;
    View& view = *signal->view;
    std::string label = view.label;
    bool automation = view.automation;
    drop_queued_events(view);
    // Nothing reaches this view once it is gone; the signal data itself goes
    // with the web view.
    g_signal_handlers_disconnect_by_data(view.webview, signal);
    g_signal_handlers_disconnect_by_data(view.content, signal);
    state.views.erase(label);
    drop_resources_of(state, label);
    if (automation && !state.quitting) {
        state.quitting = true;
        g_application_quit(G_APPLICATION(state.app));
    }
}

// The driver closing its browsing context ends the application.
void on_automation_close(WebKitWebView*, gpointer data)
{
    gtk_widget_destroy(GTK_WIDGET(static_cast<ViewSignal*>(data)->view->window));
}

void on_window_button(GtkButton*, gpointer data)
{
    auto* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(data)));
    char const* role = static_cast<char const*>(g_object_get_data(G_OBJECT(data), "orvex-role"));
    std::string_view which = role ? role : "";
    if (which == "close")
        gtk_window_close(window);
    else if (which == "minimize")
        gtk_window_iconify(window);
    else if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
}

// Close, minimise and zoom drawn over the page at the configured inset.
GtkWidget* window_buttons(WindowOptions const& options)
{
    static bool styled = false;
    if (!styled) {
        styled = true;
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css,
            ".orvex-window-button { min-width: 12px; min-height: 12px; padding: 0; margin: 0 4px; border-radius: 50%;"
            " border: none; box-shadow: none; background-image: none; }"
            ".orvex-window-button.close { background-color: #ff5f57; }"
            ".orvex-window-button.minimize { background-color: #febc2e; }"
            ".orvex-window-button.zoom { background-color: #28c840; }",
            -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    for (auto [role, style] : {std::pair{"close", "close"}, {"minimize", "minimize"}, {"zoom", "zoom"}}) {
        GtkWidget* button = gtk_button_new();
        gtk_widget_set_can_focus(button, FALSE);
        g_object_set_data(G_OBJECT(button), "orvex-role", const_cast<char*>(role));
        GtkStyleContext* context = gtk_widget_get_style_context(button);
        gtk_style_context_add_class(context, "orvex-window-button");
        gtk_style_context_add_class(context, style);
        g_signal_connect(button, "clicked", G_CALLBACK(on_window_button), button);
        gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    }
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_start(box, static_cast<gint>(options.button_inset_x) - 4);
    gtk_widget_set_margin_top(box, static_cast<gint>(options.button_inset_y) - 6);
    return box;
}

void apply_window_flags(GtkWindow* window, WindowOptions const& options)
{
    if (options.x && options.y)
        gtk_window_move(window, static_cast<gint>(std::lround(*options.x)), static_cast<gint>(std::lround(*options.y)));
    gtk_window_set_decorated(window, options.borderless ? FALSE : TRUE);
    if (!options.resizable) {
        // A window that cannot be resized takes its size from its request.
        gtk_window_set_resizable(window, FALSE);
        gtk_widget_set_size_request(GTK_WIDGET(window), static_cast<gint>(options.width), static_cast<gint>(options.height));
    }
    gtk_window_set_keep_above(window, options.always_on_top ? TRUE : FALSE);
    gtk_window_set_accept_focus(window, options.focused ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, options.focused ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(window, options.skip_taskbar ? TRUE : FALSE);
    if (options.all_workspaces)
        gtk_window_stick(window);
}

} // namespace

std::string page_url(std::string_view page)
{
    std::string url(PAGE_ORIGIN);
    if (!page.starts_with('/'))
        url += '/';
    url += page;
    return url;
}

View& create_view(Shell::State& state, WindowOptions const& options, Driven driven)
{
    bool const automation = driven != Driven::No;
    auto owned = std::make_unique<View>();
    View& view = *owned;
    view.shell = &state;
    view.label = options.label;
    view.automation = driven == Driven::SessionWindow;

    view.content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(state.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view.content, script);
    webkit_user_script_unref(script);
    if (!options.initialization_script.empty()) {
        WebKitUserScript* own = webkit_user_script_new(options.initialization_script.c_str(),
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(view.content, own);
        webkit_user_script_unref(own);
    }

    view.webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.web_context, "user-content-manager",
        view.content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(view.content);
    ViewSignal* data = signal_data(state, view);
    attach_ipc(data);

    GtkWidget* window = gtk_application_window_new(state.app);
    view.window = GTK_WINDOW(window);
    gtk_window_set_title(view.window, options.title.c_str());
    gtk_window_set_default_size(view.window, static_cast<gint>(options.width), static_cast<gint>(options.height));
    apply_window_flags(view.window, options);
    if (options.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view.webview, &clear);
    }
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view.webview));
    if (options.min_width > 0 || options.min_height > 0)
        gtk_widget_set_size_request(overlay, static_cast<gint>(options.min_width), static_cast<gint>(options.min_height));
    if (options.overlay_title_bar) {
        // A title bar that is never shown keeps client-side decorations
        // (shadow, resize edges) while the page reaches the top of the window.
        GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_set_no_show_all(titlebar, TRUE);
        gtk_window_set_titlebar(view.window, titlebar);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons(options));
    }
    // A menu bar, once the page sets one, goes above the page.
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(column), overlay, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);

    g_signal_connect(view.webview, "load-changed", G_CALLBACK(on_load_changed), data);
    g_signal_connect(view.webview, "decide-policy", G_CALLBACK(on_decide_policy), data);
    g_signal_connect(view.webview, "create", G_CALLBACK(on_create), data);
    g_signal_connect(view.webview, "button-press-event", G_CALLBACK(on_button_press), data);
    g_signal_connect(view.webview, "button-release-event", G_CALLBACK(on_button_release), data);
    g_signal_connect(view.webview, "motion-notify-event", G_CALLBACK(on_motion), data);
    if (automation)
        g_signal_connect(view.webview, "close", G_CALLBACK(on_automation_close), data);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), data);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), data);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), data);
    attach_file_drops(data);

    state.views[view.label] = std::move(owned);
    gtk_widget_show_all(column);
    if (options.visible)
        gtk_widget_show(window);
    if (options.ignore_cursor) {
        // An empty input shape lets every click through to what lies below.
        gtk_widget_realize(window);
        cairo_region_t* nothing = cairo_region_create();
        gdk_window_input_shape_combine_region(gtk_widget_get_window(window), nothing, 0, 0);
        cairo_region_destroy(nothing);
    }
    std::string url = options.page == "about:blank" ? options.page : page_url(options.page);
    webkit_web_view_load_uri(view.webview, url.c_str());
    return view;
}

void evaluate_in_view(View& view, std::string script)
{
    flush_events(view);
    send_script(view, std::move(script));
}

// Every event is its own script evaluation in the web process, and a page
// renders between them: a streamed reply of thousands of events would render
// thousands of times. Events go instead as batches, each one call of the
// bridge with the batch's JSON, which hands each to its listeners separately
// and in order. The next batch waits until the page has run the previous one.
void emit_to_view(View& view, std::string const& event, nlohmann::json const& payload)
{
    if (view.listened_events.contains(event))
        emit_entry_to_view(view, event, event_entry(event, payload));
}

std::string event_entry(std::string const& event, nlohmann::json const& payload)
{
    auto encode = [](nlohmann::json const& value) { return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); };
    return "[" + encode(event) + "," + encode(payload) + "]";
}

std::string event_entry_of_text(std::string const& event, std::string_view payload_json)
{
    // A stream sends one event name many times over: its JSON is written once
    // on each thread that sends it.
    thread_local std::string last_event;
    thread_local std::string last_name = "\"\"";
    if (event != last_event) {
        last_name = nlohmann::json(event).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        last_event = event;
    }
    auto const& name = last_name;
    std::string entry;
    entry.reserve(name.size() + payload_json.size() + 3);
    entry.append("[").append(name).append(",").append(payload_json).append("]");
    return entry;
}

void emit_entry_to_view(View& view, std::string const& event, std::string entry)
{
    if (!view.listened_events.contains(event))
        return;
    view.queued_events.push_back(std::move(entry));
    schedule_events(view);
}


// Also called ahead of a reply or a script, whatever is in flight, so the
// page sees events and replies in the order they were made.
void flush_events(View& view)
{
    if (view.events_source != 0) {
        g_source_remove(view.events_source);
        view.events_source = 0;
    }
    while (!view.queued_events.empty())
        send_event_batch(view);
}

void drop_queued_events(View& view)
{
    if (view.events_source != 0) {
        g_source_remove(view.events_source);
        view.events_source = 0;
    }
    view.queued_events.clear();
}

} // namespace platform
