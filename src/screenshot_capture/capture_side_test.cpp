/*
 * Runs the capture functions without a real screen: a scripted facility supplies displays,
 * windows, images and errors, a fake app plays the shell, and files go into scoped temporary
 * directories. Small builders such as display, window and small_frame give valid values, which a
 * test then spoils in one field to reach one branch. Tables that need a facility or an app build a
 * new one for each row, so nothing scripted for one row reaches the next. The capture counter is
 * shared by the whole process, so the file tests compare two captures with each other instead of
 * expecting fixed numbers.
 */
#include "screenshot_capture/capture_side.h"

#include "shell_handle/fake_app_for_test.h"
#include "fs/scoped_temp_dir.h"
#include "screenshot_capture/capture_files_for_test.h"
#include "screenshot_capture/scripted_capture_for_test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace screenshot_capture {
namespace {

using platform::CaptureDisplay;
using platform::CaptureWindow;
using testing::ScriptedScreenCapture;
using testing::solid_image;

// Builds a display with complete geometry and scale 1, named after its id, so 10 becomes "OUT-10".
// The friendly name stays unset; a test that wants one adds it.
CaptureDisplay display(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
    bool primary = false)
{
    return { .id = id, .name = "OUT-" + std::to_string(id), .x = x, .y = y, .width = width, .height = height,
        .scale_factor = 1.0f, .primary = primary };
}

// Two side by side, the second primary, as the choice rows assume.
std::vector<CaptureDisplay> two_displays()
{
    // The displays touch at x = 1920: the first covers 0 to 1919, the second 1920 to 3839. The
    // primary one is second in the list, so falling back to the primary and falling back to the
    // first give different answers.
    return { display(10, 0, 0, 1920, 1080), display(20, 1920, 0, 1920, 1080, true) };
}

// Folds both outcomes into one string, the chosen id or the error text, so a table row needs one
// expected value. Rows that script no image still expect an id and so rely on the facility's
// default image.
std::string chosen(ScriptedScreenCapture& facility, std::optional<std::string> id, std::int32_t cx, std::int32_t cy)
{
    auto frame = capture_monitor(facility, id, cx, cy);
    return frame ? frame->monitor_id : frame.error();
}

TEST(CaptureMonitor, ChoosesByIdThenCursorThenPrimaryThenFirst)
{
    // 10240 digits overflow any 32-bit id. Such an id has to count as unknown and fall through to
    // the cursor, not wrap round to some display.
    std::string const long_id(10 * 1024, '1');
    // The NUL row passes a length of 3 so that the NUL stays in the string. Parsing that stopped
    // at the NUL would read 10 and choose the first display; the row expects "20", the display
    // under x = 3000.
    struct Row {
        char const* name;
        std::optional<std::string> id;
        std::int32_t cx, cy;
        char const* answer;
    } const rows[] = {
        {"by id", "10", 3000, 10, "10"},
        {"unknown id falls to the cursor", "99", 3000, 10, "20"},
        {"no id, cursor on the first", std::nullopt, 5, 5, "10"},
        {"cursor on the right edge belongs to the next", std::nullopt, 1920, 5, "20"},
        {"cursor on the bottom edge is outside: primary", std::nullopt, 5, 1080, "20"},
        {"cursor nowhere: primary", std::nullopt, -5, -5, "20"},
        {"10 KB id", long_id, 5, 5, "10"},
        {"id with a NUL", std::string("10\0", 3), 3000, 5, "20"},
        {"id not numeric", "ten", 3000, 5, "20"},
    };
    for (auto const& row : rows) {
        ScriptedScreenCapture facility;
        facility.displays = two_displays();
        // Right and bottom edges are exclusive. At (5, 1080) the rows of both displays have ended
        // at 1079, so no display holds the cursor and the primary, "20", is chosen.
        EXPECT_EQ(chosen(facility, row.id, row.cx, row.cy), row.answer) << row.name;
    }

    // With no id, no primary and a cursor at 500, beyond the second display's right edge at 200,
    // the last fallback is left: the first in the list.
    ScriptedScreenCapture no_primary;
    no_primary.displays = { display(10, 0, 0, 100, 100), display(20, 100, 0, 100, 100) };
    EXPECT_EQ(chosen(no_primary, std::nullopt, 500, 500), "10");
}

TEST(CaptureMonitor, EdgeSumsSaturate)
{
    constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
    ScriptedScreenCapture facility;
    // The second display starts at 2147483637, so adding its width of 100 passes the 32-bit
    // maximum. Held at the maximum, the edge still lies beyond the cursor at MAX - 1; a wrapped,
    // negative edge would exclude the cursor and give the primary, "1".
    facility.displays = { display(1, 0, 0, 10, 10, true), display(2, MAX - 10, MAX - 10, 100, 100) };
    EXPECT_EQ(chosen(facility, std::nullopt, MAX - 1, MAX - 1), "2");
}

TEST(CaptureMonitor, AnswersTheFrameOfTheChosenDisplay)
{
    ScriptedScreenCapture facility;
        facility.displays = two_displays();
    // A friendly name wins over the plain name, so "OUT-10" does not appear in the expected list.
    facility.displays[0].friendly_name = "DELL U2720Q";
    // With neither name left, the listed name is made from the id: "Display 20". The missing scale
    // on the next line is listed as 1.0.
    facility.displays[1].name.reset();
    facility.displays[1].scale_factor.reset();
    // Has no y, width or height, which makes its geometry unreadable.
    facility.displays.push_back({ .id = 30, .x = 0, .primary = false });
    // A 3 × 2 image scripted for id 20 alone shows that the pixels come from the chosen display.
    // It also differs from the display's 1920 × 1080, so the bounds checked below must come from
    // the display record and not from the image.
    facility.display_images[20] = solid_image(3, 2, 1, 2, 3);

    // The cursor at (0, 0) lies on display 10, so getting 20 also shows that a known id outranks
    // the cursor.
    auto frame = capture_monitor(facility, "20", 0, 0);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->image.rgba, solid_image(3, 2, 1, 2, 3).rgba);
    EXPECT_EQ(frame->monitor_bounds, (MonitorBounds { 1920, 0, 1920, 1080 }));
    EXPECT_EQ(frame->mode, ScreenshotCaptureMode::Region);
    EXPECT_FALSE(frame->selected_window_title);
    // The frame lists every readable display in the facility's order, not just the captured one.
    std::vector<ScreenshotMonitor> const monitors = {
        { "10", "DELL U2720Q", 0, 0, 1920, 1080, 1.0f },
        { "20", "Display 20", 1920, 0, 1920, 1080, 1.0f },
    };
    EXPECT_EQ(frame->monitors, monitors);

