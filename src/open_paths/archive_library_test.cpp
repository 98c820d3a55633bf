/*
 * Checks that libarchive is absent until the first call, that threads calling at once all get a
 * working library, and that a failed load names its cause. The first test needs a process in which
 * nothing has loaded libarchive yet.
 */
#include "open_paths/archive_library.h"
#include "open_paths/update_image.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

namespace {

bool archive_is_loaded()
{
    // RTLD_NOLOAD yields a handle only if the library is already resident, so the probe does not
    // load it. A successful probe still adds a reference, which dlclose gives back.
    void* handle = dlopen("libarchive.so.13", RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

TEST(ArchiveLibrary, IsLoadedByTheFirstCallFromWhicheverThreadsCallAtOnce)
{
    ASSERT_FALSE(archive_is_loaded()) << "libarchive was loaded when the program started";

    constexpr int THREADS = 8;
    file_io::ScopedTempDir dir;
    std::latch start(THREADS);
    std::atomic<int> unreadable = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        std::filesystem::path mount_point = dir.path() / std::to_string(i);
        std::filesystem::create_directory(mount_point);
        std::filesystem::permissions(mount_point, std::filesystem::perms::owner_all);
        // The mount point is copied because the loop's variable ends before the thread does.
        threads.emplace_back([&, mount_point] {
            start.arrive_and_wait();
            // libarchive itself finds that the image is not there.
            auto extracted = open_paths::extract_update_image(dir.path() / "absent.tar.gz", mount_point);
            // This text comes from libarchive, so the count also proves that the calls reached it.
            if (!extracted && extracted.error().starts_with("unreadable image: Failed to open"))
                ++unreadable;
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(unreadable, THREADS);
    EXPECT_TRUE(archive_is_loaded());
    EXPECT_EQ(open_paths::archive_load_failure(), std::nullopt);
}

TEST(ArchiveLibrary, LoadingSaysWhichLibraryOrFunctionIsMissing)
{
    struct Case {
        char const* library;
        std::optional<std::string> failure;
    };
    // libc opens but lacks the list's first function, so reordering that list changes the expected
    // text.
    Case const cases[] = {
        { "libarchive.so.13", std::nullopt },
        { "libarchive-absent.so.13",
            "libarchive could not be loaded: libarchive-absent.so.13: cannot open shared object file: No such file or directory" },
        { "libc.so.6", "libarchive could not be loaded: libc.so.6 has no archive_entry_filetype" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(open_paths::detail::try_loading_archive(c.library), c.failure) << c.library;
}

} // namespace
