#pragma once

// A dependency previewed from a freshly staged copy of the local template.
// The package's reference never leaves the preview, so its entry and tree
// go as soon as the preview has answered, whatever the answer.

#include "fs/fs.h"
#include "template_package_broker/connectors/preview.h"
#include "template_package_broker/package/managed_packages.h"
#include "template_package_broker/store/broker_state.h"

#include <functional>
#include <optional>
#include <string_view>

namespace template_package_broker::preview {

// Builds and stages the local template, as `prepare_local_template_source`.
using StageLocal = std::function<Result<ManagedTemplatePackage>()>;

// The staging's errors unchanged; a given digest other than the staged one:
// "template.preview.changed"; an entry missing from the table: REF_INVALID; else
// `preview` of the staged directory.
[[nodiscard]] Result<Preview> preview_staged_dependency(file_io::Fs& fs, TemplatePackageBrokerState& state,
    StageLocal const& stage, std::optional<std::string_view> package_digest, std::string_view dependency_id,
    Selection const& selection);

} // namespace template_package_broker::preview
