#pragma once

// Saved copies: a template's portable content turned into a new template of
// the store under an id made from a hint, and later the source's
// dependencies brought into such a copy. Neither takes a reservation or a
// lock; both work under fresh dot-names and change the templates root only
// by renames, each flushed before the old content goes. The merge swaps the
// rebuilt copy in with one exchange, so the target holds the old or the new
// content at every moment; where the file system cannot exchange, it falls
// back to the backup and two renames.

#include "fs/fs.h"
#include "template_package_broker/package/package_services.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace template_package_broker {

struct SavedCopyServices {
    file_io::Fs& fs;
    std::function<Result<std::filesystem::path>()> template_root;
    // The directory's dependency manifest against its own files, refused
    // while an authoring transaction is open.
    TemplateDirectoryCheck validate_local_dependencies;
    TemplateDirectoryCheck ensure_no_native_maintenance;
    TemplateDirectoryCheck ensure_no_authoring_transaction;
    // Milliseconds since the Unix epoch.
    std::function<std::uint64_t()> now;
};

struct SavedCopy {
    std::string template_id;
    std::string template_instance_id;
};

// The page command's body: {"templateId", "templateInstanceId"} of the new
// copy, or the rejection.
[[nodiscard]] Result<SavedCopy> save_as_v2(
    SavedCopyServices const& services, std::string const& source_template_id, std::string const& template_id_hint);

// The new template at root/<id>: the first free of the cleaned hint,
// hint-<time>, hint-<time>-2, -3, …
[[nodiscard]] Result<SavedCopy> commit_saved_as_package(file_io::Fs& fs, std::filesystem::path const& source,
    std::filesystem::path const& root, std::string const& hint, std::uint64_t time);

// The page command's body: true when the copy was rebuilt with the source's
// dependencies, false (nothing touched) when the source has no manifest.
[[nodiscard]] Result<bool> merge_saved_copy_dependencies(
    SavedCopyServices const& services, std::string const& source_template_id, std::string const& target_template_id);

[[nodiscard]] Result<bool> merge_dependencies_into_saved_copy(SavedCopyServices const& services,
    std::filesystem::path const& source, std::filesystem::path const& target, std::uint64_t time);

// "template-instance.json" as both commands write it: two-space indents,
// schema_version, template_instance_id, created_at.
std::string saved_instance_record(std::string const& instance_id, std::uint64_t created_at);

} // namespace template_package_broker
