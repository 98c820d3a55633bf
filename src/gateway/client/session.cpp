/*
 * Turns the arguments of each session command into a JSON params object and passes it to
 * build_gateway_command_frame with the command name and the caller's command id. The create,
 * update and compact builders return either a frame or an error text, and the first failed check
 * ends the call without a frame. The other builders return plain JSON and have no way to refuse.
 * Optional text is trimmed and left out when blank, while the plain std::string arguments of the
 * non-checking builders are copied untouched. The builders share no mutable state, so they can be
 * called in any order.
 */
#include "gateway/client/session.h"

#include <array>

#include "base/string_utils.h"
#include "gateway/client/builder_support.h"

namespace gateway_client {

namespace {

using support::insert_optional_number;
using support::is_one_of;

// Matching is exact once the value is trimmed, so " chat " is accepted but " CHAT " is refused as
// "CHAT".
constexpr std::array<std::string_view, 4> CREATE_MODES = { "chat", "code", "cowork", "cua" };
// Lacks "cua", which is why a session that can be created in that mode is still refused by the
// compact builder.
constexpr std::array<std::string_view, 3> COMPACT_MODES = { "chat", "code", "cowork" };
constexpr std::string_view COMPACT_TASK_TITLE = "上下文压缩";

// The trimmed scope, none when blank, or the refusal naming the command.
std::expected<std::optional<std::string>, std::string> checked_scope(std::string_view command,
    std::optional<std::string> const& scope)
{
    // Absent and blank scopes both end up as nullopt here, so they count as success and not as an
    // error.
    auto trimmed = scope ? string_utils::non_empty_string(*scope) : std::nullopt;
    // The comparison is case-sensitive and runs on the trimmed text: " Project " is refused, and
    // the message quotes it as "Project".
    if (trimmed && *trimmed != "project" && *trimmed != "conversation")
        return std::unexpected(std::string(command) + " scope is unsupported: " + *trimmed);
    // The result has two layers: callers test the expected for a refusal first, then pass the
    // inner optional on, which may still be empty.
    return trimmed;
}

// Shared by delete and reset, whose params differ in nothing but the command name. The id is
// neither trimmed nor checked, so " s " goes out with its spaces and an empty id is sent as an
// empty string.
nlohmann::json session_id_frame(std::string_view name, std::string const& session_id, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["sessionId"] = session_id;
    return build_gateway_command_frame(name, std::move(params), std::nullopt, command_id);
}

} // namespace

// Checks run in a fixed order: mode present, mode supported, session id, visibility, scope.
// Callers see only the first failure, so mode "talk" with a blank session id reports the
// unsupported mode, and reordering the checks would change which message appears.
FrameResult build_session_create_frame(std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id, std::optional<std::string> const& visibility,
    std::optional<std::string> const& source, std::optional<std::string> const& scope,
    std::optional<std::string> const& work_dir, std::string_view command_id)
{
    auto checked_mode = normalize_required_string("session.create mode", mode);
    if (!checked_mode)
        return std::unexpected(std::move(checked_mode.error()));
    if (!is_one_of(CREATE_MODES, *checked_mode))
        return std::unexpected("session.create mode is unsupported: " + *checked_mode);
    auto id = normalize_required_string("session.create sessionId", session_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    // A blank visibility becomes nullopt and later takes the default, exactly like a missing one;
    // only non-blank text can be refused.
    auto checked_visibility = visibility ? string_utils::non_empty_string(*visibility) : std::nullopt;
    if (checked_visibility && *checked_visibility != "visible" && *checked_visibility != "hidden")
        return std::unexpected("session.create visibility is unsupported: " + *checked_visibility);
    // Source is free text: it is trimmed but compared with no list, so no value of it can cause a
    // refusal.
    auto checked_source = source ? string_utils::non_empty_string(*source) : std::nullopt;
    auto checked = checked_scope("session.create", scope);
    if (!checked)
        return std::unexpected(std::move(checked.error()));

    auto params = nlohmann::json::object();
    params["mode"] = std::move(*checked_mode);
    params["sessionId"] = std::move(*id);
    // Both defaults are written out, so visibility and source are present in every create frame,
    // whereas scope and workDir may be missing.
    params["visibility"] = checked_visibility.value_or("visible");
    params["source"] = checked_source.value_or("desktop");
    insert_optional_string(params, "scope", *checked);
    insert_optional_string(params, "workDir", work_dir);
    return build_gateway_command_frame("session.create", std::move(params), std::nullopt, command_id);
}

// Filters are passed on without checking them against the known modes. With no arguments set, the
// params are an empty object, not null, because they start as object().
nlohmann::json build_session_list_frame(std::optional<std::string> const& query, std::optional<std::uint32_t> limit,
    std::optional<std::string> const& mode, std::optional<std::vector<std::string>> const& modes,
    std::optional<std::string> const& scope_work_dir, std::optional<bool> include_all, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    insert_optional_string(params, "query", query);
    // Presence decides, not the value: a limit of 0 is sent as 0, and only nullopt leaves the key
    // out.
    insert_optional_number(params, "limit", limit);
    insert_optional_string(params, "mode", mode);
    if (modes) {
        // Blank entries are dropped and the rest trimmed in order: " ", " code ", "chat" becomes
        // ["code","chat"]. If nothing remains, the key is left out instead of sending an empty
        // array.
        auto entries = support::trimmed_string_list(*modes);
        if (!entries.empty())
            params["modes"] = std::move(entries);
    }
    insert_optional_string(params, "scopeWorkDir", scope_work_dir);
    // Tests whether the flag was given, so an explicit false is sent and stays distinct from an
    // absent flag.
    if (include_all)
        params["includeAll"] = *include_all;
    return build_gateway_command_frame("session.list", std::move(params), std::nullopt, command_id);
}

// The outer optional tells "leave alone" from "clear": nullopt omits the key, while a JSON null is
// sent as null. The session id is checked before the scope, and both before the two JSON values,
// which are taken by value so that the route can be moved into the params.
FrameResult build_session_update_frame(std::optional<std::string> const& session_id,
    std::optional<std::string> const& scope, std::optional<nlohmann::json> work_dir,
    std::optional<nlohmann::json> workspace_route, std::string_view command_id)
{
    auto id = normalize_required_string("session.update sessionId", session_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto checked = checked_scope("session.update", scope);
    if (!checked)
        return std::unexpected(std::move(checked.error()));

    auto params = nlohmann::json::object();
    params["sessionId"] = std::move(*id);
    insert_optional_string(params, "scope", *checked);
    // For example, " /w " is sent as "/w", while both "  " and null are sent as null, and a number
    // such as 3 is refused.
    if (work_dir) {
        if (work_dir->is_string()) {
            // A blank directory is how the page unbinds the session.
            auto trimmed = string_utils::non_empty_string(work_dir->get_ref<std::string const&>());
            // Both branches are spelled as nlohmann::json because the conditional operator needs
            // one common type for a string and a null.
            params["workDir"] = trimmed ? nlohmann::json(std::move(*trimmed)) : nlohmann::json(nullptr);
        } else if (work_dir->is_null()) {
            params["workDir"] = nullptr;
        } else {
            return std::unexpected(std::string("session.update workDir must be a string or null"));
        }
    }
    if (workspace_route) {
        // The type is checked before the move below. Null passes, and an object goes through with
        // its members unexamined; an array is refused.
        if (!workspace_route->is_object() && !workspace_route->is_null())
            return std::unexpected(std::string("session.update workspaceRoute must be an object or null"));
        params["workspaceRoute"] = std::move(*workspace_route);
    }
    return build_gateway_command_frame("session.update", std::move(params), std::nullopt, command_id);
}

nlohmann::json build_session_delete_frame(std::string const& session_id, std::string_view command_id)
{
    return session_id_frame("session.delete", session_id, command_id);
}

nlohmann::json build_session_reset_frame(std::string const& session_id, std::string_view command_id)
{
    return session_id_frame("session.reset", session_id, command_id);
}

// The index is sent as given, with no upper bound applied here; even 4294967295 goes through.
nlohmann::json build_session_revert_frame(std::string const& session_id, std::uint32_t message_index,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["sessionId"] = session_id;
    params["messageIndex"] = message_index;
    return build_gateway_command_frame("session.revert", std::move(params), std::nullopt, command_id);
}

// Mode and session id are copied as received, so "cua" and even " x " pass. The optional scope is
// trimmed but, unlike in create and update, not limited to the two known words.
nlohmann::json build_session_restore_frame(std::string const& mode, std::string const& session_id,
    std::vector<nlohmann::json> messages, std::optional<std::string> const& work_dir,
    std::optional<std::string> const& scope, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["mode"] = mode;
    params["sessionId"] = session_id;
    // Building the array explicitly keeps the value an array for an empty list too, so no messages
    // gives [] and not a missing key.
    params["messages"] = nlohmann::json::array_t(std::move(messages));
    insert_optional_string(params, "workDir", work_dir);
    insert_optional_string(params, "scope", scope);
    return build_gateway_command_frame("session.restore", std::move(params), std::nullopt, command_id);
}

// The session id is checked before the mode, the reverse of create: mode "bad" with a blank id
// reports the missing session id.
FrameResult build_session_compact_frame(std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id, std::string_view command_id)
{
    auto id = normalize_required_string("session.compact sessionId", session_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto checked_mode = normalize_required_string("session.compact mode", mode);
    if (!checked_mode)
        return std::unexpected(std::move(checked_mode.error()));
    if (!is_one_of(COMPACT_MODES, *checked_mode))
        return std::unexpected("session.compact mode is unsupported: " + *checked_mode);

    auto params = nlohmann::json::object();
    params["mode"] = std::move(*checked_mode);
    params["sessionId"] = std::move(*id);
    params["trigger"] = "manual";
    // nlohmann::json reads a braced list of string-keyed pairs as an object, so the double braces
    // give an object with one member; with single braces it would become a two-element array.
    params["metadata"] = { { "taskTitleSnapshot", COMPACT_TASK_TITLE } };
    return build_gateway_command_frame("session.compact", std::move(params), std::nullopt, command_id);
}

// Ids are kept one for one, blank ones included, and an empty list is sent as []. This differs
// from the modes of the list command, where blanks are dropped.
nlohmann::json build_session_turn_states_frame(std::string const& session_id, std::vector<std::string> const& turn_ids,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["sessionId"] = session_id;
    params["turnIds"] = turn_ids;
    return build_gateway_command_frame("session.turn_states", std::move(params), std::nullopt, command_id);
}

// The optional cursor is trimmed and a blank one omitted. Zero limits are sent as zero, since only
// nullopt drops them.
nlohmann::json build_session_display_page_frame(std::string const& session_id, std::optional<std::string> const& cursor,
    std::optional<std::uint32_t> limit, std::optional<std::uint32_t> max_bytes, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["sessionId"] = session_id;
    insert_optional_string(params, "cursor", cursor);
    insert_optional_number(params, "limit", limit);
    insert_optional_number(params, "maxBytes", max_bytes);
    return build_gateway_command_frame("session.display_page", std::move(params), std::nullopt, command_id);
}

// The query is sent with its surrounding spaces and quotes intact, while the cursor is trimmed
// like other optional text.
nlohmann::json build_session_display_search_frame(std::string const& session_id, std::string const& query,
    std::optional<std::string> const& cursor, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> max_scan_bytes, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["sessionId"] = session_id;
    params["query"] = query;
    insert_optional_string(params, "cursor", cursor);
    insert_optional_number(params, "limit", limit);
    insert_optional_number(params, "maxScanBytes", max_scan_bytes);
    return build_gateway_command_frame("session.display_search", std::move(params), std::nullopt, command_id);
}

// The cursor is a required argument here and is sent as received, so " " stays " ", where the
// display page builder would drop it.
nlohmann::json build_session_display_content_frame(std::string const& session_id, std::string const& cursor,
    std::optional<std::uint32_t> max_bytes, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["sessionId"] = session_id;
    params["cursor"] = cursor;
    insert_optional_number(params, "maxBytes", max_bytes);
    return build_gateway_command_frame("session.display_content", std::move(params), std::nullopt, command_id);
}

// The locator is copied without being parsed, so its format is not checked at this point.
nlohmann::json build_session_display_context_frame(std::string const& session_id, std::string const& locator,
    std::optional<std::uint32_t> max_bytes, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["sessionId"] = session_id;
    params["locator"] = locator;
    insert_optional_number(params, "maxBytes", max_bytes);
    return build_gateway_command_frame("session.display_context", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
