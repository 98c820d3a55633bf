#pragma once

// The desktop's notification centre in the terms the task notifications use:
// settings with an authorization status and an alert setting, an
// authorization request, requests delivered after a trigger, withdrawal of
// pending and delivered ones, and one delegate that hears clicks. On Linux it
// is the notification server of the session bus (libnotify_center.cpp);
// tests put a scripted centre behind the same interface.
//
// Every completion may run on any thread and runs at most once; a completion
// dropped without being called means the centre gave no answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The numbers of the macOS settings object: authorization 0 not determined,
// 1 denied, 2 authorized, 3 provisional; alerts 0 not supported, 1 disabled,
// 2 enabled.
struct NotificationSettings {
    std::int64_t authorization_status = 0;
    std::int64_t alert_setting = 0;
};

inline constexpr std::int64_t AUTHORIZATION_DENIED = 1;
inline constexpr std::int64_t AUTHORIZATION_AUTHORIZED = 2;
inline constexpr std::int64_t ALERTS_DISABLED = 1;
inline constexpr std::int64_t ALERTS_ENABLED = 2;

// What the desktop's per-application policy says of this application.
struct DesktopNotificationPolicy {
    bool enabled = true;
    bool banners = true;
};

// Authorized unless the policy disables the application; alerts disabled
// when banners are off.
NotificationSettings settings_for_policy(DesktopNotificationPolicy policy);

// The action a click on the notification itself reports.
inline constexpr std::string_view DEFAULT_ACTION_IDENTIFIER = "com.apple.UNNotificationDefaultActionIdentifier";

struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    bool default_sound = true;
    // Delivered once, this long after it was added.
    double trigger_seconds = 1.0;
    bool repeats = false;
};

struct NotificationResponse {
    std::string action_identifier;
    std::string request_identifier;
};

class NotificationCenterDelegate {
public:
    virtual ~NotificationCenterDelegate() = default;

    // The presentation options for a notification shown while the
    // application is in front.
    virtual std::uint64_t will_present() = 0;
    // The completion, when there is one, is called once the response has
    // been handled.
    virtual void did_receive_response(NotificationResponse const& response, std::function<void()> completion) = 0;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    // None for a settings object the centre could not make.
    virtual void get_notification_settings(std::function<void(std::optional<NotificationSettings>)> completion) = 0;
    // `options` as the macOS authorization options (badge 1, sound 2,
    // alert 4). The completion gets the granted flag and an error text when
    // the request failed.
    virtual void request_authorization(std::uint64_t options,
        std::function<void(bool granted, std::optional<std::string> error)> completion)
        = 0;
    // A request with the identifier of a pending one replaces it. The
    // completion gets an error text when the centre refused the request.
    virtual void add_request(NotificationRequest request, std::function<void(std::optional<std::string> error)> completion)
        = 0;
    virtual void remove_pending(std::vector<std::string> const& identifiers) = 0;
    virtual void remove_delivered(std::vector<std::string> const& identifiers) = 0;
    virtual void set_delegate(std::shared_ptr<NotificationCenterDelegate> delegate) = 0;
};

// Benchmarks: the centre waits each trigger's time multiplied by this
// (1 unless set; 0 delivers on the centre's next turn).
void set_notification_trigger_scale(double scale);

// The session's notification centre, or null when the session bus has no
// notification server. Thread-safe; the centre lives as long as the process.
NotificationCenter* host_notification_center();

} // namespace platform
