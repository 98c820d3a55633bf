#pragma once

// The update's disk image on Linux: a tar archive (gzip allowed) with the
// bundle at its top level. Attaching it extracts it into an empty mount
// point, refusing whatever could reach outside that folder.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace open_paths {

// Into `mount_point`, which must be an empty folder of this user's that
// nobody else may write to (a link to one does not count): regular files,
// folders and links only; no absolute name, no "..", no link leading out of
// the mount point or followed on the way in; set-id bits dropped and the
// files' write bits removed. On failure the mount point is emptied again.
std::expected<void, std::string> extract_update_image(std::filesystem::path const& image,
    std::filesystem::path const& mount_point);

// Empties the mount point again, links removed and never followed; the
// folder itself stays.
std::expected<void, std::string> detach_update_image(std::filesystem::path const& mount_point);

// Removes this user's trees "orvex-update-<pid>-<suffix>" in `dir` whose
// process no longer runs (a killed install leaves nothing behind for long).
void remove_stale_mount_points(std::filesystem::path const& dir);

} // namespace open_paths
