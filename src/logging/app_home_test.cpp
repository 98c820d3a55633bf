/*
 * Checks the directory name for pairs of raw settings, then the name compiled into this build,
 * then the paths that follow from the environment. The last test is one sequence in which each
 * step starts from the variables the previous one left, so its steps cannot be reordered freely.
 */
#include "logging/app_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using logging::Edition;
using logging::Environment;

TEST(AppHome, editions_and_environments_choose_the_directory_name)
{
    // The rows cover case, surrounding spaces, aliases and both fallbacks: an unknown edition is
    // personal, and an unknown environment is test.
    struct Case {
        char const* edition;
        char const* environment;
        char const* name;
    } const cases[] = {
        { "enterprise", "prod", ".orvex-enterprise" },
        { "  Enterprise ", " Production", ".orvex-enterprise" },
        { "Business", "", ".orvex-enterprise" },
        { "biz", "test", ".orvex-enterprise-test" },
        { "enterprise", "staging", ".orvex-enterprise-test" },
        { "personal", "prod", ".orvex" },
        { "", "dev", ".orvex-test" },
        { "enterprise_edition", "prod", ".orvex" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(logging::app_data_dir_name(logging::edition_from_setting(c.edition),
                      logging::environment_from_setting(c.environment)),
            c.name)
            << c.edition << " / " << c.environment;
    }
}

// Holds only while the build leaves both settings at their defaults or sets them to equivalent
// words.
TEST(AppHome, this_build_is_the_enterprise_production_edition)
{
    EXPECT_EQ(logging::app_data_dir_name(), ".orvex-enterprise");
}

// Tests run one case per process, so changing the environment here is safe.
TEST(AppHome, home_folder_falls_back_to_user_profile_then_to_nothing)
{
    setenv("HOME", "/home/someone", 1);
    setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(logging::app_home_dir(), std::filesystem::path("/home/someone/.orvex-enterprise"));
    EXPECT_EQ(logging::logs_dir(), std::filesystem::path("/home/someone/.orvex-enterprise/logs"));
    EXPECT_EQ(logging::log_config_path(), std::filesystem::path("/home/someone/.orvex-enterprise/config.json"));

    unsetenv("HOME");
    EXPECT_EQ(logging::app_home_dir(), std::filesystem::path("/profile/.orvex-enterprise"));

    // These bytes are never valid UTF-8, so HOME is set but unusable and USERPROFILE, still set
    // from above, takes over.
    setenv("HOME", "\xff\xfe", 1);
    EXPECT_EQ(logging::app_home_dir(), std::filesystem::path("/profile/.orvex-enterprise"));

    unsetenv("HOME");
    unsetenv("USERPROFILE");
    EXPECT_EQ(logging::app_home_dir(), std::nullopt);
    EXPECT_EQ(logging::logs_dir(), std::nullopt);

    // Set but empty is not the same as unset: the result is a relative path, not an absent one.
    setenv("HOME", "", 1);
    EXPECT_EQ(logging::app_home_dir(), std::filesystem::path(".orvex-enterprise"));
}

} // namespace
