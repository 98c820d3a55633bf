// libarchive looked for under a name that no system has.

#include "open_paths/archive_library.h"
#include "open_paths/update_image.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The prefix is fixed text; the rest is the dynamic loader's own message in glibc's wording.
constexpr char const* MISSING
    = "libarchive could not be loaded: libarchive-absent.so.13: cannot open shared object file: No such file or directory";

TEST(ArchiveMissing, TheFirstUnpackingFailsWithTheLoadersReason)
{
    // Comes before the extract call, so that the load it triggers looks for this name.
    open_paths::detail::open_archive_as("libarchive-absent.so.13");
    file_io::ScopedTempDir dir;
    auto mount_point = dir.path() / "mount";
    std::filesystem::create_directory(mount_point);
    std::filesystem::permissions(mount_point, std::filesystem::perms::owner_all);
    // image.tar.gz is never created, so the expected error also shows that the load failure is
    // reported ahead of the absent image.
    auto extracted = open_paths::extract_update_image(dir.path() / "image.tar.gz", mount_point);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), std::string("cannot unpack the image: ") + MISSING);
    EXPECT_EQ(open_paths::archive_load_failure(), MISSING);
}

} // namespace
