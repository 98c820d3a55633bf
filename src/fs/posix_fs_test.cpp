/*
 * Runs the system-call implementation of Fs and remove_tree against files on disk. The tests pin
 * down error codes, texts and paths, the replace rules of the renames, the listing order, reads
 * longer than one buffer, and the handling of symbolic links. Each test works in a ScopedTempDir
 * of its own, so none relies on files another one left. The last test wraps the implementation in
 * FaultFs to change the tree in the middle of a removal.
 */
#include "fs/fs.h"
#include "fs/scoped_temp_dir.h"
#include "fs/fault_fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <optional>

namespace {

using file_io::default_fs;
using file_io::ScopedTempDir;
namespace stdfs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the content has been handed to
// the file before the function returns.
void put(stdfs::path const& path, std::string const& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Drops the value type, so calls that answer an int, a string, a stat or nothing fit one column of
// a case table. An empty optional means that the call succeeded.
template <typename T>
std::optional<base::Error> error_of(base::Result<T> result)
{
    if (result)
        return std::nullopt;
    return result.error();
}

TEST(PosixFs, failures_name_the_call_the_errno_text_and_the_path)
{
    ScopedTempDir tmp;
    auto const file = tmp.path() / "file";
    auto const other = tmp.path() / "other";
    put(file, "a");
    put(other, "b");

    // Each case holds its call as a function, so it runs inside the loop under its own label. For
    // calls with two paths, `context` expects the target. The expected texts are those strerror
    // gives in the C locale.
    struct Case {
        char const* what;
        std::function<std::optional<base::Error>()> call;
        std::string_view code;
        char const* message;
        stdfs::path context;
    } const cases[] = {
        { "open of a missing file", [&] { return error_of(default_fs().open(tmp.path() / "missing", O_RDONLY, 0)); },
            file_io::NOT_FOUND, "open: No such file or directory", tmp.path() / "missing" },
        { "mkdir over a file", [&] { return error_of(default_fs().mkdir(file, 0755)); }, file_io::EXISTS, "mkdir: File exists", file },
        { "rename without replace onto a file", [&] { return error_of(default_fs().rename_noreplace(file, other)); },
            file_io::EXISTS, "renameat2: File exists", other },
        { "link onto a file", [&] { return error_of(default_fs().link(file, other)); }, file_io::EXISTS, "link: File exists", other },
        { "unlink of a directory", [&] { return error_of(default_fs().unlink(tmp.path())); }, file_io::IO_ERROR,
            "unlink: Is a directory", tmp.path() },
        { "read of a directory", [&] { return error_of(default_fs().read_file(tmp.path())); },
            file_io::IO_ERROR, "read: Is a directory", tmp.path() },
        { "list of a file", [&] { return error_of(default_fs().list_dir(file)); }, file_io::IO_ERROR,
            "opendir: Not a directory", file },
        { "sync of a missing directory", [&] { return error_of(default_fs().sync_dir(tmp.path() / "missing")); },
            file_io::NOT_FOUND, "open: No such file or directory", tmp.path() / "missing" },
        { "stat of a missing file", [&] { return error_of(default_fs().stat(tmp.path() / "missing")); },
            file_io::NOT_FOUND, "stat: No such file or directory", tmp.path() / "missing" },
        { "lstat below a file", [&] { return error_of(default_fs().lstat(file / "x")); }, file_io::IO_ERROR,
            "lstat: Not a directory", file / "x" },
        { "rmdir of a directory that is not empty", [&] { return error_of(default_fs().rmdir(tmp.path())); },
            file_io::IO_ERROR, "rmdir: Directory not empty", tmp.path() },
        { "removal of a missing tree", [&] { return error_of(remove_tree(default_fs(), tmp.path() / "missing")); },
            file_io::NOT_FOUND, "lstat: No such file or directory", tmp.path() / "missing" },
    };
    for (auto const& c : cases) {
        auto error = c.call();
        // Stops the test on an unexpected success, since the lines below dereference the error.
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->code, c.code) << c.what;
        EXPECT_EQ(error->message, c.message) << c.what;
        EXPECT_EQ(error->context, c.context.string()) << c.what;
    }
    // The refused rename and link had these two files as source and target, so both must still
    // hold their first content.
    EXPECT_EQ(*default_fs().read_file(file), "a");
    EXPECT_EQ(*default_fs().read_file(other), "b");
}

TEST(PosixFs, rename_replaces_while_rename_noreplace_moves_only_onto_a_free_name)
{
    ScopedTempDir tmp;
    put(tmp.path() / "a", "first");
    put(tmp.path() / "b", "second");

    ASSERT_TRUE(default_fs().rename(tmp.path() / "a", tmp.path() / "b"));
    // Only "b" is left, and it holds what "a" held: the old content "second" was replaced.
    EXPECT_EQ(*default_fs().list_dir(tmp.path()), std::vector<std::string> { "b" });
    EXPECT_EQ(*default_fs().read_file(tmp.path() / "b"), "first");

    // "c" is free, so the move succeeds; the refusal on a taken name is a case in the table of the
    // first test.
    ASSERT_TRUE(default_fs().rename_noreplace(tmp.path() / "b", tmp.path() / "c"));
    EXPECT_EQ(*default_fs().list_dir(tmp.path()), std::vector<std::string> { "c" });
}

TEST(PosixFs, list_dir_answers_names_in_byte_order_without_dot_entries)
{
    ScopedTempDir tmp;
    // Created out of order on purpose. By byte value "." (0x2E) comes before "B" (0x42), which
    // comes before "a" (0x61), so neither letter case nor the leading dot gets special treatment.
    for (char const* name : { "b", "B", ".hidden", "a" })
        put(tmp.path() / name, "");
    ASSERT_TRUE(default_fs().mkdir(tmp.path() / "dir", 0755));
    EXPECT_EQ(*default_fs().list_dir(tmp.path()), (std::vector<std::string> { ".hidden", "B", "a", "b", "dir" }));
}

TEST(PosixFs, read_file_reads_past_its_buffer_and_keeps_every_byte)
{
    ScopedTempDir tmp;
    // More than three times the 65,536-byte buffer of read_file, so the content has to be joined
    // from several reads.
    std::string content(200'000, '\0');
    // Since 7 is odd, the products run through all 256 byte values, zero and newline included, so
    // a reader that stopped at or altered one of them would be caught.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    int fd = *default_fs().open(tmp.path() / "big", O_WRONLY | O_CREAT | O_EXCL, 0644);
    std::string_view rest = content;
    // Each call may write only a part, so the loop drops what was taken and offers the rest.
    while (!rest.empty())
        rest.remove_prefix(*default_fs().write(fd, rest));
    ASSERT_TRUE(default_fs().fsync(fd));
    ASSERT_TRUE(default_fs().close(fd));
    EXPECT_EQ(*default_fs().read_file(tmp.path() / "big"), content);
}

TEST(PosixFs, lstat_describes_a_link_that_stat_follows)
{
    ScopedTempDir tmp;
    put(tmp.path() / "file", "abc");
    // The target is relative and is resolved from the link's own directory, not from the working
    // directory.
    stdfs::create_symlink("file", tmp.path() / "link");
    EXPECT_TRUE(S_ISLNK(default_fs().lstat(tmp.path() / "link")->st_mode));
    auto followed = default_fs().stat(tmp.path() / "link");
    ASSERT_TRUE(followed);
    EXPECT_TRUE(S_ISREG(followed->st_mode));
    // The 3 bytes of "abc" are the size of the file; the link's own size would be 4, the length of
    // its target text "file".
    EXPECT_EQ(followed->st_size, 3);
}

TEST(PosixFs, read_answers_the_bytes_of_one_call_and_zero_at_the_end)
{
    ScopedTempDir tmp;
    put(tmp.path() / "file", "abcdef");
    int fd = *default_fs().open(tmp.path() / "file", O_RDONLY, 0);
    // Smaller than the six-byte file, so the reads must answer 4, then 2, then 0 at the end.
    char buffer[4];
    EXPECT_EQ(*default_fs().read(fd, buffer), 4u);
    EXPECT_EQ(std::string_view(buffer, 4), "abcd");
    EXPECT_EQ(*default_fs().read(fd, buffer), 2u);
    EXPECT_EQ(*default_fs().read(fd, buffer), 0u);
    ASSERT_TRUE(default_fs().fchmod(fd, 0600));
    // The mask strips the file type bits that st_mode also carries.
    EXPECT_EQ(default_fs().fstat(fd)->st_mode & 07777, 0600u);
    ASSERT_TRUE(default_fs().close(fd));
}

TEST(PosixFs, remove_tree_removes_links_without_following_them)
{
    ScopedTempDir tmp;
    auto const outside = tmp.path() / "outside";
    auto const tree = tmp.path() / "tree";
    stdfs::create_directories(outside);
    stdfs::create_directories(tree / "a" / "b");
    put(outside / "kept", "k");
    put(tree / "a" / "b" / "f", "x");
    // Inside the tree but pointing out of it: following this link would delete "kept".
    stdfs::create_symlink(outside, tree / "a" / "to-outside");
    ASSERT_TRUE(remove_tree(default_fs(), tree));
    // symlink_status looks at the name itself, so even a dangling link left behind would count as
    // existing.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
    EXPECT_EQ(*default_fs().read_file(outside / "kept"), "k");
}

TEST(PosixFs, remove_tree_never_enters_a_directory_swapped_for_a_link_during_the_walk)
{
    ScopedTempDir tmp;
    auto const outside = tmp.path() / "outside";
    auto const tree = tmp.path() / "tree";
    stdfs::create_directories(outside);
    stdfs::create_directories(tree / "a");
    put(outside / "kept", "k");
    // Steps: lstat tree, openat tree, list, fstatat a; the swap lands before
    // the openat of a.
    file_io::FaultFs fs(default_fs());
    // The callback runs after fstatat has reported "a" as a directory, so the walk is already
    // committed to opening it when the name turns into a link.
    fs.after_step(4, [&] {
        stdfs::remove(tree / "a");
        stdfs::create_directory_symlink(outside, tree / "a");
    });
    EXPECT_FALSE(remove_tree(fs, tree));
    EXPECT_EQ(*default_fs().read_file(outside / "kept"), "k");
    // Steps count from 0, so index 4 is the fifth one. This confirms that the swap came just
    // before the open of "a"; otherwise the test could pass without meeting the race.
    EXPECT_EQ(fs.step_names()[4], "openat");
}

} // namespace
