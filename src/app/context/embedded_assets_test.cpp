/*
 * Holds the compiled-in front-end to what its users rely on. Each stored asset must decompress,
 * the stored script hashes must equal hashes recomputed from the decompressed bytes, and the page
 * must contain the expected markup. The tests share no state: they read assets through
 * lookup_asset, and the last one feeds brotli_decompress damaged variants of a real stream.
 */
#include "app/context/embedded_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <regex>

namespace app_context {
namespace {

// The single quotes are part of the result, because the stored hashes are compared as whole policy
// expressions.
std::string csp_hash(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    // 32 digest bytes encode to 4 * 11 = 44 characters, and EVP_EncodeBlock adds a NUL, so 45 of
    // the 64 bytes are used. The returned length leaves the NUL out.
    unsigned char encoded[64];
    int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

TEST(EmbeddedFrontend, EveryAssetDecompressesAndKeysAreSorted)
{
    auto const& frontend = embedded_frontend();
    ASSERT_FALSE(frontend.assets.empty());
    for (std::size_t i = 0; i < frontend.assets.size(); ++i) {
        auto const& asset = frontend.assets[i];
        EXPECT_TRUE(asset.key.starts_with('/')) << asset.key;
        if (i > 0) {
            // Strictly less, so a duplicate key fails as well as a misplaced one.
            EXPECT_LT(frontend.assets[i - 1].key, asset.key);
        }
        EXPECT_TRUE(lookup_asset(frontend, asset.key)) << asset.key;
    }
    EXPECT_FALSE(lookup_asset(frontend, "/missing.js"));
    EXPECT_FALSE(lookup_asset(frontend, "/INDEX.HTML")) << "keys are case-sensitive";
}

TEST(EmbeddedFrontend, HashesMatchTheStoredBytes)
{
    auto const& frontend = embedded_frontend();
    std::vector<std::string> script_hashes;
    for (auto const& asset : frontend.assets) {
        if (asset.key.ends_with(".js"))
            script_hashes.push_back(csp_hash(*lookup_asset(frontend, asset.key)));
    }
    // the entry and the scripts of the views it loads later, each hashed
    ASSERT_GT(script_hashes.size(), 1u);
    std::vector<std::string> stored(frontend.global_script_hashes.begin(), frontend.global_script_hashes.end());
    // The order of the stored hashes is not promised, so both lists are sorted before comparing. A
    // missing, extra or repeated hash still fails.
    std::sort(stored.begin(), stored.end());
    std::sort(script_hashes.begin(), script_hashes.end());
    EXPECT_EQ(stored, script_hashes);

    auto page = lookup_asset(frontend, "/index.html");
    ASSERT_TRUE(page);
    // The bare tag finds the inline script alone; the module script's tag carries attributes and
    // does not match.
    auto open = page->find("<script>");
    auto close = page->find("</script>", open);
    ASSERT_NE(open, std::string::npos);
    auto hashes = inline_script_hashes(frontend, "/index.html");
    ASSERT_EQ(hashes.size(), 1u) << "the module script has no inline text";
    // 8 is the length of "<script>". The text between the tags is hashed exactly as stored,
    // whitespace included.
    EXPECT_EQ(hashes[0], csp_hash(std::string_view(*page).substr(open + 8, close - open - 8)));
    EXPECT_TRUE(inline_script_hashes(frontend, "/assets/missing.js").empty());
}

TEST(EmbeddedFrontend, DocumentFollowsThePageContract)
{
    auto page = *lookup_asset(embedded_frontend(), "/index.html");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Orvex-Test</title>"), std::string::npos);
    EXPECT_NE(page.find("<style nonce=\"__ORVEX_STYLE_NONCE__\">"), std::string::npos);
    // The name after "index-" may be any text without a quote, but the path has to be relative.
    EXPECT_TRUE(std::regex_search(page, std::regex(R"(<script type="module" crossorigin src="\./assets/index-[^"]+\.js"></script>)")));
    EXPECT_TRUE(std::regex_search(page, std::regex(R"(<link rel="stylesheet" crossorigin href="\./assets/style-[^"]+\.css">)")));
    EXPECT_NE(page.find("<body class=\"bg-background text-foreground\">"), std::string::npos);
    EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
}

TEST(EmbeddedFrontend, BuildNonceIsInNoAsset)
{
    auto const& frontend = embedded_frontend();
    std::string nonce(frontend.build_nonce);
    ASSERT_TRUE(std::regex_match(nonce, std::regex(R"(\d{13}-\d+)"))) << nonce;
    auto dash = nonce.find('-');
    for (auto const& asset : frontend.assets) {
        auto bytes = *lookup_asset(frontend, asset.key);
        // Each half is searched for on its own, so an asset holding only one of them fails too.
        EXPECT_EQ(bytes.find(nonce.substr(0, dash)), std::string::npos) << asset.key;
        EXPECT_EQ(bytes.find(nonce.substr(dash + 1)), std::string::npos) << asset.key;
    }
}

TEST(BrotliDecompress, RefusesTruncatedCorruptAndTrailingBytes)
{
    auto const& asset = embedded_frontend().assets[0];
    std::span<unsigned char const> stream(asset.data, asset.size);
    EXPECT_TRUE(brotli_decompress(stream));
    EXPECT_FALSE(brotli_decompress(stream.first(stream.size() / 2)));
    // Empty input is a truncated stream, not an empty result.
    EXPECT_FALSE(brotli_decompress({}));
    std::vector<unsigned char> trailing(stream.begin(), stream.end());
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing));
    std::vector<unsigned char> garbage(64, 0xFF);
    EXPECT_FALSE(brotli_decompress(garbage));
}

} // namespace
} // namespace app_context
