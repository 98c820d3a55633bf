#pragma once

// The one public form of a skill-resource reference error of the Gateway
// core, safe to show in the page: only a well-formed diagnostic about
// "SKILL.md" itself, with labels that cannot carry path separators, control
// characters or invisible or direction-changing characters. Anything else is
// not a public reference error and the caller reports the error its own way.
// Pure functions; any thread.

#include "template_package_broker/store/capacity.h"
#include "template_package_broker/store/gateway_records.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker::skill_reference {

using capacity::SKILL_RESOURCES_INVALID;
// Longer texts are never parsed.
inline constexpr std::size_t REFERENCE_ERROR_MAX_BYTES = 8'192;

// False for an empty label, white space at either end, more than 120 scalar
// values, "." or "..", or a control, zero-width, direction, invisible
// operator or byte-order-mark character, '/', ':' or '\'.
bool safe_label(std::string_view label);

// {"code":…,"details":…} compact with sorted keys, absent labels left out;
// nothing unless `code` is exactly SKILL_RESOURCES_INVALID and `details`
// (null when absent) is a diagnostic of "SKILL.md" with safe labels.
std::optional<std::string> public_error(std::string_view code, nlohmann::json const& details);

// Whether `text` is such an error: at most 8,192 bytes, JSON whose "code"
// is a text and whose "details" pass public_error.
bool is_reference_error(std::string_view text);

} // namespace template_package_broker::skill_reference
