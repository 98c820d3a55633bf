#pragma once

#include <string>
#include <string_view>

namespace base {

// Replaces every "%" followed by two hex digits (either case) with that
// byte; any other "%" stays as it is. The result may not be UTF-8.
std::string percent_decode(std::string_view text);

} // namespace base
