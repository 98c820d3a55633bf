/*
 * Checks the refusals made before an enterprise connector package is downloaded, and the recheck
 * of a template package against the service before install. The connector and digest tests are
 * tables of literal input. The recheck tests build an expectation from metadata, compare it with a
 * published answer in memory, then repeat the exchange over HTTP against a local fake service.
 * enterprise_metadata and published_answer must keep describing the same package, since the
 * refusal cases are made by changing one part of a matching pair.
 */
#include "marketplace/talvo_connector_publish.h"
#include "marketplace/talvo_enterprise_connector.h"
#include "marketplace/template_install_validation.h"
#include "net/http/fake_services_for_test.h"
#include "runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <unistd.h>

namespace auth_nemora {
namespace {

namespace tiv = template_install_validation;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(EnterpriseConnectorPackagePath, OneSegmentBeforeDownload)
{
    struct Row {
        std::string_view path;
        bool allowed;
    };
    // The id must be exactly one plain segment between "connectors" and "download".
    // Percent-encoded dots and slashes and a backslash are refused like their plain forms, while
    // text after "?" is not judged as path, so "x=/.." there does no harm to the match.
    Row const rows[] = {
        { "/api/talvo/connectors/c1/download", true },
        { "  /api/talvo/connectors/c1/download  ", true },
        { "/api/talvo/connectors/c1/download?v=2&x=/..", true },
        { "/api/talvo/connectors/x/download", true },
        { "/api/talvo/connectors//download", false },
        { "/api/talvo/connectors/a/b/download", false },
        { "/api/talvo/connectors/../download", false },
        { "/api/talvo/connectors/%2e%2E/download", false },
        { "/api/talvo/connectors/..%2F/download", false },
        { "/api/talvo/connectors/a\\b/download", false },
        { "/api/talvo/connectors/c1/download/", false },
        { "/api/talvo/connectors/c1/downloads", false },
        { "/api/talvo/connectors/download", false },
        { "/api/talvo/connectors/c1", false },
        { "/api/talvo/templates/c1/download", false },
        { "/api/talvo/connector-packages/c1/download", false },
    };
    for (Row const& row : rows)
        EXPECT_EQ(is_allowed_nemora_talvo_enterprise_connector_package_path(row.path), row.allowed) << row.path;
}

TEST(EnterpriseConnectorPackagePath, LineageReferences)
{
    struct Row {
        std::string reference;
        bool valid;
    };
    // The limit is inclusive at 256 bytes, and the first character must be a letter or digit: "9"
    // passes, "_r" does not, though "_" is accepted further in.
    Row const rows[] = {
        { "r:1.0_a-b", true },
        { "conn_1", true },
        { "9", true },
        { std::string(256, 'a'), true },
        { std::string(257, 'a'), false },
        { "", false },
        { "_r", false },
        { "-r", false },
        { "a/b", false },
        { "a b", false },
        { "caf\xc3\xa9", false },
    };
    for (Row const& row : rows)
        EXPECT_EQ(is_valid_connector_lineage_ref(row.reference), row.valid) << row.reference;
}

TEST(EnterpriseConnectorPackagePath, ArgumentRefusalsInOrder)
{
    int staged = 0;
    // Counts its calls, so the test can show that a refused request never reaches staging.
    ConnectorPackageStaging const stage = [&staged](DownloadedConnectorPackage) {
        ++staged;
        return std::expected<ordered_json, std::string>(ordered_json());
    };
    EnterpriseConnectorPackageRequest const good { .base = "http://127.0.0.1:9", .token = "t",
        .path = "/api/talvo/connectors/c1/download", .expected_digest = "sha256:ab", .resource_id = "res",
        .release_ref = "rel" };
    struct Row {
        EnterpriseConnectorPackageRequest request;
        std::string_view text;
    };
    // Works on a copy of `good`, so a change made for one row cannot leak into the next.
    auto with = [&good](auto change) {
        EnterpriseConnectorPackageRequest request = good;
        change(request);
        return request;
    };
    // The first three rows carry two faults each, and the expected text shows which check comes
    // first: token, then path, then digest, then lineage. " SHA256: " counts as an empty digest
    // because nothing is left after the prefix, and the path is quoted in its trimmed form.
    Row const rows[] = {
        { with([](auto& r) { r.token = " "; r.path = "/x"; }), "Nemora auth token is empty" },
        { with([](auto& r) { r.path = " /api/talvo/connectors/../download "; r.expected_digest = ""; }),
            "unsupported Talvo enterprise connector package path: /api/talvo/connectors/../download" },
        { with([](auto& r) { r.expected_digest = " SHA256: "; r.resource_id = "_"; }),
            "Talvo enterprise connector package digest is empty" },
        { with([](auto& r) { r.resource_id = " _r "; }), "package.enterprise_lineage_invalid" },
        { with([](auto& r) { r.release_ref = "a/b"; }), "package.enterprise_lineage_invalid" },
        { with([](auto& r) { r.installed_version_no = 0; }), "package.enterprise_lineage_invalid" },
    };
    for (Row const& row : rows)
        EXPECT_EQ(nemora_talvo_enterprise_connector_package(row.request, stage).error(), row.text) << row.text;
    EXPECT_EQ(staged, 0);
}

TEST(InstallRecheck, NormalizedPackageDigest)
{
    // Trimming, lower-casing and removal of a single "sha256:" prefix are all that happens. A
    // second prefix stays, "sha25:" is not taken for one, and "X" shows that the rest need not be
    // hexadecimal.
    EXPECT_EQ(normalized_package_digest(" SHA256:ABCdef "), "abcdef");
    EXPECT_EQ(normalized_package_digest("sha256:"), "");
    EXPECT_EQ(normalized_package_digest("Sha256:X"), "x");
    EXPECT_EQ(normalized_package_digest("  ABC  "), "abc");
    EXPECT_EQ(normalized_package_digest("sha25:ab"), "sha25:ab");
    EXPECT_EQ(normalized_package_digest("sha256:sha256:a"), "sha256:a");
}

// The spaces in " v2 " are deliberate: ids are checked for being blank but kept as written, so a
// later answer of "v2" counts as a different version.
json enterprise_metadata()
{
    return { { "authorUserId", "u1" }, { "enterpriseTemplateId", "tpl-1" }, { "enterpriseVersionId", " v2 " },
        { "enterpriseCompanyId", "co-1" }, { "enterpriseContentHash", "h1" } };
}

TEST(InstallRecheck, FromMetadata)
{
    auto built = tiv::TemplatePackageInstallRecheck::from_metadata(enterprise_metadata(), "aa", "sha256:bb", "sha256:cc");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->enterprise_version_id, " v2 ");
    EXPECT_EQ(built->sha256, "aa");
    EXPECT_EQ(built->dependency_manifest_digest, "sha256:cc");

