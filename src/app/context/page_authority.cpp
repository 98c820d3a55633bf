/*
 * Decides for each platform call whether the page may make it. Window label, origin and operation
 * name must all match exactly; any other combination is refused.
 */
#include "app/context/page_authority.h"

#include "platform/page_origin.h"

#include <algorithm>

namespace app_context {

namespace {

constexpr std::string_view FIRST_PAGE_OPERATIONS[] = {
    "app.identifier",
    "app.name",
    "app.version",
    "event.listen",
    "event.unlisten",
    "window.start_dragging",
    "window.toggle_maximize",
};

} // namespace

std::span<std::string_view const> first_page_operations()
{
    // The span views static storage, so callers may keep it.
    return FIRST_PAGE_OPERATIONS;
}

platform::PermissionAuthority first_page_authority()
{
    return [](platform::PlatformCall const& call) {
        if (call.window_label != "main" || call.origin != platform::PAGE_ORIGIN)
            return false;
        return std::ranges::find(FIRST_PAGE_OPERATIONS, call.operation) != std::end(FIRST_PAGE_OPERATIONS);
    };
}

} // namespace app_context
