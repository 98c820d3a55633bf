#include "logging/log.h"

#include "logging/log_config.h"
#include "logging/log_writer.h"

#include <cstdio>
#include <string>

namespace logging {

namespace {

std::string_view level_name(NativeLevel level)
{
    switch (level) {
    case NativeLevel::Info:
        return "info";
    case NativeLevel::Warn:
        return "warn";
    case NativeLevel::Error:
        return "error";
    }
    return "info";
}

} // namespace

void log_with_level(NativeLevel level, std::string_view component, std::string_view event, std::string_view message)
{
    try {
        if (level == NativeLevel::Error || debug_stderr_enabled()) {
            // One write, so echoes from several threads never mix within a line.
            std::string line(message);
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        (void)write_log(LogInput {
            .level = std::string(level_name(level)),
            .source = std::string(NATIVE_LOG_SOURCE),
            .component = std::string(component),
            .event = std::string(event),
            .message = std::string(message),
        });
    } catch (std::exception const&) {
        // Out of memory: the entry is lost, the caller goes on.
    }
}

} // namespace logging
