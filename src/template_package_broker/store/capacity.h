#pragma once

// Failure texts of the store's size and count limits, in forms the page can
// both show and parse: an archive limit as code ':' compact JSON, and a skill
// resource limit as a whole JSON record naming the skill.

#include <cstdint>
#include <string>
#include <string_view>

namespace template_package_broker::limits {

// code ':' {"actual","actualIsLowerBound","declared","limit","path"}, compact.
// Cannot fail.
std::string capacity_error(
    std::string_view code, std::string_view path, std::uint64_t actual, std::uint64_t limit, bool actual_is_lower_bound, bool declared);

} // namespace template_package_broker::limits

namespace template_package_broker::capacity {

inline constexpr std::string_view SKILL_RESOURCES_INVALID = "agent-core.template_dependencies.skill_resources_invalid";

// The skill-resource failure (short form "code:object:actual:limit", or a JSON
// object with `code` and `details`) as the record {"code","details":{"actual",
// "displayName","limit","object"},"message"}; any other text, or a name that
// is blank, longer than 120 characters or holds a control, invisible, '/',
// ':' or '\' character, comes back unchanged. Cannot fail.
std::string with_skill_name(std::string_view failure, std::string_view display_name);

} // namespace template_package_broker::capacity
