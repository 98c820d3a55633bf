// libcurl looked for under a name that no system has.

#include "net/http/curl_library.h"
#include "net/http/http.h"
#include "net/http/url.h"

#include <gtest/gtest.h>

namespace {

// The text after the library's name is the dynamic loader's own wording.
constexpr char const* MISSING
    = "libcurl could not be loaded: libcurl-absent.so.4: cannot open shared object file: No such file or directory";

TEST(CurlMissing, EveryFirstUseFailsWithTheLoadersReason)
{
    // Has to come before Url::parse, the first call into libcurl here; make_client then has to
    // report the same failed load with the same text.
    net_http::detail::open_curl_as("libcurl-absent.so.4");
    auto url = net_http::Url::parse("https://example.com/");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), MISSING);

    auto client = net_http::make_client({});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), MISSING);
    EXPECT_EQ(net_http::curl_load_failure(), MISSING);
}

} // namespace