    // Values that are not objects, and an object with no keys, must give the same error as a
    // single bad field.
    std::vector<json> refused { json::array(), json("text"), json(nullptr), json::object() };
    // Each of the four required keys is tried with four unusable values and once missing, which
    // adds 20 documents.
    for (auto const* key : { "enterpriseTemplateId", "enterpriseVersionId", "enterpriseCompanyId", "enterpriseContentHash" }) {
        for (json const& value : { json("   "), json(""), json(7), json(nullptr) }) {
            json metadata = enterprise_metadata();
            metadata[key] = value;
            refused.push_back(metadata);
        }
        json metadata = enterprise_metadata();
        metadata.erase(key);
        refused.push_back(metadata);
    }
    json deep = enterprise_metadata();
    // Valid metadata buried under 10,000 arrays is still an array at the top, so it must be
    // refused with the ordinary error and not by running out of stack.
    for (int i = 0; i < 10'000; ++i)
        deep = json::array({ std::move(deep) });
    refused.push_back(std::move(deep));
    for (json const& metadata : refused)
        EXPECT_EQ(tiv::TemplatePackageInstallRecheck::from_metadata(metadata, "a", "b", "c").error(),
            tiv::REVALIDATION_INVALID)
            << metadata.dump().substr(0, 200);
}

// Matches enterprise_metadata together with the digests "aa", "sha256:bb" and "sha256:cc" used by
// the tests. The "extra" member is there to show that unknown fields do not make validation fail.
ordered_json published_answer()
{
    return ordered_json::parse(R"({"template_id":"tpl-1","version_id":" v2 ","company_id":"co-1","content_hash":"h1",
        "source_state":"published","package_blob":{"sha256":"aa","package_digest":"sha256:bb",
        "dependency_manifest_digest":"sha256:cc"},"extra":1})");
}

TEST(InstallRecheck, ValidateComparesEveryField)
{
    auto recheck = *tiv::TemplatePackageInstallRecheck::from_metadata(enterprise_metadata(), "aa", "sha256:bb", "sha256:cc");
    EXPECT_TRUE(recheck.validate(published_answer()));
    std::vector<ordered_json> changed;
    // For each top-level field a different string, a number, a null and a missing key must all be
    // refused. The wrong types matter because they must end in the same error and not in an
    // exception from the JSON library.
    for (auto const* key : { "template_id", "version_id", "company_id", "content_hash", "source_state" }) {
        for (ordered_json const& value : { ordered_json("other"), ordered_json(1), ordered_json(nullptr) }) {
            auto answer = published_answer();
            answer[key] = value;
            changed.push_back(answer);
        }
        auto answer = published_answer();
        answer.erase(key);
        changed.push_back(answer);
    }
    for (auto const* key : { "sha256", "package_digest", "dependency_manifest_digest" }) {
        auto answer = published_answer();
        // push_back stores a copy, so the same answer can be reused: first with a wrong digest,
        // then with that key removed.
        answer["package_blob"][key] = "other";
        changed.push_back(answer);
        answer["package_blob"].erase(key);
        changed.push_back(answer);
    }
    auto answer = published_answer();
    // This and the next two cases show that the comparison is exact: no case folding of the state
    // or the hash, and no trimming of the version id.
    answer["source_state"] = "Published";
    changed.push_back(answer);
    answer = published_answer();
    answer["version_id"] = "v2";
    changed.push_back(answer);
    answer = published_answer();
    answer["package_blob"]["sha256"] = "AA";
    changed.push_back(answer);
    answer = published_answer();
    answer.erase("package_blob");
    changed.push_back(answer);
    answer = published_answer();
    // A string where the object is expected must be refused before any digest is looked up inside
    // it.
    answer["package_blob"] = "aa";
    changed.push_back(answer);
    changed.push_back(ordered_json::array());
    for (ordered_json const& row : changed)
        EXPECT_EQ(recheck.validate(row).error(), tiv::AUTHORIZATION_CHANGED) << row.dump();
}

// The process id in the name keeps test processes that run at the same time from sharing one
// record file.
std::string fake_record_path()
{
    return (std::filesystem::temp_directory_path() / ("orvex-recheck-" + std::to_string(::getpid()) + ".jsonl")).string();
}

// Collects every value sent under a header, so a duplicate shows up as a second entry and an
// absent header as an empty list. Only the recorded names are lower-cased, so `name` must be
// passed in lower case.
std::vector<std::string> header_values(json const& record, std::string_view name)
{
    std::vector<std::string> values;
    for (auto const& pair : record["headers"]) {
        std::string key = pair[0];
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key == name)
            values.push_back(pair[1]);
    }
    return values;
}

