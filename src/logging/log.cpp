#include "logging/log.h"

#include <cstdio>
#include <string>

namespace logging {

// Placeholder until the JSON-lines writer lands: error entries reach stderr.
void log_with_level(NativeLevel level, std::string_view, std::string_view, std::string_view message)
{
    if (level == NativeLevel::Error)
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

} // namespace logging
