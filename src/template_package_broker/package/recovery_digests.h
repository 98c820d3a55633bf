#pragma once

// The two rules the local copy digests rest on: which files of a package
// count for its dependency content digest, and which files of an imported
// template stay out of its installed tree digest. Pure; no file access.

#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <span>
#include <vector>

namespace template_package_broker::recovery {

// One {"path","sha256"} entry, in file-list order, for every file below
// "dependencies/<id>/" of some record of the manifest's "dependencies"; the
// digest with every leading "sha256:" dropped. A record without a string
// "id": MANIFEST_INVALID. Objects come back keyed in byte order, the
// canonical form the digested text is written in.
[[nodiscard]] Result<nlohmann::json> dependency_content_entries(
    nlohmann::json const& manifest, std::span<TemplatePackageFile const> files);

// The inventory without the three import records at the top of the
// template ("template-import-source.json", "template-import-receipt.json",
// ".template-import-baseline.json"); the same names deeper stay.
std::vector<TemplatePackageFile> installed_tree_entries(std::span<TemplatePackageFile const> inventory);

} // namespace template_package_broker::recovery
