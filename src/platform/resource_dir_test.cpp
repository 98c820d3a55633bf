/*
 * Checks the lookup of the resource folder twice: a table of literal paths goes through
 * resource_dir_for, where no file has to exist, and resource_dir is compared with the test
 * program's own link.
 */
#include "platform/resource_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

TEST(ResourceDir, LiesInTheShareFolderBesideTheExecutablesFolder)
{
    struct Case {
        char const* executable;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "/usr/bin/orvex-desktop", "/usr/share/orvex-enterprise" },
        { "/opt/moved/prefix/bin/orvex-desktop", "/opt/moved/prefix/share/orvex-enterprise" },
        { "/home/u/src/build/bin/orvex-desktop", "/home/u/src/build/share/orvex-enterprise" },
        { "/bin/orvex-desktop", "/share/orvex-enterprise" },
        { "/orvex-desktop", std::nullopt }, // nothing above the root
        { "orvex-desktop", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        auto const found = resource_dir_for(c.executable, "orvex-enterprise");
        EXPECT_EQ(found ? std::optional(found->string()) : std::nullopt, c.expected) << c.executable;
    }
}

TEST(ResourceDir, OfTheRunningProgramFollowsItsOwnLocation)
{
    auto const executable = std::filesystem::read_symlink("/proc/self/exe");
    // The expected path is built from the link itself, so it holds wherever the test program lies;
    // the two parent steps drop its name and its folder.
    EXPECT_EQ(resource_dir("orvex-enterprise"), executable.parent_path().parent_path() / "share" / "orvex-enterprise");
}

} // namespace
} // namespace platform
