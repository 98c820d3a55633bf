/*
 * Drives the show, dismiss and click paths against a scripted notification centre and a fake
 * application, and checks what reaches the centre, the page and the log. The fixture queues the
 * work posted to the main loop, so a test decides whether a dismissal comes before or after that
 * step. The exact target counts assume that a test starts with an empty table, because the table
 * is one static object for the process.
 */
#include "notifications/availability.h"
#include "notifications/macos_permission.h"
#include "notifications/scripted_center_for_test.h"
#include "notifications/task_events.h"

#include "shell_handle/fake_app_for_test.h"
#include "logging/log_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace notifications;
using notifications::testing::ScriptedCenter;

class TaskEvents : public logging::testing::LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        // The sources and the click route read the fixture's fields at each call, so a test can
        // still change the executable or take the centre away after the set-up.
        set_executable_path_source([this] { return executable; });
        set_notification_center_source([this] { return has_center ? &center : nullptr; });
        app = std::make_shared<setup::testing::FakeApp>();
        app->add_window("main");
        // Posted closures wait until run_queued, which leaves room for a test to act between the
        // show and the main-loop step.
        app->queue_posts = true;
        set_click_route({ [this] { return app; }, [this](app::AppHandle&) { ++main_window_shown; } });
    }
    void TearDown() override
    {
        // These callbacks capture the fixture, so they are cleared before it is destroyed; left in
        // place, they would point at a dead object.
        set_click_route({});
        set_executable_path_source({});
        set_notification_center_source({});
        LogTest::TearDown();
    }

    std::vector<std::string> log_lines() { return logging::testing::read_log_lines(logs()); }
    bool logged(std::string_view text)
    {
        for (auto const& line : log_lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Shows, then runs what reached the main loop.
    std::expected<bool, std::string> show(TaskEventNotice const& notice)
    {
        // The answer is taken before the queue runs, so it tells of the hand-over alone and not of
        // what the centre did afterwards.
        auto shown = show_task_event_notification(*app, notice);
        app->run_queued();
        return shown;
    }

    std::vector<std::string> opened_sessions()
    {
        std::vector<std::string> sessions;
        for (auto const& event : app->events_to) {
            EXPECT_EQ(event.label, "main");
            EXPECT_EQ(event.event, OPEN_SESSION_EVENT);
            sessions.push_back(event.payload.at("sessionId").get<std::string>());
        }
        return sessions;
    }

    std::optional<std::filesystem::path> executable = std::filesystem::path("/t/Orvex.app/Contents/MacOS/orvex-desktop");
    bool has_center = true;
    ScriptedCenter center;
    std::shared_ptr<setup::testing::FakeApp> app;
    int main_window_shown = 0;
};

TEST_F(TaskEvents, a_notice_without_id_or_session_is_refused_and_nothing_is_recorded)
{
    // Each notice lacks just one of the two required fields, so either gap alone has to cause the
    // refusal.
    for (auto const& notice : { TaskEventNotice { "", "s", "t", "b" }, TaskEventNotice { "n", "", "t", "b" } })
        EXPECT_EQ(show(notice), std::unexpected(std::string(TARGET_MISSING)));
    EXPECT_EQ(task_notification_target_count(), 0u);
    EXPECT_TRUE(center.added.empty());
}

TEST_F(TaskEvents, a_focused_main_window_skips_the_notification)
{
    app->focused["main"] = true;
    // Comparing the expected with false holds only for a value of false; an error would not match.
    EXPECT_EQ(show({ "n1", "s1", "Done", "Task finished" }), false);
    EXPECT_EQ(task_notification_target_count(), 0u);
    EXPECT_TRUE(center.added.empty());
    // No delegate was installed, which shows that the focus is checked before the centre is
    // touched.
    EXPECT_EQ(center.delegate_sets, 0);
}

TEST_F(TaskEvents, an_unfocused_window_gets_the_notification_as_given)
{
    app->focused["main"] = false;
    // Markup, a NUL byte and a mebibyte of text: 12 + 1 + 1,048,576 characters, which must arrive
    // neither escaped nor cut at the NUL nor shortened.
    std::string const body = "<b>a & b</b>" + std::string(1, '\0') + std::string(1 << 20, 'x');
    EXPECT_EQ(show({ "n1", "s1", "Done", body }), true);
    ASSERT_EQ(center.added.size(), 1u);
    auto const& request = center.added[0];
    EXPECT_EQ(request.identifier, "n1");
    EXPECT_EQ(request.title, "Done");
    EXPECT_EQ(request.body, body);
    EXPECT_TRUE(request.default_sound);
    EXPECT_EQ(request.trigger_seconds, 1.0);
    EXPECT_FALSE(request.repeats);
    EXPECT_EQ(center.authorization_options, (std::vector<std::uint64_t> { 7 }));
    for (auto const* event : { "notification.task_complete.macos.authorization_granted",
             "notification.task_complete.macos.request_adding", "Native task notification scheduled request n1" })
        EXPECT_TRUE(logged(event)) << event;
    EXPECT_EQ(task_notification_target_count(), 1u);
}

TEST_F(TaskEvents, outside_a_bundle_the_show_is_refused_and_the_target_forgotten)
{
    // No application bundle surrounds this path, so the show stops after it has recorded the
    // target and must take it back.
    executable = "/usr/bin/orvex-desktop";
    EXPECT_EQ(show({ "n1", "s1", "t", "b" }),
        std::unexpected(std::string("Native task notification unavailable: Native macOS task notifications require an application bundle")));
    EXPECT_EQ(task_notification_target_count(), 0u);
    EXPECT_TRUE(logged(R"("event":"notification.task_complete.macos.skipped_non_bundle")"));
    // The dismissal still succeeds here, as forgetting an id that is not in the table is no error.
    EXPECT_TRUE(dismiss_task_event_notifications({ "n1" }));
    EXPECT_TRUE(center.pending_removals.empty()) << "no system call outside a bundle";
}

TEST_F(TaskEvents, without_a_centre_the_delegate_cannot_be_installed)
{
    // The source now answers null, which makes the delegate's installation fail after the target
    // was recorded.
    has_center = false;
    EXPECT_EQ(show({ "n1", "s1", "t", "b" }), std::unexpected(std::string("failed to access UNUserNotificationCenter")));
    EXPECT_EQ(task_notification_target_count(), 0u);
}

TEST_F(TaskEvents, a_dismissal_before_the_main_loop_runs_stops_the_notification)
{
    // Called directly instead of through the helper, which would run the queue before the
    // dismissal could get in.
    EXPECT_EQ(show_task_event_notification(*app, { "n1", "s1", "t", "b" }), true);
    EXPECT_TRUE(dismiss_task_event_notifications({ "n1" }));
    app->run_queued();
    EXPECT_TRUE(center.added.empty());
    EXPECT_EQ(center.authorization_count(), 0u) << "no prompt for a dismissed notification";
    // The dismissal withdraws the id although nothing was added for it; it does not ask whether a
    // notification exists.
    EXPECT_EQ(center.pending_removals, (std::vector<std::vector<std::string>> { { "n1" } }));
    EXPECT_EQ(center.delivered_removals, (std::vector<std::vector<std::string>> { { "n1" } }));
}

TEST_F(TaskEvents, a_dismissal_after_the_last_check_withdraws_the_notification_at_once)
{
    // The dismissal runs while the request is being added, when the posted step has already found
    // the id active. Only a further look at the table after the add can notice it, hence the
    // second withdrawal.
    center.on_add = [] { (void)dismiss_task_event_notifications({ "n1" }); };
    EXPECT_EQ(show({ "n1", "s1", "t", "b" }), true);
    ASSERT_EQ(center.added.size(), 1u);
    // The dismissal's own withdrawal, then the delivery's.
    EXPECT_EQ(center.pending_removals, (std::vector<std::vector<std::string>> { { "n1" }, { "n1" } }));
    EXPECT_EQ(center.delivered_removals, (std::vector<std::vector<std::string>> { { "n1" }, { "n1" } }));
}

TEST_F(TaskEvents, dismissal_withdraws_in_the_order_given_even_for_an_empty_list)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 10000; ++i)
        ids.push_back("id" + std::to_string(i));
    EXPECT_TRUE(dismiss_task_event_notifications(ids));
    EXPECT_TRUE(dismiss_task_event_notifications({}));
    // The empty list reaches the centre as a call of its own, so there are two entries: one of
    // 10,000 ids and one of none.
    EXPECT_EQ(center.pending_removals, (std::vector<std::vector<std::string>> { ids, {} }));
    EXPECT_EQ(center.delivered_removals, center.pending_removals);
}

