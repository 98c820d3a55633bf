/*
 * Tests copy_tree_over on small bundles built in temporary directories. make_new_bundle and
 * make_old_bundle lay down trees that overlap in some names and differ in others, and the tests
 * look at contents, modes, links, times and leftover temporaries after the copy. The last test
 * runs the copy through FaultFs, first to count its steps and then once for each point at which
 * power may be cut.
 */
#include "update_helper/bundle_copy.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

namespace {

using update_helper::copy_tree_over;
namespace fs = std::filesystem;

// An unreadable or missing file reads as "", which matches none of the contents the tests expect.
std::string text_of(fs::path const& path)
{
    return file_io::default_fs().read_file(path).value_or("");
}

// Uses lstat, so a link is described itself and not its target. If the call fails, the struct
// stays zeroed.
struct stat lstat_of(fs::path const& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
}

// The new bundle: an executable, a nested file, a link, a read-only file,
// all with an old modification time.
void make_new_bundle(fs::path const& app)
{
    fs::create_directories(app / "Contents" / "MacOS");
    fs::create_directories(app / "Contents" / "Resources" / "deep");
    file_io::put_file(app / "Contents" / "MacOS" / "orvex-desktop", "#!/bin/sh\necho new\n");
    fs::permissions(app / "Contents" / "MacOS" / "orvex-desktop", static_cast<fs::perms>(0755));
    file_io::put_file(app / "Contents" / "Resources" / "deep" / "marker.txt", "3.15.0\n");
    file_io::put_file(app / "Contents" / "Info.plist", "<plist/>");
    // Mode 0444 shows that a read-only source file can be copied and that its mode arrives
    // unchanged.
    fs::permissions(app / "Contents" / "Info.plist", static_cast<fs::perms>(0444));
    fs::create_symlink("MacOS/orvex-desktop", app / "Contents" / "current");
    // Thirty days back, so a copy that left the time of writing on the file could not pass for one
    // that kept the source's time.
    auto const old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(app / "Contents" / "Resources" / "deep" / "marker.txt", old_time);
}

// Shares the executable, Info.plist and the "current" link with the new bundle, each with other
// contents, and adds old-only.txt, which the new one lacks. It has no Resources folder, so the
// copy must create that.
void make_old_bundle(fs::path const& app)
{
    fs::create_directories(app / "Contents" / "MacOS");
    file_io::put_file(app / "Contents" / "MacOS" / "orvex-desktop", "#!/bin/sh\necho old\n");
    file_io::put_file(app / "Contents" / "Info.plist", "<old/>");
    file_io::put_file(app / "Contents" / "old-only.txt", "kept");
    fs::create_symlink("old-target", app / "Contents" / "current");
}

TEST(BundleCopy, the_new_bundle_lands_over_the_old_keeping_modes_links_and_times)
{
    file_io::ScopedTempDir dir;
    auto const source = dir.path() / "mount" / "Orvex.app";
    auto const target = dir.path() / "Applications" / "Orvex.app";
    make_new_bundle(source);
    make_old_bundle(target);
    // Taken before the copy, since the old inode number can no longer be read from this path
    // afterwards.
    auto const old_exe = lstat_of(target / "Contents" / "MacOS" / "orvex-desktop");

    ASSERT_TRUE(copy_tree_over(file_io::default_fs(), source, target));

    auto const exe = target / "Contents" / "MacOS" / "orvex-desktop";
    EXPECT_EQ(text_of(exe), "#!/bin/sh\necho new\n");
    // The old inode is replaced by the rename; writing into the existing file would have kept its
    // number.
    EXPECT_NE(lstat_of(exe).st_ino, old_exe.st_ino) << "a running executable is replaced, never rewritten";
    EXPECT_EQ(lstat_of(exe).st_mode & 07777, 0755u);
    EXPECT_EQ(lstat_of(target / "Contents" / "Info.plist").st_mode & 07777, 0444u);
    EXPECT_EQ(text_of(target / "Contents" / "Info.plist"), "<plist/>");
    // Compares the link's own text, so this holds only if the link was copied as a link and
    // replaced "old-target".
    EXPECT_EQ(fs::read_symlink(target / "Contents" / "current"), "MacOS/orvex-desktop");
    EXPECT_EQ(text_of(target / "Contents" / "old-only.txt"), "kept");
    auto const marker = "Contents/Resources/deep/marker.txt";
    // Compared in whole seconds against the source, which still has its old time.
    EXPECT_EQ(lstat_of(target / marker).st_mtim.tv_sec, lstat_of(source / marker).st_mtim.tv_sec);
    // Walks the whole target, since temporaries are made in the folder of the file they replace
    // and could be left at any depth.
    for (auto const& entry : fs::recursive_directory_iterator(target))
        EXPECT_EQ(entry.path().filename().string().find(".orvex-new-"), std::string::npos) << entry.path();

    // Into a place where no bundle was yet.
    fs::create_directory(dir.path() / "fresh");
    ASSERT_TRUE(copy_tree_over(file_io::default_fs(), source, dir.path() / "fresh" / "Orvex.app"));
    EXPECT_EQ(text_of(dir.path() / "fresh" / "Orvex.app" / marker), "3.15.0\n");
    // The folder is created as 0700 during the copy, so equal modes show that the source's mode
    // was set at the end.
    EXPECT_EQ(lstat_of(dir.path() / "fresh" / "Orvex.app").st_mode & 07777, lstat_of(source).st_mode & 07777);
}

TEST(BundleCopy, a_link_where_the_new_bundle_has_a_folder_is_replaced_and_not_followed)
{
    file_io::ScopedTempDir dir;
    auto const source = dir.path() / "mount" / "Orvex.app";
    auto const target = dir.path() / "Applications" / "Orvex.app";
    make_new_bundle(source);
    make_old_bundle(target);
    fs::create_directories(dir.path() / "elsewhere");
    file_io::put_file(dir.path() / "elsewhere" / "marker.txt", "outside");
    // The old bundle's Resources is now a link to a folder outside it. Following it would put
    // "deep" into "elsewhere".
    fs::create_directory_symlink(dir.path() / "elsewhere", target / "Contents" / "Resources");
    ASSERT_TRUE(copy_tree_over(file_io::default_fs(), source, target));
    EXPECT_FALSE(fs::is_symlink(target / "Contents" / "Resources"));
    EXPECT_EQ(text_of(target / "Contents" / "Resources" / "deep" / "marker.txt"), "3.15.0\n");
    // The outside folder must hold the same single name and contents as before: the link was
    // removed, not what it pointed to.
    EXPECT_EQ(file_io::sorted_names_in(dir.path() / "elsewhere"), std::vector<std::string> { "marker.txt" });
    EXPECT_EQ(text_of(dir.path() / "elsewhere" / "marker.txt"), "outside");
}

// Runs the copy against targets that cannot take the bundle and checks that each gives a non-empty
// error and leaves no temporary names behind.
TEST(BundleCopy, a_file_in_the_way_of_a_folder_fails_and_leaves_no_temporary)
{
    struct Case {
        std::string label;
        std::function<void(fs::path const& target)> block;
    };
    // The three cases fail at different steps: copy_folder refuses a file where MacOS goes, the
    // rename of Info.plist cannot replace a non-empty folder, and mkdir has no parent to work in.
    std::vector<Case> const cases {
        { "a file where the bundle's folder goes",
            [](fs::path const& target) {
                fs::create_directories(target / "Contents");
                file_io::put_file(target / "Contents" / "MacOS", "in the way");
            } },
        { "a folder where a file goes",
            [](fs::path const& target) { fs::create_directories(target / "Contents" / "Info.plist" / "x"); } },
        { "no parent folder", [](fs::path const& target) { fs::remove_all(target.parent_path()); } },
    };
    for (auto const& c : cases) {
        file_io::ScopedTempDir dir;
        auto const source = dir.path() / "mount" / "Orvex.app";
        auto const target = dir.path() / "Applications" / "Orvex.app";
        make_new_bundle(source);
        // The target exists before block runs, so the last case can take its parent away again.
        fs::create_directories(target);
        c.block(target);
        auto const copied = copy_tree_over(file_io::default_fs(), source, target);
        ASSERT_FALSE(copied) << c.label;
        EXPECT_FALSE(copied.error().empty()) << c.label;
        // In the last case the target is gone and there is nothing to walk; the iterator would
        // throw on a missing path.
        if (fs::exists(target)) {
            for (auto const& entry : fs::recursive_directory_iterator(target))
                EXPECT_EQ(entry.path().filename().string().find(".orvex-new-"), std::string::npos) << c.label;
        }
    }
}

// A power cut after every step of the copy: each file of the target is
// whole, old or new, never torn or empty.
TEST(BundleCopy, a_power_cut_leaves_every_file_old_or_new)
{
    // Maps each path to its old and new contents. old-only.txt has the same text twice, so it must
    // come through every cut unchanged.
    std::map<std::string, std::pair<std::string, std::string>> const files {
        { "Contents/MacOS/orvex-desktop", { "#!/bin/sh\necho old\n", "#!/bin/sh\necho new\n" } },
        { "Contents/Info.plist", { "<old/>", "<plist/>" } },
        { "Contents/old-only.txt", { "kept", "kept" } },
    };
    // Filled by one full run on trees like those used below, so the loop knows how many cut points
    // there are.
    std::size_t steps = 0;
    {
        file_io::ScopedTempDir dir;
        make_new_bundle(dir.path() / "s" / "Orvex.app");
        make_old_bundle(dir.path() / "t" / "Orvex.app");
        // Links are made with direct system calls and not through Fs, so FaultFs does not see
        // them; this test leaves them out of both trees.
        fs::remove(dir.path() / "s" / "Orvex.app" / "Contents" / "current");
        fs::remove(dir.path() / "t" / "Orvex.app" / "Contents" / "current");
        file_io::FaultFs counting(file_io::default_fs());
        ASSERT_TRUE(copy_tree_over(counting, dir.path() / "s" / "Orvex.app", dir.path() / "t" / "Orvex.app"));
        steps = counting.steps();
    }
    // Guards against a loop that passes because almost no steps were counted.
    ASSERT_GT(steps, 10u);
    // Includes cut == steps, the point after the last counted step. Each round builds fresh trees,
    // because the one before has changed its target.
    for (std::size_t cut = 0; cut <= steps; ++cut) {
        file_io::ScopedTempDir dir;
        auto const source = dir.path() / "s" / "Orvex.app";
        auto const target = dir.path() / "t" / "Orvex.app";
        make_new_bundle(source);
        make_old_bundle(target);
        fs::remove(source / "Contents" / "current");
        fs::remove(target / "Contents" / "current");
        file_io::FaultFs fault(file_io::default_fs());
        fault.cut_power_after(cut);
        // Whether the copy claimed success is kept for the check below; failure is expected at
        // many cut points and is not an error in itself.
        bool const reported = copy_tree_over(fault, source, target).has_value();
        // The contents are read after crash(), so they are judged as the crash left them and not
        // as the copy last saw them.
        auto const crashed = fault.crash();
        ASSERT_TRUE(crashed) << cut << ": " << crashed.error().message;
        for (auto const& [name, contents] : files) {
            auto const now = text_of(target / name);
            EXPECT_TRUE(now == contents.first || now == contents.second) << "torn " << name << " after " << cut << ": " << now;
            // A reported success is a stronger promise: the new contents must have survived the
            // crash, so an old file is no longer accepted.
            if (reported) {
                EXPECT_EQ(now, contents.second) << name;
            }
        }
    }
}

} // namespace
