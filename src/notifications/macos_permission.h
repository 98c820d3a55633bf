#pragma once

// The permission as the system holds it: the query with its time limit, the
// authorization request shared by every overlapping caller, the page's
// request and the opening of the settings pane, and the settings log.

#include "notifications/permission_contract.h"
#include "open_paths/runner.h"

#include <expected>
#include <string>
#include <string_view>

namespace notifications::macos_permission {

using permission_contract::AuthorizationResult;
using permission_contract::AuthorizationWaiter;
using permission_contract::Failure;
using permission_contract::NotificationPermission;

// The process-wide coordinator, shared with the task notifications.
permission_contract::AuthorizationCoordinator& authorization();

// Outside a bundle the unavailable record without any system call; else the
// centre's settings within QUERY_LIMIT of asking.
std::expected<NotificationPermission, Failure> query(std::string settings_path);

// Starts or joins an authorization request; the waiter is called once,
// possibly on another thread, possibly before this returns.
void authorize(AuthorizationWaiter waiter);
// Waits for authorize's result without a time limit.
AuthorizationResult authorization_result();

// The page's request: a prompt only where one can be shown, then the
// permission that holds afterwards.
std::expected<NotificationPermission, Failure> request(std::string settings_path);

// The first half of opening the settings: authorization first while it has
// never been asked.
std::expected<void, Failure> prepare_settings(std::string settings_path);

// The second half: the system's version picks the pane, the URL with the
// application's entry is tried, then the plain pane. Blocks on the runner.
std::expected<void, Failure> open_settings_pane(open_paths::Runner& runner, std::string_view bundle_identifier);

// "not_determined", "denied", "authorized", "provisional", else "unknown".
std::string_view authorization_status_name(std::int64_t status);

} // namespace notifications::macos_permission

namespace notifications {

// Asks for the settings and logs the authorization status when they arrive;
// returns at once. No centre, or no settings object, logs nothing.
void log_macos_task_notification_settings();

} // namespace notifications
