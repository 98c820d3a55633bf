/*
 * Checks which folders get a default under the home: the first two tests pass fixed paths to
 * with_xdg_defaults, while the last calls user_folders and so depends on the home folder and
 * settings GLib finds for the test process.
 */
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

namespace {

using platform::UserFolders;
using platform::with_xdg_defaults;
using std::filesystem::path;

TEST(UserFolders, EachFolderTheDesktopNamesNoneOfIsItsXdgDefault)
{
    auto const none = with_xdg_defaults({}, path("/home/u"));
    EXPECT_EQ(none.desktop, path("/home/u/Desktop"));
    EXPECT_EQ(none.documents, path("/home/u/Documents"));
    EXPECT_EQ(none.downloads, path("/home/u/Downloads"));

    auto const named = with_xdg_defaults({ .documents = path("/home/u/Dokumente") }, path("/home/u"));
    EXPECT_EQ(named.documents, path("/home/u/Dokumente"));
    EXPECT_EQ(named.desktop, path("/home/u/Desktop"));
}

TEST(UserFolders, WithoutAHomeOnlyTheNamedFoldersAreKnown)
{
    auto const folders = with_xdg_defaults({ .desktop = path("/d") }, std::nullopt);
    EXPECT_EQ(folders.desktop, path("/d"));
    EXPECT_FALSE(folders.documents);
    // An empty path is treated like no home, so the folder stays unset and does not become the
    // relative path "Downloads".
    EXPECT_FALSE(with_xdg_defaults({}, path()).downloads);
}

// A home without user-dirs.dirs: GLib names at most the desktop.
TEST(UserFolders, AHomeWithoutUserDirsStillHasDocumentsAndDownloads)
{
    auto const folders = platform::user_folders();
    EXPECT_TRUE(folders.desktop);
    EXPECT_TRUE(folders.documents);
    EXPECT_TRUE(folders.downloads);
}

} // namespace
