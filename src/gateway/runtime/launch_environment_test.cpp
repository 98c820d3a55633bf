/*
 * Pins down the exact list the Gateway child gets and the rules for looking values up. Whole lists
 * are compared, so a change in order fails as surely as a wrong value.
 */
#include "gateway/runtime/launch_environment.h"

#include <gtest/gtest.h>

namespace {

using namespace gateway_runtime;

TEST(LaunchEnvironment, adds_known_values_in_order_after_the_inherited_ones)
{
    LaunchSettings const settings {
        .app_home = "/home/u/.orvex",
        .logs_dir = "/home/u/.orvex/logs",
        .bundled_skills_root = "/opt/orvex/runtime/bundled-skills",
        .node_binary = "/usr/bin/node",
    };
    // The inherited entries keep their places in front, and the single skills root yields two
    // variables.
    EXPECT_EQ(gateway_child_environment({ "PATH=/usr/bin", "HOME=/home/u" }, settings),
        (EnvironmentEntries {
            "PATH=/usr/bin",
            "HOME=/home/u",
            "ORVEX_APP_HOME=/home/u/.orvex",
            "ORVEX_LOG_DIR=/home/u/.orvex/logs",
            "ORVEX_BUNDLED_SKILLS_ROOT=/opt/orvex/runtime/bundled-skills",
            "ORVEX_GATEWAY_BUNDLED_SKILLS_ROOT=/opt/orvex/runtime/bundled-skills",
            "ORVEX_NODE_BINARY=/usr/bin/node",
            "ORVEX_GATEWAY_TEMPLATE_EXECUTION_HOST=1",
        }));
}

TEST(LaunchEnvironment, leaves_out_unknown_directories_and_replaces_inherited_values)
{
    LaunchSettings const settings { .node_binary = "node" };
    // The stale value is replaced in the first slot. ORVEX_NODE_BINARY_X survives because '_'
    // follows the shared prefix, not '='. The three unset paths add no entry at all, not even an
    // empty one.
    EXPECT_EQ(gateway_child_environment({ "ORVEX_NODE_BINARY=/stale", "ORVEX_NODE_BINARY_X=keep", "A=1" }, settings),
        (EnvironmentEntries {
            "ORVEX_NODE_BINARY=node",
            "ORVEX_NODE_BINARY_X=keep",
            "A=1",
            "ORVEX_GATEWAY_TEMPLATE_EXECUTION_HOST=1",
        }));
}

TEST(LaunchEnvironment, paths_become_text_lossily)
{
    // The byte FF can't occur in UTF-8, so it turns into EF BF BD, the encoding of U+FFFD.
    LaunchSettings const settings { .app_home = "/home/\xFFu", .node_binary = "node" };
    auto const env = gateway_child_environment({}, settings);
    EXPECT_EQ(env.front(), "ORVEX_APP_HOME=/home/\xEF\xBF\xBDu");
}

TEST(EnvironmentLookup, first_entry_wins_and_settings_are_trimmed_and_checked)
{
    // Each entry covers one case: padding, a duplicate name, blanks only, invalid UTF-8, an empty
    // value, and a name that begins with another name. "D=" is set but empty, so its lookup gives
    // "" where the unlisted "E" gives nullopt.
    EnvironmentEntries const env { "A= x ", "A=second", "B=  ", "C=\xFF", "D=", "AB=no" };
    EXPECT_EQ(environment_value(env, "A"), " x ");
    EXPECT_EQ(environment_setting(env, "A"), "x");
    EXPECT_EQ(environment_value(env, "B"), "  ");
    EXPECT_EQ(environment_setting(env, "B"), std::nullopt);
    EXPECT_EQ(environment_setting(env, "C"), std::nullopt);
    EXPECT_EQ(environment_value(env, "D"), "");
    EXPECT_EQ(environment_value(env, "E"), std::nullopt);
    EXPECT_EQ(environment_value(env, "AB"), "no");
}

} // namespace
