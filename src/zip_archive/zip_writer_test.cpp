/*
 * Tests the ZIP writer against two references: the unzip and zipinfo programs, which must accept
 * and read back its archives, and its own second route, since write_zip in memory and StreamWriter
 * over FileOutput must give the same bytes. Archives made in memory reach the tools through a
 * temporary file that is removed with its scope, and a shell pipe brings the tools' text and exit
 * status back. The streaming test builds on itself: its first archive is compared with the
 * in-memory one, then supplies the checksum, size and deflated bytes for a raw entry in the
 * second.
 */
#include "zip_archive/zip_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace {

// Borrows the text without copying it, so the text must outlive the span: literals do, and the
// tests keep their long strings in named locals.
std::span<const std::uint8_t> bytes(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::vector<std::uint8_t>& contents)
    {
        // The object's own address is part of the name, so two of these alive at once in one
        // process get different paths.
        path = std::filesystem::temp_directory_path()
            / ("orvex-zip-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-"
                + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".zip");
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the file is complete before any tool opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()), contents.size());
    }
    ~TempFile() { std::filesystem::remove(path); }
};

// Output of a shell command, and whether it exited 0.
std::pair<std::string, bool> run(const std::string& command)
{
    std::string output;
    // The pipe carries standard output alone; callers that want error text in the failure message
    // add 2>&1 to the command.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return { "", false };
    std::array<char, 4096> buffer;
    // Reads until fread returns 0, appending just the n bytes of each chunk. Draining the pipe
    // before pclose keeps a command with much output from blocking on a full pipe.
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), n);
    // pclose gives the wait status, which is 0 just when the shell exited with 0 and was not ended
    // by a signal.
    return { output, pclose(pipe) == 0 };
}

