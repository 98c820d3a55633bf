#pragma once

// Reading the arguments of an admitted platform call. Every reader fails
// with a text that names the operation and the argument, so a page that
// sends the wrong shape learns what was expected: "plugin:window|set_size
// needs a number "width" from 1 to 100000". Optional arguments may be absent
// or null; present with the wrong type they fail too ("... takes ...").
// Keys a call does not read are ignored.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Arguments {
    std::string_view operation;
    nlohmann::json const& values;
};

template <typename T>
using Argument = std::expected<T, std::string>;

// A handle the shell gave the page: images, menus, tray icons, open files.
using ResourceId = std::uint32_t;

Argument<std::string> text_argument(Arguments const& in, char const* name);
Argument<std::optional<std::string>> optional_text_argument(Arguments const& in, char const* name);
// One of the given words; absent or null gives the first.
Argument<std::string> choice_argument(Arguments const& in, char const* name, std::span<char const* const> choices);
Argument<bool> optional_flag_argument(Arguments const& in, char const* name, bool fallback);
Argument<bool> flag_argument(Arguments const& in, char const* name);
Argument<double> number_argument(Arguments const& in, char const* name, double min, double max);
Argument<std::int64_t> integer_argument(Arguments const& in, char const* name, std::int64_t min, std::int64_t max);
Argument<ResourceId> resource_argument(Arguments const& in, char const* name = "rid");
Argument<std::optional<ResourceId>> optional_resource_argument(Arguments const& in, char const* name);
Argument<std::vector<ResourceId>> resource_list_argument(Arguments const& in, char const* name);
Argument<std::vector<std::string>> text_list_argument(Arguments const& in, char const* name);
// An array of numbers from 0 to 255, as the page's bridge sends bytes.
Argument<std::string> bytes_argument(Arguments const& in, char const* name, std::size_t max_size);
// Letters, digits and "-", "/", ":", "_", "."; at most 256 of them.
Argument<std::string> event_name_argument(Arguments const& in, char const* name = "event");

} // namespace platform
