// The floor of the in-web-view dispatch benchmark: a bare WebKit view whose
// only native code is a script message handler with reply that answers each
// message with the value it was sent. Its page runs the same measuring loop
// as the application's; the program prints the figures as one JSON line, then
// "cpu_us N", the processor time it spent while they ran, and "web_cpu_us N",
// its web process's.
//
// With "answer" the handler does, with the bare libraries, the work any
// answer to the page's call needs: the message's text read and parsed, its
// fields and the document checked, a new text made as the reply, and the page
// parses that text as the bridge does.
//
//   bench_dispatch_floor LOOP.js COUNT ROUNDS [answer]
//
// pkg-config: gtk+-3.0 webkit2gtk-4.1

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

long long cpu_microseconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto micros = [](timeval t) { return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_usec; };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Of the web processes this one started.
long long web_cpu_microseconds()
{
    long long total = 0;
    long const ticks = sysconf(_SC_CLK_TCK);
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string const name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto const close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos)
            continue;
        // After the name: state, ppid, then utime and stime as the 12th and 13th.
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        long long values[13] {};
        for (int i = 0; i < 13 && fields >> field; ++i)
            values[i] = std::atoll(field.c_str());
        if (values[1] == getpid())
            total += (values[11] + values[12]) * 1'000'000 / ticks;
    }
    return total;
}

long long CPU_AT_START = 0;
long long WEB_CPU_AT_START = 0;

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer)
{
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

gboolean on_answer(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view)
{
    char* raw = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(raw, nullptr, false);
    g_free(raw);
    char const* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    bool const ok = message.is_object() && message.value("kind", "") == "command" && message.value("name", "") == "ping"
        && message["args"].is_object() && message.value("key", "") == "k" && message.value("origin", "") == "http://127.0.0.1"
        && message.value("top", false) && uri && std::strncmp(uri, "http://127.0.0.1/", 17) == 0;
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), ok ? R"({"ok":true,"value":"pong"})" : R"({"ok":false,"error":"refused"})");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

void on_start(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer)
{
    CPU_AT_START = cpu_microseconds();
    WEB_CPU_AT_START = web_cpu_microseconds();
}

// The rounds, then this process's processor time while they ran.
void on_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    long long const cpu = cpu_microseconds() - CPU_AT_START;
    long long const web_cpu = web_cpu_microseconds() - WEB_CPU_AT_START;
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::printf("%s\ncpu_us %lld\nweb_cpu_us %lld\n", text, cpu, web_cpu);
    std::fflush(stdout);
    g_free(text);
    gtk_main_quit();
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    bool const answer = argc == 5 && std::strcmp(argv[4], "answer") == 0;
    if (argc != 4 && !answer) {
        std::fputs("usage: bench_dispatch_floor LOOP.js COUNT ROUNDS [answer]\n", stderr);
        return 2;
    }
    std::ifstream file(argv[1]);
    std::ostringstream loop;
    loop << file.rdbuf();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_signal_connect(content, "script-message-with-reply-received::ipc", answer ? G_CALLBACK(on_answer) : G_CALLBACK(on_echo), view);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
    g_signal_connect(content, "script-message-received::result", G_CALLBACK(on_result), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "result");
    g_signal_connect(content, "script-message-received::start", G_CALLBACK(on_start), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "start");

    // The message is the one the application's bridge posts for "ping".
    std::string page = "<!DOCTYPE html><html><body><script>" + loop.str() + R"js(
const post = window.webkit.messageHandlers.ipc.postMessage.bind(window.webkit.messageHandlers.ipc);
const message = () => JSON.stringify({kind: 'command', name: 'ping', args: {}, key: 'k', origin: location.origin, top: true});
const send = )js" + std::string(answer ? R"js(() => post(message()).then(reply => {
  reply = JSON.parse(reply);
  if (reply.ok === true) return reply.value;
  throw reply.error;
});)js" : "() => post(message());") + R"js(
(async () => {
  await window.webkit.messageHandlers.start.postMessage(0);
  const rounds = [];
  for (let i = 0; i < )js" + std::string(argv[3]) + R"js(; i++) rounds.push(await runPingLoop(send, )js" + std::string(argv[2]) + R"js());
  return rounds;
})().then(rounds => window.webkit.messageHandlers.result.postMessage(JSON.stringify(rounds)),
          error => window.webkit.messageHandlers.result.postMessage(JSON.stringify({error: String(error)})));
</script></body></html>)js";

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://127.0.0.1/");
    gtk_main();
    return 0;
}
