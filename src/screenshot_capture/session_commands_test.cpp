/*
 * Runs the start, switch, window capture and cancel commands against a scripted desktop of two
 * monitors, and checks what they answer, trace, send to "main" and leave behind in the manager,
 * the window layer and the capture directory. A test arranges its case by writing into the fake
 * app, the scripted facility or the manager before it calls the command; the command works on
 * these same objects through session(). The tests on PresentedSession begin with a session already
 * started and both call logs emptied, so the calls they see belong to the command under test. Call
 * order matters in many checks, because overlays, Escape and the main window have to change in a
 * fixed sequence.
 */
#include "screenshot_capture/session_commands.h"

#include "screenshot_capture/overlay_windows.h"
#include "screenshot_capture/session_fixture_for_test.h"

#include <condition_variable>
#include <future>
#include <mutex>

namespace screenshot_capture {
namespace {

using testing::any_line_starts;
using testing::in_order;
using testing::SessionDesktop;
using testing::trace_lines;

// Builds the text that events_to_main() yields for a capture error: label, event name and payload
// with a space between them. The payload is a JSON string, so dump() adds the quotes and escapes:
// the message no visual becomes main screenshot:capture-error "no visual".
std::string error_event(std::string_view message)
{
    // Converting to std::string and then to json makes the payload a JSON string value; dump()
    // would throw on text that is not UTF-8.
    return "main screenshot:capture-error " + nlohmann::json(std::string(message)).dump();
}

using StartSession = SessionDesktop;

// The full trace of a successful start with no hide argument, which counts as a wish to hide. The
// permission check comes before the hide, and the hide before the capture, so the main window is
// not in the images.
TEST_F(StartSession, CapturesEveryMonitorHidesMainAndPresentsTheOverlays)
{
    std::expected<void, ScreenshotCaptureFailure> started;
    auto const lines = trace_lines([&] { started = start_screenshot_capture(session(), std::nullopt); });
    ASSERT_TRUE(started) << started.error().message;
    // Entries match as prefixes and other lines may stand between them, which leaves the elapsed
    // time and the session ids open. A trace line satisfies at most one entry, so the two
    // overlay.visible entries need two lines, one for each monitor.
    EXPECT_TRUE(in_order(lines,
        { "event=capture.requested screenshot capture requested",
            "event=permission.check_started checking screen capture permission",
            "event=permission.allowed screen capture permission is available", "event=capture.cursor_resolved cursor_x=0 cursor_y=0",
            "event=main.hidden", "event=main.hide_settling waiting_ms=120 for compositor to remove main window before capture",
            "event=capture.worker_started", "event=capture.worker_completed captured_monitors=2 elapsed_ms=",
            "event=capture.state_ready session=", "event=overlay.visible", "event=overlay.visible",
            "event=shortcut.escape_registered", "event=capture.ready session=" }))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(app.windows.at("main").visible, false);
    EXPECT_TRUE(overlay_open("1") && overlay_open("2"));
    EXPECT_TRUE(app.shortcuts.contains("Escape"));
    // The scripted cursor rests at 0,0, which lies on monitor 1.
    EXPECT_EQ(active_capture(manager)->monitor_id, "1");
    EXPECT_EQ(manager.monitor_cache.size(), 2u);
    // Two monitors with a source and a preview file each make four.
    EXPECT_EQ(capture_files().size(), 4u);
    EXPECT_FALSE(manager.operation_in_progress);
    // A successful start sends nothing to "main"; events to it report an error or a cancel.
    EXPECT_TRUE(app.events_to.empty());
}

// Monitor 1 covers the columns 0 to 1919 and monitor 2 begins at 1920, so the rows with 1919 and
// 1920 test both sides of the border. The cursor at -50,-50 is on neither monitor, and monitor 1
// becomes active.
TEST_F(StartSession, MainWindowKeptVisibleWhenAskedAndTheCursorChoosesTheActiveCapture)
{
    struct Row {
        // The three states of the argument: false keeps the main window, while true and absent
        // both hide it.
        std::optional<bool> hide;
        std::pair<double, double> cursor;
        char const* active;
        bool main_visible;
    } const rows[] = {
        { false, { 2000, 10 }, "2", true },
        { true, { -50, -50 }, "1", false },
        { std::nullopt, { 1919, 1079 }, "1", false },
        { std::nullopt, { 1920, 0 }, "2", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::to_string(row.cursor.first) + "," + std::to_string(row.cursor.second));
        // Without this the second row would find an active capture, and the start would show that
        // one again instead of looking at the cursor and the hide argument.
        cleanup_all_captures(manager);
        // An earlier row may have hidden the window; it has to be visible again for the row to
        // show what this start does.
        app.windows.at("main").visible = true;
        app.cursor = row.cursor;
        std::expected<void, ScreenshotCaptureFailure> started;
        auto const lines = trace_lines([&] { started = start_screenshot_capture(session(), row.hide); });
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_EQ(active_capture(manager)->monitor_id, row.active);
        EXPECT_EQ(app.windows.at("main").visible, row.main_visible);
        EXPECT_EQ(any_line_starts(lines, "event=main.visibility_preserved main window remains visible for shortcut capture"),
            row.main_visible);
        // The wait for the compositor belongs to the hide. A start that keeps the window traces no
        // settling.
        EXPECT_EQ(any_line_starts(lines, "event=main.hide_settling"), !row.main_visible);
    }
}

// A second start during a session answers success and keeps the session. It takes no new images
// and leaves the main window as it finds it.
TEST_F(StartSession, AnActiveSessionIsShownAgainWithoutPermissionCheckOrHide)
{
    ASSERT_TRUE(start_screenshot_capture(session(), std::nullopt));
    std::string const session_id = active_capture(manager)->session_id;
    // The first start hid the window. It is made visible by hand, so that a hide by the second
    // start would show up below.
    app.windows.at("main").visible = true;
    facility.calls.clear();
    app.calls.clear();
    std::expected<void, ScreenshotCaptureFailure> again;
    auto const lines = trace_lines([&] { again = start_screenshot_capture(session(), std::nullopt); });
    ASSERT_TRUE(again);
    EXPECT_TRUE(in_order(lines, { "event=capture.requested", "event=capture.reuse_active session=" + session_id
            + " overlay already has an active capture" }));
    EXPECT_FALSE(any_line_starts(lines, "event=permission.check_started"));
    EXPECT_TRUE(app.windows.at("main").visible);
    EXPECT_TRUE(facility.calls.empty());
    // Monitor 2's overlay gets the last focus call, although the active capture is still that of
    // monitor 1.
    EXPECT_EQ(app.calls.back(), "focus screenshot_capture_2");
    EXPECT_EQ(active_capture(manager)->session_id, session_id);
}

// Holds one start in the middle of its work on another thread and tries a second one meanwhile.
// The second must fail with the busy text before it deletes or writes a file, and the first must
// then finish as if nothing had happened.
TEST_F(StartSession, AStartWhileAnotherRunsIsRefusedAndLeavesItsCapturesAlone)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    // The command calls this hook at named points. At captures_cached, when the files are written
    // and the flag is taken, it reports that it got there and then blocks until the test lets it
    // go on.
    reached = [&](std::string_view point) {
        if (point != "captures_cached")
            return;
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        // The wait gives the mutex up while it sleeps, so the test thread can take it to read held
        // and to set release. The predicate covers wakeups without cause and a release set before
        // the wait began.
        changed.wait(lock, [&] { return release; });
    };
    auto first = std::async(std::launch::async, [&] { return start_screenshot_capture(session(), std::nullopt); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    // The names are kept, not just their number, so a capture deleted and replaced by another
    // would be noticed.
    auto const files_while_held = capture_files();
    // The second start is built without a hook; with it, a start that was not refused would block
    // this thread too.
    reached = nullptr;
    auto second = start_screenshot_capture(session(), std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, BUSY);
    EXPECT_EQ(second.error().code, CAPTURE_FAILED_CODE);
    EXPECT_EQ(capture_files(), files_while_held);
    EXPECT_EQ(manager.monitor_cache.size(), 2u);
    {
        // Set under the mutex, so the change cannot fall between the waiter's test of release and
        // its sleep, where the notification would be lost.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // get() waits for the thread to end, so the checks after it see the final state.
    ASSERT_TRUE(first.get());
    EXPECT_EQ(capture_files(), files_while_held);
    // The refused start sent no error event either. The refusal is told to its caller alone.
    EXPECT_TRUE(app.events_to.empty());
    EXPECT_FALSE(manager.operation_in_progress);
}

// A capture of monitor 9, which the desktop does not have, is left in the cache but not made
// active. The start therefore takes its normal path, and the old entry has to go together with
// both of its files.
TEST_F(StartSession, StaleCachedCapturesAreDeletedFirst)
{
    CapturedFrame stale { .image = testing::solid_image(2, 2, 1, 1, 1), .monitor_id = "9" };
    // Written under the same root as the session's files, so that the count at the end would
    // include leftovers: four new files, and not six.
    auto old = write_capture_files(stale, {}, { .temp_root = temp.path() });
    ASSERT_TRUE(old);
    cache_monitor_capture(manager, *old);
    ASSERT_TRUE(start_screenshot_capture(session(), std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(old->source_path));
    EXPECT_FALSE(std::filesystem::exists(old->preview_path));
    EXPECT_FALSE(manager.monitor_cache.contains("9"));
    EXPECT_EQ(capture_files().size(), 4u);
}

// One row for each step at which a start can fail, in about the order the steps run. Whatever the
// step, the caller gets code and message, "main" gets the message as an event, and no capture,
// file, overlay, shortcut or taken flag remains.
TEST_F(StartSession, EachFailureRestoresMainTellsMainAndReleasesTheFlag)
{
    struct Row {
        char const* name;
        // Runs on the row's own desktop before the start and plants the failure in the app or the
        // facility.
        std::function<void(testing::DesktopState&)> arrange;
        std::string message;
        std::string code;
        // The trace line up to the event name. The check appends a space and the message.
        char const* warn;
        // True where an overlay was already open when the start failed. In the overlay row monitor
        // 1's overlay exists and monitor 2's cannot be created, so the first has to be closed
        // again.
        bool overlays_closed;
    };
    std::vector<Row> const rows {
        { "permission", [](testing::DesktopState& t) { t.facility.readable = false; }, std::string(PERMISSION_MESSAGE),
            std::string(PERMISSION_REQUIRED_CODE), "WARN event=permission.denied", false },
        { "no main window", [](testing::DesktopState& t) { t.app.windows.erase("main"); },
            "Orvex main window was not found before screenshot capture.", std::string(CAPTURE_FAILED_CODE),
            "WARN event=main.hide_failed", false },
        { "display list", [](testing::DesktopState& t) { t.facility.display_list_error = "connection refused"; },
            "Screenshot capture failed: connection refused", std::string(CAPTURE_FAILED_CODE),
            "WARN event=capture.worker_failed", false },
        { "second monitor", [](testing::DesktopState& t) { t.facility.display_images[2] = std::unexpected(std::string("BadMatch")); },
            "Screenshot capture failed: BadMatch", std::string(CAPTURE_FAILED_CODE), "WARN event=capture.worker_failed", false },
        { "no display", [](testing::DesktopState& t) { t.facility.displays.clear(); }, std::string(NO_DISPLAY),
            std::string(CAPTURE_FAILED_CODE), "WARN event=capture.worker_failed", false },
        { "placement", [](testing::DesktopState& t) { t.app.failures["monitors "] = "no screen"; }, "list displays failed: no screen",
            std::string(CAPTURE_FAILED_CODE), "WARN event=capture.worker_failed", false },
        { "overlay", [](testing::DesktopState& t) { t.app.failures["create screenshot_capture_2"] = "no visual"; },
            "create screenshot overlay failed: no visual", std::string(CAPTURE_FAILED_CODE), "WARN event=overlay.show_failed",
            true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A new desktop for each row, since a planted failure stays in the fakes and would spoil
        // the rows after it.
        testing::DesktopState t;
        row.arrange(t);
        std::expected<void, ScreenshotCaptureFailure> started;
        auto const lines = trace_lines([&] { started = start_screenshot_capture(t.session(), std::nullopt); });
        ASSERT_FALSE(started);
        // ordered_json keeps the keys in the order given, so comparing the dumps also fixes the
        // order code, message, platform.
        EXPECT_EQ(failure_json(started.error()).dump(),
            nlohmann::ordered_json({ { "code", row.code }, { "message", row.message }, { "platform", "macos" } }).dump());
        EXPECT_TRUE(any_line_starts(lines, std::string(row.warn) + " " + row.message)) << ::testing::PrintToString(lines);
        // The row that erased the main window has no window whose visibility could be read, so
        // these two checks are left out for it.
        if (t.app.windows.contains("main")) {
            EXPECT_EQ(t.events_to_main(), std::vector<std::string> { error_event(row.message) });
            EXPECT_TRUE(t.app.windows.at("main").visible);
        }
        EXPECT_FALSE(t.manager.operation_in_progress);
        EXPECT_FALSE(has_screenshot_capture(t.manager));
        // Holds for the second monitor row too, where monitor 1's image had already been taken.
        EXPECT_EQ(t.capture_files(), std::vector<std::string> {});
        EXPECT_FALSE(t.overlay_open("1") || t.overlay_open("2"));
        EXPECT_EQ(std::ranges::count(t.app.calls, std::string("close screenshot_capture_1")), row.overlays_closed ? 1 : 0);
        EXPECT_FALSE(t.app.shortcuts.contains("Escape"));
    }
}

// On a denial the window is shown twice, even though the check runs before the hide. The count is
// exact, so merging the two restore steps into one would fail here.
TEST_F(StartSession, ThePermissionDenialRestoresTheMainWindowOnceMore)
{
    facility.readable = false;
    ASSERT_FALSE(start_screenshot_capture(session(), std::nullopt));
    EXPECT_EQ(std::ranges::count(app.calls, std::string("show main")), 2);
}

// The flag is set by hand, as a running operation would leave it. The refusal must come before the
// permission check and before stale captures are deleted, because these may belong to the
// operation that holds the flag.
TEST_F(StartSession, ABusyFlagRefusesWithoutTouchingTheCache)
{
    CapturedFrame stale { .image = testing::solid_image(2, 2, 1, 1, 1), .monitor_id = "9" };
    auto old = write_capture_files(stale, {}, { .temp_root = temp.path() });
    ASSERT_TRUE(old);
    cache_monitor_capture(manager, *old);
    manager.operation_in_progress = true;
    std::expected<void, ScreenshotCaptureFailure> started;
    auto const lines = trace_lines([&] { started = start_screenshot_capture(session(), std::nullopt); });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, BUSY);
    EXPECT_TRUE(std::filesystem::exists(old->source_path));
    // A command that did not take the flag must not release it, or a third command could start
    // beside the running one.
    EXPECT_TRUE(manager.operation_in_progress);
    EXPECT_FALSE(any_line_starts(lines, "event=permission.check_started"));
    EXPECT_TRUE(app.events_to.empty());
}

// A desktop on which a start has already succeeded: monitor 1 is active, both monitors are cached
// and the main window is hidden.
struct PresentedSession : SessionDesktop {
    PresentedSession()
    {
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which
        // GoogleTest does not allow in a constructor.
        EXPECT_TRUE(start_screenshot_capture(session(), std::nullopt));
        first = *active_capture(manager);
        // Drops the calls of the start, so front(), back() and empty() in the tests speak of the
        // later command.
        app.calls.clear();
        facility.calls.clear();
    }
    // A copy of monitor 1's capture as the start left it. It stays readable after the manager has
    // replaced or dropped its own.
    ActiveCapture first;
};

// The start cached both monitors, so this switch only moves the active slot to the capture that
// exists, with the same session id and the same four files.
TEST_F(PresentedSession, SwitchToACachedMonitorTakesNoCapture)
{
    std::string const cached_id = cached_monitor_capture(manager, "2")->session_id;
    std::expected<ScreenshotCaptureMetadata, std::string> switched;
    auto const lines = trace_lines([&] { switched = switch_screenshot_monitor(session(), "2"); });
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(switched->session_id, cached_id);
    EXPECT_EQ(active_capture(manager)->session_id, cached_id);
    EXPECT_TRUE(facility.calls.empty());
    EXPECT_TRUE(in_order(lines, { "event=monitor_switch.requested from_monitor=1 to_monitor=2",
                                    "event=monitor_switch.cache_hit monitor=2 session=" + cached_id }));
    EXPECT_EQ(capture_files().size(), 4u);
    EXPECT_FALSE(manager.operation_in_progress);
}

// Monitor 3 is plugged in after the start, so the cache has no capture of it. It stands right of
// the other two, at 1920 + 1280 = 3200.
TEST_F(PresentedSession, SwitchToAnUncachedMonitorCapturesCachesAndShowsIt)
{
    facility.displays.push_back(testing::scripted_display(3, 3200, 800, false));
    app.shell_monitors.push_back({ 3200, 0, 800, 1080, 1.0, false });
    std::expected<ScreenshotCaptureMetadata, std::string> switched;
    auto const lines = trace_lines([&] { switched = switch_screenshot_monitor(session(), "3"); });
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(switched->selected_monitor_id, "3");
    // One image is taken, that of the new monitor; the cached ones are not taken again.
    EXPECT_EQ(facility.calls, std::vector<std::string> { "display 3" });
    EXPECT_TRUE(in_order(lines, { "event=monitor_switch.requested from_monitor=1 to_monitor=3",
                                    "event=monitor_switch.completed monitor=3 session=" + switched->session_id }));
    EXPECT_EQ(cached_monitor_capture(manager, "3")->session_id, switched->session_id);
    EXPECT_EQ(active_capture(manager)->session_id, switched->session_id);
    // The old overlay is hidden before the new one is created. find answers end() for a call that
    // was not made, so a missing hide fails this comparison as well.
    EXPECT_TRUE(std::ranges::find(app.calls, "hide screenshot_capture_1") < std::ranges::find(app.calls, "create screenshot_capture_3"));
    EXPECT_EQ(app.calls.back(), "focus screenshot_capture_3");
    // The four files of the start and two for monitor 3; the switch deletes none.
    EXPECT_EQ(capture_files().size(), 6u);
}

// If the capture fails but the previous overlay can be shown again, the session goes on. The
// caller gets the error, and "main" gets no event, since nothing ended.
TEST_F(PresentedSession, AFailedSwitchCaptureShowsThePreviousOverlayWithoutAnEvent)
{
    facility.displays.push_back(testing::scripted_display(3, 3200, 800, false));
    facility.display_images[3] = std::unexpected(std::string("BadDrawable"));
    auto const switched = switch_screenshot_monitor(session(), "3");
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "Screenshot capture failed: BadDrawable");
    EXPECT_EQ(app.calls.back(), "focus screenshot_capture_1");
    EXPECT_TRUE(app.events_to.empty());
    EXPECT_EQ(active_capture(manager)->session_id, first.session_id);
    EXPECT_FALSE(manager.operation_in_progress);
}

// Here showing the previous overlay fails too. With no overlay left to work in, the session is
// ended, and both texts are joined into one message that goes to the caller and to "main".
TEST_F(PresentedSession, AFailedRecoveryClearsEverythingAndTellsMain)
{
    facility.displays.push_back(testing::scripted_display(3, 3200, 800, false));
    facility.display_images[3] = std::unexpected(std::string("BadDrawable"));
    // Breaks the way back and not the capture: raising monitor 1's overlay is part of showing it
    // again.
    app.failures["raise screenshot_capture_1"] = "window gone";
    auto const switched = switch_screenshot_monitor(session(), "3");
    ASSERT_FALSE(switched);
    std::string const text = "Screenshot capture failed: BadDrawable; screenshot overlay recovery failed: "
                             "get screenshot overlay NSWindow failed: window gone";
    EXPECT_EQ(switched.error(), text);
    EXPECT_EQ(events_to_main(), std::vector<std::string> { error_event(text) });
    EXPECT_FALSE(has_screenshot_capture(manager));
    EXPECT_EQ(capture_files(), std::vector<std::string> {});
    EXPECT_TRUE(app.windows.at("main").visible);
    EXPECT_FALSE(manager.operation_in_progress);
}

// The failure comes after the capture, when the new overlay is created. The new capture is in the
// cache by then; its entry outlives the failure although its files are deleted, so a cache entry
// alone does not prove that files exist.
TEST_F(PresentedSession, ASwitchWhoseOverlayFailsKeepsTheCacheEntryAndEmptiesTheActiveSlot)
{
    facility.displays.push_back(testing::scripted_display(3, 3200, 800, false));
    app.failures["create screenshot_capture_3"] = "no visual";
    auto const switched = switch_screenshot_monitor(session(), "3");
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "create screenshot overlay failed: no visual");
    EXPECT_EQ(events_to_main(), std::vector<std::string> { error_event(switched.error()) });
    EXPECT_FALSE(active_capture(manager));
    auto const kept = cached_monitor_capture(manager, "3");
    ASSERT_TRUE(kept);
    EXPECT_FALSE(std::filesystem::exists(kept->source_path));
    EXPECT_TRUE(app.windows.at("main").visible);
}

// No start has run here. Window capture words its refusal by its argument: without a monitor it
// misses the active capture, with one it names the display.
TEST_F(SessionDesktop, SwitchAndWindowCaptureRefuseWithoutASessionOrWhileBusy)
{
    EXPECT_EQ(switch_screenshot_monitor(session(), "1").error(), NO_ACTIVE_CAPTURE);
    EXPECT_EQ(capture_screenshot_window(session(), "77", std::nullopt).error(), NO_ACTIVE_CAPTURE);
    EXPECT_EQ(capture_screenshot_window(session(), "77", "1").error(), "No screenshot capture is available for display 1.");
    // The refusals above leave the flag free.
    EXPECT_FALSE(manager.operation_in_progress);
    manager.operation_in_progress = true;
    // There is still no session, yet the answer is the busy text, so the flag is tested before the
    // session.
    EXPECT_EQ(switch_screenshot_monitor(session(), "1").error(), BUSY);
    EXPECT_EQ(capture_screenshot_window(session(), "77", std::nullopt).error(), BUSY);
    EXPECT_TRUE(manager.operation_in_progress);
    EXPECT_TRUE(app.events_to.empty());
}

// No monitor is named, so the active capture's monitor 1 is used. The new capture takes the active
// slot and keeps the overlay placement, because the overlay covers the monitor and not the window.
TEST_F(PresentedSession, AWindowCaptureBecomesActiveOverTheMonitorsCapture)
{
    facility.windows = { { .id = 77, .pid = 1, .minimized = false, .title = "  Editor ", .app_name = "ed", .x = 10, .y = 10,
        .width = 300, .height = 200 } };
    // The image is 3 by 2 although the window is listed as 300 by 200, which shows that the source
    // size is read from the image.
    facility.window_images[77] = testing::solid_image(3, 2, 9, 9, 9);
    auto const captured = capture_screenshot_window(session(), "77", std::nullopt);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->mode, ScreenshotCaptureMode::Window);
    EXPECT_EQ(captured->selected_window_title, "  Editor ");
    EXPECT_EQ(captured->selected_monitor_id, "1");
    EXPECT_EQ(std::tie(captured->source_width, captured->source_height), std::make_tuple(3u, 2u));
    EXPECT_EQ(active_capture(manager)->session_id, captured->session_id);
    EXPECT_EQ(active_capture(manager)->overlay_placement, first.overlay_placement);
    // The monitor's own capture keeps its files; it is replaced as the active one, not deleted.
    EXPECT_TRUE(std::filesystem::exists(first.source_path));
    EXPECT_EQ(app.calls.front(), "hide screenshot_capture_1");
    EXPECT_EQ(app.calls.back(), "focus screenshot_capture_1");
    // For a monitor with both, the active window capture is preferred to the cached one.
    EXPECT_EQ(capture_for_monitor(manager, "1")->session_id, captured->session_id);
}

// Two failures with the same recovery. First no window 77 is listed; then the active capture knows
// no monitors, and the display error wins although the window is missing as well, so the display
// is looked up first.
TEST_F(PresentedSession, AClosedWindowOrAMissingDisplayBringsThePreviousOverlayBack)
{
    auto const closed = capture_screenshot_window(session(), "77", std::nullopt);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "The selected window is no longer available.");
    EXPECT_EQ(app.calls.back(), "focus screenshot_capture_1");
    EXPECT_EQ(active_capture(manager)->session_id, first.session_id);
    EXPECT_TRUE(std::filesystem::exists(first.source_path));

