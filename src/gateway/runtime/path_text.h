#pragma once

// Paths and environment values travel to the page and to the Gateway child as
// UTF-8 text. Bytes that are not UTF-8 become U+FFFD, one per maximal invalid
// sequence, so a strange path still shows as much of itself as it can.

#include <filesystem>
#include <string>

namespace gateway_runtime {

std::string path_text(std::filesystem::path const& path);

} // namespace gateway_runtime
