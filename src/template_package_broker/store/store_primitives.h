#pragma once

// Small operations every template operation shares: snapshot ids, the wall
// clock, modification times, the instance id recorded in a template
// directory, the cancellable tree copy and the directory flush after renames.

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker {

// 1 to 128 bytes, each an ASCII letter, digit, '_' or '-'.
bool valid_snapshot_id(std::string_view text);

// Milliseconds since the epoch; 0 before it, the largest value on overflow.
std::uint64_t now_ms();

// The modification time of `path`, following a link, in milliseconds.
// INSTALL_CONFLICT when it is missing, unreadable or before the epoch.
[[nodiscard]] Result<std::uint64_t> file_modified_ms(file_io::Fs& fs, std::filesystem::path const& path);

// Copies the directory `source` into `target` (made with its parents, an
// existing one kept with its other files), entries in the listing's order,
// regular files by execution_cancel::copy_file. Anything that is neither a
// directory nor a regular file, a link included, ends the copy with
// SYMLINK_FORBIDDEN. The first failure (also STAGE_FAILED or CANCELLED) ends
// it; what was copied stays for the caller to remove.
[[nodiscard]] Result<void> copy_tree(file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& target);

// Flushes the directory's entries to stable storage; STAGE_FAILED.
[[nodiscard]] Result<void> sync_install_parent(file_io::Fs& fs, std::filesystem::path const& dir);

// `template_instance_id` of <template_dir>/template-instance.json: a regular
// file (a link is not followed) of at most 4,096 bytes holding a JSON object
// whose member is 1 to 128 of [A-Za-z0-9_-]. MAINTENANCE_RECOVERY_REQUIRED.
[[nodiscard]] Result<std::string> native_instance_id(file_io::Fs& fs, std::filesystem::path const& template_dir);

} // namespace template_package_broker
