/*
 * Assembles what the Gateway needs to run template execution requests in this app.
 * live_execution_services fills a set of callbacks with the live file system, identity, stores and
 * broker, and live_execution_host wraps them in a function that passes each JSON frame to execute.
 * The callbacks hold the gateway weakly and lock it when they run, but hold the broker strongly.
 */
#include "app/commands/templates/template_execution_bodies.h"

#include "app/commands/templates/template_package_bodies.h"
#include "app/commands/templates/template_package_services.h"
#include "base/deadlines.h"
#include "base/error.h"
#include "gateway/file_selection_broker/ref_registries.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/state.h"
#include "logging/app_home.h"
#include "template_package_broker/authoring/local_authoring.h"
#include "template_package_broker/connectors/connector_staging.h"
#include "template_package_broker/execution/execution_operations.h"
#include "template_package_broker/install/local_copy_inspection.h"
#include "template_package_broker/package/snapshot_copy.h"
#include "template_package_broker/store/broker_state.h"
#include "template_package_broker/store/store_paths.h"

namespace app::template_execution_bodies {

namespace {

namespace tpb = template_package_broker;
using Gateway = std::shared_ptr<gateway_runtime::GatewayRuntimeState>;
using WeakGateway = std::weak_ptr<gateway_runtime::GatewayRuntimeState>;
using Broker = std::shared_ptr<tpb::TemplatePackageBrokerState>;
using nlohmann::json;

// The weak gateway keeps these callbacks from prolonging its life; after it is gone, lock gives
// null and the called code receives that.
tpb::execution::ExecutionServices live_execution_services(WeakGateway const& gateway, Broker const& broker)
{
    auto& fs = file_io::default_fs();
    tpb::execution::ExecutionServices services { fs };
    // A bare pointer, valid because callbacks in the same object hold the shared broker. It is
    // null when no broker was given.
    services.state = broker.get();
    services.data_dir = logging::app_home_dir();
    // Asks for the identity at each call instead of storing it, and rewraps the result in the
    // broker's own Result type.
    services.identity = []() -> tpb::Result<tpb::execution::Identity> {
        auto identity = mcp_editable_config::current_template_maintenance_identity();
        if (!identity)
            return std::unexpected(identity.error());
        return *identity;
    };
    services.template_root = [] { return tpb::current_template_root(); };
    // Finding no copy is a success with an empty optional, kept apart from a failed inspection,
    // which TRY returns at once.
    services.inspect = [&fs, gateway](std::filesystem::path const& root, std::string const& template_id,
                           std::string const& user_id, std::string const& company_id) -> tpb::Result<std::optional<json>> {
        auto const copy = TRY(tpb::recovery::inspect_copy_with_mode(fs, root, template_id, user_id, company_id,
            template_package_services::live_inspection_services(gateway.lock()), true));
        if (!copy)
            return std::optional<json>();
        return std::optional<json>(json(tpb::recovery::existing_local_copy_json(*copy)));
    };
    services.prepare_local = [&fs, gateway, broker](std::string const& template_id) -> tpb::Result<tpb::ManagedTemplatePackage> {
        // The broker is dereferenced below, so a missing one is answered as a failed stage first.
        // The other two callbacks that use it do the same.
        if (!broker)
            return tpb::fail(tpb::STAGE_FAILED);
        // Locked once, so the authoring environment and the package services are built from the
        // same gateway, and it stays alive until the preparation returns.
        auto const current = gateway.lock();
        return tpb::prepare_local_template_source(fs, *broker, template_package_bodies::live_authoring_environment(current),
            template_id, template_package_services::live_package_services(current));
    };
    services.copy_snapshot = [&fs, gateway, broker](tpb::SnapshotCopy const& copy) -> tpb::Result<tpb::ManagedTemplatePackage> {
        if (!broker)
            return tpb::fail(tpb::STAGE_FAILED);
        return tpb::copy_snapshot(
            fs, *broker, logging::app_home_dir(), copy, template_package_services::live_package_services(gateway.lock()));
    };
    // The Gateway asks for itself: no user is asked, so no consent is given.
    services.stage_connector = [gateway, broker](std::string const& template_id, std::string const& dependency_id,
                                   std::string const& expected) -> tpb::Result<json> {
        if (!broker)
            return tpb::fail(tpb::STAGE_FAILED);
        // Must outlive the staging call, because the services are built from its raw pointer.
        auto const current = gateway.lock();
        auto staging = TRY(tpb::gateway_staging_services(current.get()));
        // The false is the consent, where the page's own staging command passes true. The expected
        // text is handed on as well.
        return json(TRY(tpb::stage_connector_dependency(staging, *broker, template_id, dependency_id, false, expected)));
    };
    services.unregister_source_ref = [](std::string const& reference) {
        file_selection_broker::issued_source_ref_registry::REGISTRY.unregister(reference);
    };
    return services;
}

} // namespace

tpb::execution::ExecutionHost live_execution_host(WeakGateway gateway, Broker broker)
{
    // Shared and const, so copies of the function below use one set of services, which lives as
    // long as the last of them.
    auto services = std::make_shared<tpb::execution::ExecutionServices const>(live_execution_services(gateway, broker));
    // The gateway is locked here once, at creation, unlike in the callbacks, and is null if it has
    // already ended. The two pools are passed by address and so are not owned by the host.
    return { [services](json const& frame) { return tpb::execution::execute(*services, frame); }, gateway.lock(),
        &tpb::execution::request_task_pool(), &tpb::execution::request_worker_pool(),
        deadlines::limit(tpb::execution::REQUEST_DEADLINE) };
}

} // namespace app::template_execution_bodies