    ActiveCapture orphan = first;
    orphan.monitors.clear();
    // The copy still has monitor id 1, which is how the recovery finds the overlay to show again.
    replace_active(manager, orphan);
    app.calls.clear();
    auto const gone = capture_screenshot_window(session(), "77", std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), DISPLAY_GONE);
    EXPECT_EQ(app.calls.back(), "focus screenshot_capture_1");
    EXPECT_TRUE(app.events_to.empty());
    EXPECT_FALSE(manager.operation_in_progress);
}

// The comparison covers the whole trace: one line and no more. Escape can reach cancel without a
// session, so this must be a success and not an error.
TEST_F(SessionDesktop, CancelWithNothingCapturedDoesNothing)
{
    std::expected<void, std::string> cancelled;
    auto const lines = trace_lines([&] { cancelled = cancel_screenshot_capture_session(app, manager); });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(lines, std::vector<std::string> { "event=capture.cancel_noop no active screenshot capture to cancel" });
    EXPECT_TRUE(app.events_to.empty());
    EXPECT_TRUE(app.calls.empty());
}

// "main" hears of the cancel first and then that the capture settled, with the reason.
TEST_F(PresentedSession, CancelEndsTheSessionThenTellsMainCancelledAndSettled)
{
    ASSERT_TRUE(cancel_screenshot_capture_session(app, manager));
    EXPECT_EQ(events_to_main(), (std::vector<std::string> { "main screenshot:capture-cancelled null",
                                    R"(main screenshot:capture-settled {"reason":"cancelled"})" }));
    EXPECT_FALSE(has_screenshot_capture(manager));
    EXPECT_EQ(capture_files(), std::vector<std::string> {});
    EXPECT_FALSE(overlay_open("1") || overlay_open("2"));
    EXPECT_FALSE(app.shortcuts.contains("Escape"));
    EXPECT_TRUE(app.windows.at("main").visible);
    auto const unregister = std::ranges::find(app.calls, "unregister Escape");
    auto const close = std::ranges::find(app.calls, "close screenshot_capture_1");
    auto const show_main = std::ranges::find(app.calls, "show main");
    // Escape is released before the overlays close, and the main window returns after that. The
    // same end() rule catches a missing unregister or close, and a missing show would already fail
    // the visibility check.
    EXPECT_TRUE(unregister < close && close < show_main);
}

} // namespace
} // namespace screenshot_capture
