/*
 * Builds small trees in a temporary directory and removes them for real. The first test mixes
 * nested directories, links and a FIFO and checks that what the links point to survives; the
 * second checks the error that a failed removal carries.
 */
#include "fs/remove_tree_at.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;

TEST(RemoveTreeAt, links_are_removed_and_never_entered)
{
    file_io::ScopedTempDir tmp;
    stdfs::path const outside = tmp.path() / "outside";
    stdfs::path const tree = tmp.path() / "tree";
    stdfs::create_directories(outside / "sub");
    file_io::put_file(outside / "sub" / "keep.txt", "k");
    stdfs::create_directories(tree / "a" / "b");
    file_io::put_file(tree / "a" / "b" / "f.txt", "f");
    stdfs::create_directory_symlink(outside, tree / "a" / "dir-link");
    stdfs::create_symlink(outside / "sub" / "keep.txt", tree / "file-link");
    stdfs::create_symlink(tmp.path() / "absent", tree / "dangling");
    // Opening a FIFO with O_DIRECTORY gives ENOTDIR, so it takes the plain unlink path.
    ASSERT_EQ(::mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);

    ASSERT_TRUE(file_io::remove_tree_nofollow(tree));
    // symlink_status does not follow links, so a link left at this name would count as still
    // there.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
    EXPECT_TRUE(stdfs::exists(outside / "sub" / "keep.txt"));

    // A link given itself is removed as the entry it is.
    stdfs::create_directory_symlink(outside, tmp.path() / "top-link");
    ASSERT_TRUE(file_io::remove_tree_nofollow(tmp.path() / "top-link"));
    EXPECT_TRUE(stdfs::exists(outside / "sub" / "keep.txt"));
}

TEST(RemoveTreeAt, failures_name_the_call)
{
    file_io::ScopedTempDir tmp;
    auto missing = file_io::remove_tree_nofollow(tmp.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, file_io::NOT_FOUND);
    // The parent opens well; the missing name fails one call later, with an errno that does not
    // lead to an unlink.
    EXPECT_EQ(missing.error().message, "openat: No such file or directory");
    auto no_name = file_io::remove_tree_nofollow("/");
    ASSERT_FALSE(no_name);
}

} // namespace
