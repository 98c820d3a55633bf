#pragma once

// Keeps the main window on the application's own origin: navigations within
// it go ahead, web, mail and telephone links go to the system's handlers,
// everything else is stopped. Other windows navigate freely. The shell asks
// the guard's handler on the main thread before every navigation; the
// handler must return quickly, which it does because opening a link only
// starts the system's opener.

#include "app/navigation/url_parts.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace navigation {

inline constexpr std::string_view MAIN_NAVIGATION_GUARD = "main-navigation-guard";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// The shell's page scheme; the origin is APP_SCHEME "://localhost", or
// "http(s)://" APP_SCHEME ".localhost".
inline constexpr std::string_view APP_SCHEME = "orvex";

enum class NavigationDecision { Allow, Deny };

enum class NavigationAction {
    Allow,
    HandToSystem, // open with the system's handler, stay where we are
    Block,
};

// Opens a URL with the system's handler; an error text when it cannot.
using ExternalOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

using NavigationHandler = std::function<NavigationDecision(std::string_view webview_label, std::string_view url)>;

struct NavigationPlugin {
    std::string name;
    NavigationHandler on_navigation;
    // A page's request to open a new window (a target=_blank link,
    // window.open); the shell never makes one, whatever the answer.
    NavigationHandler on_new_window;
};

// What the main window does with a navigation to `url`; none (a text that
// is no URL) is blocked.
NavigationAction main_window_action(std::optional<UrlParts> const& url);

// The same for a request to open `url` in a new window: what a navigation
// would hand to the system goes there; everything else is blocked, the
// page's own origin too, since the application has one main window.
NavigationAction new_window_action(std::optional<UrlParts> const& url);

// Decides one navigation and carries it out: hands the URL to `open` and
// logs the hand-off, or logs the block. Only the scheme and host are logged.
NavigationDecision handle_navigation(std::string_view webview_label, std::string_view url, ExternalOpener const& open);

// Decides and carries out a new-window request in the same way; always
// Deny. Requests of other windows than the main one are refused unlogged.
NavigationDecision handle_new_window(std::string_view webview_label, std::string_view url, ExternalOpener const& open);

// The guard plugin, opening links with open_paths::open_external_path.
NavigationPlugin main_navigation_guard_plugin();
NavigationPlugin main_navigation_guard_plugin(ExternalOpener open);

} // namespace navigation
