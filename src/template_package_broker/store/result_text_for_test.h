#pragma once

// A result's error text for the table tests, empty on success, so one
// column can hold both.

#include <string>

namespace template_package_broker {

template <typename R>
std::string error_of(R const& result)
{
    return result ? std::string() : result.error();
}

} // namespace template_package_broker
