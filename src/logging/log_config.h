#pragma once

// Level names and the process-wide level setting that decides which entries
// reach the log file. The setting is loaded once, on first use, from
// config.json "logLevels", else ORVEX_LOG_LEVELS, else ORVEX_LOG_LEVEL.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// The five level names in their fixed order.
inline constexpr std::array<std::string_view, 5> LOG_LEVEL_NAMES = { "audit", "error", "warn", "info", "debug" };

// An entry's level: "warn" and "warning" give "warn"; "audit", "error" and
// "debug" give themselves; anything else (after trimming and lower-casing
// ASCII) gives "info".
std::string_view normalize_level(std::string_view level);

// Trimmed, lower-cased, exact names only ("warning" is not one), no
// duplicates, in the fixed order; "audit", "error", "warn", "info" when
// nothing is left.
std::vector<std::string> normalize_log_levels(std::span<std::string const> levels);

// Splits at every "," and normalises the pieces.
std::vector<std::string> parse_log_levels_csv(std::string_view levels);

// The field names are the page's keys.
struct RuntimeLogConfig {
    bool logToFile = true;
    std::vector<std::string> logLevels;

    bool operator==(RuntimeLogConfig const&) const = default;
};

// Reads the environment and config.json afresh; never fails.
RuntimeLogConfig load_runtime_log_config();

// A copy of the process-wide setting, loading it on first use.
RuntimeLogConfig get_runtime_log_config();

// Stores {true, normalised levels} in memory only (config.json is left as it
// is) and returns it; `logToFile` is accepted and ignored.
RuntimeLogConfig set_runtime_log_config(bool logToFile, std::span<std::string const> logLevels);

// True when the normalised level is one of the enabled levels.
bool log_level_enabled(std::string_view normalized_level);

// ORVEX_DEBUG is exactly "1" or "true" in any letter case; read on every call.
bool debug_stderr_enabled();

} // namespace logging
