#pragma once

// Which of the shell's own platform operations a page may call. Until the
// full capability table exists, the main window on the page origin gets just
// what the first page uses; everything else is refused.

#include "platform/platform_call.h"

#include <span>
#include <string_view>

namespace app_context {

// Listening to events, moving and maximising the window from its drag
// regions, and reading the application's name, version and identifier.
std::span<std::string_view const> first_page_operations();

platform::PermissionAuthority first_page_authority();

} // namespace app_context
