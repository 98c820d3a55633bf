#pragma once

// The package readers' one view of a ZIP archive through libzip: entries by
// central-directory index with their raw stored names, declared sizes,
// method, encryption and Unix mode, and entries read in chunks. Names are
// taken as stored bytes (no code-page decoding), so the path rules see what
// the archive holds. Every libzip failure is "template.package.invalid_zip".
// An archive is used by one thread at a time.

#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct zip;
struct zip_file;

namespace template_package_broker::package_zip {

inline constexpr std::uint32_t UNIX_FILE_TYPE = 0170000;
inline constexpr std::uint32_t UNIX_SYMLINK = 0120000;
// Both bits of a regular file and a character device: the special types a
// package entry may not claim.
inline constexpr std::uint32_t UNIX_SPECIAL_BITS = 0100000 | 0020000;

struct EntryInfo {
    std::string raw_name;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    bool encrypted = false;
    // The high 16 bits of the external attributes of an entry made on Unix
    // with attributes; none otherwise.
    std::optional<std::uint32_t> unix_mode;

    bool is_link() const { return unix_mode && (*unix_mode & UNIX_FILE_TYPE) == UNIX_SYMLINK; }
    bool is_special() const { return unix_mode && (*unix_mode & UNIX_SPECIAL_BITS) == UNIX_SPECIAL_BITS; }
    bool names_directory() const { return raw_name.ends_with('/'); }
};

class Entry;

class Archive {
public:
    // A duplicate of `fd` is taken; the caller keeps its own.
    [[nodiscard]] static Result<Archive> open_fd(int fd);
    // `bytes` must outlive the archive.
    [[nodiscard]] static Result<Archive> open_buffer(std::span<char const> bytes);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    std::uint64_t entry_count() const;
    [[nodiscard]] Result<EntryInfo> entry(std::uint64_t index) const;
    // The index of the entry stored under exactly `raw_name`; none when absent.
    std::optional<std::uint64_t> find(std::string_view raw_name) const;
    // Opened without a password: an encrypted entry or one whose data cannot
    // be started fails. Methods other than stored and deflate are the
    // caller's to refuse first.
    [[nodiscard]] Result<Entry> open(std::uint64_t index) const;
    // The entry's stored bytes as they are, for a copy without recompression.
    [[nodiscard]] Result<Entry> open_compressed(std::uint64_t index) const;

private:
    explicit Archive(::zip* archive);
    ::zip* m_archive = nullptr;
};

class Entry {
public:
    Entry(Entry&&) noexcept;
    Entry& operator=(Entry&&) noexcept;
    ~Entry();

    // Up to `buffer.size()` decompressed bytes; 0 at the end. A damaged
    // stream or a CRC mismatch at the end of the data fails.
    [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);

private:
    friend class Archive;
    explicit Entry(::zip_file* file);
    ::zip_file* m_file = nullptr;
};

// The entry's bytes, at most `limit` of them, into a buffer reserved at
// `declared` (bounded by `limit`).
[[nodiscard]] Result<std::string> read_at_most(Entry& entry, std::uint64_t declared, std::uint64_t limit);

// A small entry whole: none when it cannot be opened or read, or declares or
// yields more than `limit` bytes (refused before any byte by its declaration).
std::optional<std::string> read_small_entry(Archive const& archive, std::uint64_t index, std::uint64_t limit);

} // namespace template_package_broker::package_zip
