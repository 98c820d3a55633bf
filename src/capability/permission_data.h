#pragma once

// The permission manifests and capabilities, compiled in from their JSON
// files beside this one.

#include <string_view>

namespace capability {

extern std::string_view const PERMISSION_MANIFESTS_JSON;
extern std::string_view const CAPABILITIES_JSON;

} // namespace capability
