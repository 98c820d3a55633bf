// The application object, the event loop, run events and the window calls
// of the shell's public surface.
//
// pkg-config: gtk+-3.0 webkit2gtk-4.1

#include "logging/log.h"
#include "platform/icon_pixels.h"
#include "platform/page_api.h"
#include "platform/shell_state.h"

#include <gdk/gdkx.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

// Closures from other threads wait here in order, and one main-loop source
// runs all that have come by then: a streamed reply posts an event a piece,
// and a source of its own for each cost both threads more than the event.
struct MainQueue {
    std::mutex mutex;
    std::vector<std::function<void()>> closures;
    // A source will run them: at the loop's next turn, or when the timer of
    // a burst of events is due.
    bool run_due = false;
    bool timer_due = false;
    std::chrono::steady_clock::time_point last_run;
};

// A burst of events (tens of thousands a second while a reply streams) wakes
// the main thread at most once this often: turning the loop, with GTK's X and
// bus sources, for each event cost more than the event. The page draws at
// display rate and its batches wait for credit, so events lose nothing.
constexpr auto EVENT_RUN_INTERVAL = std::chrono::milliseconds(4);

// The size X11 window managers draw an application's icon pixmap at.
constexpr int WM_HINTS_ICON_SIZE = 48;
// Room in a request for what precedes a property's items, in 4-byte words.
constexpr long REQUEST_HEADER_WORDS = 64;

// _NET_WM_ICON for one icon: width, height, then straight-alpha ARGB
// pixels, each in a long as Xlib's 32-bit format has it. Mapped for the
// moment it is sent: 2 MiB from malloc would raise its mapping threshold
// and leave later large blocks resident on the heap.
class NetWmIcon {
public:
    explicit NetWmIcon(IconPixels const& icon)
        : m_count(2 + static_cast<std::size_t>(icon.width()) * icon.height())
    {
        void* memory = mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return;
        m_items = static_cast<long*>(memory);
        m_items[0] = icon.width();
        m_items[1] = icon.height();
        auto const rgba = icon.rgba();
        for (std::size_t pixel = 0; pixel + 2 < m_count && pixel * 4 + 3 < rgba.size(); ++pixel) {
            auto const* p = &rgba[pixel * 4];
            m_items[2 + pixel] = static_cast<long>(
                (unsigned long)p[3] << 24 | (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2]);
        }
    }
    ~NetWmIcon()
    {
        if (m_items)
            munmap(m_items, bytes());
    }
    NetWmIcon(NetWmIcon const&) = delete;
    NetWmIcon& operator=(NetWmIcon const&) = delete;

    long const* items() const { return m_items; }
    std::size_t count() const { return m_count; }

private:
    std::size_t bytes() const { return m_count * sizeof(long); }

    std::size_t m_count;
    long* m_items = nullptr;
};

gboolean set_full_size_icon(GSignalInvocationHint*, guint, GValue const* values, gpointer data)
{
    GObject* object = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (!GTK_IS_WINDOW(object))
        return TRUE;
    GtkWindow* window = GTK_WINDOW(object);
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // Windows with an icon of their own keep it; menus and tooltips have none.
    if (!surface || gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL || gtk_window_get_icon(window)
        || gtk_window_get_icon_name(window))
        return TRUE;
    if (!GDK_IS_X11_WINDOW(surface))
        return TRUE;
    auto icon = IconPixels::decode(static_cast<Shell::State*>(data)->context.default_icon.png);
    if (!icon)
        return TRUE;
    // GDK leaves out an icon this large, over its own limit for a property;
    // the server takes it when one request can carry it.
    Display* display = GDK_WINDOW_XDISPLAY(surface);
    long const request_limit = std::max(XExtendedMaxRequestSize(display), XMaxRequestSize(display));
    if (2L + long(icon->width()) * icon->height() + REQUEST_HEADER_WORDS > request_limit)
        return TRUE;
    NetWmIcon property(*icon);
    if (!property.items())
        return TRUE;
    GdkDisplay* gdk_display = gdk_window_get_display(surface);
    gdk_x11_display_error_trap_push(gdk_display);
    XChangeProperty(display, GDK_WINDOW_XID(surface), gdk_x11_get_xatom_by_name_for_display(gdk_display, "_NET_WM_ICON"), XA_CARDINAL,
        32, PropModeReplace, reinterpret_cast<unsigned char const*>(property.items()), static_cast<int>(property.count()));
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return TRUE;
}

