#pragma once

// Reading members of the Gateway's frames: a member that is missing, or of
// another JSON type than expected, counts as absent.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_runtime {

// The member, or null when `value` is not an object or lacks it.
inline nlohmann::json const* member(nlohmann::json const& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The member when it is a string.
inline std::string const* text_member(nlohmann::json const& value, std::string_view key)
{
    auto const* found = member(value, key);
    return found && found->is_string() ? found->get_ptr<std::string const*>() : nullptr;
}

// The member when it is an object.
inline nlohmann::json const* object_member(nlohmann::json const& value, std::string_view key)
{
    auto const* found = member(value, key);
    return found && found->is_object() ? found : nullptr;
}

} // namespace gateway_runtime
