/*
 * Starts a screenshot session, moves it to another monitor, narrows it to one window, or cancels
 * it. A capture passes through the blocking pool twice, first to grab the pixels and then to write
 * its files; the result goes into the manager's active slot, and for whole monitors into the
 * cache, before an overlay shows it. Start, switch and window capture exclude each other through
 * the manager's operation flag, while cancel does not take it. Windows that would appear in the
 * picture are hidden first, and failures after that bring back an overlay or the main window.
 */
#include "screenshot_capture/session_commands.h"

#include "shell_handle/app_handle.h"
#include "runtime/blocking_pool.h"
#include "screenshot_capture/overlay_windows.h"
#include "screenshot_capture/screenshot_trace.h"

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace screenshot_capture {

namespace {

using SessionClock = std::chrono::steady_clock;

// Waits between hiding a window and grabbing the screen. Without them the compositor may still be
// showing the window, which would then be part of the picture.
constexpr auto MAIN_HIDE_SETTLE = std::chrono::milliseconds(120);
constexpr auto OVERLAY_HIDE_SETTLE = std::chrono::milliseconds(80);


// Whole milliseconds, rounded down, from a steady clock that changes to the system time do not
// disturb.
std::string elapsed_ms(SessionClock::time_point since)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(SessionClock::now() - since).count());
}

std::string worker_failed(std::string_view what, runtime::JoinError error)
{
    return std::string(what) + " worker failed: " + std::string(runtime::join_error_text(error));
}

// The right and bottom edges are outside: a monitor at x 1920 with width 1920 holds 3839 but not
// 3840, so a point on the seam of two neighbours belongs to one of them only.
bool contains_point(ScreenshotMonitor const& monitor, std::int32_t x, std::int32_t y)
{
    auto end = [](std::int32_t start, std::uint32_t extent) {
        // Added in 64 bits, because start plus extent can exceed 32 bits. A start of 2147483000
        // with extent 1920 is capped at 2147483647 and does not wrap to a negative end.
        return std::min<std::int64_t>(std::int64_t(start) + extent, std::numeric_limits<std::int32_t>::max());
    };
    return monitor.x <= x && x < end(monitor.x, monitor.width) && monitor.y <= y && y < end(monitor.y, monitor.height);
}

// The first capture whose own monitor holds the cursor, else the first.
ActiveCapture const& initial_active(std::vector<ActiveCapture> const& captures, std::int32_t x, std::int32_t y)
{
    for (auto const& capture : captures) {
        // Each capture carries a list of monitors, so its own has to be found by id before the
        // cursor can be tested against it.
        auto const own = std::ranges::find(capture.monitors, capture.monitor_id, &ScreenshotMonitor::id);
        if (own != capture.monitors.end() && contains_point(*own, x, y))
            return capture;
    }
    // Needs at least one capture; capture_every_monitor answers an error rather than an empty
    // list.
    return captures.front();
}

