// fake-notification-server RECORD [--no-markup]
//
// Owns org.freedesktop.Notifications on the session bus, prints "ready" once
// it does, and appends every Notify and CloseNotification it receives to
// RECORD as one JSON line. Commands on standard input, one a line:
//
//   invoke <id> <action>    emits ActionInvoked
//   close <id> <reason>     emits NotificationClosed
//   silent                  stops answering any call
//   fail                    answers Notify with an error
//   quit

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Stands in for a desktop notification service on the session bus so a test can see what a client
// sent and play the user's part. Bus calls reach on_call, which writes a JSON line and answers
// from the flags in Server. Lines on standard input are read by a second thread and handed to the
// main loop, where run_command changes those flags or emits signals. With both sides running on
// that loop, Server needs no lock. The object is registered before the bus name is requested, and
// "ready" is printed after both.
constexpr char const* INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="as"/><arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

struct Server {
    std::string record_path;
    // Decides whether GetCapabilities lists "body-markup"; the --no-markup argument turns it off.
    bool markup = true;
    // Set by the "silent" command; no command clears it, so the server stays mute until it exits.
    bool silent = false;
    bool fail_notify = false;
    // Starts at 1 because a replaces_id of 0 in Notify means that nothing is replaced, so 0 must
    // not be given out as an id.
    guint32 next_id = 1;
    GDBusConnection* connection = nullptr;
    GMainLoop* loop = nullptr;
};

// Opens and closes the file on every call, so the line has left the stream's buffer before on_call
// replies. A client that has its answer can already find its call in the record.
void record(Server const& server, nlohmann::json const& entry)
{
    std::ofstream out(server.record_path, std::ios::app);
    // The replace handler turns invalid UTF-8 into a replacement character; the default handler
    // would throw out of a GLib callback.
    out << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// Takes over a floating parameters value, so callers pass g_variant_new directly and do not free
// it. The null destination makes it a broadcast.
void emit(Server const& server, char const* signal, GVariant* parameters)
{
    g_dbus_connection_emit_signal(server.connection, nullptr, "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", signal, parameters, nullptr);
    // Waits until the signal is written out, so the "done" line that run_command prints afterwards
    // cannot overtake it.
    g_dbus_connection_flush_sync(server.connection, nullptr, nullptr);
}

// Turns the a{sv} hints into a JSON object. Strings and booleans keep their type; other values
// become GVariant text, so a uint32 5 is recorded as the string "5".
nlohmann::json hints_json(GVariant* hints)
{
    nlohmann::json out = nlohmann::json::object();
    GVariantIter iter;
    g_variant_iter_init(&iter, hints);
    gchar* key = nullptr;
    GVariant* value = nullptr;
    // Unlike g_variant_iter_loop, this call hands over a new key and value on each turn, which is
    // why both are released at the end of the body.
    while (g_variant_iter_next(&iter, "{sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            out[key] = g_variant_get_string(value, nullptr);
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            out[key] = g_variant_get_boolean(value) != FALSE;
        else {
            gchar* printed = g_variant_print(value, FALSE);
            out[key] = printed;
            g_free(printed);
        }
        g_variant_unref(value);
        g_free(key);
    }
    return out;
}

// GDBus has already checked the method and its argument types against INTERFACE_XML, so the format
// strings below must agree with that text. The silent test comes first: a call made in that state
// is neither recorded nor answered.
void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer data)
{
    auto& server = *static_cast<Server*>(data);
    if (server.silent) {
        // Never answered: the caller waits for its own time-out.
        g_object_ref(invocation);
        return;
    }
    std::string const name = method;
    if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "orvex", "1.0", "1.2"));
    } else if (name == "GetCapabilities") {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&caps, "s", "actions");
        g_variant_builder_add(&caps, "s", "body");
        if (server.markup)
            g_variant_builder_add(&caps, "s", "body-markup");
        // Consumes the builder's contents, so caps needs no clearing.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "Notify") {
        // Refuses before anything is recorded or numbered: a failed Notify leaves no line and uses
        // up no id.
        if (server.fail_notify) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused by the fake");
            return;
        }
        gchar const* app_name = nullptr;
        guint32 replaces = 0;
        gchar const* icon = nullptr;
        gchar const* summary = nullptr;
        gchar const* body = nullptr;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // The &s strings point into parameters and must not be freed; the @ values are new
        // references, released after the record is written.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
            &timeout);
        // A replacing call keeps the id it names and leaves the counter alone. Calls with
        // replaces_id 0, 1, 0 on a new server get ids 1, 1, 2.
        guint32 const id = replaces ? replaces : server.next_id++;
        nlohmann::json action_list = nlohmann::json::array();
        gsize count = 0;
        gchar const** strings = g_variant_get_strv(actions, &count);
        for (gsize i = 0; i < count; ++i)
            action_list.push_back(strings[i]);
        // Frees just the array; the strings belong to actions, which therefore has to outlive the
        // loop that copies them.
        g_free(strings);
        record(server, { { "method", "Notify" }, { "id", id }, { "app_name", app_name }, { "replaces_id", replaces },
                           { "summary", summary }, { "body", body }, { "actions", action_list }, { "hints", hints_json(hints) } });
        g_variant_unref(actions);
        g_variant_unref(hints);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        record(server, { { "method", "CloseNotification" }, { "id", id } });
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // The signal follows the reply, as the specification has a server confirm a close. Reason
        // 3 is its code for a notification closed by CloseNotification.
        emit(server, "NotificationClosed", g_variant_new("(uu)", id, 3u));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// Runs a command line from standard input on the server's loop.
