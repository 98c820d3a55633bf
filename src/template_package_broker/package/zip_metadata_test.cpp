/*
 * Runs the preflight over archives assembled byte by byte. An ArchiveShape says what to declare
 * and what to damage, archive turns it into bytes, and preflight feeds those to the memory and the
 * file form and requires the same answer. Left at its defaults the shape gives a valid archive
 * with one entry, so a case sets only the fields it is about.
 */
#include "template_package_broker/package/zip_metadata.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace zip_metadata_test {

using namespace template_package_broker;
namespace zm = template_package_broker::zip_metadata;

// Appends the lowest byte first, the order in which the preflight reads; bits above the given
// number of bytes are dropped.
void put_le(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// Builds archives that are only as real as the preflight looks: a stub,
// central headers with one-byte names, then the end records.
struct ArchiveShape {
    std::size_t headers = 1;
    std::string stub;
    std::string comment;
    bool zip64 = false;
    std::optional<std::uint64_t> declared_entries;     // N as written; the header count otherwise
    std::optional<std::uint64_t> declared_offset;      // O; the stub's size otherwise
    std::uint16_t disk = 0;
    std::uint64_t zip64_record_size = 44;
    std::uint64_t zip64_gap = 0; // bytes between the Zip64 record and its locator
    std::uint32_t zip64_disks = 1;
};

// Each header takes 47 bytes, 46 fixed and the name n. The directory's size is measured from what
// was written, while the entry count and the offset can be overridden to disagree with it.
std::string archive(ArchiveShape const& shape)
{
    std::string out = shape.stub;
    std::uint64_t const directory_start = out.size();
    for (std::size_t i = 0; i < shape.headers; ++i) {
        put_le(out, 0x02014b50, 4);
        out += std::string(24, '\0');
        put_le(out, 1, 2); // name length
        put_le(out, 0, 2);
        put_le(out, 0, 2);
        out += std::string(12, '\0');
        out += 'n';
    }
    std::uint64_t const size = out.size() - directory_start;
    std::uint64_t const entries = shape.declared_entries.value_or(shape.headers);
    std::uint64_t const offset = shape.declared_offset.value_or(directory_start);
    if (shape.zip64) {
        std::uint64_t const record_at = out.size();
        put_le(out, 0x06064b50, 4);
        put_le(out, shape.zip64_record_size, 8);
        // The preflight does not look at these two fields, at offsets 12 and 14 of the record.
        put_le(out, 45, 2);
        put_le(out, 45, 2);
        put_le(out, 0, 4);
        put_le(out, 0, 4);
        put_le(out, entries, 8);
        put_le(out, entries, 8);
        put_le(out, size, 8);
        put_le(out, offset, 8);
        // A record declaring less than its 44 fixed bytes is cut to end where
        // it says, so only its size field is wrong.
        if (shape.zip64_record_size < 44)
            out.resize(out.size() - (44 - shape.zip64_record_size));
        else
            out += std::string(shape.zip64_record_size - 44, '\0');
        out += std::string(shape.zip64_gap, '\0');
        put_le(out, 0x07064b50, 4);
        put_le(out, 0, 4);
        put_le(out, record_at, 8);
        put_le(out, shape.zip64_disks, 4);
    }
    put_le(out, 0x06054b50, 4);
    put_le(out, shape.disk, 2);
    put_le(out, 0, 2);
    // With Zip64 the end record carries only all-ones markers for the directory, so the archive
    // can pass only on the values from the Zip64 record.
    put_le(out, shape.zip64 ? 0xFFFF : entries, 2);
    put_le(out, shape.zip64 ? 0xFFFF : entries, 2);
    put_le(out, shape.zip64 ? 0xFFFFFFFF : size, 4);
    put_le(out, shape.zip64 ? 0xFFFFFFFF : offset, 4);
    put_le(out, shape.comment.size(), 2);
    return out + shape.comment;
}

// Both forms, which must agree; the file form must leave the file at 0.
Result<void> preflight(std::string const& bytes)
{
    auto const from_buffer = zm::validate(std::span<char const>(bytes.data(), bytes.size()));
    file_io::ScopedTempDir tmp;
    file_io::put_file(tmp.path() / "a.zip", bytes);
    // The offset is moved to 7 before the check, so finding it at 0 afterwards shows that validate
    // put it there.
    int const fd = ::open((tmp.path() / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ::lseek(fd, 7, SEEK_SET);
    auto const from_file = zm::validate(fd);
    off_t const position = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    EXPECT_EQ(from_buffer, from_file);
    // The offset is promised only on success, so a failed check is not held to it.
    if (from_file) {
        EXPECT_EQ(position, 0);
    }
    return from_file;
}

TEST(ZipMetadata, archives_pass_or_fail_by_their_end_records_and_central_directory)
{
    // Both fakes are whole 22-byte end records. The first claims a 60,000-byte comment, so the
    // backward search skips it and reaches the real one. The second claims none and is taken; its
    // disk fields hold 0x7f7f instead of 0, so the archive fails without a search for an earlier
    // record.
    std::string fake_end;
    put_le(fake_end, 0x06054b50, 4);
    fake_end += std::string(16, '\x7f');
    std::string fake_fitting = fake_end;
    put_le(fake_end, 60'000, 2);  // its comment would run past the tail
    put_le(fake_fitting, 0, 2);
    struct Case {
        char const* what;
        ArchiveShape shape;
        bool passes;
    } const cases[] = {
        { "one entry", {}, true },
        { "an empty archive", { .headers = 0 }, true },
        { "a comment of 65,535 bytes", { .comment = std::string(65'535, 'c') }, true },
        { "a false end record in the comment that cannot fit", { .comment = "x" + fake_end + "y" }, true },
        { "a false end record in the comment that fits wins", { .comment = "x" + fake_fitting }, false },
        { "a prepended stub", { .stub = std::string(100, 's'), .declared_offset = 0 }, true },
        { "a declared offset past the computed start", { .stub = std::string(100, 's'), .declared_offset = 101 }, false },
        { "fewer entries declared", { .headers = 3, .declared_entries = 2 }, false },
        { "more entries declared", { .headers = 3, .declared_entries = 4 }, false },
        { "another disk", { .disk = 1 }, false },
        { "Zip64", { .headers = 2, .zip64 = true }, true },
        { "Zip64 with a longer record", { .zip64 = true, .zip64_record_size = 60 }, true },
        { "Zip64 record ending before the locator", { .zip64 = true, .zip64_gap = 4 }, false },
        { "Zip64 record size below 44", { .zip64 = true, .zip64_record_size = 43 }, false },
        { "Zip64 over two disks", { .zip64 = true, .zip64_disks = 2 }, false },
        { "Zip64 declaring one entry too many", { .headers = 2, .zip64 = true, .declared_entries = 3 }, false },
    };
    for (auto const& c : cases) {
        auto const outcome = preflight(archive(c.shape));
        EXPECT_EQ(outcome.has_value(), c.passes) << c.what;
        if (!c.passes && !outcome) {
            EXPECT_EQ(outcome.error(), zm::INVALID_ZIP) << c.what;
        }
    }
}

TEST(ZipMetadata, short_sources_and_zip64_markers_without_a_locator_are_invalid)
{
    for (std::size_t size = 0; size < 22; ++size)
        EXPECT_EQ(preflight(std::string(size, '\0')), fail(zm::INVALID_ZIP)) << size;
    std::string const plain = archive({ .headers = 0 });
    ASSERT_EQ(plain.size(), 22u);
    for (auto const& [at, bytes] : { std::pair { 10, 2 }, std::pair { 12, 4 }, std::pair { 16, 4 } }) {
        std::string marked = plain;
        for (int i = 0; i < bytes; ++i)
            marked[at + i] = '\xff';
        // The count is stored twice and both copies get the marker, so the refusal does not come
        // from the two differing.
        if (at == 10)
            marked[8] = marked[9] = '\xff';
        EXPECT_EQ(preflight(marked), fail(zm::INVALID_ZIP)) << "marker at " << at;
    }
    // The end record still declares 94 bytes of directory, two headers of 47, but only 84 are left
    // before it.
    std::string truncated = archive({ .headers = 2 });
    truncated.erase(30, 10); // the second header no longer ends where the directory does
    EXPECT_EQ(preflight(truncated), fail(zm::INVALID_ZIP));
    EXPECT_EQ(zm::invalid(), "template.package.invalid_zip");
}

TEST(ZipMetadata, the_walk_counts_up_to_200000_headers_whatever_is_declared)
{
    // 200,000 does not fit a 16-bit count, hence Zip64. The headers fill 9,400,000 bytes and a
    // window holds 5,577 whole ones, so the walk loads 36 windows and also covers headers cut by a
    // window's edge.
    EXPECT_EQ(preflight(archive({ .headers = 200'000, .zip64 = true })), Result<void>());
    EXPECT_EQ(preflight(archive({ .headers = 200'001, .zip64 = true })),
        fail("template.package.metadata_entry_count_exceeded:200001:200000"));
    // The declared count of 1 is compared only after the walk, so the limit is reported first.
    EXPECT_EQ(preflight(archive({ .headers = 200'001, .zip64 = true, .declared_entries = 1 })),
        fail("template.package.metadata_entry_count_exceeded:200001:200000"));
}

} // namespace zip_metadata_test
