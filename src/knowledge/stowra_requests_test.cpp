/*
 * Runs the JSON, object-storage and signed-part calls against a local fake server, and compares
 * both the answers and the requests that server recorded. One fake serves the whole suite: SetUp
 * notes how many requests it has recorded so far, received() returns those added since, and
 * TearDown resets it. Tests that need particular answers add routes before they call. Refused
 * inputs are checked by their error text and, in most tests, by the number of recorded requests
 * staying the same.
 */
#include "base/string_utils.h"
#include "knowledge/knowledge_fake_for_test.h"
#include "knowledge/oss_upload.h"
#include "knowledge/stowra_requests.h"
#include "knowledge/upload_operations.h"

#include <gtest/gtest.h>

#include <regex>

namespace knowledge_object_storage {
namespace {

using nlohmann::json;

// Kept in trimmed form, because the tests compare the header the fake received with this text even
// where they passed it with blanks around it.
std::string const BEARER = "Bearer tok-1";

// Holds the fake in static members, since the suite-wide setup and teardown are static and every
// test gets a new fixture object. Only seen_before belongs to a single test.
class StowraAgainstFake : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id gives each running test process its own record file, so two runs at the
        // same time do not mix their requests.
        record = (std::filesystem::temp_directory_path() / ("knowledge-record-" + std::to_string(::getpid()))).string();
        fake = new net_http::testing::FakeServices(record);
        // A failed ASSERT returns from this function, so trust_fake_ca is not called with a ready
        // value that is no object.
        ASSERT_TRUE(fake->ready.is_object()) << "fake-services did not start";
        testing::trust_fake_ca(fake->ready);
    }
    static void TearDownTestSuite()
    {
        // Deleted before the record file is removed, so the fake object does not outlive the file
        // it was given.
        delete fake;
        std::filesystem::remove(record);
    }
    // Earlier tests leave their requests in the same record. With 7 recorded before this test, its
    // own begin at index 7.
    void SetUp() override { seen_before = fake->records().size(); }
    void TearDown() override { fake->reset(); }

    // Requests the fake received during this test.
    std::vector<json> received() const
    {
        auto all = fake->records();
        // Without the min, a record list shorter than at SetUp would put the start past the end,
        // which is undefined; with it the result is just empty.
        return { all.begin() + static_cast<long>(std::min(seen_before, all.size())), all.end() };
    }

    // Returns the first match only, so repeated headers have to be counted over the raw pairs. A
    // missing header gives "<absent>", which keeps it apart from one sent with an empty value.
    static std::string header(json const& record, std::string_view name)
    {
        for (auto const& pair : record["headers"]) {
            if (string_utils::equals_ascii_case_insensitive(pair[0].get<std::string>(), name))
                return pair[1].get<std::string>();
        }
        return "<absent>";
    }

    // The idempotency key and the JSON body stay unset, so a test adds only what it examines. The
    // URL comes from the running fake, so this works only after the suite setup.
    static StowraJsonRequest json_call(std::string method, std::string path)
    {
        return { .gateway_base = fake->url("service"), .path = std::move(path), .method = std::move(method), .authorization = BEARER };
    }

    static inline net_http::testing::FakeServices* fake = nullptr;
    static inline std::string record;
    std::size_t seen_before = 0;
};

TEST_F(StowraAgainstFake, json_answers_carry_the_status_and_the_body_as_json_null_or_a_message)
{
    // The three routes cover the three forms of a body: JSON, none at all, and text that does not
    // parse as JSON. The first names no status and is expected to answer 200.
    ASSERT_TRUE(fake->add_routes(json::array({
        { { "path", "/api/stowra/document-spaces" }, { "answers", { { { "body", { { "json", { { "spaces", json::array({ "s1" }) } } } } } } } } },
        { { "path", "/api/stowra/document-access" }, { "answers", { { { "status", 404 } } } } },
        { { "path", "/api/stowra/document-browser/bootstrap" },
            { "answers", { { { "status", 502 }, { "body", { { "text", "<html><body>Bad gateway</body></html>" } } } } } } },
    })));
    struct Row {
        std::string path;
        json answer;
    } const rows[] = {
        { "/api/stowra/document-spaces", { { "status", 200 }, { "body", { { "spaces", { "s1" } } } } } },
        { "/api/stowra/document-access", { { "status", 404 }, { "body", nullptr } } },
        { "/api/stowra/document-browser/bootstrap",
            { { "status", 502 }, { "body", { { "message", "<html><body>Bad gateway</body></html>" } } } } },
    };
    for (Row const& row : rows) {
        // The blanks and lower case in " get " must make no difference, since the method is
        // trimmed and upper-cased before the allow-list sees it. A 404 or 502 must also arrive as
        // an answer, not as an error.
        auto answer = knowledge_stowra_json_request(json_call(" get ", row.path));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, row.answer) << row.path;
    }
}

