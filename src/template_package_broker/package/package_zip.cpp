/*
 * Reads zip archives through libzip. Archive and Entry each own one libzip handle and release it
 * when destroyed. An Archive is opened from a descriptor or from memory, describes its entries by
 * index and opens them either inflated or as their compressed bytes. An Entry reads through the
 * Archive it came from, so it is of use only while that Archive lives. The helpers at the end
 * bound how much of an entry is read into memory.
 */
#include "template_package_broker/package/package_zip.h"

#include "base/error.h"
#include "template_package_broker/package/zip_metadata.h"

#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace template_package_broker::package_zip {

Archive::Archive(::zip* archive)
    : m_archive(archive)
{
}

Archive::Archive(Archive&& other) noexcept
    : m_archive(std::exchange(other.m_archive, nullptr))
{
}

Archive& Archive::operator=(Archive&& other) noexcept
{
    // Without this test a move onto itself would discard the handle and then keep the dead
    // pointer.
    if (this != &other) {
        if (m_archive)
            zip_discard(m_archive);
        m_archive = std::exchange(other.m_archive, nullptr);
    }
    return *this;
}

Archive::~Archive()
{
    // The pointer is null after a move. zip_discard frees the handle without writing anything
    // back.
    if (m_archive)
        zip_discard(m_archive);
}

Result<Archive> Archive::open_fd(int fd)
{
    // zip_fdopen takes over the descriptor it is given, so it gets a duplicate and the caller goes
    // on owning `fd`.
    int const copy = ::dup(fd);
    if (copy < 0)
        return fail(zip_metadata::INVALID_ZIP);
    int error = 0;
    ::zip* archive = zip_fdopen(copy, ZIP_RDONLY, &error);
    // A failed zip_fdopen leaves the descriptor open, so the duplicate has to be closed here.
    if (!archive) {
        ::close(copy);
        return fail(zip_metadata::INVALID_ZIP);
    }
    return Archive(archive);
}

Result<Archive> Archive::open_buffer(std::span<char const> bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    // With 0 as the third argument libzip neither copies nor frees the bytes, so they must outlive
    // the Archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return fail(zip_metadata::INVALID_ZIP);
    }
    ::zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
        // The archive takes over the source only when the open succeeds; after a failure it still
        // has to be freed here.
        zip_source_free(source);
        return fail(zip_metadata::INVALID_ZIP);
    }
    return Archive(archive);
}

std::uint64_t Archive::entry_count() const
{
    zip_int64_t const count = zip_get_num_entries(m_archive, 0);
    // A negative count, as libzip gives for a null handle, becomes 0 and not a huge unsigned
    // number, so loops over the entries do not run.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<EntryInfo> Archive::entry(std::uint64_t index) const
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_archive, index, ZIP_FL_ENC_RAW, &st) != 0)
        return fail(zip_metadata::INVALID_ZIP);
    // libzip marks in `valid` which fields it filled. An entry without these four is refused,
    // while a missing CRC merely reads as 0.
    constexpr zip_uint64_t NEEDED = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((st.valid & NEEDED) != NEEDED || !st.name)
        return fail(zip_metadata::INVALID_ZIP);
    EntryInfo info;
    info.raw_name = st.name;
    info.size = st.size;
    info.compressed_size = st.comp_size;
    info.method = st.comp_method;
    info.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    info.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(m_archive, index, 0, &system, &attributes) != 0)
        return fail(zip_metadata::INVALID_ZIP);
    // The upper 16 bits hold the Unix mode: 0x81A40000 gives 0x81A4, which is 0100644. For another
    // system or zero attributes the mode is left as it was initialised.
    if (system == ZIP_OPSYS_UNIX && attributes != 0)
        info.unix_mode = attributes >> 16;
    return info;
}

std::optional<std::uint64_t> Archive::find(std::string_view raw_name) const
{
    // libzip wants a null-terminated string, which a string_view need not be.
    std::string const name(raw_name);
    zip_int64_t const index = zip_name_locate(m_archive, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(index);
}

Result<Entry> Archive::open(std::uint64_t index) const
{
    ::zip_file* file = zip_fopen_index(m_archive, index, 0);
    if (!file)
        return fail(zip_metadata::INVALID_ZIP);
    return Entry(file);
}

Result<Entry> Archive::open_compressed(std::uint64_t index) const
{
    ::zip_file* file = zip_fopen_index(m_archive, index, ZIP_FL_COMPRESSED);
    if (!file)
        return fail(zip_metadata::INVALID_ZIP);
    return Entry(file);
}

Entry::Entry(::zip_file* file)
    : m_file(file)
{
}

Entry::Entry(Entry&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr))
{
}

Entry& Entry::operator=(Entry&& other) noexcept
{
    if (this != &other) {
        if (m_file)
            zip_fclose(m_file);
        m_file = std::exchange(other.m_file, nullptr);
    }
    return *this;
}

Entry::~Entry()
{
    if (m_file)
        zip_fclose(m_file);
}

Result<std::size_t> Entry::read(std::span<char> buffer)
{
    zip_int64_t const n = zip_fread(m_file, buffer.data(), buffer.size());
    if (n < 0)
        return fail(zip_metadata::INVALID_ZIP);
    return static_cast<std::size_t>(n);
}

// `declared` serves only to reserve memory, and no more than `limit`, so a wrong size in the
// archive neither cuts the data nor inflates the allocation.
Result<std::string> read_at_most(Entry& entry, std::uint64_t declared, std::uint64_t limit)
{
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(declared, limit)));
    char chunk[16'384];
    while (bytes.size() < limit) {
        // The last read asks only for what is left: with a limit of 20,000, a full first read of
        // 16,384 leaves 3,616.
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - bytes.size()));
        std::size_t const got = TRY(entry.read(std::span<char>(chunk, want)));
        if (got == 0)
            break;
        bytes.append(chunk, got);
    }
    return bytes;
}

std::optional<std::string> read_small_entry(Archive const& archive, std::uint64_t index, std::uint64_t limit)
{
    auto const info = archive.entry(index);
    if (!info || info->size > limit)
        return std::nullopt;
    auto entry = archive.open(index);
    if (!entry)
        return std::nullopt;
    // One byte past the limit is asked for, so an entry longer than its declared size shows up as
    // too long and is refused, not silently cut.
    auto bytes = read_at_most(*entry, info->size, limit + 1);
    if (!bytes || bytes->size() > limit)
        return std::nullopt;
    return std::move(*bytes);
}

} // namespace template_package_broker::package_zip
