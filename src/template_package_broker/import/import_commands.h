#pragma once

// The import context every import command and the import comparison take
// first: the templates root and the maintenance identity of the moment,
// and the identity key stored in and compared with every journal record.

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/store/template_package_broker.h"

#include <filesystem>
#include <string>

namespace template_package_broker::import_commands {

inline constexpr std::string_view IDENTITY_CHANGED = "template.package.identity_changed";

struct ImportContext {
    std::filesystem::path root;
    mcp_editable_config::TemplateMaintenanceIdentity identity;
    std::string identity_key; // ["<user>","<company>"], the JSON writer's escaping, no spaces
};

// The lookups' errors ("Current identity is not ready for template
// maintenance." while nobody is signed in); STAGE_FAILED when the key
// cannot be written.
[[nodiscard]] Result<ImportContext> context();

// The root compared component by component, then the revision, user and
// company; IDENTITY_CHANGED, or the lookups' errors.
[[nodiscard]] Result<void> assert_current(
    std::filesystem::path const& root, mcp_editable_config::TemplateMaintenanceIdentity const& identity);

} // namespace template_package_broker::import_commands