// Steps 7 to 9 of a start: every monitor captured and written in parallel,
// collected in the facility's order.
std::expected<std::vector<ActiveCapture>, std::string> capture_every_monitor(
    ScreenshotSession const& session, std::int32_t cursor_x, std::int32_t cursor_y)
{
    auto& pool = runtime::blocking_pool();
    // The tasks hold this facility by reference, so each one that uses it is joined before the
    // function returns.
    platform::ScreenCapture& facility = session.facility;
    auto ids = pool.spawn([&facility] { return list_monitor_ids_blocking(facility); }).join();
    if (!ids)
        return std::unexpected(worker_failed("Display list", ids.error()));
    if (!*ids)
        return std::unexpected(std::move(*ids).error());

    std::vector<runtime::JoinHandle<std::expected<CapturedFrame, std::string>>> captures;
    for (auto const& id : **ids) {
        captures.push_back(pool.spawn([&facility, id, cursor_x, cursor_y] {
            return capture_monitor(facility, std::string_view(id), cursor_x, cursor_y);
        }));
    }
    std::optional<std::string> failure;
    std::vector<CapturedFrame> frames;
    for (auto& handle : captures) {
        auto frame = handle.join();
        // Tested only after the join, so a failure does not leave later workers running with the
        // facility. The first failure in the facility's order is the one reported.
        if (failure)
            continue;
        if (!frame)
            failure = worker_failed("Screenshot", frame.error());
        else if (!*frame)
            failure = std::move(*frame).error();
        else
            frames.push_back(std::move(**frame));
    }
    // Nothing has been written yet, so there are no files to remove.
    if (failure)
        return std::unexpected(std::move(*failure));

    std::vector<runtime::JoinHandle<std::expected<ActiveCapture, std::string>>> writes;
    for (auto& frame : frames) {
        auto placement = resolve_overlay_placement(session.app, frame.monitor_bounds);
        if (!placement)
            return std::unexpected(std::move(placement).error());
        // The task owns its frame and copies of the placement and file settings, so it does not
        // depend on this loop's variables. The placement is worked out here, on the calling
        // thread.
        writes.push_back(pool.spawn([frame = std::move(frame), placement = *placement, files = session.capture_files] {
            return write_capture_files(frame, placement, files);
        }));
    }
    std::vector<ActiveCapture> written;
    for (auto& handle : writes) {
        auto capture = handle.join();
        // Two layers again: the outer one fails when the worker did, the inner one when the
        // writing did.
        if (capture && *capture)
            written.push_back(std::move(**capture));
        else if (!failure)
            failure = capture ? std::move(*capture).error() : worker_failed("Screenshot preview", capture.error());
    }
    // All monitors or none: the caller gets only the error and could not find the files that were
    // written, so they are deleted here.
    if (failure) {
        for (auto const& capture : written)
            cleanup_capture(capture, *session.capture_files.fs);
        return std::unexpected(std::move(*failure));
    }
    // Reached when the facility lists no displays, since the loops above then have nothing to do.
    if (written.empty())
        return std::unexpected(std::string(NO_DISPLAY));
    return written;
}

// A monitor's fresh capture for a switch: captured, placed and written.
std::expected<ActiveCapture, std::string> capture_one_monitor(
    ScreenshotSession const& session, std::string_view monitor_id, std::int32_t cursor_x, std::int32_t cursor_y)
{
    auto& pool = runtime::blocking_pool();
    platform::ScreenCapture& facility = session.facility;
    // The id is copied into a string for the worker. Each join is checked for a failed worker
    // first and then for a failed capture, and the next stage starts only after both.
    auto frame = pool.spawn([&facility, id = std::string(monitor_id), cursor_x, cursor_y] {
                         return capture_monitor(facility, std::string_view(id), cursor_x, cursor_y);
                     }).join();
    if (!frame)
        return std::unexpected(worker_failed("Screenshot", frame.error()));
    if (!*frame)
        return std::unexpected(std::move(*frame).error());
    auto placement = resolve_overlay_placement(session.app, (*frame)->monitor_bounds);
    if (!placement)
        return std::unexpected(std::move(placement).error());
    auto written = pool.spawn([frame = std::move(**frame), placement = *placement, files = session.capture_files] {
                           return write_capture_files(frame, placement, files);
                       }).join();
    if (!written)
        return std::unexpected(worker_failed("Screenshot preview", written.error()));
    return std::move(*written);
}

// The active slot emptied without deleting what it held.
void drop_active(ScreenshotCaptureManager& manager)
{
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the capture is freed with the mutex already released.
    std::shared_ptr<ActiveCapture const> dropped;
    std::lock_guard lock(manager.active_mutex);
    dropped = std::exchange(manager.active, nullptr);
}

// A new active capture whose overlay cannot be shown: its files go, the
// slot is emptied (a cache entry naming it stays), main comes back.
std::string overlay_failed(ScreenshotSession const& session, ActiveCapture const& capture, std::string message)
{
    // The capture must be the caller's own copy and not a reference into the active slot, which is
    // emptied next.
    cleanup_capture(capture, *session.manager.fs);
    drop_active(session.manager);
    restore_main_window(session.app);
    emit_error(session.app, message);
    return message;
}