// Statics are set up before main, on the thread that runs GTK.
std::thread::id const MAIN_THREAD = std::this_thread::get_id();

std::atomic<bool> LOOP_ENDED = false;

MainQueue& main_queue()
{
    static auto* queue = new MainQueue;
    return *queue;
}

gboolean run_queued(gpointer)
{
    std::vector<std::function<void()>> due;
    {
        auto& queue = main_queue();
        std::lock_guard lock(queue.mutex);
        due.swap(queue.closures);
        // A source still attached runs later and finds the closures that
        // came after these, or none.
        queue.run_due = queue.timer_due = false;
        queue.last_run = std::chrono::steady_clock::now();
    }
    for (auto& closure : due)
        closure();
    return G_SOURCE_REMOVE;
}

// Closures that may wait for the rest of a burst: events.
enum class Wake { Now, WithinInterval };

// Runs the closure on the main thread: at once when called there.
void post(std::function<void()> closure, Wake wake)
{
    if (std::this_thread::get_id() == MAIN_THREAD) {
        closure();
        return;
    }
    auto& queue = main_queue();
    GSource* source = nullptr;
    {
        std::lock_guard lock(queue.mutex);
        queue.closures.push_back(std::move(closure));
        // Once the loop has ended nothing would run a source, and a thread
        // waiting for its closure would wait for ever: they run at once, as
        // GLib runs them for a context no thread holds.
        if (!LOOP_ENDED.load()) {
            if (queue.run_due)
                return;
            auto const now = std::chrono::steady_clock::now();
            auto const next = queue.last_run + EVENT_RUN_INTERVAL;
            if (wake == Wake::WithinInterval && (queue.timer_due || next > now)) {
                if (queue.timer_due)
                    return;
                queue.timer_due = true;
                source = g_timeout_source_new(static_cast<guint>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
            } else {
                queue.run_due = true;
                source = g_idle_source_new();
            }
        }
    }
    if (!source) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, nullptr, nullptr);
        return;
    }
    // Attached, never run here: between two turns of the loop the context
    // belongs to no thread, and g_main_context_invoke would then run it on
    // this one.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_queued, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

std::string random_key()
{
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string key;
    for (unsigned char byte : bytes) {
        key += HEX[byte >> 4];
        key += HEX[byte & 15];
    }
    return key;
}

std::string assemble_page_script(Shell::State const& state)
{
    std::string script;
    bool first = true;
    for (auto api : state.context.page_api_scripts) {
        std::string text(api);
        if (first) {
            auto at = text.find(IPC_KEY_PLACEHOLDER);
            if (at != std::string::npos)
                text.replace(at, IPC_KEY_PLACEHOLDER.size(), state.ipc_key);
            first = false;
        }
        script += text;
        script += "\n;\n";
    }
    script += state.builder.initialization_script;
    return script;
}

// The engine gives back what a page let go of (its caches, freed heap pages,
// compiled code) only under memory pressure, which its default limit (the
// machine's memory, up to 3 GB) never brings for one page. The window with a
// short conversation holds 150-180 MB of the web process's own memory, so the
// engine trims its caches above 150 MB and also collects above 180 MB, every
// 5 s: a conversation left behind is handed back within seconds. The process
// is never killed for its size.
WebKitWebContext* page_web_context()
{
    constexpr guint LIMIT_MB = 1024;
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, LIMIT_MB);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, 150.0 / LIMIT_MB);
    webkit_memory_pressure_settings_set_strict_threshold(settings, 180.0 / LIMIT_MB);
    webkit_memory_pressure_settings_set_poll_interval(settings, 5);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", settings, nullptr));
    webkit_memory_pressure_settings_free(settings);
    return context;
}

void on_activate(GApplication*, gpointer data)
{
    auto& state = *static_cast<Shell::State*>(data);
    // The first activation is the launch itself; later ones come from the
    // application being started again.
    if (!state.activated) {
        state.activated = true;
        return;
    }
    RunEvent event{RunEventKind::Reopen, {}, false};
    dispatch_run_event(state, event);
}

} // namespace

