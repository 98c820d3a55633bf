#pragma once

// The screenshot flow's state for the whole run: the capture the overlays
// work on, one capture per monitor of the current session, and the flag that
// lets one capturing or finishing operation run at a time. The two locks are
// never held together.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace screenshot_capture {

// One captured monitor or window, made by the capture step.
struct ActiveCapture;

struct ScreenshotCaptureManager {
    std::mutex monitor_cache_mutex;
    std::map<std::string, std::shared_ptr<ActiveCapture const>> monitor_cache;
    std::mutex active_mutex;
    std::shared_ptr<ActiveCapture const> active;
    // Taken by compare-and-swap from false to true.
    std::atomic<bool> operation_in_progress = false;
};

} // namespace screenshot_capture