    // Left out of the list, the unreadable display can still be asked for.
    EXPECT_EQ(chosen(facility, "30", 0, 0),
        "Screenshot capture failed: the geometry of display 30 cannot be read");
}

TEST(CaptureMonitor, FailuresGiveTheirTexts)
{
    struct Row {
        char const* name;
        // A plain function pointer is enough because the lambdas capture nothing; a script that
        // needs outside values would not convert to it.
        void (*script)(ScriptedScreenCapture&);
        char const* text;
    } const rows[] = {
        {"listing fails", [](ScriptedScreenCapture& f) { f.display_list_error = "X server connection lost"; },
            "Screenshot capture failed: X server connection lost"},
        {"no display", [](ScriptedScreenCapture& f) { f.displays.clear(); },
            "No display is available for screenshot capture."},
        {"capture refused", [](ScriptedScreenCapture& f) {
             // The word "denied" makes this a permission error, so the fixed permission text
             // replaces the facility's own words entirely.
             f.display_images[10] = std::unexpected(std::string("BadAccess (attempt to access private resource denied)"));
         },
            PERMISSION_MESSAGE.data()},
        {"empty image", [](ScriptedScreenCapture& f) { f.display_images[10] = platform::CaptureImage { 0, 1080, {} }; },
            "Screenshot capture returned an empty image."},
    };
    for (auto const& row : rows) {
        ScriptedScreenCapture facility;
        facility.displays = two_displays();
        // Runs after the displays are set, so a script can clear them. Each row asks for "10", the
        // key under which the image scripts store their result; for the empty image a width of 0
        // is enough, although its height is 1080.
        row.script(facility);
        EXPECT_EQ(chosen(facility, "10", 0, 0), row.text) << row.name;
    }
}

TEST(ScreenshotErrorMessage, PermissionWordsInAnyCaseGiveThePermissionText)
{
    struct Row {
        char const* error;
        std::string text;
    } const rows[] = {
        {"ACCESS DENIED", std::string(PERMISSION_MESSAGE)},
        {"no Permission to read", std::string(PERMISSION_MESSAGE)},
        {"HRESULT 0x80070005", std::string(PERMISSION_MESSAGE)},
        {"BadMatch (invalid parameter attributes)", "Screenshot capture failed: BadMatch (invalid parameter attributes)"},
        {"Mixed Case Kept", "Screenshot capture failed: Mixed Case Kept"},
    };
    // The search ignores case, but the text that is passed on keeps it: "Mixed Case Kept" comes
    // back unchanged behind the prefix.
    for (auto const& row : rows)
        EXPECT_EQ(screenshot_error_message(row.error), row.text) << row.error;
    // Pins the length, so a change of wording, or a space lost where the literal is split over two
    // lines, shows up here.
    EXPECT_EQ(PERMISSION_MESSAGE.size(), 129u);
}

