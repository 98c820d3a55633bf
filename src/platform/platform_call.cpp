/*
 * Decides whether a page's call may run, without running it. The size is tested first, then the
 * authority is asked about the operation, window and page, and last the paths that path_arguments
 * names are checked against what the authority allowed. The first refusal ends it and its text is
 * returned; otherwise the authority's decision goes back to the caller.
 */
#include "platform/platform_call.h"

namespace platform {

namespace {

constexpr char const* PATH[] = {"path"};
constexpr char const* BOTH_ENDS[] = {"from", "to"};

bool is_fs_operation(std::string_view operation)
{
    return operation.starts_with("plugin:fs|");
}

} // namespace

std::span<char const* const> path_arguments(std::string_view operation)
{
    if (!is_fs_operation(operation))
        return {};
    operation.remove_prefix(std::string_view("plugin:fs|").size());
    if (operation == "copy_file" || operation == "rename")
        return BOTH_ENDS;
    // These work on a handle whose path was checked when it was opened.
    if (operation == "write" || operation == "read_text_file_lines_next")
        return {};
    // Also the answer for a file-system operation not named above, so a new one that takes no
    // "path" is refused until it gets a case here.
    return PATH;
}

std::expected<capability::Allowed, std::string> admit_platform_call(
    capability::PermissionAuthority const& authority, PlatformCall const& call)
{
    if (call.size > MAX_PLATFORM_CALL_BYTES)
        return std::unexpected("the call of " + std::string(call.operation) + " is " + std::to_string(call.size)
            + " bytes long; platform calls take at most " + std::to_string(MAX_PLATFORM_CALL_BYTES));
    auto allowed = capability::resolve(authority, call.operation, call.window_label, call.origin);
    if (!allowed)
        return std::unexpected(std::move(allowed.error().reason));
    for (char const* name : path_arguments(call.operation)) {
        // find gives end() when the arguments are not an object, so such a call is refused here
        // too.
        auto path = call.args.find(name);
        if (path == call.args.end() || !path->is_string())
            return std::unexpected(std::string(call.operation) + " needs a text \"" + name + "\"");
        if (auto inside = capability::check_path(authority, *allowed, path->get_ref<std::string const&>()); !inside)
            return std::unexpected(std::move(inside.error().reason));
    }
    return std::move(*allowed);
}

} // namespace platform
