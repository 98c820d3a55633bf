/*
 * Runs the permission calls against a scripted notification centre and, for the settings pane, a
 * fake command runner. The fixture installs two replaceable sources, one for the executable path
 * and one for the centre; a test changes the fixture's members first and the sources read them
 * when the code under test asks. Results are compared with whole permission records or failure
 * texts, while the centre's counters and the runner's call list show which system requests were
 * spent on the way.
 */
#include "notifications/availability.h"
#include "notifications/macos_permission.h"
#include "notifications/scripted_center_for_test.h"

#include "logging/log_test_support.h"
#include "open_paths/command_lines.h"
#include "open_paths/fake_runner_for_test.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace notifications;
using namespace notifications::permission_contract;
using notifications::testing::ScriptedCenter;
using open_paths::testing::exited;
using open_paths::testing::waited;

constexpr char const* SETTINGS_PATH = "System Settings → Notifications → Orvex-Enterprise";

class MacosPermission : public logging::testing::LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        // The lambdas read the members at the time of the call, so a test may still change
        // executable or has_center after SetUp.
        set_executable_path_source([this] { return executable; });
        set_notification_center_source([this] { return has_center ? &center : nullptr; });
    }
    void TearDown() override
    {
        // Both sources capture this fixture; left installed, they would refer to a destroyed
        // object once the test ends.
        set_executable_path_source({});
        set_notification_center_source({});
        LogTest::TearDown();
    }

    // Polls the log files afresh on each attempt, so a line that is written a little after the
    // logging call still counts.
    bool logged(std::string_view text)
    {
        return logging::testing::eventually([&] {
            for (auto const& line : logging::testing::read_log_lines(logs()))
                if (line.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }

    // The "T.app" directory makes this count as inside a bundle, which is what lets the calls
    // reach the centre at all.
    std::optional<std::filesystem::path> executable = std::filesystem::path("/t/T.app/Contents/MacOS/invoke");
    bool has_center = true;
    ScriptedCenter center;
};

TEST_F(MacosPermission, outside_a_bundle_the_unavailable_record_comes_without_a_system_call)
{
    executable = "/usr/bin/invoke";
    EXPECT_EQ(macos_permission::query(SETTINGS_PATH), unavailable_permission(SETTINGS_PATH));
    EXPECT_EQ(macos_permission::request(SETTINGS_PATH), unavailable_permission(SETTINGS_PATH));
    EXPECT_EQ(macos_permission::authorization_result(), std::unexpected(std::string(REQUEST_FAILED)));
    // Both counts at zero show that the three calls above were decided from the path alone,
    // although a working centre was available.
    EXPECT_EQ(center.settings_requests, 0);
    EXPECT_EQ(center.authorization_count(), 0u);
}

TEST_F(MacosPermission, no_centre_fails_the_query_and_every_waiter)
{
    // The path still lies in a bundle, so these failures come from the null centre and not from
    // the bundle check.
    has_center = false;
    EXPECT_EQ(macos_permission::query(SETTINGS_PATH), std::unexpected(std::string(QUERY_FAILED)));
    EXPECT_EQ(macos_permission::authorization_result(), std::unexpected(std::string(REQUEST_FAILED)));
}

TEST_F(MacosPermission, a_completion_released_without_answering_fails_the_query)
{
    // Drop destroys the completion uncalled. That has to end the query as QUERY_FAILED, which
    // tells a lost answer apart from one that is merely late.
    center.settings_mode = ScriptedCenter::SettingsMode::Drop;
    EXPECT_EQ(macos_permission::query(SETTINGS_PATH), std::unexpected(std::string(QUERY_FAILED)));
}

TEST_F(MacosPermission, a_silent_centre_times_the_query_out)
{
    // Silent keeps the completion alive in held_settings, so an answer remains possible and the
    // query waits out its full limit; the test takes that long too.
    center.settings_mode = ScriptedCenter::SettingsMode::Silent;
    EXPECT_EQ(macos_permission::query(SETTINGS_PATH), std::unexpected(std::string(QUERY_TIMEOUT)));
    // A late answer goes nowhere.
    for (auto& completion : center.held_settings)
        completion(platform::NotificationSettings { 2, 2 });
}

TEST_F(MacosPermission, overlapping_requests_cost_one_system_request_and_both_query_again)
{
    // Status 0 maps to canRequest true, the state in which request goes on to prompt.
    center.settings = platform::NotificationSettings { 0, 0 };
    center.hold_authorization = true;
    std::expected<NotificationPermission, Failure> first, second;
    std::thread a([&] { first = macos_permission::request(SETTINGS_PATH); });
    std::thread b([&] { second = macos_permission::request(SETTINGS_PATH); });
    // Both callers must have joined before the answer is given. Answered earlier, the slower
    // thread would find the application already authorized, or start a second system request.
    ASSERT_TRUE(logging::testing::eventually([&] { return macos_permission::authorization().waiting() == 2; }));
    center.answer_authorizations(true);
    a.join();
    b.join();
    // One recorded entry for two callers is the proof that they shared the system request.
    EXPECT_EQ(center.authorization_options, (std::vector<std::uint64_t> { 7 }));
    // The answer above sets the scripted settings to { 2, 2 }, and the query that follows maps
    // them to "allowed".
    NotificationPermission const allowed { "allowed", std::nullopt, false, true, SETTINGS_PATH };
    EXPECT_EQ(first, allowed);
    EXPECT_EQ(second, allowed);
    // Each caller queries once before the prompt and once after it: 2 callers times 2 queries.
    EXPECT_EQ(center.settings_requests, 4);
}

TEST_F(MacosPermission, a_declined_prompt_answers_blocked)
{
    center.settings = platform::NotificationSettings { 0, 0 };
    // With grant false the centre stores status 1, so the query after the prompt reads "blocked".
    // Declining is an ordinary answer, not a failure.
    center.grant = false;
    EXPECT_EQ(macos_permission::request(SETTINGS_PATH),
        (NotificationPermission { "blocked", "user_disabled", false, true, SETTINGS_PATH }));
}

TEST_F(MacosPermission, an_error_from_the_system_fails_the_request_whatever_the_flag)
{
    center.settings = platform::NotificationSettings { 0, 0 };
    // The grant flag stays true here, so the error alone decides. An error also leaves the
    // scripted status at 0, which is why prepare_settings asks again and fails in the same way.
    center.authorization_error = "denied by policy";
    EXPECT_EQ(macos_permission::request(SETTINGS_PATH), std::unexpected(std::string(REQUEST_FAILED)));
    EXPECT_EQ(macos_permission::prepare_settings(SETTINGS_PATH), std::unexpected(std::string(REQUEST_FAILED)));
}

TEST_F(MacosPermission, no_prompt_where_none_can_be_shown)
{
    center.settings = platform::NotificationSettings { 1, 2 };
    EXPECT_EQ(macos_permission::request(SETTINGS_PATH),
        (NotificationPermission { "blocked", "user_disabled", false, true, SETTINGS_PATH }));
    // Status 1 means the question has already been put, so the settings may be opened without
    // another authorization request.
    EXPECT_TRUE(macos_permission::prepare_settings(SETTINGS_PATH));
    EXPECT_EQ(center.authorization_count(), 0u);
}

TEST_F(MacosPermission, the_settings_pane_is_chosen_by_the_system_version)
{
    auto const extension = "x-apple.systempreferences:com.apple.Notifications-Settings.extension";
    auto const pane = "x-apple.systempreferences:com.apple.preference.notifications";
    // The URLs in opened are the ones expected, in order; open_statuses gives the exit status of
    // each by index.
    struct Case {
        std::string version;
        int version_status;
        std::vector<int> open_statuses;
        std::vector<std::string> opened;
        bool succeeds;
    };
    // "15.1" gives 15 and takes the extension URL, "12.7.4" gives 12 and takes the older pane. An
    // exit status of 1 for the URL with the identifier leads to the plain URL, and a second 1
    // fails the call. In the last four rows the version is refused, the final one for its exit
    // status although the text would parse, so nothing is opened.
    Case const cases[] = {
        { "15.1\n", 0, { 0 }, { std::string(extension) + "?id=io.orvex.enterprise" }, true },
        { "12.7.4\n", 0, { 0 }, { std::string(pane) + "?id=io.orvex.enterprise" }, true },
        { "15.1\n", 0, { 1, 0 }, { std::string(extension) + "?id=io.orvex.enterprise", extension }, true },
        { "15.1\n", 0, { 1, 1 }, { std::string(extension) + "?id=io.orvex.enterprise", extension }, false },
        { "9.3\n", 0, { 0 }, {}, false },
        { "", 0, { 0 }, {}, false },
        { "x", 0, { 0 }, {}, false },
        { "15.1\n", 1, { 0 }, {}, false },
    };
    for (auto const& c : cases) {
        open_paths::testing::FakeRunner runner;
        runner.answers[open_paths::product_version_command()] = exited(c.version_status, "", c.version);
        for (std::size_t i = 0; i < c.opened.size(); ++i)
            runner.answers[open_paths::system_open_command(c.opened[i])] = exited(c.open_statuses[i]);
        auto const opened = macos_permission::open_settings_pane(runner, "io.orvex.enterprise");
        EXPECT_EQ(opened.has_value(), c.succeeds) << c.version;
        if (!c.succeeds)
            EXPECT_EQ(opened.error(), OPEN_SETTINGS_FAILED);
        // The version command comes first in each row. Comparing the whole list also catches a
        // surplus call, such as the plain pane being opened after the first URL worked.
        std::vector<open_paths::testing::Call> expected { waited(open_paths::product_version_command()) };
        for (auto const& url : c.opened)
            expected.push_back(waited(open_paths::system_open_command(url)));
        EXPECT_EQ(runner.calls, expected) << c.version;
    }
}

TEST_F(MacosPermission, the_settings_log_names_the_status)
{
    struct Case {
        std::int64_t status;
        std::string message;
    };
    // 7 has no name of its own, so it logs as "unknown" with the number kept beside it.
    for (auto const& [status, message] : { Case { 0, "status=not_determined (0)" }, Case { 1, "status=denied (1)" },
             Case { 2, "status=authorized (2)" }, Case { 3, "status=provisional (3)" }, Case { 7, "status=unknown (7)" } }) {
        center.settings = platform::NotificationSettings { status, 2 };
        log_macos_task_notification_settings();
        EXPECT_TRUE(logged("Native notification authorization " + message)) << message;
    }
    // The five messages have been seen by now, so this count is a settled baseline for the two
    // calls that must add nothing.
    auto const lines = logging::testing::read_log_lines(logs()).size();
    // First a centre that answers without a settings object, then no centre at all.
    center.settings.reset();
    log_macos_task_notification_settings();
    has_center = false;
    log_macos_task_notification_settings();
    EXPECT_EQ(logging::testing::read_log_lines(logs()).size(), lines);
    EXPECT_TRUE(logged(R"("event":"notification.macos.authorization_status")"));
}

} // namespace
