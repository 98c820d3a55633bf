/*
 * Shows, hides and closes the screenshot overlays and takes the main window out of view and back.
 * resolve_overlay_placement turns a captured display's bounds into the shell's rectangle for that
 * monitor, and show_overlay uses the rectangle stored in the capture. Each monitor id maps to one
 * window label, through which a later show finds and reuses the window. Showing the cached
 * captures and recovering the previous overlay both go through show_overlay. It waits for the main
 * thread to raise the window's level, so that thread must be free to answer.
 */
#include "screenshot_capture/overlay_windows.h"

#include "shell_handle/app_handle.h"
#include "screenshot_capture/screenshot_trace.h"

#include <cmath>
#include <cstdlib>
#include <charconv>
#include <future>
#include <limits>
#include <memory>

namespace screenshot_capture {

namespace {

constexpr std::string_view MAIN_WINDOW = "main";

std::int64_t rounded(double value)
{
    return static_cast<std::int64_t>(std::round(value));
}

// Falls back to 1 when the list fails, no monitor is primary or the scale is not positive, so
// callers can divide by the result.
double primary_scale(app::AppHandle& app)
{
    auto monitors = app.monitors();
    if (!monitors)
        return 1.0;
    for (auto const& monitor : *monitors) {
        if (monitor.primary)
            return monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    }
    return 1.0;
}

// Adds up the differences in x, y, width and height in logical units; 0 is an exact match.
// Positions are divided by the primary monitor's scale, sizes by the monitor's own. With both
// scales 2, a monitor at x = 3840 and 3840 × 2160 matches bounds of x = 1920 and 1920 × 1080.
std::uint64_t distance(app::AppHandle& app, app::ShellMonitor const& monitor, MonitorBounds bounds)
{
    double const position_scale = primary_scale(app);
    double const own_scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    auto gap = [](std::int64_t a, std::int64_t b) { return static_cast<std::uint64_t>(std::llabs(a - b)); };
    return gap(rounded(monitor.x / position_scale), bounds.x) + gap(rounded(monitor.y / position_scale), bounds.y)
        + gap(rounded(monitor.width / own_scale), bounds.width) + gap(rounded(monitor.height / own_scale), bounds.height);
}

// The shortest text that reads back as the same number ("2", "1.5").
std::string decimal(double value)
{
    // Enough for the shortest form of any double, which takes at most 24 characters, so the
    // conversion cannot run out of room.
    char text[32];
    auto const end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

bool is_overlay(std::string_view label)
{
    return label.starts_with(OVERLAY_LABEL_PREFIX);
}

} // namespace

std::string overlay_label(std::string_view monitor_id)
{
    return std::string(OVERLAY_LABEL_PREFIX) + "_" + std::string(monitor_id);
}

std::string overlay_url(std::string_view monitor_id)
{
    return "index.html?orvex-window=screenshot-capture&monitor-id=" + std::string(monitor_id);
}

std::expected<std::int64_t, std::string> set_screenshot_overlay_window_level_on_main_thread(
    app::AppHandle& app, std::string_view label)
{
    auto level = app.raise_window_level(label);
    if (!level)
        return std::unexpected("get screenshot overlay NSWindow failed: " + level.error());
    return *level;
}

// Blocks until the main thread has run the closure or dropped it.
std::expected<std::int64_t, std::string> set_screenshot_overlay_window_level(app::AppHandle& app, std::string_view label)
{
    // The closure owns the only promise: a closure dropped unrun breaks it.
    auto reply = std::make_shared<std::promise<std::expected<std::int64_t, std::string>>>();
    // Taken before the closure is built, because reply is moved into it and is empty here
    // afterwards.
    auto answer = reply->get_future();
    // The label is copied, while app is held by reference; waiting for the answer below keeps that
    // reference valid while the closure runs.
    auto posted = app.post_to_main([&app, label = std::string(label), reply = std::move(reply)] {
        reply->set_value(set_screenshot_overlay_window_level_on_main_thread(app, label));
    });
    if (!posted)
        return std::unexpected("schedule screenshot overlay window level update failed: " + posted.error());
    try {
        return answer.get();
    } catch (std::future_error const&) {
        // Reached when the closure is destroyed without running: the broken promise ends the wait
        // with an error instead of leaving the caller blocked.
        return std::unexpected(std::string("screenshot overlay window level update was cancelled"));
    }
}

std::expected<void, std::string> show_overlay(app::AppHandle& app, ActiveCapture const& capture)
{
    OverlayPlacement const& placement = capture.overlay_placement;
    std::string const label = overlay_label(capture.monitor_id);
    screenshot_trace("overlay.show_requested",
        "label=" + label + " x=" + std::to_string(placement.x) + " y=" + std::to_string(placement.y)
            + " width=" + std::to_string(placement.width) + " height=" + std::to_string(placement.height)
            + " scale=" + decimal(placement.scale_factor));

    auto const labels = app.window_labels();
    if (std::ranges::find(labels, label) != labels.end()) {
        screenshot_trace("overlay.reuse", "reusing existing screenshot overlay window");
    } else {
        screenshot_trace("overlay.create_started", "creating screenshot overlay webview");
        // The new window is described in logical units, so a placement 3840 wide at scale 2 asks
        // for 1920. A scale that is not positive counts as 1 to avoid a bad division.
        double const scale = placement.scale_factor > 0 ? placement.scale_factor : 1.0;
        app::WebviewWindowSpec const spec {
            .label = label,
            .url = overlay_url(capture.monitor_id),
            .title = std::string(OVERLAY_TITLE),
            .x = placement.x / scale,
            .y = placement.y / scale,
            .width = placement.width / scale,
            .height = placement.height / scale,
            .borderless = true,
            .resizable = false,
            .visible = false,
            .always_on_top = true,
            .focused = true,
            .shadow = false,
            .transparent = false,
        };
        if (auto created = app.create_window(spec); !created)
            return std::unexpected("create screenshot overlay failed: " + created.error());
        screenshot_trace("overlay.create_completed", "screenshot overlay webview created");
    }

    // Comes before showing, so a new window, created invisible, first appears already raised and
    // in place. A failure from here on leaves the window open, and the next call reuses it.
    auto level = set_screenshot_overlay_window_level(app, label);
    if (!level)
        return std::unexpected(std::move(level).error());
    screenshot_trace("overlay.level_elevated", "macos_window_level=" + std::to_string(*level));

    // Position and size are set again from the undivided placement, for new and reused windows
    // alike; a reused one may still have the rectangle of an earlier capture.
    if (auto placed = app.set_window_position(label, placement.x, placement.y); !placed)
        return std::unexpected("position screenshot overlay failed: " + placed.error());
    if (auto sized = app.set_window_size(label, placement.width, placement.height); !sized)
        return std::unexpected("resize screenshot overlay failed: " + sized.error());
    if (!app.show_window(label))
        return std::unexpected("show screenshot overlay failed: no window labelled " + label);
    if (!app.focus_window(label))
        return std::unexpected("focus screenshot overlay failed: no window labelled " + label);
    screenshot_trace("overlay.visible", "screenshot overlay shown and focused");
    return {};
}

std::expected<void, std::string> show_all_cached_overlays(app::AppHandle& app, ScreenshotCaptureManager& manager)
{
    // Copies the shared pointers so that the lock is released before any overlay is shown.
    // show_overlay waits for the main thread, and holding the mutex meanwhile could block that
    // thread if it needed the cache. The copies also keep the captures alive if the cache is
    // emptied.
    std::vector<std::shared_ptr<ActiveCapture const>> captures;
    {
        std::lock_guard lock(manager.monitor_cache_mutex);
        for (auto const& [id, capture] : manager.monitor_cache)
            captures.push_back(capture);
    }
    for (auto const& capture : captures) {
        // Stops at the first failure; overlays already shown stay up. An empty cache counts as
        // success.
        if (auto shown = show_overlay(app, *capture); !shown)
            return shown;
    }
    return {};
}

// Returns the text to report for the original failure. If the previous overlay comes back, that is
// the message unchanged, and no event is sent. Otherwise the captures are dropped, the main window
// returns and the combined text is also emitted.
std::string restore_previous_overlay_or_main(app::AppHandle& app, ScreenshotCaptureManager& manager,
    ActiveCapture const& previous, std::string const& message)
{
    auto shown = show_overlay(app, previous);
    if (shown)
        return message;
    cleanup_all_captures(manager);
    restore_main_window(app);
    std::string const combined = message + "; screenshot overlay recovery failed: " + shown.error();
    emit_error(app, combined);
    return combined;
}

void hide_overlays(app::AppHandle& app)
{
    // Goes by label prefix and so reaches the overlays of all monitors. Results are ignored, so a
    // window that has already gone does not keep the rest on screen.
    for (auto const& label : app.window_labels()) {
        if (is_overlay(label))
            (void)app.hide_window(label);
    }
}

// Unlike after hide_overlays, the windows are not there to reuse, and the next show_overlay
// creates them again.
void close_overlays(app::AppHandle& app)
{
    for (auto const& label : app.window_labels()) {
        if (is_overlay(label))
            (void)app.close_window(label);
    }
}

std::expected<void, std::string> hide_main_window(app::AppHandle& app)
{
    auto const labels = app.window_labels();
    // A missing main window is an error here, whereas restore_main_window simply returns.
    if (std::ranges::find(labels, MAIN_WINDOW) == labels.end())
        return std::unexpected(std::string("Orvex main window was not found before screenshot capture."));
    if (!app.hide_window(MAIN_WINDOW))
        return std::unexpected(std::string("hide Orvex main window before screenshot capture failed: no window labelled main"));
    screenshot_trace("main.hidden", "main window hidden before capture");
    return {};
}

void restore_main_window(app::AppHandle& app)
{
    auto const labels = app.window_labels();
    if (std::ranges::find(labels, MAIN_WINDOW) == labels.end())
        return;
    (void)app.unminimize_window(MAIN_WINDOW);
    (void)app.show_window(MAIN_WINDOW);
    (void)app.focus_window(MAIN_WINDOW);
    screenshot_trace("main.restored", "main window shown and focused");
}

std::expected<OverlayPlacement, std::string> resolve_overlay_placement(app::AppHandle& app, MonitorBounds bounds)
{
    auto monitors = app.monitors();
    if (!monitors)
        return std::unexpected("list displays failed: " + monitors.error());
    if (monitors->empty())
        return std::unexpected(std::string("No display is available for the screenshot overlay."));
    app::ShellMonitor const* best = nullptr;
    std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
    for (auto const& monitor : *monitors) {
        std::uint64_t const d = distance(app, monitor, bounds);
        // The strict comparison keeps the first of equally near monitors. There is no upper limit
        // on the distance, so a non-empty list yields a monitor even when none matches well.
        if (!best || d < best_distance) {
            best = &monitor;
            best_distance = d;
        }
    }
    // Copies the monitor's own values, since best points into the local list. The scale is passed
    // on as reported; show_overlay handles one that is not positive.
    return OverlayPlacement { best->scale_factor, best->x, best->y, best->width, best->height };
}

} // namespace screenshot_capture
