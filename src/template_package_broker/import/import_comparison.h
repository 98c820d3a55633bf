#pragma once

// "Changes since import": a template of the current store compared with the
// baseline its import left, accepted only when the portable content is the
// same before and after and the identity and both guards still hold at the
// end. Takes no lock; blocking-pool work.

#include "fs/fs.h"
#include "template_package_broker/import/import_baseline.h"
#include "template_package_broker/package/package_services.h"

#include <functional>
#include <string_view>

namespace template_package_broker::import_baseline {

// The two guards every reader of a template's content calls first.
struct ContentGuards {
    TemplateDirectoryCheck ensure_no_authoring_transaction;
    TemplateDirectoryCheck ensure_no_native_maintenance;
};

// PATH_INVALID for a bad id; the receipt's read error (a template that was
// never imported: IMPORT_RECOVERY_REQUIRED); MANIFEST_INVALID for a receipt
// that is unreadable or of another template; INSTALL_CONFLICT when the
// content changed while it was compared; the context's and guards' errors.
[[nodiscard]] Result<BaselineComparison> compare_import(
    file_io::Fs& fs, ContentGuards const& guards, std::string_view template_id);

// compare_import with `between` called after the comparison, before the
// second tree digest, so a test can change the template there.
[[nodiscard]] Result<BaselineComparison> compare_import_with_hook(
    file_io::Fs& fs, ContentGuards const& guards, std::string_view template_id, std::function<void()> const& between);

} // namespace template_package_broker::import_baseline
