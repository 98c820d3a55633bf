#pragma once

// The active keyboard layout of the X display: the XKB state's group picks
// one of the layouts and variants named in the root window's
// _XKB_RULES_NAMES ("evdev\0pc105\0us,de\0,nodeadkeys\0...").

#include "open_paths/text_input_sources.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// The layout and variant at `group` of the property's value; error when the
// value names no layout there.
std::expected<open_paths::KeyboardLayout, std::string> layout_from_rules_names(std::string_view value, std::uint32_t group);

// Connects to $DISPLAY for one read. Error: no display, no XKB, or no rules
// names.
std::expected<open_paths::KeyboardLayout, std::string> read_xkb_layout();

} // namespace platform
