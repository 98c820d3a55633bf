#pragma once

// The installed tree digest of a template directory: the canonical package
// digest over every regular file in it, sorted by path, so an install can
// prove afterwards which tree ended up at its target. Runs on the caller's
// thread inside its cancellation scope, if any.

#include "fs/fs.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace template_package_broker {

inline constexpr std::uint64_t INSTALLED_TREE_MAX_FILES = 10'002;
inline constexpr std::uint64_t INSTALLED_TREE_MAX_BYTES = 314'572'800;

// "sha256:…" of the tree. A directory under authoring: that guard's error;
// the walk's errors pass through; a top-level "manifest.json" that is not a
// regular file within the per-file cap (a link is never followed, a FIFO
// never waited on): INSTALL_CONFLICT; more than 10,002 files or 314,572,800
// bytes: TOTAL_SIZE_EXCEEDED.
[[nodiscard]] Result<std::string> installed_tree_digest(file_io::Fs& fs, std::filesystem::path const& dir);

// The digest with the files it was taken over, so a reader of the tree
// hashes each file once: in listing order, top-level "manifest.json" left
// out, as the plain package inventory lists them.
struct InstalledTree {
    std::string digest;
    std::vector<TemplatePackageFile> files;
};

// As installed_tree_digest, with its errors.
[[nodiscard]] Result<InstalledTree> installed_tree(file_io::Fs& fs, std::filesystem::path const& dir);

} // namespace template_package_broker
