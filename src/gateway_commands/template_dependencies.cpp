#include "gateway_commands/template_dependencies.h"

#include "gateway/client/configuration.h"
#include "gateway/client/envelope.h"
#include "gateway_commands/query_dispatch.h"

namespace gateway_commands {

namespace {

// The id is spent even when the builder refuses.
command_state::ValueOrError query_built_frame(gateway_runtime::GatewayRuntimeState& state,
    std::string const& command_id, gateway_client::FrameResult frame)
{
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    return dispatch_workspace_query(state, command_id, *frame);
}

} // namespace

command_state::ValueOrError get_template_dependency_bindings(gateway_runtime::GatewayRuntimeState& state,
    std::optional<std::string> const& template_id, std::string const& template_instance_id,
    std::vector<std::string> const& dependency_ids)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_workspace_template_dependency_bindings_get");
    return query_built_frame(state, command_id,
        gateway_client::build_template_dependency_bindings_get_frame(template_id, template_instance_id, dependency_ids,
            command_id));
}

command_state::ValueOrError sync_template_dependencies(gateway_runtime::GatewayRuntimeState& state,
    TemplateDependencySync sync)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_workspace_template_dependencies_sync");
    return query_built_frame(state, command_id,
        gateway_client::build_template_dependencies_sync_frame(sync.template_id, sync.template_instance_id,
            std::move(sync.dependencies), sync.template_markdown, sync.template_filename, sync.source_template_id,
            sync.retain_bindings, std::move(sync.sync_guard), sync.expected_authoring_content_digest, command_id));
}

command_state::ValueOrError prepare_template_snapshot(gateway_runtime::GatewayRuntimeState& state,
    std::string const& snapshot_prepare_id, std::string const& managed_package_ref,
    std::string const& expected_content_digest)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_workspace_template_snapshot_prepare");
    return query_built_frame(state, command_id,
        gateway_client::build_template_snapshot_prepare_frame(snapshot_prepare_id, managed_package_ref,
            expected_content_digest, command_id));
}

} // namespace gateway_commands
