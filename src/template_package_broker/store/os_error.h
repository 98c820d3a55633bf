#pragma once

// The text of an operating-system error as the broker's messages carry it:
// the system's description of the number, then " (os error N)".

#include "base/error.h"

#include <string>

namespace template_package_broker {

std::string os_error_text(int err);

// For an error without a number, its own message.
std::string os_error_text(base::Error const& error);

} // namespace template_package_broker
