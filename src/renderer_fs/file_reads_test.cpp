/*
 * Checks the read commands and the file hash against real files, comparing answers and exact error
 * texts. Files under `data` can be read without a grant; those under `outside` first need
 * renderer_fs_allow_paths, so a case with an ungranted path there is about refusal or the order of
 * the checks. Table tests fold a result and an error into one string per row. The awkward inputs
 * are made for real: links, a FIFO, devices, a name that is not UTF-8 and an entry removed in the
 * middle of a listing.
 */
#include "renderer_fs/access_checks.h"
#include "renderer_fs/access_paths.h"
#include "renderer_fs/file_hash.h"
#include "renderer_fs/file_reads.h"
#include "renderer_fs/renderer_fs_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace renderer_fs_testing {
namespace {

using namespace renderer_fs;

// Calling error() on a success is undefined, so a success becomes a fixed text that fails the
// comparison readably.
template <typename T>
std::string error_of(std::expected<T, std::string> const& outcome)
{
    return outcome ? std::string("(no error)") : outcome.error();
}

TEST_F(BridgeTest, ranged_reads_check_the_length_first_and_stop_at_the_end)
{
    put(data / "ten.bin", "0123456789");
    std::string const ten = (data / "ten.bin").string();
    // Neither granted nor existing: a length error for this path shows that the length is tested
    // before the path, and the row with length 1 gets as far as resolving it.
    std::string const ungranted = (outside / "nothing-here").string();
    std::string const range_text = "range length must be between 1 and 8388608 bytes";
    struct Row {
        std::string path;
        std::uint64_t offset;
        std::uint64_t length;
        std::string answer;
    } const rows[] = {
        { ungranted, 0, 0, "error " + range_text },
        { ungranted, 0, MAX_RANGE_LENGTH + 1, "error " + range_text },
        { ten, 0, 0, "error " + range_text },
        { ungranted, 0, 1, std::string("error resolve path failed: ") + os_error_text(ENOENT) },
        { ten, 0, 1, "0" },
        { ten, 3, 4, "3456" },
        { ten, 8, MAX_RANGE_LENGTH, "89" },
        { ten, 10, 5, "" },
        { ten, 11, 5, "" },
        { ten, std::numeric_limits<std::uint64_t>::max() - 1, 5, "error seek file failed: " + os_error_text(EINVAL) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.length));
        auto got = renderer_fs_read_file_range(access, row.path, row.offset, row.length);
        EXPECT_EQ(got ? *got : "error " + got.error(), row.answer);
    }
}

TEST_F(BridgeTest, exists_answers_false_only_for_a_missing_entry_that_may_be_checked)
{
    put(outside / "tree" / "here.txt", "h");
    // The link itself exists but its destination does not; stat follows it, so the answer is
    // false.
    stdfs::create_symlink(outside / "tree" / "gone.txt", outside / "tree" / "dangling");
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "tree").string(), true } }));
    // Only the last name may be missing: without its directory the path cannot be resolved, and a
    // missing path beyond the grant is refused, not answered with false.
    struct Row {
        stdfs::path path;
        std::string answer;
    } const rows[] = {
        { outside / "tree/here.txt", "true" },
        { outside / "tree/missing.txt", "false" },
        { outside / "tree/dangling", "false" },
        { outside / "tree/no-dir/missing.txt", "resolve path parent failed: " + os_error_text(ENOENT) },
        { outside / "elsewhere.txt", std::string(READ_ACCESS_DENIED) },
        { data / "missing.json", "false" },
    };
    for (auto const& row : rows) {
        auto exists = renderer_fs_exists(access, row.path.string());
        EXPECT_EQ(exists ? (*exists ? "true" : "false") : exists.error(), row.answer) << row.path;
    }
}

