/*
 * Climbs the path's text from its last component upwards, without looking at the disk.
 */
#include "base/app_bundle.h"

namespace base {

std::optional<std::filesystem::path> enclosing_app_bundle(std::filesystem::path const& path)
{
    for (auto at = path; !at.empty(); at = at.parent_path()) {
        if (at.extension() == ".app")
            return at;
        // A root is its own parent, so the empty check alone would never end the loop.
        if (at == at.parent_path())
            break;
    }
    return std::nullopt;
}

} // namespace base
