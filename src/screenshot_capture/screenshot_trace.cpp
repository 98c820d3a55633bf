/*
 * Builds one line of text for each trace event, writes it to standard error and hands the same
 * message to the log. The two public functions differ only in the level and the marker they pass
 * on.
 */
#include "screenshot_capture/screenshot_trace.h"

#include "logging/log.h"

#include <cstdio>
#include <string>

namespace screenshot_capture {

namespace {

void trace_line(logging::NativeLevel level, std::string_view marker, std::string_view event, std::string_view message)
{
    // One write per line, so lines of concurrent operations do not interleave.
    std::string line = "[desktop-screenshot] ";
    // The marker brings its own trailing space, so an empty one leaves no gap.
    line += marker;
    line += "event=";
    line += event;
    line += ' ';
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    logging::log_with_level(level, "desktop-app", "screenshot." + std::string(event), message);
}

} // namespace

void screenshot_trace(std::string_view event, std::string_view message)
{
    trace_line(logging::NativeLevel::Info, "", event, message);
}

void screenshot_trace_warn(std::string_view event, std::string_view message)
{
    trace_line(logging::NativeLevel::Warn, "WARN ", event, message);
}

} // namespace screenshot_capture
