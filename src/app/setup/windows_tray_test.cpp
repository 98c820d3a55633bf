/*
 * Drives the tray, close, exit and shortcut handlers against a fake application that records
 * window calls, events and exit codes instead of touching a real shell. The fixture registers an
 * exit flag and a fake tray in the managed states; the tests call a handler and compare its
 * answer, those records, the toggle texts or the log. Tests about absent states build an empty
 * registry of their own, and the tables build a fresh application per row so that records do not
 * carry over. The delayed full-screen hide and the screenshot cancel finish later, so their tests
 * wait for the outcome.
 */
#include "app/setup/windows_tray.h"

#include "shell_handle/fake_app_for_test.h"
#include "gateway/runtime/state.h"
#include "logging/log_test_support.h"
#include "screenshot_capture/screenshot_capture_manager.h"

#include <gtest/gtest.h>

namespace windows_tray {
namespace {

using setup::testing::FakeApp;
using setup::testing::FakeTray;
using setup::testing::FakeWindow;

class WindowsTrayTest : public logging::testing::LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        states.manage(exit_state);
        // The type is named here so that the fake is registered as the app::TrayState the handlers
        // look up, not under its own type.
        states.manage<app::TrayState>(tray);
    }

    // Parses each log line as JSON and wants both fields to match exactly. A line without one of
    // the fields reads as "" there, so it fails to match instead of throwing.
    bool has_log_event(std::string_view event, std::string_view message)
    {
        for (auto const& line : logging::testing::read_log_lines(logs())) {
            auto entry = nlohmann::json::parse(line);
            if (entry.value("event", "") == event && entry.value("message", "") == message)
                return true;
        }
        return false;
    }

    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    std::shared_ptr<app::ExitOnCloseState> exit_state = std::make_shared<app::ExitOnCloseState>();
    app::ManagedStates states;
};

TEST_F(WindowsTrayTest, ToggleTextStartsAsShowOnlyForAHiddenMainWindow)
{
    // With no main window at all the text is "Hide Orvex", the same as for a visible one; only an
    // existing, hidden window gives "Show Orvex".
    EXPECT_EQ(initial_toggle_text(*app), HIDE_TEXT);
    app->add_window("main", {.visible = true});
    EXPECT_EQ(initial_toggle_text(*app), HIDE_TEXT);
    app->add_window("main", {.visible = false});
    EXPECT_EQ(initial_toggle_text(*app), SHOW_TEXT);
}

TEST_F(WindowsTrayTest, TrayIsMadeOfTheToggleAndQuitItemsAndItsHandlerQuits)
{
    app->add_window("main", {.visible = false});
    TrayMenu made;
    auto created = setup_windows_tray(app, states, [&](TrayMenu menu) -> std::expected<std::shared_ptr<app::TrayState>, std::string> {
        // Keeping the menu lets the test play the shell: it can inspect the items and later choose
        // one through on_item.
        made = std::move(menu);
        return tray;
    });
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, tray);
    ASSERT_EQ(made.items.size(), 2u);
    EXPECT_EQ(made.items[0].id, "toggle_visibility");
    EXPECT_EQ(made.items[0].text, "Show Orvex");
    EXPECT_EQ(made.items[1].id, "quit");
    EXPECT_EQ(made.items[1].text, "Quit");

    // The handler outlives the factory call and works on the states passed to setup_windows_tray,
    // so quitting sets the shared flag as well as recording exit status 0.
    made.on_item("quit");
    EXPECT_TRUE(exit_state->exit_on_close());
    EXPECT_EQ(app->exits, std::vector<int>{0});
}

TEST_F(WindowsTrayTest, TrayCreationFailureIsAnswered)
{
    auto created = setup_windows_tray(app, states, [](TrayMenu) -> std::expected<std::shared_ptr<app::TrayState>, std::string> {
        return std::unexpected("no tray here");
    });
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "no tray here");
}

