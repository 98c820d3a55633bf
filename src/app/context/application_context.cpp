/*
 * Gathers configuration, package information, permissions, icon and page scripts into one context,
 * stopping at the first part that fails.
 */
#include "app/context/application_context.h"

#include "platform/page_api.h"

namespace app_context {

std::expected<ApplicationContext, std::string> build_application_context(EmbeddedFrontend const& assets)
{
    auto config = application_config();
    if (!config)
        return std::unexpected(config.error());
    auto package = package_information();
    if (!package)
        return std::unexpected(package.error());
    auto authority = capability::build_permission_authority(config->identifier);
    if (!authority)
        return std::unexpected(authority.error().to_string());
    // config is moved from only now, after its identifier has been used for the permissions. The
    // frontend is kept by address and must outlive the context.
    return ApplicationContext{
        .config = std::move(*config),
        .package = std::move(*package),
        .default_window_icon = default_window_icon(),
        .assets = &assets,
        .permission_authority = std::move(*authority),
        .page_api_scripts = platform::page_api_scripts(),
    };
}

} // namespace app_context
