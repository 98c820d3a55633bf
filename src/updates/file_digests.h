#pragma once

// Digests and sizes of update files, read through the Fs seam in 65,536-byte
// reads so an image is never held whole; MD5 and SHA-256 come from one pass.
// Any thread.

#include "fs/fs.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace updates {

// 32 lower-case hex digits.
std::string md5_hex(std::string_view bytes);

struct FileDigests {
    std::string md5;    // 32 lower-case hex digits
    std::string sha256; // 64 lower-case hex digits
};

// Errors "open file for md5 failed: <error>" and "read file for md5 failed: <error>".
std::expected<FileDigests, std::string> file_digests(file_io::Fs& fs, std::filesystem::path const& path);

// The file's length from its metadata. Error "read file size failed: <error>".
std::expected<std::uint64_t, std::string> file_size_bytes(file_io::Fs& fs, std::filesystem::path const& path);

} // namespace updates