TEST(ScreenshotCaptureFailure, PermissionCodeOnlyForTheExactText)
{
    // The whole dump is compared, which fixes the order of the keys as well as their values.
    EXPECT_EQ(failure_json(capture_failure(std::string(PERMISSION_MESSAGE))).dump(),
        R"({"code":"screenshot.permission_required","message":")" + std::string(PERMISSION_MESSAGE)
            + R"(","platform":"macos"})");
    // One added space is enough to lose the permission code. Callers must therefore pass the
    // permission text on unchanged if the page is to recognise it.
    EXPECT_EQ(capture_failure(std::string(PERMISSION_MESSAGE) + " ").code, "screenshot.capture_failed");
}

// The spaces in " Editor " make the trimming visible in the results. The default size of 400 × 300
// is well over the minimum, so a window drops out only for what a test changes.
CaptureWindow window(std::uint32_t id, std::uint32_t pid, std::string title, std::uint32_t width = 400,
    std::uint32_t height = 300)
{
    return { .id = id, .pid = pid, .minimized = false, .title = std::move(title), .app_name = " Editor ", .x = 10,
        .y = 20, .width = width, .height = height };
}

TEST(ListWindows, FiltersInOrderAndKeepsTheFirstHundred)
{
    constexpr std::uint32_t OWN = 4242;
    ScriptedScreenCapture facility;
    CaptureWindow minimised = window(3, 7, "Minimised");
    minimised.minimized = true;
    CaptureWindow nameless = window(5, 7, "No class");
    nameless.app_name.reset();
    CaptureWindow unplaced = window(8, 7, "No position");
    unplaced.x.reset();
    // Without a process id the window cannot be told apart from the application's own, and it is
    // left out.
    CaptureWindow no_pid = window(9, 7, "No pid");
    no_pid.pid.reset();
    facility.windows = { window(1, 7, "  Report.pdf  "), window(2, OWN, "Orvex"), minimised, window(4, 7, "   "),
        nameless, window(6, 7, "Narrow", 79, 300), window(7, 7, "Exact", 80, 60), unplaced, no_pid,
        window(10, 7, "Short", 80, 59) };
    auto listed = list_windows_blocking(facility, OWN);
    ASSERT_TRUE(listed) << listed.error();
    // Only 1 and 7 remain. Window 2 has the caller's own pid, 4 has a title that is blank once
    // trimmed, 6 is one pixel too narrow and 10 one too low. Window 7, at exactly 80 × 60, shows
    // that both minimums are inclusive.
    std::vector<ScreenshotWindowInfo> const expected = {
        { "1", "Editor", "Report.pdf", 10, 20, 400, 300 },
        { "7", "Editor", "Exact", 10, 20, 80, 60 },
    };
    EXPECT_EQ(*listed, expected);
    EXPECT_EQ(window_info_json(expected[0]).dump(),
        R"({"id":"1","appName":"Editor","title":"Report.pdf","x":10,"y":20,"width":400,"height":300})");

    facility.windows.clear();
    // All 150 windows pass the filters, so only the limit shortens the list. The last id being
    // "100" shows that the front of the facility's order is kept.
    for (std::uint32_t id = 1; id <= 150; ++id)
        facility.windows.push_back(window(id, 7, "W" + std::to_string(id)));
    listed = list_windows_blocking(facility, OWN);
    ASSERT_EQ(listed->size(), 100u);
    EXPECT_EQ(listed->back().id, "100");

    // The 150 windows are still scripted here; a listing error gives the error alone and no
    // partial list.
    facility.window_list_error = "X server connection lost";
    EXPECT_EQ(list_windows_blocking(facility, OWN).error(), "Screenshot capture failed: X server connection lost");
}

