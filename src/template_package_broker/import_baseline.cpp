/*
 * Compares two file listings by indexing each by path and walking both maps. The walk over the
 * current side finds additions and changes, and the walk over the baseline finds deletions.
 */
#include "template_package_broker/import_baseline.h"

#include <map>
#include <string_view>

namespace template_package_broker::import_baseline {

namespace {

// The map borrows its keys and pointers from the records behind the span, so those must outlive
// it.
std::map<std::string_view, BaselineFile const*> keyed_by_path(std::span<BaselineFile const> files)
{
    std::map<std::string_view, BaselineFile const*> keyed;
    // When a path occurs twice, the later record wins.
    for (auto const& file : files)
        keyed.insert_or_assign(file.path, &file);
    return keyed;
}

} // namespace

BaselineChanges change_lists(std::span<BaselineFile const> baseline, std::span<BaselineFile const> current)
{
    auto const then = keyed_by_path(baseline);
    auto const now = keyed_by_path(current);
    BaselineChanges changes;
    for (auto const& [path, file] : now) {
        auto const before = then.find(path);
        if (before == then.end())
            changes.added_files.emplace_back(path);
        else if (before->second->sha256 != file->sha256 || before->second->size != file->size)
            changes.changed_files.emplace_back(path);
    }
    for (auto const& [path, file] : then)
        if (!now.contains(path))
            changes.deleted_files.emplace_back(path);
    return changes;
}

} // namespace template_package_broker::import_baseline
