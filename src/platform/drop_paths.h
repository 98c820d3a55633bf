#pragma once

// File drops arrive as a text/uri-list; the page gets local paths.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Local paths of the "file://" URIs of a uri-list (comments and other
// schemes skipped, percent-escapes decoded, a "localhost" host accepted).
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

} // namespace platform
