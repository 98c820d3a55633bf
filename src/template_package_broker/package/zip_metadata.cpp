/*
 * Checks a ZIP archive's closing records and central directory from raw bytes. Both validate forms
 * wrap their input in a ZipSource and share validate_source, which searches the tail backwards for
 * the end record, takes the directory's place from it or from the Zip64 record, then walks the
 * headers to the directory's end and compares their number with the declared one. Sizes and
 * offsets from the archive are checked against known bounds before they steer a read. The first
 * mismatch ends the call with an error.
 */
#include "template_package_broker/package/zip_metadata.h"

#include "base/error.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace template_package_broker::zip_metadata {

namespace {

constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint64_t EOCD_SIZE = 22;
constexpr std::uint64_t LOCATOR_SIZE = 20;
constexpr std::uint64_t ZIP64_EOCD_SIZE = 56;
constexpr std::uint64_t CENTRAL_HEADER_SIZE = 46;

// Builds the number from the highest byte down, as the lowest comes first in memory: 50 4b 05 06
// gives 0x06054b50. bytes may be at most 8.
std::uint64_t le(unsigned char const* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

// Positioned, exact-size reads; the preflight never depends on the current
// offset, and only the final rewind moves it.
class ZipSource {
public:
    virtual ~ZipSource() = default;
    virtual Result<std::uint64_t> length() = 0;
    virtual Result<void> read_at(std::uint64_t offset, std::span<unsigned char> into) = 0;
    virtual Result<void> rewind() = 0;
};

class FileZipSource final : public ZipSource {
public:
    explicit FileZipSource(int fd)
        : m_fd(fd)
    {
    }

    Result<std::uint64_t> length() override
    {
        // Seeking to the end moves the descriptor's offset, which is why a successful check
        // finishes with rewind.
        off_t const end = ::lseek(m_fd, 0, SEEK_END);
        if (end < 0)
            return fail(INVALID_ZIP);
        return static_cast<std::uint64_t>(end);
    }

    Result<void> read_at(std::uint64_t offset, std::span<unsigned char> into) override
    {
        std::size_t done = 0;
        while (done < into.size()) {
            // pread may return fewer bytes than asked, so the loop goes on from done. An
            // interrupted call is retried, but a return of 0 means the file ended early and must
            // fail, or the loop would never finish.
            ssize_t const n = ::pread(m_fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail(INVALID_ZIP);
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    Result<void> rewind() override
    {
        if (::lseek(m_fd, 0, SEEK_SET) != 0)
            return fail(INVALID_ZIP);
        return {};
    }

private:
    int m_fd;
};

class BufferZipSource final : public ZipSource {
public:
    explicit BufferZipSource(std::span<char const> bytes)
        : m_bytes(bytes)
    {
    }

    Result<std::uint64_t> length() override { return m_bytes.size(); }

    Result<void> read_at(std::uint64_t offset, std::span<unsigned char> into) override
    {
        // Testing offset first keeps the subtraction from wrapping below zero, and subtracting
        // avoids a sum of offset and size that could overflow.
        if (offset > m_bytes.size() || m_bytes.size() - offset < into.size())
            return fail(INVALID_ZIP);
        std::memcpy(into.data(), m_bytes.data() + offset, into.size());
        return {};
    }

    Result<void> rewind() override { return {}; }

private:
    std::span<char const> m_bytes;
};

// a + b + c, or nothing when it does not fit in 64 bits.
bool add_within(std::uint64_t a, std::uint64_t b, std::uint64_t& sum)
{
    if (a > UINT64_MAX - b)
        return false;
    sum = a + b;
    return true;
}

// The walk reads the directory through one 256 KiB window at a time,
// so a directory of many small headers costs a handful of reads, not one
// each; a window never reaches past the directory's end.
class DirectoryWindow {
public:
    static constexpr std::uint64_t SIZE = 262'144;

    DirectoryWindow(ZipSource& source, std::uint64_t end)
        : m_source(source)
        , m_end(end)
    {
    }

    // The CENTRAL_HEADER_SIZE bytes at `offset`, which ends at or before the
    // directory's end.
    Result<unsigned char const*> header_at(std::uint64_t offset);

private:
    ZipSource& m_source;
    std::uint64_t m_end;
    std::uint64_t m_start = 0;
    std::vector<unsigned char> m_bytes;
};

struct Directory {
    std::uint64_t entries = 0; // N
    std::uint64_t size = 0;    // S
    std::uint64_t offset = 0;  // O
    std::uint64_t end = 0;     // M
};

Result<unsigned char const*> DirectoryWindow::header_at(std::uint64_t offset)
{
    constexpr std::uint64_t HEADER = 46;
    // The first call loads a window because m_bytes is still empty. A header cut by the window's
    // edge is read again whole, since the new window starts at its offset. The returned pointer
    // lasts only until the next call, which may refill m_bytes.
    if (offset < m_start || offset + HEADER > m_start + m_bytes.size()) {
        m_start = offset;
        m_bytes.resize(static_cast<std::size_t>(std::min(SIZE, m_end - offset)));
        TRY(m_source.read_at(offset, m_bytes));
    }
    return m_bytes.data() + (offset - m_start);
}

Result<Directory> zip64_directory(ZipSource& source, std::uint64_t length, std::uint64_t eocd, unsigned char const* locator)
{
    if (le(locator + 4, 4) != 0 || le(locator + 16, 4) != 1)
        return fail(INVALID_ZIP);
    std::uint64_t const z = le(locator + 8, 8);
    if (length < ZIP64_EOCD_SIZE || z > length - ZIP64_EOCD_SIZE)
        return fail(INVALID_ZIP);
    unsigned char record[ZIP64_EOCD_SIZE];
    TRY(source.read_at(z, record));
    // record_size leaves out the signature and the size field itself, 12 bytes, so the minimum of
    // 44 stands for a 56-byte record. The record must end exactly where the locator begins: with z
    // = 94 and size 44 it ends at 150, so eocd must be 170.
    std::uint64_t const record_size = le(record + 4, 8);
    std::uint64_t record_end = 0;
    if (le(record, 4) != ZIP64_EOCD_SIGNATURE || record_size < 44 || !add_within(z + 12, record_size, record_end)
        || record_end != eocd - LOCATOR_SIZE)
        return fail(INVALID_ZIP);
    if (le(record + 16, 4) != 0 || le(record + 20, 4) != 0 || le(record + 24, 8) != le(record + 32, 8))
        return fail(INVALID_ZIP);
    // With Zip64 the directory has to end where this record starts, not at the end record.
    return Directory { le(record + 32, 8), le(record + 40, 8), le(record + 48, 8), z };
}

Result<void> validate_source(ZipSource& source)
{
    std::uint64_t const length = TRY(source.length());
    if (length < EOCD_SIZE)
        return fail(INVALID_ZIP);
    // The window is the 22-byte end record plus the longest comment its 16-bit length can give,
    // 65,535 bytes.
    std::uint64_t const tail_size = std::min(length, TAIL_WINDOW);
    std::vector<unsigned char> tail(tail_size);
    TRY(source.read_at(length - tail_size, tail));

    std::optional<std::uint64_t> found;
    // Runs from the last place a record fits down to 0; testing before the decrement keeps the
    // unsigned p from ending the loop wrongly. The last signature whose comment fits wins, even if
    // it lies inside another record's comment.
    for (std::uint64_t p = tail_size - EOCD_SIZE + 1; p-- > 0;) {
        if (le(&tail[p], 4) == EOCD_SIGNATURE && p + EOCD_SIZE + le(&tail[p + 20], 2) <= tail_size) {
            found = p;
            break;
        }
    }
    if (!found)
        return fail(INVALID_ZIP);
    unsigned char const* record = &tail[*found];
    if (le(record + 4, 2) != 0 || le(record + 6, 2) != 0)
        return fail(INVALID_ZIP);
    std::uint64_t const eocd = length - tail_size + *found;

    std::optional<Directory> directory;
    if (eocd >= LOCATOR_SIZE) {
        unsigned char locator[LOCATOR_SIZE];
        TRY(source.read_at(eocd - LOCATOR_SIZE, locator));
        if (le(locator, 4) == ZIP64_LOCATOR_SIGNATURE)
            directory = TRY(zip64_directory(source, length, eocd, locator));
    }
    if (!directory) {
        std::uint64_t const total = le(record + 10, 2);
        std::uint64_t const size = le(record + 12, 4);
        std::uint64_t const offset = le(record + 16, 4);
        // All-ones values mean that the real number is in a Zip64 record, and no locator was found
        // here.
        if (total == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF || le(record + 8, 2) != total)
            return fail(INVALID_ZIP);
        directory = Directory { total, size, offset, eocd };
    }

    if (directory->size > directory->end)
        return fail(INVALID_ZIP);
    std::uint64_t const start = directory->end - directory->size;
    // start is counted back from the directory's end, so bytes put before the archive are allowed:
    // with a 100-byte stub start is 100, and a declared offset from 0 to 100 passes.
    if (directory->offset > start)
        return fail(INVALID_ZIP);

    std::uint64_t position = start;
    std::uint64_t count = 0;
    DirectoryWindow window(source, directory->end);
    while (position < directory->end) {
        if (directory->end - position < CENTRAL_HEADER_SIZE)
            return fail(INVALID_ZIP);
        unsigned char const* header = TRY(window.header_at(position));
        if (le(header, 4) != CENTRAL_HEADER_SIGNATURE)
            return fail(INVALID_ZIP);
        std::uint64_t const variable = le(header + 28, 2) + le(header + 30, 2) + le(header + 32, 2);
        std::uint64_t header_end = 0;
        if (!add_within(position + CENTRAL_HEADER_SIZE, variable, header_end) || header_end > directory->end)
            return fail(INVALID_ZIP);
        // Checked during the walk, before the declared count is compared, so a directory over the
        // limit gives this message whatever it declares, and the walk stops at header 200,001.
        if (++count > MAX_CENTRAL_HEADERS)
            return std::unexpected("template.package.metadata_entry_count_exceeded:" + std::to_string(count) + ":"
                + std::to_string(MAX_CENTRAL_HEADERS));
        position = header_end;
    }
    if (count != directory->entries)
        return fail(INVALID_ZIP);
    return source.rewind();
}

} // namespace

std::string invalid() { return std::string(INVALID_ZIP); }

Result<void> validate(int fd)
{
    FileZipSource source(fd);
    return validate_source(source);
}

Result<void> validate(std::span<char const> bytes)
{
    BufferZipSource source(bytes);
    return validate_source(source);
}

} // namespace template_package_broker::zip_metadata
