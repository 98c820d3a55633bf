/*
 * Checks path resolution, path variables, pattern matching and the file scopes of the built
 * policy, using real directories and links. The first tests call resolve_real_path, path_variable
 * and matches_path_pattern directly. The FileScopes tests go through the authority instead: SetUp
 * lays out a home directory, points the environment at it and builds the authority, and call asks
 * about one operation on one path. Environment variables belong to the whole process, so the tests
 * that depend on HOME or the XDG variables set or unset them first.
 */
#include "capability/authority.h"
#include "capability/path_scope.h"
#include "capability/path_variables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr char const* BUNDLE_ID = "io.orvex.enterprise";

// A fresh directory, gone with the test. Its own path is resolved first:
// the system's temporary directory may itself sit behind a link.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the name it made over the X characters in place, so it needs a writable
        // buffer, and pattern holds the real directory afterwards.
        std::string pattern = (fs::temp_directory_path() / "orvex-capability-XXXXXX").native();
        char const* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        m_path = fs::canonical(pattern);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // remove_all deletes links themselves, not what they point to.
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

void touch(fs::path const& path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(ResolveRealPath, normalises_and_follows_links_as_the_system_would)
{
    TempDir tmp;
    fs::path const root = tmp.path();
    fs::create_directories(root / "a/b");
    fs::create_directories(root / "outside");
    // A relative target is read from the directory holding the link, here a, so rel leads to a/b.
    fs::create_directory_symlink("b", root / "a/rel");
    fs::create_directory_symlink(root / "outside", root / "a/abs");
    fs::create_symlink(root / "outside/not-yet", root / "a/dangling");
    // A link to the directory it lies in: up/up/up follows three links and ends in a/b each time,
    // well within the limit of 40.
    fs::create_directory_symlink(root / "a/b", root / "a/b/up");

    // Following links differs from cutting text: /a/abs/../a goes to outside, up to the root and
    // down to a, where cutting "abs/.." would give a/a. In /a/missing/../abs/x the missing part is
    // kept until ".." drops it, and abs is still followed after it.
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
    // Each link leads to the other, so resolving stops at the 41st link, before x is reached. A
    // link can be made before its target exists.
    fs::create_symlink(tmp.path() / "loop-b", tmp.path() / "loop-a");
    fs::create_symlink(tmp.path() / "loop-a", tmp.path() / "loop-b");

    // The string with a NUL needs its length, as the literal alone would end there: "/tmp/a" is 6
    // characters, the NUL and b make 8.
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
    // Unset, so that the first table sees the defaults below HOME, whatever environment the test
    // is started in.
    for (char const* name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME" })
        unsetenv(name);
    // Names must match exactly, case included, so home is unknown although HOME is not. An unknown
    // name has no value even with HOME set.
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

    setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
    // A relative value does not count, so APPDATA still falls back to /home/ada/.local/share.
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

    // Now there is no usable home. APPDATA fails with it, because its own variable is relative and
    // it needs the fallback; APPCONFIG has an absolute variable and does not ask for the home
    // directory.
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
    // The name runs up to the slash, so this asks for HOMEX and not for HOME followed by an X.
    EXPECT_FALSE(capability::matches_path_pattern("$HOMEX/*", file, BUNDLE_ID));
    EXPECT_FALSE(capability::matches_path_pattern("$TEMP/*", file, BUNDLE_ID));
    // A pattern without a leading slash or $ is not taken as relative to the working directory,
    // even when the path lies right there.
    EXPECT_FALSE(capability::matches_path_pattern("x", fs::current_path() / "x", BUNDLE_ID));
    EXPECT_FALSE(capability::matches_path_pattern("$HOME/a**", tmp.path() / "ab", BUNDLE_ID));

    // The same pattern and file matched above. The variable is read again at each call and now has
    // no value.
    unsetenv("HOME");
    unsetenv("USERPROFILE");
    EXPECT_FALSE(capability::matches_path_pattern("$HOME/*", file, BUNDLE_ID));
}

// The file scopes of the main window, on a home directory laid out as a
// user's would be.
class FileScopes : public ::testing::Test {
protected:
    // gtest makes a new fixture for each test, so each has its own tree. Data and state are moved
    // out of the home directory while config and cache stay unset, so both the XDG variables and
    // their defaults take part. If the authority cannot be built, the ASSERT ends SetUp and the
    // test body is not run.
    void SetUp() override
    {
        m_home = m_tmp.path() / "home";
        m_outside = m_tmp.path() / "outside";
        for (char const* root : { ".orvex", ".orvex-test", ".orvex-enterprise", ".orvex-enterprise-test", ".orvex-templates" })
            touch(m_home / root / "file.json");
        touch(m_home / ".orvex-templates/t1/.hidden/notes.md");
        touch(m_home / ".orvex/logs/app.log");
        touch(m_home / ".bashrc");
        touch(m_outside / "secret");
        // escape and dangling lead out of the scope, dangling to a file that does not exist.
        // to-test leads from one scoped directory to another, and into-scope from outside into
        // one.
        fs::create_directory_symlink(m_outside, m_home / ".orvex/escape");
        fs::create_symlink(m_outside / "planted", m_home / ".orvex/dangling");
        fs::create_directory_symlink(m_home / ".orvex-test", m_home / ".orvex-enterprise/to-test");
        fs::create_directory_symlink(m_home / ".orvex", m_outside / "into-scope");

        setenv("HOME", m_home.c_str(), 1);
        setenv("XDG_DATA_HOME", (m_tmp.path() / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_tmp.path() / "state").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_CACHE_HOME");

        auto authority = capability::build_permission_authority(BUNDLE_ID);
        ASSERT_TRUE(authority) << authority.error().to_string();
        m_authority = std::move(*authority);
    }

    // The outcome of a main-window call of a file-system operation.
    std::expected<void, capability::Refused> call(std::string const& command, std::string const& path)
    {
        auto allowed = capability::resolve(m_authority, "plugin:fs|" + command, "main", "orvex://localhost");
        // EXPECT and not ASSERT, which returns without a value and so cannot stand in a function
        // that returns one.
        EXPECT_TRUE(allowed) << command;
        if (!allowed)
            return std::unexpected(allowed.error());
        return capability::check_path(m_authority, *allowed, path);
    }

    TempDir m_tmp;
    fs::path m_home;
    fs::path m_outside;
    capability::PermissionAuthority m_authority;
};

TEST_F(FileScopes, paths_are_decided_after_normalising_and_following_links)
{
    std::string const h = m_home.native();
    std::string const t = m_tmp.path().native();
    // .orvex/missing/../../.bashrc keeps the missing part, drops it and then .orvex, and ends at
    // .bashrc, out of scope. outside/into-scope/file.json ends in .orvex and is allowed, though
    // written as a path outside. lstat on escape is refused because the last link is followed too.
    // The row with a NUL counts 17 characters, the NUL and 2 more, 20 in all.
    struct Case {
        char const* command;
        std::string path;
        bool allowed;
    } const cases[] = {
        // Roots: listed and read, but never created, removed or renamed.
        { "read_dir", h + "/.orvex", true },
        { "exists", h + "/.orvex-templates", true },
        { "stat", h + "/.orvex-enterprise-test", true },
        { "mkdir", h + "/.orvex", false },
        { "mkdir", h + "/.orvex/new", true },
        { "remove", h + "/.orvex-templates", false },
        { "remove", h + "/.orvex-templates/t1", true },
        { "rename", h + "/.orvex-templates", false },
        { "rename", h + "/.orvex-templates/t1/.hidden/notes.md", true },
        { "write_text_file", h + "/.orvex", false },
        // Wildcards reach dot-names.
        { "read_text_file", h + "/.orvex-templates/t1/.hidden/notes.md", true },
        { "write_file", h + "/.orvex-test/.cache/blob", true },
        // Spelling does not matter, only where the path leads.
        { "read_file", h + "//.orvex/./file.json", true },
        { "read_file", h + "/.orvex/logs/../file.json", true },
        { "read_file", h + "/.orvex/../.bashrc", false },
        { "read_file", h + "/.orvex/missing/../../.bashrc", false },
        { "read_file", h + "/.orvex-other/file.json", false },
        { "read_file", h + "/.orvex/escape/secret", false },
        { "lstat", h + "/.orvex/escape", false },
        { "write_file", h + "/.orvex/dangling", false },
        { "read_file", h + "/.orvex-enterprise/to-test/file.json", true },
        { "read_file", t + "/outside/into-scope/file.json", true },
        { "read_file", "/etc/passwd", false },
        { "read_file", ".orvex/file.json", false },
        { "read_file", h + std::string("/.orvex/file.json\0/x", 20), false },
        // Line-by-line reads have only the global list.
        { "read_text_file_lines", h + "/.orvex/logs/app.log", false },
        { "read_text_file_lines", t + "/state/io.orvex.enterprise/logs/app.log", true },
        { "read_text_file_lines", t + "/data/io.orvex.enterprise/notes.txt", true },
        { "read_text_file_lines", h + "/.config/io.orvex.enterprise", true },
        { "read_text_file_lines", h + "/.cache/io.orvex.enterprise/deep/.x", true },
        { "read_text_file_lines", h + "/.cache/io.orvex.enterprise-other", false },
        { "read_text_file_lines", t + "/data/other.app/notes.txt", false },
        // The global list reaches every file-system operation.
        { "remove", t + "/data/io.orvex.enterprise", true },
    };
    // EXPECT lets the later rows run after a failure, and the message tells which row it was.
    for (auto const& c : cases) {
        auto outcome = call(c.command, c.path);
        EXPECT_EQ(outcome.has_value(), c.allowed) << c.command << " " << c.path;
    }
}

TEST_F(FileScopes, every_data_directory_name_of_the_editions_is_in_scope)
{
    // SetUp makes no config.json, so writing it also shows that a missing file is judged by where
    // it would lie. mkdir passes below a root but not on the root itself.
    for (char const* name : { ".orvex", ".orvex-test", ".orvex-enterprise", ".orvex-enterprise-test" }) {
        fs::path const root = m_home / name;
        EXPECT_TRUE(call("read_dir", root.native())) << name;
        EXPECT_TRUE(call("read_text_file", (root / "file.json").native())) << name;
        EXPECT_TRUE(call("write_text_file", (root / "config.json").native())) << name;
        EXPECT_TRUE(call("mkdir", (root / "logs").native())) << name;
        EXPECT_FALSE(call("mkdir", root.native())) << name;
    }
}

TEST_F(FileScopes, a_home_reached_through_a_link_keeps_its_scopes)
{
    fs::create_directory_symlink(m_home, m_tmp.path() / "home-link");
    // HOME changes after SetUp has built the authority, and the variable is read when a pattern is
    // expanded, so the patterns now start at the link. Their base and both spellings of the file
    // resolve to the same place under m_home.
    setenv("HOME", (m_tmp.path() / "home-link").c_str(), 1);
    EXPECT_TRUE(call("read_file", (m_home / ".orvex/file.json").native()));
    EXPECT_TRUE(call("read_file", (m_tmp.path() / "home-link/.orvex/file.json").native()));
    EXPECT_FALSE(call("read_file", (m_tmp.path() / "home-link/.bashrc").native()));
}

TEST_F(FileScopes, refusals_name_the_operation_and_where_the_path_leads)
{
    std::string const h = m_home.native();
    auto outside = call("read_file", "/etc/passwd");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().reason,
        "forbidden path \"/etc/passwd\" for \"plugin:fs|read_file\": outside the paths this window may use");

    // The message adds the resolved place when it differs from the path given. It can be compared
    // word for word because TempDir resolved its own root, so m_outside holds no link.
    auto escape = call("read_file", h + "/.orvex/escape/secret");
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().reason,
        "forbidden path \"" + h + "/.orvex/escape/secret\" for \"plugin:fs|read_file\": it leads to \""
            + m_outside.native() + "/secret\", outside the paths this window may use");

    auto nul = call("exists", std::string("/a\0b", 4));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().reason,
        "forbidden path \"/a\\u0000b\" for \"plugin:fs|exists\": the path contains a NUL character");
}

} // namespace
