/*
 * Runs whole downloads against a fake server that is started once for the suite, while each test
 * gets its own temporary folder. A test queues an answer with answer(), starts from the valid
 * request of download_to(), and changes only what it is about. It then checks the returned text,
 * the files on disk and, where it matters, the requests the server recorded.
 */
#include "fs/scoped_temp_dir.h"
#include "knowledge/download_to_file.h"
#include "knowledge/knowledge_fake_for_test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace knowledge_object_storage {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string const DOCUMENT = "/api/stowra/documents/123e4567-e89b-12d3-a456-426614174000/content";

std::string file_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Hidden entries are counted too, so a leftover temporary file shows up as one too many.
std::size_t entries_in(fs::path const& dir)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The server and its record path are static and shared by the tests, so TearDown resets the server
// to keep one test's routes from answering the next. The folder is an ordinary member and is new
// for each test.
class DownloadAgainstFake : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The pid keeps test processes that run side by side from sharing a record file.
        record = (std::filesystem::temp_directory_path() / ("knowledge-download-" + std::to_string(::getpid()))).string();
        fake = new net_http::testing::FakeServices(record, false);
        ASSERT_TRUE(fake->ready.is_object()) << "fake-services did not start";
    }
    static void TearDownTestSuite()
    {
        delete fake;
        std::filesystem::remove(record);
    }
    void TearDown() override { fake->reset(); }

    // Registers a route with a single answer. A failed ASSERT in here returns only from this
    // helper and not from the test that called it, though the test is still marked as failed.
    static void answer(json answer, std::string method = "GET", std::string path = DOCUMENT)
    {
        ASSERT_TRUE(fake->add_routes(json::array({ { { "method", method }, { "path", path }, { "answers", json::array({ std::move(answer) }) } } })));
    }

    // A request that passes every check. The lower-case method is deliberate input: it has to be
    // normalized before it is compared with the allowed ones.
    StowraDownload download_to(fs::path const& target) const
    {
        return { .gateway_base = fake->url("service"), .path = DOCUMENT, .method = "get", .authorization = "Bearer t",
            .destination_path = target.string() };
    }

    static std::string outcome(std::expected<void, std::string> const& done) { return done ? "ok" : done.error(); }

    static inline net_http::testing::FakeServices* fake = nullptr;
    static inline std::string record;
    file_io::ScopedTempDir dir;
};

TEST_F(DownloadAgainstFake, a_document_streams_into_a_new_file_in_a_missing_folder_and_replaces_an_old_one)
{
    answer({ { "body", { { "stream", 3 << 20 } } } });
    fs::path const target = dir.path() / "missing" / "doc.bin";
    ASSERT_EQ(outcome(knowledge_stowra_download_to_file(download_to(target))), "ok");
    // 3 << 20 is 3,145,728 bytes, and the size on disk must match it exactly.
    EXPECT_EQ(fs::file_size(target), 3u << 20);
    auto const got = fake->records();
    ASSERT_FALSE(got.empty());
    // The recorded headers are a list of name and value pairs, so the right pair is searched for
    // instead of looked up by name.
    bool accept_seen = false;
    for (auto const& pair : got.back()["headers"])
        accept_seen = accept_seen || (pair[0] == "Accept" && pair[1] == "application/octet-stream, application/zip, */*");
    EXPECT_TRUE(accept_seen);

    fake->reset();
    // Six bytes in chunks of two arrive as three pieces and must be joined in order. This answer
    // also carries no length in advance.
    answer({ { "body", { { "text", "second" } } }, { "chunked", true }, { "chunkBytes", 2 } });
    ASSERT_EQ(outcome(knowledge_stowra_download_to_file(download_to(target))), "ok");
    EXPECT_EQ(file_text(target), "second");
    EXPECT_EQ(entries_in(target.parent_path()), 1u);
}

TEST_F(DownloadAgainstFake, the_batch_download_posts_its_json_body)
{
    // The base64 text stands for the four bytes compared below, which shows that binary content
    // arrives unchanged.
    answer({ { "body", { { "base64", "UEsDBA==" } } } }, "POST", "/api/stowra/document-content:batch-download");
    auto batch = download_to(dir.path() / "batch.zip");
    batch.method = "POST";
    batch.path = "/api/stowra/document-content:batch-download";
    batch.json_body = json { { "documentIds", { "a", "b" } } };
    batch.idempotency_key = "batch-1";
    ASSERT_EQ(outcome(knowledge_stowra_download_to_file(batch)), "ok");
    EXPECT_EQ(file_text(dir.path() / "batch.zip"), std::string("PK\x03\x04", 4));
    auto const last = fake->records().back();
    EXPECT_EQ(last["json"], (json { { "documentIds", { "a", "b" } } }));
}

