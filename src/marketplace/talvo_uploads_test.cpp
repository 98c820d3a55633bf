/*
 * Runs the chunk, package and asset uploads against a fake HTTP service and checks both the
 * returned answer and what the service recorded. One fake serves the whole suite and is reset
 * after each test, while each test gets its own registry. Where timing matters, the fake holds its
 * answer: the upload runs on a second thread, the test waits until the request is recorded, then
 * changes the operation. Refusals are proved by the absence of a record, not just by their error
 * text.
 */
#include "identity/sign_in/feedback_api.h"
#include "marketplace/talvo_uploads.h"
#include "net/http/fake_services_for_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

namespace auth_nemora {
namespace {

using nlohmann::json;

// Uploads against the fake, with the real registry, in this process: each
// invoke would be a process of its own and could not cancel another's upload.
class UploadsAgainstFake : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test processes running side by side from writing into one another's
        // record.
        record = (std::filesystem::temp_directory_path() / ("talvo-uploads-record-" + std::to_string(::getpid()))).string();
        fake = new net_http::testing::FakeServices(record, false);
        ASSERT_TRUE(fake->ready.is_object()) << "fake-services did not start";
    }
    static void TearDownTestSuite()
    {
        // The fake goes before its record file, so the file is not removed under a running
        // recorder.
        delete fake;
        std::filesystem::remove(record);
    }
    // Clears what a test left in the shared fake; refusals_send_nothing relies on it, as it
    // expects no records at all.
    void TearDown() override { fake->reset(); }

    // Matches by prefix, so a path that begins another path finds the requests to both. Tests that
    // count requests need paths that don't overlap.
    static std::vector<json> sent_to(std::string const& prefix)
    {
        std::vector<json> found;
        for (json const& line : fake->records()) {
            if (line.value("target", "").starts_with(prefix))
                found.push_back(line);
        }
        return found;
    }

    // `name` must be lower case, as only the recorded name is lowered. All values are returned, so
    // a header sent twice shows up as two entries.
    static std::vector<std::string> headers_named(json const& line, std::string const& name)
    {
        std::vector<std::string> values;
        for (json const& pair : line["headers"]) {
            if (string_utils_lower(pair[0].get<std::string>()) == name)
                values.push_back(pair[1].get<std::string>());
        }
        return values;
    }

