/*
 * Builds small tar images with libarchive in a temporary folder, then attaches, detaches and
 * sweeps them, partly through LinuxRunner with the command lines and partly by calling the
 * functions directly. Lists of members become archives in write_image, and bundle() supplies the
 * well-formed image that several tests start from. Outcomes are read from the folder's contents,
 * the exit code or the exact error text. Tests that touch the disk use their own temporary folder,
 * so mount point names may repeat between them.
 */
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

// One archive entry; the defaults give a regular file with mode 0644. `link` is a symlink's target
// or, with `hard` set, the name of an earlier member counted from the top of the image. The tests
// fill it by position, so the order of the fields matters.
struct Member {
    std::string name;
    mode_t type = AE_IFREG;
    std::string content;
    mode_t perm = 0644;
    std::string link;
    bool hard = false;
};

// Writes the members in the order given, so a folder should precede its contents and a hard link
// follow its target. Returns void because ASSERT_EQ needs that; a failed assert leaves this
// function but not the calling test.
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
        // Tar stores the size ahead of the data, so it has to be known before the header is
        // written. Hard links carry no data of their own.
        if (member.type == AE_IFREG && !member.hard)
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
        // A character device also carries device numbers; extraction refuses such an entry by its
        // type alone.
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

// A file that cannot be opened gives an empty string, so a comparison fails without an exception.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Folders come before what they hold. The executable has its set-user-id bit on so that a test can
// see it dropped. The symlink's target is relative to Contents, while the hard link's starts at
// the top of the image.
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
    // Building a command and reading it back must give the same kind and paths, since the attach
    // tests below depend on that round trip.
    EXPECT_EQ(read_command_line(image_attach_command("/tmp/a.dmg", "/tmp/orvex-update-7")),
        (HostRequest { HostRequest::Kind::AttachImage, "/tmp/a.dmg", "/tmp/orvex-update-7" }));
    // An image path that starts with "-" could pass for an option, so no request may be read from
    // it.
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
    // The second round shows that the first left the folder usable, as extraction insists on an
    // empty one.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(runner.run(image_attach_command((dir.path() / "a.dmg").string(), mount.string()))->succeeded());
        // Planted after the attach. This works because extraction takes write bits from files
        // only, so the folder Orvex.app still accepts new entries.
        fs::create_directory_symlink(dir.path() / "outside", mount / "Orvex.app" / "out");
        ASSERT_TRUE(runner.run(image_detach_command(mount.string()))->succeeded());
        EXPECT_TRUE(fs::is_directory(mount));
        EXPECT_TRUE(fs::is_empty(mount));
        // Would be gone had the removal gone through the link instead of deleting the link itself.
        EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep"));
    }
    EXPECT_FALSE(runner.run(image_detach_command((dir.path() / "missing").string()))->succeeded());
}

TEST(UpdateImage, an_image_is_extracted_read_only_with_its_links)
{
    // The same members must come out alike from a plain tar and a gzipped one.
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
        // Compares the identity of the files, not their content, so a copy in place of a hard link
        // would fail.
        EXPECT_TRUE(fs::equivalent(exe, mount / "Orvex.app" / "Contents" / "same"));
        struct stat info {};
        ASSERT_EQ(::stat(exe.c_str(), &info), 0);
        // 04755 loses the set-user-id bit in extract_entries and becomes 0755;
        // remove_file_write_bits then takes 0222 away, leaving 0555.
        EXPECT_EQ(info.st_mode & 07777, 0555) << "set-id and write bits are dropped";
    }
}

