/*
 * Tests the build steps in temporary folders with a fake runner that records command lines, then
 * builds the real program once with the host compiler and runs it. The build tests cover the exact
 * command, the rule that an occupied path stops the build, and the ownership check under a shared
 * root. The last test needs a compiler with the XCB headers and skips itself without them.
 */
#include "cua/indicator.h"

#include "fs/scoped_temp_dir.h"
#include "logging/app_home.h"
#include "open_paths/fake_runner_for_test.h"
#include "open_paths/linux_runner.h"
#include "platform/xvfb_for_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace cua_actions {
namespace {

namespace stdfs = std::filesystem;

// std::system returns a wait status, which must be unpacked first; -1 stands for a command that
// did not exit normally.
int exit_status(std::string const& command)
{
    int const status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(IndicatorBuild, TheCompilerLineIsTheOneTheHostReadsBack)
{
    file_io::ScopedTempDir home;
    auto const dir = indicator_dir_under(home.path(), false);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home.path() / "Library" / "Application Support" / "io.orvex.beta");
    EXPECT_TRUE(stdfs::is_directory(*dir));
    open_paths::testing::FakeRunner runner;
    build_indicator_in(*dir, runner);
    ASSERT_EQ(runner.calls.size(), 1u);
    std::vector<std::string> const swift { "swiftc", "-O", "-o", (*dir / "orvex-click-indicator").string(),
        (*dir / "orvex-click-indicator.swift").string() };
    EXPECT_EQ(runner.calls[0].argv, swift);
    // The translated command needs "-x c" because the compiler would not take a file ending in
    // .swift for C. The line below shows that a command without -O is not recognised.
    EXPECT_EQ(open_paths::host_compile_command(swift),
        (std::vector<std::string> { "cc", "-x", "c", "-O2", "-o", swift[3], swift[4], "-lxcb", "-lm" }));
    EXPECT_FALSE(open_paths::host_compile_command({ "swiftc", "-o", swift[3], swift[4] }));
    // The fake built nothing: no program, the source gone, and the next
    // start tries again.
    EXPECT_EQ(file_io::sorted_names_in(*dir), std::vector<std::string> {});
    build_indicator_in(*dir, runner);
    EXPECT_EQ(runner.calls.size(), 2u);
}

TEST(IndicatorBuild, AnythingAtTheProgramPathStopsTheBuild)
{
    file_io::ScopedTempDir home;
    auto const dir = *indicator_dir_under(home.path(), false);
    struct Row {
        char const* name;
        void (*plant)(stdfs::path const&);
    } const rows[] = {
        { "a planted file", [](stdfs::path const& p) { file_io::put_file(p, "#!/bin/sh\n"); } },
        { "a dangling link", [](stdfs::path const& p) { stdfs::create_symlink("/nonexistent/target", p); } },
        { "a directory", [](stdfs::path const& p) { stdfs::create_directory(p); } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        stdfs::path const program = dir / "orvex-click-indicator";
        row.plant(program);
        open_paths::testing::FakeRunner runner;
        build_indicator_in(dir, runner);
        EXPECT_TRUE(runner.calls.empty());
        EXPECT_FALSE(stdfs::exists(dir / "orvex-click-indicator.swift"));
        // Writing through the dangling link would have created its target.
        EXPECT_FALSE(stdfs::exists("/nonexistent/target"));
        // Clears a file, link or directory alike, so the next row starts with a free path.
        stdfs::remove_all(program);
    }
}

// perms::all lets group and others write, which a shared root refuses and a home folder accepts.
// The first call asks for mode 0777, so it passes only under a umask that removes those write
// bits.
TEST(IndicatorBuild, UnderASharedRootAFolderOthersControlIsLeftAlone)
{
    file_io::ScopedTempDir root;
    ASSERT_TRUE(indicator_dir_under(root.path(), true));
    auto const dir = root.path() / "Library" / "Application Support" / "io.orvex.beta";
    stdfs::permissions(dir, stdfs::perms::all);
    EXPECT_FALSE(indicator_dir_under(root.path(), true));
    EXPECT_TRUE(indicator_dir_under(root.path(), false));
    stdfs::permissions(dir, stdfs::perms::owner_all);
    ASSERT_TRUE(indicator_dir_under(root.path(), true));
    file_io::put_file(dir / "orvex-click-indicator", "planted");
    // Only root can give files away, so the ownership half runs only then. The program changes
    // owner first, while the folder is still ours, to test the two checks apart.
    if (::getuid() == 0) {
        ASSERT_EQ(::chown((dir / "orvex-click-indicator").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(indicator_dir_under(root.path(), true));
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(indicator_dir_under(root.path(), true));
    }
}

TEST(IndicatorBuild, WithoutHomeTheUserDatabaseHomeIsUsed)
{
    ASSERT_TRUE(indicator_home());
    // The environment is left as it is, so the fallback is compared only where HOME is unset or
    // empty.
    if (char const* home = std::getenv("HOME"); !home || !*home)
        EXPECT_EQ(indicator_home(), logging::user_database_home_dir());
}

TEST(IndicatorProgram, BuiltWithTheHostCompilerItRefusesBadPointsAndEndsByItself)
{
    platform::testing::TestXvfb xvfb("1280x800x24");
    file_io::ScopedTempDir home;
    auto const dir = *indicator_dir_under(home.path(), false);
    build_indicator_in(dir, open_paths::host_runner());
    stdfs::path const program = dir / "orvex-click-indicator";
    if (!stdfs::exists(program))
        GTEST_SKIP() << "no C compiler with the XCB headers on this host";
    EXPECT_FALSE(stdfs::exists(dir / "orvex-click-indicator.swift"));
    // An unchanged modification time after the second call shows that the program was not rebuilt.
    auto const built = stdfs::last_write_time(program);
    build_indicator_in(dir, open_paths::host_runner());
    EXPECT_EQ(stdfs::last_write_time(program), built);

    // Quoted because the path contains the space of "Application Support".
    std::string const quoted = "'" + program.string() + "'";
    // 1e309 overflows to infinity in strtod and is refused like inf and nan. These points are
    // rejected before the program connects, so no display is needed.
    for (std::string args : { "", "1", "x 1", "1 nan", "inf 1", "1e309 1", "1 2x" })
        EXPECT_EQ(exit_status(quoted + " " + args), 1) << args;
    if (std::getenv("DISPLAY"))
        EXPECT_EQ(exit_status(quoted + " 640 400"), 0);
    // These values are finite, so they pass the parser and are clamped off screen; without a
    // display the failed connection gives 1.
    EXPECT_EQ(exit_status(quoted + " 1e308 -1e308"), std::getenv("DISPLAY") ? 0 : 1);
}

} // namespace
} // namespace cua_actions
