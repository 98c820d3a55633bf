#pragma once

// The ZIP writer of the application: entries streamed into a file through
// the Fs seam, or an archive built in memory. Every entry is written the
// same way, so two archives of the same entries are the same bytes: Unix
// "version made by", permissions 0o100644, the format's earliest time
// (1980-01-01 00:00:00), no extra fields, no data descriptors (the CRC and
// sizes are patched into the local header once the data is written), no
// directories, no comment and no Zip64. An archive that would pass 4 GiB or
// 65,535 entries is refused.

#include "fs/fs.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zip_writer {

template <typename T>
using Written = std::expected<T, std::string>;

enum class Method : std::uint16_t { Stored = 0, Deflate = 8 };

// An entry whose compressed bytes are copied as they are.
struct RawEntry {
    std::string_view name;
    Method method = Method::Deflate;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
};

// Where the archive's bytes go: appended in order, and a few bytes written
// again at an earlier offset.
class Output {
public:
    virtual ~Output() = default;
    virtual Written<void> append(std::string_view bytes) = 0;
    virtual Written<void> patch(std::uint64_t offset, std::string_view bytes) = 0;
};

// One archive at a time: begin an entry, write its data, end it; finish
// once. Deflate is raw deflate at level 6. Texts of failures start "zip:".
class StreamWriter {
public:
    explicit StreamWriter(Output& output);
    ~StreamWriter();
    StreamWriter(StreamWriter const&) = delete;
    StreamWriter& operator=(StreamWriter const&) = delete;

    Written<void> begin(std::string_view name, Method method);
    // Starts an entry whose compressed bytes follow through write().
    Written<void> begin_raw(RawEntry const& entry);
    Written<void> write(std::string_view bytes);
    Written<void> end();
    Written<void> finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// An Output over a descriptor opened for writing at offset 0.
class FileOutput final : public Output {
public:
    FileOutput(file_io::Fs& fs, int fd);
    Written<void> append(std::string_view bytes) override;
    Written<void> patch(std::uint64_t offset, std::string_view bytes) override;

private:
    file_io::Fs& m_fs;
    int m_fd;
    std::uint64_t m_end = 0;
};

struct Entry {
    std::string_view name;
    std::span<const std::uint8_t> contents;
};

// The archive's bytes of deflated entries in the given order.
std::expected<std::vector<std::uint8_t>, std::string> write_zip(std::span<const Entry> entries);

} // namespace zip_writer
