#pragma once

// Writing a staged package tree as the deterministic package zip, and the
// file inventory of a package or template tree. Entries are the tree's
// regular files sorted by path byte-wise, deflated at level 6, all with the
// same time and mode; an entry that deflates better than 100:1 is rewritten
// stored, the others copied raw. Runs on the caller's thread inside its
// cancellation scope, if any; the ratio-safe rewrite is not interruptible.

#include "fs/fs.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace template_package_broker {

inline constexpr std::uint64_t PACKAGE_FILE_MAX_BYTES = 157'286'400;

enum class InventoryMode { Plain, ImportArtifacts };

// Every regular file below `directory` as {path, size, digest} relative to
// `root`, in listing order, root-level "manifest.json" left out. A link:
// SYMLINK_FORBIDDEN; another special file: NON_REGULAR_FILE; a plain file
// over 157,286,400 bytes: FILE_TOO_LARGE; I/O: STAGE_FAILED.
[[nodiscard]] Result<void> collect_package_files_inner(file_io::Fs& fs, std::filesystem::path const& root,
    std::filesystem::path const& directory, std::vector<TemplatePackageFile>& list, InventoryMode mode);

namespace write_package_zip {

// (relative path, absolute path) of every regular file below `directory`,
// manifest.json included, nothing read.
[[nodiscard]] Result<void> walk(file_io::Fs& fs, std::filesystem::path const& root, std::filesystem::path const& directory,
    std::vector<std::pair<std::string, std::filesystem::path>>& list);

// Whether an entry of `size` bytes deflated to `compressed_size` is
// rewritten stored: more than 100 times max(compressed, 1), where that
// product fits in 64 bits.
[[nodiscard]] bool deflates_too_well(std::uint64_t size, std::uint64_t compressed_size);

} // namespace write_package_zip

// The zip of `package_directory` at `archive`, which must not exist.
[[nodiscard]] Result<void> write_package_zip_file(
    file_io::Fs& fs, std::filesystem::path const& package_directory, std::filesystem::path const& archive);

} // namespace template_package_broker