TEST(CaptureWindow, KeepsTheTitleUntrimmedAndNamesMissingWindows)
{
    ScriptedScreenCapture facility;
    CaptureWindow untitled = window(2, 7, "");
    untitled.title.reset();
    // The title of window 1 has outer spaces, which list_windows_blocking would trim but a capture
    // keeps.
    facility.windows = { window(1, 7, " Notes "), untitled };
    facility.window_images[1] = solid_image(2, 2, 9, 9, 9);
    // Monitors, monitor id and bounds are the caller's, and the frame has to return them as given;
    // nothing is looked up again for a window capture.
    std::vector<ScreenshotMonitor> const monitors = { { "10", "OUT-10", 0, 0, 1920, 1080, 1.0f } };
    MonitorBounds const bounds { 0, 0, 1920, 1080 };

    auto frame = capture_window_blocking(facility, "1", monitors, "10", bounds);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->selected_window_title, " Notes ");
    EXPECT_EQ(frame->mode, ScreenshotCaptureMode::Window);
    EXPECT_EQ(frame->monitor_id, "10");
    EXPECT_EQ(frame->monitor_bounds, bounds);
    EXPECT_EQ(frame->monitors, monitors);
    EXPECT_EQ(capture_window_blocking(facility, "2", monitors, "10", bounds)->selected_window_title, "Window");

    EXPECT_EQ(capture_window_blocking(facility, "3", monitors, "10", bounds).error(),
        "The selected window is no longer available.");
    // An id too long to be a number gives the same answer as a window that has gone, not a parsing
    // error of its own.
    EXPECT_EQ(capture_window_blocking(facility, std::string(10 * 1024, '1'), monitors, "10", bounds).error(),
        "The selected window is no longer available.");
    // A height of 0 alone makes the image empty, whatever its width.
    facility.window_images[1] = platform::CaptureImage { 2, 0, {} };
    EXPECT_EQ(capture_window_blocking(facility, "1", monitors, "10", bounds).error(),
        "Window capture returned an empty image.");
    facility.window_images[1] = std::unexpected(std::string("BadMatch (invalid parameter attributes)"));
    EXPECT_EQ(capture_window_blocking(facility, "1", monitors, "10", bounds).error(),
        "Screenshot capture failed: BadMatch (invalid parameter attributes)");
}

using testing::jpeg_size;
using testing::read_all;

// Mode and window title keep their defaults, a region capture without a window. Neither 5 nor 3 is
// a multiple of the 8-pixel JPEG block, so the size read from the preview would reveal padding.
CapturedFrame small_frame()
{
    return { .image = solid_image(5, 3, 200, 10, 30), .monitor_id = "10",
        .monitors = { { "10", "OUT-10", 0, 0, 5, 3, 1.0f } }, .monitor_bounds = { 0, 0, 5, 3 } };
}

TEST(WriteCaptureFiles, WritesRawPixelsAndAPreviewOfTheSameSize)
{
    file_io::ScopedTempDir dir;
    // Twice the size of the frame, so getting it back unchanged shows that the placement is not
    // worked out from the image.
    OverlayPlacement const placement { 2.0, 0, 0, 10, 6 };
    auto first = write_capture_files(small_frame(), placement, { .temp_root = dir.path() });
    auto second = write_capture_files(small_frame(), placement, { .temp_root = dir.path() });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();

    EXPECT_EQ(first->source_path, dir.path() / "orvex-screenshot-capture" / (first->session_id + ".rgba"));
    EXPECT_EQ(first->preview_path, dir.path() / "orvex-screenshot-capture" / (first->session_id + ".jpg"));
    auto const pixels = small_frame().image.rgba;
    // The source file has no header: a 5 × 3 frame is 5 × 3 × 4 = 60 bytes of RGBA and nothing
    // more.
    EXPECT_EQ(read_all(first->source_path), std::string(pixels.begin(), pixels.end()));
    EXPECT_EQ(jpeg_size(read_all(first->preview_path)), (std::pair<unsigned, unsigned> { 5, 3 }));
    EXPECT_EQ(first->overlay_placement, placement);
    EXPECT_EQ(std::tie(first->source_width, first->source_height, first->preview_width, first->preview_height),
        std::tie(second->source_width, second->source_height, second->preview_width, second->preview_height));
    EXPECT_EQ(first->preview_width, 5u);
    EXPECT_EQ(first->mode, ScreenshotCaptureMode::Region);

    // Reads the digits after the first '-' of a session id. The second capture must be exactly one
    // higher, which keeps the names apart even when both fall in the same millisecond.
    auto counter = [](std::string const& id) { return std::stoull(id.substr(id.find('-') + 1)); };
    EXPECT_EQ(counter(second->session_id), counter(first->session_id) + 1);
}

