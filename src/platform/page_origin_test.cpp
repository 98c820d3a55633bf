/*
 * Checks two predicates by example: is_page_origin_uri, which tells the page's URIs from
 * look-alikes, and is_trusted_caller, which needs several conditions to hold together. The first
 * goes through a table of URIs. The second starts from one message that passes, then spoils its
 * key, its frame, its origin and the document's URL in turn, so a refusal can be put down to what
 * was changed.
 */
#include "platform/page_origin.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PageOrigin, AcceptsOnlyThePageOrigin)
{
    std::pair<char const*, bool> const cases[] = {
        {"orvex://localhost", true},
        {"orvex://localhost/", true},
        {"orvex://localhost/index.html?x=1", true},
        {"orvex://localhost?x", true},
        {"orvex://localhost#top", true},
        {"orvex://localhost.evil.example/", false},
        {"orvex://localhost:8080/", false},
        {"orvex://localhost@evil/", false},
        {"orvex://other/", false},
        {"https://localhost/", false},
        {"http://orvex://localhost/", false},
        {"", false},
    };
    for (auto const& [uri, expected] : cases)
        EXPECT_EQ(is_page_origin_uri(uri), expected) << uri;
}

TEST(PageOrigin, TrustsOnlyTheShellsBridgeInATopFrameOfThePage)
{
    PageMessage good;
    good.key = "secret";
    good.origin = "orvex://localhost";
    good.is_top_frame = true;
    EXPECT_TRUE(is_trusted_caller(good, "secret", "orvex://localhost/index.html"));

    // Works on a copy, so no change carries over to the next check.
    auto with = [&](auto change) {
        PageMessage message = good;
        change(message);
        return message;
    };
    EXPECT_FALSE(is_trusted_caller(with([](PageMessage& m) { m.key = "guess"; }), "secret", "orvex://localhost/"));
    EXPECT_FALSE(is_trusted_caller(with([](PageMessage& m) { m.key = ""; }), "", "orvex://localhost/"));
    EXPECT_FALSE(is_trusted_caller(with([](PageMessage& m) { m.is_top_frame = false; }), "secret", "orvex://localhost/"));
    EXPECT_FALSE(is_trusted_caller(with([](PageMessage& m) { m.origin = "https://evil.example"; }), "secret", "orvex://localhost/"));
    // A top frame that navigated away keeps the bridge but loses the origin.
    EXPECT_FALSE(is_trusted_caller(good, "secret", "https://evil.example/"));
}

} // namespace
} // namespace platform
