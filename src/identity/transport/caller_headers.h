#pragma once

// Headers a page hands to a service call, and the one rule by which a call
// lets some of them through.

#include "net/http/http.h"

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace auth_nemora {

using CallerHeaders = std::map<std::string, std::string>;

// Adds the entries whose trimmed name is one of `allowed` (lower case,
// compared ignoring ASCII case) under the trimmed name with the trimmed
// value; blank entries and every other name are dropped without a word.
void apply_allowed_caller_headers(net_http::Request& request, CallerHeaders const* headers,
    std::span<std::string_view const> allowed);

} // namespace auth_nemora