void post_to_main(std::function<void()> closure)
{
    post(std::move(closure), Wake::Now);
}

bool activate_running_instance(std::string const& identifier)
{
    if (!g_application_id_is_valid(identifier.c_str()))
        return false;
    GApplication* app = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    bool const remote = g_application_register(app, nullptr, &error) && g_application_get_is_remote(app);
    g_clear_error(&error);
    if (remote) {
        g_application_activate(app);
        if (GDBusConnection* bus = g_application_get_dbus_connection(app))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(app);
    return remote;
}

Plugin navigation_plugin(std::string name, NavigationHandler handler)
{
    return Plugin{.name = std::move(name), .on_navigation = std::move(handler)};
}

Plugin opener_plugin()
{
    return Plugin{.name = "shell", .area = "shell"};
}

Plugin dialog_plugin()
{
    return Plugin{.name = "dialog", .area = "dialog"};
}

Plugin fs_plugin()
{
    return Plugin{.name = "fs", .area = "fs"};
}

Plugin clipboard_plugin()
{
    return Plugin{.name = "clipboard", .area = "clipboard"};
}

Plugin global_shortcut_plugin(ShortcutHandler handler)
{
    return Plugin{.name = "global-shortcut", .area = "global-shortcut", .on_shortcut = std::move(handler)};
}

View* Shell::State::view(std::string_view label) const
{
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
}

Plugin const* Shell::State::plugin_for_area(std::string_view area) const
{
    for (auto const& plugin : builder.plugins) {
        if (!area.empty() && plugin.area == area)
            return &plugin;
    }
    return nullptr;
}

void dispatch_run_event(Shell::State& state, RunEvent& event)
{
    if (state.run_events)
        state.run_events(*state.shell, event);
}

void request_close(Shell::State& state, View& view)
{
    RunEvent event{RunEventKind::CloseRequested, view.label, false};
    dispatch_run_event(state, event);
    if (!event.prevent_close)
        gtk_widget_destroy(GTK_WIDGET(view.window));
}

Shell::Shell(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
    m_state->shell = this;
}

Shell::~Shell()
{
    // Destroying a window removes its view from the map.
    std::vector<GtkWidget*> windows;
    for (auto& [label, view] : m_state->views)
        windows.push_back(GTK_WIDGET(view->window));
    for (GtkWidget* window : windows)
        gtk_widget_destroy(window);
    if (m_state->app)
        g_object_unref(m_state->app);
    if (m_state->full_size_icon_hook)
        g_signal_remove_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), m_state->full_size_icon_hook);
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::build(ShellBuilder builder, ShellContext context)
{
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("cannot open the display");

    auto state = std::make_unique<State>();
    state->builder = std::move(builder);
    state->context = std::move(context);
    state->ipc_key = random_key();
    state->page_script = assemble_page_script(*state);

    auto flags = state->context.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    // Without an identifier the application stays off the session bus.
    char const* identifier = state->context.identifier.empty() ? nullptr : state->context.identifier.c_str();
    state->app = gtk_application_new(identifier, flags);
    g_set_application_name(state->context.app_name.c_str());
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(state->app), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("cannot register the application: " + message);
    }
    std::unique_ptr<Shell> shell(new Shell(std::move(state)));
    State& s = *shell->m_state;
    // Another instance runs already: it is asked to reopen in run().
    if (g_application_get_is_remote(G_APPLICATION(s.app)))
        return shell;

    g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), &s);
    if (!s.context.default_icon.png.empty()) {
        auto icon = IconPixels::decode(s.context.default_icon.png);
        if (!icon)
            return std::unexpected("cannot read the window icon: " + icon.error());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba().data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width(), icon->height(),
            icon->width() * 4, nullptr, nullptr);
        // GTK draws X11's icon pixmap from the largest icon it is given, and
        // the drawing of this one kept a 16 MiB shared-memory pool resident
        // for the rest of the process. GTK gets a small copy; the full-size
        // icon goes to each window's _NET_WM_ICON as GTK realizes it.
        GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, WM_HINTS_ICON_SIZE, WM_HINTS_ICON_SIZE, GDK_INTERP_BILINEAR);
        if (small) {
            gtk_window_set_default_icon(small);
            g_object_unref(small);
            s.full_size_icon_hook = g_signal_add_emission_hook(
                g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, set_full_size_icon, &s, nullptr);
        } else if (GdkPixbuf* copy = gdk_pixbuf_copy(pixbuf)) {
            // The decoded pixels are unmapped at the end of this block.
            gtk_window_set_default_icon(copy);
            g_object_unref(copy);
        }
        g_object_unref(pixbuf);
    }

    s.web_context = page_web_context();
    register_page_scheme(s);
    if (s.context.automation) {
        // The driver's session asks for the first window; until then nothing
        // may end the application.
        g_application_hold(G_APPLICATION(s.app));
        enable_automation(s);
    } else {
        for (auto const& options : s.context.windows)
            create_view(s, options, Driven::No);
    }

    if (s.builder.setup) {
        auto setup = s.builder.setup(*shell);
        if (!setup)
            return std::unexpected("the setup step failed: " + setup.error());
    }
    return shell;
}

