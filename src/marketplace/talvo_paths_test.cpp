/*
 * Exercises the template path guards, the query and header filters, the method and timeout
 * helpers, and the registry that ties an upload operation to its cancel signal. Inputs with many
 * variants sit in tables that set accepted forms beside near misses, and a failing row prints its
 * input. Only the lifecycle test builds up state, so its steps depend on their order.
 */
#include "marketplace/talvo_paths.h"
#include "marketplace/talvo_template_proxy.h"
#include "marketplace/template_upload_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace auth_nemora {
namespace {

// Walks each kind of rule in the allow-list: exact match, family, collection, trimming and
// traversal. A change to the list of families needs rows here for both the new path and a name
// that merely begins with it.
TEST(TalvoTemplatePaths, AllowListWithNearMisses)
{
    struct Row {
        std::string_view path;
        bool allowed;
    };
    // Encoded separators are refused only for the pieces they create: "a%2Fb" splits into "a" and
    // "b" and passes, while "..%2F.." splits into two dot pieces and fails. Three dots are an
    // ordinary name.
    Row const rows[] = {
        { "/api/talvo/template-icons", true },
        { "/api/talvo/template-icons?size=64", false },
        { "/api/talvo/template-icons/1", false },
        { "/api/talvo/templates", true },
        { "/api/talvo/templates/abc", true },
        { "/api/talvo/templates?page=2", true },
        { "  /api/talvo/templates  ", true },
        { "/api/talvo/templates-archive", false },
        { "/api/talvo/templatesabc", false },
        { "/api/talvo/template-requests/r1", true },
        { "/api/talvo/template-assets/a1", true },
        { "/api/talvo/template-asset-upload-sessions", true },
        { "/api/talvo/shared-resources?x=1", true },
        { "/api/talvo/shared-resource-requests/q", true },
        { "/api/talvo/shared-spaces", true },
        { "/api/talvo/shared-spaces?limit=10", true },
        { "/api/talvo/shared-spaces/abc", false },
        { "/api/talvo/usage/summary", false },
        { "/api/talvo/templates/../../nemora/auth/me", false },
        { "/api/talvo/templates/%2E%2E/%2e%2E/nemora/auth/me", false },
        { "/api/talvo/templates/./x", false },
        { "/api/talvo/templates/..%2F..", false },
        { "/api/talvo/templates/%2e%2e%2Fx", false },
        { "/api/talvo/templates/x%5c..", false },
        { "/api/talvo/templates/a\\b", false },
        { "/api/talvo/templates/a%2Fb", true },
        { "/api/talvo/templates/...", true },
        { "/api/talvo/templates/x?next=../y", true },
        { "", false },
    };
    for (Row const& row : rows)
        EXPECT_EQ(is_allowed_nemora_talvo_template_path(row.path), row.allowed) << row.path;
}

TEST(TalvoTemplatePaths, QueryParameterTest)
{
    // Value case is ignored, but name case is not, as the next line shows.
    EXPECT_TRUE(talvo_query_parameter_equals("/x?resource_type=Connector", "resource_type", "connector"));
    EXPECT_FALSE(talvo_query_parameter_equals("/x?Resource_Type=connector", "resource_type", "connector"));
    EXPECT_FALSE(talvo_query_parameter_equals("/x", "resource_type", "connector"));
    // The name is decoded before it is compared: "%5F" is an underscore. The match is in the
    // second pair, so the search must go past the first.
    EXPECT_TRUE(talvo_query_parameter_equals("/x?a=1&resource%5Ftype=CONNECTOR", "resource_type", "connector"));
    EXPECT_TRUE(talvo_query_parameter_equals("/x?q=a+b", "q", "A B"));
    // The fragment is not cut off, so the value here is "connector#frag" and equals only that
    // text.
    EXPECT_FALSE(talvo_query_parameter_equals("/x?resource_type=connector#frag", "resource_type", "connector"));
    EXPECT_TRUE(talvo_query_parameter_equals("/x?resource_type=connector#frag", "resource_type", "connector#frag"));
}

// The two guards differ at a slash: a family takes "/a/b/c" under "/a/b", a collection refuses
// "/a/x" under "/a".
TEST(TalvoTemplatePaths, FamiliesAndCollections)
{
    EXPECT_TRUE(is_talvo_path_family("/a/b", "/a/b"));
    EXPECT_TRUE(is_talvo_path_family("/a/b/c", "/a/b"));
    EXPECT_TRUE(is_talvo_path_family("/a/b?c", "/a/b"));
    EXPECT_FALSE(is_talvo_path_family("/a/bc", "/a/b"));
    EXPECT_TRUE(is_talvo_collection_path("/a?x", "/a"));
    EXPECT_FALSE(is_talvo_collection_path("/a/x", "/a"));
}

TEST(TalvoTemplateHeaders, SixteenNamesPass)
{
    // Four of these names are not on the list, among them Authorization. Content-Range is on it
    // but has a blank value, so it is dropped as well, which leaves four headers.
    CallerHeaders const headers {
        { "Authorization", "Bearer x" },
        { "X-Execution-ID", "e" },
        { "Accept", "*/*" },
        { "Content-Type", "text/plain" },
        { "Idempotency-Key", "  k1  " },
        { "x-chunk-sha256", "bogus" },
        { "X-Orvex-Template-Package-Format", "2" },
        { "x-nemora-active-source-generation", "7" },
        { "Content-Range", " " },
    };
    net_http::Request request;
    apply_nemora_talvo_template_headers(request, &headers);
    std::vector<std::pair<std::string, std::string>> added;
    for (auto const& header : request.headers)
        added.emplace_back(header.name, header.value);
    // Sorting frees the comparison from the order in which headers are added. It goes by byte, so
    // upper-case names come before lower-case ones in the expected list; names keep the caller's
    // spelling.
    std::sort(added.begin(), added.end());
    std::vector<std::pair<std::string, std::string>> const want { { "Idempotency-Key", "k1" },
        { "X-Orvex-Template-Package-Format", "2" }, { "x-chunk-sha256", "bogus" }, { "x-nemora-active-source-generation", "7" } };
    EXPECT_EQ(added, want);
}

TEST(TalvoTemplateJson, MethodsAndTimeouts)
{
    EXPECT_EQ(talvo_http_method("  patch "), "PATCH");
    EXPECT_EQ(talvo_http_method("get"), "GET");
    // A method need not be a known one; it only has to be made of permitted characters.
    EXPECT_EQ(talvo_http_method("PURGE"), "PURGE");
    EXPECT_EQ(talvo_http_method(std::string(1024, 'a')), std::string(1024, 'A'));
    // An inner space, nothing at all, blanks only, a line break and a bracket each give no method.
    // Trimming helps only at the ends.
    for (std::string_view bad : { "GE T", "", "   ", "G\r\nET", "G(T" })
        EXPECT_EQ(talvo_http_method(bad), std::nullopt) << bad;
    using std::chrono::milliseconds;
    // Values outside 1000 to 300000 are moved to the nearer bound, and a missing one becomes
    // 12000.
    EXPECT_EQ(template_json_timeout(10), milliseconds(1'000));
    EXPECT_EQ(template_json_timeout(1'000'000), milliseconds(300'000));
    EXPECT_EQ(template_json_timeout(std::nullopt), milliseconds(12'000));
    // The largest 64-bit value must land on the upper bound, not wrap to a negative duration.
    EXPECT_EQ(template_json_timeout(18446744073709551615ULL), milliseconds(300'000));
}

TEST(TemplateUploadRegistry, OperationIds)
{
    struct Row {
        std::string id;
        bool valid;
    };
    // The length bounds are 16 and 160, both allowed, and are measured after trimming. Rows with
    // 15 letters plus one odd character are long enough, so it is the character that makes them
    // fail.
    Row const rows[] = {
        { std::string(15, 'a'), false },
        { std::string(16, 'a'), true },
        { std::string(160, 'a'), true },
        { std::string(161, 'a'), false },
        { "  " + std::string(16, 'b') + "  ", true },
        { std::string(15, 'a') + "_", false },
        { std::string(15, 'a') + ".", false },
        { "aaaaaaaa aaaaaaaa", false },
        { std::string(15, 'a') + "é", false },
        { "op-0123456789-ABCDEF", true },
    };
    for (Row const& row : rows)
        EXPECT_EQ(template_upload_operation_id(row.id).has_value(), row.valid) << row.id;
    EXPECT_EQ(template_upload_operation_id("short").error(), "invalid template upload operation id");
}

// Follows one id through unknown, begun, cancelled, begun again and ended. For begin, cancel and
// end, an empty optional means success and a string is the error.
TEST(TemplateUploadRegistry, LifecycleOfAnOperation)
{
    TemplateUploadCancellationRegistry registry;
    std::string const id = "publish-0000000001";
    // Cancelling or ending an id that was never begun is no error, so callers may do so without
    // checking first.
    EXPECT_EQ(nemora_talvo_template_upload_cancel(registry, id), std::nullopt);
    EXPECT_EQ(nemora_talvo_template_upload_end(registry, id), std::nullopt);
    EXPECT_EQ(subscribe_template_upload(registry, id).error(), "template upload operation is unavailable");
    // A missing or blank id is accepted but yields no signal, whereas a well-formed id that was
    // not begun is an error.
    EXPECT_FALSE(subscribe_template_upload(registry, std::nullopt).value().has_value());
    EXPECT_FALSE(subscribe_template_upload(registry, "   ").value().has_value());

    // The id is begun with blanks around it and found without them, so the registry must store the
    // trimmed form.
    EXPECT_EQ(nemora_talvo_template_upload_begin(registry, " " + id + " "), std::nullopt);
    auto running = subscribe_template_upload(registry, id);
    ASSERT_TRUE(running && *running);
    EXPECT_EQ(nemora_talvo_template_upload_cancel(registry, id), std::nullopt);
    EXPECT_EQ((*running)->changed(), true);
    // A cancelled id stays known: a late subscriber learns of the cancellation instead of hearing
    // that the operation is unavailable.
    EXPECT_EQ(subscribe_template_upload(registry, id).error(), "template_publish_cancelled");

    // Beginning the same id again clears the cancelled state.
    EXPECT_EQ(nemora_talvo_template_upload_begin(registry, id), std::nullopt);
    auto again = subscribe_template_upload(registry, id);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(nemora_talvo_template_upload_begin(registry, id), std::nullopt);
    EXPECT_EQ((*again)->changed().error(), runtime::ReceiveError::Closed) << "a begin again ends the old signal";

    // The earlier signal was closed by the repeated begin, so a new subscription is needed to
    // watch the end.
    auto last = subscribe_template_upload(registry, id);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(nemora_talvo_template_upload_end(registry, id), std::nullopt);
    EXPECT_EQ((*last)->changed().error(), runtime::ReceiveError::Closed) << "an end cancels running uploads";
    // Ending forgets the id, which gives the same error as one never begun.
    EXPECT_EQ(subscribe_template_upload(registry, id).error(), "template upload operation is unavailable");
    EXPECT_EQ(nemora_talvo_template_upload_begin(registry, "bad id"), "invalid template upload operation id");
    // The comparison is on the dumped text, so the key name and the order of the formats count.
    EXPECT_EQ(nemora_talvo_template_capabilities().dump(), R"({"templatePackageFormats":[1,2]})");
}

} // namespace
} // namespace auth_nemora