TEST_F(BridgeTest, stat_describes_the_destination_in_the_records_key_order)
{
    put(outside / "dir" / "five.txt", "12345");
    stdfs::create_symlink(outside / "dir" / "five.txt", outside / "dir" / "link");
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "dir").string(), true } }));
    auto dir = renderer_fs_stat(access, (outside / "dir").string());
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_FALSE(dir->is_file);
    EXPECT_TRUE(dir->is_directory);
    auto link = renderer_fs_stat(access, (outside / "dir/link").string());
    ASSERT_TRUE(link) << link.error();
    // Size 5 is that of the destination, and the whole-text comparison pins the key order.
    EXPECT_EQ(stat_json(*link), R"({"isFile":true,"isDirectory":false,"size":5})");
}

TEST_F(BridgeTest, listings_keep_delivery_order_and_do_not_follow_links)
{
    stdfs::create_directories(outside / "list" / "sub");
    put(outside / "list" / "file.txt", "f");
    stdfs::create_directory_symlink(outside / "list" / "sub", outside / "list" / "sub-link");
    // Neither 0xff nor 0xfe can occur in UTF-8, so each turns into one U+FFFD in the JSON.
    std::string const bad_name = "bad-\xff\xfe.txt";
    put(outside / "list" / bad_name, "x");
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "list").string(), false } }));

    auto entries = renderer_fs_read_dir(access, (outside / "list").string());
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> names;
    for (auto const& entry : *entries) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.path, outside / "list" / entry.name);
        // sub-link leads to a directory but counts as none, because lstat describes the link.
        EXPECT_EQ(entry.is_directory, entry.name == "sub") << entry.name;
    }
    // The system promises no order, so a sorted copy is compared.
    std::vector<std::string> sorted = names;
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted, (std::vector<std::string> { "bad-\xff\xfe.txt", "file.txt", "sub", "sub-link" }));

    // The page sees U+FFFD; the real bytes were used to read the entry.
    auto const bad = std::ranges::find(*entries, bad_name, &RendererFsDirEntry::name);
    ASSERT_NE(bad, entries->end());
    EXPECT_EQ(dir_entries_json({ *bad }), "[{\"name\":\"bad-\uFFFD\uFFFD.txt\",\"path\":\"" + (outside / "list").string()
            + "/bad-\uFFFD\uFFFD.txt\",\"isDirectory\":false}]");
}

TEST_F(BridgeTest, an_entry_vanishing_between_listing_and_status_fails_the_listing)
{
    put(outside / "list" / "a.txt", "a");
    put(outside / "list" / "b.txt", "b");
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "list").string(), true } }));
    // Removes b.txt on its own turn, after its name was read and before lstat, so the result does
    // not depend on which entry comes first.
    auto entries = renderer_fs_read_dir(access, (outside / "list").string(), [](stdfs::path const& entry) {
        if (entry.filename() == "b.txt")
            stdfs::remove(entry);
    });
    EXPECT_EQ(error_of(entries), "read dir entry metadata failed: " + os_error_text(ENOENT));

    auto missing = renderer_fs_read_dir(access, (outside / "list/a.txt").string());
    EXPECT_EQ(error_of(missing), "read dir failed: " + os_error_text(ENOTDIR));
}