TEST(InstallRecheck, AsksTheServiceWithAFreshOperation)
{
    std::string const record = fake_record_path();
    std::filesystem::remove(record);
    net_http::testing::FakeServices fake(record, false);
    ASSERT_TRUE(fake.ready.is_object());
    // The answers are used in turn by the first three calls: the package wrapped in "data", the
    // same package bare, then a 404 with a message.
    json const answers = json::array({
        { { "status", 200 }, { "body", { { "json", { { "data", json::parse(published_answer().dump()) } } } } } },
        { { "status", 200 }, { "body", { { "json", json::parse(published_answer().dump()) } } } },
        { { "status", 404 }, { "body", { { "json", { { "message", "gone" } } } } } },
    });
    ASSERT_TRUE(fake.add_routes(json::array({ { { "method", "POST" }, { "path", "/api/talvo/templates/*" }, { "answers", answers } } })));

    // An id with a space and a slash passes from_metadata. It is replaced by "tpl-1" for the calls
    // that should match the published answer, and put back later to test how the path is encoded.
    json metadata = enterprise_metadata();
    metadata["enterpriseTemplateId"] = "tpl 1/x";
    auto recheck = *tiv::TemplatePackageInstallRecheck::from_metadata(metadata, "aa", "sha256:bb", "sha256:cc");
    recheck.enterprise_template_id = "tpl-1";
    // The four spellings of the idempotency header differ in case and in surrounding blanks,
    // including a tab and the wide space U+3000. All must be recognised and dropped, while the
    // user id passes with its value trimmed.
    tiv::RecheckService const service { .base = fake.url("service"), .token = " tok ",
        .headers = CallerHeaders { { "IDEMPOTENCY-key", "k1" }, { "idempotency-key", "k2" }, { " Idempotency-Key ", "k3" },
            { "\tidempotency-KEY\u3000", "k4" }, { "X-Nemora-User-Id", " u1 " }, { "X-Other", "o" } },
        .execution_id = "exec-recheck" };

    // A blocking pool and a command pool of one thread each: the callback
    // holds the only blocking worker while its request runs.
    runtime::ThreadPool blocking(runtime::ThreadPool::fixed("recheck-block", 1));
    runtime::ThreadPool commands(runtime::ThreadPool::fixed("recheck-cmd", 1));
    auto callback = tiv::install_recheck_callback(service, recheck);
    // The command worker waits here for the blocking worker. If the callback queued more work on
    // the blocking pool and waited for it, this would never return, as that pool has no second
    // thread.
    auto first = commands.spawn([&] { return blocking.spawn(callback).join(); }).join();
    // `first` is nested three deep: the outer join, the inner join and the recheck's own result.
    // Each layer must be tested before the next is dereferenced.
    ASSERT_TRUE(first && *first) << "a join failed";
    ASSERT_TRUE(**first) << (*first)->error();
    EXPECT_TRUE(blocking.spawn(callback).join().value());
    EXPECT_EQ(blocking.spawn(callback).join().value().error(), "Nemora Talvo template request failed: gone (HTTP 404)");

    // Only the path sent by this fourth call is of interest; the call itself is expected to fail.
    recheck.enterprise_template_id = "tpl 1/x";
    auto const encoded = tiv::revalidate_template_package_install(service, recheck);
    EXPECT_FALSE(encoded);

    auto const records = fake.records();
    // Four calls must leave exactly four records, so the 404 was not retried. The check is an
    // ASSERT because the records are indexed below.
    ASSERT_EQ(records.size(), 4u);
    // A set drops duplicates, so a size of three at the end proves that each call made its own
    // operation id.
    std::set<std::string> operations;
    std::regex const operation_form("installcheck_[0-9a-f]{32}");
    for (std::size_t i = 0; i < 3; ++i) {
        json const& sent = records[i];
        EXPECT_EQ(sent["method"], "POST");
        EXPECT_EQ(sent["target"], "/api/talvo/templates/tpl-1/download");
        ASSERT_TRUE(sent["json"].is_object());
        EXPECT_EQ(sent["json"].size(), 1u);
        std::string const operation = sent["json"].value("operation_id", "");
        EXPECT_TRUE(std::regex_match(operation, operation_form)) << operation;
        operations.insert(operation);
        EXPECT_TRUE(header_values(sent, "idempotency-key").empty());
        EXPECT_EQ(header_values(sent, "x-nemora-user-id"), std::vector<std::string> { "u1" });
        EXPECT_TRUE(header_values(sent, "x-other").empty());
        EXPECT_EQ(header_values(sent, "authorization"), std::vector<std::string> { "Bearer tok" });
        EXPECT_EQ(header_values(sent, "x-execution-id"), std::vector<std::string> { "exec-recheck" });
    }
    EXPECT_EQ(operations.size(), 3u);
    // The slash inside the id is escaped, so it stays one path segment. This is not form encoding,
    // which would write the space as "+" and the hex digits in upper case.
    EXPECT_EQ(records[3]["target"], "/api/talvo/templates/tpl%201%2fx/download");
    std::filesystem::remove(record);
}

} // namespace
} // namespace auth_nemora
