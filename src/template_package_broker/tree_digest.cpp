/*
 * Gives an installed package directory one digest that can be compared later. After the authoring
 * transaction check passes, it collects the package files, adds manifest.json with its own hash,
 * holds the count and byte total to their limits, and digests the list in path order.
 */
#include "template_package_broker/tree_digest.h"

#include "template_package_broker/authoring_recovery.h"
#include "template_package_broker/guarded_files.h"
#include "template_package_broker/package_manifest.h"
#include "template_package_broker/package_writer.h"

#include <algorithm>
#include <vector>

namespace template_package_broker {

Result<std::string> installed_tree_digest(file_io::Fs& fs, std::filesystem::path const& dir)
{
    TRY(ensure_no_authoring_transaction(fs, dir));
    std::vector<TemplatePackageFile> files;
    TRY(collect_package_files_inner(fs, dir, dir, files, InventoryMode::ImportArtifacts));
    auto const manifest = dir / "manifest.json";
    // Only NOT_FOUND leaves the manifest out. Any other lstat error still goes on to hash_regular,
    // whose failure is answered as INSTALL_CONFLICT.
    if (auto st = fs.lstat(manifest); st || st.error().code != file_io::NOT_FOUND) {
        auto hashed = import_transaction::hash_regular(fs, manifest, PACKAGE_FILE_MAX_BYTES);
        if (!hashed)
            return fail(INSTALL_CONFLICT);
        files.push_back({ "manifest.json", hashed->size, std::move(hashed->digest) });
    }
    if (files.size() > INSTALLED_TREE_MAX_FILES)
        return fail(TOTAL_SIZE_EXCEEDED);
    std::uint64_t total = 0;
    for (auto const& file : files) {
        total += file.size;
        if (total > INSTALLED_TREE_MAX_BYTES)
            return fail(TOTAL_SIZE_EXCEEDED);
    }
    // The manifest was appended last, so sorting here keeps the digest independent of the order in
    // which files were collected.
    std::ranges::sort(files, {}, &TemplatePackageFile::path);
    return canonical_package_digest(files, 1);
}

} // namespace template_package_broker