int Shell::run(RunEventHandler handler)
{
    State& s = *m_state;
    s.run_events = std::move(handler);
    if (g_application_get_is_remote(G_APPLICATION(s.app))) {
        g_application_activate(G_APPLICATION(s.app));
        // The request leaves on the bus's own thread; without the flush the
        // process may end before it has gone.
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(s.app)))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return 0;
    }
    LOOP_ENDED = false;
    int status = g_application_run(G_APPLICATION(s.app), 0, nullptr);
    LOOP_ENDED = true;
    RunEvent event{RunEventKind::Exit, {}, false};
    dispatch_run_event(s, event);
    return s.quitting ? s.exit_status : status;
}

void Shell::exit(int status)
{
    State* s = m_state.get();
    post_to_main([s, status] {
        s->exit_status = status;
        s->quitting = true;
        g_application_quit(G_APPLICATION(s->app));
    });
}

// The event is written out on the calling thread (the Gateway's reader, for
// a streamed reply), so the main thread only queues the text and no copy of
// the payload crosses threads.
void Shell::emit(std::string const& event, nlohmann::json const& payload)
{
    post_event_entry(*m_state, event, event_entry(event, payload));
}

void Shell::emit_encoded(std::string const& event, std::string const& payload_json)
{
    post_event_entry(*m_state, event, event_entry_of_text(event, payload_json));
}

void Shell::emit_to(std::string const& window_label, std::string const& event, nlohmann::json const& payload)
{
    post_event_entry(*m_state, event, event_entry(event, payload), window_label);
}

void post_event_entry(Shell::State& state, std::string event, std::string entry, std::optional<std::string> window_label)
{
    auto queue = [s = &state, event = std::move(event), entry = std::move(entry), window_label = std::move(window_label)]() mutable {
        if (!window_label) {
            // Only the views before the last need a copy.
            for (auto it = s->views.begin(); it != s->views.end(); ++it)
                emit_entry_to_view(*it->second, event, std::next(it) == s->views.end() ? std::move(entry) : entry);
        } else if (View* view = s->view(*window_label)) {
            emit_entry_to_view(*view, event, std::move(entry));
        }
    };
    post(std::move(queue), Wake::WithinInterval);
}

bool Shell::has_window(std::string_view label) const
{
    return m_state->view(label) != nullptr;
}

bool Shell::show(std::string_view label)
{
    View* view = m_state->view(label);
    if (view)
        gtk_widget_show(GTK_WIDGET(view->window));
    return view;
}

bool Shell::hide(std::string_view label)
{
    View* view = m_state->view(label);
    if (view)
        gtk_widget_hide(GTK_WIDGET(view->window));
    return view;
}

bool Shell::set_title(std::string_view label, std::string const& title)
{
    View* view = m_state->view(label);
    if (view)
        gtk_window_set_title(view->window, title.c_str());
    return view;
}

bool Shell::unminimize(std::string_view label)
{
    View* view = m_state->view(label);
    if (view)
        gtk_window_deiconify(view->window);
    return view;
}

