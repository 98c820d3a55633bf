#include "app/context/application_context.h"

#include "app/context/page_authority.h"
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
    return ApplicationContext{
        .config = std::move(*config),
        .package = std::move(*package),
        .default_window_icon = default_window_icon(),
        .assets = &assets,
        .permission_authority = first_page_authority(),
        .page_api_scripts = platform::page_api_scripts(),
    };
}

} // namespace app_context
