/*
 * Builds a complete ZIP archive in one byte vector. Each entry is compressed whole, then appended
 * as a local header, its name and its data, while a small record keeps the checksum, sizes and
 * offset. A second pass turns those records into the central directory, and an end record closes
 * the archive. The order matters because every offset is simply the length of the output when that
 * part begins. Any failure returns a text and drops the partial archive.
 */
#include "app/commands/zip_writer.h"

#include <limits>

#include <zlib.h>

namespace zip_writer {

namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_OF_CENTRAL_DIRECTORY = 0x06054b50;
constexpr std::uint16_t VERSION_NEEDED = 20; // deflate
constexpr std::uint16_t VERSION_MADE_BY = (3 << 8) | 20; // Unix, so the attributes carry a mode
constexpr std::uint16_t METHOD_DEFLATE = 8;
// Bit 11 of the flags tells readers that the name is UTF-8.
constexpr std::uint16_t FLAG_UTF8_NAME = 1 << 11;
constexpr std::uint16_t DOS_TIME = 0;
// Month and day count from 1 in this format, so the earliest date is 0x0021 and not 0.
constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1; // 1980-01-01
constexpr std::uint32_t REGULAR_FILE_0644 = 0100644;
// Held in 64 bits so that sizes are compared before they are narrowed to the 32-bit header fields.
constexpr std::uint64_t LIMIT_32 = std::numeric_limits<std::uint32_t>::max();

// ZIP fields are little-endian, so the low byte goes first whatever the host's byte order.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    put16(out, static_cast<std::uint16_t>(value));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

void put_name(std::vector<std::uint8_t>& out, std::string_view name) { out.insert(out.end(), name.begin(), name.end()); }

std::expected<std::vector<std::uint8_t>, std::string> deflate_raw(std::span<const std::uint8_t> input)
{
    z_stream stream {};
    // Negative window bits select a raw deflate stream without zlib's header and trailer, which is
    // the form ZIP entries hold.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(std::string("zip: cannot start compression"));
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can reach the
    // end of the stream.
    std::vector<std::uint8_t> output(deflateBound(&stream, static_cast<uLong>(input.size())));
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    int status = deflate(&stream, Z_FINISH);
    output.resize(stream.total_out);
    // Runs before the status is examined, so zlib's state is released on failure as well.
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::unexpected(std::string("zip: compression failed"));
    return output;
}

// What the central directory must repeat about an entry; offset is where its local header starts.
struct Written {
    std::uint32_t crc;
    std::uint32_t compressed_size;
    std::uint32_t size;
    std::uint32_t offset;
    std::uint16_t flags;
};

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> write_zip(std::span<const Entry> entries)
{
    if (entries.size() > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(std::string("zip: too many entries"));
    std::vector<std::uint8_t> out;
    std::vector<Written> written;
    written.reserve(entries.size());
    for (const Entry& entry : entries) {
        // deflate takes one uInt of input at a time; entries are far below.
        if (entry.contents.size() > LIMIT_32 || entry.name.size() > std::numeric_limits<std::uint16_t>::max())
            return std::unexpected("zip: entry too large: " + std::string(entry.name));
        auto compressed = deflate_raw(entry.contents);
        if (!compressed)
            return std::unexpected(std::move(compressed).error());
        // Checked before anything of this entry is written, because its offset and compressed size
        // are about to be narrowed to 32 bits.
        if (out.size() > LIMIT_32 || compressed->size() > LIMIT_32)
            return std::unexpected(std::string("zip: archive too large"));
        bool ascii = true;
        // Without the cast, a signed char of 0x80 or more would be negative and pass as ASCII.
        for (char c : entry.name)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        Written record {
            static_cast<std::uint32_t>(crc32_z(0, entry.contents.data(), entry.contents.size())),
            static_cast<std::uint32_t>(compressed->size()),
            static_cast<std::uint32_t>(entry.contents.size()),
            static_cast<std::uint32_t>(out.size()),
            static_cast<std::uint16_t>(ascii ? 0 : FLAG_UTF8_NAME),
        };
        // Checksum and sizes are already known, so they go straight into the header and no
        // trailing data descriptor is needed. The fixed part is 30 bytes: a first entry named
        // "a.txt" with 10 compressed bytes takes 30 + 5 + 10, so the next offset is 45.
        put32(out, LOCAL_HEADER);
        put16(out, VERSION_NEEDED);
        put16(out, record.flags);
        put16(out, METHOD_DEFLATE);
        put16(out, DOS_TIME);
        put16(out, DOS_DATE);
        put32(out, record.crc);
        put32(out, record.compressed_size);
        put32(out, record.size);
        put16(out, static_cast<std::uint16_t>(entry.name.size()));
        put16(out, 0);
        put_name(out, entry.name);
        out.insert(out.end(), compressed->begin(), compressed->end());
        written.push_back(record);
    }

    std::uint64_t directory_offset = out.size();
    // The first loop adds one record per entry or returns, so written[i] belongs to entries[i].
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Written& record = written[i];
        put32(out, CENTRAL_HEADER);
        put16(out, VERSION_MADE_BY);
        put16(out, VERSION_NEEDED);
        put16(out, record.flags);
        put16(out, METHOD_DEFLATE);
        put16(out, DOS_TIME);
        put16(out, DOS_DATE);
        put32(out, record.crc);
        put32(out, record.compressed_size);
        put32(out, record.size);
        put16(out, static_cast<std::uint16_t>(entries[i].name.size()));
        put16(out, 0); // extra field
        put16(out, 0); // comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        // The upper 16 bits of the external attributes hold the Unix mode: 0100644 is 0x81A4,
        // giving 0x81A40000.
        put32(out, REGULAR_FILE_0644 << 16);
        put32(out, record.offset);
        put_name(out, entries[i].name);
    }
    std::uint64_t directory_size = out.size() - directory_offset;
    if (directory_offset > LIMIT_32 || directory_size > LIMIT_32)
        return std::unexpected(std::string("zip: archive too large"));

    // The end record is 22 bytes and is the whole archive when there are no entries. The count
    // appears twice, for this disk and for all disks.
    put32(out, END_OF_CENTRAL_DIRECTORY);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory_size));
    put32(out, static_cast<std::uint32_t>(directory_offset));
    put16(out, 0);
    return out;
}

} // namespace zip_writer
