/*
 * Tests run_helper through its argument lists and exit statuses, with real files and a real child
 * process. The first test goes through copy, detach and malformed commands; the second starts a
 * script as the bundle's executable and reads back what it saw of its session and output.
 */
#include "update_helper/helper_commands.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <thread>

namespace {

using update_helper::run_helper;
namespace fs = std::filesystem;

std::string read_all(fs::path const& path)
{
    return file_io::default_fs().read_file(path).value_or("");
}

TEST(UpdateHelper, each_tool_answers_its_status)
{
    file_io::ScopedTempDir dir;
    // This variable hides the namespace alias fs for plain uses, but a name before "::" is looked
    // up among namespaces and types only, so fs::create_directories still finds the alias.
    auto& fs = file_io::default_fs();
    auto const mount = dir.path() / "orvex-update-1";
    fs::create_directories(mount / "Orvex.app" / "Contents");
    file_io::put_file(mount / "Orvex.app" / "Contents" / "x", "new");
    fs::create_directory(dir.path() / "Apps");

    EXPECT_EQ(run_helper(fs, { "ditto", (mount / "Orvex.app").string(), (dir.path() / "Apps" / "Orvex.app").string() }), 0);
    EXPECT_EQ(read_all(dir.path() / "Apps" / "Orvex.app" / "Contents" / "x"), "new");
    EXPECT_NE(run_helper(fs, { "ditto", (dir.path() / "missing").string(), (dir.path() / "Apps" / "M.app").string() }), 0);

    EXPECT_EQ(run_helper(fs, { "hdiutil", "detach", mount.string(), "-quiet" }), 0);
    // Detaching empties the mount folder but keeps the folder itself.
    EXPECT_TRUE(fs::is_directory(mount));
    EXPECT_TRUE(fs::is_empty(mount));

    // None of these lists matches a command, by count or by word, so each must give the usage
    // failure without running anything.
    for (auto const& wrong : std::vector<std::vector<std::string>> {
             {}, { "ditto", "a" }, { "hdiutil", "attach", "a", "-quiet" }, { "open" }, { "rm", "-rf", "/" } })
        EXPECT_NE(run_helper(fs, wrong), 0);
}

// The bundle's executable runs in a session of its own, without our streams.
TEST(UpdateHelper, open_starts_the_bundle_executable_in_a_new_session)
{
    file_io::ScopedTempDir dir;
    auto const app = dir.path() / "Orvex.app";
    auto const marker = dir.path() / "started";
    fs::create_directories(app / "Contents" / "MacOS");
    auto const exe = app / update_helper::BUNDLE_EXECUTABLE;
    // The script writes to a ".part" name and then moves it, so the marker appears with its full
    // line and the loop below cannot read half of it.
    file_io::put_file(exe, "#!/bin/sh\n"
                           "echo \"$(ps -o sid= -p $$) $(readlink /proc/$$/fd/1)\" > '" + marker.string() + ".part'\n"
                           "mv '" + marker.string() + ".part' '" + marker.string() + "'\n");
    fs::permissions(exe, static_cast<fs::perms>(0755));
    ASSERT_EQ(run_helper(file_io::default_fs(), { "open", app.string() }), 0);
    // The open command returns without waiting for the script, so the test has to poll for its
    // marker.
    while (!fs::exists(marker))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream line(read_all(marker));
    long session = 0;
    std::string out;
    line >> session >> out;
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
    EXPECT_EQ(out, "/dev/null");

    // The bundle does not exist, so starting its executable must be reported as a failure.
    EXPECT_NE(run_helper(file_io::default_fs(), { "open", (dir.path() / "None.app").string() }), 0);
}

} // namespace
