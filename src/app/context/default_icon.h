#pragma once

// The default window icon, compiled in: 512 x 512 straight-alpha RGBA, rows
// top to bottom, referenced in place.

#include <cstdint>
#include <span>

namespace app_context {

struct WindowIcon {
    std::span<std::uint8_t const> rgba;
    int width = 0;
    int height = 0;
};

WindowIcon default_window_icon();

} // namespace app_context
