/*
 * Tests both ways user_temp_dir finds its directory: from TMPDIR, and in the shared temporary
 * directory. For the second, TMPDIR is unset and RedirectedTmpFs carries the calls into a scoped
 * folder, while user_temp_dir still sees and reports the shared path.
 */
#include "fs/user_temp_dir.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace file_io {
namespace {

// Points the shared temporary directory at a test folder by answering every
// call on "/tmp/orvex-<uid>" for a path inside it.
class RedirectedTmpFs final : public FsWrapper {
public:
    RedirectedTmpFs(std::filesystem::path shared)
        : FsWrapper(default_fs())
        , m_shared(std::move(shared))
    {
    }

    // user_temp_dir makes just two calls on Fs, mkdir and lstat. A further call added there needs
    // an override here too, or it is not redirected.
    base::Result<void> mkdir(std::filesystem::path const& path, mode_t mode) override
    {
        return target().mkdir(map(path), mode);
    }
    base::Result<struct stat> lstat(std::filesystem::path const& path) override { return target().lstat(map(path)); }

    std::filesystem::path own() const { return m_shared / ("orvex-" + std::to_string(::getuid())); }

private:
    std::filesystem::path map(std::filesystem::path const& path) const
    {
        // Only direct children of P_tmpdir are moved: "/tmp/orvex-1000" becomes "orvex-1000"
        // inside m_shared, and other paths pass unchanged.
        return path.parent_path() == P_tmpdir ? m_shared / path.filename() : path;
    }

    std::filesystem::path m_shared;
};

// Unsets TMPDIR for the test and puts the old value back.
struct WithoutTmpdir {
    WithoutTmpdir()
    {
        // The value is copied into a string before unsetenv, because the pointer from getenv need
        // not outlive a change to the environment.
        if (char const* value = std::getenv("TMPDIR"))
            saved = value;
        ::unsetenv("TMPDIR");
    }
    ~WithoutTmpdir()
    {
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
    }
    std::optional<std::string> saved;
};

TEST(UserTempDir, TmpdirIsHonoured)
{
    WithoutTmpdir restore;
    ::setenv("TMPDIR", "/var/tmp/given", 1);
    // The TMPDIR branch returns before any mkdir or lstat, so the folder need not exist.
    EXPECT_EQ(user_temp_dir().value(), std::filesystem::path("/var/tmp/given"));
}

TEST(UserTempDir, MadePrivateWhenAbsentAndReusedAfterwards)
{
    WithoutTmpdir restore;
    ScopedTempDir shared;
    RedirectedTmpFs fs(shared.path());
    auto const dir = user_temp_dir(fs);
    ASSERT_TRUE(dir) << dir.error().to_string();
    struct stat status {};
    ASSERT_EQ(::lstat(fs.own().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // This second call meets EXISTS at mkdir and must still pass the check.
    EXPECT_TRUE(user_temp_dir(fs));
}

TEST(UserTempDir, RefusesWhatIsNotPrivate)
{
    WithoutTmpdir restore;
    struct Row {
        char const* name;
        void (*plant)(std::filesystem::path const& own);
    };
    Row const rows[] = {
        {"group write", [](std::filesystem::path const& own) {
             // The mode is set by chmod because the umask filters the one create_directory asks
             // for.
             std::filesystem::create_directory(own);
             ::chmod(own.c_str(), 0770);
         }},
        {"a link in its place", [](std::filesystem::path const& own) {
             // The target is a real directory, so a check that followed the link would see a
             // directory and not the link itself.
             std::filesystem::create_directory(own.string() + "-elsewhere");
             std::filesystem::create_directory_symlink(own.string() + "-elsewhere", own);
         }},
        {"a file in its place", [](std::filesystem::path const& own) { put_file(own, "x"); }},
        {"owned by another user", [](std::filesystem::path const& own) {
             std::filesystem::create_directory(own);
             ::chmod(own.c_str(), 0700);
             // Only root can give a folder away; others see the row pass
             // through the ownership check with their own folder.
             if (::getuid() == 0) {
                 ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (auto const& row : rows) {
        // Each row plants something under the same name, so each needs its own empty folder.
        ScopedTempDir shared;
        RedirectedTmpFs fs(shared.path());
        row.plant(fs.own());
        auto const dir = user_temp_dir(fs);
        // Without root the chown was skipped and the folder is still the caller's own with mode
        // 0700, so success is the right answer.
        if (std::string(row.name) == "owned by another user" && ::getuid() != 0) {
            EXPECT_TRUE(dir) << row.name;
            continue;
        }
        ASSERT_FALSE(dir) << row.name;
        EXPECT_EQ(dir.error().code, NOT_PRIVATE) << row.name;
        // The message holds the shared path, not the redirected one, since user_temp_dir never
        // learns of the mapping.
        std::string const expected = "temporary directory is not private: /tmp/orvex-" + std::to_string(::getuid());
        EXPECT_EQ(dir.error().message, expected) << row.name;
    }
}

} // namespace
} // namespace file_io