bool Shell::focus(std::string_view label)
{
    View* view = m_state->view(label);
    if (view)
        gtk_window_present(view->window);
    return view;
}

bool Shell::leave_fullscreen(std::string_view label)
{
    View* view = m_state->view(label);
    if (view)
        gtk_window_unfullscreen(view->window);
    return view;
}

std::optional<bool> Shell::is_visible(std::string_view label) const
{
    View* view = m_state->view(label);
    if (!view)
        return std::nullopt;
    return gtk_widget_get_visible(GTK_WIDGET(view->window)) != FALSE;
}

std::optional<bool> Shell::is_fullscreen(std::string_view label) const
{
    View* view = m_state->view(label);
    if (!view)
        return std::nullopt;
    return (view->window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

std::optional<std::string> Shell::current_url(std::string_view label) const
{
    View* view = m_state->view(label);
    if (!view)
        return std::nullopt;
    char const* uri = webkit_web_view_get_uri(view->webview);
    if (!uri)
        return std::nullopt;
    return std::string(uri);
}

bool Shell::evaluate_script(std::string_view label, std::string script)
{
    View* view = m_state->view(label);
    if (view)
        evaluate_in_view(*view, std::move(script));
    return view;
}

std::expected<void, std::string> Shell::create_window(WindowOptions const& options)
{
    if (m_state->view(options.label))
        return std::unexpected("a window labelled " + options.label + " already exists");
    create_view(*m_state, options, m_state->context.automation ? Driven::FurtherWindow : Driven::No);
    return {};
}

bool Shell::set_physical_position(std::string_view label, std::int32_t x, std::int32_t y)
{
    View* view = m_state->view(label);
    if (!view)
        return false;
    int const scale = gtk_widget_get_scale_factor(GTK_WIDGET(view->window));
    gtk_window_move(view->window, x / scale, y / scale);
    return true;
}

bool Shell::set_physical_size(std::string_view label, std::uint32_t width, std::uint32_t height)
{
    View* view = m_state->view(label);
    if (!view)
        return false;
    int const scale = gtk_widget_get_scale_factor(GTK_WIDGET(view->window));
    gint const w = static_cast<gint>(width / static_cast<std::uint32_t>(scale));
    gint const h = static_cast<gint>(height / static_cast<std::uint32_t>(scale));
    if (!gtk_window_get_resizable(view->window))
        gtk_widget_set_size_request(GTK_WIDGET(view->window), w, h);
    gtk_window_resize(view->window, w, h);
    return true;
}

bool Shell::close(std::string_view label)
{
    View* view = m_state->view(label);
    if (view)
        request_close(*m_state, *view);
    return view;
}

bool Shell::remove(std::string_view label)
{
    View* view = m_state->view(label);
    if (view)
        gtk_widget_destroy(GTK_WIDGET(view->window));
    return view;
}

std::vector<std::string> Shell::labels() const
{
    std::vector<std::string> labels;
    for (auto const& [label, view] : m_state->views)
        labels.push_back(label);
    return labels;
}

std::optional<bool> Shell::has_focus(std::string_view label) const
{
    View* view = m_state->view(label);
    if (!view)
        return std::nullopt;
    return gtk_window_is_active(view->window) != FALSE;
}

std::expected<std::int64_t, std::string> Shell::raise_level(std::string_view label)
{
    View* view = m_state->view(label);
    if (!view)
        return std::unexpected("no window labelled " + std::string(label));
    // A window made hidden has no native window until it is realized.
    gtk_widget_realize(GTK_WIDGET(view->window));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(view->window));
    if (!native)
        return std::unexpected(std::string("handle is null"));
    // _NET_WM_STATE_ABOVE through the window manager, and a raise for when
    // there is none.
    gtk_window_set_keep_above(view->window, TRUE);
    gdk_window_raise(native);
    return KEEP_ABOVE_WINDOW_LEVEL;
}

std::expected<void, std::string> Shell::register_shortcut(std::string const& shortcut)
{
    return grab_shortcut(*m_state, shortcut, {});
}

std::expected<void, std::string> Shell::unregister_shortcut(std::string const& shortcut)
{
    return release_shortcut(*m_state, shortcut, {});
}

} // namespace platform
