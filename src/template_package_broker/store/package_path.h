#pragma once

// The rule for every path inside a package: entry path normalisation plus a
// depth limit, counted inside a skill dependency
// ("dependencies/dep_skill_<suffix>/…") from the skill's own directory.

#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace template_package_broker::package_path {

// The normalised path; PATH_INVALID, or when deeper than `depth_limit`
// "template.package.path_depth_exceeded:" followed by the compact object
// {"actual","limit","path","skill"}.
[[nodiscard]] Result<std::string> normalize_package_path(std::string_view path, std::uint64_t depth_limit);

// "dep_skill_" and 1 to 128 of [A-Za-z0-9_-], the first alphanumeric: the id
// of a skill dependency and the name of its directory.
bool valid_skill_dependency_id(std::string_view id);

} // namespace template_package_broker::package_path
