#pragma once

// The import baseline: what an imported template held when it was imported,
// and its comparison with what the directory holds now.

#include "template_package_broker/store_records.h"

#include <span>
#include <string>
#include <vector>

namespace template_package_broker::import_baseline {

struct BaselineChanges {
    std::vector<std::string> changed_files;
    std::vector<std::string> added_files;
    std::vector<std::string> deleted_files;
};

// Files keyed by exact path: changed when the digest text or the size
// differs. Each list ascends by the path's bytes, whatever order either
// side came in.
BaselineChanges change_lists(std::span<BaselineFile const> baseline, std::span<BaselineFile const> current);

} // namespace template_package_broker::import_baseline
