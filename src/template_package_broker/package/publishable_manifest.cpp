/*
 * Answers in two stages: a manifest that is absent or not a regular file is simply "no", while one
 * that is there but cannot be read as schema 1 is an error.
 */
#include "template_package_broker/package/publishable_manifest.h"

#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/store/guarded_files.h"

#include <sys/stat.h>

namespace template_package_broker {

Result<bool> has_publishable_v2_manifest(file_io::Fs& fs, std::filesystem::path const& template_dir)
{
    auto const path = template_dir / DEPENDENCY_MANIFEST_NAME;
    auto const st = fs.lstat(path);
    // lstat does not follow links, so a symbolic link of that name answers false too.
    if (!st || !S_ISREG(st->st_mode))
        return false;
    auto const bytes = import_transaction::read_regular(fs, path, DEPENDENCY_MANIFEST_MAX_BYTES);
    if (!bytes)
        return fail(MANIFEST_INVALID);
    auto const manifest = read_dependency_manifest(*bytes);
    if (!manifest || manifest->schema_version != 1)
        return fail(MANIFEST_INVALID);
    return true;
}

} // namespace template_package_broker
