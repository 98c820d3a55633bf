/*
 * Tests level normalisation, list parsing, the order of the configuration sources and the
 * process-wide setting. Source tests call load_runtime_log_config directly, because it reads
 * afresh, while the tests of the stored setting go through get and set. The test of the single
 * load needs a process in which nothing has used the setting before, or its first expectation
 * would see an older value. Environment variables and config.json are the inputs, so each case
 * puts them in place before calling.
 */
#include "logging/log_config.h"
#include "logging/log_test_support.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using logging::testing::LogTest;
using Levels = std::vector<std::string>;

// Must match the fallback in normalize_log_levels; "debug" is the one known name left out.
Levels const DEFAULT_LEVELS = { "audit", "error", "warn", "info" };

TEST(LogLevels, entry_levels_are_normalised)
{
    // The last row holds a no-break space and an ideographic space, so trimming has to cover more
    // than ASCII blanks. A blank inside a word stays, which makes "warn ing" unknown and therefore
    // "info".
    struct Case {
        char const* level;
        char const* expected;
    } const cases[] = {
        { "warn", "warn" }, { " WARNING ", "warn" }, { "Warning", "warn" }, { "AUDIT", "audit" },
        { "error", "error" }, { "\tDebug\n", "debug" }, { "info", "info" }, { "Trace", "info" },
        { "", "info" }, { "fatal", "info" }, { "warn ing", "info" }, { "\u00a0error\u3000", "error" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(logging::normalize_level(c.level), c.expected) << '"' << c.level << '"';
}

TEST(LogLevels, level_lists_keep_known_names_in_fixed_order)
{
    // "warning" is an alias for a single entry's level but not a list name, so alone it leaves
    // nothing and gives the defaults. "audit;error" has no comma and is one unknown piece.
    struct Case {
        char const* csv;
        Levels expected;
    } const cases[] = {
        { " Debug ,info,info,verbose", { "info", "debug" } },
        { "debug,warn,audit,error,info", { "audit", "error", "warn", "info", "debug" } },
        { "warning,error", { "error" } },
        { "warning", DEFAULT_LEVELS },
        { "", DEFAULT_LEVELS },
        { ",,,", DEFAULT_LEVELS },
        { "ERROR", { "error" } },
        { "audit;error", DEFAULT_LEVELS },
    };
    for (auto const& c : cases)
        EXPECT_EQ(logging::parse_log_levels_csv(c.csv), c.expected) << '"' << c.csv << '"';

    EXPECT_EQ(logging::normalize_log_levels(Levels { "debug", " Audit", "nope", "" }), (Levels { "audit", "debug" }));
    EXPECT_EQ(logging::normalize_log_levels(Levels {}), DEFAULT_LEVELS);
}

TEST_F(LogTest, configuration_comes_from_config_file_then_environment)
{
    // An empty optional leaves the variable unset or the file absent, while "" sets an empty
    // variable or writes an empty file. Rows with "debug" in the environment show which source
    // answered: { "debug" } means config.json was passed over, anything else that it was used.
    struct Case {
        char const* name;
        std::optional<std::string> levels_env;
        std::optional<std::string> level_env;
        std::optional<std::string> config;
        Levels expected;
    } const cases[] = {
        { "nothing set", {}, {}, {}, DEFAULT_LEVELS },
        { "list variable", " Debug ,info,info,verbose", {}, {}, { "info", "debug" } },
        { "single variable", {}, "debug", {}, { "debug" } },
        { "empty list variable wins", "", "debug", {}, DEFAULT_LEVELS },
        { "list variable wins", "error", "debug", {}, { "error" } },
        { "empty array", "debug", {}, R"({"logLevels": []})", DEFAULT_LEVELS },
        { "unknown names only", "debug", {}, R"({"logLevels": ["verbose", "trace"]})", DEFAULT_LEVELS },
        { "string", "info", {}, R"({"logLevels": "error,debug"})", { "error", "debug" } },
        { "array with other elements", {}, {}, R"({"logLevels": ["Error", 3, null, "audit"]})", { "audit", "error" } },
        { "number", "debug", {}, R"({"logLevels": 5})", { "debug" } },
        { "object", "debug", {}, R"({"logLevels": {"error": true}})", { "debug" } },
        { "key missing", "debug", {}, R"({"other": 1})", { "debug" } },
        { "not an object", "debug", {}, R"(["error"])", { "debug" } },
        { "not JSON", "debug", {}, R"({"logLevels": ["error"])", { "debug" } },
        { "empty file", "debug", {}, "", { "debug" } },
    };
    std::filesystem::create_directories(app_home());
    auto const config_path = app_home() / "config.json";
    for (auto const& c : cases) {
        // Both variables and the file are put in place or cleared on each round, so nothing
        // carries over from the row before.
        c.levels_env ? setenv("ORVEX_LOG_LEVELS", c.levels_env->c_str(), 1) : unsetenv("ORVEX_LOG_LEVELS");
        c.level_env ? setenv("ORVEX_LOG_LEVEL", c.level_env->c_str(), 1) : unsetenv("ORVEX_LOG_LEVEL");
        std::filesystem::remove(config_path);
        if (c.config)
            logging::testing::write_file(config_path, *c.config);
        auto const config = logging::load_runtime_log_config();
        EXPECT_TRUE(config.logToFile) << c.name;
        EXPECT_EQ(config.logLevels, c.expected) << c.name;
    }
}

TEST_F(LogTest, unusable_sources_fall_back_quietly)
{
    // config.json that is a directory: the environment stands.
    setenv("ORVEX_LOG_LEVELS", "debug", 1);
    // Opening a directory for reading succeeds and only the read fails, so this reaches the error
    // path after the read loop.
    std::filesystem::create_directories(app_home() / "config.json");
    EXPECT_EQ(logging::load_runtime_log_config().logLevels, Levels { "debug" });

    // A list variable that is not UTF-8 counts as unset.
    setenv("ORVEX_LOG_LEVELS", "\xff\xfe", 1);
    // Set so that the result shows the search moving on to the second variable instead of stopping
    // at the unreadable first one.
    setenv("ORVEX_LOG_LEVEL", "error", 1);
    EXPECT_EQ(logging::load_runtime_log_config().logLevels, Levels { "error" });

    // No home folder: the environment alone.
    unsetenv("HOME");
    setenv("ORVEX_LOG_LEVELS", "warn", 1);
    EXPECT_EQ(logging::load_runtime_log_config().logLevels, Levels { "warn" });
}

TEST_F(LogTest, setting_is_loaded_once_and_changed_only_in_memory)
{
    std::filesystem::create_directories(app_home());
    logging::testing::write_file(app_home() / "config.json", R"({"logLevels": ["debug"]})");
    // This first use loads the setting, so config.json has to be written before it.
    EXPECT_EQ(logging::get_runtime_log_config().logLevels, Levels { "debug" });
    EXPECT_TRUE(logging::log_level_enabled("debug"));
    EXPECT_FALSE(logging::log_level_enabled("info"));

    // Both sources now disagree with the loaded value, so a second load would show up as "error"
    // or "warn".
    logging::testing::write_file(app_home() / "config.json", R"({"logLevels": ["error"]})");
    setenv("ORVEX_LOG_LEVELS", "warn", 1);
    EXPECT_EQ(logging::get_runtime_log_config().logLevels, Levels { "debug" });

    // The false is ignored and the empty list becomes the defaults, so both arguments differ from
    // what is stored.
    auto const stored = logging::set_runtime_log_config(false, Levels {});
    EXPECT_EQ(stored, (logging::RuntimeLogConfig { .logToFile = true, .logLevels = DEFAULT_LEVELS }));
    EXPECT_EQ(logging::get_runtime_log_config(), stored);
    // "warning" is dropped here, not turned into "warn", which is why "warn" is reported as
    // disabled below.
    EXPECT_EQ(logging::set_runtime_log_config(true, Levels { "Debug", "warning", "error" }).logLevels,
        (Levels { "error", "debug" }));
    EXPECT_TRUE(logging::log_level_enabled("error"));
    EXPECT_FALSE(logging::log_level_enabled("warn"));
    // Still the text this test wrote, so neither call to set touched the file.
    EXPECT_EQ(logging::testing::read_file(app_home() / "config.json"), R"({"logLevels": ["error"]})");
}

TEST_F(LogTest, a_set_before_any_use_replaces_the_loaded_setting)
{
    setenv("ORVEX_LOG_LEVELS", "debug", 1);
    // The set loads "debug" first and then replaces it. The get that follows would return "debug"
    // if loading were put off until after the set.
    EXPECT_EQ(logging::set_runtime_log_config(true, Levels { "audit" }).logLevels, Levels { "audit" });
    EXPECT_EQ(logging::get_runtime_log_config().logLevels, Levels { "audit" });
}

TEST(LogLevels, debug_echo_switch_reads_the_environment_every_time)
{
    // A null value unsets the variable. Letter case is ignored but blanks are not trimmed, so
    // "true " is off, and "\xff" is off because text that is not UTF-8 counts as unset.
    struct Case {
        char const* value;
        bool enabled;
    } const cases[] = {
        { nullptr, false }, { "1", true }, { "true", true }, { "TRUE", true }, { "tRuE", true },
        { " 1", false }, { "true ", false }, { "yes", false }, { "0", false }, { "", false },
        { "\xff", false },
    };
    for (auto const& c : cases) {
        c.value ? setenv("ORVEX_DEBUG", c.value, 1) : unsetenv("ORVEX_DEBUG");
        EXPECT_EQ(logging::debug_stderr_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
    }
}

} // namespace
