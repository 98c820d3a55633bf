#pragma once

// The application data directory: one folder in the user's home whose name
// follows the build's edition and environment, so editions and environments
// never share data. Nothing here touches the disk.

#include <filesystem>
#include <optional>
#include <string_view>

namespace logging {

enum class Edition { Personal, Enterprise };
enum class Environment { Production, Test };

Edition edition_from_setting(std::string_view setting);
Environment environment_from_setting(std::string_view setting);

// ".orvex", ".orvex-test", ".orvex-enterprise" or ".orvex-enterprise-test".
std::string_view app_data_dir_name(Edition edition, Environment environment);

// The name for this build's edition and environment.
std::string_view app_data_dir_name();

// HOME, else USERPROFILE, each only when set and valid UTF-8; read on every
// call. Absent when neither is usable.
std::optional<std::filesystem::path> home_dir();

// The home directory the user database gives this process's user, whatever
// the environment says; absent when it has none.
std::optional<std::filesystem::path> user_database_home_dir();

std::optional<std::filesystem::path> app_home_dir();
std::optional<std::filesystem::path> logs_dir();
std::optional<std::filesystem::path> log_config_path();

} // namespace logging
