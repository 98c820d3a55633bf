#include "template_package_broker/recovery/tree_digest.h"

#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/package/package_writer.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/store/guarded_files.h"

#include <algorithm>
#include <vector>

namespace template_package_broker {

namespace {

// The digest, and the listing-order inventory in `kept` when asked for: the
// digest alone sorts the inventory in place rather than a copy of it.
Result<std::string> tree_digest_keeping(file_io::Fs& fs, std::filesystem::path const& dir, std::vector<TemplatePackageFile>* kept)
{
    TRY(ensure_no_authoring_transaction(fs, dir));
    std::vector<TemplatePackageFile> files;
    TRY(collect_package_files_inner(fs, dir, dir, files, InventoryMode::ImportArtifacts));
    if (kept)
        *kept = files;
    auto const manifest = dir / "manifest.json";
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
    std::ranges::sort(files, {}, &TemplatePackageFile::path);
    return canonical_package_digest(files, 1);
}

} // namespace

Result<InstalledTree> installed_tree(file_io::Fs& fs, std::filesystem::path const& dir)
{
    InstalledTree tree;
    tree.digest = TRY(tree_digest_keeping(fs, dir, &tree.files));
    return tree;
}

Result<std::string> installed_tree_digest(file_io::Fs& fs, std::filesystem::path const& dir)
{
    return tree_digest_keeping(fs, dir, nullptr);
}

} // namespace template_package_broker
