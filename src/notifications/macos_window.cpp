/*
 * Carries a click on a notification to the application's window. The installed delegate receives
 * the response, finds the application through the click route, turns the request identifier into a
 * session and posts the activation to the main thread, which shows and focuses the window and
 * emits the session event. The route is set separately and read at click time, so it may be set or
 * replaced after the delegate is installed; while it yields no application, a click is logged and
 * goes no further.
 */
#include "notifications/task_events.h"

#include "shell_handle/app_handle.h"
#include "logging/log.h"
#include "notifications/availability.h"

#include <unistd.h>

#include <mutex>

namespace notifications {

namespace {

// badge, sound, list, banner
constexpr std::uint64_t PRESENTATION_OPTIONS = 1 | 2 | 8 | 16;

std::mutex CLICK_ROUTE_MUTEX;
ClickRoute CLICK_ROUTE;

// Hands out a copy so that the route's callbacks run without the mutex held; one that calls
// set_click_route would otherwise deadlock.
ClickRoute click_route()
{
    std::lock_guard lock(CLICK_ROUTE_MUTEX);
    return CLICK_ROUTE;
}

// Servers show notifications whether the application is in front or not;
// the presentation answer is kept for the delegate's contract.
class OrvexNotificationCenterDelegate final : public platform::NotificationCenterDelegate {
public:
    std::uint64_t will_present() override { return PRESENTATION_OPTIONS; }

    void did_receive_response(platform::NotificationResponse const& response, std::function<void()> completion) override
    {
        // Any other action opens nothing, but its completion is still called below.
        if (response.action_identifier == platform::DEFAULT_ACTION_IDENTIFIER)
            open_target(response.request_identifier);
        // The completion may be empty, and calling an empty std::function throws.
        if (completion)
            completion();
    }

private:
    static void open_target(std::string const& id)
    {
        // Logged ahead of the checks, so a click that is dropped below still leaves a trace.
        logging::log_with_level(logging::NativeLevel::Info, NOTIFICATION_COMPONENT, "notification.macos.click_received",
            "Native task notification click received pid=" + std::to_string(::getpid()));
        auto const route = click_route();
        auto app = route.app_handle ? route.app_handle() : nullptr;
        if (id.empty() || !app)
            return;
        auto session = task_notification_session(id);
        if (!session)
            return;
        // A click that cannot reach the main thread is dropped.
        (void)app->post_to_main([app, session = std::move(*session)] { activate_task_notification(app, session); });
    }
};

std::mutex DELEGATE_MUTEX;
std::shared_ptr<OrvexNotificationCenterDelegate> MACOS_NOTIFICATION_DELEGATE;

} // namespace

void set_click_route(ClickRoute route)
{
    std::lock_guard lock(CLICK_ROUTE_MUTEX);
    CLICK_ROUTE = std::move(route);
}

std::expected<void, std::string> install_macos_notification_delegate()
{
    std::shared_ptr<OrvexNotificationCenterDelegate> delegate;
    {
        std::lock_guard lock(DELEGATE_MUTEX);
        // Created on the first call and reused later, so repeated installs pass the same object,
        // which this static pointer keeps alive.
        if (!MACOS_NOTIFICATION_DELEGATE)
            MACOS_NOTIFICATION_DELEGATE = std::make_shared<OrvexNotificationCenterDelegate>();
        delegate = MACOS_NOTIFICATION_DELEGATE;
    }
    // Without a centre the delegate is kept, and a later call can install it.
    auto* center = current_notification_center();
    if (!center)
        return std::unexpected(std::string("failed to access UNUserNotificationCenter"));
    center->set_delegate(std::move(delegate));
    return {};
}

void activate_task_notification(std::shared_ptr<app::AppHandle> app, std::string session_id)
{
    // The route is read again here, so one replaced since the click was received is the one used.
    if (auto const route = click_route(); route.show_main_window)
        route.show_main_window(*app);
    // Presenting the window is what bringing the application forward means
    // on this desktop.
    app->focus_window(MAIN_WINDOW);
    // A failed emit is logged as a warning; the window has been shown and focused by then.
    if (auto emitted = app->emit_to(MAIN_WINDOW, OPEN_SESSION_EVENT, nlohmann::json { { "sessionId", session_id } });
        !emitted)
        logging::log_with_level(logging::NativeLevel::Warn, NOTIFICATION_COMPONENT, "notification.task.navigation_failed",
            emitted.error());
}

} // namespace notifications
