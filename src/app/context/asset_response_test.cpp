/*
 * Checks how request paths turn into answers, from decoding and candidate keys to the finished
 * response with its content security policy. A fixture compresses literal files and builds a
 * front-end over them, so the serving tests exercise decompression as well. Counting nonce sources
 * make the expected policies exact, and random ones serve where two answers must differ. The
 * front-end holds views into its fixture, which must therefore outlive the calls that use it.
 */
#include "app/context/asset_response.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace app_context {
namespace {

// A small front-end with Brotli streams made here.
struct Fixture {
    // A deque keeps its elements in place as it grows at the end. A growing vector would move the
    // strings, and a short string stores its bytes inside itself, so data pointers kept in assets
    // would dangle.
    std::deque<std::string> streams;
    std::vector<EmbeddedAsset> assets;
    std::vector<std::string_view> global_hashes{"'sha256-BUNDLE='"};
    std::vector<std::string_view> page_hashes{"'sha256-INLINE='"};
    std::vector<InlineScriptHashes> inline_hashes;
    // Its views refer to this object's own vectors, so a copied fixture would still look into the
    // original.
    EmbeddedFrontend frontend;

    explicit Fixture(std::vector<std::pair<std::string_view, std::string>> files)
    {
        // Lookup is a binary search, so the table must be in key order however a test lists its
        // files.
        std::sort(files.begin(), files.end());
        for (auto const& [key, content] : files) {
            std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
            // On entry this is the room available, on return the bytes written. The buffer is cut
            // to that length because the decoder rejects trailing bytes.
            std::size_t size = out.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                reinterpret_cast<std::uint8_t const*>(content.data()), &size, reinterpret_cast<std::uint8_t*>(out.data()));
            out.resize(size);
            streams.push_back(std::move(out));
            assets.push_back({key, reinterpret_cast<unsigned char const*>(streams.back().data()), streams.back().size()});
        }
        inline_hashes.push_back({"/index.html", page_hashes});
        frontend = {assets, global_hashes, inline_hashes, "1700000000000-12345"};
    }
};

std::string const PAGE = "<style nonce=\"__ORVEX_STYLE_NONCE__\"></style><script>x()</script>";
std::string const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

Fixture standard()
{
    // The result is constructed directly in the caller's variable, without a copy or move, so the
    // views inside stay valid.
    return Fixture({
        {"/index.html", PAGE},
        {"/about.html", "<p>about</p>"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/assets/index-1.js", "export {}"},
        {"/assets/KaTeX_Main-Regular-1.woff2", "font"},
    });
}

NonceSource counter(std::uint64_t start)
{
    // The counter lives in the lambda, so each source starts afresh: counter(7) gives 7, then 8,
    // then 9.
    return [value = start]() mutable { return value++; };
}

TEST(AssetRequestPath, DecodesAndRefuses)
{
    // Refusal is judged on the decoded path, so %2e%2e fares like a plain "..", while two dots
    // inside a longer segment pass. The malformed escape %zz stays as written; %ff decodes to a
    // byte that is not valid UTF-8 and becomes U+FFFD, bytes EF BF BD.
    std::pair<char const*, std::optional<std::string>> const cases[] = {
        {"", ""},
        {"/", ""},
        {"/settings/", "/settings"},
        {"/assets/KaTeX_Main-Regular-1%2Ewoff2", "/assets/KaTeX_Main-Regular-1.woff2"},
        {"/a%20b", "/a b"},
        {"/%zz", "/%zz"},
        {"/%ff", "/\xEF\xBF\xBD"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"/a..b", "/a..b"},
        {"/..", std::nullopt},
        {"/assets/../index.html", std::nullopt},
        {"/%2e%2e/secret", std::nullopt},
        {"/%2E%2E", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/a%5cb", std::nullopt},
    };
    for (auto const& [raw, expected] : cases)
        EXPECT_EQ(decode_request_path(raw), expected) << raw;
}

TEST(AssetRequestPath, CandidatesEndWithThePage)
{
    auto keys = candidate_keys("settings");
    EXPECT_EQ(keys[0], "/settings");
    EXPECT_EQ(keys[1], "/settings.html");
    EXPECT_EQ(keys[2], "/settings/index.html");
    EXPECT_EQ(keys[3], "/index.html");
    EXPECT_EQ(candidate_keys("")[0], "/index.html");
}

TEST(AssetResponse, LooksUpCandidatesAndFallsBackToThePage)
{
    auto fixture = standard();
    struct Case {
        char const* path;
        // Empty when the page is expected: its body carries a nonce, so it is recognised by its
        // script instead.
        char const* body;
        char const* type;
    };
    // "/docs/" loses its slash and matches the third candidate, /docs/index.html. The absent font
    // gets the page with status 200, not a 404.
    Case const cases[] = {
        {"/", "", "text/html"},
        {"", "", "text/html"},
        {"/settings/", "", "text/html"},
        {"/index", "", "text/html"},
        {"/about", "<p>about</p>", "text/html"},
        {"/docs/", "<p>docs</p>", "text/html"},
        {"/assets/index-1.js", "export {}", "text/javascript"},
        {"/assets/KaTeX_Main-Regular-1%2Ewoff2", "font", "font/woff2"},
        {"/assets/KaTeX_Size3-Regular-1.woff2", "", "text/html"},
    };
    for (auto const& c : cases) {
        auto response = serve_asset(fixture.frontend, POLICY, c.path, counter(1));
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.content_type, c.type) << c.path;
        if (*c.body)
            EXPECT_EQ(response.body, c.body) << c.path;
        else
            EXPECT_NE(response.body.find("<script>x()</script>"), std::string::npos) << c.path << " answers the page";
        EXPECT_EQ(response.content_security_policy.has_value(), std::string_view(c.type) == "text/html") << c.path;
    }
}

TEST(AssetResponse, RefusedPathsAnd404WithoutAPage)
{
    auto fixture = standard();
    for (char const* path : {"/%2e%2e/x", "/a%00", "/a\\b", "/../index.html"})
        EXPECT_EQ(serve_asset(fixture.frontend, POLICY, path, counter(1)).status, 400) << path;

    Fixture no_page(std::vector<std::pair<std::string_view, std::string>>{{"/assets/index-1.js", "export {}"}});
    auto missing = serve_asset(no_page.frontend, POLICY, "/nothing", counter(1));
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.content_security_policy);

    Fixture corrupt_page(std::vector<std::pair<std::string_view, std::string>>{{"/index.html", PAGE}});
    // The front-end's view sees this edit. Three bytes short, the stream ends early and fails to
    // decode, which counts as having no page.
    corrupt_page.assets[0].size -= 3;
    EXPECT_EQ(serve_asset(corrupt_page.frontend, POLICY, "/", counter(1)).status, 404);
}

