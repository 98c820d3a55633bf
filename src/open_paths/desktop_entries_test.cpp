/*
 * Tests the lookup of desktop files on folders built in a temporary directory, and separately the
 * folder list made from the environment. The first test writes a file for each rule, reads them
 * all with one installed_applications call and then runs the finders on that result. The second
 * sets HOME and the XDG variables for the whole process before each call of application_dirs.
 */
#include "open_paths/desktop_entries.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace open_paths;
namespace fs = std::filesystem;

// Creates the parent folders first, as an ofstream does not; the temporary stream closes with its
// statement, so the file is complete on return.
void write(fs::path const& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string application(std::string_view name, std::string_view extra = "")
{
    return "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=true %f\n" + std::string(extra);
}

TEST(DesktopEntries, the_first_directory_holding_an_id_decides)
{
    file_io::ScopedTempDir root;
    auto const home = root.path() / "home/applications";
    auto const system = root.path() / "system/applications";
    write(home / "editor.desktop", application("Home Editor"));
    write(system / "editor.desktop", application("System Editor"));
    // Hidden in the first folder, so the visible entry with the same id in the second must not
    // appear.
    write(home / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\n");
    write(system / "hidden.desktop", application("Shown Below"));
    write(system / "vendor/viewer.desktop", application("Vendor Viewer"));
    write(system / "link.desktop", "[Desktop Entry]\nType=Link\nName=A Link\nURL=https://example.com\n");
    write(system / "notes.txt", application("Not A Desktop File"));
    // Joins several cases: a Name in another group, spaces around a key and its value, a localised
    // Name, escapes, and a second Name that must lose to the first.
    write(system / "escaped.desktop",
        "# comment\n[Desktop Action new]\nName=Action Name\n[Desktop Entry]\n Type = Application \nName[de]=Lokal\n"
        "Name=Tab\\tand\\sspace\\\\\nName=Second Name\n");

    // The third folder does not exist and must be skipped without failing the call.
    std::vector<fs::path> const dirs = { home, system, root.path() / "missing/applications" };
    auto const entries = installed_applications(dirs);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto const& entry : entries)
        got.emplace_back(entry.id, entry.name);
    std::vector<std::pair<std::string, std::string>> const expected = {
        { "editor.desktop", "Home Editor" },
        { "escaped.desktop", "Tab\tand space\\" },
        { "vendor-viewer.desktop", "Vendor Viewer" },
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(entries[0].path, (home / "editor.desktop").string());
    EXPECT_EQ(entries[2].path, (system / "vendor/viewer.desktop").string());

    ASSERT_NE(find_by_id(entries, "vendor-viewer.desktop"), nullptr);
    EXPECT_EQ(find_by_id(entries, "vendor-viewer.desktop")->name, "Vendor Viewer");
    EXPECT_EQ(find_by_id(entries, "viewer.desktop"), nullptr);
    EXPECT_EQ(find_by_name(entries, "homeeditor"), &entries[0]);
    // This name belongs to the shadowed file, so it never entered the list.
    EXPECT_EQ(find_by_name(entries, "System Editor"), nullptr);
    EXPECT_EQ(find_by_name(entries, "  "), nullptr);
}

TEST(DesktopEntries, directories_come_from_the_xdg_variables)
{
    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(application_dirs(), (std::vector<fs::path> { "/home/someone/.local/share/applications",
                                      "/usr/local/share/applications", "/usr/share/applications" }));

    setenv("XDG_DATA_HOME", "/data/home", 1);
    // Of the four parts the relative and the empty one are dropped; the trailing slash of
    // "/usr/share/" must not be doubled.
    setenv("XDG_DATA_DIRS", "/opt/share:relative/share::/usr/share/", 1);
    EXPECT_EQ(application_dirs(),
        (std::vector<fs::path> { "/data/home/applications", "/opt/share/applications", "/usr/share/applications" }));
}

} // namespace