// Fails the one call on paths ending in `suffix`.
class FailingFs final : public file_io::FsWrapper {
public:
    // Forwards to the default file system whatever is not singled out to fail, so the steps before
    // the failing one really take place.
    FailingFs(std::string call, std::string suffix)
        : FsWrapper(file_io::default_fs())
        , m_call(std::move(call))
        , m_suffix(std::move(suffix))
    {
    }
    base::Result<void> mkdir(std::filesystem::path const& path, mode_t mode) override
    {
        if (hit("mkdir", path))
            return std::unexpected(file_io::fs_error("mkdir", path, EACCES));
        return target().mkdir(path, mode);
    }
    base::Result<int> open(std::filesystem::path const& path, int flags, mode_t mode) override
    {
        if (hit("open", path))
            return std::unexpected(file_io::fs_error("open", path, ENOSPC));
        return target().open(path, flags, mode);
    }

private:
    // Both the call and the end of the path must match, so making a parent directory or opening
    // the other file still succeeds.
    bool hit(std::string_view call, std::filesystem::path const& path) const
    {
        return call == m_call && path.string().ends_with(m_suffix);
    }
    std::string m_call;
    std::string m_suffix;
};

TEST(WriteCaptureFiles, EachStepNamesItsFailure)
{
    // The rows follow the order of the writing steps. In the ".jpg" row the source has been
    // written before the preview fails.
    struct Row {
        char const* call;
        char const* suffix;
        char const* prefix;
    } const rows[] = {
        {"mkdir", "orvex-screenshot-capture", "create screenshot temp directory failed: mkdir: Permission denied ("},
        {"open", ".rgba", "write screenshot source failed: open: No space left on device ("},
        {"open", ".jpg", "write screenshot preview failed: open: No space left on device ("},
    };
    for (auto const& row : rows) {
        file_io::ScopedTempDir dir;
        FailingFs fs(row.call, row.suffix);
        auto written = write_capture_files(small_frame(), {}, { .fs = &fs, .temp_root = dir.path() });
        ASSERT_FALSE(written) << row.suffix;
        // Only the start is compared; the prefix stops at the bracket, before text that may vary
        // with the temporary directory.
        EXPECT_TRUE(written.error().starts_with(row.prefix)) << written.error();
    }
}

TEST(CursorForCapture, DividesByThePrimaryScaleRoundingHalvesAway)
{
    // In the first row 2879 ÷ 2 = 1439.5 becomes 1440 and 1799 ÷ 2 = 899.5 becomes 900; in the
    // second, -1.5 becomes -2. The third has no primary monitor, so its scale of 2 is not used.
    // The last goes beyond 32 bits and is held at the limits.
    struct Row {
        std::pair<double, double> physical;
        std::vector<app::ShellMonitor> monitors;
        std::pair<std::int32_t, std::int32_t> logical;
    } const rows[] = {
        {{2879, 1799}, {{0, 0, 1920, 1080, 1.0, false}, {0, 0, 5120, 2880, 2.0, true}}, {1440, 900}},
        {{-3, 5}, {{0, 0, 100, 100, 2.0, true}}, {-2, 3}},
        {{2879, 1799}, {{0, 0, 1920, 1080, 2.0, false}}, {2879, 1799}},
        {{1e12, -1e12}, {}, {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}},
    };
    for (auto const& row : rows) {
        setup::testing::FakeApp app;
        app.cursor = row.physical;
        app.shell_monitors = row.monitors;
        EXPECT_EQ(cursor_for_capture(app), row.logical) << row.physical.first;
    }
    setup::testing::FakeApp failing;
    failing.cursor = {50, 50};
    failing.failures["cursor "] = "no pointer";
    EXPECT_EQ(cursor_for_capture(failing), (std::pair<std::int32_t, std::int32_t> { 0, 0 }));
    // Assigning a new map also removes the cursor failure. Now only the monitor list fails, and
    // the position comes back undivided, as with a scale of 1.
    failing.failures = {{"monitors ", "no screen"}};
    EXPECT_EQ(cursor_for_capture(failing), (std::pair<std::int32_t, std::int32_t> { 50, 50 }));
}

TEST(EmitError, GoesToTheMainWindowOnly)
{
    setup::testing::FakeApp app;
    emit_error(app, "Screenshot capture failed: x");
    // With no main window the event is dropped silently: emit_error returns nothing and keeps
    // nothing for later.
    EXPECT_TRUE(app.events_to.empty());
    app.add_window("main");
    // A second window is open so that a broadcast, or a send to the wrong label, would be noticed.
    app.add_window("screenshot_capture_10");
    emit_error(app, "Screenshot capture failed: x");
    ASSERT_EQ(app.events_to.size(), 1u);
    EXPECT_EQ(app.events_to[0].label, "main");
    EXPECT_EQ(app.events_to[0].event, "screenshot:capture-error");
    EXPECT_EQ(app.events_to[0].payload, "Screenshot capture failed: x");
}

} // namespace
} // namespace screenshot_capture
