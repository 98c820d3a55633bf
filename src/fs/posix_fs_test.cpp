#include "fs/fs.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <optional>

namespace {

using file_io::default_fs;
using file_io::ScopedTempDir;
namespace stdfs = std::filesystem;

void put(stdfs::path const& path, std::string const& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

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
    };
    for (auto const& c : cases) {
        auto error = c.call();
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->code, c.code) << c.what;
        EXPECT_EQ(error->message, c.message) << c.what;
        EXPECT_EQ(error->context, c.context.string()) << c.what;
    }
    EXPECT_EQ(*default_fs().read_file(file), "a");
    EXPECT_EQ(*default_fs().read_file(other), "b");
}

TEST(PosixFs, rename_replaces_while_rename_noreplace_moves_only_onto_a_free_name)
{
    ScopedTempDir tmp;
    put(tmp.path() / "a", "first");
    put(tmp.path() / "b", "second");

    ASSERT_TRUE(default_fs().rename(tmp.path() / "a", tmp.path() / "b"));
    EXPECT_EQ(*default_fs().list_dir(tmp.path()), std::vector<std::string> { "b" });
    EXPECT_EQ(*default_fs().read_file(tmp.path() / "b"), "first");

    ASSERT_TRUE(default_fs().rename_noreplace(tmp.path() / "b", tmp.path() / "c"));
    EXPECT_EQ(*default_fs().list_dir(tmp.path()), std::vector<std::string> { "c" });
}

TEST(PosixFs, list_dir_answers_names_in_byte_order_without_dot_entries)
{
    ScopedTempDir tmp;
    for (char const* name : { "b", "B", ".hidden", "a" })
        put(tmp.path() / name, "");
    ASSERT_TRUE(default_fs().mkdir(tmp.path() / "dir", 0755));
    EXPECT_EQ(*default_fs().list_dir(tmp.path()), (std::vector<std::string> { ".hidden", "B", "a", "b", "dir" }));
}

TEST(PosixFs, read_file_reads_past_its_buffer_and_keeps_every_byte)
{
    ScopedTempDir tmp;
    std::string content(200'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    int fd = *default_fs().open(tmp.path() / "big", O_WRONLY | O_CREAT | O_EXCL, 0644);
    std::string_view rest = content;
    while (!rest.empty())
        rest.remove_prefix(*default_fs().write(fd, rest));
    ASSERT_TRUE(default_fs().fsync(fd));
    ASSERT_TRUE(default_fs().close(fd));
    EXPECT_EQ(*default_fs().read_file(tmp.path() / "big"), content);
}

} // namespace
