#pragma once

// The screenshot flow's trace: every line goes to standard error, whatever
// the log settings, and into the log as component "desktop-app", event
// "screenshot.<event>". Any thread.

#include <string_view>

namespace screenshot_capture {

// "[desktop-screenshot] event=<event> <message>", logged at info.
void screenshot_trace(std::string_view event, std::string_view message);
// "[desktop-screenshot] WARN event=<event> <message>", logged at warn.
void screenshot_trace_warn(std::string_view event, std::string_view message);

} // namespace screenshot_capture