TEST(UpdateImage, entries_that_reach_outside_are_refused_and_nothing_stays)
{
    struct Case {
        std::string what;
        std::vector<Member> members;
    };
    // Most cases fall to the checks on names, links and types. "through a link" passes those,
    // since "inner/file" is a harmless name and "inner" points inside; there the disk writer has
    // to refuse to go through the link. Cases with a valid first entry also show that entries
    // already unpacked are removed.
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
        // A refused image is still a command that ran: the runner returns a result, and the
        // refusal is its exit code 1.
        ASSERT_TRUE(attached) << c.what;
        EXPECT_EQ(attached->exit_code, 1) << c.what;
        EXPECT_EQ(file_io::sorted_names_in(mount), std::vector<std::string> {}) << c.what;
        // Compares the whole listing, so a stray file beside the image or a missing "outside"
        // shows up as well.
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
    // One leftover file is enough for a refusal, although the image itself is good.
    file_io::put_file(mount / "left", "x");
    EXPECT_FALSE(extract_update_image(dir.path() / "a.dmg", mount));
    fs::remove(mount / "left");
    auto const image = read_text(dir.path() / "a.dmg");
    // Tar works in blocks of 512 bytes, so 700 bytes end inside the second one.
    file_io::put_file(dir.path() / "cut.dmg", image.substr(0, 700));
    EXPECT_FALSE(extract_update_image(dir.path() / "cut.dmg", mount));
    // Also keeps the next two checks honest: with leftovers in the folder they would fail for that
    // reason and not because of their images.
    EXPECT_EQ(file_io::sorted_names_in(mount), std::vector<std::string> {});
    file_io::put_file(dir.path() / "text.dmg", "not an archive");
    EXPECT_FALSE(extract_update_image(dir.path() / "text.dmg", mount));
    EXPECT_FALSE(extract_update_image(dir.path() / "missing.dmg", mount));
}

TEST(UpdateImage, an_image_of_100000_entries_is_extracted_whole)
{
    file_io::ScopedTempDir dir;
    std::vector<Member> members = { { "Orvex.app", AE_IFDIR, "", 0755 }, { "Orvex.app/Contents", AE_IFDIR, "", 0755 } };
    for (int folder = 0; folder < 100; ++folder) {
        auto const base = "Orvex.app/Contents/d" + std::to_string(folder);
        members.push_back({ base, AE_IFDIR, "", 0755 });
        // Fills up to a total, not a fixed file count: each folder entry brings 999 files, f0 to
        // f998. With the two outer folders that makes 2 + 100 * 1000 = 100002 members, well below
        // MAX_IMAGE_ENTRIES.
        for (int file = 0; members.size() < 2 + (folder + 1) * 1000u; ++file)
            members.push_back({ base + "/f" + std::to_string(file), AE_IFREG, std::to_string(file) });
    }
    ASSERT_EQ(members.size(), 100'002u);
    write_image(dir.path() / "a.dmg", members);
    auto const mount = dir.path() / "orvex-update-5";
    fs::create_directory(mount);
    ASSERT_TRUE(extract_update_image(dir.path() / "a.dmg", mount));
    std::size_t found = 0;
    // The walk does not count the mount point itself, so the number must match the members
    // exactly.
    for (auto const& entry : fs::recursive_directory_iterator(mount)) {
        (void)entry;
        ++found;
    }
    EXPECT_EQ(found, members.size());
    // The last member written; each file holds its own number as text.
    EXPECT_EQ(read_text(mount / "Orvex.app/Contents/d99/f998"), "998");
    ASSERT_TRUE(detach_update_image(mount));
    EXPECT_EQ(file_io::sorted_names_in(mount), std::vector<std::string> {});
}

// The size check must go by the unpacked size in the header, not by the bytes the image takes up.
TEST(UpdateImage, a_10_gib_sparse_member_is_refused_before_it_is_written)
{
    file_io::ScopedTempDir dir;
    archive* out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    ASSERT_EQ(archive_write_open_filename(out, (dir.path() / "a.dmg").c_str()), ARCHIVE_OK);
    la_int64_t const size = la_int64_t { 10 } << 30;
    std::string const tail(4096, 'z');
    for (auto const& [name, type] : { std::pair { "Orvex.app", AE_IFDIR }, std::pair { "Orvex.app/huge", AE_IFREG } }) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name);
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, 0755);
        if (type == AE_IFREG) {
            archive_entry_set_size(entry, size);
            // Declares only the last 4096 bytes as data, from offset 10737414144; everything
            // before them is a hole.
            archive_entry_sparse_add_entry(entry, size - la_int64_t(tail.size()), la_int64_t(tail.size()));
        }
        ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK);
        if (type == AE_IFREG)
            archive_write_data(out, tail.data(), tail.size());
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
    ASSERT_LT(fs::file_size(dir.path() / "a.dmg"), 64u * 1024) << "the image itself stays small";
    auto const mount = dir.path() / "orvex-update-6";
    fs::create_directory(mount);
    auto const extracted = extract_update_image(dir.path() / "a.dmg", mount);
    ASSERT_FALSE(extracted);
    // The exact text proves that the size check refused it, and not a full disk or a write error.
    // The folder Orvex.app was unpacked by then and has to be gone again.
    EXPECT_EQ(extracted.error(), "image unpacks to more than 4 GiB: Orvex.app/huge");
    EXPECT_EQ(file_io::sorted_names_in(mount), std::vector<std::string> {});
}

