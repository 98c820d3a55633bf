#pragma once

// What command bodies ask of the running application and its tray. The
// desktop shell implements both on the main thread; the headless harness has
// no windows and no tray.

#include <expected>
#include <string>
#include <string_view>

namespace app {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Turns the main window's shadow on and recomputes it from the window's
    // shape. No window labelled "main": success, nothing done.
    virtual std::expected<void, std::string> refresh_main_window_shadow() = 0;
};

// The tray icon as the badge command changes it; the shell's tray state
// provides it, and without one the badge command does nothing.
class TrayState {
public:
    virtual ~TrayState() = default;

    virtual std::expected<void, std::string> set_tooltip(std::string_view tooltip) = 0;
    // The text beside the icon; empty removes it.
    virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
};

} // namespace app
