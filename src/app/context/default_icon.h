#pragma once

// The default window icon, compiled in as the PNG the desktop entry names
// (512 x 512): its pixels are decoded only while a window or the tray needs
// them, rather than held resident for the whole process.

#include <cstdint>
#include <span>

namespace app_context {

struct WindowIcon {
    std::span<std::uint8_t const> png;
};

WindowIcon default_window_icon();

} // namespace app_context
