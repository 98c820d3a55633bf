#pragma once

// The template dependency commands: workspace queries whose frame builders
// check the page's values before anything is parked or queued.

#include "gateway/runtime/pending_tables.h"
#include "gateway/runtime/state.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_commands {

struct TemplateDependencySync {
    std::optional<std::string> template_id;
    std::optional<std::string> template_instance_id;
    std::vector<nlohmann::json> dependencies;
    std::optional<std::string> template_markdown;
    std::optional<std::string> template_filename;
    std::optional<std::string> source_template_id;
    std::optional<bool> retain_bindings;
    std::optional<nlohmann::json> sync_guard;
    std::optional<std::string> expected_authoring_content_digest;
};

// Each answers `done` once (see send_workspace_query for the threads) with
// the data of the Gateway's result (null when it has none), or the builder's
// refusal, the workspace query's text or the Gateway's error.
using DependencyAnswer = std::function<void(command_state::ValueOrError)>;

void get_template_dependency_bindings(gateway_runtime::GatewayRuntimeState& state,
    std::optional<std::string> const& template_id, std::string const& template_instance_id,
    std::vector<std::string> const& dependency_ids, DependencyAnswer done);
void sync_template_dependencies(gateway_runtime::GatewayRuntimeState& state, TemplateDependencySync sync,
    DependencyAnswer done);
void prepare_template_snapshot(gateway_runtime::GatewayRuntimeState& state, std::string const& snapshot_prepare_id,
    std::string const& managed_package_ref, std::string const& expected_content_digest, DependencyAnswer done);

} // namespace gateway_commands
