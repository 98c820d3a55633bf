/*
 * Builds the JSON frames of the memory and profile commands. Each builder fills a params object
 * and hands it to gateway_client::build_gateway_command_frame with the command name, no trace id
 * and the caller's command id. Commands with a single text parameter share single_text_frame; the
 * others set their keys themselves and leave optional texts to insert_optional_string. Nothing is
 * kept between calls, and no builder has a way to report a refusal.
 */
#include "gateway/client/memory.h"

namespace gateway_memory_client {

namespace {

// Sends the text as it is, even when empty: deleting slug "" yields {"slug":""}. A caller that
// needs a non-empty value has to check it first.
nlohmann::json single_text_frame(std::string_view name, std::string_view key, std::string const& text,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params[key] = text;
    return gateway_client::build_gateway_command_frame(name, std::move(params), std::nullopt, command_id);
}

} // namespace

void insert_optional_string(nlohmann::json& params, std::string_view key, std::optional<std::string> const& text)
{
    // The namespace prefix is essential: an unqualified call would find this very function and
    // recurse without end.
    gateway_client::insert_optional_string(params, key, text);
}

nlohmann::json build_memory_write_frame(std::string const& name, std::string const& body,
    std::optional<std::string> const& type, std::optional<std::string> const& description,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["name"] = name;
    params["body"] = body;
    // Only an absent type becomes "note". An empty type is sent as "" and " Fact " keeps its
    // blanks.
    params["type"] = type.value_or("note");
    insert_optional_string(params, "description", description);
    return gateway_client::build_gateway_command_frame("memory.write", std::move(params), std::nullopt, command_id);
}

nlohmann::json build_memory_delete_frame(std::string const& slug, std::string_view command_id)
{
    return single_text_frame("memory.delete", "slug", slug, command_id);
}

nlohmann::json build_memory_search_frame(std::string const& query, std::string_view command_id)
{
    return single_text_frame("memory.search", "query", query, command_id);
}

nlohmann::json build_personality_write_frame(std::string const& text, std::string_view command_id)
{
    return single_text_frame("profile.personality.write", "text", text, command_id);
}

nlohmann::json build_understand_user_run_frame(std::string const& request_id, nlohmann::json profession,
    std::string const& scan_scope, bool include_workspace, std::optional<std::string> const& workspace,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["requestId"] = request_id;
    // Assigned directly so that the key is present even for a null profession; an optional insert
    // could leave it out.
    params["profession"] = std::move(profession);
    params["scanScope"] = scan_scope;
    params["includeWorkspace"] = include_workspace;
    // Independent of include_workspace: the flag can be true while no workspace key is sent, and a
    // workspace can go along with false.
    insert_optional_string(params, "workspace", workspace);
    return gateway_client::build_gateway_command_frame(
        "profile.understand_user.run", std::move(params), std::nullopt, command_id);
}

nlohmann::json build_understand_user_cancel_frame(std::string const& request_id, std::string_view command_id)
{
    return single_text_frame("profile.understand_user.cancel", "requestId", request_id, command_id);
}

nlohmann::json build_rollup_proposal_apply_frame(std::string const& id, std::optional<std::string> const& edited_name,
    std::optional<std::string> const& edited_body, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["id"] = id;
    // A blank edit leaves its key out, so clearing a name or body gives the same frame as not
    // editing it: {"id":"p"}.
    insert_optional_string(params, "editedName", edited_name);
    insert_optional_string(params, "editedBody", edited_body);
    return gateway_client::build_gateway_command_frame(
        "memory.rollup_proposal.apply", std::move(params), std::nullopt, command_id);
}

nlohmann::json build_rollup_proposal_reject_frame(std::string const& id, std::string_view command_id)
{
    return single_text_frame("memory.rollup_proposal.reject", "id", id, command_id);
}

} // namespace gateway_memory_client
