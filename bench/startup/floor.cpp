// The floor the application's start-up is measured against: a bare GTK
// window with one WebKit view loading the same embedded page from the same
// scheme, with no application code around it. It prints the moment the page
// reports its first frame.
//
// pkg-config: gtk+-3.0 webkit2gtk-4.1

#include "app/context/application_config.h"
#include "app/context/asset_response.h"
#include "app/context/embedded_assets.h"
#include "common/scheme_reply.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Built once during static initialisation and shared by every request, so its construction stays
// out of the individual replies.
std::string const POLICY = app_context::content_security_policy();

void on_request(WebKitURISchemeRequest* request, gpointer)
{
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view path = uri.substr(std::string_view("orvex://localhost").size());
    path = path.substr(0, path.find_first_of("?#"));
    auto answer = app_context::serve_asset(app_context::embedded_frontend(), POLICY, path, app_context::random_nonce);
    bench::reply_with_asset(request, std::move(answer));
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    // The string is a fresh allocation owned by this function, hence the g_free on the way out for
    // matching and other phases alike.
    char* phase = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    if (std::string_view(phase) == "react.first_frame") {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Seconds and nanoseconds join into one count: 12 s and 345 ns print as 12000000345. The
        // monotonic clock is shared by processes on one boot, so a launcher can subtract its own
        // reading.
        std::printf("first_frame %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        // The window stays open after the report, and piped output would otherwise sit in the
        // buffer.
        std::fflush(stdout);
    }
    g_free(phase);
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "orvex", on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "orvex");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orvex");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive without a listener.
    g_signal_connect(content, "script-message-received::report", G_CALLBACK(on_report), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "report");
    // Injection at document start defines the function before the page's own scripts run; String()
    // ensures on_report receives text.
    WebKitUserScript* script = webkit_user_script_new(
        "window.__ORVEX_REPORT_STARTUP__ = function (phase) { window.webkit.messageHandlers.report.postMessage(String(phase)); };",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 900);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "orvex://localhost/index.html");
    gtk_main();
    return 0;
}
