#pragma once

// The SHA-256 of a file for the page: the read check runs on the caller's
// task, the hashing as one job on the runtime's blocking pool, streamed
// through one 1 MiB buffer, so memory does not grow with the file.

#include "renderer_fs/renderer_fs_access.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace renderer_fs {

inline constexpr std::size_t HASH_BUFFER_BYTES = 1024 * 1024;

// 64 lower-case hexadecimal digits; "open file failed: …", "hash file read
// failed: …". Runs on the calling thread.
std::expected<std::string, std::string> sha256_file_hex(std::filesystem::path const& path);

// Blocks the calling task until the pool's job ends; a job that fails to
// finish gives "hash file worker failed: …".
std::expected<std::string, std::string> renderer_fs_sha256_file(RendererFsAccess& access, std::string_view path);

} // namespace renderer_fs