TEST_F(StowraAgainstFake, json_calls_send_accept_authorization_idempotency_key_and_the_scope_execution_id_only_for_scopes)
{
    // One wildcard route answers all three calls below, so the checks can concentrate on what was
    // sent.
    ASSERT_TRUE(fake->add_routes(json::array({ { { "path", "/api/stowra/*" }, { "answers", { { { "status", 201 } } } } } })));
    auto scopes = json_call("POST", "/api/stowra/knowledge-search-scopes");
    scopes.idempotency_key = "  key-1 ";
    scopes.json_body = json { { "b", 1 }, { "a", "x" } };
    ASSERT_TRUE(knowledge_stowra_json_request(scopes));
    auto namespaces = json_call("POST", "/api/stowra/document-namespaces");
    namespaces.authorization = "  Bearer tok-1  ";
    ASSERT_TRUE(knowledge_stowra_json_request(namespaces));
    ASSERT_TRUE(knowledge_stowra_json_request(json_call("GET", "/api/stowra/document-access")));

    // The indexes follow the order of the calls: 0 is the search scope, 1 the namespace and 2 the
    // plain GET.
    auto const got = received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(header(got[0], "accept"), "application/json");
    EXPECT_EQ(header(got[0], "authorization"), BEARER);
    EXPECT_EQ(header(got[0], "idempotency-key"), "key-1");
    EXPECT_EQ(header(got[0], "content-type"), "application/json");
    // Compared as parsed JSON, so the order in which the members were written does not matter.
    EXPECT_EQ(got[0]["json"], (json { { "a", "x" }, { "b", 1 } }));
    // The code under test runs in this process, so its process id can be matched exactly. The last
    // two parts are checked only for being digits.
    EXPECT_TRUE(std::regex_match(header(got[0], "x-execution-id"),
        std::regex("desktop-knowledge-scope-" + std::to_string(::getpid()) + "-[0-9]+-[0-9]+")))
        << header(got[0], "x-execution-id");
    EXPECT_EQ(header(got[1], "authorization"), BEARER);
    // Starts at 1 because only request 0 went to the scope path and had a key. The other two must
    // lack both headers altogether, not carry them empty.
    for (std::size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(header(got[i], "x-execution-id"), "<absent>");
        EXPECT_EQ(header(got[i], "idempotency-key"), "<absent>");
    }
    EXPECT_EQ(got[2]["bodySize"], 0);
}

