/*
 * Checks the metadata URL rules and the fetch without a network. The URL and link tests run tables
 * of inputs through the functions directly, while the settings and fetch tests go through
 * ScriptedUpdate, which supplies environment and answers and records clients, requests, sleeps and
 * log lines. Retries are therefore proved by counts and exact log text. The last test also changes
 * the stored update source, which lives outside the seam, and clears it again.
 */
#include "updates/metadata_source.h"
#include "updates/update_seam_for_test.h"

#include <gtest/gtest.h>

namespace updates {
namespace {

using testing::ScriptedAnswer;
using testing::ScriptedUpdate;

TEST(MetadataSuffix, NamesTheMacFile)
{
    // The second row depends on the order of the cases, since the plain ".json" rule would give
    // "update-meta-win-mac.json". The third shows that a name already tagged is not tagged twice.
    for (auto [given, expected] : std::initializer_list<std::pair<char const*, char const*>> {
             { "https://h/desktop/update-meta.json", "https://h/desktop/update-meta-mac.json" },
             { "https://h/desktop/update-meta-win.json", "https://h/desktop/update-meta-mac.json" },
             { "https://h/desktop/update-meta-mac.json", "https://h/desktop/update-meta-mac.json" },
             { " https://h/latest ", "https://h/latest-mac" },
             { "   ", "" },
             { "", "" },
         }) {
        EXPECT_EQ(with_platform_meta_suffix(given), expected) << given;
    }
}

TEST(MetadataUrl, BuiltFromEndpointBucketAndKey)
{
    struct Row {
        UpdateMetadataSettings settings;
        char const* expected;
    };
    for (Row const& row : {
             Row { { .metadata_url = "https://dl.example/orvex-app/desktop/v3/enterprise/update-meta.json", .endpoint = "x" },
                 "https://dl.example/orvex-app/desktop/v3/enterprise/update-meta-mac.json" },
             Row { { .endpoint = "oss.example.com", .bucket = "b", .key = "k/meta.json" }, "https://oss.example.com/b/k/meta-mac.json" },
             Row { { .endpoint = "https://oss.example.com///", .bucket = "/b/", .key = "//k/meta.json" },
                 "https://oss.example.com/b/k/meta-mac.json" },
             Row { { .endpoint = "http://oss.example.com", .bucket = "b", .key = "k.json" }, "http://oss.example.com/b/k-mac.json" },
             Row { { .endpoint = "https://B.oss.example.com", .bucket = "b", .key = "k.json" }, "https://B.oss.example.com/k-mac.json" },
             Row { { .endpoint = "https://oss.example.com/b/", .bucket = "b", .key = "k.json" }, "https://oss.example.com/b/k-mac.json" },
             Row { { .endpoint = "https://oss.example.com/bb", .bucket = "b", .key = "k.json" },
                 "https://oss.example.com/bb/b/k-mac.json" },
             Row { { .endpoint = "https://oss.example.com", .key = "k.json" }, "https://oss.example.com/k-mac.json" },
             Row { { .endpoint = "https://[bad", .bucket = "b", .key = "k.json" }, "https://[bad/b/k-mac.json" },
         }) {
        auto url = update_metadata_url_from(row.settings);
        ASSERT_TRUE(url) << row.expected;
        EXPECT_EQ(*url, row.expected);
    }
    // Bucket and key alone cannot form a URL. The endpoint is the part that must be there when no
    // full URL is set.
    auto missing = update_metadata_url_from({ .bucket = "b", .key = "k" });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), MISSING_UPDATE_CONFIGURATION);
}

