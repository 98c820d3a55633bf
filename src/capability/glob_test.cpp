/*
 * Tests the pattern rules through the public functions, with tables of pattern, input and expected
 * result. Window labels go through matches_name as one string, paths go through matches_components
 * already split, and the last test covers patterns that must not parse.
 */
#include "capability/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using capability::parse_glob;

TEST(Glob, window_label_patterns_match_whole_labels)
{
    // The label containing "/a" matches because a slash is an ordinary character in a name. In
    // "a*b*c" against "axxbyy" both stars find room, but no "c" is left for the end.
    struct Case {
        char const* pattern;
        char const* label;
        bool matches;
    } const cases[] = {
        { "main", "main", true },
        { "main", "main2", false },
        { "main", "Main", false },
        { "main", "", false },
        { "screenshot_capture*", "screenshot_capture", true },
        { "screenshot_capture*", "screenshot_capture_1", true },
        { "screenshot_capture*", "screenshot_capture_0x1F/a", true },
        { "screenshot_capture*", "my_screenshot_capture_1", false },
        { "screenshot_capture*", "cua_takeover_overlay", false },
        { "screenshot_capture*", "screenshot", false },
        { "*_overlay", "cua_takeover_overlay", true },
        { "a*b*c", "abc", true },
        { "a*b*c", "axxbyyc", true },
        { "a*b*c", "axxbyy", false },
    };
    for (auto const& c : cases) {
        auto glob = parse_glob(c.pattern);
        ASSERT_TRUE(glob) << c.pattern;
        EXPECT_EQ(capability::matches_name(*glob, c.label), c.matches) << c.pattern << " / " << c.label;
    }
}

TEST(Glob, path_wildcards_stay_in_their_component_and_reach_dot_names)
{
    struct Case {
        char const* pattern;
        std::vector<std::string> path;
        bool matches;
    } const cases[] = {
        { "*", { ".hidden" }, true },
        { "*", { "a", "b" }, false },
        { "*.log", { ".log" }, true },
        { "*.log", { "x.log" }, true },
        { "*.log", { "x.txt" }, false },
        { "**", { ".git", "config" }, true },
        { "**", {}, false },
        { ".orvex/**", { ".orvex" }, false },
        { ".orvex/**", { ".orvex", ".secret" }, true },
        { ".orvex/**", { ".orvex-other", "x" }, false },
        { "a/**/b", { "a", "b" }, true },
        { "a/**/b", { "a", "x", ".y", "b" }, true },
        { "a/**/b", { "a", "x", "c" }, false },
        { "a/*/b", { "a", "b" }, false },
    };
    for (auto const& c : cases) {
        auto glob = parse_glob(c.pattern);
        ASSERT_TRUE(glob) << c.pattern;
        EXPECT_EQ(capability::matches_components(*glob, c.path), c.matches) << c.pattern;
    }
}

TEST(Glob, malformed_patterns_fail_to_parse)
{
    // The last three contain only two stars in a row and fail because other characters share their
    // component.
    for (char const* pattern : { "", "***", "a/***", "a**", "**b", "x/a**/y" }) {
        auto glob = parse_glob(pattern);
        ASSERT_FALSE(glob) << pattern;
        EXPECT_EQ(glob.error().code, "capability.invalid_glob");
    }
}

} // namespace
