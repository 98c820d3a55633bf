/*
 * Checks the URL builders and request readers against literal expected strings, without opening a
 * socket. Most cases sit in tables of input and expected output, and the failing row's input is
 * streamed into the message. Whole strings are compared, so the order of query pairs and the
 * letter case of escapes are fixed too. The tests share no state and can run in any order.
 */
#include "identity/sign_in/login_urls.h"

#include <gtest/gtest.h>

namespace auth_nemora {
namespace {

TEST(LoginUrls, CloudWebUrlAndFlavor)
{
    struct Row {
        std::optional<std::string_view> in;
        std::string out;
    };
    Row const rows[] = {
        { std::nullopt, std::string(DEFAULT_CLOUD_WEB_URL) },
        { "   ", std::string(DEFAULT_CLOUD_WEB_URL) },
        { "  web.example/x/ ", "https://web.example/x/" },
        { "http://a.example", "http://a.example" },
        { "https://a.example/", "https://a.example/" },
        { "HTTP://a.example", "https://HTTP://a.example" },
    };
    // The value_or supplies printable text for the row whose input is nullopt.
    for (auto const& row : rows)
        EXPECT_EQ(normalize_cloud_web_url(row.in), row.out) << row.in.value_or("<none>");

    EXPECT_EQ(normalize_auth_flavor(" EnterPrise\t"), "enterprise");
    // A longer word that merely begins with the right one must not match.
    EXPECT_EQ(normalize_auth_flavor("enterprises"), "personal");
    EXPECT_EQ(normalize_auth_flavor(""), "personal");
    EXPECT_EQ(normalize_auth_flavor(std::nullopt), "personal");
}

TEST(LoginUrls, LoginCenterUrlHasExactlyTheSevenPairs)
{
    // The base has a port, a path, a query and a fragment, so one comparison shows that only
    // scheme, host and port survive. The blanks in redirect, device id and state show each value
    // being encoded.
    auto url = build_nemora_login_center_url("https://id.example:8443/old/path?x=1#frag", "/authorize",
        "http://127.0.0.1:5000/auth/login?trace_id=t 1", "personal", "dev 1", "t 1");
    ASSERT_TRUE(url) << url.error();
    // Blanks become "+", while the redirect's own punctuation becomes upper-case escapes such as
    // %3A. A change of pair order or escape case fails here.
    EXPECT_EQ(*url,
        "https://id.example:8443/authorize?system_name=Orvex+Desktop&allowed_flavors=personal&flavor=personal"
        "&channel=desktop&device_id=dev+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fauth%2Flogin%3Ftrace_id%3Dt+1"
        "&state=t+1");

    auto bad = build_nemora_login_center_url("not a url", "/authorize", "r", "personal", "d", "s");
    ASSERT_FALSE(bad);
    // Only the prefix is compared, because the reason after it is the URL parser's own wording.
    EXPECT_TRUE(bad.error().starts_with("invalid login center url: ")) << bad.error();
}

TEST(LoginUrls, MemberCenterUrl)
{
    struct Row {
        std::string_view base;
        std::string_view backend;
        std::string out;
    };
    // The "/nemorax" row records that the path test is a prefix test, and the "NEMORA" row that
    // the backend name is matched in exact case.
    Row const rows[] = {
        { "https://w.example/nemora/x?q=1#f", "nemora", "https://w.example/nemora/account" },
        { "https://w.example/", "nemora", "https://w.example/account" },
        { "https://w.example/nemorax", "nemora", "https://w.example/nemora/account" },
        { "https://w.example/nemora?q=1", "cloud", "https://w.example/console" },
        { "https://w.example/a", "NEMORA", "https://w.example/console" },
    };
    for (auto const& row : rows) {
        auto url = net_http::Url::parse(row.base);
        // ASSERT leaves the whole test, not just this row, because the next line dereferences the
        // result.
        ASSERT_TRUE(url);
        EXPECT_EQ(member_center_url_for_login(*url, row.backend), row.out) << row.base << " " << row.backend;
    }
}

TEST(LoginUrls, HttpTarget)
{
    struct Row {
        std::string_view request;
        std::optional<std::string> target;
    };
    // Only the first line counts: "GET\r\n/a b\r\n" has no target although its second line holds
    // two words, and a leading blank line hides the request after it. A missing version is
    // accepted.
    Row const rows[] = {
        { "GET /auth/login?code=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/auth/login?code=1" },
        { "GET   /a\tHTTP/1.1", "/a" },
        { "GET /a", "/a" },
        { "GET\r\n/a b\r\n", std::nullopt },
        { "GET", std::nullopt },
        { "", std::nullopt },
        { "\r\nGET /a HTTP/1.1", std::nullopt },
        { "GET http://elsewhere/auth/login?token=x HTTP/1.1\r\n", "http://elsewhere/auth/login?token=x" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(parse_http_target(row.request), row.target) << row.request;
}

TEST(LoginUrls, CallbackUrlAndQueryParams)
{
    // The three refusals are a path without its leading slash, blanks alone, and a scheme other
    // than http or https.
    EXPECT_FALSE(parse_callback_request_url("auth/login", 80));
    EXPECT_FALSE(parse_callback_request_url("   ", 80));
    EXPECT_FALSE(parse_callback_request_url("ftp://x/", 80));
    auto local = parse_callback_request_url(" /auth/login?a=1 ", 4321);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->text(), "http://127.0.0.1:4321/auth/login?a=1");
    // The port argument plays no part for an absolute target, which keeps its own host.
    auto absolute = parse_callback_request_url("http://elsewhere/auth/login?token=x", 4321);
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->host(), "elsewhere");

    // One query packs the awkward cases: a repeated name, names differing in case, an empty value,
    // a bare name, malformed escapes and a fragment.
    auto url = net_http::Url::parse("http://127.0.0.1:1/p?k=a+b%21&k=second&Key=up&empty=&bare&pct=%zz&last=%#frag");
    ASSERT_TRUE(url);
    struct Row {
        std::string_view name;
        std::optional<std::string> value;
    };
    // The first "k" wins and is decoded to "a b!". Malformed escapes come back as written, and
    // "last" ends at "%" because the fragment is cut off before the pairs are split. nullopt and
    // "" are different expectations: absent against present but empty.
    Row const rows[] = {
        { "k", "a b!" },
        { "Key", "up" },
        { "key", std::nullopt },
        { "empty", "" },
        { "bare", "" },
        { "pct", "%zz" },
        { "last", "%" },
        { "frag", std::nullopt },
    };
    for (auto const& row : rows)
        EXPECT_EQ(parse_query_param(*url, row.name), row.value) << row.name;
    // Without a query the reader returns before it splits any text.
    auto no_query = net_http::Url::parse("http://127.0.0.1:1/p");
    EXPECT_EQ(parse_query_param(*no_query, "k"), std::nullopt);
}

TEST(LoginUrls, RedactedTargetNamesOnlyPresence)
{
    struct Row {
        std::string_view target;
        std::string out;
    };
    // In the third row code is "%20", one blank once decoded, so has_code is false although the
    // name is there. The last row shows an encoded line feed decoded and then written as four
    // visible characters.
    Row const rows[] = {
        { "", "path=<empty> trace_id= has_code=false has_token=false has_google_token=false" },
        { "  ", "path=<empty> trace_id= has_code=false has_token=false has_google_token=false" },
        { "/auth/login?trace_id=42&code=%20&token=secret&google_access_token=g",
            "path=/auth/login trace_id=42 has_code=false has_token=true has_google_token=true" },
        { "http://elsewhere/auth/login?code=c1", "path=http://elsewhere/auth/login trace_id= has_code=true has_token=false has_google_token=false" },
        { "/x?trace_id=a%0Ab", "path=/x trace_id=a\\x0ab has_code=false has_token=false has_google_token=false" },
    };
    for (auto const& row : rows) {
        std::string const line = redact_callback_request_target(row.target);
        EXPECT_EQ(line, row.out) << row.target;
        // These are the token and code values used in the rows above; neither may appear in any
        // line, whatever the flags say.
        EXPECT_EQ(line.find("secret"), std::string::npos);
        EXPECT_EQ(line.find("c1"), std::string::npos);
    }
}

} // namespace
} // namespace auth_nemora