// Everything of a start that failed after its flag was taken.
std::string start_failed(ScreenshotSession const& session, std::string_view event, std::string message)
{
    // Answers the message it was given, so a caller can report the failure and return it in one
    // expression.
    screenshot_trace_warn(event, message);
    restore_main_window(session.app);
    emit_error(session.app, message);
    return message;
}

// Runs a start in a fixed order: flag, clean-up, permission, cursor, hiding main, capture, cache,
// active slot, overlays, Escape. With a session already active it does none of the capturing and
// only shows the existing overlays again, without taking the flag.
std::expected<void, std::string> begin_screenshot_capture(ScreenshotSession const& session, std::optional<bool> hide_main)
{
    auto const started = SessionClock::now();
    app::AppHandle& app = session.app;
    ScreenshotCaptureManager& manager = session.manager;
    screenshot_trace("capture.requested", "screenshot capture requested");

    if (auto active = active_capture(manager)) {
        screenshot_trace("capture.reuse_active", "session=" + active->session_id + " overlay already has an active capture");
        if (auto shown = show_all_cached_overlays(app, manager); !shown)
            return shown;
        register_escape_shortcut(app, manager);
        return {};
    }

    // The flag comes before the clean-up: a start refused as busy must not
    // empty the cache another start is filling.
    if (!try_begin_operation(manager))
        return std::unexpected(std::string(BUSY));
    // Lives until the function returns, so the early exits below go through it as well.
    OperationRelease const release(manager);
    cleanup_all_captures(manager);

    screenshot_trace("permission.check_started", "checking screen capture permission");
    if (!session.facility.can_read_screen()) {
        restore_main_window(app);
        // A refusal counts only if a second probe, made with the main window back, agrees. If that
        // probe succeeds the start carries on, and main is hidden again below when asked for.
        if (!session.facility.can_read_screen()) {
            screenshot_trace_warn("permission.denied", PERMISSION_MESSAGE);
            emit_error(app, PERMISSION_MESSAGE);
            return std::unexpected(std::string(PERMISSION_MESSAGE));
        }
    }
    screenshot_trace("permission.allowed", "screen capture permission is available");

    // Read before the main window is hidden and the wait begins, so the monitor is chosen by where
    // the cursor was at the request and not some 120 ms later.
    auto const [cursor_x, cursor_y] = cursor_for_capture(app);
    screenshot_trace("capture.cursor_resolved", "cursor_x=" + std::to_string(cursor_x) + " cursor_y=" + std::to_string(cursor_y));

    // No value means hide; only an explicit false keeps the main window on screen.
    if (hide_main.value_or(true)) {
        if (auto hidden = hide_main_window(app); !hidden)
            return std::unexpected(start_failed(session, "main.hide_failed", std::move(hidden).error()));
        screenshot_trace("main.hide_settling",
            "waiting_ms=" + std::to_string(MAIN_HIDE_SETTLE.count()) + " for compositor to remove main window before capture");
        std::this_thread::sleep_for(MAIN_HIDE_SETTLE);
    } else {
        screenshot_trace("main.visibility_preserved", "main window remains visible for shortcut capture");
    }

    screenshot_trace("capture.worker_started", "capturing every monitor in parallel");
    auto captures = capture_every_monitor(session, cursor_x, cursor_y);
    if (!captures)
        return std::unexpected(start_failed(session, "capture.worker_failed", std::move(captures).error()));
    screenshot_trace("capture.worker_completed",
        "captured_monitors=" + std::to_string(captures->size()) + " elapsed_ms=" + elapsed_ms(started));

    // The overlays are shown from the cache, so it has to hold each monitor before
    // show_all_cached_overlays runs.
    for (auto const& capture : *captures)
        cache_monitor_capture(manager, capture);
    // Here the cache is filled but no capture is active yet. A second start at this moment does
    // not take the reuse path above, and only the flag keeps it from clearing the cache.
    if (session.reached)
        session.reached("captures_cached");

    // Refers into captures, which stays alive and unchanged to the end of the function.
    ActiveCapture const& chosen = initial_active(*captures, cursor_x, cursor_y);
    std::string const session_id = chosen.session_id;
    replace_active(manager, chosen);
    screenshot_trace("capture.state_ready", "session=" + session_id + " capture state stored");

    // Some overlays may already be open and each monitor has files by now, so the whole session is
    // undone, not just the chosen capture.
    if (auto shown = show_all_cached_overlays(app, manager); !shown) {
        screenshot_trace_warn("overlay.show_failed", shown.error());
        close_overlays(app);
        cleanup_all_captures(manager);
        restore_main_window(app);
        emit_error(app, shown.error());
        return shown;
    }
    // Registered only once the overlays are up, so a start that failed on the way has no shortcut
    // to take back.
    register_escape_shortcut(app, manager);
    screenshot_trace("capture.ready", "session=" + session_id + " overlay ready elapsed_ms=" + elapsed_ms(started));
    return {};
}

} // namespace

