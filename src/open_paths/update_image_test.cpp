#include "open_paths/command_lines.h"
#include "open_paths/linux_runner.h"
#include "open_paths/update_image.h"

#include "fs/scoped_temp_dir.h"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace open_paths;
namespace fs = std::filesystem;

struct Member {
    std::string name;
    mode_t type = AE_IFREG;
    std::string content;
    mode_t perm = 0644;
    std::string link;
    bool hard = false;
};

void write_image(fs::path const& path, std::vector<Member> const& members, bool gzip = false)
{
    archive* out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    if (gzip)
        archive_write_add_filter_gzip(out);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    for (auto const& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_filetype(entry, member.type);
        archive_entry_set_perm(entry, member.perm);
        if (member.type == AE_IFLNK)
            archive_entry_set_symlink(entry, member.link.c_str());
        if (member.hard)
            archive_entry_set_hardlink(entry, member.link.c_str());
        if (member.type == AE_IFREG && !member.hard)
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
        if (member.type == AE_IFCHR)
            archive_entry_set_rdev(entry, makedev(1, 3));
        archive_write_header(out, entry);
        if (!member.content.empty())
            archive_write_data(out, member.content.data(), member.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
}

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<Member> bundle()
{
    return {
        { "Orvex.app", AE_IFDIR, "", 0755 },
        { "Orvex.app/Contents", AE_IFDIR, "", 0755 },
        { "Orvex.app/Contents/MacOS", AE_IFDIR, "", 0755 },
        { "Orvex.app/Contents/MacOS/orvex-desktop", AE_IFREG, "#!/bin/sh\n", 04755 },
        { "Orvex.app/Contents/current", AE_IFLNK, "", 0777, "MacOS/orvex-desktop" },
        { "Orvex.app/Contents/same", AE_IFREG, "", 0644, "Orvex.app/Contents/MacOS/orvex-desktop", true },
        { "marker.txt", AE_IFREG, "3.15.0\n" },
    };
}

TEST(UpdateImage, the_runner_reads_the_attach_command_back)
{
    EXPECT_EQ(read_command_line(image_attach_command("/tmp/a.dmg", "/tmp/orvex-update-7")),
        (HostRequest { HostRequest::Kind::AttachImage, "/tmp/a.dmg", "/tmp/orvex-update-7" }));
    EXPECT_FALSE(read_command_line(image_attach_command("-x", "/tmp/orvex-update-7")));
    EXPECT_FALSE(read_command_line({ "/usr/bin/hdiutil", "attach", "/tmp/a.dmg" }));
    EXPECT_EQ(read_command_line(image_detach_command("/tmp/orvex-update-7")),
        (HostRequest { HostRequest::Kind::DetachImage, {}, "/tmp/orvex-update-7" }));
    EXPECT_FALSE(read_command_line({ "/usr/bin/hdiutil", "detach", "/tmp/orvex-update-7" }));
}

// A detach empties the mount point, removing a link to the outside without
// entering it, and a second attach into it works again.
TEST(UpdateImage, a_detach_empties_the_mount_point_and_follows_no_link)
{
    file_io::ScopedTempDir dir;
    write_image(dir.path() / "a.dmg", bundle());
    auto const mount = dir.path() / "orvex-update-1";
    fs::create_directory(mount);
    fs::create_directory(dir.path() / "outside");
    file_io::put_file(dir.path() / "outside" / "keep", "x");
    LinuxRunner runner;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(runner.run(image_attach_command((dir.path() / "a.dmg").string(), mount.string()))->succeeded());
        fs::create_directory_symlink(dir.path() / "outside", mount / "Orvex.app" / "out");
        ASSERT_TRUE(runner.run(image_detach_command(mount.string()))->succeeded());
        EXPECT_TRUE(fs::is_directory(mount));
        EXPECT_TRUE(fs::is_empty(mount));
        EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep"));
    }
    EXPECT_FALSE(runner.run(image_detach_command((dir.path() / "missing").string()))->succeeded());
}

TEST(UpdateImage, an_image_is_extracted_read_only_with_its_links)
{
    for (bool const gzip : { false, true }) {
        file_io::ScopedTempDir dir;
        write_image(dir.path() / "a.dmg", bundle(), gzip);
        auto const mount = dir.path() / "orvex-update-1";
        fs::create_directory(mount);
        ASSERT_TRUE(LinuxRunner().run(image_attach_command((dir.path() / "a.dmg").string(), mount.string()))->succeeded());
        auto const exe = mount / "Orvex.app" / "Contents" / "MacOS" / "orvex-desktop";
        EXPECT_EQ(read_text(exe), "#!/bin/sh\n");
        EXPECT_EQ(read_text(mount / "marker.txt"), "3.15.0\n");
        EXPECT_EQ(fs::read_symlink(mount / "Orvex.app" / "Contents" / "current"), "MacOS/orvex-desktop");
        EXPECT_TRUE(fs::equivalent(exe, mount / "Orvex.app" / "Contents" / "same"));
        struct stat info {};
        ASSERT_EQ(::stat(exe.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0555) << "set-id and write bits are dropped";
    }
}

TEST(UpdateImage, entries_that_reach_outside_are_refused_and_nothing_stays)
{
    struct Case {
        std::string what;
        std::vector<Member> members;
    };
    std::vector<Case> const cases = {
        { "absolute name", { { "Orvex.app", AE_IFDIR, "", 0755 }, { "/tmp/orvex-absolute-entry", AE_IFREG, "x" } } },
        { "dot dot", { { "Orvex.app", AE_IFDIR, "", 0755 }, { "Orvex.app/../../escaped", AE_IFREG, "x" } } },
        { "link out", { { "out", AE_IFLNK, "", 0777, "../../.." } } },
        { "absolute link", { { "etc", AE_IFLNK, "", 0777, "/etc" } } },
        { "through a link", { { "Orvex.app", AE_IFDIR, "", 0755 }, { "inner", AE_IFLNK, "", 0777, "Orvex.app" },
                                { "inner/file", AE_IFREG, "x" } } },
        { "hard link out", { { "hard", AE_IFREG, "", 0644, "../outside", true } } },
        { "device", { { "null", AE_IFCHR, "", 0666 } } },
    };
    for (auto const& c : cases) {
        file_io::ScopedTempDir dir;
        file_io::put_file(dir.path() / "outside", "keep");
        write_image(dir.path() / "a.dmg", c.members);
        auto const mount = dir.path() / "m" / "orvex-update-2";
        fs::create_directories(mount);
        auto const attached = LinuxRunner().run(image_attach_command((dir.path() / "a.dmg").string(), mount.string()));
        ASSERT_TRUE(attached) << c.what;
        EXPECT_EQ(attached->exit_code, 1) << c.what;
        EXPECT_EQ(file_io::sorted_names_in(mount), std::vector<std::string> {}) << c.what;
        EXPECT_EQ(file_io::sorted_names_in(dir.path()), (std::vector<std::string> { "a.dmg", "m", "outside" })) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/orvex-absolute-entry")) << c.what;
    }
}

TEST(UpdateImage, a_full_mount_point_or_a_broken_image_fails)
{
    file_io::ScopedTempDir dir;
    write_image(dir.path() / "a.dmg", bundle());
    auto const mount = dir.path() / "orvex-update-3";
    fs::create_directory(mount);
    file_io::put_file(mount / "left", "x");
    EXPECT_FALSE(extract_update_image(dir.path() / "a.dmg", mount));
    fs::remove(mount / "left");
    auto const image = read_text(dir.path() / "a.dmg");
    file_io::put_file(dir.path() / "cut.dmg", image.substr(0, 700));
    EXPECT_FALSE(extract_update_image(dir.path() / "cut.dmg", mount));
    EXPECT_EQ(file_io::sorted_names_in(mount), std::vector<std::string> {});
    file_io::put_file(dir.path() / "text.dmg", "not an archive");
    EXPECT_FALSE(extract_update_image(dir.path() / "text.dmg", mount));
    EXPECT_FALSE(extract_update_image(dir.path() / "missing.dmg", mount));
}

TEST(UpdateImage, trees_of_ended_installs_are_removed)
{
    file_io::ScopedTempDir dir;
    pid_t const ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    auto const stale = dir.path() / ("orvex-update-" + std::to_string(ended));
    auto const live = dir.path() / ("orvex-update-" + std::to_string(::getpid()));
    fs::create_directories(stale / "Orvex.app");
    fs::create_directories(live);
    fs::create_directories(dir.path() / "orvex-update-x");
    remove_stale_mount_points(dir.path());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(dir.path() / "orvex-update-x"));
}

} // namespace
