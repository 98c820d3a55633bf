/*
 * Carries a task notification from the authorization request to the notification centre. The
 * authorization callback keeps the title, body and id, and either logs why it stops or submits the
 * request. Whether the id is still active is checked before and after submission, so a dismissal
 * during the wait or the hand-over takes effect. Failures end up in the log and are not returned
 * to the caller.
 */
#include "notifications/task_events.h"

#include "base/string_utils.h"
#include "logging/log.h"
#include "notifications/availability.h"
#include "notifications/macos_permission.h"

namespace notifications {

namespace {

constexpr std::string_view NO_CENTER = "failed to access UNUserNotificationCenter";

void log_delivery(logging::NativeLevel level, std::string_view event, std::string_view message)
{
    logging::log_with_level(level, NOTIFICATION_COMPONENT, event, message);
}

void log_submission_failure(std::string_view error)
{
    // Trimmed first, so an error made only of whitespace is logged as having no detail instead of
    // ending in a bare colon.
    auto const detail = string_utils::trim(error);
    log_delivery(logging::NativeLevel::Warn, "notification.task_complete.macos.request_failed",
        detail.empty() ? std::string("macOS task-complete notification submission failed without detail")
                       : "macOS task-complete notification submission failed: " + std::string(detail));
}

void submit(std::string const& title, std::string const& body, std::string const& id)
{
    auto* center = current_notification_center();
    if (!center) {
        log_submission_failure(NO_CENTER);
        return;
    }
    // The request fires once, one second after it is scheduled. The completion handler copies the
    // id because it may run after this function has returned.
    center->add_request({ .identifier = id, .title = title, .body = body, .default_sound = true, .trigger_seconds = 1.0,
                            .repeats = false },
        [id](std::optional<std::string> error) {
            if (error)
                log_delivery(logging::NativeLevel::Warn, "notification.task_complete.macos.request_completion_failed",
                    "macOS task-complete notification completion handler returned error for " + id + ": " + *error);
        });
    // Records the hand-over only: the centre may still report an error later, which the completion
    // handler logs on its own.
    log_delivery(logging::NativeLevel::Info, "notification.task.macos.request_succeeded",
        "Native task notification scheduled request " + id);
    // A dismissal between the last check and the hand-over found nothing to
    // withdraw; it is withdrawn now.
    if (!task_notification_is_active(id)) {
        // With the one-second delay the request may be waiting or already shown, so both lists are
        // cleared of it.
        center->remove_pending({ id });
        center->remove_delivered({ id });
    }
}

void deliver_after_authorization(
    macos_permission::AuthorizationResult const& result, std::string const& title, std::string const& body, std::string const& id)
{
    // The user may take a long time over the prompt, and the task can be dismissed meanwhile; it
    // is then dropped without a log line.
    if (!task_notification_is_active(id))
        return;
    if (!result) {
        // The status arrives through a callback, so its line may come before or after the warning
        // below.
        log_macos_task_notification_settings();
        log_delivery(logging::NativeLevel::Warn, "notification.task_complete.macos.authorization_failed",
            "failed to request macOS notification authorization: " + result.error());
        return;
    }
    // The check above caught a request that failed; this one reads the answer itself, where false
    // means the user did not allow notifications.
    if (!*result) {
        log_macos_task_notification_settings();
        log_delivery(logging::NativeLevel::Warn, "notification.task_complete.macos.authorization_denied",
            "macOS notification authorization denied after prompt");
        return;
    }
    log_delivery(logging::NativeLevel::Info, "notification.task_complete.macos.authorization_granted",
        "macOS notification authorization granted");
    log_delivery(logging::NativeLevel::Info, "notification.task_complete.macos.request_adding",
        "Submitting task-complete notification via UNUserNotificationCenter");
    submit(title, body, id);
}

} // namespace

void request_macos_task_notification_authorization(std::string title, std::string body, std::string id)
{
    // The callback owns its strings because it may run long after this function returns. It can
    // also run before the return, as authorize answers at once when native notifications are
    // unavailable.
    macos_permission::authorize([title = std::move(title), body = std::move(body), id = std::move(id)](
                                    macos_permission::AuthorizationResult const& result) {
        deliver_after_authorization(result, title, body, id);
    });
}

} // namespace notifications