TEST_F(WindowsTrayTest, ToggleHidesAVisibleWindowAndShowsAHiddenOne)
{
    app->add_window("main", {.visible = true});
    handle_tray_item(app, states, TOGGLE_ITEM);
    EXPECT_EQ(app->windows["main"].visible, false);
    // The text names what the next click will do, so hiding the window leaves "Show Orvex".
    EXPECT_EQ(tray->toggle_texts, std::vector<std::string>{"Show Orvex"});

    handle_tray_item(app, states, TOGGLE_ITEM);
    // The records build up over both clicks: "hide main" is from the first, the other three from
    // the second, in the order show, un-minimise, focus.
    EXPECT_EQ(app->calls, (std::vector<std::string>{"hide main", "show main", "unminimize main", "focus main"}));
    EXPECT_EQ(tray->toggle_texts, (std::vector<std::string>{"Show Orvex", "Hide Orvex"}));
}

// A missing window counts as not visible, so the click takes the show path: no window call can be
// made, yet the text still becomes "Hide Orvex".
TEST_F(WindowsTrayTest, ToggleWithoutAMainWindowOnlySetsTheText)
{
    handle_tray_item(app, states, TOGGLE_ITEM);
    EXPECT_TRUE(app->calls.empty());
    EXPECT_EQ(tray->toggle_texts, std::vector<std::string>{"Hide Orvex"});
}

TEST_F(WindowsTrayTest, QuitWithoutTheExitStateStillExitsAndOtherIdsDoNothing)
{
    app::ManagedStates bare;
    // The unknown id comes first, while no exit is recorded, so the single 0 at the end can only
    // come from "quit".
    handle_tray_item(app, bare, "something_else");
    EXPECT_TRUE(app->exits.empty());
    handle_tray_item(app, bare, QUIT_ITEM);
    EXPECT_EQ(app->exits, std::vector<int>{0});
}

TEST_F(WindowsTrayTest, CloseRequestsHideTheMainWindowUntilQuit)
{
    struct Case {
        std::string label;
        bool quitting;
        bool prevented;
        bool main_visible_after;
    };
    // Each row gives the asking window, whether "Quit" was chosen, the expected answer and whether
    // the main window is still visible. A label that starts with the screenshot prefix is let
    // through without hiding the main window, and so is any request once the flag is set.
    for (auto const& c : std::vector<Case>{
             {"main", false, true, false},
             // The main window goes, whichever window asked.
             {"settings", false, true, false},
             {"screenshot_capture_0", false, false, true},
             {"main", true, false, true},
         }) {
        SCOPED_TRACE(c.label + (c.quitting ? " quitting" : ""));
        auto fresh = std::make_shared<FakeApp>();
        fresh->add_window("main", {.visible = true});
        // Only the flag is managed here, so these rows also show that hiding the main window needs
        // no tray whose text could be updated.
        app::ManagedStates per_case;
        auto flag = std::make_shared<app::ExitOnCloseState>();
        if (c.quitting)
            flag->set_exit_on_close();
        per_case.manage(flag);
        EXPECT_EQ(handle_run_event(fresh, per_case, RunEventKind::CloseRequested, c.label), c.prevented);
        EXPECT_EQ(fresh->windows["main"].visible, c.main_visible_after);
    }
}

TEST_F(WindowsTrayTest, CloseWithoutTheExitStateIsPrevented)
{
    // Without the exit state there is nothing to say the application is quitting, so the request
    // is treated as an ordinary close: prevented, with the window hidden.
    app::ManagedStates bare;
    app->add_window("main");
    EXPECT_TRUE(handle_run_event(app, bare, RunEventKind::CloseRequested, "main"));
    EXPECT_FALSE(app->windows["main"].visible);
}

TEST_F(WindowsTrayTest, FullScreenWindowLeavesAtOnceAndHidesLater)
{
    app->add_window("main", {.visible = true, .fullscreen = true});
    // The delay is cut from 300 to 50 milliseconds to keep the test short, while still leaving
    // time to look at the state before the hide happens.
    hide_main_window(app, states, std::chrono::milliseconds(50));
    EXPECT_EQ(app->calls, std::vector<std::string>{"leave_fullscreen main"});
    // The text changes at once, with the window still on screen, and does not wait for the delayed
    // hide.
    EXPECT_EQ(tray->toggle_texts, std::vector<std::string>{"Show Orvex"});
    EXPECT_TRUE(app->wait_until([&] { return !app->windows["main"].visible; }));
    EXPECT_EQ(app->calls, (std::vector<std::string>{"leave_fullscreen main", "hide main"}));
}

