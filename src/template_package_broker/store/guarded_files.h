#pragma once

// The guarded file primitives of the import journal and its neighbours: each
// refuses a symbolic link or a special file where a regular file or a real
// directory is expected, bounds what it reads, flushes what it writes and
// answers one of seven fixed texts, never the system's error. Opens never
// follow a final link, and reads open without blocking, so a FIFO put where
// a file was expected is refused at once. Nothing here deletes anything; a
// write_new that fails leaves its partial file to the caller. No state, no
// locks: callers serialise (the import journal lock).

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

// Files a tree flush opens are read-only and capped at 1,800 MiB.
inline constexpr std::uint64_t SYNC_TREE_FILE_CAP = 1'887'436'800;

// A directory, looked at without following a final link. Any failure to look
// (a missing path too): IMPORT_RECOVERY_REQUIRED; a link: SYMLINK_FORBIDDEN;
// anything else: PATH_INVALID.
[[nodiscard]] Result<void> require_directory(file_io::Fs& fs, std::filesystem::path const& path);

// Makes the directory (never its parents) and gives it 0700 whatever the
// umask; an existing entry must pass require_directory and keeps its bits.
// Any other failure, a missing parent included: STAGE_FAILED.
[[nodiscard]] Result<void> ensure_directory(file_io::Fs& fs, std::filesystem::path const& path);

// require_directory, then the directory's entries flushed; STAGE_FAILED.
[[nodiscard]] Result<void> sync_directory(file_io::Fs& fs, std::filesystem::path const& path);

// Flushes every file and directory below `path`, depth first in listing
// order, then `path` itself. A link anywhere: SYMLINK_FORBIDDEN, after what
// was listed before it has been flushed; another special file:
// NON_REGULAR_FILE; a failed listing or flush: STAGE_FAILED.
[[nodiscard]] Result<void> sync_tree(file_io::Fs& fs, std::filesystem::path const& path);

// One atomic rename that never replaces anything, an empty directory
// included; a file system without that rename refuses it too. A NUL in
// either path: PATH_INVALID; any failure: INSTALL_CONFLICT.
[[nodiscard]] Result<void> rename_no_replace(
    file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& target);

// A new file (nothing may exist at the path, a link included), 0600, holding
// exactly `bytes`, flushed. STAGE_FAILED.
[[nodiscard]] Result<void> write_new(file_io::Fs& fs, std::filesystem::path const& path, std::string_view bytes);

// A read-only descriptor of a regular file of at most `cap` bytes, closed by
// the caller through `fs`. The file is looked at, opened and looked at again,
// so one swapped or grown in between is refused (FILE_TOO_LARGE). Before
// the open: IMPORT_RECOVERY_REQUIRED, SYMLINK_FORBIDDEN, NON_REGULAR_FILE
// or FILE_TOO_LARGE.
[[nodiscard]] Result<int> open_regular_file(file_io::Fs& fs, std::filesystem::path const& path, std::uint64_t cap);

// The whole file, reading at most `cap` + 1 bytes; FILE_TOO_LARGE beyond the
// cap, IMPORT_RECOVERY_REQUIRED for a failed read.
[[nodiscard]] Result<std::string> read_regular(file_io::Fs& fs, std::filesystem::path const& path, std::uint64_t cap);

// read_regular for `name` below the open directory `dirfd`: a short walk
// rather than the whole path again. The read stops once it has the size
// the open saw.
[[nodiscard]] Result<std::string> read_regular_at(file_io::Fs& fs, int dirfd, std::string const& name, std::uint64_t cap);

// open_regular_file for `name` below the open directory `dirfd`, after the
// caller's own first look at it, which is judged as that look would be.
[[nodiscard]] Result<int> open_looked_at_at(
    file_io::Fs& fs, int dirfd, std::string const& name, std::uint64_t cap, struct stat const& looked);

// read_regular's checks and read for a descriptor the caller opened without
// following a link: the look is at the descriptor, before the read. The
// bytes are in `buffer`, reused from call to call, until its next use.
[[nodiscard]] Result<std::string_view> read_opened_regular(
    file_io::Fs& fs, int fd, std::uint64_t cap, std::string& buffer);

struct RegularFileDigest {
    std::string digest; // "sha256:" + 64 lowercase hex digits
    std::uint64_t size = 0;
};

// The file's digest, streamed in 65,536-byte chunks with the count checked
// against `cap` after each.
[[nodiscard]] Result<RegularFileDigest> hash_regular(file_io::Fs& fs, std::filesystem::path const& path, std::uint64_t cap);

} // namespace template_package_broker::import_transaction