TEST(MetadataSettings, BuildTimeValuesWinThenEachEnvironmentChain)
{
    ScriptedUpdate scripted;
    // The blank URL counts as unset, the endpoint is found under its second name and trimmed, and
    // with both bucket names set the first one wins.
    scripted.env = { { "ORVEX_UPDATE_METADATA_URL", "  " }, { "OSSEndpoint", " oss.example.com " },
        { "ORVEX_OSS_BUCKET_NAME", "first" }, { "OSSBucketName", "second" }, { "OSSUpdateMetaKey", "k.json" } };
    auto settings = effective_update_metadata_settings({}, scripted.seam());
    EXPECT_FALSE(settings.metadata_url);
    EXPECT_EQ(settings.endpoint, "oss.example.com");
    EXPECT_EQ(settings.bucket, "first");
    EXPECT_EQ(settings.key, "k.json");

    // The byte FF is not valid UTF-8, so both key names are passed over and the default key is
    // used. The empty build-time endpoint likewise gives way to the environment, while the
    // build-time URL beats the one set here.
    scripted.env = { { "ORVEX_UPDATE_METADATA_URL", "https://env/m.json" }, { "ORVEX_OSS_ENDPOINT", "env" },
        { "ORVEX_OSS_UPDATE_META_KEY", "\xFF" }, { "OSSUpdateMetaKey", "\xFF" } };
    auto fixed = effective_update_metadata_settings({ .metadata_url = "https://built/m.json", .endpoint = "", .bucket = "built" },
        scripted.seam());
    EXPECT_EQ(fixed.metadata_url, "https://built/m.json");
    EXPECT_EQ(fixed.endpoint, "env");
    EXPECT_EQ(fixed.bucket, "built");
    EXPECT_EQ(fixed.key, DEFAULT_UPDATE_META_KEY);

    // With nothing but an endpoint set, the default key "desktop/update-meta.json" is joined
    // directly to the host and then gets the platform tag.
    scripted.env = { { "ORVEX_OSS_ENDPOINT", "https://oss.example.com" } };
    auto fallback = update_metadata_url_from(effective_update_metadata_settings({}, scripted.seam()));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, "https://oss.example.com/desktop/update-meta-mac.json");
}

TEST(HttpsRule, LinksMustParseAndUseHttps)
{
    struct Row {
        char const* value;
        char const* error;
    };
    for (Row const& row : {
             Row { " https://orvex.example/a ", "" },
             Row { "http://orvex.example/a", "link must use HTTPS: http://orvex.example/a" },
             Row { " ftp://orvex.example ", "link must use HTTPS: ftp://orvex.example" },
             Row { "not a url", R"(link is invalid: "not a url")" },
             Row { "", R"(link is invalid: "")" },
             Row { "https://a\r\nb", R"(link is invalid: "https://a\r\nb")" },
             Row { "https://a\"\\\x01\x7f", R"(link is invalid: "https://a\"\\\u{1}\u{7f}")" },
         }) {
        auto url = validate_https_url(row.value, "link");
        if (*row.error == '\0') {
            ASSERT_TRUE(url) << row.value << ": " << url.error();
            // The blanks around the value are gone from the parsed URL.
            EXPECT_EQ(url->text(), "https://orvex.example/a");
        } else {
            ASSERT_FALSE(url) << row.value;
            EXPECT_EQ(url.error(), row.error);
        }
    }
}

constexpr char META[] = "https://dl.example/orvex-app/desktop/v3/enterprise/update-meta-mac.json";

TEST(FetchRemoteText, ASuccessAnswersTheBodyUnchanged)
{
    ScriptedUpdate scripted;
    // The blanks around the JSON show that a successful body is not trimmed.
    scripted.script(META, { { .status = 200, .body = " {\"a\":1} " } });
    auto body = fetch_remote_text(META, scripted.seam());
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, " {\"a\":1} ");
    ASSERT_EQ(scripted.clients.size(), 1u);
    // The pair holds the two arguments given to build_client, so a changed timeout or flag fails
    // here.
    EXPECT_EQ(scripted.clients[0], (std::pair<std::uint64_t, bool>(20, true)));
    ASSERT_EQ(scripted.requests.size(), 1u);
    EXPECT_EQ(scripted.requests[0].method, "GET");
    EXPECT_TRUE(scripted.requests[0].headers.empty());
    // Exactly two lines, start and success: a first attempt that works leaves no retry lines.
    ASSERT_EQ(scripted.logs.size(), 2u);
    EXPECT_EQ(scripted.logs[0].second, std::string("fetch_remote_text start: ") + META);
    EXPECT_EQ(scripted.logs[1].second, std::string("fetch_remote_text success: ") + META);
}

TEST(FetchRemoteText, ANotFoundFailsAtOnceWithAtMost300CharactersOfItsBody)
{
    ScriptedUpdate scripted;
    std::string html = "  <html>" + std::string(1000, 'x') + "</html>";
    scripted.script(META, { { .status = 404, .body = html } });
    auto body = fetch_remote_text(META, scripted.seam());
    ASSERT_FALSE(body);
    std::string const head = std::string("fetch metadata failed from ") + META + " (status: 404 Not Found): ";
    // The leading blanks are dropped before the cut: "<html>" is 6 characters, and 294 more make
    // 300.
    EXPECT_EQ(body.error(), head + "<html>" + std::string(294, 'x'));
    // 404 is not a retryable status, so there is one request, no wait, and a single error line
    // with the returned text.
    EXPECT_EQ(scripted.requests.size(), 1u);
    EXPECT_TRUE(scripted.sleeps.empty());
    EXPECT_EQ(scripted.error_logs(), std::vector<std::string> { body.error() });
}

TEST(FetchRemoteText, AServiceUnavailableIsTriedThreeTimes)
{
    ScriptedUpdate scripted;
    // This one answer serves all three requests. Its blank body leaves the message without the ":
    // " and text that would follow the status.
    scripted.script(META, { { .status = 503, .body = "  " } });
    auto body = fetch_remote_text(META, scripted.seam());
    ASSERT_FALSE(body);
    std::string const message = std::string("fetch metadata failed from ") + META + " (status: 503 Service Unavailable)";
    EXPECT_EQ(body.error(), message);
    EXPECT_EQ(scripted.requests.size(), 3u);
    // Three attempts have two waits between them, and none follows the last.
    EXPECT_EQ(scripted.sleeps, (std::vector<std::chrono::milliseconds> { std::chrono::milliseconds(500), std::chrono::milliseconds(1000) }));
    // The first three lines come from the retry loop. The bare message at the end is logged by
    // fetch_remote_text itself.
    EXPECT_EQ(scripted.error_logs(), (std::vector<std::string> {
                                         "update http retry stage=meta attempt=1/3 retry_in_ms=500 error=" + message,
                                         "update http retry stage=meta attempt=2/3 retry_in_ms=1000 error=" + message,
                                         "update http retry exhausted stage=meta attempt=3/3 error=" + message,
                                         message,
                                     }));
}

TEST(FetchRemoteText, TransportAndBodyFailuresAreRetriedThenSucceed)
{
    ScriptedUpdate scripted;
    // The first attempt gets no response, the second gets a 200 whose body breaks off, and the
    // third succeeds. A 2xx status alone therefore does not end the retries.
    scripted.script(META, { { .transport_error = "Could not connect" }, { .status = 200, .body_error = "Connection reset" },
                              { .status = 200, .body = "{}" } });
    auto body = fetch_remote_text(META, scripted.seam());
    ASSERT_TRUE(body) << body.error();
    auto errors = scripted.error_logs();
    // Only the two failed attempts are logged as errors. Their texts differ, which tells a failed
    // request from a failed read.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], std::string("update http retry stage=meta attempt=1/3 retry_in_ms=500 error=fetch metadata failed from ") + META
            + ": Could not connect");
    EXPECT_EQ(errors[1], std::string("update http retry stage=meta attempt=2/3 retry_in_ms=1000 error=read metadata response failed from ")
            + META + ": Connection reset");
}