TEST_F(WindowsTrayTest, ReopenShowsTheMainWindow)
{
    app->add_window("main", {.visible = false});
    // Reopen has nothing to prevent, so the answer is false, and the main window is shown although
    // the label passed is empty.
    EXPECT_FALSE(handle_run_event(app, states, RunEventKind::Reopen, ""));
    EXPECT_TRUE(app->windows["main"].visible);
    EXPECT_EQ(tray->toggle_texts, std::vector<std::string>{"Hide Orvex"});
}

TEST_F(WindowsTrayTest, ExitSendsTheGatewaySigtermOnce)
{
    auto gateway = std::make_shared<gateway_runtime::GatewayRuntimeState>();
    states.manage(gateway);
    gateway_runtime::set_gateway_pid(*gateway, 4242);
    std::vector<std::vector<std::string>> ran;
    // Stands in for starting a real process: it keeps the argument list and reports status 0, so
    // no signal is sent to whatever process has PID 4242.
    auto runner = [&](std::vector<std::string> const& argv) -> std::expected<int, std::string> {
        ran.push_back(argv);
        return 0;
    };
    logging::testing::StderrCapture err;
    handle_run_event(app, states, RunEventKind::Exit, "", runner);
    // A second exit event must find nothing left to stop; otherwise `ran` would hold two identical
    // commands and the comparison below would fail.
    handle_run_event(app, states, RunEventKind::Exit, "", runner);
    EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"kill", "-TERM", "4242"}}));
    EXPECT_NE(err.text().find("App exiting — killing Gateway runtime PID 4242\nSent SIGTERM to PID 4242\n"), std::string::npos)
        << err.text();
    EXPECT_TRUE(has_log_event("app.exit.kill_gateway_runtime", "App exiting — killing Gateway runtime PID 4242"));
}

TEST_F(WindowsTrayTest, ExitWithoutAGatewayRunsNothing)
{
    int runs = 0;
    auto runner = [&](std::vector<std::string> const&) -> std::expected<int, std::string> {
        ++runs;
        return 0;
    };
    // Two ways of having no Gateway are tried: first no runtime state is managed at all, then one
    // is managed but holds no PID.
    handle_run_event(app, states, RunEventKind::Exit, "", runner);
    states.manage(std::make_shared<gateway_runtime::GatewayRuntimeState>());
    handle_run_event(app, states, RunEventKind::Exit, "", runner);
    EXPECT_EQ(runs, 0);
}

TEST_F(WindowsTrayTest, ShortcutsReachThePage)
{
    struct Case {
        ShortcutPress press;
        std::vector<std::string> events;
        bool logged;
    };
    // The code doubles as the description, so the expected log line can be built from the code
    // alone.
    auto press = [](bool control, bool shift, bool alt, bool super, std::string code) {
        return ShortcutPress{.pressed = true, .control = control, .shift = shift, .alt = alt, .super = super, .code = code,
            .description = code};
    };
    ShortcutPress released = press(true, true, false, false, "Digit2");
    released.pressed = false;
    // The modifiers must match exactly. Control+Shift+Digit2 reaches the page, but adding Alt,
    // dropping Shift or using Super in place of Control leaves only the log line. Escape with
    // Shift is likewise just logged, and a release does nothing even for the abort combination.
    for (auto const& c : std::vector<Case>{
             {press(false, false, false, false, "Escape"), {"global:cua-turn-escape"}, false},
             {press(false, true, false, false, "Escape"), {}, true},
             {press(true, true, false, false, "Digit2"), {"global:abort-cua"}, true},
             {press(true, true, true, false, "Digit2"), {}, true},
             {press(true, false, false, false, "Digit2"), {}, true},
             {press(false, true, false, true, "Digit2"), {}, true},
             {released, {}, false},
         }) {
        SCOPED_TRACE(c.press.code + (c.press.pressed ? " pressed" : " released"));
        FakeApp fresh;
        logging::testing::StderrCapture err;
        // No screenshot routing is passed, so has_capture is empty and a plain Escape goes
        // straight to the page.
        handle_shortcut(fresh, c.press);
        std::vector<std::string> events;
        for (auto const& [event, payload] : fresh.events) {
            events.push_back(event);
            EXPECT_EQ(payload, nlohmann::json::object());
        }
        EXPECT_EQ(events, c.events);
        // Comparing the search result with `logged` checks both directions: the line must be there
        // for some rows and must be missing for plain Escape and the release.
        EXPECT_EQ(err.text().find("Global shortcut pressed: " + c.press.code + "\n") != std::string::npos, c.logged) << err.text();
    }
    EXPECT_TRUE(has_log_event("shortcut.pressed", "Global shortcut pressed: Digit2"));
}

