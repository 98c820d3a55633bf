/*
 * Checks that libtiff is absent at program start, is loaded by the first conversion even when
 * several threads race for it, and that a failed load names what is missing. The first test
 * depends on nothing in the process having loaded libtiff before it.
 */
#include "attachments/tiff_library.h"
#include "attachments/tiff_preview.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

bool tiff_is_loaded()
{
    // RTLD_NOLOAD yields a handle only if the library is already in the process. That handle
    // counts as a reference, so it is closed again.
    void* handle = dlopen("libtiff.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

TEST(TiffLibrary, IsLoadedByTheFirstCallFromWhicheverThreadsCallAtOnce)
{
    ASSERT_FALSE(tiff_is_loaded()) << "libtiff was loaded when the program started";

    constexpr int THREADS = 8;
    std::latch start(THREADS);
    std::atomic<int> refused_by_libtiff = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&] {
            // Holds the threads until all 8 have arrived, so that their first calls overlap.
            start.arrive_and_wait();
            auto png = attachments::tiff_to_png("II*\0 no image follows", std::nullopt);
            // A load failure carries the same prefix, so the text must also lack "loaded" to count
            // as libtiff's own refusal of the data.
            if (!png && png.error().starts_with("read TIFF dimensions failed: ") && png.error().find("loaded") == std::string::npos)
                ++refused_by_libtiff;
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(refused_by_libtiff, THREADS);
    EXPECT_TRUE(tiff_is_loaded());
    EXPECT_EQ(attachments::tiff_load_failure(), std::nullopt);
}

TEST(TiffLibrary, LoadingSaysWhichLibraryOrFunctionIsMissing)
{
    struct Case {
        char const* library;
        std::optional<std::string> failure;
    };
    // libc opens but has no libtiff functions, so the message names TIFFClientOpenExt, the first
    // in the list of entry points.
    Case const cases[] = {
        { "libtiff.so.6", std::nullopt },
        { "libtiff-absent.so.6",
            "libtiff could not be loaded: libtiff-absent.so.6: cannot open shared object file: No such file or directory" },
        { "libc.so.6", "libtiff could not be loaded: libc.so.6 has no TIFFClientOpenExt" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(attachments::detail::try_loading_tiff(c.library), c.failure) << c.library;
}

} // namespace