TEST_F(TaskEvents, a_denial_still_answers_true_and_keeps_the_target)
{
    center.grant = false;
    // The show has answered before the user's decision is known, so a denial cannot turn the
    // answer into an error.
    EXPECT_EQ(show({ "n1", "s1", "t", "b" }), true);
    EXPECT_TRUE(center.added.empty());
    EXPECT_TRUE(logged("macOS notification authorization denied after prompt"));
    EXPECT_TRUE(logged(R"("event":"notification.task_complete.macos.authorization_denied")"));
    EXPECT_TRUE(logged("Native notification authorization status=denied (1)"));
    EXPECT_EQ(task_notification_target_count(), 1u);
}

TEST_F(TaskEvents, failures_after_the_hand_over_are_warnings)
{
    center.authorization_error = "no";
    EXPECT_EQ(show({ "n1", "s1", "t", "b" }), true);
    EXPECT_TRUE(logged("failed to request macOS notification authorization: request_failed"));
    // The authorization has to succeed again, or the second show would never get as far as the add
    // error set next.
    center.authorization_error.reset();
    center.add_error = "org.freedesktop.DBus.Error.Failed: refused";
    EXPECT_EQ(show({ "n2", "s2", "t", "b" }), true);
    EXPECT_TRUE(logged("macOS task-complete notification completion handler returned error for n2: "
                       "org.freedesktop.DBus.Error.Failed: refused"));
    // Both targets remain, because only a refusal before the hand-over erases one.
    EXPECT_EQ(task_notification_target_count(), 2u);
}

