#pragma once

// The permission answer the page gets, the coordinator that lets
// overlapping authorization requests share one system request, and the pure
// pieces of the settings pane: its path as shown, the version parser and the
// URL.

#include "platform/notification_center.h"
#include "runtime/oneshot.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace notifications::permission_contract {

inline constexpr std::string_view QUERY_FAILED = "query_failed";
inline constexpr std::string_view QUERY_TIMEOUT = "query_timeout";
inline constexpr std::string_view REQUEST_FAILED = "request_failed";
inline constexpr std::string_view OPEN_SETTINGS_FAILED = "open_settings_failed";

inline constexpr std::string_view SETTINGS_PATH_PREFIX = "System Settings → Notifications → ";
inline constexpr std::string_view EXTENSION_SETTINGS_URL
    = "x-apple.systempreferences:com.apple.Notifications-Settings.extension";
inline constexpr std::string_view PREFERENCE_PANE_SETTINGS_URL
    = "x-apple.systempreferences:com.apple.preference.notifications";

inline constexpr std::chrono::seconds QUERY_LIMIT { 5 };


struct NotificationPermission {
    std::string status;
    std::optional<std::string> reason;
    bool canRequest = false;
    bool canOpenSettings = true;
    std::string settingsPath;

    bool operator==(NotificationPermission const&) const = default;
};

// {status, reason, canRequest, canOpenSettings, settingsPath}, reason null
// when there is none.
nlohmann::ordered_json permission_json(NotificationPermission const& permission);

// The failure reasons above, as texts.
using Failure = std::string;

// The product name, or the identifier when there is none.
std::string settings_path(std::string_view product_name, std::string_view identifier);

// Outside a bundle: nothing asked of the system.
NotificationPermission unavailable_permission(std::string settings_path);

// What a settings object means for the page; none is QUERY_FAILED.
std::expected<NotificationPermission, Failure> permission_from_settings(
    std::optional<platform::NotificationSettings> const& settings, std::string settings_path);

// Granted or not, or REQUEST_FAILED; the same value for every waiter.
using AuthorizationResult = std::expected<bool, Failure>;
using AuthorizationWaiter = std::function<void(AuthorizationResult const&)>;

class AuthorizationCoordinator {
public:
    // True for the caller that must start the system request.
    bool join(AuthorizationWaiter waiter);
    // Calls every waiter once, in the order they joined, after the lock is
    // released; the next join starts a new request.
    void complete(AuthorizationResult const& result);
    // The callers waiting on the request in flight; 0 with none.
    std::size_t waiting();

private:
    std::mutex m_mutex;
    std::optional<std::vector<AuthorizationWaiter>> m_waiters;
};

// The answer, or TimedOut once `limit` has passed, or Closed when no answer
// can come.
template <typename T>
std::expected<T, runtime::ReceiveError> wait_for_query(runtime::OneshotReceiver<T>& answer, runtime::Duration limit)
{
    return answer.receive_for(limit);
}

// The major version in `sw_vers -productVersion` output: UTF-8, trimmed,
// before the first ".", digits with one optional "+", 10 or more.
std::expected<std::uint32_t, Failure> macos_major_version(std::string_view output);

// The pane's base for the version, then "?id=" and the form-encoded
// identifier.
std::string macos_settings_base_url(std::uint32_t major_version);
std::string macos_settings_url(std::string_view bundle_identifier, std::uint32_t major_version);

} // namespace notifications::permission_contract
