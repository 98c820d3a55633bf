/*
 * Writes a ZIP archive front to back: for each entry a local header and its data, and at the end a
 * central directory built from the records kept along the way. Calls must run begin or begin_raw,
 * then write as often as needed, then end, with finish after the last entry. Checksum and sizes
 * are not known when begin writes a header, so end goes back and patches them in. Sizes and
 * offsets are held to 32 bits, and failures come back as text starting with "zip: ".
 */
#include "zip_archive/zip_writer.h"

#include "fs/crash_safe_write.h"

#include <zlib.h>

#include <limits>

namespace zip_writer {

namespace {

// put32 writes the low byte first, so this signature appears in the file as 50 4b 03 04, which
// begins with "PK".
constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_OF_CENTRAL_DIRECTORY = 0x06054b50;
constexpr std::uint16_t VERSION_NEEDED = 20; // deflate
constexpr std::uint16_t VERSION_MADE_BY = (3 << 8) | 20; // Unix, so the attributes carry a mode
constexpr std::uint16_t FLAG_UTF8_NAME = 1 << 11;
constexpr std::uint16_t DOS_TIME = 0;
// Years since 1980, month and day are packed into one number, here 33. With a fixed date and time,
// the headers do not depend on when the archive is made.
constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1; // 1980-01-01
constexpr std::uint32_t REGULAR_FILE_0644 = 0100644;
constexpr std::uint64_t LIMIT_32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t MAX_ENTRIES = std::numeric_limits<std::uint16_t>::max();
// Signature 4, then version, flags, method, time and date at 2 bytes each: 4 + 5 * 2 = 14. The
// compressed and plain sizes follow the checksum directly.
constexpr std::size_t LOCAL_CRC_AT = 14;
constexpr std::size_t DEFLATE_CHUNK = 65'536;

// ZIP numbers are little-endian; writing byte by byte gives that on a host of either byte order.
void put16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value)
{
    put16(out, static_cast<std::uint16_t>(value));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

std::unexpected<std::string> zip_failure(std::string_view what) { return std::unexpected("zip: " + std::string(what)); }

class MemoryOutput final : public Output {
public:
    Written<void> append(std::string_view bytes) override
    {
        bytes_.append(bytes);
        return {};
    }
    Written<void> patch(std::uint64_t offset, std::string_view bytes) override
    {
        // Replaces as many bytes as it is given, so what follows keeps its place.
        bytes_.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
        return {};
    }
    std::string bytes_;
};

} // namespace

// Nested, not in the unnamed namespace: a member of a type with external
// linkage must not have a type of internal linkage.
struct StreamWriter::State {
    // What the central directory needs to repeat about an entry. The sizes have 64 bits so that
    // going past the 32-bit limit can be noticed before they are narrowed for the file.
    struct Record {
        std::string name;
        Method method;
        std::uint16_t flags;
        std::uint32_t crc = 0;
        std::uint64_t compressed_size = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };

    Output& output;
    // Bytes appended so far, which is also the archive offset of the next byte. Patching does not
    // change it.
    std::uint64_t position = 0;
    std::vector<Record> records;
    bool open = false;
    bool raw = false;
    // True while `stream` holds memory that deflateEnd must release.
    bool deflating = false;
    // zlib's inner state points back to this struct, so it must stay at one address between
    // deflateInit2 and deflateEnd. State lives on the heap for the writer's lifetime.
    z_stream stream {};
    std::string buffer;

    Written<void> append(std::string_view bytes)
    {
        // Checked before writing, so a refused append puts nothing in the output. Because offsets
        // stay within 4,294,967,295, the casts to 32 bits in the directory lose nothing.
        if (position + bytes.size() > LIMIT_32)
            return zip_failure("archive too large");
        auto appended = output.append(bytes);
        if (!appended)
            return appended;
        position += bytes.size();
        return {};
    }

    // 30 fixed bytes followed by the name. For begin, the checksum and both sizes are still zero
    // here; for begin_raw they are already final.
    Written<void> local_header(Record const& record)
    {
        std::string header;
        put32(header, LOCAL_HEADER);
        put16(header, VERSION_NEEDED);
        put16(header, record.flags);
        put16(header, static_cast<std::uint16_t>(record.method));
        put16(header, DOS_TIME);
        put16(header, DOS_DATE);
        put32(header, record.crc);
        put32(header, static_cast<std::uint32_t>(record.compressed_size));
        put32(header, static_cast<std::uint32_t>(record.size));
        put16(header, static_cast<std::uint16_t>(record.name.size()));
        put16(header, 0);
        header += record.name;
        return append(header);
    }