TEST_F(DownloadAgainstFake, error_answers_become_texts_and_leave_the_old_file)
{
    // The rows without a status are answered as successes, so their failure comes from the body:
    // one connection is reset after 10 of 100 bytes, the other declares 100 bytes and sends 10. A
    // 404 with no body at all ends with nothing after the colon.
    struct Row {
        json answer;
        std::string text;
    } const rows[] = {
        { { { "status", 403 }, { "body", { { "json", { { "error", { { "code", " auth_failed " } } } } } } } },
            R"({"code":"ENTERPRISE_STORAGE_CREDENTIALS_INVALID","message":"企业自有存储凭证已过期，请联系企业管理员处理","status":403})" },
        { { { "status", 502 }, { "body", { { "json", { { "code", "NOPE" } } } } } },
            R"({"code":"KNOWLEDGE_SERVICE_UNAVAILABLE","message":"知识库服务暂时不可用，请稍后重试","status":502})" },
        { { { "status", 404 }, { "body", { { "json", { { "detail", "not found" } } } } } }, "native Stowra download failed: HTTP 404: not found" },
        { { { "status", 404 } }, "native Stowra download failed: HTTP 404: " },
        { { { "status", 400 }, { "body", { { "text", "<html>bad</html>" } } } }, "native Stowra download failed: HTTP 400: <html>bad</html>" },
        { { { "resetAfterBytes", 10 }, { "body", { { "bytes", 100 } } } }, "read native Stowra download response failed" },
        { { { "declaredLength", 100 }, { "body", { { "bytes", 10 } } } }, "read native Stowra download response failed" },
    };
    fs::path const target = dir.path() / "doc.txt";
    file_io::put_file(target, "old");
    for (Row const& row : rows) {
        // The previous row's route is cleared first, so that this row's answer is the one served.
        fake->reset();
        answer(row.answer);
        EXPECT_EQ(outcome(knowledge_stowra_download_to_file(download_to(target))), row.text) << row.answer.dump();
        // Checked for each row, because the same old file has to survive all of them.
        EXPECT_EQ(file_text(target), "old");
        EXPECT_EQ(entries_in(dir.path()), 1u);
    }
}

TEST_F(DownloadAgainstFake, bad_requests_and_destinations_send_and_write_nothing)
{
    fs::create_directory(dir.path() / "folder");
    // Each row spoils one field of a request that is otherwise valid, so the text can only come
    // from that field's check.
    struct Row {
        std::function<void(StowraDownload&)> change;
        std::string text;
    } const rows[] = {
        { [](auto& d) { d.method = "HEAD"; }, "unsupported knowledge Stowra download request" },
        { [](auto& d) { d.path = "/api/stowra/document-access"; }, "unsupported knowledge Stowra download request" },
        { [](auto& d) { d.authorization = "Bearer a\x01"; }, "invalid Stowra download authorization" },
        { [](auto& d) { d.destination_path = ""; }, "download target path is required" },
        { [](auto& d) { d.destination_path = "rel/x"; }, "download target path must be absolute" },
        { [](auto& d) { d.destination_path = "/"; }, "download target path must include a file name" },
        { [&](auto& d) { d.destination_path = (dir.path() / "bad\xff").string(); }, "download target path must include a file name" },
        { [&](auto& d) { d.destination_path = (dir.path() / "folder").string(); }, "download target exists and is not a file" },
        { [](auto& d) { d.gateway_base = "http://u:p@h"; }, "unsupported knowledge gateway base URL" },
        { [](auto& d) { d.idempotency_key = std::string("k\0", 2); }, "invalid Stowra download idempotency key" },
        { [](auto& d) { d.json_body = json::object(); }, "Stowra download GET/HEAD request cannot contain a JSON body" },
    };
    // Compared again after the loop: an equal count shows that none of the refused requests
    // reached the server.
    std::size_t const before = fake->records().size();
    for (Row const& row : rows) {
        auto download = download_to(dir.path() / "doc.txt");
        row.change(download);
        EXPECT_EQ(outcome(knowledge_stowra_download_to_file(download)), row.text);
    }
    EXPECT_EQ(fake->records().size(), before);
    // The one entry is the folder created above, so no row left a file, and the folder itself
    // stayed empty.
    EXPECT_EQ(entries_in(dir.path()), 1u);
    EXPECT_EQ(entries_in(dir.path() / "folder"), 0u);
    // This request passes the local checks and fails only on connecting, which gives the
    // transport's word instead of a refusal text.
    auto closed = download_to(dir.path() / "doc.txt");
    closed.gateway_base = fake->url("closed");
    EXPECT_EQ(outcome(knowledge_stowra_download_to_file(closed)), "native Stowra download failed: network");
}

} // namespace
} // namespace knowledge_object_storage
