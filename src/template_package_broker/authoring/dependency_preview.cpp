#include "template_package_broker/authoring/dependency_preview.h"

#include "template_package_broker/connectors/connector_preview.h"
#include "template_package_broker/package/prepared_publish.h"

namespace template_package_broker::preview {

Result<Preview> preview_staged_dependency(file_io::Fs& fs, TemplatePackageBrokerState& state, StageLocal const& stage,
    std::optional<std::string_view> package_digest, std::string_view dependency_id, Selection const& selection)
{
    auto const staged = TRY(stage());
    auto answer = [&]() -> Result<Preview> {
        if (package_digest && *package_digest != staged.package_digest)
            return fail(connector_preview::PREVIEW_CHANGED);
        auto const entry = find_managed(state, staged.managed_package_ref);
        if (!entry)
            return fail(REF_INVALID);
        return preview(fs, entry->directory, staged.package_digest, dependency_id, selection);
    }();
    // Every preview stages its own copy, up to a whole package: keeping it
    // until it expires lets paging through one file fill the disk.
    discard_managed(fs, state, staged.managed_package_ref);
    return answer;
}

} // namespace template_package_broker::preview
