/*
 * Reads the notification permission, asks the user for it and opens the matching settings pane.
 * The centre answers through callbacks; query and authorization_result turn those into blocking
 * calls with a one-shot channel, while authorize stays callback based. Requests for authorization
 * go through one coordinator, which holds the waiters and passes them the result. request and
 * prepare_settings first query, and prompt only if the permission can still be requested.
 */
#include "notifications/macos_permission.h"

#include "logging/log.h"
#include "notifications/availability.h"
#include "notifications/shared_sender.h"
#include "open_paths/command_lines.h"

namespace notifications::macos_permission {

namespace {

using namespace permission_contract;

// badge, sound, alert
constexpr std::uint64_t AUTHORIZATION_OPTIONS = 1 | 2 | 4;

// False both when the command could not be run and when it ran but failed.
bool exited_zero(std::expected<open_paths::CommandOutput, std::string> const& ran)
{
    return ran && ran->succeeded();
}

} // namespace

// One coordinator for the whole process. Being static, it outlives the call to authorize, whose
// callback keeps a reference to it.
AuthorizationCoordinator& authorization()
{
    static AuthorizationCoordinator AUTHORIZATION;
    return AUTHORIZATION;
}

std::expected<NotificationPermission, Failure> query(std::string settings_path)
{
    using Answer = std::expected<NotificationPermission, Failure>;
    // Outside a bundle the answer is an ordinary permission value, not a failure, so callers can
    // still show it.
    if (!macos_native_notifications_available())
        return unavailable_permission(std::move(settings_path));
    auto* center = current_notification_center();
    if (!center)
        return std::unexpected(Failure(QUERY_FAILED));
    auto [sender, answer] = runtime::make_oneshot<Answer>();
    // settings_path is copied into the callback, which may run after the wait below has timed out
    // and this function has returned.
    center->get_notification_settings([sender = SharedSender<Answer>(std::move(sender)), settings_path](
                                          std::optional<platform::NotificationSettings> settings) {
        sender.send(permission_from_settings(settings, settings_path));
    });
    auto outcome = wait_for_query(answer, QUERY_LIMIT);
    if (!outcome)
        return std::unexpected(
            Failure(outcome.error() == runtime::ReceiveError::TimedOut ? QUERY_TIMEOUT : QUERY_FAILED));
    // The outer result says whether an answer arrived in time; the inner one, returned here, is
    // the permission or its own failure.
    return std::move(*outcome);
}

void authorize(AuthorizationWaiter waiter)
{
    if (!macos_native_notifications_available()) {
        waiter(std::unexpected(Failure(REQUEST_FAILED)));
        return;
    }
    auto& coordinator = authorization();
    // The coordinator takes the waiter either way. Only a caller that gets true goes on to ask the
    // centre, and it must then reach complete on each path, or the waiters would get no answer.
    if (!coordinator.join(std::move(waiter)))
        return;
    auto* center = current_notification_center();
    if (!center) {
        coordinator.complete(std::unexpected(Failure(REQUEST_FAILED)));
        return;
    }
    center->request_authorization(AUTHORIZATION_OPTIONS, [&coordinator](bool granted, std::optional<std::string> error) {
        // An error takes precedence over the granted flag.
        if (error)
            coordinator.complete(std::unexpected(Failure(REQUEST_FAILED)));
        else
            coordinator.complete(granted);
    });
}

AuthorizationResult authorization_result()
{
    auto [sender, answer] = runtime::make_oneshot<AuthorizationResult>();
    authorize([sender = SharedSender<AuthorizationResult>(std::move(sender))](AuthorizationResult const& result) {
        sender.send(result);
    });
    // Waits without the time limit query uses, since the user may be slow to answer the prompt. Do
    // not call it on a thread the centre needs for its callback, or neither can go on.
    auto result = answer.receive();
    if (!result)
        return std::unexpected(Failure(REQUEST_FAILED));
    return std::move(*result);
}

std::expected<NotificationPermission, Failure> request(std::string settings_path)
{
    auto current = query(settings_path);
    // A failed query and a permission that can no longer be requested both go back as they are,
    // without a prompt.
    if (!current || !current->canRequest)
        return current;
    // Tests whether the request worked, not what the user chose: a refusal passes here and shows
    // up in the second query, which is needed because the first was read before the prompt.
    if (!authorization_result())
        return std::unexpected(Failure(REQUEST_FAILED));
    return query(std::move(settings_path));
}

std::expected<void, Failure> prepare_settings(std::string settings_path)
{
    auto current = query(std::move(settings_path));
    if (!current)
        return std::unexpected(std::move(current.error()));
    // As in request, a refusal is not a failure, so the settings can still be opened after it.
    if (current->canRequest && !authorization_result())
        return std::unexpected(Failure(REQUEST_FAILED));
    return {};
}

std::expected<void, Failure> open_settings_pane(open_paths::Runner& runner, std::string_view bundle_identifier)
{
    auto const refused = std::unexpected(Failure(OPEN_SETTINGS_FAILED));
    // The version comes first because both settings addresses depend on the major number.
    auto version = runner.run(open_paths::product_version_command());
    if (!exited_zero(version))
        return refused;
    auto major = macos_major_version(version->standard_output);
    if (!major)
        return refused;
    // Tries the page for this application first, then the general one; the first command to exit
    // with zero ends the search.
    if (exited_zero(runner.run(open_paths::system_open_command(macos_settings_url(bundle_identifier, *major)))))
        return {};
    if (exited_zero(runner.run(open_paths::system_open_command(macos_settings_base_url(*major)))))
        return {};
    return refused;
}

std::string_view authorization_status_name(std::int64_t status)
{
    switch (status) {
    case 0:
        return "not_determined";
    case 1:
        return "denied";
    case 2:
        return "authorized";
    case 3:
        return "provisional";
    // Later or unexpected values land here; the log line prints the number as well, so 7 reads
    // "unknown (7)".
    default:
        return "unknown";
    }
}

} // namespace notifications::macos_permission

namespace notifications {

void log_macos_task_notification_settings()
{
    auto* center = current_notification_center();
    if (!center)
        return;
    // Returns without waiting; the callback captures nothing, so it can run at any later time.
    center->get_notification_settings([](std::optional<platform::NotificationSettings> settings) {
        if (!settings)
            return;
        auto const status = settings->authorization_status;
        logging::log_with_level(logging::NativeLevel::Info, "desktop-app", "notification.macos.authorization_status",
            "Native notification authorization status=" + std::string(macos_permission::authorization_status_name(status))
                + " (" + std::to_string(status) + ")");
    });
}

} // namespace notifications
