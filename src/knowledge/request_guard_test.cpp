/*
 * Checks the request guards, the two URL builders and the execution id against tables of inputs
 * and expected outcomes. The guard tables pair accepted requests with close variants that differ
 * in method, segment, number or query, so a loosened row shows up as a failed case. Most tests
 * need no set-up, because the functions depend on their arguments alone. The execution id test is
 * the exception: it relies on the process-wide counter and on no other call drawing a number
 * between its two.
 */
#include "knowledge/request_guard.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace knowledge_object_storage {
namespace {

constexpr std::string_view UUID = "123e4567-e89b-12d3-a456-426614174000";
// The same id in upper case, since hexadecimal digits of either case are accepted.
constexpr std::string_view UPPER_UUID = "123E4567-E89B-12D3-A456-426614174000";

// One guard call and the answer expected from it. In tables that go through with_uuid, "{u}" in
// the path stands for UUID.
struct GuardCase {
    std::string method;
    std::string path;
    bool allowed;
};

// Searches from the start after each replacement. The loop ends because UUID itself contains no
// "{u}".
std::string with_uuid(std::string text)
{
    for (std::size_t at = text.find("{u}"); at != std::string::npos; at = text.find("{u}"))
        text.replace(at, 3, UUID);
    return text;
}

TEST(KnowledgeGuard, uuid_like_ids_have_36_bytes_with_dashes_in_their_places)
{
    EXPECT_TRUE(is_uuid_like(UUID));
    EXPECT_TRUE(is_uuid_like(UPPER_UUID));
    // In order: 35 bytes, 37 bytes, the right length with the first dash one place late, a last
    // byte that is not hexadecimal, and nothing at all.
    for (std::string_view bad : { "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
             "123e4567e-89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400g", "" })
        EXPECT_FALSE(is_uuid_like(bad)) << bad;
}

// Every row passes with one path and fails with a near miss.
TEST(KnowledgeGuard, json_rows_each_pass_and_their_near_misses_fail)
{
    // Besides wrong methods and misspelt segments, the rows fix some less obvious answers. An
    // empty segment fits "{any}" but a trailing slash fails, a repeated ":abort" passes, and query
    // text is taken for GET and DELETE but not for POST or PATCH. A bare "?" is accepted on the
    // search scopes and refused on the search path, which is compared whole. The lower-case "get"
    // fails because methods are compared byte by byte.
    GuardCase const cases[] = {
        { "GET", "/api/stowra/document-access", true },
        { "POST", "/api/stowra/document-access", false },
        { "GET", "/api/stowra/document-spaces", true },
        { "GET", "/api/stowra/document-spaces/", false },
        { "GET", "/api/stowra/documents/{u}", true },
        { "HEAD", "/api/stowra/documents/{u}", false },
        { "GET", "/api/stowra/documents/{u}/", false },
        { "GET", "/api/stowra/document-upload-batches/{u}", true },
        { "GET", "/api/stowra/document-upload-batches/not-a-uuid", false },
        { "GET", "/api/stowra/document-browser/bootstrap", true },
        { "GET", "/api/stowra/document-browser", false },
        { "GET", "/api/stowra/documents/{u}/content", true },
        { "GET", "/api/stowra/documents/x/content", false },
        { "GET", "/api/stowra/document-spaces/s1/capacity", true },
        { "GET", "/api/stowra/document-spaces//capacity", true },
        { "GET", "/api/stowra/document-spaces/a/b/capacity", false },
        { "GET", "/api/stowra/document-namespaces/n/folders/f/children", true },
        { "GET", "/api/stowra/document-namespaces/n/folders/f/child", false },
        { "HEAD", "/api/stowra/documents/{u}/content", true },
        { "HEAD", "/api/stowra/documents/{u}/contents", false },
        { "POST", "/api/stowra/document-namespaces", true },
        { "PUT", "/api/stowra/document-namespaces", false },
        { "POST", "/api/stowra/knowledge-search-scopes", true },
        { "POST", "/api/stowra/knowledge-search-scopes?x=1", false },
        { "POST", "/api/stowra/knowledge-search-scopes?", true },
        { "POST", "/api/stowra/document-upload-batches", true },
        { "GET", "/api/stowra/document-upload-batches", false },
        { "POST", "/api/stowra/document-actions:resolve", true },
        { "POST", "/api/stowra/document-actions:resolved", false },
        { "POST", "/api/stowra/document-operations:preflight", true },
        { "POST", "/api/stowra/document-operations", false },
        { "POST", "/api/stowra/document-content:batch-download", true },
        { "GET", "/api/stowra/document-content:batch-download", false },
        { "POST", "/api/stowra/document-upload-batches/{u}/resolutions", true },
        { "POST", "/api/stowra/document-upload-batches/x/resolutions", false },
        { "POST", "/api/stowra/document-namespaces/n/folders", true },
        { "POST", "/api/stowra/document-namespaces/n/folders/", false },
        { "POST", "/api/stowra/document-namespaces/n/entry-move-batches", true },
        { "POST", "/api/stowra/document-namespaces/n/entry-move-batch", false },
        { "POST", "/api/stowra/document-namespaces/n/entry-delete-batches", true },
        { "DELETE", "/api/stowra/document-namespaces/n/entry-delete-batches", false },
        { "POST", "/api/stowra/document-namespaces/n/document-copy-batches", true },
        { "POST", "/api/stowra/document-namespaces/document-copy-batches", false },
        { "POST", "/api/stowra/document-upload-batches/{u}/items/{u}:abort", true },
        { "POST", "/api/stowra/document-upload-batches/{u}/items/{u}:abort:abort", true },
        { "POST", "/api/stowra/document-upload-batches/{u}/items/{u}", false },
        { "POST", "/api/stowra/document-upload-batches/{u}/items/x:abort", false },
        { "POST", "/api/stowra/document-upload-batches/{u}/items/{u}/upload-sessions", true },
        { "POST", "/api/stowra/document-upload-batches/{u}/items/x/upload-sessions", false },
        { "POST", "/api/stowra/document-namespaces/n/documents/d/copies", true },
        { "POST", "/api/stowra/document-namespaces/n/documents/d/copy", false },
        { "PUT", "/api/stowra/document-upload-batches/{u}/items/{u}/finalization", true },
        { "POST", "/api/stowra/document-upload-batches/{u}/items/{u}/finalization", false },
        { "PATCH", "/api/stowra/document-namespaces/n/folders/f", true },
        { "PATCH", "/api/stowra/document-namespaces/n/folders", false },
        { "PATCH", "/api/stowra/document-namespaces/n/documents/d", true },
        { "PATCH", "/api/stowra/document-namespaces/n/documents/d?x=1", false },
        { "DELETE", "/api/stowra/document-namespaces/n/folders/f", true },
        { "DELETE", "/api/stowra/document-namespaces/n/folders/f?force=1", true },
        { "DELETE", "/api/stowra/document-namespaces/n/documents/d", true },
        { "DELETE", "/api/stowra/document-namespaces/n/documents", false },
        { "DELETE", "/api/stowra/document-upload-batches/{u}", true },
        { "DELETE", "/api/stowra/document-upload-batches/{u}/x", false },
        { "POST", "/api/tarsel-kb/kb/search", true },
        { "POST", "/api/tarsel-kb/kb/search?", false },
        { "POST", "/api/tarsel-kb/kb/search/", false },
        { "GET", "/api/tarsel-kb/kb/search", false },
        { "GET", "/api/stowra/document-access?page=2", true },
        { "OPTIONS", "/api/stowra/document-access", false },
        { "get", "/api/stowra/document-access", false },
        { "GET", "/api/other/document-access", false },
    };
    // The message prints the path with "{u}" still in it, so a failing case can be found in the
    // table as it is written.
    for (GuardCase const& c : cases)
        EXPECT_EQ(is_allowed_knowledge_json_request(c.method, with_uuid(c.path)), c.allowed) << c.method << " " << c.path;
    // The table fills in the lower-case id, so the upper-case one is sent through a "{uuid}" row
    // here.
    EXPECT_TRUE(is_allowed_knowledge_json_request("GET", "/api/stowra/documents/" + std::string(UPPER_UUID)));
}

TEST(KnowledgeGuard, the_common_rules_refuse_schemes_backslashes_fragments_dot_dots_and_encoded_dots)
{
    // Several of these would fit a row if the common rules were dropped: "a..b" and "%2e" are
    // plain "{any}" segments, and GET takes query text. The last two show that the rules cover the
    // query as well as the path proper.
    for (std::string path : { "/api/stowra/document-spaces/http://x/capacity", "/api/stowra/document-spaces/a\\b/capacity",
             "/api/stowra/document-access#x", "/api/stowra/document-spaces/a..b/capacity",
             "/api/stowra/document-spaces/%2e/capacity", "/api/stowra/document-spaces/%2E%2E/capacity",
             "/api/stowra/document-access?next=..", "/api/stowra/document-access?u=https://evil" }) {
        EXPECT_FALSE(is_allowed_knowledge_json_request("GET", path)) << path;
        EXPECT_FALSE(is_allowed_knowledge_stowra_download_request("GET", path)) << path;
    }
    // "{id}" takes any segment that is not empty, so the common rules alone turn these two session
    // ids away.
    EXPECT_FALSE(is_allowed_knowledge_object_storage_request("GET", "/api/stowra/v1/upload-sessions/a%2Eb"));
    EXPECT_FALSE(is_allowed_knowledge_object_storage_request("GET", "/api/stowra/v1/upload-sessions/a..b"));
}

TEST(KnowledgeGuard, object_storage_rows_each_pass_and_their_near_misses_fail)
{
    // Both bases are tried, along with the edges of the two number formats. Part numbers run from
    // 1 to 4294967295 and may carry one "+"; offsets run from 0 to 18446744073709551615 and may
    // carry no sign. A missing session id fails whether the path stops there or goes on to
    // "/chunks". Query text is refused except for the single offset of a chunk, and a bare "?"
    // counts as none, as the exchange case shows.
    GuardCase const cases[] = {
        { "POST", "/api/stowra/v1/capabilities/exchange", true },
        { "POST", "/api/object-storage/v1/capabilities/exchange", true },
        { "POST", "/api/object-storage/v1/capabilities/exchange?", true },
        { "POST", "/api/object-storage/v1/capabilities/exchange?x=1", false },
        { "GET", "/api/object-storage/v1/capabilities/exchange", false },
        { "GET", "/api/object-storage/v1/upload-sessions/s1", true },
        { "GET", "/api/object-storage/v1/upload-sessions/s1?x=1", false },
        { "GET", "/api/object-storage/v1/upload-sessions/", false },
        { "GET", "/api/object-storage/v1/upload-sessions//chunks", false },
        { "PUT", "/api/object-storage/v1/upload-sessions/s1/chunks?offset=0", true },
        { "PUT", "/api/stowra/v1/upload-sessions/s1/chunks?offset=18446744073709551615", true },
        { "PUT", "/api/stowra/v1/upload-sessions/s1/chunks?offset=18446744073709551616", false },
        { "PUT", "/api/object-storage/v1/upload-sessions/s1/chunks?offset=", false },
        { "PUT", "/api/object-storage/v1/upload-sessions/s1/chunks?offset=-1", false },
        { "PUT", "/api/object-storage/v1/upload-sessions/s1/chunks?offset=1&x=2", false },
        { "PUT", "/api/object-storage/v1/upload-sessions/s1/chunks", false },
        { "PUT", "/api/object-storage/v1/upload-sessions/s1/parts/1/receipt", true },
        { "PUT", "/api/object-storage/v1/upload-sessions/s1/parts/0/receipt", false },
        { "POST", "/api/object-storage/v1/upload-sessions/s1/parts/4294967295/sign", true },
        { "POST", "/api/object-storage/v1/upload-sessions/s1/parts/+5/sign", true },
        { "POST", "/api/object-storage/v1/upload-sessions/s1/parts/0/sign", false },
        { "POST", "/api/object-storage/v1/upload-sessions/s1/parts/4294967296/sign", false },
        { "POST", "/api/object-storage/v1/upload-sessions/s1/parts/+/sign", false },
        { "POST", "/api/object-storage/v1/upload-sessions/s1/parts/1/sign?x", false },
        { "POST", "/api/object-storage/v1/upload-sessions/s1/seal", true },
        { "PUT", "/api/object-storage/v1/upload-sessions/s1/seal", false },
        { "POST", "/api/object-storage/v2/upload-sessions/s1/seal", false },
        { "POST", "/api/object-storage/v1", false },
    };
    for (GuardCase const& c : cases)
        EXPECT_EQ(is_allowed_knowledge_object_storage_request(c.method, c.path), c.allowed) << c.method << " " << c.path;
}

TEST(KnowledgeGuard, downloads_take_a_documents_content_or_the_batch_download)
{
    // HEAD on a document's content passes the JSON guard but must fail here. Query text is fine on
    // the GET, while the batch download takes no more than a bare "?".
    GuardCase const cases[] = {
        { "GET", "/api/stowra/documents/{u}/content", true },
        { "GET", "/api/stowra/documents/{u}/content?version=2", true },
        { "HEAD", "/api/stowra/documents/{u}/content", false },
        { "GET", "/api/stowra/documents/{u}", false },
        { "POST", "/api/stowra/document-content:batch-download", true },
        { "POST", "/api/stowra/document-content:batch-download?", true },
        { "POST", "/api/stowra/document-content:batch-download?x=1", false },
        { "GET", "/api/stowra/document-content:batch-download", false },
        { "GET", "/api/stowra/document-access", false },
    };
    for (GuardCase const& c : cases)
        EXPECT_EQ(is_allowed_knowledge_stowra_download_request(c.method, with_uuid(c.path)), c.allowed) << c.method << " " << c.path;
}

TEST(KnowledgeGuard, endpoints_stay_on_the_gateway_origin)
{
    // A row that should succeed holds the resolved URL as its outcome, and the others hold the
    // exact error text, so changing a message in the guard breaks this table. The first row also
    // shows that the base is trimmed and that its "/gw/" is replaced by the absolute path. The
    // last row has a path that starts with "//", which names a new host and so leaves the origin.
    struct Row {
        std::string_view base;
        std::string_view path;
        std::string_view outcome; // the URL, or the error text
    } const rows[] = {
        { " https://kb.example/gw/ ", "/api/stowra/document-access?page=2", "https://kb.example/api/stowra/document-access?page=2" },
        { "http://127.0.0.1:8080", "/api/stowra/document-spaces", "http://127.0.0.1:8080/api/stowra/document-spaces" },
        { "not a url", "/api/stowra/document-spaces", "invalid knowledge gateway base URL" },
        { "file:///x", "/api/stowra/document-spaces", "unsupported knowledge gateway base URL" },
        { "ftp://h", "/api/stowra/document-spaces", "unsupported knowledge gateway base URL" },
        { "http://u:p@h", "/api/stowra/document-spaces", "unsupported knowledge gateway base URL" },
        { "http://u@h", "/api/stowra/document-spaces", "unsupported knowledge gateway base URL" },
        { "https://kb.example", "//evil.example/api/stowra/document-spaces", "object-storage request must stay on the knowledge gateway origin" },
    };
    for (Row const& row : rows) {
        auto url = knowledge_object_storage_endpoint(row.base, row.path);
        // Success and failure are compared as text in one expectation, so an unexpected error
        // shows its message in the output.
        EXPECT_EQ(url ? url->text() : url.error(), row.outcome) << row.base << " " << row.path;
    }
}

TEST(KnowledgeGuard, signed_part_urls_must_be_https_under_the_provider_domain)
{
    // The refused hosts show that the domain must be the end of the host name: it does not count
    // inside the path, in the middle of a longer name, or alone with no label before it. A port is
    // allowed and upper case is lowered before the comparison. Text with no scheme does not parse,
    // so it gets the "invalid" message and not the "unsupported" one.
    struct Row {
        std::string_view url;
        std::string_view error; // empty: accepted
    } const rows[] = {
        { "https://bucket.oss.localhost:9443/obj?partNumber=1&Signature=x", "" },
        { " https://BUCKET.OSS.LOCALHOST/obj ", "" },
        { "https://evil.example/.oss.localhost", "unsupported signed OSS upload URL" },
        { "https://oss.localhost.evil.example/x", "unsupported signed OSS upload URL" },
        { "https://oss.localhost/x", "unsupported signed OSS upload URL" },
        { "https://127.0.0.1/x", "unsupported signed OSS upload URL" },
        { "http://bucket.oss.localhost/x", "unsupported signed OSS upload URL" },
        { "https://u@bucket.oss.localhost/x", "unsupported signed OSS upload URL" },
        { "https://u:p@bucket.oss.localhost/x", "unsupported signed OSS upload URL" },
        { "bucket.oss.localhost/x", "invalid signed OSS upload URL" },
        { "", "invalid signed OSS upload URL" },
    };
    for (Row const& row : rows) {
        // The domain is passed in, so the result does not depend on the environment or on the
        // value cached by oss_provider_domain.
        auto url = knowledge_oss_upload_endpoint(row.url, "oss.localhost");
        EXPECT_EQ(url ? std::string() : url.error(), row.error) << row.url;
    }
    // The query has to come back unchanged, because it tells the provider which upload and which
    // part the body belongs to.
    auto kept = knowledge_oss_upload_endpoint("https://b.oss.localhost/o?partNumber=2&uploadId=u", "oss.localhost");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text(), "https://b.oss.localhost/o?partNumber=2&uploadId=u");
}

