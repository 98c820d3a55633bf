#pragma once

// The environment the supervisor reads its settings from and the one it gives
// the Gateway child. Both are explicit lists of "NAME=value" entries: the
// child's is built here and handed to the spawn, our own is never changed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway_runtime {

// "NAME=value" entries, in the order the process holds them.
using EnvironmentEntries = std::vector<std::string>;

// A copy of this process's environment, taken now.
EnvironmentEntries current_environment();

// The value of the first entry named `name`, as bytes.
std::optional<std::string_view> environment_value(EnvironmentEntries const& environment, std::string_view name);

// The value trimmed, when it is set, valid UTF-8 and not blank.
std::optional<std::string> environment_setting(EnvironmentEntries const& environment, std::string_view name);

// What a life adds to the inherited environment.
struct LaunchSettings {
    std::optional<std::filesystem::path> app_home;
    std::optional<std::filesystem::path> logs_dir;
    std::optional<std::filesystem::path> bundled_skills_root;
    std::string node_binary;
};

// `inherited` with ORVEX_APP_HOME, ORVEX_LOG_DIR, the two skills-root
// variables (each only when known), ORVEX_NODE_BINARY and
// ORVEX_GATEWAY_TEMPLATE_EXECUTION_HOST=1 set, in that order; an inherited
// entry of the same name is replaced where it stands.
EnvironmentEntries gateway_child_environment(EnvironmentEntries inherited, LaunchSettings const& settings);

} // namespace gateway_runtime
