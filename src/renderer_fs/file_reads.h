#pragma once

// The page's read commands of the file bridge: each runs its path through the
// read check and works only on the path the check answers. Synchronous: the
// I/O runs on the caller's thread. No command logs. Failures are the page's
// texts ("<step> failed: <error>").

#include "renderer_fs/renderer_fs_access.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_fs {

inline constexpr std::uint64_t MAX_RANGE_LENGTH = 8 * 1024 * 1024;

struct RendererFsStat {
    bool is_file = false;
    bool is_directory = false;
    std::uint64_t size = 0;
};

struct RendererFsDirEntry {
    std::string name; // the entry's bytes as they are
    std::filesystem::path path;
    bool is_directory = false;
};

std::expected<RendererFsStat, std::string> renderer_fs_stat(RendererFsAccess& access, std::string_view path);

// A refusal or a normalisation failure is a failure, never false.
std::expected<bool, std::string> renderer_fs_exists(RendererFsAccess& access, std::string_view path);

// Called between reading an entry's name and reading its status, so a test
// can change the directory in that gap.
using BeforeEntryStatus = std::function<void(std::filesystem::path const& entry)>;

// Entries in the order the system delivers them, each described without
// following a link; any failure fails the whole listing.
std::expected<std::vector<RendererFsDirEntry>, std::string> renderer_fs_read_dir(
    RendererFsAccess& access, std::string_view path, BeforeEntryStatus const& before_status = {});

// The whole file, with no limit.
std::expected<std::string, std::string> renderer_fs_read_file(RendererFsAccess& access, std::string_view path);

// The whole file, which must be valid UTF-8.
std::expected<std::string, std::string> renderer_fs_read_text_file(RendererFsAccess& access, std::string_view path);

// `length` (1 to MAX_RANGE_LENGTH, tested before anything else) bytes at
// `offset` by one read: fewer at the end of the file, none past it.
std::expected<std::string, std::string> renderer_fs_read_file_range(
    RendererFsAccess& access, std::string_view path, std::uint64_t offset, std::uint64_t length);

// The answers as the page receives them: keys in the records' order, names
// and paths that are not UTF-8 with U+FFFD, bytes as arrays of numbers.
std::string stat_json(RendererFsStat const& stat);
std::string dir_entries_json(std::vector<RendererFsDirEntry> const& entries);
std::string bytes_json(std::string_view bytes);

} // namespace renderer_fs