    static std::string string_utils_lower(std::string text)
    {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    // Waits (without a time limit of its own; ctest's bounds the test) until
    // the fake has recorded a request to the path.
    static void wait_until_received(std::string const& prefix)
    {
        // Cancelling before this point could stop the upload before the service saw it, and the
        // test would then prove nothing about a held request.
        while (sent_to(prefix).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The result holds views into `path` and `base`. A temporary path lasts until the end of the
    // full expression, so call this inside the upload call and don't store the result.
    TemplateChunkUpload chunk(std::string const& path, std::optional<std::string_view> operation = std::nullopt) const
    {
        return { .base = base, .token = "tok-upload", .path = path, .bytes = "chunk-bytes", .operation_id = operation };
    }

    static inline net_http::testing::FakeServices* fake = nullptr;
    static inline std::string record;
    // Initialised for each test object, after SetUpTestSuite has set the pointer.
    std::string base = fake->url("service");
    // New for each test, so the same operation id can be begun in several tests without meeting an
    // earlier state.
    TemplateUploadCancellationRegistry registry;
    std::string const operation = "publish-op-0000000001";
};

// The recorded request shows the method, body and headers; the answer shows that "data" is
// unwrapped, {"data":{"received":11}} coming back as {"received":11}.
TEST_F(UploadsAgainstFake, a_chunk_is_one_put_and_answers_data)
{
    ASSERT_TRUE(fake->add_routes(json::parse(R"([{"method": "PUT", "path": "/api/talvo/templates/t1/chunks/0",
        "answers": [{"status": 200, "body": {"json": {"data": {"received": 11}}}}]}])")));
    auto answer = nemora_talvo_template_chunk(registry, chunk("/api/talvo/templates/t1/chunks/0"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"received":11})");
    auto sent = sent_to("/api/talvo/templates/t1/chunks/0");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["method"], "PUT");
    // The fake records a digest of the body, so the comparison is between digests.
    EXPECT_EQ(sent[0]["bodySha256"], sha256_hex("chunk-bytes"));
    EXPECT_EQ(headers_named(sent[0], "content-type"), std::vector<std::string> { "application/octet-stream" });
    EXPECT_EQ(headers_named(sent[0], "authorization"), std::vector<std::string> { "Bearer tok-upload" });
}

TEST_F(UploadsAgainstFake, refusals_send_nothing)
{
    std::string const big(TEMPLATE_CHUNK_LIMIT + 1, 'x');
    std::string const limit_text = "Talvo template chunk must be between 1 and 8388608 bytes";
    // Token, bytes and path are all bad here, and the token's error wins: it is checked first.
    EXPECT_EQ(nemora_talvo_template_chunk(registry, { .token = " ", .path = "/x", .bytes = "" }).error(), "Nemora auth token is empty");
    EXPECT_EQ(nemora_talvo_template_chunk(registry, { .token = "t", .path = "/api/talvo/templates/a", .bytes = "" }).error(), limit_text);
    // One byte over the limit, the smallest size that is too large.
    EXPECT_EQ(nemora_talvo_template_chunk(registry, { .token = "t", .path = "/api/talvo/templates/a", .bytes = big }).error(), limit_text);
    // The error shows the path without its outer spaces, so the text comes from the trimmed path.
    EXPECT_EQ(nemora_talvo_template_chunk(registry, { .base = base, .token = "t", .path = " /api/talvo/usage/summary ", .bytes = "x" }).error(),
        "unsupported Talvo template chunk path: /api/talvo/usage/summary");
    // The id is well formed but was not begun in this registry, which is refused rather than
    // treated as an upload without an operation.
    EXPECT_EQ(nemora_talvo_template_chunk(registry, chunk("/api/talvo/templates/a", operation)).error(),
        "template upload operation is unavailable");
    ASSERT_EQ(nemora_talvo_template_upload_begin(registry, operation), std::nullopt);
    ASSERT_EQ(nemora_talvo_template_upload_cancel(registry, operation), std::nullopt);
    // The operation was cancelled before the upload started, so the subscription itself fails and
    // no watch is needed.
    EXPECT_EQ(nemora_talvo_template_chunk(registry, chunk("/api/talvo/templates/a", operation)).error(), "template_publish_cancelled");
    // The space makes the id malformed, which gets a different text from an unknown one.
    EXPECT_EQ(nemora_talvo_template_chunk(registry, chunk("/api/talvo/templates/a", "bad id")).error(),
        "invalid template upload operation id");
    // Covers every refusal above at once, including those whose base pointed at the running fake.
    EXPECT_TRUE(fake->records().empty());
}

// Cancelling and ending must look the same to the caller: the same error text and a dropped
// connection, although the service has not answered.
TEST_F(UploadsAgainstFake, cancel_and_end_drop_a_held_put)
{
    ASSERT_TRUE(fake->add_routes(json::parse(R"([{"method": "PUT", "path": "/api/talvo/templates/held/*",
        "answers": [{"hold": "chunk", "status": 200}]}])")));
    // A baseline, so the checks below count only the drops of this test.
    int const dropped_before = fake->dropped("service");
    ASSERT_GE(dropped_before, 0);
    // Cancel runs first, then end. The second round begins the same id again, which also shows
    // that a cancelled id can be reused. Each round has its own path, so the wait can't be
    // satisfied by the first round's record.
    for (bool end : { false, true }) {
        std::string const path = end ? "/api/talvo/templates/held/end" : "/api/talvo/templates/held/cancel";
        ASSERT_EQ(nemora_talvo_template_upload_begin(registry, operation), std::nullopt);
        // The upload blocks its caller until the head arrives, so it needs a thread of its own
        // while this one changes the operation.
        auto running = std::async(std::launch::async, [&] { return nemora_talvo_template_chunk(registry, chunk(path, operation)); });
        wait_until_received(path);
        if (end)
            ASSERT_EQ(nemora_talvo_template_upload_end(registry, operation), std::nullopt);
        else
            ASSERT_EQ(nemora_talvo_template_upload_cancel(registry, operation), std::nullopt);
        auto answer = running.get();
        ASSERT_FALSE(answer) << (end ? "end" : "cancel");
        EXPECT_EQ(answer.error(), "template_publish_cancelled");
        // The connection is closed, not kept for the next call.
        int const want = dropped_before + (end ? 2 : 1);
        // The fake may notice the closed connection after the client has returned, hence the wait.
        while (fake->dropped("service") < want)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Exact, not "at least": from a baseline of 0 the count is 1 after the cancel and 2 after
        // the end.
        EXPECT_EQ(fake->dropped("service"), want) << (end ? "end" : "cancel");
    }
    // The fake still holds both: the answers came from the cancellation.
    EXPECT_TRUE(fake->control("/release", { { "name", "chunk" } }));
}

TEST_F(UploadsAgainstFake, an_upload_without_an_id_is_untouched_by_operations)
{
    ASSERT_TRUE(fake->add_routes(json::parse(R"([{"method": "PUT", "path": "/api/talvo/templates/free/0",
        "answers": [{"hold": "free", "status": 200, "body": {"json": {"ok": true}}}]}])")));
    ASSERT_EQ(nemora_talvo_template_upload_begin(registry, operation), std::nullopt);
    // An id of blanks counts as no id, so this upload is not subscribed to the operation begun
    // above.
    auto running = std::async(std::launch::async, [&] { return nemora_talvo_template_chunk(registry, chunk("/api/talvo/templates/free/0", "  ")); });
    wait_until_received("/api/talvo/templates/free/0");
    // Cancel, begin again and end all happen while the request is held; any of them would have
    // dropped a subscribed upload.
    ASSERT_EQ(nemora_talvo_template_upload_cancel(registry, operation), std::nullopt);
    ASSERT_EQ(nemora_talvo_template_upload_begin(registry, operation), std::nullopt);
    ASSERT_EQ(nemora_talvo_template_upload_end(registry, operation), std::nullopt);
    ASSERT_TRUE(fake->control("/release", { { "name", "free" } }));
    auto answer = running.get();
    ASSERT_TRUE(answer) << answer.error();
    // Without a "data" member the whole answer comes back.
    EXPECT_EQ(answer->dump(), R"({"ok":true})");
}

TEST_F(UploadsAgainstFake, a_package_chunk_sends_one_computed_digest)
{
    ASSERT_TRUE(fake->add_routes(json::parse(R"([{"method": "PUT", "path": "/api/talvo/templates/pkg/0",
        "answers": [{"status": 200, "body": {"json": {"stored": true}}}]}])")));
    std::string const package = "0123456789abcdef";
    // Stands in for the template store: it knows one reference and cuts the asked range out of the
    // package.
    PreparedChunkReader const reader = [&](std::string_view ref, std::uint64_t offset,
                                           std::uint64_t length) -> std::expected<std::string, std::string> {
        if (ref != "sfr_prepared")
            return std::unexpected("template.package.ref_invalid");
        return package.substr(offset, length);
    };
    // Two spellings of the digest header, one with blanks around it, that must both give way to
    // the computed one; Content-Range must pass through.
    CallerHeaders const page_headers { { "x-chunk-sha256", "bogus" }, { " X-Chunk-SHA256 ", "bogus2" }, { "Content-Range", "bytes 4-9/16" } };
    // The token is blank as well, yet the reader's error comes back: the chunk is read before the
    // token is checked.
    EXPECT_EQ(nemora_talvo_template_package_chunk(registry, reader, { .token = " ", .upload_ref = "other" }).error(),
        "template.package.ref_invalid");
    auto answer = nemora_talvo_template_package_chunk(registry, reader,
        { .base = base, .token = "tok", .path = "/api/talvo/templates/pkg/0", .upload_ref = "sfr_prepared", .offset = 4,
            .length = 6, .headers = &page_headers });
    ASSERT_TRUE(answer) << answer.error();
    auto sent = sent_to("/api/talvo/templates/pkg/0");
    ASSERT_EQ(sent.size(), 1U);
    // Offset 4 and length 6 of "0123456789abcdef" give "456789". A single value proves that
    // neither of the page's digests was sent.
    EXPECT_EQ(headers_named(sent[0], "x-chunk-sha256"), std::vector<std::string> { sha256_hex("456789") });
    EXPECT_EQ(sent[0]["bodySha256"], sha256_hex("456789"));
    EXPECT_EQ(headers_named(sent[0], "content-range"), std::vector<std::string> { "bytes 4-9/16" });
}

TEST_F(UploadsAgainstFake, an_asset_is_a_form_under_its_encoded_id)
{
    ASSERT_TRUE(fake->add_routes(json::parse(R"([{"method": "POST", "path": "/api/talvo/templates/*",
        "answers": [{"status": 200, "body": {"json": {"data": {"asset_id": "a-1"}}}}]}])")));
    // Blanks surround the id and the name, and the description and type are nothing but blanks, so
    // one call covers trimming and leaving out.
    auto answer = nemora_talvo_template_asset_upload(registry,
        { .base = base, .token = "tok", .template_id = " my tpl/1 ", .name = " pic\".png ", .description = "  ", .mime_type = " ",
            .bytes = "PNG" });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"asset_id":"a-1"})");
    auto sent = sent_to("/api/talvo/templates/");
    ASSERT_EQ(sent.size(), 1U);
    // libcurl writes the escape's hex digits in lower case.
    EXPECT_EQ(string_utils_lower(sent[0]["target"]), "/api/talvo/templates/my+tpl%2f1/assets");
    json const parts = sent[0]["parts"];
    // Just the file and its name: the blank description and type add no parts.
    ASSERT_EQ(parts.size(), 2U) << parts.dump();
    EXPECT_EQ(parts[0]["name"], "file");
    // The quote would end the quoted file name in the part's header, so it is sent as %22.
    EXPECT_EQ(parts[0]["fileName"], "pic%22.png");
    // The default type, since the blank one counts as absent.
    EXPECT_EQ(parts[0]["type"], "application/octet-stream");
    EXPECT_EQ(parts[1]["name"], "name");
    EXPECT_TRUE(headers_named(sent[0], "accept").empty());

    EXPECT_EQ(nemora_talvo_template_asset_upload(registry, { .token = "t", .template_id = " ", .name = "n" }).error(),
        "Talvo template asset upload requires template_id");
    EXPECT_EQ(nemora_talvo_template_asset_upload(registry, { .token = "t", .template_id = "i", .name = " " }).error(),
        "Talvo template asset upload requires file name");
    // The encoded slash keeps the id in one piece, and the allow-list still refuses the result.
    EXPECT_EQ(nemora_talvo_template_asset_upload(registry, { .token = "t", .template_id = "../x", .name = "n" }).error(),
        "unsupported Talvo template asset upload path: /api/talvo/templates/..%2Fx/assets");
    // Only the beginning is compared, because the rest is the media type checker's own text.
    EXPECT_EQ(nemora_talvo_template_asset_upload(registry, { .base = base, .token = "t", .template_id = "i", .name = "n",
                                                               .mime_type = "a/b/c" })
                  .error()
                  .rfind("set Talvo template asset MIME failed: ", 0),
        0U);
}

// (a) CR/LF in a template id or a file name would start a forged "[auth] …
// endpoint=" line on standard error; (b) a NUL would cut the file name
// libcurl writes into the form. Both uploads: the endpoint line stays one
// line, and a name holding NUL is refused before any request.
TEST_F(UploadsAgainstFake, control_characters_stay_in_their_line_and_a_name_with_nul_sends_nothing)
{
    ASSERT_TRUE(fake->add_routes(json::parse(R"([{"method": "POST", "path": "/api/talvo/templates/*", "answers": [{"status": 200}]},
        {"method": "POST", "path": "/api/files/upload/v2", "answers": [{"status": 200}]}])")));
    // Begins with CR and LF, so written raw it would put "[auth] forged" at the start of a line.
    std::string const forged = "x\r\n[auth] forged endpoint=http://elsewhere.example/";
    std::vector<std::uint8_t> const bytes { 'B' };
    std::string const asset_id = "t" + forged;
    std::string const asset_name = "n" + forged;
    std::string const feedback_name = "f" + forged;
    ::testing::internal::CaptureStderr();
    auto asset = nemora_talvo_template_asset_upload(registry,
        { .base = base, .token = "tok", .template_id = asset_id, .name = asset_name, .bytes = "B" });
    auto feedback = nemora_feedback_upload_v2({ .base = base, .token = "tok", .name = feedback_name, .bytes = &bytes });
    std::string const err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(asset) << asset.error();
    ASSERT_TRUE(feedback) << feedback.error();
    std::vector<std::string> auth_lines;
    for (std::size_t at = 0; at < err.size();) {
        // Splits at CR as well as LF, so a lone CR would also expose a forged line. At the end of
        // the text the npos length is cut by substr to what is left.
        std::size_t const end = err.find_first_of("\r\n", at);
        std::string const line = err.substr(at, end - at);
        if (line.starts_with("[auth] "))
            auth_lines.push_back(line);
        at = end == std::string::npos ? err.size() : end + 1;
    }
    // Here the backslashes are real characters: the log must show \r\n as four visible ones.
    std::string const escaped = "x\\r\\n[auth] forged endpoint=http://elsewhere.example/";
    // One line for each upload; a forged one would make a third.
    ASSERT_EQ(auth_lines.size(), 2U) << err;
    EXPECT_TRUE(auth_lines[0].starts_with("[auth] Talvo template asset upload template_id=t" + escaped + " name=n" + escaped + " endpoint="))
        << auth_lines[0];
    EXPECT_TRUE(auth_lines[1].starts_with("[auth] Nemora feedback upload name=f" + escaped + " endpoint=")) << auth_lines[1];

    std::size_t const sent_before = fake->records().size();
    // The length is given because a plain C string would stop at the NUL: 10 characters, the NUL
    // and 4 more make 15.
    std::string const with_nul("report.txt\0.exe", 15);
    EXPECT_EQ(nemora_talvo_template_asset_upload(registry, { .base = base, .token = "tok", .template_id = "t", .name = with_nul, .bytes = "B" })
                  .error(),
        "Talvo template asset upload requires file name");
    EXPECT_EQ(nemora_feedback_upload_v2({ .base = base, .token = "tok", .name = with_nul, .bytes = &bytes }).error(),
        "Nemora feedback upload requires file name");
    // Compared with the earlier count because the two accepted uploads above are already on
    // record.
    EXPECT_EQ(fake->records().size(), sent_before);
}

} // namespace
} // namespace auth_nemora
