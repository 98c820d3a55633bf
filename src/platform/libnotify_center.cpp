/*
 * Shows notifications after a delay and reports clicks on them to a delegate. Public calls post
 * their work to the centre's main context; a request waits in m_pending with a timer, and when
 * that fires deliver moves it out, shows it and keeps the notification in m_delivered until it is
 * closed or removed. Those maps need no lock because one thread uses them, while the delegate is
 * set from outside and has a mutex. Permission is not asked for but read from the desktop's
 * GSettings policy. host_notification_center hands out the one centre, provided a server owns the
 * bus name.
 */
#include "platform/notification_center.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

// The centre over the freedesktop notification server. Every libnotify and
// D-Bus call runs on one thread of the centre's own, with its main context
// as the thread's default, so the server's signals (a click, a close) and
// the delivery timers are dispatched there whichever loop the rest of the
// process runs.

namespace platform {

namespace {

constexpr char const* SERVER_NAME = "org.freedesktop.Notifications";
constexpr char const* SERVER_PATH = "/org/freedesktop/Notifications";
constexpr char const* POLICY_SCHEMA = "org.gnome.desktop.notifications";
constexpr char const* APPLICATION_POLICY_SCHEMA = "org.gnome.desktop.notifications.application";
constexpr std::string_view APPLICATION_POLICY_PATH = "/org/gnome/desktop/notifications/application/";
// The policy's application-id is compared with the .desktop suffix on, while the desktop-entry
// hint goes without it.
constexpr std::string_view POLICY_APPLICATION_ID = "io.orvex.enterprise.desktop";
constexpr char const* DESKTOP_ENTRY = "io.orvex.enterprise";
constexpr char const* APP_NAME = "Orvex-Enterprise";
constexpr char const* DEFAULT_SOUND_NAME = "message-new-instant";
constexpr char const* SERVER_DEFAULT_ACTION = "default";
// Bounds the blocking call in server_has_owner; running out of time counts as no server.
constexpr int OWNER_LOOKUP_TIMEOUT_MS = 5000;

// Atomic because the setter may run on a different thread from the centre's, which reads it when a
// request is added.
std::atomic<double> TRIGGER_SCALE { 1.0 };

// Without an address or the runtime directory's socket GLib would start a
// bus of its own through X11 autolaunch; no bus means no server.
bool session_bus_configured()
{
    // A variable that is set but empty counts as unset.
    if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    char const* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    // With an error code exists does not throw on a path it cannot look at; it gives false.
    std::error_code error;
    return runtime_dir && *runtime_dir && std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", error);
}

// GLib shares one session connection among its users (libnotify among
// them) only while someone holds it, and by default raises SIGTERM when the
// bus goes away; we hold it, and a lost bus only means no centre. Borrowed.
GDBusConnection* session_bus()
{
    // host_notification_center comes here on its caller's thread and get_notification_settings on
    // the centre's, so the held connection needs a lock.
    static std::mutex mutex;
    static GDBusConnection* held = nullptr;
    std::lock_guard lock(mutex);
    // A closed connection does not come back to life, so the reference is dropped and a new one is
    // asked for below. If that fails held stays null and the next call tries again.
    if (held && g_dbus_connection_is_closed(held)) {
        g_object_unref(held);
        held = nullptr;
    }
    if (!held && session_bus_configured()) {
        held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (held)
            g_dbus_connection_set_exit_on_close(held, FALSE);
    }
    return held;
}

bool server_has_owner()
{
    GDBusConnection* bus = session_bus();
    if (!bus)
        return false;
    // Asks the bus itself rather than the notification server, so the question does not start a
    // server that is not running.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", SERVER_NAME), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, OWNER_LOOKUP_TIMEOUT_MS, nullptr, nullptr);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

bool schema_has_key(GSettingsSchema* schema, char const* key)
{
    return g_settings_schema_has_key(schema, key) != FALSE;
}

// A child name that makes a valid settings path: no empty segment, no "/".
bool usable_child_name(std::string_view child)
{
    return !child.empty() && child.find('/') == std::string_view::npos;
}

// Starts from the struct's defaults and only ever switches things off: first the desktop-wide
// banner setting, then the entry of this application. An entry that allows banners therefore does
// not bring them back when they are off for the whole desktop. Without the schema the defaults
// stand.
DesktopNotificationPolicy read_desktop_policy()
{
    DesktopNotificationPolicy policy;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return policy;
    // GSettings ends the process on a schema or key that is not installed, so each schema is
    // looked up and each key checked before it is read.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, POLICY_SCHEMA, TRUE);
    if (!schema)
        return policy;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    if (schema_has_key(schema, "show-banners") && !g_settings_get_boolean(settings, "show-banners"))
        policy.banners = false;
    GSettingsSchema* application_schema = g_settings_schema_source_lookup(source, APPLICATION_POLICY_SCHEMA, TRUE);
    if (application_schema && schema_has_key(schema, "application-children")
        && schema_has_key(application_schema, "application-id")) {
        gchar** children = g_settings_get_strv(settings, "application-children");
        for (gchar** child = children; child && *child; ++child) {
            if (!usable_child_name(*child))
                continue;
            // The application schema is used at a path of its own for each child, and such a path
            // must begin and end with a slash: child "mail" gives
            // "/org/gnome/desktop/notifications/application/mail/".
            auto const path = std::string(APPLICATION_POLICY_PATH) + *child + "/";
            GSettings* application = g_settings_new_full(application_schema, nullptr, path.c_str());
            gchar* id = g_settings_get_string(application, "application-id");
            bool const ours = id && POLICY_APPLICATION_ID == id;
            g_free(id);
            if (ours) {
                if (schema_has_key(application_schema, "enable") && !g_settings_get_boolean(application, "enable"))
                    policy.enabled = false;
                if (schema_has_key(application_schema, "show-banners")
                    && !g_settings_get_boolean(application, "show-banners"))
                    policy.banners = false;
            }
            g_object_unref(application);
            // The first child with our id decides; this comes after the unref so that leaving the
            // loop does not leak the settings object.
            if (ours)
                break;
        }
        g_strfreev(children);
    }
    if (application_schema)
        g_settings_schema_unref(application_schema);
    g_object_unref(settings);
    g_settings_schema_unref(schema);
    return policy;
}

// D-Bus strings end at a NUL; the character stands in for it.
std::string without_nul(std::string text)
{
    // The search goes on from the replacement, which holds no NUL itself, so the loop ends. Each
    // NUL grows the text by two bytes: "a", NUL, "b" goes from 3 bytes to 5.
    for (auto at = text.find('\0'); at != std::string::npos; at = text.find('\0', at))
        text.replace(at, 1, "\xEF\xBF\xBD");
    return text;
}

// Expects text that has been through without_nul, since the result is copied back as a C string
// and would end at a NUL.
std::string escaped_markup(std::string const& text)
{
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

class LibnotifyCenter final : public NotificationCenter {
public:
    // The thread is detached and its loop is never told to quit, so the centre must live as long
    // as the process. notify_init comes before the loop runs, so posted work finds libnotify set
    // up; work posted earlier waits in the context.
    LibnotifyCenter()
        : m_context(g_main_context_new())
        , m_loop(g_main_loop_new(m_context, FALSE))
    {
        std::thread([this] {
            g_main_context_push_thread_default(m_context);
            notify_init(APP_NAME);
            g_main_loop_run(m_loop);
        }).detach();
    }

    // Completes with nothing when there is no bus or the call fails. GetServerInformation serves
    // only as a sign of life: its reply is dropped, and the settings come from the desktop policy.
    void get_notification_settings(std::function<void(std::optional<NotificationSettings>)> completion) override
    {
        post([completion = std::move(completion)]() mutable {
            GDBusConnection* bus = session_bus();
            if (!bus) {
                completion(std::nullopt);
                return;
            }
            // A server that stays silent leaves the completion unanswered;
            // the caller's own limit decides what that means.
            auto* held = new std::function<void(std::optional<NotificationSettings>)>(std::move(completion));
            // The answer arrives on the context that is the thread's default at the time of the
            // call, which is the centre's as this runs in posted work. The flag keeps the question
            // from starting a server, and G_MAXINT means no timeout.
            g_dbus_connection_call(bus, SERVER_NAME, SERVER_PATH, SERVER_NAME, "GetServerInformation", nullptr,
                G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    // Takes over the heap copy made for the C callback, so it is freed on both
                    // ways out.
                    std::unique_ptr<std::function<void(std::optional<NotificationSettings>)>> answer(
                        static_cast<std::function<void(std::optional<NotificationSettings>)>*>(data));
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                    if (!reply) {
                        (*answer)(std::nullopt);
                        return;
                    }
                    g_variant_unref(reply);
                    (*answer)(settings_for_policy(read_desktop_policy()));
                },
                held);
        });
    }

    // The protocol has no permission and no prompt: the answer is what the
    // desktop's policy allows, at once.
    void request_authorization(std::uint64_t, std::function<void(bool, std::optional<std::string>)> completion) override
    {
        post([completion = std::move(completion)] {
            completion(settings_for_policy(read_desktop_policy()).authorization_status == AUTHORIZATION_AUTHORIZED,
                std::nullopt);
        });
    }

    void add_request(NotificationRequest request, std::function<void(std::optional<std::string>)> completion) override
    {
        post([this, request = std::move(request), completion = std::move(completion)]() mutable {
            // A new request replaces a waiting one of the same id; the older completion is dropped
            // without being called.
            cancel_pending(request.identifier);
            // Copied because the request is moved into the map below, while the id is still needed
            // as its key.
            auto const id = request.identifier;
            // The delay is cut to whole milliseconds: 2.5 seconds at a scale of 0.1 gives 250. A
            // later change of scale does not touch timers already made.
            GSource* timer = g_timeout_source_new(static_cast<guint>(request.trigger_seconds * TRIGGER_SCALE.load() * 1000));
            auto* held = new std::pair<LibnotifyCenter*, std::string>(this, id);
            g_source_set_callback(
                timer,
                [](gpointer data) -> gboolean {
                    auto const& [center, id] = *static_cast<std::pair<LibnotifyCenter*, std::string>*>(data);
                    center->deliver(id);
                    return G_SOURCE_REMOVE;
                },
                held, [](gpointer data) { delete static_cast<std::pair<LibnotifyCenter*, std::string>*>(data); });
            // The context takes a reference of its own; the one from creation stays with the
            // Pending entry. Even a delay of 0 cannot fire before the entry is stored, as the
            // timer is dispatched on this same thread.
            g_source_attach(timer, m_context);
            m_pending[id] = Pending { std::move(request), std::move(completion), timer };
        });
    }

    void remove_pending(std::vector<std::string> const& identifiers) override
    {
        post([this, identifiers] {
            for (auto const& id : identifiers)
                cancel_pending(id);
        });
    }

    void remove_delivered(std::vector<std::string> const& identifiers) override
    {
        // The ids are copied into the work because it may run after the caller's vector is gone.
        post([this, identifiers] {
            for (auto const& id : identifiers) {
                auto const found = m_delivered.find(id);
                if (found == m_delivered.end())
                    continue;
                NotifyNotification* notification = found->second;
                // The entry goes first, so a "closed" signal for this notification finds nothing
                // and the map's reference is dropped once, here.
                m_delivered.erase(found);
                notify_notification_close(notification, nullptr);
                g_object_unref(notification);
            }
        });
    }

    void set_delegate(std::shared_ptr<NotificationCenterDelegate> delegate) override
    {
        std::lock_guard lock(m_delegate_mutex);
        m_delegate = std::move(delegate);
    }

private:
    // A request waiting for its timer. The entry owns one reference to the source, which
    // cancel_pending or deliver gives back.
    struct Pending {
        NotificationRequest request;
        std::function<void(std::optional<std::string>)> completion;
        GSource* timer = nullptr;
    };

    // Runs the work on the centre's thread. From other threads it is queued; called on the
    // centre's own thread inside the loop, as from a completion or the delegate, it runs at once,
    // before post returns. Code that calls out must therefore expect the maps to change under it.
    void post(std::function<void()> work)
    {
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void cancel_pending(std::string const& id)
    {
        auto const found = m_pending.find(id);
        if (found == m_pending.end())
            return;
        // Destroying takes the timer out of the context and frees its callback data; the unref
        // then drops the entry's own reference.
        g_source_destroy(found->second.timer);
        g_source_unref(found->second.timer);
        m_pending.erase(found);
    }

    // Remembers the server's answer after the first list that is not empty. An empty list may be a
    // failed call, so it counts as no markup this once and is asked for again at the next
    // delivery.
    bool server_takes_markup()
    {
        if (!m_markup) {
            GList* caps = notify_get_server_caps();
            if (!caps)
                return false;
            bool markup = false;
            for (GList* cap = caps; cap; cap = cap->next)
                markup = markup || std::string_view(static_cast<char const*>(cap->data)) == "body-markup";
            g_list_free_full(caps, g_free);
            m_markup = markup;
        }
        return *m_markup;
    }

    void deliver(std::string const& id)
    {
        auto const found = m_pending.find(id);
        if (found == m_pending.end())
            return;
        // The entry leaves the map before a completion runs, so a completion that adds the same id
        // again creates a fresh entry and does not cancel the timer now being dispatched.
        Pending pending = std::move(found->second);
        g_source_unref(pending.timer);
        m_pending.erase(found);

        auto const title = without_nul(pending.request.title);
        auto body = without_nul(pending.request.body);
        // A server that takes markup would read "<" or "&" in the body as its own syntax, so they
        // are escaped; for others escaping would show up as literal entities.
        if (server_takes_markup())
            body = escaped_markup(body);

        // A second delivery of an id replaces the notification on screen.
        NotifyNotification* notification = nullptr;
        if (auto const shown = m_delivered.find(id); shown != m_delivered.end()) {
            notification = shown->second;
            // The updated notification keeps the action and signal handler from its creation, so
            // they are not added again.
            notify_notification_update(notification, title.c_str(), body.c_str(), nullptr);
        } else {
            notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            // The server invokes the action named "default" when the notification itself is
            // clicked. The pair belongs to the notification and is freed by the function passed
            // with it.
            notify_notification_add_action(notification, SERVER_DEFAULT_ACTION, "Open", &LibnotifyCenter::on_action,
                new std::pair<LibnotifyCenter*, std::string>(this, id),
                [](gpointer data) { delete static_cast<std::pair<LibnotifyCenter*, std::string>*>(data); });
            g_signal_connect_data(notification, "closed", G_CALLBACK(&LibnotifyCenter::on_closed),
                new std::pair<LibnotifyCenter*, std::string>(this, id),
                [](gpointer data, GClosure*) { delete static_cast<std::pair<LibnotifyCenter*, std::string>*>(data); },
                GConnectFlags(0));
        }
        if (pending.request.default_sound)
            notify_notification_set_hint_string(notification, "sound-name", DEFAULT_SOUND_NAME);
        notify_notification_set_hint_string(notification, "desktop-entry", DESKTOP_ENTRY);

        GError* error = nullptr;
        if (!notify_notification_show(notification, &error)) {
            std::string message = error ? error->message : "the notification server refused the notification";
            g_clear_error(&error);
            // Drops the one reference in either case: for an update it was the map's, for a new
            // notification the one from creation, and then the erase finds nothing.
            m_delivered.erase(id);
            g_object_unref(notification);
            if (pending.completion)
                pending.completion(std::move(message));
            return;
        }
        // The map now owns the reference. For an update this stores the same pointer again.
        m_delivered[id] = notification;
        if (pending.completion)
            pending.completion(std::nullopt);
    }

    // Translates the server's "default" into DEFAULT_ACTION_IDENTIFIER and passes other action
    // names through as they are.
    static void on_action(NotifyNotification*, char* action, gpointer data)
    {
        auto const& [center, id] = *static_cast<std::pair<LibnotifyCenter*, std::string>*>(data);
        std::string const action_identifier
            = std::string_view(action) == SERVER_DEFAULT_ACTION ? std::string(DEFAULT_ACTION_IDENTIFIER) : std::string(action);
        std::shared_ptr<NotificationCenterDelegate> delegate;
        {
            // The delegate is copied under the lock and called after it, so it may call
            // set_delegate without deadlock and stays alive until it returns.
            std::lock_guard lock(center->m_delegate_mutex);
            delegate = center->m_delegate;
        }
        if (delegate)
            delegate->did_receive_response({ action_identifier, id }, {});
    }

    static void on_closed(NotifyNotification* notification, gpointer data)
    {
        auto const& [center, id] = *static_cast<std::pair<LibnotifyCenter*, std::string>*>(data);
        auto const found = center->m_delivered.find(id);
        // The id may by now belong to a newer notification, so the entry is dropped only if it
        // holds the one that closed.
        if (found != center->m_delivered.end() && found->second == notification) {
            center->m_delivered.erase(found);
            g_object_unref(notification);
        }
    }

    // Declared before m_loop, which is built from it.
    GMainContext* m_context;
    GMainLoop* m_loop;
    // Touched on the centre's thread only.
    std::map<std::string, Pending> m_pending;
    std::map<std::string, NotifyNotification*> m_delivered;
    std::optional<bool> m_markup;

    // Guards m_delegate, which set_delegate writes on its caller's thread and on_action reads on
    // the centre's.
    std::mutex m_delegate_mutex;
    std::shared_ptr<NotificationCenterDelegate> m_delegate;
};

} // namespace

// The two answers are independent: a policy with enabled false and banners true gives denied
// together with alerts enabled.
NotificationSettings settings_for_policy(DesktopNotificationPolicy policy)
{
    return {
        .authorization_status = policy.enabled ? AUTHORIZATION_AUTHORIZED : AUTHORIZATION_DENIED,
        .alert_setting = policy.banners ? ALERTS_ENABLED : ALERTS_DISABLED,
    };
}

void set_notification_trigger_scale(double scale)
{
    TRIGGER_SCALE.store(scale);
}

// The server is looked for at every call, so the result can be null again after an earlier call
// gave a centre. The centre and its thread are made once, at the first call that finds a server.
// The lookup blocks the caller, for up to 5 seconds if the bus does not answer.
NotificationCenter* host_notification_center()
{
    if (!server_has_owner())
        return nullptr;
    static LibnotifyCenter center;
    return &center;
}

} // namespace platform
