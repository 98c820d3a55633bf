/*
 * Checks how the temporary directory is chosen, made and refused. Except for the TMPDIR test,
 * everything happens below a ScopedTempDir that stands in for the shared root, so the system's own
 * directory is left alone.
 */
#include "fs/private_temp_dir.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;

TEST(PrivateTempDir, tmpdir_is_honoured_when_set)
{
    ::setenv("TMPDIR", "/var/tmp/somewhere", 1);
    EXPECT_EQ(file_io::per_user_temp_dir(), stdfs::path("/var/tmp/somewhere"));
}

TEST(PrivateTempDir, a_missing_directory_is_made_private)
{
    file_io::ScopedTempDir shared;
    auto dir = file_io::private_temp_dir_in(shared.path());
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, shared.path() / ("orvex-" + std::to_string(::getuid())));
    struct stat st;
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    // Common umasks such as 022 or 077 clear no owner bits, so mode 0700 arrives whole.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The second call finds the directory there, so mkdir fails with EEXIST and the checks alone
    // decide.
    EXPECT_EQ(file_io::private_temp_dir_in(shared.path()), dir) << "an existing private directory is used";
}

TEST(PrivateTempDir, a_directory_others_could_change_is_refused)
{
    file_io::ScopedTempDir shared;
    stdfs::path const dir = shared.path() / ("orvex-" + std::to_string(::getuid()));
    std::string const refused = "temporary directory is not private: " + dir.string();
    // `plant` puts an entry under the very name the function will try, before it is called.
    struct Row {
        char const* what;
        std::function<void()> plant;
    } const rows[] = {
        { "group write", [&] { stdfs::create_directory(dir); ::chmod(dir.c_str(), 0770); } },
        { "other write", [&] { stdfs::create_directory(dir); ::chmod(dir.c_str(), 0703); } },
        { "a link to a private directory", [&] {
             // The target would pass every check by itself, so only looking at the link can refuse
             // this row.
             stdfs::create_directory(shared.path() / "real");
             ::chmod((shared.path() / "real").c_str(), 0700);
             stdfs::create_directory_symlink(shared.path() / "real", dir);
         } },
        { "a file", [&] { file_io::put_file(dir, "x"); } },
        { "another user's", [&] {
             stdfs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             // Only root may give a directory away; others plant it as a file.
             if (::chown(dir.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) != 0) {
                 stdfs::remove(dir);
                 file_io::put_file(dir, "x");
             }
         } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row needs a free name. remove_all does not follow links, so clearing `dir` removes
        // only the link.
        stdfs::remove_all(shared.path() / "real");
        stdfs::remove_all(dir);
        row.plant();
        auto answer = file_io::private_temp_dir_in(shared.path());
        // Folds both outcomes into one string, so a wrong success shows the accepted path.
        EXPECT_EQ(answer ? answer->string() : answer.error(), refused);
    }
}

} // namespace
