// Being driven by WebKitWebDriver: automation is allowed only when asked
// for, and the session's browsing context is the first configured window,
// created for it.
//
// pkg-config: webkit2gtk-4.1

#include "platform/shell_state.h"

#include <cstdio>

namespace platform {

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data)
{
    auto& state = *static_cast<Shell::State*>(data);
    if (state.context.windows.empty())
        return nullptr;
    auto const& options = state.context.windows.front();
    if (View* existing = state.view(options.label))
        return existing->webview;
    View& view = create_view(state, options, Driven::SessionWindow);
    // From here on the window keeps the application alive.
    g_application_release(G_APPLICATION(state.app));
    return view.webview;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto& state = *static_cast<Shell::State*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, state.context.app_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(state.context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), &state);
}

} // namespace

void enable_automation(Shell::State& state)
{
    webkit_web_context_set_automation_allowed(state.web_context, TRUE);
    g_signal_connect(state.web_context, "automation-started", G_CALLBACK(on_automation_started), &state);
}

} // namespace platform
