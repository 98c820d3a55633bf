#pragma once

// The screenshot flow's state for the whole run: the capture the overlays
// work on, one capture per monitor of the current session, the flag that
// lets one capturing or finishing operation run at a time, and whether this
// module holds the shared Escape shortcut.
//
// Thread-safety: every operation may be called from any thread. The two
// locks guard one copy, map operation or scan each and are never held
// together (`active` is always released before `monitor_cache` is taken);
// files are deleted with no lock held. The mutexes do not poison, so the
// operations have no lock failure to answer.

#include "fs/fs.h"
#include "screenshot_capture/capture_records.h"

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app {
class AppHandle;
}

namespace screenshot_capture {

inline constexpr std::string_view NO_ACTIVE_CAPTURE = "No screenshot capture is active.";
inline constexpr std::string_view BUSY = "A screenshot operation is already in progress.";
inline constexpr std::string_view ESCAPE_SHORTCUT = "Escape";

struct ScreenshotCaptureManager {
    std::mutex monitor_cache_mutex;
    std::map<std::string, std::shared_ptr<ActiveCapture const>> monitor_cache;
    std::mutex active_mutex;
    std::shared_ptr<ActiveCapture const> active;
    // Taken by compare-and-swap from false to true (acquire-release),
    // released by a release store of false.
    std::atomic<bool> operation_in_progress = false;
    // True while this module holds its registration of "Escape".
    std::atomic<bool> escape_registered = false;
    // Where the captures' files are deleted.
    file_io::Fs* fs = &file_io::default_fs();
};

// The active capture, or NO_ACTIVE_CAPTURE.
std::expected<ActiveCapture, std::string> active_capture(ScreenshotCaptureManager& manager);

// Makes `capture` active. The previous one's files are deleted unless a
// cache entry names its source path.
void replace_active(ScreenshotCaptureManager& manager, ActiveCapture capture);

// Caches `capture` under its monitor id; a replaced entry's files are
// deleted whether or not the active slot still names them.
void cache_monitor_capture(ScreenshotCaptureManager& manager, ActiveCapture capture);

std::optional<ActiveCapture> cached_monitor_capture(ScreenshotCaptureManager& manager, std::string_view monitor_id);

// Empties the active slot and the cache, then deletes each distinct source
// path's files once: the active capture's first, then the entries' in the
// map's order.
void cleanup_all_captures(ScreenshotCaptureManager& manager);

// True when a capture is active or the cache holds one.
bool has_screenshot_capture(ScreenshotCaptureManager& manager);

// Without an id, the active capture. With one: the active capture when it
// is a window capture of that monitor, else that monitor's cache entry, else
// "No screenshot capture is available for display <id>.".
std::expected<ActiveCapture, std::string> capture_for_monitor(
    ScreenshotCaptureManager& manager, std::optional<std::string_view> monitor_id);

// Takes the operation flag; false when another operation holds it.
bool try_begin_operation(ScreenshotCaptureManager& manager);
void end_operation(ScreenshotCaptureManager& manager);

// Releases a taken operation flag on every exit of the scope that took it.
class OperationRelease {
public:
    explicit OperationRelease(ScreenshotCaptureManager& manager)
        : m_manager(manager)
    {
    }
    OperationRelease(OperationRelease const&) = delete;
    OperationRelease& operator=(OperationRelease const&) = delete;
    ~OperationRelease() { end_operation(m_manager); }

private:
    ScreenshotCaptureManager& m_manager;
};

// Registers "Escape" once for this module; a failure is logged, never
// answered.
void register_escape_shortcut(app::AppHandle& app, ScreenshotCaptureManager& manager);
// Releases only a registration this module made; otherwise logs that the
// shared shortcut is left alone.
void unregister_escape_shortcut(app::AppHandle& app, ScreenshotCaptureManager& manager);

} // namespace screenshot_capture
