/*
 * Tests registration and chunked reads against a real file of 9,000,000 bytes, a little more than
 * the largest chunk. The Prepared fixture writes and registers it as "publish_1", and the tests
 * compare chunks with the same range of the content kept in memory.
 */
#include "template_package_broker/package/prepared_publish.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/store/store_primitives.h"

#include <gtest/gtest.h>

#include <thread>

namespace prepared_publish_test {

using namespace template_package_broker;

struct Prepared {
    file_io::ScopedTempDir tmp;
    TemplatePackageBrokerState state;
    std::string content;

    Prepared()
    {
        // Each round adds 9 bytes (7 letters, a digit and a newline), so a million rounds give
        // exactly 9,000,000. That leaves room for a chunk of 8,388,608 bytes at offset 1.
        for (int i = 0; i < 9'000'000; i += 9)
            content += "package" + std::to_string(i % 10) + "\n";
        file_io::put_file(tmp.path() / "template-package-v2.zip", content);
        register_prepared_publish(state, { tmp.path() / "template-package-v2.zip",
                                              { "publish_1", "t.zip", "h", "sha256:p", "sha256:d", content.size() }, now_ms() + PREPARED_LIFETIME_MS });
    }
};

TEST(PreparedPublish, chunks_are_read_exactly_within_the_recorded_size)
{
    Prepared prepared;
    std::uint64_t const size = prepared.content.size();
    struct Case {
        char const* what;
        std::string ref;
        std::uint64_t offset;
        std::uint64_t length;
        bool ok;
    } const cases[] = {
        { "the first byte", "publish_1", 0, 1, true },
        { "8,388,608 bytes", "publish_1", 1, 8'388'608, true },
        { "the last byte", "publish_1", size - 1, 1, true },
        { "one past the end", "publish_1", size, 1, false },
        { "length 0", "publish_1", 0, 0, false },
        { "length 8,388,609", "publish_1", 0, 8'388'609, false },
        { "an overflowing range", "publish_1", UINT64_MAX, 2, false },
        { "a blank reference", " \t", 0, 1, false },
        { "an unknown reference", "publish_2", 0, 1, false },
        { "a reference not trimmed", " publish_1", 0, 1, false },
    };
    for (auto const& c : cases) {
        auto const chunk = read_prepared_publish_chunk(prepared.state, c.ref, c.offset, c.length);
        if (c.ok)
            EXPECT_EQ(chunk, Result<std::string>(prepared.content.substr(c.offset, c.length))) << c.what;
        else
            EXPECT_EQ(chunk, fail(REF_INVALID)) << c.what;
    }
    // Compared as text and not as JSON, because the order of the keys is part of what is tested.
    EXPECT_EQ(upload_json(prepared.state.prepared_publish.at("publish_1")->upload).dump(),
        R"({"uploadRef":"publish_1","fileName":"t.zip","sizeBytes":)" + std::to_string(size)
            + R"(,"sha256":"h","packageDigest":"sha256:p","dependencyManifestDigest":"sha256:d"})");
}

TEST(PreparedPublish, expired_or_vanished_packages_are_refused_and_parallel_reads_agree)
{
    Prepared prepared;
    // gone.zip is never written. The entry is unexpired and the range lies within its recorded 10
    // bytes, so only opening the file can fail.
    register_prepared_publish(prepared.state, { prepared.tmp.path() / "gone.zip", { "publish_gone", "", "", "", "", 10 }, now_ms() + 60'000 });
    // The file exists here, but the expiry is 1 ms after the epoch, so the expiry alone refuses
    // the read.
    register_prepared_publish(prepared.state, { prepared.tmp.path() / "template-package-v2.zip", { "publish_old", "", "", "", "", 10 }, 1 });
    EXPECT_EQ(read_prepared_publish_chunk(prepared.state, "publish_gone", 0, 1), fail(REF_INVALID));
    EXPECT_EQ(read_prepared_publish_chunk(prepared.state, "publish_old", 0, 1), fail(REF_EXPIRED));

    std::vector<std::thread> readers;
    // Sized before the threads start, so each writes its own element and the vector never moves.
    std::vector<Result<std::string>> chunks(8);
    // The index is captured by value because the loop goes on changing it. The eight chunks end at
    // 8,000,000, inside the file.
    for (std::size_t i = 0; i < chunks.size(); ++i)
        readers.emplace_back([&, i] { chunks[i] = read_prepared_publish_chunk(prepared.state, "publish_1", i * 1'000'000, 1'000'000); });
    for (auto& reader : readers)
        reader.join();
    for (std::size_t i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(chunks[i], Result<std::string>(prepared.content.substr(i * 1'000'000, 1'000'000))) << i;
}

} // namespace prepared_publish_test