TEST(ZipWriter, unzip_accepts_the_archive_and_reads_back_every_entry)
{
    std::string big(300000, 'x');
    // Every seventh byte becomes a letter: 'a' at 0, 'h' at 7, 'o' at 14. As 7 and 26 share no
    // factor, the pattern repeats after 182 bytes: compressible, yet misplaced data would show.
    for (std::size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>('a' + i % 26);
    std::array entries {
        zip_writer::Entry { "UTC+0000_2026-01-01-10-00Z.log", bytes("{\"event\":\"a\"}\n{\"event\":\"b\"}\n") },
        zip_writer::Entry { "UTC+0000_2026-01-01-10-00Z-1.log", bytes(big) },
        zip_writer::Entry { "empty.log", bytes("") },
    };
    auto archive = zip_writer::write_zip(entries);
    ASSERT_TRUE(archive) << archive.error();
    // Under 150,000 bytes for all three entries together, which is out of reach if the large one
    // were stored without compression.
    EXPECT_LT(archive->size(), big.size() / 2);
    TempFile file(*archive);

    // The -t option decompresses each entry and compares its CRC, so this covers the headers and
    // the data alike.
    auto [tested, ok] = run("unzip -t " + file.path.string() + " 2>&1");
    EXPECT_TRUE(ok) << tested;
    EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;

    // The -p option writes the entry's data and no file names, so the output can be compared byte
    // for byte.
    auto [first, read_first] = run("unzip -p " + file.path.string() + " UTC+0000_2026-01-01-10-00Z.log");
    EXPECT_TRUE(read_first);
    EXPECT_EQ(first, "{\"event\":\"a\"}\n{\"event\":\"b\"}\n");
    auto [second, read_second] = run("unzip -p " + file.path.string() + " UTC+0000_2026-01-01-10-00Z-1.log");
    EXPECT_TRUE(read_second);
    EXPECT_EQ(second, big);

    // Entry order, permissions and the default time: "-rw-r--r-- … 80-Jan-01 00:00 name".
    auto [listing, listed] = run("zipinfo " + file.path.string());
    ASSERT_TRUE(listed) << listing;
    EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
    EXPECT_NE(listing.find("80-Jan-01 00:00 UTC+0000_2026-01-01-10-00Z.log"), std::string::npos) << listing;
    // "10-00Z.log" does not occur inside "10-00Z-1.log", so the two searches find different rows.
    EXPECT_LT(listing.find("10-00Z.log"), listing.find("10-00Z-1.log"));
    EXPECT_NE(listing.find("3 files"), std::string::npos) << listing;
}

TEST(ZipWriter, an_archive_without_entries_is_still_valid)
{
    auto archive = zip_writer::write_zip({});
    ASSERT_TRUE(archive);
    // With no entries, just the end of central directory record remains, which is 22 bytes when it
    // has no comment.
    EXPECT_EQ(archive->size(), 22u);
}

TEST(ZipWriter, a_streamed_file_holds_the_same_bytes_with_stored_and_raw_entries)
{
    std::string const text(200'000, 'z');
    std::array entries { zip_writer::Entry { "a.txt", bytes(text) }, zip_writer::Entry { "b/\xC3\xA9.txt", bytes("short") } };
    auto const in_memory = zip_writer::write_zip(entries);
    ASSERT_TRUE(in_memory);

    file_io::ScopedTempDir tmp;
    // Writes one archive into a new file and returns its bytes. O_EXCL makes the open fail on an
    // existing name, so each call needs its own; a new file also starts at offset 0, as FileOutput
    // requires.
    auto const stream_to = [&](std::string const& name, auto&& body) {
        int const fd = *file_io::default_fs().open(tmp.path() / name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        zip_writer::FileOutput output(file_io::default_fs(), fd);
        zip_writer::StreamWriter writer(output);
        // A failed ASSERT inside body returns from body alone; finish, close and the read below
        // still run.
        body(writer);
        EXPECT_TRUE(writer.finish());
        (void)file_io::default_fs().close(fd);
        return *file_io::default_fs().read_file(tmp.path() / name);
    };
    auto const streamed = stream_to("streamed.zip", [&](zip_writer::StreamWriter& writer) {
        for (auto const& entry : entries) {
            ASSERT_TRUE(writer.begin(entry.name, zip_writer::Method::Deflate));
            std::string_view data(reinterpret_cast<char const*>(entry.contents.data()), entry.contents.size());
            // Feeds the 200,000 bytes in four writes, three of 65,536 and one of 3,392, so the
            // comparison below also shows that the split leaves no trace in the archive.
            while (!data.empty()) {
                ASSERT_TRUE(writer.write(data.substr(0, 65'536)));
                // substr shortens the last piece by itself, but remove_prefix must not be given
                // more than what is left, hence the min.
                data.remove_prefix(std::min<std::size_t>(65'536, data.size()));
            }
            ASSERT_TRUE(writer.end());
        }
    });
    EXPECT_EQ(streamed, std::string(in_memory->begin(), in_memory->end()));

    // A stored entry and a raw copy of the first entry's deflated bytes.
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    // The first local header starts at offset 0, with the CRC at 14 and the compressed size at 18.
    // Both are little-endian in the format and are copied as they stand, so the host must be
    // little-endian too.
    std::memcpy(&crc, streamed.data() + 14, 4);
    std::memcpy(&compressed, streamed.data() + 18, 4);
    auto const mixed = stream_to("mixed.zip", [&](zip_writer::StreamWriter& writer) {
        ASSERT_TRUE(writer.begin_raw({ "a.txt", zip_writer::Method::Deflate, crc, compressed, text.size() }));
        // The deflated data begins after the 30 fixed bytes of the local header and the 5 bytes of
        // "a.txt"; there is no extra field to skip.
        ASSERT_TRUE(writer.write(std::string_view(streamed).substr(30 + 5, compressed)));
        ASSERT_TRUE(writer.end());
        ASSERT_TRUE(writer.begin("stored.bin", zip_writer::Method::Stored));
        ASSERT_TRUE(writer.write("plain"));
        ASSERT_TRUE(writer.end());
        // The refused call must also leave the writer usable, because finish is still expected to
        // succeed afterwards.
        EXPECT_FALSE(writer.end()) << "no entry is open";
    });
    TempFile file(std::vector<std::uint8_t>(mixed.begin(), mixed.end()));
    auto [tested, ok] = run("unzip -t " + file.path.string() + " 2>&1");
    EXPECT_TRUE(ok) << tested;
    EXPECT_EQ(run("unzip -p " + file.path.string() + " a.txt").first, text);
    EXPECT_EQ(run("unzip -p " + file.path.string() + " stored.bin").first, "plain");
    // The other entry is deflated, so this line of the listing can come from stored.bin alone.
    EXPECT_NE(run("zipinfo -v " + file.path.string()).first.find("compression method:                             none (stored)"), std::string::npos);
}

} // namespace
