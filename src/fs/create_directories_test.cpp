/*
 * Runs file_io::create_directories on real temporary trees and checks both the returned result and
 * the tree it leaves. A FaultFs around the default Fs counts the calls in the first test and makes
 * a chosen one fail in the last. The middle test uses the default Fs directly, since the tree
 * itself brings about the errors. Each tree is a fresh ScopedTempDir, so no case sees another's
 * folders.
 */
#include "fs/create_directories.h"
#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

using file_io::FaultFs;
using file_io::ScopedTempDir;
namespace stdfs = std::filesystem;

TEST(CreateDirectories, makes_what_is_missing_and_accepts_what_is_there)
{
    struct Case {
        char const* what;
        char const* existing;
        char const* target;
        // Counts all FaultFs steps, failed ones too: a/b/c from nothing is two misses (a/b/c, a/b)
        // and then three makes, 5 in all, while one missing level takes 1.
        std::size_t mkdir_calls;
    } const cases[] = {
        { "three missing levels", "", "a/b/c", 5 },
        { "only the last level missing", "a/b", "a/b/c", 1 },
        { "everything there", "a/b/c", "a/b/c", 1 },
        { "a trailing slash", "", "a/b/", 5 },
    };
    for (auto const& c : cases) {
        ScopedTempDir dir;
        if (*c.existing)
            stdfs::create_directories(dir.path() / c.existing);
        // A new FaultFs per case starts the step count at 0; the setup above goes around it and is
        // not counted.
        FaultFs fs(file_io::default_fs());
        auto made = file_io::create_directories(fs, dir.path() / c.target);
        ASSERT_TRUE(made) << c.what << ": " << made.error().to_string();
        EXPECT_TRUE(stdfs::is_directory(dir.path() / c.target)) << c.what;
        EXPECT_EQ(fs.steps(), c.mkdir_calls) << c.what;
    }
}

TEST(CreateDirectories, only_a_folder_or_a_link_to_one_counts_as_there)
{
    struct Case {
        char const* what;
        char const* target;
        char const* failing; // empty: made or accepted
        int err = 0;
    } const cases[] = {
        { "a file at the folder's place", "logs", "logs", EEXIST },
        { "a file above it", "logs/inner", "logs/inner", ENOTDIR },
        { "a dangling link at its place", "dangling", "dangling", EEXIST },
        { "a link to a folder", "linked", "" },
    };
    for (auto const& c : cases) {
        ScopedTempDir dir;
        std::ofstream(dir.path() / "logs") << "not a folder";
        stdfs::create_directory(dir.path() / "real");
        stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
        // mkdir does not follow a link in the last place, so this name is taken (EEXIST) though
        // nothing is behind it.
        stdfs::create_symlink(dir.path() / "absent", dir.path() / "dangling");
        auto made = file_io::create_directories(file_io::default_fs(), dir.path() / c.target);
        if (!*c.failing) {
            EXPECT_TRUE(made) << c.what << ": " << made.error().to_string();
            continue;
        }
        ASSERT_FALSE(made) << c.what;
        // Of the two errors used here only EEXIST has its own code; ENOTDIR comes back as IO_ERROR
        // and shows in the message.
        EXPECT_EQ(made.error().code, c.err == EEXIST ? file_io::EXISTS : file_io::IO_ERROR) << c.what;
        EXPECT_EQ(made.error().message, "mkdir: " + std::string(std::strerror(c.err))) << c.what;
        EXPECT_EQ(made.error().context, (dir.path() / c.failing).string()) << c.what;
    }
}

TEST(CreateDirectories, a_failed_level_is_reported_and_the_levels_above_stay)
{
    ScopedTempDir dir;
    FaultFs fs(file_io::default_fs());
    // Calls: a/b/c and a/b are not found (1, 2), a is made (3), making a/b
    // fails (4).
    fs.fail_step(4, EACCES);
    auto made = file_io::create_directories(fs, dir.path() / "a" / "b" / "c");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, file_io::IO_ERROR);
    EXPECT_EQ(made.error().context, (dir.path() / "a" / "b").string());
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "a"));
    EXPECT_FALSE(stdfs::exists(dir.path() / "a" / "b"));
}

} // namespace