TEST(KnowledgeGuard, only_the_search_scopes_post_gets_an_execution_id)
{
    // The spaces are deliberate: the function trims the path before it compares.
    auto first = knowledge_scope_execution_id("POST", " /api/stowra/knowledge-search-scopes ");
    auto second = knowledge_scope_execution_id("POST", "/api/stowra/knowledge-search-scopes");
    // Stops the test here if an id is missing, since both are dereferenced below.
    ASSERT_TRUE(first && second);
    // The matches point into the string held by first, which therefore has to stay alive and
    // unchanged while parts is read.
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(*first, parts, std::regex("desktop-knowledge-scope-([0-9]+)-([0-9]+)-([0-9]+)"))) << *first;
    EXPECT_EQ(parts[1].str(), std::to_string(::getpid()));
    std::uint64_t const sequence = std::stoull(parts[3].str());
    // The counter belongs to the process, so the test cannot expect a fixed number. It reads the
    // one in the first id, say 4, and expects the second id to end in "-5".
    EXPECT_TRUE(second->ends_with("-" + std::to_string(sequence + 1))) << *second;
    EXPECT_FALSE(knowledge_scope_execution_id("GET", "/api/stowra/knowledge-search-scopes"));
    // The path is compared whole, so a closing "?" gets no id, although the JSON guard accepts the
    // same request.
    EXPECT_FALSE(knowledge_scope_execution_id("POST", "/api/stowra/knowledge-search-scopes?"));
    EXPECT_FALSE(knowledge_scope_execution_id("POST", "/api/tarsel-kb/kb/search"));
}

} // namespace
} // namespace knowledge_object_storage
