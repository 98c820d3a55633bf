/*
 * Decides whether a webview may go to a URL and acts on the decision. A handler first looks at the
 * window label, then splits the URL into parts, classifies the parts without side effects, and
 * passes the action to one function that opens links and writes the log. The plugin bundles the
 * navigation and new-window handlers around the same opener. The opener gets the URL text as
 * received, while log lines are built from the parsed scheme and host.
 */
#include "app/navigation/navigation_guard.h"

#include "logging/log.h"
#include "open_paths/open_paths.h"

#include <utility>

namespace navigation {

namespace {

constexpr std::string_view COMPONENT = "desktop-app";

std::string describe(std::optional<UrlParts> const& url)
{
    return "window=main protocol=" + (url ? url->scheme : std::string()) + " host=" + (url ? url->host : std::string());
}

NavigationDecision carry_out(NavigationAction action, std::optional<UrlParts> const& parts, std::string_view url, ExternalOpener const& open)
{
    switch (action) {
    case NavigationAction::Allow:
        return NavigationDecision::Allow;
    case NavigationAction::HandToSystem:
        if (auto opened = open(url); opened)
            logging::log_with_level(logging::NativeLevel::Info, COMPONENT, "webview.external_navigation_handoff", describe(parts));
        else
            logging::log_with_level(logging::NativeLevel::Warn, COMPONENT, "webview.external_navigation_open_failed",
                describe(parts) + " error=" + opened.error());
        // Denied whether or not the opener succeeds, since the window must stay on its page; a
        // failure only changes the log line.
        return NavigationDecision::Deny;
    case NavigationAction::Block:
        break;
    }
    logging::log_with_level(logging::NativeLevel::Warn, COMPONENT, "webview.navigation_blocked", describe(parts));
    return NavigationDecision::Deny;
}

} // namespace

NavigationAction main_window_action(std::optional<UrlParts> const& url)
{
    if (!url)
        return NavigationAction::Block;
    bool const no_port = !url->port.has_value();
    if (url->scheme == APP_SCHEME)
        return url->host == "localhost" && no_port ? NavigationAction::Allow : NavigationAction::Block;
    if (url->scheme == "http" || url->scheme == "https") {
        // The whole host must match, so a longer name that merely begins with orvex.localhost is
        // an outside page.
        bool const own = url->host == std::string(APP_SCHEME) + ".localhost" && no_port;
        return own ? NavigationAction::Allow : NavigationAction::HandToSystem;
    }
    if (url->scheme == "mailto" || url->scheme == "tel")
        return NavigationAction::HandToSystem;
    return NavigationAction::Block;
}

NavigationAction new_window_action(std::optional<UrlParts> const& url)
{
    auto const action = main_window_action(url);
    // Allow becomes Block here, so carry_out cannot return Allow for a new window.
    return action == NavigationAction::HandToSystem ? action : NavigationAction::Block;
}

NavigationDecision handle_navigation(std::string_view webview_label, std::string_view url, ExternalOpener const& open)
{
    // The comparison is exact: a window labelled "Main" is not the guarded one.
    if (webview_label != MAIN_WINDOW_LABEL)
        return NavigationDecision::Allow;
    auto const parts = parse_url_parts(url);
    return carry_out(main_window_action(parts), parts, url, open);
}

NavigationDecision handle_new_window(std::string_view webview_label, std::string_view url, ExternalOpener const& open)
{
    if (webview_label != MAIN_WINDOW_LABEL)
        return NavigationDecision::Deny;
    auto const parts = parse_url_parts(url);
    return carry_out(new_window_action(parts), parts, url, open);
}

NavigationPlugin main_navigation_guard_plugin()
{
    return main_navigation_guard_plugin([](std::string_view url) { return open_paths::open_external_path(url); });
}

NavigationPlugin main_navigation_guard_plugin(ExternalOpener open)
{
    // Each handler holds its own copy of the opener, so the plugin does not depend on the
    // argument's lifetime.
    return {
        std::string(MAIN_NAVIGATION_GUARD),
        [open](std::string_view webview_label, std::string_view url) { return handle_navigation(webview_label, url, open); },
        [open](std::string_view webview_label, std::string_view url) { return handle_new_window(webview_label, url, open); },
    };
}

} // namespace navigation
