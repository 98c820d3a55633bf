/*
 * Takes the templates root and the signed-in identity at one moment, and later tells whether both
 * still hold, so that a long command can notice a switch between its steps.
 */
#include "template_package_broker/import/import_commands.h"

#include "template_package_broker/store/store_paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace template_package_broker::import_commands {

Result<ImportContext> context()
{
    auto root = TRY(current_template_root());
    auto identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    std::string key;
    try {
        // Written as a JSON array so that the border between the two ids stays clear whatever they
        // contain. The writer throws on text that is not UTF-8, which becomes STAGE_FAILED.
        key = nlohmann::json::array({ identity.cloudExternalUserId, identity.cloudCompanyId }).dump();
    } catch (nlohmann::json::exception const&) {
        return fail(STAGE_FAILED);
    }
    return ImportContext { std::move(root), std::move(identity), std::move(key) };
}

Result<void> assert_current(std::filesystem::path const& root, mcp_editable_config::TemplateMaintenanceIdentity const& identity)
{
    auto const now_root = TRY(current_template_root());
    if (!std::ranges::equal(now_root, root))
        return fail(IDENTITY_CHANGED);
    auto const now = TRY(mcp_editable_config::current_template_maintenance_identity());
    // A new revision alone is enough to refuse, even when user and company are the same.
    if (now.cloudIdentityRevision != identity.cloudIdentityRevision || now.cloudExternalUserId != identity.cloudExternalUserId
        || now.cloudCompanyId != identity.cloudCompanyId)
        return fail(IDENTITY_CHANGED);
    return {};
}

} // namespace template_package_broker::import_commands
