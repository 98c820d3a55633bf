/*
 * Turns a filesystem path into UTF-8 text, replacing bytes that are invalid.
 */
#include "gateway/runtime/path_text.h"

#include "base/string_utils.h"

namespace gateway_runtime {

std::string path_text(std::filesystem::path const& path)
{
    return string_utils::lossy_utf8(path.native());
}

} // namespace gateway_runtime
