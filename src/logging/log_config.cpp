/*
 * Works out which log levels are enabled and holds the answer for the whole process. Loading asks
 * the config file first and the environment second, and whichever source answers passes through
 * normalize_log_levels, so a stored list is never empty. The result lives in one holder behind a
 * shared mutex: readers share the lock, while the setter takes it alone and swaps the config in
 * memory. The debug switch stands apart from that holder.
 */
#include "logging/log_config.h"

#include "base/string_utils.h"
#include "logging/app_home.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fcntl.h>
#include <unistd.h>

namespace logging {

namespace {

std::optional<std::string> env_text(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !string_utils::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> read_text_file(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n;
    // An interrupted read is simply repeated. After the loop n is 0 at end of file and negative
    // after a real error, so a half-read text is dropped, not returned. A directory opens
    // read-only but fails here.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    return text;
}

std::vector<std::string> environment_levels()
{
    // A variable that is set but empty still yields a string, so an empty ORVEX_LOG_LEVELS gives
    // the default levels and ORVEX_LOG_LEVEL is not consulted.
    if (auto levels = env_text("ORVEX_LOG_LEVELS"))
        return parse_log_levels_csv(*levels);
    if (auto level = env_text("ORVEX_LOG_LEVEL"))
        return parse_log_levels_csv(*level);
    return parse_log_levels_csv("");
}

// The "logLevels" of config.json when the file holds a usable one.
std::optional<std::vector<std::string>> config_file_levels()
{
    auto path = log_config_path();
    if (!path)
        return std::nullopt;
    auto text = read_text_file(*path);
    if (!text)
        return std::nullopt;
    // With exceptions switched off, malformed text gives a discarded value, which the is_object
    // check turns away.
    auto document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object())
        return std::nullopt;
    auto found = document.find("logLevels");
    if (found == document.end())
        return std::nullopt;
    if (found->is_string())
        return parse_log_levels_csv(found->get_ref<std::string const&>());
    if (!found->is_array())
        return std::nullopt;
    std::vector<std::string> names;
    for (auto const& element : *found) {
        if (element.is_string())
            names.push_back(element.get<std::string>());
    }
    // An array is an answer even when no usable name is in it: [] gives the default levels, not
    // those of the environment.
    return normalize_log_levels(names);
}

struct ConfigHolder {
    std::shared_mutex lock;
    RuntimeLogConfig config;
};

// Never destroyed: entries may still be written while statics are torn down.
ConfigHolder& runtime_log_config()
{
    // The language runs this initialiser once, even when threads race to it. The load must not
    // call back into this function, since re-entering the initialisation is undefined.
    static ConfigHolder* const RUNTIME_LOG_CONFIG = new ConfigHolder { {}, load_runtime_log_config() };
    return *RUNTIME_LOG_CONFIG;
}

} // namespace

std::string_view normalize_level(std::string_view level)
{
    std::string const name = string_utils::ascii_lower(string_utils::trim(level));
    if (name == "warn" || name == "warning")
        return "warn";
    // The result views a string literal, not the local name, so it stays valid after the return.
    for (std::string_view known : { "audit", "error", "debug" }) {
        if (name == known)
            return known;
    }
    return "info";
}

std::vector<std::string> normalize_log_levels(std::span<std::string const> levels)
{
    // One flag per known name removes duplicates and fixes the order: "debug", "info", "info" sets
    // flags 4 and 3 and comes out as "info", "debug".
    std::array<bool, LOG_LEVEL_NAMES.size()> enabled {};
    for (auto const& level : levels) {
        std::string const name = string_utils::ascii_lower(string_utils::trim(level));
        auto found = std::ranges::find(LOG_LEVEL_NAMES, name);
        if (found != LOG_LEVEL_NAMES.end())
            enabled[static_cast<std::size_t>(found - LOG_LEVEL_NAMES.begin())] = true;
    }
    if (std::ranges::none_of(enabled, [](bool on) { return on; }))
        return { "audit", "error", "warn", "info" };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < LOG_LEVEL_NAMES.size(); ++i) {
        if (enabled[i])
            out.emplace_back(LOG_LEVEL_NAMES[i]);
    }
    return out;
}

std::vector<std::string> parse_log_levels_csv(std::string_view levels)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        std::size_t const comma = levels.find(',', start);
        // For the last piece comma is npos, and substr cuts the oversized count to what is left.
        // After a trailing comma start equals the size, which substr allows, giving an empty
        // piece.
        names.emplace_back(levels.substr(start, comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return normalize_log_levels(names);
}

RuntimeLogConfig load_runtime_log_config()
{
    auto levels = config_file_levels();
    return { .logToFile = true, .logLevels = levels ? std::move(*levels) : environment_levels() };
}

RuntimeLogConfig get_runtime_log_config()
{
    auto& holder = runtime_log_config();
    std::shared_lock guard(holder.lock);
    return holder.config;
}

RuntimeLogConfig set_runtime_log_config(bool, std::span<std::string const> logLevels)
{
    RuntimeLogConfig config { .logToFile = true, .logLevels = normalize_log_levels(logLevels) };
    // Fetching the holder loads the setting first if need be, so no later load can overwrite what
    // is stored here.
    auto& holder = runtime_log_config();
    std::unique_lock guard(holder.lock);
    holder.config = config;
    return config;
}

bool log_level_enabled(std::string_view normalized_level)
{
    auto& holder = runtime_log_config();
    std::shared_lock guard(holder.lock);
    // The comparison is exact, so the caller must normalise first: "WARN" is never found.
    return std::ranges::find(holder.config.logLevels, normalized_level) != holder.config.logLevels.end();
}

bool debug_stderr_enabled()
{
    auto value = env_text("ORVEX_DEBUG");
    return value && (*value == "1" || string_utils::ascii_lower(*value) == "true");
}

} // namespace logging
