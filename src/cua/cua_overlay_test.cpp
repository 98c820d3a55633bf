/*
 * Checks the choice of a monitor and the window calls of the overlay against FakeApp, which
 * supplies the monitors, records the calls and can be told to fail a named step. Lines written to
 * standard error are captured and compared whole, so their wording and order are part of what is
 * tested. The last test looks only at the text of the page script.
 */
#include "cua/cua_overlay.h"

#include "shell_handle/fake_app_for_test.h"
#include "cua/overlay_page.h"

#include <gtest/gtest.h>

namespace cua_overlay {
namespace {

using setup::testing::FakeApp;

// Runs the callable and returns what it wrote to standard error. Results must leave through
// captured variables, and calls must not be nested, since GoogleTest allows one such capture at a
// time.
template <typename Run>
std::string stderr_of(Run run)
{
    ::testing::internal::CaptureStderr();
    run();
    return ::testing::internal::GetCapturedStderr();
}

// Both monitors have scale 2, so a mix-up of logical and physical units shows in the numbers. The
// first is primary and is the expected default.
struct TwoMonitors : ::testing::Test {
    TwoMonitors() { app.shell_monitors = { { 0, 0, 2880, 1800, 2.0, true }, { 2880, 0, 1920, 1080, 2.0, false } }; }
    FakeApp app;
};

TEST_F(TwoMonitors, ResolveOverlayDisplayByIdDistanceOrPrimary)
{
    // An empty fuzzy_line requires that nothing at all was written, which tells an exact or
    // default choice from a nearest match.
    struct Row {
        std::optional<std::string> id;
        std::string chosen;
        std::string fuzzy_line;
    };
    std::string const second = "2880,0,1920,1080";
    std::string const first = "0,0,2880,1800";
    // The first two rows match exactly, the next three by distance, and the rest fall back to the
    // primary. "1440,0,2400,1440" is 2280 away from both monitors, so the first listed wins.
    // 2147483648 and -2147483649 lie one step outside the signed 32-bit range. The explicit length
    // 18 keeps the zero byte and the x after the 16 characters of a valid id, which makes the last
    // number malformed.
    std::vector<Row> const rows {
        { second, second, "" },
        { " 2880,0,1920,1080 ", second, "" },
        { "2881, 0 , 1920,1080", second, "[CUA-overlay] fuzzy matched display_id=2881, 0 , 1920,1080 -> 2880,0,1920,1080\n" },
        { "1440,0,2400,1440", first, "[CUA-overlay] fuzzy matched display_id=1440,0,2400,1440 -> 0,0,2880,1800\n" },
        { "+2880,-0,+1920,+1080", second,
            "[CUA-overlay] fuzzy matched display_id=+2880,-0,+1920,+1080 -> 2880,0,1920,1080\n" },
        { "primary", first, "" },
        { "1,2,3", first, "" },
        { "0,0,0,1080", first, "" },
        { "0,0,-5,10", first, "" },
        { "+-1,0,1920,1080", first, "" },
        { "2147483648,0,1920,1080", first, "" },
        { "-2147483649,0,1920,1080", first, "" },
        { "123456789012345678901,0,1,1", first, "" },
        { ",,,", first, "" },
        { "1,2,3,4,5", first, "" },
        { "   ", first, "" },
        { std::string("2880,0,1920,1080\0x", 18), first, "" },
        { std::string(10240, '9'), first, "" },
        { std::nullopt, first, "" },
    };
    for (auto const& row : rows) {
        // Cut to 40 characters so the id of 10240 digits does not flood a failure message.
        SCOPED_TRACE(row.id.value_or("(none)").substr(0, 40));
        std::expected<app::ShellMonitor, std::string> chosen;
        std::string const err = stderr_of([&] { chosen = resolve_overlay_display(app, row.id); });
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(display_id(*chosen), row.chosen);
        EXPECT_EQ(err, row.fuzzy_line);
    }
}

// A monitor from -1920 with width 1920 ends just before 0, so the second one holds the origin. In
// the next list both start right of 0, and the first is taken.
TEST(ResolveOverlayDisplay, WithoutAPrimaryTheMonitorAtTheOriginThenTheFirst)
{
    FakeApp app;
    app.shell_monitors = { { -1920, 0, 1920, 1080, 1.0, false }, { 0, 0, 2560, 1440, 1.0, false } };
    EXPECT_EQ(display_id(*resolve_overlay_display(app, std::nullopt)), "0,0,2560,1440");
    app.shell_monitors = { { 100, 0, 1920, 1080, 1.0, false }, { 2020, 0, 2560, 1440, 1.0, false } };
    EXPECT_EQ(display_id(*resolve_overlay_display(app, "junk")), "100,0,1920,1080");
    app.shell_monitors.clear();
    EXPECT_EQ(resolve_overlay_display(app, std::nullopt).error(), "no monitor detected");
    // The list is still empty here, so the expected message also shows that a failed listing is
    // reported ahead of an empty one.
    app.failures["monitors "] = "no display";
    EXPECT_EQ(resolve_overlay_display(app, std::nullopt).error(), "list monitors failed: no display");
}

// With scale 2 the second display, 1920x1080 at 2880, becomes 960x540 at 1440 in the creation
// spec, while the position and size calls that follow carry the physical numbers.
TEST_F(TwoMonitors, EnableCreatesTheOverlayInLogicalUnitsThenPlacesItPhysically)
{
    app.add_window("main");
    std::expected<void, std::string> enabled;
    std::string const err = stderr_of([&] { enabled = set_cua_takeover_overlay(app, true, "2880,0,1920,1080"); });
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(err,
        "[CUA-overlay] request enabled=true display_id=2880,0,1920,1080\n"
        "[CUA-overlay] target physical=1920x1080@2880,0 logical=960x540@1440,0 scale=2\n");
    ASSERT_EQ(app.created.size(), 1u);
    auto const& spec = app.created[0];
    EXPECT_EQ(std::tie(spec.label, spec.url, spec.title),
        std::make_tuple(std::string("cua_takeover_overlay"), std::string("about:blank"), std::string("CUA Takeover Overlay")));
    EXPECT_EQ(std::tie(spec.x, spec.y, spec.width, spec.height), std::make_tuple(1440.0, 0.0, 960.0, 540.0));
    EXPECT_EQ(spec.initialization_script, overlay_page_script());
    EXPECT_TRUE(spec.borderless && spec.always_on_top && spec.transparent && spec.all_workspaces && spec.skip_taskbar
        && spec.ignore_cursor);
    EXPECT_FALSE(spec.resizable || spec.visible || spec.shadow || spec.focused);
    // The exact order matters: the window is created hidden and shown only after it has been
    // placed and sized.
    EXPECT_EQ(app.calls, (std::vector<std::string> { "create cua_takeover_overlay", "position cua_takeover_overlay 2880 0",
                             "size cua_takeover_overlay 1920 1080", "show cua_takeover_overlay" }));

    // With the earlier calls cleared, a second enable for the other display must move the existing
    // window and create none.
    app.calls.clear();
    ASSERT_TRUE(set_cua_takeover_overlay(app, true, "0,0,2880,1800"));
    EXPECT_EQ(app.created.size(), 1u);
    EXPECT_EQ(app.calls, (std::vector<std::string> { "position cua_takeover_overlay 0 0", "size cua_takeover_overlay 2880 1800",
                             "show cua_takeover_overlay" }));
}

TEST_F(TwoMonitors, DisableRemovesTheOverlayWithoutACloseRequest)
{
    app.add_window("main");
    // The id "x" would match no monitor, but disabling never resolves it. With no overlay present,
    // only the request line is written.
    std::string const idle = stderr_of([&] { EXPECT_TRUE(set_cua_takeover_overlay(app, false, "x")); });
    EXPECT_EQ(idle, "[CUA-overlay] request enabled=false display_id=x\n");
    ASSERT_TRUE(set_cua_takeover_overlay(app, true, std::nullopt));
    app.calls.clear();
    std::string const err = stderr_of([&] { EXPECT_TRUE(set_cua_takeover_overlay(app, false, std::nullopt)); });
    EXPECT_EQ(err, "[CUA-overlay] request enabled=false display_id=\n[CUA-overlay] overlay closed\n");
    // One removal and nothing else; the main window must stay untouched.
    EXPECT_EQ(app.calls, std::vector<std::string> { "remove cua_takeover_overlay" });
    EXPECT_TRUE(app.windows.at("main").visible);
}

// Each row makes one step fail and expects the message for that step. Only a failed creation
// leaves no window, because later failures do not undo the creation.
TEST_F(TwoMonitors, EachWindowStepNamesItsFailureAndACreatedWindowStays)
{
    struct Row {
        char const* failure;
        char const* message;
        bool window_stays;
    } const rows[] = {
        { "create cua_takeover_overlay", "create overlay window failed: boom", false },
        { "position cua_takeover_overlay", "set overlay position failed: boom", true },
        { "size cua_takeover_overlay", "set overlay size failed: boom", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.failure);
        // A new fake for each row keeps the failure and the leftover window of one row out of the
        // next.
        FakeApp fresh;
        fresh.shell_monitors = app.shell_monitors;
        fresh.failures[row.failure] = "boom";
        std::expected<void, std::string> enabled;
        (void)stderr_of([&] { enabled = set_cua_takeover_overlay(fresh, true, std::nullopt); });
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error(), row.message);
        EXPECT_EQ(fresh.windows.contains("cua_takeover_overlay"), row.window_stays);
    }
}

// Plain substring checks: the script is not run, so this catches a value that was dropped or
// changed but not a wrong rendering. One occurrence is enough, even for values that the script
// uses twice.
TEST(OverlayPage, HoldsEveryValueOfTheFrameAndTheSweep)
{
    std::string_view const script = overlay_page_script();
    for (std::string_view value : {
             "background: transparent !important", "width: 100%", "height: 100%", "margin: 0", "overflow: hidden",
             "pointer-events: none", "position: relative", "position: fixed", "inset: 0",
             "border: 4px solid rgba(56, 189, 248, 0.92)", "border-radius: 14px", "inset 0 0 0 1px rgba(56, 189, 248, 0.35)",
             "0 0 24px rgba(56, 189, 248, 0.28)", "top: -45%", "bottom: -45%", "left: -140%", "right: -140%",
             "linear-gradient(100deg, transparent 0%, transparent 44%, rgba(125, 211, 252, 0.35) 50%, transparent 56%",
             "mix-blend-mode: screen", "animation: orvexTakeoverScan 2.4s linear infinite", "translateX(-30%)",
             "translateX(30%)", "document.body.replaceChildren()", "document.documentElement.style.pointerEvents = 'none'",
             "document.body.style.pointerEvents = 'none'", "document.createElement('style')" }) {
        EXPECT_NE(script.find(value), std::string_view::npos) << value;
    }
}

} // namespace
} // namespace cua_overlay