TEST(UpdateImage, trees_of_ended_installs_are_removed)
{
    file_io::ScopedTempDir dir;
    pid_t const ended = fork();
    if (ended == 0)
        _exit(0);
    // Reaps the child. An ended process that nobody waited for keeps its entry in /proc, and its
    // tree would then count as live.
    waitpid(ended, nullptr, 0);
    auto const stale = dir.path() / ("orvex-update-" + std::to_string(ended) + "-aB3dE9");
    // This test's own pid, which is certain to be running during the sweep.
    auto const live = dir.path() / ("orvex-update-" + std::to_string(::getpid()) + "-aB3dE9");
    // Carries the ended pid like the stale tree, so only its open mode, set below, can save it.
    auto const others = dir.path() / ("orvex-update-" + std::to_string(ended) + "-Zz0000");
    fs::create_directories(stale / "Orvex.app");
    fs::create_directories(live);
    fs::create_directories(others / "Orvex.app");
    ::chmod(others.c_str(), 0777);
    // This name and the next have no "<pid>-<suffix>" after the prefix, so the sweep must leave
    // them alone.
    fs::create_directories(dir.path() / "orvex-update-x");
    fs::create_directories(dir.path() / "orvex-update-cache");
    remove_stale_mount_points(dir.path());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(others / "Orvex.app")) << "a tree others may write to is not this user's to remove";
    EXPECT_TRUE(fs::exists(dir.path() / "orvex-update-x"));
    EXPECT_TRUE(fs::exists(dir.path() / "orvex-update-cache"));
}

// A mount point someone else could write to, or a link to a folder, is
// refused before anything is unpacked.
TEST(UpdateImage, only_a_private_mount_point_is_unpacked_into)
{
    file_io::ScopedTempDir dir;
    write_image(dir.path() / "a.dmg", bundle());
    auto const shared = dir.path() / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
    // The folder behind the link is empty and private, and the first check follows links, so only
    // the lstat in private_folder can refuse it.
    auto const linked = dir.path() / "linked";
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", linked);
    for (auto const& mount : { shared, linked }) {
        auto const extracted = extract_update_image(dir.path() / "a.dmg", mount);
        ASSERT_FALSE(extracted) << mount;
        EXPECT_EQ(extracted.error(), "mount point is not private: " + mount.string());
        EXPECT_TRUE(fs::is_empty(mount)) << mount;
    }
    // Giving a folder to another user takes root, so other users skip this case.
    if (::geteuid() == 0) {
        auto const theirs = dir.path() / "theirs";
        fs::create_directory(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_EQ(extract_update_image(dir.path() / "a.dmg", theirs).error(), "mount point is not private: " + theirs.string());
    }
}

} // namespace
