/*
 * Sends the three template dependency commands as workspace queries. Each one draws a command id,
 * builds its frame with that id and goes through query_built_frame, which either answers the
 * callback with the builder's refusal or hands frame and callback to send_workspace_query.
 */
#include "gateway_commands/template_dependencies.h"

#include "gateway/client/configuration.h"
#include "gateway/client/envelope.h"
#include "gateway_commands/query_dispatch.h"

namespace gateway_commands {

namespace {

// The id is spent even when the builder refuses.
void query_built_frame(gateway_runtime::GatewayRuntimeState& state, std::string const& command_id,
    gateway_client::FrameResult frame, DependencyAnswer done)
{
    // A refusal calls `done` right here, before the command returns to its caller, and nothing is
    // sent. The return keeps `done` from being handed on and answered a second time.
    if (!frame) {
        done(std::unexpected(std::move(frame.error())));
        return;
    }
    // The id given here must be the one built into the frame, which is why the callers draw it
    // once and use it for both.
    send_workspace_query(state, command_id, *frame, std::move(done));
}

} // namespace

void get_template_dependency_bindings(gateway_runtime::GatewayRuntimeState& state,
    std::optional<std::string> const& template_id, std::string const& template_instance_id,
    std::vector<std::string> const& dependency_ids, DependencyAnswer done)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_workspace_template_dependency_bindings_get");
    query_built_frame(state, command_id,
        gateway_client::build_template_dependency_bindings_get_frame(template_id, template_instance_id, dependency_ids,
            command_id),
        std::move(done));
}

// `sync` is taken by value so that its dependencies and guard can be moved into the frame instead
// of copied. The moves touch separate members, so the order in which the arguments are evaluated
// does not matter.
void sync_template_dependencies(gateway_runtime::GatewayRuntimeState& state, TemplateDependencySync sync,
    DependencyAnswer done)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_workspace_template_dependencies_sync");
    query_built_frame(state, command_id,
        gateway_client::build_template_dependencies_sync_frame(sync.template_id, sync.template_instance_id,
            std::move(sync.dependencies), sync.template_markdown, sync.template_filename, sync.source_template_id,
            sync.retain_bindings, std::move(sync.sync_guard), sync.expected_authoring_content_digest, command_id),
        std::move(done));
}

void prepare_template_snapshot(gateway_runtime::GatewayRuntimeState& state, std::string const& snapshot_prepare_id,
    std::string const& managed_package_ref, std::string const& expected_content_digest, DependencyAnswer done)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_workspace_template_snapshot_prepare");
    query_built_frame(state, command_id,
        gateway_client::build_template_snapshot_prepare_frame(snapshot_prepare_id, managed_package_ref,
            expected_content_digest, command_id),
        std::move(done));
}

} // namespace gateway_commands