TEST(FetchRemoteText, AClientThatCannotBeBuiltFailsBeforeAnyRequest)
{
    ScriptedUpdate scripted;
    scripted.client_failure = "no TLS";
    auto body = fetch_remote_text(META, scripted.seam());
    ASSERT_FALSE(body);
    // The prefix is already in the error that build_client returns; fetch_remote_text passes it on
    // unchanged.
    EXPECT_EQ(body.error(), "create update http client failed: no TLS");
    EXPECT_TRUE(scripted.requests.empty());
    // The client is built ahead of the retry loop, so this failure is returned without an error
    // line.
    EXPECT_TRUE(scripted.error_logs().empty());
}

TEST(ActiveMetadataUrl, TheStoredUrlAsStoredElseTheConfiguredOne)
{
    ScriptedUpdate scripted;
    scripted.env = { { "ORVEX_UPDATE_METADATA_URL", "https://env.example/desktop/update-meta.json" } };
    // The stored URL ends in plain ".json" on purpose: it must come back without the "-mac" that a
    // configured URL would get.
    set_resolved_update_source({ .meta_url = "https://r.example/orvex-app/desktop/v3/enterprise/x.json", .decision_id = "d", .channel = "stable" });
    EXPECT_EQ(active_update_metadata_url(scripted.seam()), "https://r.example/orvex-app/desktop/v3/enterprise/x.json");
    // Clearing brings the configured URL back into use and keeps the stored one from leaking into
    // later tests.
    clear_resolved_update_source();
    auto configured = active_update_metadata_url(scripted.seam());
    // A URL fixed in the build beats the environment, so the expectation below cannot hold in such
    // a build.
    if (build_update_metadata_settings().metadata_url)
        GTEST_SKIP() << "this build fixes its metadata URL";
    EXPECT_EQ(configured, "https://env.example/desktop/update-meta-mac.json");
}

} // namespace
} // namespace updates
