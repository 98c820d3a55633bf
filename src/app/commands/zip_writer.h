#pragma once

// A small ZIP writer for archives built in memory: deflated entries in the
// given order, Unix permissions 0644, the format's default modification time
// (1980-01-01 00:00:00), no directories and no comment.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zip_writer {

struct Entry {
    std::string_view name;
    std::span<const std::uint8_t> contents;
};

// The archive's bytes, or a text saying why it could not be written (an
// entry or the archive beyond the 4 GiB and 65,535-entry limits of plain ZIP,
// or a compression failure).
std::expected<std::vector<std::uint8_t>, std::string> write_zip(std::span<const Entry> entries);

} // namespace zip_writer
