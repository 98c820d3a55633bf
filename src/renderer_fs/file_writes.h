#pragma once

// The page's commands that change files: the atomic-replace write, the copy
// and the deletion. Their create, write, sync, rename and unlink steps go
// through `fs`, so tests can fail or power-cut each one; a target only ever
// holds its old bytes or its new ones. Synchronous, no logs; the lock is
// taken only by the checks, never across I/O.

#include "fs/fs.h"
#include "renderer_fs/renderer_fs_access.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_fs {

// Resolves the target itself (missing ancestors are created, mode 0777 before
// the umask), writes "<name>.tmp" beside it, syncs it and renames it over the
// target. An entry at "<name>.tmp" is removed first and the temporary file is
// created exclusively without following links. When both renames fail the
// temporary file is kept: it may be the only copy left.
std::expected<void, std::string> renderer_fs_write_file(
    file_io::Fs& fs, RendererFsAccess& access, std::string_view path, std::string_view bytes);

// Copies a regular file's bytes and permission bits through an exclusive
// temporary sibling renamed over the target, so a link at the target is
// replaced, never followed, and a failure leaves the old target whole.
std::expected<void, std::string> renderer_fs_copy_file(
    file_io::Fs& fs, RendererFsAccess& access, std::string_view from, std::string_view to);

struct RendererFsDeleteOutcome {
    std::string path; // as given
    std::optional<std::string> error;
};

// One outcome per text, in order; texts are not trimmed. A directory goes
// with everything in it; links are removed, never followed.
std::vector<RendererFsDeleteOutcome> renderer_fs_delete_paths(
    RendererFsAccess& access, std::vector<std::string> const& paths);

std::string delete_outcomes_json(std::vector<RendererFsDeleteOutcome> const& outcomes);

} // namespace renderer_fs
