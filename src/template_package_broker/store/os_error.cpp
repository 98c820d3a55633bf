/*
 * Turns an error number into strerror's text plus the number, falling back to the error's own
 * message.
 */
#include "template_package_broker/store/os_error.h"

#include <cstring>

namespace template_package_broker {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string os_error_text(base::Error const& error)
{
    // Zero means that no system number was recorded.
    if (error.os_code != 0)
        return os_error_text(error.os_code);
    return error.message;
}

} // namespace template_package_broker
