// Screenshot overlays in the real shell: an Xvfb of two 1920 × 1080 monitors
// set by the monitor fixture, the shell with its main window, and the
// overlay operations driven through the application handle from a worker
// thread, as the screenshot commands drive them.

#include "app/startup/shell_app.h"
#include "platform/monitor_fixture_for_test.h"
#include "platform/page_api.h"
#include "platform/screen_capture.h"
#include "platform/xvfb_for_test.h"
#include "screenshot_capture/overlay_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace startup {
namespace {

// No <title>: the window keeps the title it was made with.
constexpr char const* OVERLAY_TEST_PAGE = "<!DOCTYPE html><html><body>overlay</body></html>";

// A window as the screen shows it, reduced to what the test compares. The defaulted equality
// covers title, position and size, and PrintTo lets a failed comparison list readable windows.
struct Placed {
    std::string title;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(Placed const&) const = default;
    friend void PrintTo(Placed const& placed, std::ostream* out)
    {
        *out << placed.title << " (" << placed.x << ", " << placed.y << ") " << placed.width << "x" << placed.height;
    }
};

// Two threads share this fixture: the event loop counts page loads in `starts` and `finishes`
// while the worker reads them, so both maps are used under m_mutex.
class OverlayGui : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The environment is set before any shell is built. The bus address points at a path that
        // does not exist, so no session bus is reached, and DISPLAY and GDK_SCALE are cleared so
        // that the machine's own screen and scaling do not affect the sizes checked.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        unsetenv("DISPLAY");
        unsetenv("GDK_SCALE");
        // The screen is 3840 wide to hold both 1920-wide monitors of the fixture side by side.
        s_xvfb = new platform::testing::TestXvfb("3840x1080x24");
    }
    static void TearDownTestSuite()
    {
        delete s_xvfb;
        s_xvfb = nullptr;
    }

    // Runs `script` on a worker once the shell is built; it ends the shell.
    template <typename Script>
    int run_shell(Script script)
    {
        platform::ShellBuilder builder;
        // Any command a page sends is answered with null, as these tests are not about commands.
        builder.commands = [](platform::IncomingCommand, platform::Responder responder) { responder.ok(nullptr); };
        std::thread worker;
        // Started from inside the event loop: a call to the main thread made
        // before the loop runs would take the main context for the worker.
        builder.page_load = [&, this](platform::PageLoad const& load) {
            std::lock_guard lock(m_mutex);
            if (load.event == platform::PageLoadEvent::Started)
                ++starts[load.window_label];
            else
                ++finishes[load.window_label];
            // The worker starts at the first finished load of the main window. It stays joinable
            // until the join below, so later loads of any window cannot start a second one.
            if (load.window_label == "main" && load.event == platform::PageLoadEvent::Finished && !worker.joinable()) {
                worker = std::thread([&] {
                    script();
                    // Comes after the script however the script returns, so an early return on a
                    // failure still ends the event loop and the test does not hang.
                    app->exit(0);
                });
            }
        };
        builder.setup = [&](platform::Shell& shell) -> std::expected<void, std::string> {
            // Connects the handle to the built shell before the main page has loaded, and so
            // before the script uses it.
            app->attach(shell);
            return {};
        };
        platform::ShellContext context;
        context.app_name = "Overlay Test";
        context.version = "1";
        context.windows.push_back({ .label = "main", .page = "index.html", .title = "main", .width = 640, .height = 480 });
        // Whatever path is asked for, the answer is the same small page, so overlays load without
        // the real frontend.
        context.assets = [](std::string_view) { return platform::SchemeResponse { 200, "text/html", OVERLAY_TEST_PAGE, {} }; };
        context.page_api_scripts = platform::page_api_scripts();
        auto built = platform::Shell::build(std::move(builder), std::move(context));
        EXPECT_TRUE(built) << built.error();
        if (!built)
            return -1;
        int const status = (*built)->run({});
        // The worker refers to locals of this function and must be done before they go; destroying
        // a thread that is still joinable would also terminate the process. When the main page did
        // not finish loading there is no worker to join.
        if (worker.joinable())
            worker.join();
        return status;
    }

    int finished(std::string const& label)
    {
        // The lock is needed even for this read, since operator[] inserts a zero for a label that
        // has not been seen.
        std::lock_guard lock(m_mutex);
        return finishes[label];
    }

    // The windows with these titles, front to back, once `done` holds for
    // them (at most five seconds).
    template <typename Done>
    std::vector<Placed> placed_when(std::set<std::string> const& titles, Done done)
    {
        std::vector<Placed> placed;
        // Up to 100 tries 50 milliseconds apart make the five seconds. If `done` does not hold by
        // then, the last list is returned anyway, so the caller's comparison shows what was really
        // on screen.
        for (int attempt = 0; attempt < 100; ++attempt) {
            placed.clear();
            auto windows = facility->list_windows();
            // A failed listing counts as an empty one and is tried again. Windows without a title
            // are skipped, and missing geometry becomes -1 or 0, which cannot equal an expected
            // window.
            for (auto const& window : windows ? *windows : std::vector<platform::CaptureWindow> {}) {
                if (window.title && titles.contains(*window.title))
                    placed.push_back({ *window.title, window.x.value_or(-1), window.y.value_or(-1), window.width.value_or(0),
                        window.height.value_or(0) });
            }
            if (done(placed))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return placed;
    }

    static inline platform::testing::TestXvfb* s_xvfb = nullptr;
    platform::testing::MonitorFixture monitors { ORVEX_MONITOR_FIXTURE,
        { "LEFT:0:0:1920:1080", "RIGHT:1920:0:1920:1080" } };
    std::shared_ptr<ShellApp> app = std::make_shared<ShellApp>();
    std::unique_ptr<platform::ScreenCapture> facility = platform::xcb_screen_capture();
    std::mutex m_mutex;
    std::map<std::string, int> starts;
    std::map<std::string, int> finishes;
};

