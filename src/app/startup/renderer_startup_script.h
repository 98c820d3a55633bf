#pragma once

// The page script that reports the milestones of every page's start-up
// through "renderer_startup_diagnostic" and publishes the reporter as
// __ORVEX_REPORT_STARTUP__ for the front-end's own phases.

#include <string_view>

namespace startup {

std::string_view renderer_startup_script();

} // namespace startup
