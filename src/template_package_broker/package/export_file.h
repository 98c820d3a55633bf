#pragma once

// Placing a finished file at a path the user chose without ever leaving the
// name empty or half written: the copy is made and flushed beside the
// destination, an existing file is kept under a second name (a hard link
// where the file system allows one) until the copy has been renamed over it
// in one step, and a failure answers a JSON account of the step and of each
// clean-up attempt.

#include "base/error.h"
#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker::export_file {

// The kind name of an errno ("NotFound", "StorageFull", …; "Uncategorized"
// for numbers without one).
std::string_view kind_of_errno(int err);

// {"kind","message","osCode"} of a failed call: the errno's kind and
// "<description> (os error N)"; for an error without a number, `kind` and
// its own message with osCode null.
nlohmann::json cause(base::Error const& error, std::string_view kind = "Other");

// The steps in order: "prepare", "copy", "sync", "backup", "install",
// "cleanup_backup". With `reference` R and destination name N, the copy is
// ".N.R.partial" and the kept file ".N.R.backup" beside the destination. A
// destination without a parent or with a name that is not UTF-8:
// PATH_INVALID; a failed step: "template.package.stage_failed:" and the
// compact details {backupPath (cleanup_backup only), cause, cleanup,
// installed, operation "export", recovery, step}.
[[nodiscard]] Result<void> atomic_install_file(file_io::Fs& fs, std::filesystem::path const& source,
    std::filesystem::path const& destination, std::string const& reference);

} // namespace template_package_broker::export_file
