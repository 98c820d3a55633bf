#pragma once

// The takeover overlay's page: an initialization script for "about:blank"
// that empties the body, lets every pointer event through and adds the
// style sheet of the glowing frame and the sweeping band.

#include <string_view>

namespace cua_overlay {

std::string_view overlay_page_script();

} // namespace cua_overlay