std::expected<void, ScreenshotCaptureFailure> start_screenshot_capture(
    ScreenshotSession const& session, std::optional<bool> hide_main_window)
{
    auto begun = begin_screenshot_capture(session, hide_main_window);
    if (begun)
        return {};
    ScreenshotCaptureFailure failure = capture_failure(std::move(begun).error());
    // The code comes from the error text. For a missing permission the main window is brought back
    // once more as the last step, after the error event has gone out.
    if (failure.code == PERMISSION_REQUIRED_CODE)
        restore_main_window(session.app);
    return std::unexpected(std::move(failure));
}

std::expected<ScreenshotCaptureMetadata, std::string> switch_screenshot_monitor(
    ScreenshotSession const& session, std::string_view monitor_id)
{
    app::AppHandle& app = session.app;
    ScreenshotCaptureManager& manager = session.manager;
    if (!try_begin_operation(manager))
        return std::unexpected(std::string(BUSY));
    OperationRelease const release(manager);

    // Kept for the whole switch, because a failed capture has to bring this one's overlay back.
    auto previous = active_capture(manager);
    if (!previous)
        return std::unexpected(std::move(previous).error());
    screenshot_trace("monitor_switch.requested",
        "from_monitor=" + previous->monitor_id + " to_monitor=" + std::string(monitor_id));

    // A monitor already captured in this session is shown from the cache: no overlay is hidden,
    // nothing is waited for, and the picture is the one taken earlier.
    if (auto cached = cached_monitor_capture(manager, monitor_id)) {
        ScreenshotCaptureMetadata metadata = cached->metadata();
        replace_active(manager, *cached);
        if (auto shown = show_all_cached_overlays(app, manager); !shown)
            return std::unexpected(std::move(shown).error());
        screenshot_trace("monitor_switch.cache_hit", "monitor=" + std::string(monitor_id) + " session=" + metadata.session_id);
        return metadata;
    }

    auto const started = SessionClock::now();
    auto const [cursor_x, cursor_y] = cursor_for_capture(app);
    // The overlays cover the screen that is about to be captured, so they must be gone before the
    // pixels are read.
    hide_overlays(app);
    std::this_thread::sleep_for(OVERLAY_HIDE_SETTLE);
    auto fresh = capture_one_monitor(session, monitor_id, cursor_x, cursor_y);
    // Neither the cache nor the active slot has been touched yet, so the previous capture is still
    // the current one and can be shown again.
    if (!fresh)
        return std::unexpected(restore_previous_overlay_or_main(app, manager, *previous, fresh.error()));

    cache_monitor_capture(manager, *fresh);
    replace_active(manager, *fresh);
    screenshot_trace("monitor_switch.completed",
        "monitor=" + fresh->monitor_id + " session=" + fresh->session_id + " elapsed_ms=" + elapsed_ms(started));
    // From here the previous capture is no longer active, so a failure ends with the main window
    // and not with the old overlay.
    if (auto shown = show_overlay(app, *fresh); !shown)
        return std::unexpected(overlay_failed(session, *fresh, std::move(shown).error()));
    return fresh->metadata();
}

