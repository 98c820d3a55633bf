/*
 * Drives the overlay window functions against FakeApp and compares the window calls it recorded,
 * the windows left behind, the events sent and the trace lines on stderr. Failures are injected
 * under the text of a call, and the injected message comes back behind the failing step's own
 * prefix. Call lists are compared whole or at one end, so the order of the steps is fixed here as
 * well as their effect. Each test builds its own FakeApp, and overlay_capture supplies captures
 * that carry only ids and a placement.
 */
#include "screenshot_capture/overlay_windows.h"

#include "shell_handle/fake_app_for_test.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace screenshot_capture {
namespace {

using setup::testing::FakeApp;

// The default placement is in physical pixels at scale 2.0: position 3840, 0 and size 2880 by
// 1800, which is 1920, 0 and 1440 by 900 in logical units.
ActiveCapture overlay_capture(std::string monitor, OverlayPlacement placement = { 2.0, 3840, 0, 2880, 1800 })
{
    ActiveCapture capture;
    // Built before the next line moves `monitor` away; in the other order the id would read a
    // moved-from string.
    capture.session_id = "1-" + monitor;
    capture.monitor_id = std::move(monitor);
    capture.overlay_placement = placement;
    return capture;
}

// The event names of the trace lines written while `run` runs.
template <typename Run>
std::vector<std::string> traced_events(Run run)
{
    ::testing::internal::CaptureStderr();
    run();
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    std::vector<std::string> events;
    // The optional WARN lets warnings count as events too. A space must follow the name, and lines
    // of another form are skipped, so unrelated stderr output does not disturb the list.
    std::regex const line(R"(^\[desktop-screenshot\] (?:WARN )?event=(\S+) .*$)");
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line))
            events.push_back(match[1]);
    }
    return events;
}

TEST(ShowOverlay, CreatesTheWindowThenRaisesPlacesShowsAndFocusesIt)
{
    FakeApp app;
    auto const events = traced_events([&] { EXPECT_TRUE(show_overlay(app, overlay_capture("64"))); });
    EXPECT_EQ(events, (std::vector<std::string> { "overlay.show_requested", "overlay.create_started",
                          "overlay.create_completed", "overlay.level_elevated", "overlay.visible" }));
    // The window is raised before it is placed, and placed and sized before it is shown, so it
    // does not appear at a wrong spot first.
    EXPECT_EQ(app.calls, (std::vector<std::string> { "create screenshot_capture_64", "raise screenshot_capture_64",
                             "position screenshot_capture_64 3840 0", "size screenshot_capture_64 2880 1800",
                             "show screenshot_capture_64", "focus screenshot_capture_64" }));
    ASSERT_EQ(app.created.size(), 1u);
    auto const& spec = app.created[0];
    EXPECT_EQ(spec.url, "index.html?orvex-window=screenshot-capture&monitor-id=64");
    EXPECT_EQ(spec.title, "Orvex Screenshot");
    // Creation takes logical units, so the physical values are divided by the scale: 3840 / 2.0 =
    // 1920 and 2880 / 2.0 = 1440. The position and size calls above keep the physical numbers.
    EXPECT_EQ(std::tie(spec.x, spec.y, spec.width, spec.height), std::make_tuple(1920.0, 0.0, 1440.0, 900.0));
    EXPECT_TRUE(spec.borderless && spec.always_on_top && spec.focused);
    EXPECT_FALSE(spec.resizable || spec.visible || spec.shadow || spec.transparent);
}

TEST(ShowOverlay, ShownAgainReusesTheWindow)
{
    FakeApp app;
    ASSERT_TRUE(show_overlay(app, overlay_capture("64")));
    // Drops the calls of the first showing, so that front() below is the first call of the second
    // one.
    app.calls.clear();
    auto const events = traced_events([&] { EXPECT_TRUE(show_overlay(app, overlay_capture("64"))); });
    // Index 0 is overlay.show_requested; the reuse event stands where overlay.create_started was
    // on the first showing.
    EXPECT_EQ(events[1], "overlay.reuse");
    EXPECT_EQ(app.created.size(), 1u);
    EXPECT_EQ(app.calls.front(), "raise screenshot_capture_64");
    EXPECT_EQ(app.calls.back(), "focus screenshot_capture_64");
}