TEST_F(WindowsTrayTest, EscapeCancelsAScreenshotSessionAndOtherwiseReachesThePage)
{
    struct Case {
        char const* name;
        std::expected<bool, std::string> capturing;
        bool cancelled;
        bool page_event;
        char const* warn;
    };
    ShortcutPress const escape{.pressed = true, .code = "Escape", .description = "Escape"};
    // A failed state check is handled like an idle session: it leaves a warning, cancels nothing
    // and still gives Escape to the page, so the key is not lost.
    for (auto const& c : std::vector<Case>{
             {"capturing", true, true, false, nullptr},
             {"idle", false, false, true, nullptr},
             {"state check failed", std::unexpected(std::string("screenshot state lock is poisoned")), false, true,
                 "[desktop-screenshot] WARN event=capture.state_check_failed screenshot state lock is poisoned\n"},
         }) {
        SCOPED_TRACE(c.name);
        FakeApp fresh;
        int cancels = 0;
        ScreenshotEscape const routing{
            .has_capture = [&] { return c.capturing; },
            .cancel = [&] { ++cancels; },
        };
        logging::testing::StderrCapture err;
        handle_shortcut(fresh, escape, routing);
        EXPECT_EQ(cancels, c.cancelled ? 1 : 0);
        EXPECT_EQ(fresh.events.size(), c.page_event ? 1u : 0u);
        if (c.page_event)
            EXPECT_EQ(fresh.events[0].first, "global:cua-turn-escape");
        // Rows without a warning text make no check on stderr.
        if (c.warn)
            EXPECT_NE(err.text().find(c.warn), std::string::npos) << err.text();
    }
    // Only the "capturing" row routes Escape to a session, so this entry comes from that row.
    EXPECT_TRUE(has_log_event("screenshot.escape_pressed", "Escape routed to active screenshot capture"));
}

TEST_F(WindowsTrayTest, EscapeRoutingCancelsTheManagedSessionOnACommandTask)
{
    auto manager = std::make_shared<screenshot_capture::ScreenshotCaptureManager>();
    states.manage(manager);
    auto routing = screenshot_escape(app, states);
    // The same routing object answers false now and true once a capture is cached, because it asks
    // the manager at each call and keeps no answer.
    EXPECT_EQ(routing.has_capture(), false);
    screenshot_capture::ActiveCapture capture;
    capture.monitor_id = "1";
    capture.source_path = "/nonexistent/1.rgba";
    screenshot_capture::cache_monitor_capture(*manager, capture);
    app->add_window("main", {.visible = false});
    EXPECT_EQ(routing.has_capture(), true);
    handle_shortcut(*app, {.pressed = true, .code = "Escape", .description = "Escape"}, routing);
    // handle_shortcut returns before the cancel has run as a command task, so the test waits for
    // both of its events before reading them.
    EXPECT_TRUE(app->wait_until([&] { return app->events_to.size() == 2; }));
    EXPECT_EQ(app->events_to[0].event, "screenshot:capture-cancelled");
    EXPECT_EQ(app->events_to[1].payload, nlohmann::json({{"reason", "cancelled"}}));
    EXPECT_FALSE(screenshot_capture::has_screenshot_capture(*manager));
    // A cancelled session uses up the Escape: the page gets no "global:cua-turn-escape".
    EXPECT_TRUE(app->events.empty());
}

} // namespace
} // namespace windows_tray
