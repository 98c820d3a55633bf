// The computer-use takeover overlay against its floor, in the real shell on
// an Xvfb of its own with two monitors: one round enables the overlay on the
// first display, moves it to the second with another enable and disables
// it, through the command's own path from a worker thread. The floor's round
// makes, moves and destroys a bare GTK window with the overlay's flags (RGBA
// visual, empty input shape, undecorated, fixed size, kept above, on every
// desktop, out of the taskbar), each step handed to the main thread and
// waited for as the application handle does. Prints each side's time per
// round, the ratio (aim: 0.8 or more) and the time from the enable to the
// overlay's first page load.
//
//   cua_overlay_bench MONITOR-FIXTURE [ROUNDS]
//
// pkg-config: gtk+-3.0

#include "app/startup/shell_app.h"
#include "cua/cua_overlay.h"
#include "platform/monitor_fixture_for_test.h"
#include "platform/page_api.h"
#include "platform/xvfb_for_test.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. With an even count it returns the upper
// of the two middle values: for 20 samples, index 10, the eleventh smallest. No samples give 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The overlay's first page load, as the shell reports it.
struct FirstLoad {
    // Guards the count, which the page-load callback raises and the worker reads.
    std::mutex mutex;
    std::condition_variable changed;
    // Only ever rises, so a waiter can compare it with an earlier reading and needs no flag to
    // reset between rounds.
    int finished = 0;

    void note()
    {
        std::lock_guard lock(mutex);
        ++finished;
        changed.notify_all();
    }

    // Returns at once if a load has finished since `seen` was read: with seen at 4 and the count
    // already at 5 there is no wait. After 30 seconds without a new load it gives up and returns
    // false.
    bool wait_beyond(int seen)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished > seen; });
    }

    int count()
    {
        std::lock_guard lock(mutex);
        return finished;
    }
};

// Runs `closure` on the main thread and waits for it.
template <typename Closure>
void on_main_and_wait(startup::ShellApp& app, Closure closure)
{
    // The posted task refers to this promise and to the closure on this stack frame. The wait at
    // the end keeps the frame alive until the task has run.
    std::promise<void> done;
    auto ran = done.get_future();
    (void)app.post_to_main([&] {
        closure();
        done.set_value();
    });
    ran.wait();
}

// The position is signed because a monitor may lie left of or above the origin; the size cannot be
// negative.
struct Area {
    std::int32_t x, y;
    std::uint32_t width, height;
};

// Must run on the main thread, as GTK calls do, which is why the worker reaches it through
// on_main_and_wait. GTK holds the toplevel until gtk_widget_destroy, so the caller has no
// reference to drop.
GtkWidget* floor_window(Area const& at)
{
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, "Floor Overlay");
    gtk_window_set_default_size(window, static_cast<gint>(at.width), static_cast<gint>(at.height));
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    // A window that cannot be resized takes its size from this request and not from the default
    // size above. The move step in main changes the request for the same reason.
    gtk_widget_set_size_request(widget, static_cast<gint>(at.width), static_cast<gint>(at.height));
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_stick(window);
    // The visual has to be chosen before the window is realized. On a screen without an RGBA
    // visual the call gives null and the window keeps its default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
        gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
    gtk_window_maximize(window);
    gtk_window_move(window, at.x, at.y);
    gtk_widget_show(widget);
    gtk_widget_realize(widget);
    // An empty input region lets pointer events fall through to whatever lies below. It is set on
    // the GdkWindow, which exists only once the widget is realized.
    cairo_region_t* nothing = cairo_region_create();
    gdk_window_input_shape_combine_region(gtk_widget_get_window(widget), nothing, 0, 0);
    cairo_region_destroy(nothing);
    // Waits until the X server has handled the requests sent so far. Without it the step would be
    // timed only up to the point where they were queued.
    gdk_display_sync(gdk_display_get_default());
    return widget;
}