TEST_F(OverlayGui, EachOverlayCoversItsMonitorAboveAKeepAboveWindowAndIsReusedWithoutAReload)
{
    ASSERT_TRUE(monitors.ready());
    std::vector<screenshot_capture::ActiveCapture> captures;
    std::vector<std::string> failures;
    std::vector<Placed> first;
    std::vector<Placed> again;
    std::vector<std::string> overlay_labels;
    // Starting at -1 keeps a script that returned early from passing for one that counted a single
    // load.
    int starts_before_again = -1;
    int starts_after_again = -1;

    // The script only collects its results. They are checked after run_shell has joined the
    // worker, so the lists need no lock.
    int const status = run_shell([&] {
        // This window asks to stay above others, which makes it a real rival: the overlays must
        // still be listed in front of it.
        auto kept = app->create_window({ .label = "keep_above", .url = "about:blank", .title = "Keep Above", .x = 100, .y = 100,
            .width = 300, .height = 200, .always_on_top = true });
        if (!kept)
            failures.push_back(kept.error());
        auto displays = facility->list_displays();
        if (!displays) {
            failures.push_back(displays.error());
            return;
        }
        for (auto const& display : *displays) {
            screenshot_capture::MonitorBounds const bounds { *display.x, *display.y, *display.width, *display.height };
            auto placement = screenshot_capture::resolve_overlay_placement(*app, bounds);
            if (!placement) {
                failures.push_back(placement.error());
                continue;
            }
            screenshot_capture::ActiveCapture capture;
            capture.monitor_id = std::to_string(display.id);
            capture.overlay_placement = *placement;
            if (auto shown = screenshot_capture::show_overlay(*app, capture); !shown)
                failures.push_back(shown.error());
            captures.push_back(capture);
        }
        // Holds only when exactly three windows are found and the front two are 1920 wide. While
        // the 300-wide window is among the front two, or an overlay has not reached its full size,
        // the wait goes on.
        auto both_placed = [](std::vector<Placed> const& placed) {
            return placed.size() == 3 && placed[0].width == 1920 && placed[1].width == 1920;
        };
        first = placed_when({ "Orvex Screenshot", "Keep Above" }, both_placed);

        // Waits until both overlays have finished their first load, so that a load still under way
        // is not mistaken for a reload after they are shown again.
        for (int attempt = 0; attempt < 100 && !(finished(screenshot_capture::overlay_label(captures[0].monitor_id)) > 0
                                                   && finished(screenshot_capture::overlay_label(captures[1].monitor_id)) > 0);
             ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            // The block gives the lock back before the overlay calls that follow: the page-load
            // callback takes the same mutex inside the event loop, and holding it across those
            // calls could leave the two threads waiting for each other.
            std::lock_guard lock(m_mutex);
            starts_before_again = starts[screenshot_capture::overlay_label(captures[0].monitor_id)];
        }
        screenshot_capture::hide_overlays(*app);
        // The same captures are shown again, so the labels and placements are unchanged and the
        // hidden windows can be reused.
        for (auto const& capture : captures) {
            if (auto shown = screenshot_capture::show_overlay(*app, capture); !shown)
                failures.push_back(shown.error());
        }
        again = placed_when({ "Orvex Screenshot", "Keep Above" }, both_placed);
        for (auto const& label : app->window_labels()) {
            if (label.starts_with("screenshot_capture"))
                overlay_labels.push_back(label);
        }
        {
            std::lock_guard lock(m_mutex);
            starts_after_again = starts[screenshot_capture::overlay_label(captures[0].monitor_id)];
        }
        screenshot_capture::close_overlays(*app);
    });

    EXPECT_EQ(status, 0);
    for (auto const& failure : failures)
        ADD_FAILURE() << failure;
    ASSERT_EQ(captures.size(), 2u);
    // GDK lists only the monitors that hold an output, and Xvfb has one: the
    // right display's overlay goes to the nearest shell monitor, the left.
    std::vector<Placed> const expected = {
        { "Orvex Screenshot", 0, 0, 1920, 1080 },
        { "Orvex Screenshot", 0, 0, 1920, 1080 },
        { "Keep Above", 100, 100, 300, 200 },
    };
    EXPECT_EQ(first, expected);
    EXPECT_EQ(again, expected);
    // Two labels after showing twice mean that the second round made no new windows, and the start
    // count staying at 1 means that the reused page did not load again.
    EXPECT_EQ(overlay_labels.size(), 2u);
    EXPECT_EQ(starts_before_again, 1);
    EXPECT_EQ(starts_after_again, 1);
    // Both captures resolve to the area at 0, 0, even the one for the display at x = 1920, for the
    // reason given above.
    for (auto const& capture : captures)
        EXPECT_EQ(capture.overlay_placement, (screenshot_capture::OverlayPlacement { 1.0, 0, 0, 1920, 1080 }));
}

} // namespace
} // namespace startup
