/*
 * Exercises the page-load watch with a fake application and a timer that stores the watchdog it is
 * handed. Most tests report a load, run the stored watchdog by hand, then read its effects from
 * the fake's script list and from the parsed log lines. Whether the page is ready is known outside
 * the fixture, through free functions, so it is cleared before each test.
 */
#include "app/setup/page_watch.h"

#include "app/commands/shell/renderer_ready.h"
#include "shell_handle/fake_app_for_test.h"
#include "logging/log_test_support.h"

#include <gtest/gtest.h>

namespace setup {
namespace {

using setup::testing::FakeApp;
using namespace std::chrono_literals;

class PageWatchTest : public logging::testing::LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        // A ready mark left by an earlier test in the same process would silence the watchdogs
        // that the timeout tests expect to act.
        app::clear_renderer_ready();
    }

    // Returns the matching log entries in file order. An entry without an event field counts as
    // having an empty one, and a line that is not JSON makes the parse throw, which fails the
    // test.
    std::vector<nlohmann::json> entries(std::string_view event)
    {
        std::vector<nlohmann::json> found;
        for (auto const& line : logging::testing::read_log_lines(logs())) {
            auto entry = nlohmann::json::parse(line);
            if (entry.value("event", "") == event)
                found.push_back(entry);
        }
        return found;
    }

    // Keeps each watchdog instead of waiting, so a test runs it when it
    // chooses, on its own thread.
    ReadyTimer timer()
    {
        // The lambda holds the fixture's address, so the timer must not outlive the test. Both
        // lists grow together, so waits[i] belongs to watchdogs[i].
        return [this](std::chrono::milliseconds wait, std::function<void()> work) {
            waits.push_back(wait);
            watchdogs.push_back(std::move(work));
        };
    }

    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::function<void()>> watchdogs;
};

TEST_F(PageWatchTest, EveryLoadIsWrittenToStderrAndLogged)
{
    logging::testing::StderrCapture err;
    on_page_load(app, "main", "orvex://localhost/index.html", false, timer());
    on_page_load(app, "main", "orvex://localhost/index.html", true, timer());
    EXPECT_EQ(err.text(),
        "[desktop-webview] window=main url=orvex://localhost/index.html event=Started\n"
        "[desktop-webview] window=main url=orvex://localhost/index.html event=Finished\n");
    auto loads = entries("webview.page_load");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0]["message"], "window=main url=orvex://localhost/index.html event=Started");
    EXPECT_EQ(loads[0]["level"], "info");
    EXPECT_EQ(loads[0]["component"], "desktop-app");
    EXPECT_EQ(loads[1]["message"], "window=main url=orvex://localhost/index.html event=Finished");
}

TEST_F(PageWatchTest, FinishedLoadWithoutReadyLogsTheTimeoutAndProbesThePage)
{
    // The window's address ends in "#/chat" while the load's does not, so the message checked last
    // shows that the timeout reports the window's own address.
    app->add_window("main", {.url = "orvex://localhost/index.html#/chat"});
    on_page_load(app, "main", "orvex://localhost/index.html", true, timer());
    ASSERT_EQ(watchdogs.size(), 1u);
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{RENDERER_READY_WAIT});
    EXPECT_TRUE(app->scripts.empty()) << "probed before the wait was over";
    EXPECT_TRUE(entries("webview.renderer_ready_timeout").empty());

    watchdogs[0]();
    ASSERT_EQ(app->scripts.size(), 1u);
    EXPECT_EQ(app->scripts[0].first, "main");
    EXPECT_EQ(app->scripts[0].second, renderer_probe_script());
    auto timeouts = entries("webview.renderer_ready_timeout");
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0]["level"], "error");
    EXPECT_EQ(timeouts[0]["message"], "window=main url=orvex://localhost/index.html#/chat");
}

TEST_F(PageWatchTest, StartedLoadStartsNoWatchdog)
{
    app->add_window("main");
    on_page_load(app, "main", "orvex://localhost/index.html", false, timer());
    EXPECT_TRUE(watchdogs.empty());
}

TEST_F(PageWatchTest, TheTaskTimerRunsTheWatchdogAfterTheWait)
{
    app->add_window("main");
    on_page_load(app, "main", "orvex://localhost/index.html", true, [](std::chrono::milliseconds, std::function<void()> work) {
        // Passes 0ms to the real task timer in place of the requested wait, so the test need not
        // sit out RENDERER_READY_WAIT.
        task_timer()(0ms, std::move(work));
    });
    ASSERT_TRUE(app->wait_until([&] { return !app->scripts.empty(); }));
    EXPECT_EQ(app->scripts[0].second, renderer_probe_script());
}

TEST_F(PageWatchTest, ReadyPageStopsEveryWatchdog)
{
    app->add_window("main");
    on_page_load(app, "main", "orvex://localhost/index.html", true, timer());
    on_page_load(app, "other", "orvex://localhost/index.html", true, timer());
    // Recorded after both loads and without naming a window: watchdogs already handed out must
    // look at the mark when they run, and one mark quiets "main" and "other" alike.
    app::record_renderer_startup("react.commit_scheduled", nlohmann::json::object());
    ASSERT_EQ(watchdogs.size(), 2u);
    for (auto& watchdog : watchdogs)
        watchdog();
    EXPECT_TRUE(app->scripts.empty());
    EXPECT_TRUE(entries("webview.renderer_ready_timeout").empty());
}

TEST_F(PageWatchTest, UnreadableUrlAndAGoneWindowAreLogged)
{
    // No window was added, so the address cannot be read and the probe has nowhere to run. One
    // call therefore logs both the timeout and the failed script.
    check_renderer_ready(*app, "main");
    auto timeouts = entries("webview.renderer_ready_timeout");
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0]["message"], "window=main url=(unavailable)");
    auto failures = entries("webview.renderer_timeout_eval_failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["level"], "error");
    EXPECT_EQ(failures[0]["message"], "window=main error=no window labelled main");
}

} // namespace
} // namespace setup
