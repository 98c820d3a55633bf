/*
 * Holds the steps the frame builders share: reading optional text out of page JSON, cleaning
 * lists, and putting checked values into a params object. The readers turn a missing or wrongly
 * typed member into an empty optional instead of throwing. The insert functions change params only
 * when they have a value to store.
 */
#include "gateway/client/builder_support.h"

#include "base/string_utils.h"
#include "gateway/client/envelope.h"

namespace gateway_client::support {

std::optional<std::string> string_member(nlohmann::json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto const it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> non_blank_member(nlohmann::json const& object, std::string_view key)
{
    auto const text = string_member(object, key);
    if (!text)
        return std::nullopt;
    return string_utils::non_empty_string(*text);
}

nlohmann::json trimmed_string_list(std::vector<std::string> const& entries)
{
    auto list = nlohmann::json::array();
    for (auto const& entry : entries) {
        // The trimmed text is a view into the entry, and adding it to the list copies it, so the
        // result does not depend on the input's lifetime.
        std::string_view const trimmed = string_utils::trim(entry);
        if (!trimmed.empty())
            list.push_back(trimmed);
    }
    return list;
}

nlohmann::json non_blank_string_list(std::vector<std::string> const& entries)
{
    auto list = nlohmann::json::array();
    for (auto const& entry : entries) {
        if (!string_utils::trim(entry).empty())
            list.push_back(entry);
    }
    return list;
}

bool is_blank(std::optional<std::string> const& text)
{
    return !text || string_utils::trim(*text).empty();
}

nlohmann::json untraced_frame(std::string_view name, nlohmann::json params, std::string_view command_id)
{
    return build_gateway_command_frame(name, std::move(params), std::nullopt, command_id);
}

std::optional<std::string> insert_required(nlohmann::json& params, std::string_view key, std::string_view label,
    std::optional<std::string> const& text)
{
    auto checked = normalize_required_string(label, text);
    // An empty return means success, the reverse of the usual optional; a value is the refusal
    // text. On refusal params stays untouched.
    if (!checked)
        return std::move(checked.error());
    params[key] = std::move(*checked);
    return std::nullopt;
}

void insert_optional_number(nlohmann::json& params, std::string_view key, std::optional<std::uint64_t> value)
{
    if (value)
        params[key] = *value;
}

} // namespace gateway_client::support
