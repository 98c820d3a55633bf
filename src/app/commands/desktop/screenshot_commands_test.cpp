/*
 * Runs screenshot commands by name through the command table, so the tests cover registration and
 * argument reading as well as the bodies. A fake application and a fresh capture manager stand
 * behind each test.
 */
#include "app/dispatch/test_support.h"
#include "shell_handle/fake_app_for_test.h"
#include "screenshot_capture/screenshot_capture_manager.h"

#include <gtest/gtest.h>

#include <memory>

namespace app {
namespace {

struct ScreenshotCommands : ::testing::Test {
    ScreenshotCommands()
    {
        // Registered under AppHandle, the type the bodies ask for, and not under the fake's own
        // type. The states share ownership with the fixture, so what a test changes in fake or
        // manager is what the commands see.
        states.manage<AppHandle>(fake);
        states.manage(manager);
    }

    testing::Reply call(std::string command, std::string_view args = "{}")
    {
        return testing::call(testing::command_table(), states, std::move(command), args);
    }

    std::shared_ptr<setup::testing::FakeApp> fake = std::make_shared<setup::testing::FakeApp>();
    std::shared_ptr<screenshot_capture::ScreenshotCaptureManager> manager
        = std::make_shared<screenshot_capture::ScreenshotCaptureManager>();
    ManagedStates states;
};

TEST_F(ScreenshotCommands, CaptureStateRejectsWithTheStateTextsThenAnswersTheMetadata)
{
    // Nothing is cached yet, so the text depends on whether the request names a display.
    auto const none = call("get_screenshot_capture_state");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "No screenshot capture is active.");
    auto const display = call("get_screenshot_capture_state", R"({"monitorId":"64"})");
    EXPECT_FALSE(display.ok);
    EXPECT_EQ(display.value, "No screenshot capture is available for display 64.");

    screenshot_capture::ActiveCapture capture;
    capture.session_id = "1700000000000-3";
    capture.monitor_id = "64";
    capture.source_width = 1920;
    capture.source_height = 1080;
    capture.monitors = { { "64", "OUT-64", 0, 0, 1920, 1080, 1.0f } };
    // Puts the capture straight into the manager, so the test needs no real screen.
    screenshot_capture::cache_monitor_capture(*manager, capture);
    auto const cached = call("get_screenshot_capture_state", R"({"monitorId":"64"})");
    ASSERT_TRUE(cached.ok) << cached.value;
    EXPECT_EQ(cached.value["sessionId"], "1700000000000-3");
    EXPECT_EQ(cached.value["selectedWindowTitle"], nullptr);
    EXPECT_EQ(cached.value["monitors"][0]["name"], "OUT-64");
}

TEST_F(ScreenshotCommands, CursorPositionIsInLogicalPoints)
{
    fake->cursor = { 2879, 1799 };
    // With a scale of 2.0, 2879 becomes 1439.5 and 1799 becomes 899.5; the expected 1440 and 900
    // show that halves are rounded up.
    fake->shell_monitors = { { 0, 0, 5760, 3600, 2.0, true } };
    auto const reply = call("get_screenshot_cursor_position");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, nlohmann::json::array({ 1440, 900 }));
}

TEST_F(ScreenshotCommands, ScreenRecordingSettingsAreNeverAFalseSuccess)
{
    // The test desktop has no page for this settings address, so the command must reject with the
    // reason and not resolve with null.
    auto const reply = call("open_screen_capture_settings");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value,
        "Failed to open Screen Recording settings: no settings page for "
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture on this desktop");
}

} // namespace
} // namespace app
