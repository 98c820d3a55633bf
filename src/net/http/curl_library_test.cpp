/*
 * Checks when libcurl gets loaded and what a failed load reports. The first test needs a process
 * in which nothing has called into libcurl yet, because it starts by asserting that the library is
 * absent.
 */
#include "net/http/curl_library.h"
#include "net/http/http.h"
#include "net/http/url.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

bool curl_is_loaded()
{
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does
    // not load it. A handle found this way adds a reference, which dlclose gives back.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

TEST(CurlLibrary, IsLoadedByTheFirstCallFromWhicheverThreadsCallAtOnce)
{
    ASSERT_FALSE(curl_is_loaded()) << "libcurl was loaded when the program started";

    constexpr int THREADS = 8;
    std::latch start(THREADS);
    std::atomic<int> parsed = 0;
    std::atomic<int> clients = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            // Holds each thread until all eight have arrived, so that their first calls into
            // libcurl overlap.
            start.arrive_and_wait();
            if (i % 2 == 0) {
                auto url = net_http::Url::parse("https://example.com:8443/a?b=c");
                if (url && url->host() == "example.com")
                    ++parsed;
            } else if (net_http::make_client({})) {
                ++clients;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(parsed, THREADS / 2);
    EXPECT_EQ(clients, THREADS / 2);
    EXPECT_TRUE(curl_is_loaded());
    EXPECT_EQ(net_http::curl_load_failure(), std::nullopt);
}

TEST(CurlLibrary, LoadingSaysWhichLibraryOrFunctionIsMissing)
{
    struct Case {
        char const* library;
        std::optional<std::string> failure;
    };
    // libc.so.6 opens but has no curl functions, so it reaches the lookup step; the expected text
    // depends on which function is reported first.
    Case const cases[] = {
        { "libcurl.so.4", std::nullopt },
        { "libcurl-absent.so.4",
            "libcurl could not be loaded: libcurl-absent.so.4: cannot open shared object file: No such file or directory" },
        { "libc.so.6", "libcurl could not be loaded: libc.so.6 has no curl_easy_cleanup" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(net_http::detail::try_loading_curl(c.library), c.failure) << c.library;
}

} // namespace
