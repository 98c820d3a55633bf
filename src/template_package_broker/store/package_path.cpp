/*
 * Normalises a package path, splits it at '/' and refuses it when it has too many segments. Files
 * under a skill dependency are counted from that skill's directory, which is_skill_directory
 * recognises by name.
 */
#include "template_package_broker/store/package_path.h"

#include "template_package_broker/store/store_paths.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace template_package_broker::package_path {

namespace {

bool is_skill_directory(std::string_view segment)
{
    constexpr std::string_view PREFIX = "dep_skill_";
    if (!segment.starts_with(PREFIX))
        return false;
    std::string_view const suffix = segment.substr(PREFIX.size());
    // The limit of 128 counts the characters after "dep_skill_", not the whole name.
    if (suffix.empty() || suffix.size() > 128)
        return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(suffix.front()))
        return false;
    for (char c : suffix)
        if (!alnum(c) && c != '_' && c != '-')
            return false;
    return true;
}

} // namespace

bool valid_skill_dependency_id(std::string_view id) { return is_skill_directory(id); }

Result<std::string> normalize_package_path(std::string_view path, std::uint64_t depth_limit)
{
    std::string normalized = TRY(normalize_entry_path(path, std::nullopt));
    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
        std::size_t const end = normalized.find('/', start);
        // For the last segment `end` is npos, and substr clamps the huge count to the rest of the
        // string. The views point into `normalized`, which must stay unchanged while they are
        // used.
        segments.push_back(std::string_view(normalized).substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // "dependencies/dep_skill_a/docs/x.md" has 4 segments and depth 2. The bare
    // "dependencies/dep_skill_a" has only 2 segments, so it is counted in full.
    bool const skill = segments.size() >= 3 && segments[0] == "dependencies" && is_skill_directory(segments[1]);
    std::uint64_t const depth = skill ? segments.size() - 2 : segments.size();
    if (depth <= depth_limit)
        return normalized;
    nlohmann::json const details = { { "actual", depth }, { "limit", depth_limit }, { "path", normalized }, { "skill", skill } };
    return std::unexpected(std::string(PATH_DEPTH_EXCEEDED) + ":" + details.dump());
}

} // namespace template_package_broker::package_path
