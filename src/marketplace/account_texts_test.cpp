/*
 * Pins down the small text and number rules behind API-key accounts, feedback uploads and form
 * queries: environment name to keychain account, accepted media types, forwarded caller headers,
 * timeout limits and form escapes. Each test calls its function directly with literal input and
 * shares no state with the others, so they can run in any order.
 */
#include "identity/sign_in/config_keys.h"
#include "identity/sign_in/feedback_api.h"
#include "marketplace/talvo_api.h"
#include "net/http/url.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace auth_nemora {
namespace {

TEST(ApiKeyAccounts, EnvironmentKeysNameTheirAccounts)
{
    struct Row {
        std::optional<std::string_view> env;
        std::string_view account;
    };
    // The explicit length keeps the NUL byte, where the bare literal would stop at "a". The table
    // holds only a view of this string, so it must be declared before the rows and outlive them.
    std::string const nul_key("a\0b", 3);
    // Absent, blank and "prod" in any case share the bare account. Other names get a suffix with
    // one underscore per replaced character, not per byte: "ΣΑΣ" is six UTF-8 bytes but gives
    // three underscores after the separator.
    Row const rows[] = {
        { std::nullopt, "api_key" },
        { "", "api_key" },
        { "   ", "api_key" },
        { " PROD ", "api_key" },
        { "Prod", "api_key" },
        { "Staging 2", "api_key_staging_2" },
        { "QA", "api_key_qa" },
        { "dev.eu", "api_key_dev_eu" },
        { "t_e-st", "api_key_t_e-st" },
        { "Ünïcode", "api_key__n_code" },
        { "ΣΑΣ", "api_key____" },
        { nul_key, "api_key_a_b" },
    };
    for (Row const& row : rows)
        EXPECT_EQ(keychain_api_key_account_for_env(row.env), row.account) << (row.env ? *row.env : "(absent)");
}

TEST(ApiKeyAccounts, NormalisedKeysLowerCaseFully)
{
    EXPECT_EQ(normalize_env_key(std::nullopt), "prod");
    EXPECT_EQ(normalize_env_key("  Staging 2 "), "staging 2");
    EXPECT_EQ(normalize_env_key("ÄÖÜ"), "äöü");
    EXPECT_EQ(keychain_api_key_account_for_env(std::string(10'000, 'X')), "api_key_" + std::string(10'000, 'x'));
}

TEST(FeedbackMediaTypes, OnlyMediaTypesPass)
{
    for (std::string_view good : { "text/plain", "image/png", "application/vnd.a+json", "text/plain; charset=utf-8",
             "text/plain;charset=\"a b\"", "multipart/x;a=1 ;b=2" })
        EXPECT_EQ(media_type_problem(good), std::nullopt) << good;
    // A line break is refused even inside a quoted parameter, because it would end the header line
    // that carries the type.
    for (std::string_view bad : { "text/plain\r\nX: y", "a/b/c", "text", "/plain", "text/", "text plain", "text/plain;a",
             "text/plain;a=\"x", "tëxt/plain", "text/plain;a=\"\r\n\"" })
        EXPECT_NE(media_type_problem(bad), std::nullopt) << bad;
}

TEST(FeedbackHeaders, OnlyTheThreeIdentityHeadersPass)
{
    CallerHeaders const headers {
        { "X-Nemora-User-Id", "  u-1  " },
        { " x-nemora-USERNAME ", "Ann" },
        { "X-Nemora-Company-Id", "   " },
        { "Authorization", "Bearer other" },
        { "X-Other", "1" },
        { "", "v" },
    };
    net_http::Request request;
    apply_nemora_feedback_headers(request, &headers);
    std::vector<std::pair<std::string, std::string>> added;
    for (auto const& header : request.headers)
        added.emplace_back(header.name, header.value);
    // Sorting makes the comparison independent of map order; upper-case "X" sorts before "x",
    // which fixes the order in `want`.
    std::sort(added.begin(), added.end());
    std::vector<std::pair<std::string, std::string>> const want { { "X-Nemora-User-Id", "u-1" }, { "x-nemora-USERNAME", "Ann" } };
    EXPECT_EQ(added, want);
    apply_nemora_feedback_headers(request, nullptr);
    EXPECT_EQ(request.headers.size(), 2U);
}

TEST(CompanyApiKeyTimeout, ClampedToOneToTwelveSeconds)
{
    using std::chrono::milliseconds;
    EXPECT_EQ(company_api_key_timeout(std::nullopt), milliseconds(12'000));
    EXPECT_EQ(company_api_key_timeout(10), milliseconds(1'000));
    EXPECT_EQ(company_api_key_timeout(5'000), milliseconds(5'000));
    EXPECT_EQ(company_api_key_timeout(60'000), milliseconds(12'000));
    // The largest 64-bit value must be clamped while still unsigned, as it would turn negative in
    // signed milliseconds.
    EXPECT_EQ(company_api_key_timeout(18446744073709551615ULL), milliseconds(12'000));
}

TEST(FormEncoding, PairsInOrderWithFormEscapes)
{
    EXPECT_EQ(net_http::form_encode({ { "org_id", "c 1" }, { "member_ids", "a&b=c" }, { "x", "é~*" } }),
        "org_id=c+1&member_ids=a%26b%3Dc&x=%C3%A9%7E*");
    EXPECT_EQ(net_http::form_encode({}), "");
}

} // namespace
} // namespace auth_nemora