TEST(ShowOverlay, TheFirstFailingStepEndsItAndTheWindowStays)
{
    struct Row {
        char const* failure;
        // A dropped post differs from a failing one: posting succeeds but the reply never comes,
        // and the wait must end with the cancelled message.
        bool drop_posts;
        char const* message;
        // The last call recorded before the failing step; a call that fails is not recorded
        // itself. Null for the create row, where no call comes earlier and no window exists.
        char const* last_call;
    } const rows[] = {
        {"create screenshot_capture_64", false, "create screenshot overlay failed: boom", nullptr},
        {"post ", false, "schedule screenshot overlay window level update failed: boom", "create screenshot_capture_64"},
        {nullptr, true, "screenshot overlay window level update was cancelled", "create screenshot_capture_64"},
        {"raise screenshot_capture_64", false, "get screenshot overlay NSWindow failed: boom", "create screenshot_capture_64"},
        {"position screenshot_capture_64", false, "position screenshot overlay failed: boom", "raise screenshot_capture_64"},
        {"size screenshot_capture_64", false, "resize screenshot overlay failed: boom",
            "position screenshot_capture_64 3840 0"},
    };
    for (auto const& row : rows) {
        FakeApp app;
        if (row.failure)
            app.failures[row.failure] = "boom";
        app.drop_posts = row.drop_posts;
        auto shown = show_overlay(app, overlay_capture("64"));
        // Stops the test here, because error() may not be read from a result that holds a value.
        ASSERT_FALSE(shown) << row.message;
        EXPECT_EQ(shown.error(), row.message);
        if (row.last_call) {
            EXPECT_EQ(app.calls.back(), row.last_call) << row.message;
            EXPECT_TRUE(app.windows.contains("screenshot_capture_64")) << row.message;
        }
    }
}

TEST(ShowAllCachedOverlays, ShowsEveryCachedMonitorInTurn)
{
    FakeApp app;
    ScreenshotCaptureManager manager;
    cache_monitor_capture(manager, overlay_capture("1", { 1.0, 0, 0, 100, 100 }));
    cache_monitor_capture(manager, overlay_capture("2", { 1.0, 100, 0, 100, 100 }));
    ASSERT_TRUE(show_all_cached_overlays(app, manager));
    EXPECT_EQ(app.windows.size(), 2u);
    EXPECT_EQ(app.calls.back(), "focus screenshot_capture_2");

    // Monitor 1 comes first in the cache's order, so its failure must keep monitor 2 from being
    // touched.
    app.failures["position screenshot_capture_1"] = "gone";
    app.calls.clear();
    EXPECT_EQ(show_all_cached_overlays(app, manager).error(), "position screenshot overlay failed: gone");
    // Both windows exist by now, so there is no create; monitor 1 is raised, its positioning
    // fails, and nothing is recorded for monitor 2.
    EXPECT_EQ(app.calls, (std::vector<std::string> { "raise screenshot_capture_1" }));
}

TEST(RestorePreviousOverlay, AnswersTheMessageOrClearsEverythingAndTellsMain)
{
    FakeApp app;
    app.add_window("main", { .visible = false });
    ScreenshotCaptureManager manager;
    ActiveCapture const previous = overlay_capture("1", { 1.0, 0, 0, 100, 100 });
    cache_monitor_capture(manager, previous);
    // The capture sits in both the cache and the active slot, so the recovery has to empty both
    // before has_screenshot_capture turns false.
    replace_active(manager, previous);

    EXPECT_EQ(restore_previous_overlay_or_main(app, manager, previous, "Screenshot capture failed: x"),
        "Screenshot capture failed: x");
    EXPECT_TRUE(has_screenshot_capture(manager));
    EXPECT_TRUE(app.events_to.empty());

    // The first restore created the window, so the second reuses it and fails at the raise.
    app.failures["raise screenshot_capture_1"] = "handle is null";
    std::string const combined = "Screenshot capture failed: x; screenshot overlay recovery failed: "
                                 "get screenshot overlay NSWindow failed: handle is null";
    EXPECT_EQ(restore_previous_overlay_or_main(app, manager, previous, "Screenshot capture failed: x"), combined);
    EXPECT_FALSE(has_screenshot_capture(manager));
    EXPECT_TRUE(app.windows["main"].visible);
    // Only the last three calls matter: the main window comes back after the failed attempt on the
    // overlay.
    std::vector<std::string> const tail(app.calls.end() - 3, app.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string> { "unminimize main", "show main", "focus main" }));
    ASSERT_EQ(app.events_to.size(), 1u);
    EXPECT_EQ(app.events_to[0].event, "screenshot:capture-error");
    EXPECT_EQ(app.events_to[0].payload, combined);
}

