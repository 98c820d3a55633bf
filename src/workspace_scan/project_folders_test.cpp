/*
 * Checks both folder makers against real temporary directories: which names are accepted, which
 * failure text comes back, and what is left on disk afterwards. One case uses a file system that
 * fails on request, to produce an error that is hard to cause for real.
 */
#include "workspace_scan/project_folders.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

namespace {

using file_io::ScopedTempDir;
namespace stdfs = std::filesystem;

// The cases share one Desktop and run in order. "Plan 2025" near the end fails because the first
// case, once trimmed of its spaces and the wide space U+3000, has already made that folder. The
// name of 300 letters passes the name check and is refused by the system, whose usual limit is 255
// bytes.
TEST(ProjectFolders, names_are_trimmed_and_checked_before_anything_is_made)
{
    ScopedTempDir tmp;
    auto const desktop = tmp.path() / "Desktop";
    stdfs::create_directory(desktop);
    struct Case {
        std::string name;
        std::string answer; // the folder made, else the failure text
        bool ok;
    } const cases[] = {
        { "  Plan 2025 \u3000", "Plan 2025", true },
        { ".hidden", ".hidden", true },
        { "项目", "项目", true },
        { "a/b", "invalid project folder name", false },
        { "ends.", "invalid project folder name", false },
        { "..", "invalid project folder name", false },
        { ".", "invalid project folder name", false },
        { "   ", "invalid project folder name", false },
        { "", "invalid project folder name", false },
        { "tab\there", "invalid project folder name", false },
        { "c1\u0085x", "invalid project folder name", false },
        { "del\x7f", "invalid project folder name", false },
        { "q\"", "invalid project folder name", false },
        { "a*b", "invalid project folder name", false },
        { "a:b", "invalid project folder name", false },
        { "a<b", "invalid project folder name", false },
        { "a>b", "invalid project folder name", false },
        { "a?b", "invalid project folder name", false },
        { "a\\b", "invalid project folder name", false },
        { "a|b", "invalid project folder name", false },
        { "Plan 2025", "failed to create folder: File exists", false },
        { std::string(300, 'n'), "failed to create folder: File name too long", false },
    };
    for (auto const& c : cases) {
        auto made = workspace_scan::create_desktop_project_folder(file_io::default_fs(), desktop, c.name);
        ASSERT_EQ(made.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(*made, (desktop / c.answer).string());
            EXPECT_TRUE(stdfs::is_directory(desktop / c.answer));
        } else {
            EXPECT_EQ(made.error(), c.answer) << c.name;
        }
    }
    // Looks at the whole directory, so a refused name that still left a folder behind would fail
    // here.
    EXPECT_EQ(file_io::sorted_names_in(desktop), (std::vector<std::string> { ".hidden", "Plan 2025", "项目" }));
}

TEST(ProjectFolders, no_parent_is_made_and_a_missing_desktop_is_named)
{
    ScopedTempDir tmp;
    auto made = workspace_scan::create_desktop_project_folder(file_io::default_fs(), tmp.path() / "Desktop", "p");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "failed to create folder: No such file or directory");
    // The failed call must not have made the Desktop on the way.
    EXPECT_FALSE(stdfs::exists(tmp.path() / "Desktop"));
    EXPECT_EQ(workspace_scan::create_desktop_project_folder(file_io::default_fs(), std::nullopt, "p").error(),
        "Desktop folder not found");
    // With both the name and the Desktop at fault, the name is reported, which fixes the order of
    // the checks.
    EXPECT_EQ(workspace_scan::create_desktop_project_folder(file_io::default_fs(), std::nullopt, "a/b").error(),
        "invalid project folder name");
    EXPECT_EQ(workspace_scan::create_workspace_folder(file_io::default_fs(), std::nullopt).error(), "Desktop folder not found");
}

TEST(ProjectFolders, the_workspace_folder_is_made_with_its_parents_and_answered_again)
{
    ScopedTempDir tmp;
    // Neither "home" nor "Desktop" exists yet, so the first call has to make the parents as well.
    auto const desktop = tmp.path() / "home" / "Desktop";
    auto const expected = (desktop / "Orvex Workspace").string();
    EXPECT_EQ(workspace_scan::create_workspace_folder(file_io::default_fs(), desktop), expected);
    // Same call again: the folder now exists, and the answer must be the same path.
    EXPECT_EQ(workspace_scan::create_workspace_folder(file_io::default_fs(), desktop), expected);
    EXPECT_TRUE(stdfs::is_directory(expected));

    auto const other = tmp.path() / "other";
    stdfs::create_directory(other);
    // A plain file takes the folder's name. It must be reported and not answered as a workspace.
    file_io::put_file(other / "Orvex Workspace", "a file");
    EXPECT_EQ(workspace_scan::create_workspace_folder(file_io::default_fs(), other).error(), "failed to create folder: File exists");

    file_io::FaultFs fault(file_io::default_fs());
    // ENOSPC stands for a full disk; its system text must come through behind the fixed prefix.
    fault.fail_step(1, ENOSPC);
    EXPECT_EQ(workspace_scan::create_workspace_folder(fault, tmp.path() / "third").error(),
        "failed to create folder: No space left on device");
}

} // namespace