// Names a display by its geometry, as the overlay command is given it: a 1920x1080 monitor at
// 1920,0 becomes "1920,0,1920,1080".
std::string display_id(Area const& at)
{
    return std::to_string(at.x) + "," + std::to_string(at.y) + "," + std::to_string(at.width) + "," + std::to_string(at.height);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: cua_overlay_bench MONITOR-FIXTURE [ROUNDS]\n", stderr);
        return 2;
    }
    // atoi gives 0 for text that is not a number, and the lower bound turns that, or a negative
    // count, into one round.
    int const rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    // The environment is set before the shell starts, since the libraries read it as they come up.
    // The bus address leads nowhere, so no session bus of the desktop takes part, and an inherited
    // GDK_SCALE cannot change the window sizes.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("GDK_SCALE");
    // The screen is exactly as wide as the fixture's two 1920-pixel monitors side by side.
    platform::testing::TestXvfb xvfb("3840x1080x24");
    platform::testing::MonitorFixture fixture(argv[1], { "LEFT:0:0:1920:1080", "RIGHT:1920:0:1920:1080" });
    if (!fixture.ready()) {
        std::fputs("the monitor fixture did not set the monitors (no Xvfb?)\n", stderr);
        return 1;
    }

    auto app = std::make_shared<startup::ShellApp>();
    FirstLoad first_load;
    std::vector<double> overlay_ms, floor_ms, first_frame_ms;
    std::vector<std::string> failures;
    std::size_t monitors_listed = 0;
    std::thread worker;

    // Runs on the worker, since each step waits for work on the main thread, whose loop must stay
    // free to do it. The sample and failure lists need no lock: main reads them only after the
    // join.
    auto measure = [&] {
        auto listed = app->monitors();
        if (!listed || listed->empty()) {
            failures.push_back(listed ? "no monitor" : listed.error());
            return;
        }
        monitors_listed = listed->size();
        auto const& first_monitor = listed->front();
        // With a single monitor both names mean the same one, so the move goes nowhere; the
        // printed monitor count shows when that happened.
        auto const& second_monitor = listed->size() > 1 ? (*listed)[1] : listed->front();
        Area const first { first_monitor.x, first_monitor.y, first_monitor.width, first_monitor.height };
        Area const second { second_monitor.x, second_monitor.y, second_monitor.width, second_monitor.height };
        std::string const first_id = display_id(first);
        std::string const second_id = display_id(second);
        // One round more than asked, because round 0 is thrown away: 20 rounds run the loop 21
        // times.
        for (int round = 0; round < rounds + 1; ++round) {
            auto start = Clock::now();
            auto enabled = cua_overlay::set_cua_takeover_overlay(*app, true, first_id);
            auto moved = cua_overlay::set_cua_takeover_overlay(*app, true, second_id);
            auto disabled = cua_overlay::set_cua_takeover_overlay(*app, false, std::nullopt);
            double const overlay_round = ms_since(start);
            // A failed step is recorded and the rounds go on, but any entry in the list makes the
            // program exit with 1 and print no figures.
            for (auto const* result : { &enabled, &moved, &disabled }) {
                if (!*result)
                    failures.push_back(result->error());
            }

            start = Clock::now();
            GtkWidget* window = nullptr;
            // The main thread fills in the pointer, and the wait ensures that it is set before the
            // next two steps use it.
            on_main_and_wait(*app, [&] { window = floor_window(first); });
            on_main_and_wait(*app, [&] {
                gtk_window_move(GTK_WINDOW(window), second.x, second.y);
                gtk_widget_set_size_request(window, static_cast<gint>(second.width), static_cast<gint>(second.height));
                gdk_display_sync(gdk_display_get_default());
            });
            on_main_and_wait(*app, [&] {
                gtk_widget_destroy(window);
                gdk_display_sync(gdk_display_get_default());
            });
            double const floor_round = ms_since(start);

            // The overlay's first frame: its page of frame and sweep loaded.
            int const before = first_load.count();
            // The load count was read before this enable, so a load that finishes before the wait
            // begins is still seen.
            start = Clock::now();
            auto shown = cua_overlay::set_cua_takeover_overlay(*app, true, first_id);
            // A failed enable skips the wait, so it does not cost 30 seconds.
            bool const loaded = shown && first_load.wait_beyond(before);
            double const first_frame = ms_since(start);
            (void)cua_overlay::set_cua_takeover_overlay(*app, false, std::nullopt);
            if (!loaded)
                failures.push_back("the overlay's first load was not seen");
            if (round == 0)
                continue; // the first round warms the web process up
            overlay_ms.push_back(overlay_round);
            floor_ms.push_back(floor_round);
            first_frame_ms.push_back(first_frame);
        }
    };

    platform::ShellBuilder builder;
    // Answers every command from a page with null, so no page is left waiting for a reply.
    builder.commands = [](platform::IncomingCommand, platform::Responder responder) { responder.ok(nullptr); };
    builder.page_load = [&](platform::PageLoad const& load) {
        if (load.event != platform::PageLoadEvent::Finished)
            return;
        // Overlay loads wake the waiting worker, while the main page's first load starts it. The
        // joinable test keeps a reload from starting a second one: assigning to a thread that is
        // still joinable ends the program.
        if (load.window_label == cua_overlay::OVERLAY_LABEL)
            first_load.note();
        else if (load.window_label == "main" && !worker.joinable())
            worker = std::thread([&] {
                measure();
                // Ends the shell's run below, once all rounds are done or the monitors could not
                // be listed.
                app->exit(0);
            });
    };
    builder.setup = [&](platform::Shell& shell) -> std::expected<void, std::string> {
        app->attach(shell);
        return {};
    };
    platform::ShellContext context;
    context.app_name = "Overlay Bench";
    context.version = "1";
    context.windows.push_back({ .label = "main", .page = "index.html", .title = "main", .width = 640, .height = 480 });
    // Serves the same small page whatever path is asked for.
    context.assets = [](std::string_view) {
        return platform::SchemeResponse { 200, "text/html", "<!DOCTYPE html><html><body>main</body></html>", {} };
    };
    context.page_api_scripts = platform::page_api_scripts();
    auto built = platform::Shell::build(std::move(builder), std::move(context));
    if (!built) {
        std::fprintf(stderr, "the shell was not built: %s\n", built.error().c_str());
        return 1;
    }
    // Blocks in the main loop, where the worker's posted steps are carried out, until the worker
    // asks for the exit.
    int const status = (*built)->run({});
    // The worker exists only if the main page finished loading. It must be joined before the lists
    // are read and before its destructor runs, which would end the program on a joinable thread.
    if (worker.joinable())
        worker.join();
    for (auto const& failure : failures)
        std::fprintf(stderr, "failed: %s\n", failure.c_str());
    if (status != 0 || !failures.empty() || overlay_ms.empty())
        return 1;

    double const overlay = median(overlay_ms);
    double const floor = median(floor_ms);
    std::printf("takeover overlay: enable, move to the other display, disable; median of %d rounds, %zu monitors listed\n",
        rounds, monitors_listed);
    std::printf("  overlay %.2f ms a round, floor (bare GTK window, same flags) %.2f ms a round\n", overlay, floor);
    // Rounds per second are the inverse of the times, so the ratio is floor time over overlay
    // time: 8 ms against 10 ms gives 0.80.
    std::printf("  ratio (rounds/s, overlay to floor) %.2f (aim 0.8 or more)\n", overlay > 0 ? floor / overlay : 0.0);
    std::printf("  enable to the overlay's first page load: median %.2f ms\n", median(first_frame_ms));
    return 0;
}