TEST(AssetResponse, HtmlCarriesHashesAndAFreshStyleNonce)
{
    auto fixture = standard();
    // The page has no script placeholder, so script-src gains hashes only and the single draw, 42,
    // goes to the style.
    auto first = serve_asset(fixture.frontend, POLICY, "/", counter(42));
    ASSERT_TRUE(first.content_security_policy);
    EXPECT_EQ(*first.content_security_policy,
        "default-src 'self'; script-src 'self' 'sha256-BUNDLE=' 'sha256-INLINE='; style-src 'self' 'unsafe-inline' 'nonce-42'");
    EXPECT_NE(first.body.find("<style nonce=\"42\">"), std::string::npos);
    EXPECT_EQ(first.body.find("__ORVEX_STYLE_NONCE__"), std::string::npos);

    auto second = serve_asset(fixture.frontend, POLICY, "/", [] { return random_nonce(); });
    auto third = serve_asset(fixture.frontend, POLICY, "/", [] { return random_nonce(); });
    auto nonce_of = [](AssetResponse const& response) {
        // The 7 steps over the searched text itself, leaving the position at the first digit of
        // the nonce.
        auto at = response.body.find("nonce=\"") + 7;
        return response.body.substr(at, response.body.find('"', at) - at);
    };
    EXPECT_NE(nonce_of(second), nonce_of(third));
    EXPECT_NE(second.content_security_policy->find("'nonce-" + nonce_of(second) + "'"), std::string::npos);
}

TEST(AssetResponse, EachPlaceholderGetsItsOwnNonceInItsDirective)
{
    Fixture fixture(std::vector<std::pair<std::string_view, std::string>>{{"/index.html", "<style nonce=\"__ORVEX_STYLE_NONCE__\"></style><script nonce=\"__ORVEX_SCRIPT_NONCE__\"></script>"
                                     "<style nonce=\"__ORVEX_STYLE_NONCE__\"></style>"}});
    // This policy has neither directive, so both are appended, script-src first. Script
    // placeholders draw before style ones even though a style element opens the page: 7 goes to
    // the script, 8 and 9 to the styles.
    auto response = serve_asset(fixture.frontend, "default-src 'self'", "/", counter(7));
    EXPECT_EQ(*response.content_security_policy,
        "default-src 'self'; script-src 'sha256-BUNDLE=' 'sha256-INLINE=' 'nonce-7'; style-src 'nonce-8' 'nonce-9'");
}

TEST(AssetResponse, ContentTypes)
{
    std::pair<char const*, char const*> const cases[] = {
        {"/index.html", "text/html"}, {"/a.js", "text/javascript"}, {"/a.css", "text/css"}, {"/a.png", "image/png"},
        {"/a.svg", "image/svg+xml"}, {"/a.woff2", "font/woff2"}, {"/a.woff", "font/woff"}, {"/a.ttf", "font/ttf"},
        {"/a.bin", "application/octet-stream"},
    };
    for (auto const& [key, type] : cases)
        EXPECT_EQ(content_type_for(key), type) << key;
}

} // namespace
} // namespace app_context
