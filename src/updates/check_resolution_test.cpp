#include "updates/check_resolution.h"
#include "updates/update_seam_for_test.h"

#include <gtest/gtest.h>

namespace updates {
namespace {

using nlohmann::ordered_json;
using testing::ScriptedAnswer;
using testing::ScriptedUpdate;

constexpr char BASE[] = "https://resolver.example";
constexpr char RESOLVER_URL[] = "https://resolver.example/api/v1/releases/orvex-app/meta-info";
constexpr char META_URL[] = "https://dl.example/orvex-app/desktop/v3/enterprise/update-meta-mac.json";
constexpr char DIGEST[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ordered_json decision()
{
    return {
        { "schemaVersion", "1" }, { "decisionId", "dec-1" }, { "releaseId", "rel-1" }, { "channel", "stable" },
        { "version", "3.15.0" }, { "flavor", "enterprise" }, { "platform", "macos" }, { "arch", "aarch64" },
        { "updateAvailable", true }, { "mandatory", false }, { "minSupportedVersion", " 3.0.0 " }, { "metaUrl", META_URL },
        { "downloadUrl", nullptr }, { "downloadPageUrl", " https://dl.example/page " }, { "releasePageUrl", "https://orvex.example/r" },
        { "websiteUrl", "  " }, { "documentationUrl", nullptr }, { "artifactSha256", DIGEST }, { "artifactSize", 4096 },
        { "publishedAt", "2026-12-01T08:00:00Z" }, { "expiresAt", "2026-12-17T08:00:00+08:00" }, { "unknownKey", { 1, 2 } },
    };
}

ordered_json metadata()
{
    return {
        { "releaseVersion", "3.15.0" }, { "buildVersion", "315" }, { "notes", " Faster. " },
        { "artifacts", { { { "relativePath", "Orvex-3.15.0-mac.dmg" }, { "sha256", DIGEST }, { "size", 4096 } } } },
    };
}

struct CheckRun {
    ScriptedUpdate scripted;

    CheckRun(ordered_json const& answer, ordered_json const& meta)
    {
        scripted.script(RESOLVER_URL, { { .status = 200, .body = answer.dump() } });
        scripted.script(META_URL, { { .status = 200, .body = meta.dump() } });
        scripted.env = { { "ORVEX_UPDATE_METADATA_URL", META_URL } };
    }

    std::expected<ordered_json, std::string> check(UpdateCheckArguments arguments = { .base_url = BASE, .flavor = "enterprise" })
    {
        return check_for_update(arguments, scripted.seam());
    }
};

TEST(ResolverRequest, PathQueryPairsAndBearerToken)
{
    struct Row {
        UpdateCheckArguments arguments;
        char const* url;
        std::optional<std::string> authorization;
    };
    for (Row const& row : {
             Row { { .base_url = "  https://resolver.example/some/path?x=1#frag ", .flavor = " Enterprise ", .auth_token = " t0k ",
                       .current_version = " 3.14.0 " },
                 "https://resolver.example/api/v1/releases/orvex-app/meta-info?flavor=enterprise&platform=macos&arch=aarch64&currentVersion=3.14.0",
                 "Bearer t0k" },
             Row { { .base_url = BASE, .flavor = "enterprise", .auth_token = "  ", .current_version = " " },
                 "https://resolver.example/api/v1/releases/orvex-app/meta-info?flavor=enterprise&platform=macos&arch=aarch64",
                 std::nullopt },
             Row { { .base_url = BASE, .flavor = "enterprise", .current_version = "3.14 &x=1#y" },
                 "https://resolver.example/api/v1/releases/orvex-app/meta-info?flavor=enterprise&platform=macos&arch=aarch64&currentVersion=3.14+%26x%3D1%23y",
                 std::nullopt },
         }) {
        CheckRun run(decision(), metadata());
        auto payload = run.check(row.arguments);
        ASSERT_TRUE(payload) << payload.error();
        ASSERT_EQ(run.scripted.requests.size(), 2u);
        net_http::Request const& sent = run.scripted.requests[0];
        EXPECT_EQ(sent.url, row.url);
        EXPECT_EQ(sent.method, "GET");
        auto authorization = net_http::find_header(sent.headers, "authorization");
        EXPECT_EQ(authorization ? std::optional<std::string>(*authorization) : std::nullopt, row.authorization);
        EXPECT_EQ(sent.headers.size(), row.authorization ? 1u : 0u);
        EXPECT_EQ(run.scripted.clients[0], (std::pair<std::uint64_t, bool>(10, true)));
        EXPECT_EQ(run.scripted.logs[0].second, "update resolver request host=resolver.example flavor=enterprise platform=macos arch=aarch64");
    }
}

TEST(ResolverRequest, BaseAndFlavorRulesBeforeAnyRequest)
{
    struct Row {
        std::optional<std::string> base;
        std::optional<std::string> flavor;
        char const* error; // empty: a request is made
    };
    for (Row const& row : {
             Row { "http://localhost:8080", "personal", "" },
             Row { "http://LocalHost", "personal", "" },
             Row { "http://127.0.0.5", "personal", "" },
             Row { "http://[::1]:9/x", "personal", "" },
             Row { "http://10.0.0.1", "personal",
                 "update resolver base URL must use HTTPS unless it is loopback HTTP: http://10.0.0.1" },
             Row { " ftp://resolver.example ", "personal",
                 "update resolver base URL must use HTTPS unless it is loopback HTTP: ftp://resolver.example" },
             Row { "http://127.0.0.1.evil.example", "personal",
                 "update resolver base URL must use HTTPS unless it is loopback HTTP: http://127.0.0.1.evil.example" },
             Row { std::nullopt, "personal", R"(update resolver base URL is invalid: "")" },
             Row { "https://resolver example", "personal", R"(update resolver base URL is invalid: "https://resolver example")" },
             Row { "https://a\r\n.example", "personal", R"(update resolver base URL is invalid: "https://a\r\n.example")" },
             Row { BASE, "other", "update resolver flavor is invalid" },
             Row { BASE, "", "update resolver flavor is invalid" },
             Row { BASE, std::nullopt, "" },
         }) {
        ScriptedUpdate scripted;
        auto payload = check_for_update({ .base_url = row.base, .flavor = row.flavor }, scripted.seam());
        ASSERT_FALSE(payload);
        if (*row.error == '\0') {
            ASSERT_FALSE(scripted.requests.empty()) << row.base.value_or("(none)");
            EXPECT_TRUE(scripted.requests[0].url.find("?flavor=" + row.flavor.value_or("personal") + "&") != std::string::npos);
        } else {
            EXPECT_TRUE(scripted.requests.empty()) << row.error;
            EXPECT_EQ(payload.error(), std::string("check_for_update resolver error: ") + row.error);
            EXPECT_EQ(scripted.error_logs(), std::vector<std::string> { payload.error() });
        }
    }
}

TEST(ResolverRequest, UserInfoInTheBaseIsNeitherSentNorShown)
{
    ScriptedUpdate scripted;
    scripted.script("https://", { { .transport_error = "Could not resolve host" } });
    auto payload = check_for_update({ .base_url = "https://user:secret@resolver.example", .flavor = "personal" }, scripted.seam());
    ASSERT_FALSE(payload);
    ASSERT_FALSE(scripted.requests.empty());
    EXPECT_EQ(scripted.requests[0].url.find("secret"), std::string::npos);
    EXPECT_EQ(payload.error().find("secret"), std::string::npos);
}

TEST(ResolverRetries, StatusesTransportAndBodyFailures)
{
    std::string const url = std::string(RESOLVER_URL) + "?flavor=enterprise&platform=macos&arch=aarch64";
    struct Row {
        std::vector<ScriptedAnswer> answers;
        std::size_t attempts;
        std::string error;
    };
    for (Row const& row : {
             Row { { { .status = 404, .body = "gone" } }, 1, "update resolver request failed from " + url + " with status 404 Not Found" },
             Row { { { .status = 503 } }, 3, "update resolver request failed from " + url + " with status 503 Service Unavailable" },
             Row { { { .status = 408 }, { .status = 401 } }, 2, "update resolver request failed from " + url + " with status 401 Unauthorized" },
             Row { { { .status = 599 } }, 3, "update resolver request failed from " + url + " with status 599 <unknown status code>" },
             Row { { { .transport_error = "Operation timed out" } }, 3, "update resolver request failed from " + url + ": Operation timed out" },
             Row { { { .status = 200, .body_error = "Connection reset" } }, 3, "read update resolver response failed: Connection reset" },
             Row { { { .status = 302 } }, 1, "update resolver request failed from " + url + " with status 302 Found" },
         }) {
        ScriptedUpdate scripted;
        scripted.script(RESOLVER_URL, row.answers);
        auto payload = check_for_update({ .base_url = BASE, .flavor = "enterprise" }, scripted.seam());
        ASSERT_FALSE(payload);
        EXPECT_EQ(payload.error(), "check_for_update resolver error: " + row.error);
        EXPECT_EQ(scripted.requests.size(), row.attempts) << row.error;
        std::vector<std::chrono::milliseconds> sleeps;
        for (std::size_t n = 1; n < row.attempts; ++n)
            sleeps.push_back(std::chrono::milliseconds(500 * n));
        EXPECT_EQ(scripted.sleeps, sleeps) << row.error;
        auto errors = scripted.error_logs();
        if (row.attempts == 3) {
            ASSERT_EQ(errors.size(), 4u);
            EXPECT_EQ(errors[0], "update http retry stage=resolver attempt=1/3 retry_in_ms=500 error=" + row.error);
            EXPECT_EQ(errors[1], "update http retry stage=resolver attempt=2/3 retry_in_ms=1000 error=" + row.error);
            EXPECT_EQ(errors[2], "update http retry exhausted stage=resolver attempt=3/3 error=" + row.error);
        } else {
            EXPECT_EQ(errors.size(), row.attempts) << row.error;
        }
    }
}

TEST(ResolverAnswer, UnreadableAnswersAreNeverRetried)
{
    auto with = [](char const* key, ordered_json value) {
        ordered_json answer = decision();
        answer[key] = std::move(value);
        return answer.dump();
    };
    auto without = [](char const* key) {
        ordered_json answer = decision();
        answer.erase(key);
        return answer.dump();
    };
    std::string const duplicate = decision().dump().insert(1, R"("decisionId":"other",)");
    std::string invalid_utf8 = decision().dump();
    invalid_utf8.replace(invalid_utf8.find("\"dec-1\""), 7, "\"\xFF\"");
    for (std::string const& body : std::vector<std::string> {
             with("artifactSize", "12"),
             with("artifactSize", 1.5),
             with("artifactSize", -1),
             decision().dump().replace(decision().dump().find("4096"), 4, "18446744073709551616"),
             with("schemaVersion", nullptr),
             with("updateAvailable", "true"),
             with("downloadUrl", 5),
             without("expiresAt"),
             without("mandatory"),
             duplicate,
             decision().dump() + " x",
             "\xEF\xBB\xBF" + decision().dump(),
             invalid_utf8,
             std::string(10000, '[') + std::string(10000, ']'),
             "[]",
             "",
         }) {
        ScriptedUpdate scripted;
        scripted.script(RESOLVER_URL, { { .status = 200, .body = body } });
        auto payload = check_for_update({ .base_url = BASE, .flavor = "enterprise" }, scripted.seam());
        ASSERT_FALSE(payload);
        EXPECT_TRUE(payload.error().starts_with("check_for_update resolver error: update resolver response is invalid: "))
            << payload.error();
        EXPECT_EQ(scripted.requests.size(), 1u);
        EXPECT_FALSE(resolved_update_source());
    }
    auto missing = read_update_resolver_response(without("metaUrl"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `metaUrl`");
    auto repeated = read_update_resolver_response(duplicate);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate field `decisionId`");
    EXPECT_TRUE(read_update_resolver_response(decision().dump() + " \n\t"));
}

TEST(ResolverValidation, RulesInOrderWithTheirTexts)
{
    auto const now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(8);
    struct Row {
        std::string key;
        ordered_json value;
        std::string error; // empty: accepted
    };
    for (Row const& row : {
             Row { "schemaVersion", " 1 ", "" },
             Row { "schemaVersion", "2", "unsupported update resolver schemaVersion" },
             Row { "decisionId", " ", "update resolver response is missing decision identity" },
             Row { "releaseId", "", "update resolver response is missing decision identity" },
             Row { "channel", "Stable", "update resolver response channel is invalid" },
             Row { "channel", " stable", "update resolver response channel is invalid" },
             Row { "channel", "candidate", "" },
             Row { "flavor", "personal", "update resolver response target does not match this build" },
             Row { "arch", "x86_64", "update resolver response target does not match this build" },
             Row { "metaUrl", "http://127.0.0.1/orvex-app/desktop/v3/enterprise/m.json",
                 "metaUrl must use HTTPS: http://127.0.0.1/orvex-app/desktop/v3/enterprise/m.json" },
             Row { "metaUrl", "https://dl example/x", R"(metaUrl is invalid: "https://dl example/x")" },
             Row { "metaUrl", "https://dl.example/other/m.json",
                 "metaUrl path is outside the expected release prefix: https://dl.example/other/m.json (expected prefix: "
                 "/orvex-app/desktop/v3/enterprise/)" },
             Row { "websiteUrl", "http://orvex.example", "websiteUrl must use HTTPS: http://orvex.example" },
             Row { "downloadUrl", "::", R"(downloadUrl is invalid: "::")" },
             Row { "expiresAt", "2026-12-16T08:00:00Z", "update resolver decision has expired" },
             Row { "expiresAt", "2026-12-16T08:00:00.000000001Z", "" },
             Row { "expiresAt", " 2026-12-16t09:00:00z ", "" },
             Row { "expiresAt", "2026-02-30T00:00:00Z", "update resolver expiresAt is invalid" },
             Row { "expiresAt", "2026-12-31T23:59:60Z", "" },
             // Past the nanosecond clock's range (years 1677 to 2262): saturated, not wrapped.
             Row { "expiresAt", "9999-12-31T23:59:59.999Z", "" },
             Row { "expiresAt", "2263-01-01T00:00:00-23:59", "" },
             Row { "expiresAt", "0001-01-01T00:00:00Z", "update resolver decision has expired" },
             Row { "expiresAt", "2026-12-31T23:59:59", "update resolver expiresAt is invalid" },
             Row { "expiresAt", "2026-12-31 23:59:59Z", "update resolver expiresAt is invalid" },
             Row { "expiresAt", "2026-12-31T23:59:59Z" + std::string(10000, 'x'), "update resolver expiresAt is invalid" },
             Row { "expiresAt", "2026-12-17T08:00:00.5+24:00", "update resolver expiresAt is invalid" },
             Row { "artifactSha256", std::string(DIGEST).substr(1), "update resolver artifactSha256 is invalid" },
             Row { "artifactSha256", "  ", "" },
             Row { "artifactSha256", std::string(63, 'a') + "g", "update resolver artifactSha256 is invalid" },
             Row { "publishedAt", "yesterday", "update resolver publishedAt is invalid" },
             Row { "publishedAt", "", "" },
         }) {
        ordered_json answer = decision();
        answer[row.key] = row.value;
        auto read = read_update_resolver_response(answer.dump());
        ASSERT_TRUE(read) << read.error();
        auto valid = validate_update_resolver_response(*read, "enterprise", std::string(META_URL), now);
        if (row.error.empty())
            EXPECT_TRUE(valid) << row.key << ": " << valid.error();
        else
            EXPECT_EQ(valid ? std::string("accepted") : valid.error(), row.error) << row.key;
    }
}

TEST(ResolverValidation, TheStableExceptionForTheConfiguredUrl)
{
    auto const now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(8);
    ordered_json answer = decision();
    answer["flavor"] = "personal";
    auto read = read_update_resolver_response(answer.dump());
    ASSERT_TRUE(read);
    std::string const outside = "metaUrl path is outside the expected release prefix: " + std::string(META_URL)
        + " (expected prefix: /orvex-app/desktop/v3/personal/)";
    EXPECT_TRUE(validate_update_resolver_response(*read, "personal", std::string(META_URL), now));
    read->meta_url = std::string(" ") + META_URL + "\n";
    EXPECT_TRUE(validate_update_resolver_response(*read, "personal", std::string(META_URL), now));
    EXPECT_EQ(validate_update_resolver_response(*read, "personal", std::string("https://other.example/x.json"), now).error(), outside);
    EXPECT_EQ(validate_update_resolver_response(*read, "personal", std::unexpected(std::string("missing")), now).error(), outside);
    read->channel = "candidate";
    EXPECT_EQ(validate_update_resolver_response(*read, "personal", std::string(META_URL), now).error(), outside);
}

TEST(UpdateCheck, ASuccessAnswersThePayloadAndKeepsTheDecision)
{
    CheckRun run(decision(), metadata());
    auto payload = run.check({ .base_url = BASE, .flavor = "enterprise", .auth_token = "t", .current_version = "3.14.0" });
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->dump(),
        R"({"version":"3.15.0","notes":"Faster.","baseVersion":"3.15.0","buildVersion":315,"publishedAt":"2026-12-01T08:00:00Z",)"
        R"("artifactPath":"Orvex-3.15.0-mac.dmg","decisionId":"dec-1","channel":"stable","downloadPageUrl":"https://dl.example/page",)"
        R"("releasePageUrl":"https://orvex.example/r","websiteUrl":null,"documentationUrl":null,"updateAvailable":true,)"
        R"("mandatory":false,"minSupportedVersion":"3.0.0"})");
    auto source = resolved_update_source();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->meta_url, META_URL);
    EXPECT_EQ(source->download_page_url, "https://dl.example/page");
    EXPECT_FALSE(source->website_url);
    ASSERT_EQ(run.scripted.requests.size(), 2u);
    EXPECT_EQ(run.scripted.requests[1].url, META_URL);
    EXPECT_EQ(run.scripted.logs.back().second,
        "check_for_update found version=3.15.0 buildVersion=315 artifactPath=Orvex-3.15.0-mac.dmg decisionId=dec-1 channel=stable");
    EXPECT_TRUE(run.scripted.error_logs().empty());
    EXPECT_TRUE(run.scripted.printed.empty());
}

TEST(UpdateCheck, FallbacksOfThePayload)
{
    ordered_json answer = decision();
    answer.erase("artifactSha256");
    answer.erase("artifactSize");
    answer["publishedAt"] = " 2026-11-30T00:00:00Z ";
    ordered_json meta = { { "baseVersion", " 3.15.0 " }, { "notes", " " }, { "releaseNotes", "" }, { "description", "\n" },
        { "artifacts", { { { "fileName", "f.dmg" } } } } };
    CheckRun run(answer, meta);
    auto payload = run.check();
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ((*payload)["version"], "3.15.0");
    EXPECT_EQ((*payload)["baseVersion"], "3.15.0");
    EXPECT_EQ((*payload)["notes"], NOTES_FALLBACK);
    EXPECT_EQ((*payload)["buildVersion"], 0);
    EXPECT_EQ((*payload)["publishedAt"], "2026-11-30T00:00:00Z");
    EXPECT_EQ((*payload)["artifactPath"], "f.dmg");
}

TEST(UpdateCheck, CrossChecksOfVersionDigestAndSize)
{
    auto meta_with = [](char const* key, ordered_json value) {
        ordered_json meta = metadata();
        meta["artifacts"][0][key] = std::move(value);
        return meta;
    };
    std::string upper = DIGEST;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ordered_json no_artifacts = metadata();
    no_artifacts["artifacts"] = ordered_json::array();
    ordered_json other_version = metadata();
    other_version["releaseVersion"] = "3.15.1";
    ordered_json upper_answer = decision();
    upper_answer["artifactSha256"] = upper;
    ordered_json size_only = decision();
    size_only.erase("artifactSha256");
    struct Row {
        ordered_json answer;
        ordered_json meta;
        char const* error; // empty: accepted
    };
    for (Row const& row : {
             Row { decision(), other_version, "check_for_update resolver/meta version mismatch" },
             Row { decision(), meta_with("sha256", std::string(DIGEST).substr(0, 63)), "check_for_update resolver/meta artifact sha256 mismatch" },
             Row { decision(), meta_with("sha256", nullptr), "check_for_update resolver/meta artifact sha256 mismatch" },
             Row { decision(), meta_with("sha256", upper), "" },
             Row { upper_answer, metadata(), "" },
             Row { decision(), meta_with("size", "4096"), "" },
             Row { decision(), meta_with("size", 4097), "check_for_update resolver/meta artifact size mismatch" },
             Row { decision(), meta_with("size", nullptr), "check_for_update resolver/meta artifact size mismatch" },
             Row { size_only, no_artifacts, "check_for_update resolver/meta artifact size mismatch" },
         }) {
        CheckRun run(row.answer, row.meta);
        auto payload = run.check();
        if (*row.error == '\0') {
            EXPECT_TRUE(payload) << payload.error();
            continue;
        }
        ASSERT_FALSE(payload);
        EXPECT_EQ(payload.error(), row.error);
        EXPECT_EQ(run.scripted.error_logs(), std::vector<std::string> { row.error });
        EXPECT_TRUE(run.scripted.printed.empty());
        EXPECT_FALSE(resolved_update_source());
    }
}

TEST(UpdateCheck, FetchAndParseFailuresArePrintedAndLogged)
{
    struct Row {
        ScriptedAnswer meta;
        std::string error;
    };
    for (Row const& row : {
             Row { { .status = 404 }, std::string("check_for_update fetch failed: fetch metadata failed from ") + META_URL + " (status: 404 Not Found)" },
             Row { { .status = 200, .body = R"({"notes": null})" }, "check_for_update parse failed: invalid type: null, expected a string at `notes`" },
             Row { { .status = 200, .body = R"({"notes": "n"})" }, "check_for_update parse failed: version is empty" },
         }) {
        CheckRun run(decision(), metadata());
        run.scripted.answers[1].second = { row.meta };
        auto payload = run.check();
        ASSERT_FALSE(payload);
        EXPECT_EQ(payload.error(), row.error);
        EXPECT_EQ(run.scripted.printed, std::vector<std::string> { "[update] " + row.error });
        EXPECT_EQ(run.scripted.error_logs().back(), row.error);
    }
}

TEST(UpdateCheck, AFailedCheckAfterASuccessLeavesNoDecision)
{
    CheckRun run(decision(), metadata());
    ASSERT_TRUE(run.check());
    ASSERT_TRUE(resolved_update_source());
    run.scripted.answers[0].second = { { .status = 500 } };
    run.scripted.next.clear();
    EXPECT_FALSE(run.check());
    EXPECT_FALSE(resolved_update_source());
}

TEST(UpdateCheck, AClientThatCannotBeBuiltEndsTheCheckAtOnce)
{
    CheckRun run(decision(), metadata());
    run.scripted.client_failure = "no TLS backend";
    auto payload = run.check();
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error(), "check_for_update resolver error: create update http client failed: no TLS backend");
    EXPECT_TRUE(run.scripted.requests.empty());
}

} // namespace
} // namespace updates
