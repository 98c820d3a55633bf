/*
 * Keeps the active capture and the per-monitor cache as shared immutable records and deletes
 * capture files when records leave them. Writers swap a pointer under its lock and clean up the
 * old record after unlocking, while readers hand out copies. Replacing the active capture consults
 * the cache, so a capture whose files must outlive its active turn has to be cached by then. Two
 * atomic flags stand apart from the records: one admits a single operation, the other remembers
 * who owns the Escape registration.
 */
#include "screenshot_capture/screenshot_capture_manager.h"

#include "shell_handle/app_handle.h"
#include "screenshot_capture/screenshot_trace.h"

#include <set>
#include <utility>
#include <vector>

namespace screenshot_capture {

std::expected<ActiveCapture, std::string> active_capture(ScreenshotCaptureManager& manager)
{
    // Only the pointer is copied under the lock. It keeps the record alive for the full copy
    // below, even if another thread replaces the active capture meanwhile.
    std::shared_ptr<ActiveCapture const> active;
    {
        std::lock_guard lock(manager.active_mutex);
        active = manager.active;
    }
    if (!active)
        return std::unexpected(std::string(NO_ACTIVE_CAPTURE));
    return *active;
}

void replace_active(ScreenshotCaptureManager& manager, ActiveCapture capture)
{
    std::shared_ptr<ActiveCapture const> previous;
    {
        std::lock_guard lock(manager.active_mutex);
        previous = std::exchange(manager.active, std::make_shared<ActiveCapture const>(std::move(capture)));
    }
    if (!previous)
        return;
    bool still_cached = false;
    {
        std::lock_guard lock(manager.monitor_cache_mutex);
        for (auto const& [id, entry] : manager.monitor_cache) {
            // Compares paths, not pointers, because the slot and the cache hold separate records
            // of the same capture. Every entry is scanned, whatever its monitor id.
            if (entry->source_path == previous->source_path) {
                still_cached = true;
                break;
            }
        }
    }
    if (!still_cached)
        cleanup_capture(*previous, *manager.fs);
}

void cache_monitor_capture(ScreenshotCaptureManager& manager, ActiveCapture capture)
{
    // Copied first, since `capture` is moved from in the statement that uses the key.
    std::string const key = capture.monitor_id;
    std::shared_ptr<ActiveCapture const> replaced;
    {
        std::lock_guard lock(manager.monitor_cache_mutex);
        // For a new monitor, operator[] inserts a null pointer, so the exchange gives back null
        // and nothing is cleaned up.
        replaced = std::exchange(manager.monitor_cache[key], std::make_shared<ActiveCapture const>(std::move(capture)));
    }
    if (replaced)
        cleanup_capture(*replaced, *manager.fs);
}

std::optional<ActiveCapture> cached_monitor_capture(ScreenshotCaptureManager& manager, std::string_view monitor_id)
{
    std::lock_guard lock(manager.monitor_cache_mutex);
    // The map's default comparison takes std::string keys only, hence the temporary string.
    auto it = manager.monitor_cache.find(std::string(monitor_id));
    if (it == manager.monitor_cache.end())
        return std::nullopt;
    return *it->second;
}

void cleanup_all_captures(ScreenshotCaptureManager& manager)
{
    std::shared_ptr<ActiveCapture const> active;
    {
        std::lock_guard lock(manager.active_mutex);
        active = std::exchange(manager.active, nullptr);
    }
    std::map<std::string, std::shared_ptr<ActiveCapture const>> drained;
    {
        std::lock_guard lock(manager.monitor_cache_mutex);
        drained = std::exchange(manager.monitor_cache, {});
    }
    std::vector<std::shared_ptr<ActiveCapture const>> captures;
    if (active)
        captures.push_back(std::move(active));
    for (auto& [id, entry] : drained)
        captures.push_back(std::move(entry));
    std::set<std::filesystem::path> deleted;
    for (auto const& capture : captures) {
        // insert().second is false for a path already seen. A capture that is both active and
        // cached yields two records with one source path, and only the first is cleaned up.
        if (deleted.insert(capture->source_path).second)
            cleanup_capture(*capture, *manager.fs);
    }
}

bool has_screenshot_capture(ScreenshotCaptureManager& manager)
{
    {
        std::lock_guard lock(manager.active_mutex);
        if (manager.active)
            return true;
    }
    std::lock_guard lock(manager.monitor_cache_mutex);
    return !manager.monitor_cache.empty();
}

std::expected<ActiveCapture, std::string> capture_for_monitor(
    ScreenshotCaptureManager& manager, std::optional<std::string_view> monitor_id)
{
    if (!monitor_id)
        return active_capture(manager);
    // A set window title is what marks a window capture here; the mode is not consulted. An active
    // region capture of the same monitor falls through to the cache entry.
    if (auto active = active_capture(manager); active && active->monitor_id == *monitor_id && active->selected_window_title)
        return *active;
    if (auto cached = cached_monitor_capture(manager, *monitor_id))
        return *std::move(cached);
    return std::unexpected("No screenshot capture is available for display " + std::string(*monitor_id) + ".");
}

bool try_begin_operation(ScreenshotCaptureManager& manager)
{
    bool expected = false;
    // The strong form cannot fail spuriously, so false really means the flag was held. Acquire
    // pairs with the release in end_operation, so the new holder sees what the previous one wrote.
    return manager.operation_in_progress.compare_exchange_strong(
        expected, true, std::memory_order_acq_rel, std::memory_order_acquire);
}

// Stores false without checking who holds the flag, so it may be called only after
// try_begin_operation returned true; otherwise it would release another operation's hold.
void end_operation(ScreenshotCaptureManager& manager)
{
    manager.operation_in_progress.store(false, std::memory_order_release);
}

void register_escape_shortcut(app::AppHandle& app, ScreenshotCaptureManager& manager)
{
    if (manager.escape_registered.load(std::memory_order_acquire))
        return;
    if (auto registered = app.register_global_shortcut(std::string(ESCAPE_SHORTCUT)); !registered) {
        screenshot_trace_warn("shortcut.escape_register_failed", "failed to register Escape shortcut: " + registered.error());
        return;
    }
    // Set only after success. After a failure the flag stays false, so a later call tries again
    // and unregistering leaves the shortcut alone.
    manager.escape_registered.store(true, std::memory_order_release);
    screenshot_trace("shortcut.escape_registered", "registered Escape shortcut");
}

void unregister_escape_shortcut(app::AppHandle& app, ScreenshotCaptureManager& manager)
{
    // Tests and clears in one step, so of two concurrent callers only one goes on to release. The
    // flag stays false even when the release below fails.
    if (!manager.escape_registered.exchange(false, std::memory_order_acq_rel)) {
        screenshot_trace("shortcut.escape_registration_preserved", "screenshot capture did not own the shared Escape shortcut");
        return;
    }
    if (auto released = app.unregister_global_shortcut(std::string(ESCAPE_SHORTCUT)); !released)
        screenshot_trace_warn("shortcut.escape_unregister_failed", "failed to unregister Escape shortcut: " + released.error());
}

} // namespace screenshot_capture
