#pragma once

// Whether a template can be published as a version 2 package: it must carry
// a dependency manifest of schema version 1.

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <filesystem>

namespace template_package_broker {

// False without a regular file "template-dependencies.json"; true when it is
// at most 1,048,576 bytes and reads as a schema-1 dependency manifest;
// otherwise MANIFEST_INVALID.
[[nodiscard]] Result<bool> has_publishable_v2_manifest(file_io::Fs& fs, std::filesystem::path const& template_dir);

} // namespace template_package_broker
