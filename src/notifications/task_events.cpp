/*
 * Turns a finished-task notice into a system notification and keeps the id-to-session table behind
 * it. A show records the target, checks for the bundle, installs the delegate and posts the
 * authorization request to the main loop; a refusal at either of the middle steps erases the
 * target again. The posted step looks the id up once more, so a dismissal in between stops it. A
 * broken table lock reaches the callers here as an empty optional.
 */
#include "notifications/task_events.h"

#include "shell_handle/app_handle.h"
#include "logging/log.h"
#include "notifications/availability.h"
#include "notifications/task_targets.h"

namespace notifications {

namespace {

void forget_target(std::string const& id)
{
    task_notification_targets().with([&](auto& targets) { return targets.erase(id); });
}

} // namespace

TaskNotificationTargets& task_notification_targets()
{
    static TaskNotificationTargets TARGETS;
    return TARGETS;
}

bool task_notification_is_active(std::string const& id)
{
    return task_notification_targets().with([&](auto& targets) { return targets.contains(id); }).value_or(false);
}

std::optional<std::string> task_notification_session(std::string const& id)
{
    auto session = task_notification_targets().with([&](auto& targets) -> std::optional<std::string> {
        auto const found = targets.find(id);
        if (found == targets.end())
            return std::nullopt;
        return found->second;
    });
    // Two layers of optional meet here: the outer is empty when the lock is broken, the inner when
    // the id is unknown, and both answer none.
    return session ? *session : std::nullopt;
}

std::size_t task_notification_target_count()
{
    return task_notification_targets().with([](auto& targets) { return targets.size(); }).value_or(0);
}

std::string fail_macos_task_notification(std::string_view event, std::string_view reason)
{
    logging::log_with_level(logging::NativeLevel::Warn, NOTIFICATION_COMPONENT, event, reason);
    return std::string(UNAVAILABLE_PREFIX) + std::string(reason);
}

std::expected<bool, std::string> show_task_event_notification(app::AppHandle& app, TaskEventNotice const& notice)
{
    if (notice.id.empty() || notice.sessionId.empty())
        return std::unexpected(std::string(TARGET_MISSING));
    // This stands before the insertion, so a show skipped for focus leaves an older target of the
    // same id with its old session.
    if (app.window_focused(MAIN_WINDOW) == true)
        return false;
    auto const inserted = task_notification_targets().with([&](auto& targets) {
        // A repeated id takes the newest session: s1, then s2, leaves s2.
        targets.insert_or_assign(notice.id, notice.sessionId);
        return true;
    });
    if (!inserted)
        return std::unexpected(std::string(NOTIFICATION_LOCK_POISONED));
    if (!macos_native_notifications_available()) {
        auto rejection = fail_macos_task_notification("notification.task_complete.macos.skipped_non_bundle", BUNDLE_REQUIRED);
        // This also drops what an earlier show of the same id had recorded, since the assignment
        // above has already replaced it.
        forget_target(notice.id);
        return std::unexpected(std::move(rejection));
    }
    if (auto installed = install_macos_notification_delegate(); !installed) {
        forget_target(notice.id);
        return std::unexpected(std::move(installed.error()));
    }
    // The main loop stands for the main queue; without one (no shell) the
    // request goes out at once.
    auto queued = app.post_to_main([id = notice.id, title = notice.title, body = notice.body] {
        // The captures are copies because the notice may be gone by the time the main loop gets
        // here.
        if (task_notification_is_active(id))
            request_macos_task_notification_authorization(title, body, id);
    });
    if (!queued)
        request_macos_task_notification_authorization(notice.title, notice.body, notice.id);
    return true;
}

std::expected<void, std::string> dismiss_task_event_notifications(std::vector<std::string> const& ids)
{
    auto const removed = task_notification_targets().with([&](auto& targets) {
        for (auto const& id : ids)
            targets.erase(id);
        return true;
    });
    if (!removed)
        return std::unexpected(std::string(NOTIFICATION_LOCK_POISONED));
    if (macos_native_notifications_available()) {
        if (auto* center = current_notification_center()) {
            center->remove_pending(ids);
            center->remove_delivered(ids);
        }
    }
    return {};
}

} // namespace notifications
