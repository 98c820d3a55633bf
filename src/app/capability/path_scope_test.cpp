/*
 * Exercises path resolution, path variables and path patterns against real directories, symbolic
 * links and environment variables. The resolver tests build a small tree in a TempDir and compare
 * whole paths, which works because the root is already free of links. The variable and pattern
 * tests change the process environment step by step, so later expectations depend on the setenv
 * and unsetenv calls before them and the blocks cannot be reordered freely.
 */
#include "app/capability/path_scope.h"
#include "app/capability/path_variables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Becomes a directory name in the APP variables' results; HOME is returned without it.
constexpr char const* BUNDLE_ID = "io.orvex.enterprise";

// A fresh directory, gone with the test. Its own path is resolved first:
// the system's temporary directory may itself sit behind a link.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "orvex-capability-XXXXXX").native();
        // mkdtemp replaces the X characters inside pattern itself, so pattern holds the real
        // directory name afterwards.
        char const* made = mkdtemp(pattern.data());
        // ASSERT cannot be used in a constructor. If creation failed, canonical would throw next,
        // as the path does not exist.
        EXPECT_NE(made, nullptr);
        m_path = fs::canonical(pattern);
    }
    ~TempDir()
    {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(ResolveRealPath, normalises_and_follows_links_as_the_system_would)
{
    TempDir tmp;
    fs::path const root = tmp.path();
    fs::create_directories(root / "a/b");
    fs::create_directories(root / "outside");
    // A relative target counts from the directory holding the link, so this leads to root/a/b, not
    // root/b.
    fs::create_directory_symlink("b", root / "a/rel");
    fs::create_directory_symlink(root / "outside", root / "a/abs");
    // The target is never created: resolving must still follow the link and name the place it
    // points at.
    fs::create_symlink(root / "outside/not-yet", root / "a/dangling");
    // The link points at its own parent, so a path may pass through it repeatedly and still end.
    fs::create_directory_symlink(root / "a/b", root / "a/b/up");

    // Links are followed before ".." is applied: a/abs/../a goes to outside, up to root, then to
    // root/a, whereas cutting the text would give root/a/a. A missing component can be left again
    // by "..", links after it still count, and ".." at the root stays there.
    struct Case {
        std::string path;
        fs::path expected;
    } const cases[] = {
        { root.native() + "//a/./b/", root / "a/b" },
        { root.native() + "/a/b/../../a", root / "a" },
        { root.native() + "/a/rel/c", root / "a/b/c" },
        { root.native() + "/a/rel/..", root / "a" },
        { root.native() + "/a/abs/x", root / "outside/x" },
        { root.native() + "/a/abs/../a", root / "a" },
        { root.native() + "/a/dangling", root / "outside/not-yet" },
        { root.native() + "/a/missing/../abs/x", root / "outside/x" },
        { root.native() + "/a/b/up/up/up/c", root / "a/b/c" },
        { "/../..", "/" },
    };
    for (auto const& c : cases) {
        auto resolved = capability::resolve_real_path(c.path);
        ASSERT_TRUE(resolved) << c.path << ": " << resolved.error();
        EXPECT_EQ(*resolved, c.expected) << c.path;
    }
}

TEST(ResolveRealPath, refuses_what_cannot_be_resolved)
{
    TempDir tmp;
    // The two links point at each other; the first can be made before its target exists.
    fs::create_symlink(tmp.path() / "loop-b", tmp.path() / "loop-a");
    fs::create_symlink(tmp.path() / "loop-a", tmp.path() / "loop-b");

    // The explicit length 8 keeps the NUL and the b behind it; built from the bare literal, the
    // string would stop at "/tmp/a".
    struct Case {
        std::string path;
        char const* reason;
    } const cases[] = {
        { std::string("/tmp/a\0b", 8), "the path contains a NUL character" },
        { "relative/path", "the path is not absolute" },
        { "", "the path is not absolute" },
        { (tmp.path() / "loop-a/x").native(), "too many levels of symbolic links" },
    };
    for (auto const& c : cases) {
        auto resolved = capability::resolve_real_path(c.path);
        ASSERT_FALSE(resolved) << c.path;
        EXPECT_EQ(resolved.error(), c.reason);
    }
}

// Tests run one case per process, so changing the environment here is safe.
TEST(PathVariables, application_directories_follow_the_xdg_base_directories)
{
    setenv("HOME", "/home/ada", 1);
    // Values inherited from the outer environment would otherwise replace the defaults under test.
    for (char const* name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME" })
        unsetenv(name);
    // APPDATA and APPLOCALDATA share one directory, and APPLOG adds "logs" below the state
    // directory. TEMP is not a known variable, and names are case-sensitive, so "home" gives
    // nothing.
    struct Case {
        char const* variable;
        std::optional<fs::path> expected;
    } const defaults[] = {
        { "HOME", "/home/ada" },
        { "APPCONFIG", "/home/ada/.config/io.orvex.enterprise" },
        { "APPDATA", "/home/ada/.local/share/io.orvex.enterprise" },
        { "APPLOCALDATA", "/home/ada/.local/share/io.orvex.enterprise" },
        { "APPCACHE", "/home/ada/.cache/io.orvex.enterprise" },
        { "APPLOG", "/home/ada/.local/state/io.orvex.enterprise/logs" },
        { "TEMP", std::nullopt },
        { "home", std::nullopt },
    };
    for (auto const& c : defaults)
        EXPECT_EQ(capability::path_variable(c.variable, BUNDLE_ID), c.expected) << c.variable;

    // Absolute values are taken over; the relative and the empty one are ignored, so APPDATA and
    // APPCACHE fall back to their places under HOME.
    setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
    setenv("XDG_DATA_HOME", "relative/data", 1);
    setenv("XDG_CACHE_HOME", "", 1);
    setenv("XDG_STATE_HOME", "/xdg/state", 1);
    Case const overridden[] = {
        { "APPCONFIG", "/xdg/config/io.orvex.enterprise" },
        { "APPDATA", "/home/ada/.local/share/io.orvex.enterprise" },
        { "APPCACHE", "/home/ada/.cache/io.orvex.enterprise" },
        { "APPLOG", "/xdg/state/io.orvex.enterprise/logs" },
    };
    for (auto const& c : overridden)
        EXPECT_EQ(capability::path_variable(c.variable, BUNDLE_ID), c.expected) << c.variable;

    // A relative HOME is no home at all. APPDATA then has nothing to build on, as XDG_DATA_HOME is
    // still relative, while APPCONFIG needs no home because XDG_CONFIG_HOME is still absolute.
    setenv("HOME", "not/absolute", 1);
    unsetenv("USERPROFILE");
    EXPECT_EQ(capability::path_variable("HOME", BUNDLE_ID), std::nullopt);
    EXPECT_EQ(capability::path_variable("APPDATA", BUNDLE_ID), std::nullopt);
    EXPECT_EQ(capability::path_variable("APPCONFIG", BUNDLE_ID), fs::path("/xdg/config/io.orvex.enterprise"));
}

TEST(PathPatterns, only_absolute_patterns_and_known_variables_match)
{
    TempDir tmp;
    setenv("HOME", tmp.path().c_str(), 1);
    fs::path const file = tmp.path() / "x";
    EXPECT_TRUE(capability::matches_path_pattern("$HOME/*", file, BUNDLE_ID));
    EXPECT_TRUE(capability::matches_path_pattern(tmp.path().native() + "/*", file, BUNDLE_ID));
    // The variable name is read as a whole, so HOMEX is unknown rather than HOME followed by an X.
    EXPECT_FALSE(capability::matches_path_pattern("$HOMEX/*", file, BUNDLE_ID));
    EXPECT_FALSE(capability::matches_path_pattern("$TEMP/*", file, BUNDLE_ID));
    // The relative pattern is not completed with the current directory, even though the file lies
    // right there.
    EXPECT_FALSE(capability::matches_path_pattern("x", fs::current_path() / "x", BUNDLE_ID));
    // Two stars joined to other characters in one component match nothing, not even "ab".
    EXPECT_FALSE(capability::matches_path_pattern("$HOME/a**", tmp.path() / "ab", BUNDLE_ID));

    // The pattern and file that matched at the start must now fail, since the variable has no
    // value left.
    unsetenv("HOME");
    unsetenv("USERPROFILE");
    EXPECT_FALSE(capability::matches_path_pattern("$HOME/*", file, BUNDLE_ID));
}

} // namespace