gboolean run_command(gpointer data)
{
    // Allocated by the reader thread for this one call and deleted below; returning
    // G_SOURCE_REMOVE keeps the loop from running it again on freed memory.
    auto* held = static_cast<std::pair<Server*, std::string>*>(data);
    auto& server = *held->first;
    std::istringstream words(held->second);
    std::string command;
    words >> command;
    if (command == "invoke") {
        guint32 id = 0;
        std::string action;
        words >> id >> action;
        emit(server, "ActionInvoked", g_variant_new("(us)", id, action.c_str()));
    } else if (command == "close") {
        guint32 id = 0;
        // Stays 2 when the line ends after the id, so "close 5" emits (5, 2).
        guint32 reason = 2;
        words >> id >> reason;
        emit(server, "NotificationClosed", g_variant_new("(uu)", id, reason));
    } else if (command == "silent") {
        server.silent = true;
    } else if (command == "fail") {
        server.fail_notify = true;
    } else if (command == "quit") {
        g_main_loop_quit(server.loop);
    }
    // Printed for an unknown command too. A test can wait for this line before it relies on the
    // command's effect.
    std::printf("done %s\n", command.c_str());
    std::fflush(stdout);
    delete held;
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fake-notification-server RECORD [--no-markup]\n");
        return 2;
    }
    Server server;
    server.record_path = argv[1];
    server.markup = !(argc > 2 && std::string(argv[2]) == "--no-markup");
    server.loop = g_main_loop_new(nullptr, FALSE);

    GError* error = nullptr;
    server.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!server.connection) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
    static GDBusInterfaceVTable const vtable { on_call, nullptr, nullptr, {} };
    g_dbus_connection_register_object(server.connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
        &server, nullptr, nullptr);
    // Flag 4 asks the bus not to queue the request, so a name that is already taken fails at once.
    // Reply 1 means this process is now the primary owner.
    GVariant* reply = g_dbus_connection_call_sync(server.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Stays 0 when the call itself fails, so that case ends in the same error exit as a refused
    // name.
    guint32 outcome = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
    }
    if (outcome != 1) {
        std::fprintf(stderr, "could not own org.freedesktop.Notifications\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    // Detached because getline may block for as long as standard input stays open. End of input
    // queues "quit", so the server does not outlive the test that held the pipe.
    std::thread([&server] {
        for (std::string line; std::getline(std::cin, line);)
            g_main_context_invoke(nullptr, run_command, new std::pair<Server*, std::string>(&server, line));
        g_main_context_invoke(nullptr, run_command, new std::pair<Server*, std::string>(&server, "quit"));
    }).detach();
    g_main_loop_run(server.loop);
    return 0;
}