TEST_F(StowraAgainstFake, refused_json_calls_send_nothing)
{
    struct Row {
        StowraJsonRequest request;
        std::string error;
    };
    // Starts from a GET that would be accepted and changes one field, so each row's error has a
    // single cause.
    auto with = [](auto change) {
        auto request = json_call("GET", "/api/stowra/document-access");
        change(request);
        return request;
    };
    // The explicit lengths keep the NUL in the string. "Bearer to\0k" is 7 bytes of scheme and 4
    // of token, 11 in all; built from the bare literal it would end at "to" and be a valid value.
    Row const rows[] = {
        { with([](auto& r) { r.path = "/api/stowra/document-access#x"; }), "unsupported knowledge Stowra request" },
        { with([](auto& r) { r.method = "PUT"; }), "unsupported knowledge Stowra request" },
        { with([](auto& r) { r.authorization = "Bearer    "; }), "invalid Stowra authorization" },
        { with([](auto& r) { r.authorization = "bearer tok"; }), "invalid Stowra authorization" },
        { with([](auto& r) { r.authorization = "Bearer tok\r\nX: 1"; }), "invalid Stowra authorization" },
        { with([](auto& r) { r.authorization = std::string("Bearer to\0k", 11); }), "invalid Stowra authorization" },
        { with([](auto& r) { r.authorization = "Bearer to\x01k"; }), "invalid Stowra authorization" },
        { with([](auto& r) { r.gateway_base = "ftp://h"; }), "unsupported knowledge gateway base URL" },
        { with([](auto& r) { r.gateway_base = "http://u:p@h"; }), "unsupported knowledge gateway base URL" },
        { with([](auto& r) { r.gateway_base = "file:///x"; }), "unsupported knowledge gateway base URL" },
        { with([](auto& r) { r.idempotency_key = "k\nX: 1"; }), "invalid Stowra idempotency key" },
        { with([](auto& r) { r.idempotency_key = std::string("k\0", 2); }), "invalid Stowra idempotency key" },
        { with([](auto& r) { r.json_body = json::object(); }), "Stowra GET/HEAD request cannot contain a JSON body" },
    };
    for (Row const& row : rows) {
        auto answer = knowledge_stowra_json_request(row.request);
        // An unexpected success becomes "<answered>", which matches no row, so the failure is
        // readable and error() is not called on a result that holds a value.
        EXPECT_EQ(answer ? std::string("<answered>") : answer.error(), row.error);
    }
    // Has to come before the blank-key call, which does reach the fake and would be counted.
    EXPECT_TRUE(received().empty());
    auto blank_key = with([](auto& r) { r.idempotency_key = "   "; });
    // A blank key is left out, not refused: nothing remains after trimming, so no header is added.
    // No route was added for this call, and whatever status comes back counts as an answer.
    EXPECT_TRUE(knowledge_stowra_json_request(blank_key));
}

TEST_F(StowraAgainstFake, a_send_failure_reads_network_or_timeout)
{
    auto closed = json_call("GET", "/api/stowra/document-access");
    closed.gateway_base = fake->url("closed");
    auto answer = knowledge_stowra_json_request(closed);
    // An unexpected answer turns into an empty string here, so it fails the comparison as well.
    EXPECT_EQ(answer ? std::string() : answer.error(), "native Stowra request failed: network");
}

TEST_F(StowraAgainstFake, object_storage_bodies_are_json_or_bytes_with_their_content_type)
{
    ASSERT_TRUE(fake->add_routes(json::array({ { { "path", "/api/object-storage/v1/*" },
        { "answers", { { { "body", { { "json", { { "ok", true } } } } } } } } } })));
    // No operation is ever begun in this registry. Calls without an operation id must work all the
    // same, and a well-formed id must be refused as unavailable.
    KnowledgeUploadCancellationRegistry registry;
    // Each call gets a new request with no body, and the change adds one or spoils a field. The
    // lower-case "put" also shows that the method is normalized.
    auto call = [&](auto change) {
        ObjectStorageRequest request { .gateway_base = fake->url("service"), .path = "/api/object-storage/v1/upload-sessions/s1/chunks?offset=0",
            .method = "put", .authorization = BEARER };
        change(request);
        return knowledge_object_storage_request(registry, std::move(request));
    };
    // The leading 0 shows that the body is taken by its length and not as a C string: all 3 bytes
    // must arrive. With no content type given, the octet-stream default applies.
    auto bytes = call([](auto& r) { r.binary_body = std::vector<std::uint8_t> { 0, 1, 255 }; });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, (json { { "status", 200 }, { "body", { { "ok", true } } } }));
    // An empty vector still counts as a binary body, so the given content type must be sent along
    // with 0 bytes.
    ASSERT_TRUE(call([](auto& r) { r.binary_body = std::vector<std::uint8_t> {}; r.content_type = "text/plain; charset=x"; }));
    ASSERT_TRUE(call([](auto& r) { r.path = "/api/object-storage/v1/upload-sessions/s1/seal"; r.method = "POST"; r.json_body = json { { "n", 1 } }; r.content_type = "x/ignored"; }));

    auto const got = received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(header(got[0], "content-type"), "application/octet-stream");
    EXPECT_EQ(got[0]["bodySize"], 3);
    EXPECT_EQ(header(got[1], "content-type"), "text/plain; charset=x");
    EXPECT_EQ(got[1]["bodySize"], 0);
    // The "x/ignored" given by the caller must not appear, because the JSON branch sets its own
    // type and does not read content_type.
    EXPECT_EQ(header(got[2], "content-type"), "application/json");
    EXPECT_EQ(got[2]["json"], (json { { "n", 1 } }));

    // std::function lets one table hold lambdas of different types. In the last two rows "short"
    // has 5 characters and fails the minimum of 16, while "never-begun-operation-1" has 23, passes
    // the format check and fails only at the lookup.
    struct Refused {
        std::function<void(ObjectStorageRequest&)> change;
        std::string error;
    } const refused[] = {
        { [](auto& r) { r.binary_body = std::vector<std::uint8_t> { 1 }; r.content_type = "text/plain\r\nX-Injected: 1"; },
            "native object-storage request failed: network" },
        { [](auto& r) { r.binary_body = std::vector<std::uint8_t> { 1 }; r.json_body = json::object(); },
            "object-storage request cannot contain both JSON and binary bodies" },
        { [](auto& r) { r.path = "/api/object-storage/v1/upload-sessions/s1/chunks?offset=-1"; },
            "unsupported knowledge object-storage request" },
        { [](auto& r) { r.authorization = "Token x"; }, "invalid object-storage authorization" },
        { [](auto& r) { r.operation_id = "short"; }, "invalid knowledge upload operation id" },
        { [](auto& r) { r.operation_id = "never-begun-operation-1"; }, "knowledge upload operation is unavailable" },
    };
    for (Refused const& row : refused) {
        auto answer = call(row.change);
        EXPECT_EQ(answer ? std::string("<answered>") : answer.error(), row.error);
    }
    // Still the three accepted calls from above, so none of the refused rows reached the fake.
    EXPECT_EQ(received().size(), 3u);
}

