/*
 * Runs a whole download against a fake server that sends 4096 bytes of a 1 MiB body and then goes
 * silent, so the failure comes after the answer was accepted and writing could begin.
 */
#include "fs/scoped_temp_dir.h"
#include "knowledge/download_to_file.h"
#include "net/http/fake_services_for_test.h"

#include <gtest/gtest.h>

namespace knowledge_object_storage {
namespace {

// The 60 s limit between pieces of the answer, shortened for the test.
TEST(KnowledgeDownloadStall, a_body_that_stops_past_the_stall_limit_fails_and_leaves_no_temporary_file)
{
    net_http::testing::FakeServices fake({}, false);
    ASSERT_TRUE(fake.ready.is_object());
    std::string const path = "/api/stowra/documents/123e4567-e89b-12d3-a456-426614174000/content";
    ASSERT_TRUE(fake.add_routes(nlohmann::json::array({ { { "path", path },
        { "answers", { { { "body", { { "stream", 1 << 20 } } }, { "stallAfterBytes", 4096 } } } } } })));
    file_io::ScopedTempDir dir;
    file_io::put_file(dir.path() / "doc.bin", "old");
    auto done = knowledge_stowra_download_to_file({ .gateway_base = fake.url("service"), .path = path, .method = "GET",
        .authorization = "Bearer t", .destination_path = (dir.path() / "doc.bin").string() });
    // A stall gives the same text as a body that breaks off, since both surface while the answer
    // is being read.
    EXPECT_EQ(done ? std::string("ok") : done.error(), "read native Stowra download response failed");
    auto names = std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
    // The one entry is doc.bin, so the partly written temporary file was removed.
    EXPECT_EQ(names, 1);
}

} // namespace
} // namespace knowledge_object_storage
