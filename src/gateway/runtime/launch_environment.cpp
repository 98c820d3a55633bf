/*
 * Reads settings from a list of "NAME=value" entries and builds the list for the Gateway child.
 * Lookup and replacement share one name test, so both act on the first entry that matches. The
 * process environment is only read, when the snapshot is taken; later changes are made to copies.
 */
#include "gateway/runtime/launch_environment.h"

#include "base/string_utils.h"
#include "gateway/runtime/path_text.h"

#include <algorithm>
#include <utility>

extern char** environ;

namespace gateway_runtime {

namespace {

// The length test keeps the index in range, and the '=' test stops prefix matches: "AB=1" isn't an
// entry for "A", since 'B' follows the name.
bool names(std::string_view entry, std::string_view name)
{
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

void set_entry(EnvironmentEntries& environment, std::string_view name, std::string_view value)
{
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    // A match is overwritten in its slot, so the order of the list holds; only a new name goes to
    // the end.
    auto const it = std::ranges::find_if(environment, [&](std::string const& e) { return names(e, name); });
    if (it == environment.end())
        environment.push_back(std::move(entry));
    else
        *it = std::move(entry);
}

} // namespace

EnvironmentEntries current_environment()
{
    EnvironmentEntries entries;
    // `environ` itself can be null, for instance after clearenv, and otherwise ends with a null
    // pointer.
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::optional<std::string_view> environment_value(EnvironmentEntries const& environment, std::string_view name)
{
    for (auto const& entry : environment) {
        if (names(entry, name))
            return std::string_view(entry).substr(name.size() + 1);
    }
    return std::nullopt;
}

std::optional<std::string> environment_setting(EnvironmentEntries const& environment, std::string_view name)
{
    auto const value = environment_value(environment, name);
    // Bytes that aren't valid UTF-8 make the setting count as unset; they aren't repaired.
    if (!value || !string_utils::is_valid_utf8(*value))
        return std::nullopt;
    return string_utils::non_empty_string(*value);
}

EnvironmentEntries gateway_child_environment(EnvironmentEntries inherited, LaunchSettings const& settings)
{
    if (settings.app_home)
        set_entry(inherited, "ORVEX_APP_HOME", path_text(*settings.app_home));
    if (settings.logs_dir)
        set_entry(inherited, "ORVEX_LOG_DIR", path_text(*settings.logs_dir));
    if (settings.bundled_skills_root) {
        auto const root = path_text(*settings.bundled_skills_root);
        set_entry(inherited, "ORVEX_BUNDLED_SKILLS_ROOT", root);
        set_entry(inherited, "ORVEX_GATEWAY_BUNDLED_SKILLS_ROOT", root);
    }
    set_entry(inherited, "ORVEX_NODE_BINARY", settings.node_binary);
    set_entry(inherited, "ORVEX_GATEWAY_TEMPLATE_EXECUTION_HOST", "1");
    return inherited;
}

} // namespace gateway_runtime
