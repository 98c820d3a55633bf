#pragma once

// The compiled-in context the desktop shell is started with. Built once, on
// the context-creation thread, and read-only afterwards.

#include "app/context/application_config.h"
#include "app/context/default_icon.h"
#include "app/context/embedded_assets.h"
#include "capability/authority.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace app_context {

struct ApplicationContext {
    ApplicationConfig config;
    PackageInformation package;
    WindowIcon default_window_icon;
    EmbeddedFrontend const* assets = nullptr;
    capability::PermissionAuthority permission_authority;
    // The shell's page-side API scripts, core bridge first.
    std::span<std::string_view const> page_api_scripts;
};

// Fails only when a constant of the build does not parse.
std::expected<ApplicationContext, std::string> build_application_context(EmbeddedFrontend const& assets);

} // namespace app_context