    Written<void> start(Record record)
    {
        // The checks come before the first byte is written, so a refused entry leaves neither
        // output nor a record.
        if (open)
            return zip_failure("an entry is still open");
        // The end record counts entries in 16 bits, so 65,535 is the last count that fits.
        if (records.size() >= MAX_ENTRIES)
            return zip_failure("too many entries");
        if (record.name.size() > std::numeric_limits<std::uint16_t>::max())
            return zip_failure("entry name too long");
        // A single byte outside ASCII marks the name as UTF-8. The bytes themselves are not
        // validated, so callers must pass UTF-8. This has to come before the header, which
        // contains the flags.
        for (char c : record.name)
            if (static_cast<unsigned char>(c) >= 0x80)
                record.flags = FLAG_UTF8_NAME;
        // Taken before the header is appended, since the directory must point at the header's
        // first byte.
        record.offset = position;
        auto written = local_header(record);
        if (!written)
            return written;
        records.push_back(std::move(record));
        open = true;
        return {};
    }

    // Feeds `bytes` to zlib and appends whatever it yields. zlib may hold input back, so a call
    // can produce nothing until Z_FINISH drives out the rest.
    Written<void> deflate_some(std::string_view bytes, int flush)
    {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        // The cast fits: write refuses an entry once its total passes the 32-bit limit, before
        // calling here.
        stream.avail_in = static_cast<uInt>(bytes.size());
        do {
            buffer.resize(DEFLATE_CHUNK);
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            int const status = deflate(&stream, flush);
            // Z_BUF_ERROR is no failure: it says that no progress was possible, as when the
            // previous round filled the buffer exactly and nothing was left.
            if (status == Z_STREAM_ERROR)
                return zip_failure("compression failed");
            std::size_t const produced = buffer.size() - stream.avail_out;
            records.back().compressed_size += produced;
            auto appended = append(std::string_view(buffer.data(), produced));
            // A full buffer may mean more output is waiting, so the loop goes round again. After
            // 65,536 bytes it repeats; after 65,535 it can stop.
            if (!appended)
                return appended;
        } while (stream.avail_out == 0 || (flush == Z_FINISH && stream.avail_in > 0));
        return {};
    }
};

StreamWriter::StreamWriter(Output& output)
    : m_state(std::make_unique<State>(State { output }))
{
}

StreamWriter::~StreamWriter()
{
    // Reached when a Deflate entry was begun and not ended, for instance after an error. Memory is
    // released, but nothing more is written: without finish the output has no directory.
    if (m_state->deflating)
        deflateEnd(&m_state->stream);
}

Written<void> StreamWriter::begin(std::string_view name, Method method)
{
    auto started = m_state->start(State::Record { std::string(name), method, 0 });
    if (!started)
        return started;
    m_state->raw = false;
    if (method == Method::Deflate) {
        // Zeroing also clears the allocator pointers, which makes zlib use its default ones.
        m_state->stream = {};
        // The negative window size asks for raw deflate data without zlib's own header and
        // trailer, as ZIP requires.
        if (deflateInit2(&m_state->stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return zip_failure("cannot start compression");
        m_state->deflating = true;
    }
    return {};
}

// Takes an entry whose data is already in its final form, such as one copied from another archive.
// The caller's checksum is written as given; end checks the length alone.
Written<void> StreamWriter::begin_raw(RawEntry const& entry)
{
    if (entry.compressed_size > LIMIT_32 || entry.size > LIMIT_32)
        return zip_failure("entry too large");
    State::Record record { std::string(entry.name), entry.method, 0, entry.crc, entry.compressed_size, entry.size };
    auto started = m_state->start(std::move(record));
    if (!started)
        return started;
    m_state->raw = true;
    return {};
}

Written<void> StreamWriter::write(std::string_view bytes)
{
    auto& state = *m_state;
    if (!state.open)
        return zip_failure("no entry is open");
    // Raw bytes are neither counted in the record nor added to the checksum, since the record was
    // complete from the start.
    if (state.raw)
        return state.append(bytes);
    State::Record& record = state.records.back();
    record.size += bytes.size();
    if (record.size > LIMIT_32)
        return zip_failure("entry too large");
    // The checksum covers the uncompressed bytes and carries on from the last call, so writing in
    // pieces gives the same value as writing at once.
    record.crc = static_cast<std::uint32_t>(crc32_z(record.crc, reinterpret_cast<Bytef const*>(bytes.data()), bytes.size()));
    if (record.method == Method::Stored) {
        record.compressed_size += bytes.size();
        return state.append(bytes);
    }
    return state.deflate_some(bytes, Z_NO_FLUSH);
}

Written<void> StreamWriter::end()
{
    auto& state = *m_state;
    if (!state.open)
        return zip_failure("no entry is open");
    // Cleared before the checks below, so an entry counts as closed even when ending it fails.
    state.open = false;
    State::Record const& record = state.records.back();
    if (state.raw) {
        // What was appended since the header began, less the header itself. An entry "a.txt" at
        // offset 100 with the position now at 155 has 155 - 100 - 30 - 5 = 20 bytes of data.
        if (state.position - record.offset - 30 - record.name.size() != record.compressed_size)
            return zip_failure("raw entry of another length");
        return {};
    }
    if (record.method == Method::Deflate) {
        auto flushed = state.deflate_some({}, Z_FINISH);
        // Released before the flush result is looked at, so a failure leaks nothing; clearing the
        // flag keeps the destructor from releasing it twice.
        deflateEnd(&state.stream);
        state.deflating = false;
        if (!flushed)
            return flushed;
    }
    if (record.compressed_size > LIMIT_32)
        return zip_failure("entry too large");
    // Twelve bytes in the order the local header has them. `record` is a reference, so it already
    // includes what the final flush added.
    std::string sizes;
    put32(sizes, record.crc);
    put32(sizes, static_cast<std::uint32_t>(record.compressed_size));
    put32(sizes, static_cast<std::uint32_t>(record.size));
    return state.output.patch(record.offset + LOCAL_CRC_AT, sizes);
}

// Builds the directory in memory and appends it in one go. With no entries, the archive is just
// the 22-byte end record.
Written<void> StreamWriter::finish()
{
    auto& state = *m_state;
    if (state.open)
        return zip_failure("an entry is still open");
    std::uint64_t const directory_offset = state.position;
    std::string directory;
    for (State::Record const& record : state.records) {
        put32(directory, CENTRAL_HEADER);
        put16(directory, VERSION_MADE_BY);
        put16(directory, VERSION_NEEDED);
        put16(directory, record.flags);
        put16(directory, static_cast<std::uint16_t>(record.method));
        put16(directory, DOS_TIME);
        put16(directory, DOS_DATE);
        put32(directory, record.crc);
        put32(directory, static_cast<std::uint32_t>(record.compressed_size));
        put32(directory, static_cast<std::uint32_t>(record.size));
        put16(directory, static_cast<std::uint16_t>(record.name.size()));
        put16(directory, 0); // extra field
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        // The upper half of this field holds the Unix mode: 0100644 is 0x81A4, giving 0x81A40000.
        put32(directory, REGULAR_FILE_0644 << 16);
        put32(directory, static_cast<std::uint32_t>(record.offset));
        directory += record.name;
    }
    // Measured before the end record joins the same string, because the size must not include it.
    std::uint64_t const directory_size = directory.size();
    put32(directory, END_OF_CENTRAL_DIRECTORY);
    put16(directory, 0);
    put16(directory, 0);
    // Written twice: entries on this disk and entries in total, which are equal in an archive of
    // one part.
    put16(directory, static_cast<std::uint16_t>(state.records.size()));
    put16(directory, static_cast<std::uint16_t>(state.records.size()));
    put32(directory, static_cast<std::uint32_t>(directory_size));
    put32(directory, static_cast<std::uint32_t>(directory_offset));
    put16(directory, 0);
    return state.append(directory);
}

FileOutput::FileOutput(file_io::Fs& fs, int fd)
    : m_fs(fs)
    , m_fd(fd)
{
}

Written<void> FileOutput::append(std::string_view bytes)
{
    if (auto written = file_io::write_all(m_fs, m_fd, bytes); !written)
        return std::unexpected("zip: " + written.error().message);
    m_end += bytes.size();
    return {};
}

// Writes at an offset without moving the file position, so later appends continue at the end. The
// descriptor must not be in append mode, where Linux ignores the offset.
Written<void> FileOutput::patch(std::uint64_t offset, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const n = m_fs.pwrite(m_fd, bytes, static_cast<off_t>(offset));
        if (!n)
            return std::unexpected("zip: " + n.error().message);
        // Without this check, a write of zero bytes would repeat forever.
        if (*n == 0)
            return zip_failure("short write");
        bytes.remove_prefix(*n);
        offset += *n;
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> write_zip(std::span<const Entry> entries)
{
    // Declared before the writer, which keeps a reference to it, and so destroyed after it.
    MemoryOutput output;
    StreamWriter writer(output);
    for (Entry const& entry : entries) {
        // Checked here as well as in write, so that the message can name the entry.
        if (entry.contents.size() > LIMIT_32)
            return std::unexpected("zip: entry too large: " + std::string(entry.name));
        std::string_view const data(reinterpret_cast<char const*>(entry.contents.data()), entry.contents.size());
        // Each step runs only if the one before it succeeded, so the first error is the one
        // returned and no partial archive is handed out.
        auto written = writer.begin(entry.name, Method::Deflate);
        if (written)
            written = writer.write(data);
        if (written)
            written = writer.end();
        if (!written)
            return std::unexpected(std::move(written).error());
    }
    if (auto finished = writer.finish(); !finished)
        return std::unexpected(std::move(finished).error());
    return std::vector<std::uint8_t>(output.bytes_.begin(), output.bytes_.end());
}

} // namespace zip_writer