TEST_F(StowraAgainstFake, signed_parts_answer_the_providers_status_etag_and_body)
{
    // The quotes are part of the ETag value and must come back with it. The second route sends no
    // ETag, which has to show as null.
    ASSERT_TRUE(fake->add_routes(json::array({
        { { "method", "PUT" }, { "path", "/bucket/ok" }, { "listener", "tls" },
            { "answers", { { { "headers", json::array({ json::array({ "ETag", "\"5d41402abc4b2a76\"" }) }) } } } } },
        { { "method", "PUT" }, { "path", "/bucket/denied" }, { "listener", "tls" },
            { "answers", { { { "status", 403 }, { "body", { { "text", "<Error>SignatureDoesNotMatch</Error>" } } } } } } },
    })));
    KnowledgeUploadCancellationRegistry registry;
    // The default method has blanks and lower case, so the accepted uploads also show that it is
    // normalized. The body is 4 bytes long, the size the Content-Length cases are measured
    // against.
    auto upload = [&](std::string path, std::map<std::string, std::string> headers, std::string method = " put ") {
        return knowledge_oss_upload_part(registry, { .signed_url = testing::signed_part_url(*fake, path), .method = std::move(method),
            .headers = std::move(headers), .binary_body = { 'p', 'a', 'r', 't' } });
    };
    // std::map compares names by case, so the two spellings of x-oss-meta-a are separate entries
    // and both must be sent. The Content-Length of 4 is accepted because it equals the body size.
    auto ok = upload("/bucket/ok?partNumber=1&uploadId=u1", { { "  Content-Type ", " application/octet-stream " }, { "x-oss-meta-a", "" },
        { "X-OSS-Meta-A", "2" }, { "Content-Length", "4" } });
    ASSERT_TRUE(ok) << ok.error();
    // Unlike in the JSON calls, an empty body is an empty string here and not null; the denied
    // case below shows that text is not wrapped in a message either.
    EXPECT_EQ(*ok, (json { { "status", 200 }, { "etag", "\"5d41402abc4b2a76\"" }, { "body", "" } }));
    auto denied = upload("/bucket/denied", {});
    ASSERT_TRUE(denied) << denied.error();
    EXPECT_EQ(*denied, (json { { "status", 403 }, { "etag", nullptr }, { "body", "<Error>SignatureDoesNotMatch</Error>" } }));

    auto const got = received();
    ASSERT_EQ(got.size(), 2u);
    // A signed URL is good only as it was signed, so the path and query must arrive unchanged.
    EXPECT_EQ(got[0]["target"], "/bucket/ok?partNumber=1&uploadId=u1");
    EXPECT_EQ(got[0]["bodySize"], 4);
    std::vector<std::pair<std::string, std::string>> sent;
    for (auto const& pair : got[0]["headers"])
        sent.emplace_back(pair[0], pair[1]);
    auto count = [&](std::string_view name) {
        return std::count_if(sent.begin(), sent.end(), [&](auto const& p) { return string_utils::equals_ascii_case_insensitive(p.first, name); });
    };
    // Must be one although the caller passed the header too; a second one would mean it was sent
    // both from the map and for the body.
    EXPECT_EQ(count("content-length"), 1);
    EXPECT_EQ(header(got[0], "content-length"), "4");
    EXPECT_EQ(header(got[0], "content-type"), "application/octet-stream");
    EXPECT_EQ(count("x-oss-meta-a"), 2);
    EXPECT_TRUE(std::find(sent.begin(), sent.end(), std::pair<std::string, std::string>("x-oss-meta-a", "")) != sent.end());
    EXPECT_TRUE(std::find(sent.begin(), sent.end(), std::pair<std::string, std::string>("x-oss-meta-a", "2")) != sent.end());
    // The permission is in the signed URL, so the service's bearer token must not go to the
    // storage provider.
    EXPECT_EQ(count("authorization"), 0);

    // Names are matched after trimming and without regard to case, as " COOKIE " and "referer"
    // show. For Content-Length, "5" disagrees with the 4-byte body, and "+4" has the right value
    // but is not made of digits alone.
    struct Refused {
        std::map<std::string, std::string> headers;
        std::string error;
    } const refused[] = {
        { { { "Host", "x" } }, "unsupported signed OSS upload header" },
        { { { " COOKIE ", "x" } }, "unsupported signed OSS upload header" },
        { { { "Origin", "x" } }, "unsupported signed OSS upload header" },
        { { { "referer", "x" } }, "unsupported signed OSS upload header" },
        { { { "Connection", "x" } }, "unsupported signed OSS upload header" },
        { { { "Authorization", "x" } }, "unsupported signed OSS upload header" },
        { { { "Transfer-Encoding", "chunked" } }, "unsupported signed OSS upload header" },
        { { { "x oss", "x" } }, "invalid signed OSS upload header name" },
        { { { "x:oss", "x" } }, "invalid signed OSS upload header name" },
        { { { "x-\xC3\xA9", "x" } }, "invalid signed OSS upload header name" },
        { { { "  ", "x" } }, "invalid signed OSS upload header name" },
        { { { "x-oss", "a\r\nb" } }, "invalid signed OSS upload header value" },
        { { { "x-oss", std::string("a\0b", 3) } }, "invalid signed OSS upload header value" },
        { { { "x-oss", "a\x7f" } }, "invalid signed OSS upload header value" },
        { { { "Content-Length", "5" } }, "invalid signed OSS upload header value" },
        { { { "content-length", "+4" } }, "invalid signed OSS upload header value" },
    };
    for (Refused const& row : refused) {
        auto answer = upload("/bucket/ok", row.headers);
        // Each row has exactly one header, so begin() names the one under test.
        EXPECT_EQ(answer ? std::string("<answered>") : answer.error(), row.error) << row.headers.begin()->first;
    }
    auto post = upload("/bucket/ok", {}, "POST");
    EXPECT_EQ(post ? std::string() : post.error(), "OSS multipart upload only supports PUT");
    // The method is valid here, so the refusal must come from the plain http URL.
    auto plain = knowledge_oss_upload_part(registry, { .signed_url = "http://bucket.oss.localhost/x", .method = "PUT" });
    EXPECT_EQ(plain ? std::string() : plain.error(), "unsupported signed OSS upload URL");
    // Only the two accepted uploads were recorded; the refused headers, the POST and the http URL
    // sent nothing.
    EXPECT_EQ(received().size(), 2u);
}

} // namespace
} // namespace knowledge_object_storage
