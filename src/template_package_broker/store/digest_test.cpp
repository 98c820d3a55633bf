/*
 * Checks the digest functions against known SHA-256 values, against each other, and on failing,
 * interrupted and cancelled reads. Files are made in a temporary directory for each case.
 * CountingFs wraps the real file system to show how many reads sha256_file made before it stopped.
 */
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/execution_cancel.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace digest_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

// SHA-256 of no bytes at all, as bare digits.
constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void put(stdfs::path const& path, std::string const& content) { std::ofstream(path, std::ios::binary) << content; }

// Counts reads, and answers chosen ones as interrupted by a signal.
class CountingFs : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    base::Result<std::size_t> read(int fd, std::span<char> buffer) override
    {
        // Counted before it is compared, so 1 means the first read, and the default 0 interrupts
        // none.
        if (++reads == interrupt_read)
            return std::unexpected(file_io::fs_error("read", {}, EINTR));
        return FsWrapper::read(fd, buffer);
    }
    int reads = 0;
    int interrupt_read = 0;
};

TEST(Digest, empty_input_has_the_standard_digest_in_both_forms)
{
    file_io::ScopedTempDir tmp;
    put(tmp.path() / "empty", "");
    EXPECT_EQ(sha256_digest(""), "sha256:" + std::string(EMPTY_SHA256));
    EXPECT_EQ(sha256_file(file_io::default_fs(), tmp.path() / "empty"), std::string(EMPTY_SHA256));
}

TEST(Digest, a_file_of_several_chunks_hashes_like_its_bytes)
{
    file_io::ScopedTempDir tmp;
    // 3 * 65,536 + 17 = 196,625 bytes: three full chunks, then a short one, so the digest must
    // carry over chunk ends.
    std::string content(3 * execution_cancel::CHUNK_BYTES + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31 + 7);
    // The file is hashed in pieces and the same bytes in one call; equal digests show that the
    // chunking leaves no trace.
    put(tmp.path() / "big", content);
    EXPECT_EQ("sha256:" + sha256_file(file_io::default_fs(), tmp.path() / "big").value(), sha256_digest(content));
    // The well-known SHA-256 test value for "abc", so the two functions cannot merely agree with
    // each other.
    EXPECT_EQ(sha256_digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, file_failures_are_stage_failed_and_an_interrupted_read_is_not_retried)
{
    file_io::ScopedTempDir tmp;
    put(tmp.path() / "f", "abc");
    EXPECT_EQ(sha256_file(file_io::default_fs(), tmp.path() / "missing"), fail(STAGE_FAILED));
    EXPECT_EQ(sha256_file(file_io::default_fs(), tmp.path()), fail(STAGE_FAILED)) << "a directory cannot be read";
    CountingFs fs(file_io::default_fs());
    fs.interrupt_read = 1;
    EXPECT_EQ(sha256_file(fs, tmp.path() / "f"), fail(STAGE_FAILED));
    // A retry would have made this 2.
    EXPECT_EQ(fs.reads, 1);
}

TEST(Digest, a_cancelled_scope_ends_the_digest_before_any_read)
{
    file_io::ScopedTempDir tmp;
    put(tmp.path() / "f", "abc");
    execution_cancel::Cancellation cancellation;
    cancellation.cancel();
    // The cancel came before the scope was made, so the first check already fails and the read
    // count stays 0.
    execution_cancel::Restore scope(cancellation);
    CountingFs fs(file_io::default_fs());
    EXPECT_EQ(sha256_file(fs, tmp.path() / "f"), fail(CANCELLED));
    EXPECT_EQ(fs.reads, 0);
}

TEST(Digest, is_sha256_digest_takes_exactly_the_prefixed_lowercase_form)
{
    std::string const good = "sha256:" + std::string(EMPTY_SHA256);
    // The refused texts are 70 and 72 characters long, have an uppercase digit or prefix, lack the
    // prefix, go past 'f', or are empty. Where 63 digits are followed by one bad character, the
    // length is still 71, so only the digit test can refuse them.
    struct Case {
        std::string text;
        bool accepted;
    } const cases[] = {
        { good, true },
        { good.substr(0, 70), false },
        { good + "0", false },
        { "sha256:" + std::string(63, 'a') + "A", false },
        { "SHA256:" + std::string(EMPTY_SHA256), false },
        { std::string(EMPTY_SHA256), false },
        { "sha256:" + std::string(63, 'a') + "g", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_sha256_digest(c.text), c.accepted) << c.text;
}

} // namespace digest_test