std::expected<ScreenshotCaptureMetadata, std::string> capture_screenshot_window(
    ScreenshotSession const& session, std::string_view window_id, std::optional<std::string_view> monitor_id)
{
    app::AppHandle& app = session.app;
    ScreenshotCaptureManager& manager = session.manager;
    if (!try_begin_operation(manager))
        return std::unexpected(std::string(BUSY));
    OperationRelease const release(manager);

    auto base = capture_for_monitor(manager, monitor_id);
    if (!base)
        return std::unexpected(std::move(base).error());
    hide_overlays(app);
    std::this_thread::sleep_for(OVERLAY_HIDE_SETTLE);

    // Called on the spot, so that its different failures arrive as one value and the hidden
    // overlays are restored in a single place below.
    auto window = [&]() -> std::expected<ActiveCapture, std::string> {
        auto const own = std::ranges::find(base->monitors, base->monitor_id, &ScreenshotMonitor::id);
        // Without the monitor's own entry there are no bounds to give the window capture.
        if (own == base->monitors.end())
            return std::unexpected(std::string(DISPLAY_GONE));
        auto& pool = runtime::blocking_pool();
        platform::ScreenCapture& facility = session.facility;
        MonitorBounds const bounds { own->x, own->y, own->width, own->height };
        auto frame = pool.spawn([&facility, id = std::string(window_id), monitors = base->monitors,
                                    monitor = base->monitor_id, bounds] {
                             return capture_window_blocking(facility, id, monitors, monitor, bounds);
                         }).join();
        if (!frame)
            return std::unexpected(worker_failed("Window capture", frame.error()));
        if (!*frame)
            return std::unexpected(std::move(*frame).error());
        // The placement is taken over from the base capture, so the window's picture is shown
        // where that monitor's overlay was.
        auto written = pool.spawn([frame = std::move(**frame), placement = base->overlay_placement,
                                      files = session.capture_files] { return write_capture_files(frame, placement, files); })
                           .join();
        if (!written)
            return std::unexpected(worker_failed("Screenshot preview", written.error()));
        return std::move(*written);
    }();
    if (!window)
        return std::unexpected(restore_previous_overlay_or_main(app, manager, *base, window.error()));

    // Only the active slot changes. Unlike a switch, this adds nothing to the cache, which is
    // looked up by monitor and would otherwise answer a later switch with a window's picture.
    replace_active(manager, *window);
    if (auto shown = show_overlay(app, *window); !shown)
        return std::unexpected(overlay_failed(session, *window, std::move(shown).error()));
    return window->metadata();
}

// Does not take the operation flag, so it is not refused as busy while another command is running.
std::expected<void, std::string> cancel_screenshot_capture_session(app::AppHandle& app, ScreenshotCaptureManager& manager)
{
    // Cancelling with nothing active is a success and sends no events, so a repeated cancel does
    // not tell main twice.
    if (!has_screenshot_capture(manager)) {
        screenshot_trace("capture.cancel_noop", "no active screenshot capture to cancel");
        return {};
    }
    cleanup_all_captures(manager);
    unregister_escape_shortcut(app, manager);
    close_overlays(app);
    // Main is back before it hears of the end, first as cancelled and then as settled. The results
    // of both sends are dropped, so an event that cannot be delivered does not turn the cancel
    // into a failure.
    restore_main_window(app);
    (void)app.emit_to("main", CAPTURE_CANCELLED_EVENT, nullptr);
    (void)app.emit_to("main", CAPTURE_SETTLED_EVENT, nlohmann::json { { "reason", "cancelled" } });
    return {};
}

} // namespace screenshot_capture
