#pragma once

// Small readers and list forms the frame builders share. Internal to the
// library: callers use the builders.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_client::support {

// The member's text when `object` is an object whose `key` holds a string.
std::optional<std::string> string_member(nlohmann::json const& object, std::string_view key);

// The member's trimmed text when it is a string that is not blank.
std::optional<std::string> non_blank_member(nlohmann::json const& object, std::string_view key);

// Each entry trimmed, blank ones dropped, order kept.
nlohmann::json trimmed_string_list(std::vector<std::string> const& entries);

// Entries blank after trimming dropped; the others exactly as given.
nlohmann::json non_blank_string_list(std::vector<std::string> const& entries);

bool is_blank(std::optional<std::string> const& text);

// A command frame without a trace id.
nlohmann::json untraced_frame(std::string_view name, nlohmann::json params, std::string_view command_id);

// Sets `key` to the required text, trimmed; answers the refusal when the
// text is absent or blank.
std::optional<std::string> insert_required(nlohmann::json& params, std::string_view key, std::string_view label,
    std::optional<std::string> const& text);

// Sets `key` to the number when one is given.
void insert_optional_number(nlohmann::json& params, std::string_view key, std::optional<std::uint64_t> value);

template <typename List>
bool is_one_of(List const& list, std::string_view value)
{
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

} // namespace gateway_client::support