TEST(OverlayWindows, HideAndCloseTouchOnlyOverlays)
{
    FakeApp app;
    // The last label contains "overlay" but does not begin with the prefix, so it must survive
    // along with "main".
    for (char const* label : { "main", "screenshot_capture_1", "screenshot_capture_2", "cua_takeover_overlay" })
        app.add_window(label);
    hide_overlays(app);
    EXPECT_EQ(app.calls, (std::vector<std::string> { "hide screenshot_capture_1", "hide screenshot_capture_2" }));
    close_overlays(app);
    EXPECT_EQ(app.window_labels(), (std::vector<std::string> { "cua_takeover_overlay", "main" }));
}

TEST(MainWindow, HiddenOnlyWhenItExistsAndRestoredOnlyThen)
{
    FakeApp app;
    // A missing main window is an error when hiding but is silently accepted when restoring.
    EXPECT_EQ(hide_main_window(app).error(), "Orvex main window was not found before screenshot capture.");
    restore_main_window(app);
    EXPECT_TRUE(app.calls.empty());

    app.add_window("main");
    auto const events = traced_events([&] { EXPECT_TRUE(hide_main_window(app)); });
    EXPECT_EQ(events, (std::vector<std::string> { "main.hidden" }));
    EXPECT_FALSE(app.windows["main"].visible);
}

TEST(ResolveOverlayPlacement, TheNearestShellMonitorWinsTheEarlierOnATie)
{
    // The primary monitor. Positions are divided by the primary's scale and sizes by the monitor's
    // own, so it compares as (100, 0, 200, 150) while `plain` stays (0, 0, 200, 150).
    app::ShellMonitor const scaled { 200, 0, 400, 300, 2.0, true };
    app::ShellMonitor const plain { 0, 0, 200, 150, 1.0, false };
    struct Row {
        char const* name;
        std::vector<app::ShellMonitor> monitors;
        MonitorBounds bounds;
        OverlayPlacement placement;
    } const rows[] = {
        {"distance 0", {plain, scaled}, {100, 0, 200, 150}, {2.0, 200, 0, 400, 300}},
        // (101, 0, 200, 151) is 2 from the scaled monitor and 101 + 1 from the plain one.
        {"distance 2", {plain, scaled}, {101, 0, 200, 151}, {2.0, 200, 0, 400, 300}},
        {"a tie keeps the first", {{0, 0, 100, 100, 1.0, true}, {0, 0, 100, 100, 1.0, false}}, {0, 0, 100, 100},
            {1.0, 0, 0, 100, 100}},
        {"no primary divides positions by 1", {{300, 0, 400, 300, 2.0, false}, {150, 0, 400, 300, 2.0, false}},
            {150, 0, 200, 150}, {2.0, 150, 0, 400, 300}},
    };
    for (auto const& row : rows) {
        FakeApp app;
        app.shell_monitors = row.monitors;
        auto placement = resolve_overlay_placement(app, row.bounds);
        ASSERT_TRUE(placement) << row.name;
        EXPECT_EQ(*placement, row.placement) << row.name;
    }
    FakeApp none;
    EXPECT_EQ(resolve_overlay_placement(none, {}).error(), "No display is available for the screenshot overlay.");
    // An empty monitor list and a failed listing give different answers; the failure is added to
    // the same app to show the second.
    none.failures["monitors "] = "no screen";
    EXPECT_EQ(resolve_overlay_placement(none, {}).error(), "list displays failed: no screen");
}

} // namespace
} // namespace screenshot_capture
