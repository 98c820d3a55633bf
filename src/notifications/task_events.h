#pragma once

// Task notifications: one notification per finished task while the main
// window lacks the focus, remembered by id with the session it opens, and
// withdrawn by id. A click on one brings the main window forward and tells
// the page which session to open ("task-notification:open-session").

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {
class AppHandle;
}

namespace notifications {

inline constexpr std::string_view TARGET_MISSING = "notification target is missing";
inline constexpr std::string_view NOTIFICATION_LOCK_POISONED = "notification lock poisoned";
inline constexpr std::string_view BUNDLE_REQUIRED = "Native macOS task notifications require an application bundle";
inline constexpr std::string_view UNAVAILABLE_PREFIX = "Native task notification unavailable: ";
inline constexpr std::string_view OPEN_SESSION_EVENT = "task-notification:open-session";
inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view NOTIFICATION_COMPONENT = "desktop-app";

struct TaskEventNotice {
    std::string id;
    std::string sessionId;
    std::string title;
    std::string body;
};

// True once handed on for delivery, false when the main window has the
// focus (nothing is recorded then). The delivery's outcome shows only in
// the log.
std::expected<bool, std::string> show_task_event_notification(app::AppHandle& app, TaskEventNotice const& notice);
// Forgets the ids, then withdraws their pending and delivered notifications.
std::expected<void, std::string> dismiss_task_event_notifications(std::vector<std::string> const& ids);

bool task_notification_is_active(std::string const& id);
// The session a click on this id opens; none when it is not a target.
std::optional<std::string> task_notification_session(std::string const& id);
std::size_t task_notification_target_count();

// A warn entry with the reason; answers the page's rejection text.
std::string fail_macos_task_notification(std::string_view event, std::string_view reason);

// Authorization, then the request to the centre; returns at once.
void request_macos_task_notification_authorization(std::string title, std::string body, std::string id);

// What a click needs of the application, given by the setup step: the
// handle it keeps for system callbacks and the tray's way of showing the
// main window. Unset, clicks find no application.
struct ClickRoute {
    std::function<std::shared_ptr<app::AppHandle>()> app_handle;
    std::function<void(app::AppHandle&)> show_main_window;
};
void set_click_route(ClickRoute route);

// Installs the one delegate of the process on the centre (again on every
// call). Errors: "failed to access UNUserNotificationCenter" without one.
std::expected<void, std::string> install_macos_notification_delegate();

// On the main thread after a click: the main window shown and in front, the
// page told to open the session.
void activate_task_notification(std::shared_ptr<app::AppHandle> app, std::string session_id);

} // namespace notifications
