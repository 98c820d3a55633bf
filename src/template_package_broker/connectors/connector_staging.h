#pragma once

// Hands the connector of an installed template to the Gateway: a verified
// private copy of the dependency, its acceptance recorded with the Gateway
// core, then the copy's package under a short-lived source reference. The
// template, the identity and the templates root are checked again between
// the steps, so the Gateway never gets a package from a template that
// changed meanwhile.

#include "fs/fs.h"
#include "template_package_broker/connectors/acceptance.h"
#include "template_package_broker/connectors/connector_preview.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace template_package_broker {

struct TemplatePackageBrokerState;

inline constexpr std::string_view SOURCE_REF_DISPATCH_FAILED = "package.source_ref_dispatch_failed";
inline constexpr std::uint64_t STAGED_COPY_GRACE_MS = 1'000;

// No authoring transaction, the same instance id and the same manifest
// bytes; a link or an over-limit manifest is MANIFEST_INVALID, a difference
// INSTALL_CONFLICT.
[[nodiscard]] Result<void> assert_connector_configuration_snapshot(file_io::Fs& fs,
    std::filesystem::path const& template_dir, std::string_view expected_instance_id,
    std::string_view expected_manifest_bytes);

struct StagingServices {
    file_io::Fs& fs;
    connector_preview::OpenOperationsCheck open_operations;
    ConnectorVerifier verifier;
    ConnectorAcceptanceChannel acceptance;
    // Queues one frame for the Gateway; false when it cannot.
    std::function<bool(nlohmann::json const&)> dispatch;
    // Milliseconds since the Unix epoch.
    std::function<std::uint64_t()> now;
    // Keeps the source until `expires_at` + STAGED_COPY_GRACE_MS, then drops it.
    std::function<void(std::unique_ptr<connector_preview::ConfigurationSource>, std::uint64_t expires_at)> keep_until;
    // Looked up only once the ids and the template have been checked.
    Result<std::filesystem::path> work_root;
    // The staging's own clock for its progress lines.
    std::function<std::chrono::steady_clock::time_point()> steady_now = std::chrono::steady_clock::now;
};

// The clock a staged copy's release waits on: real time in the application,
// a clock the test moves in tests.
struct ReleaseClock {
    std::function<std::uint64_t()> now;
    // Returns once now() has reached `until_ms`.
    std::function<void(std::uint64_t until_ms)> wait_until;
};

// Blocks the calling thread until `expires_at` + STAGED_COPY_GRACE_MS on
// `clock`, then releases the copy.
void hold_staged_copy(connector_preview::ConfigurationSource& source, std::uint64_t expires_at, ReleaseClock const& clock);

// {sourceFileRef, fileName, byteSize, templateDescription when the
// dependency has resource metadata, preparationId}, in that order. With an
// expected tree digest, a template whose tree differs is INSTALL_CONFLICT.
[[nodiscard]] Result<nlohmann::ordered_json> stage_connector_dependency(StagingServices const& services,
    TemplatePackageBrokerState& state, std::string_view template_id, std::string_view dependency_id, bool consent,
    std::optional<std::string> expected_tree_digest = std::nullopt);

// The services of the running application, through the Gateway of `gateway`
// (may be null); the copy is released by a task on the blocking pool.
[[nodiscard]] Result<StagingServices> gateway_staging_services(gateway_runtime::GatewayRuntimeState* gateway);

} // namespace template_package_broker