TEST_F(TaskEvents, a_click_opens_the_latest_session_of_its_id_and_keeps_the_target)
{
    EXPECT_EQ(show({ "n1", "s1", "t", "b" }), true);
    // The second show replaces s1 by s2 under the same id, so both clicks below open s2. The
    // second click works because the first leaves the target in the table.
    EXPECT_EQ(show({ "n1", "s2", "t", "b" }), true);
    center.click(std::string(platform::DEFAULT_ACTION_IDENTIFIER), "n1");
    center.click(std::string(platform::DEFAULT_ACTION_IDENTIFIER), "n1");
    app->run_queued();
    EXPECT_EQ(opened_sessions(), (std::vector<std::string> { "s2", "s2" }));
    EXPECT_EQ(main_window_shown, 2);
    EXPECT_EQ(std::ranges::count(app->calls, std::string("focus main")), 2);
    EXPECT_TRUE(logged("Native task notification click received pid=" + std::to_string(::getpid())));
    EXPECT_EQ(center.delegate->will_present(), 27u);
}

TEST_F(TaskEvents, clicks_that_lead_nowhere_emit_nothing)
{
    EXPECT_EQ(show({ "n1", "s1", "t", "b" }), true);
    // The id is a live target, so the action's name alone is what makes this click pass without
    // effect.
    center.click("reply", "n1");
    EXPECT_FALSE(logged("notification.macos.click_received")) << "only the default action is handled";
    EXPECT_TRUE(dismiss_task_event_notifications({ "n1" }));
    // The next two clicks use the default action but find no session: one id has been dismissed,
    // the other is empty.
    center.click(std::string(platform::DEFAULT_ACTION_IDENTIFIER), "n1");
    center.click(std::string(platform::DEFAULT_ACTION_IDENTIFIER), "");
    // Here n2 is a live target and the action is the default one; what is lacking is the route to
    // the application.
    set_click_route({});
    EXPECT_EQ(show({ "n2", "s2", "t", "b" }), true);
    center.click(std::string(platform::DEFAULT_ACTION_IDENTIFIER), "n2");
    app->run_queued();
    EXPECT_TRUE(app->events_to.empty());
}

TEST_F(TaskEvents, a_focused_show_leaves_an_older_target_in_place)
{
    EXPECT_EQ(show({ "n1", "s1", "t", "b" }), true);
    app->focused["main"] = true;
    // This show returns before it writes to the table, so s9 never replaces s1 and the click still
    // opens s1.
    EXPECT_EQ(show({ "n1", "s9", "t", "b" }), false);
    center.click(std::string(platform::DEFAULT_ACTION_IDENTIFIER), "n1");
    app->run_queued();
    EXPECT_EQ(opened_sessions(), (std::vector<std::string> { "s1" }));
}

TEST_F(TaskEvents, a_failed_emit_is_logged)
{
    // Without the window the page cannot be told, and the failure shows only in the log, as the
    // activation returns nothing. It is called directly, so no click or target is needed.
    app->windows.erase("main");
    activate_task_notification(app, "s1");
    EXPECT_TRUE(logged(R"("event":"notification.task.navigation_failed")"));
    EXPECT_TRUE(logged("no window labelled main"));
}

TEST_F(TaskEvents, without_a_main_loop_the_request_goes_out_at_once)
{
    // The fake now refuses the post, so the show itself makes the request. That is why the
    // notification is there without run_queued.
    app->failures["post "] = "no main thread without the desktop shell";
    EXPECT_EQ(show_task_event_notification(*app, { "n1", "s1", "t", "b" }), true);
    EXPECT_EQ(center.added.size(), 1u);
}

} // namespace