TEST_F(BridgeTest, a_directory_of_a_hundred_thousand_entries_is_listed_whole)
{
    stdfs::create_directories(data / "many");
    for (int i = 0; i < 100'000; ++i)
        file_io::put_file(data / "many" / std::to_string(i), "");
    auto entries = renderer_fs_read_dir(access, (data / "many").string());
    ASSERT_TRUE(entries) << entries.error();
    // The exact count also shows that "." and ".." are left out.
    EXPECT_EQ(entries->size(), 100'000u);
}

TEST_F(BridgeTest, text_reads_require_utf8_while_byte_reads_take_anything)
{
    // 0xc3 opens a two-byte sequence that 0x28 cannot continue, and 0xff is never valid; either
    // one fails the text read.
    std::string const bytes = "ok \xc3\x28 \xff";
    put(data / "latin.txt", bytes);
    put(data / "fine.txt", "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(error_of(renderer_fs_read_text_file(access, (data / "latin.txt").string())),
        "read text file failed: stream did not contain valid UTF-8");
    EXPECT_EQ(renderer_fs_read_file(access, (data / "latin.txt").string()), bytes);
    EXPECT_EQ(renderer_fs_read_text_file(access, (data / "fine.txt").string()), "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(error_of(renderer_fs_read_file(access, data.string())), "read file failed: " + os_error_text(EISDIR));
    // With signed bytes 0xc3 would come out as -61 and 0xff as -1.
    EXPECT_EQ(bytes_json(bytes), "[111,107,32,195,40,32,255]");
    EXPECT_EQ(bytes_json(""), "[]");
}

TEST_F(BridgeTest, a_path_swapped_for_a_fifo_after_the_check_does_not_hold_a_read)
{
    // The FIFO has no writer, so a blocking open for reading would wait for one; O_NONBLOCK
    // returns at once. read_whole then refuses the type, while the range read gets to lseek, which
    // a pipe answers with ESPIPE.
    ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(error_of(renderer_fs_read_file(access, (data / "pipe").string())), "read file failed: not a regular file");
    auto range = renderer_fs_read_file_range(access, (data / "pipe").string(), 0, 4);
    EXPECT_EQ(range ? *range : range.error(), "seek file failed: " + os_error_text(ESPIPE));
}

TEST_F(BridgeTest, whole_file_reads_and_hashes_take_regular_files_only)
{
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { "/dev/zero", false }, { "/dev/null", false } }));
    // One device never ends and the other ends at once; both are refused by type.
    for (char const* device : { "/dev/zero", "/dev/null" }) {
        SCOPED_TRACE(device);
        EXPECT_EQ(error_of(renderer_fs_read_file(access, device)), "read file failed: not a regular file");
        EXPECT_EQ(error_of(renderer_fs_read_text_file(access, device)), "read text file failed: not a regular file");
        EXPECT_EQ(error_of(renderer_fs_sha256_file(access, device)), "hash file read failed: not a regular file");
    }
    EXPECT_EQ(error_of(renderer_fs_sha256_file(access, data.string())), "hash file read failed: " + os_error_text(EISDIR));
    EXPECT_EQ(renderer_fs_read_file_range(access, "/dev/zero", 0, 4), std::string(4, '\0')) << "a range is bounded";
}

// Hashes bytes in memory with one call, as a reference for the hash of a file.
std::string sha256_of(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

TEST_F(BridgeTest, hashes_match_the_whole_file_across_the_buffer)
{
    // Two full buffers and 17 bytes more, so the length is no multiple of the buffer.
    std::string big(HASH_BUFFER_BYTES * 2 + 17, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 1024 makes neighbouring kilobytes differ, so
    // swapping two of them changes the digest.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 1024);
    put(data / "empty", "");
    put(data / "big", big);
    EXPECT_EQ(renderer_fs_sha256_file(access, (data / "empty").string()),
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(renderer_fs_sha256_file(access, (data / "big").string()), sha256_of(big));
    // Resolving comes before the rule: the missing path gives ENOENT, and the same path is refused
    // once it exists.
    EXPECT_EQ(error_of(renderer_fs_sha256_file(access, (outside / "x").string())), "resolve path failed: " + os_error_text(ENOENT));
    put(outside / "x", "x");
    EXPECT_EQ(error_of(renderer_fs_sha256_file(access, (outside / "x").string())), READ_ACCESS_DENIED);
    // Mode 0 lets the access check pass and fails the open; root is not bound by mode bits, hence
    // the test of geteuid.
    ASSERT_EQ(::chmod((data / "big").c_str(), 0), 0);
    if (::geteuid() != 0)
        EXPECT_EQ(error_of(renderer_fs_sha256_file(access, (data / "big").string())), "open file failed: " + os_error_text(EACCES));
}

} // namespace
} // namespace renderer_fs_testing
