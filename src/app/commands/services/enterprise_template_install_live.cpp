/*
 * Binds the steps of an enterprise template install to the default filesystem, the blocking pool,
 * the gateway and the template package broker. The result is one table of closures, so the command
 * that runs them can be handed doubles instead. Download yields the archive bytes, preflight and
 * install take an archive path, and opening maintenance gives back the access object that install
 * receives as its guard. The closures share the gateway and one set of package services, and they
 * hold the filesystem by reference, so it has to outlive the table.
 */
#include "app/commands/services/enterprise_template_install.h"

#include "app/commands/templates/template_package_services.h"
#include "app/context/application_config.h"
#include "marketplace/talvo_package_download.h"
#include "capability/path_variables.h"
#include "runtime/blocking_pool.h"
#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/import/import_baseline.h"
#include "template_package_broker/maintenance/maintenance_guard.h"
#include "template_package_broker/package/managed_packages.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/store/store_paths.h"

namespace app::enterprise_template_install {

namespace {

using Gateway = std::shared_ptr<gateway_runtime::GatewayRuntimeState>;
using tpb::Result;

// The view points into the caller's string, so that optional must outlive the result. An absent
// value stays nullopt and is not turned into an empty string.
std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    return *text;
}

// Copies of the guard share its reservation, so the template stays
// reserved for as long as any of these closures is alive.
OpenMaintenance open_maintenance(std::shared_ptr<tpb::TemplateMaintenanceGuard> guard, Gateway gateway)
{
    auto const& marker = guard->marker();
    return {
        .access = {
            .template_id = marker.template_id,
            .operation = marker.operation,
            .template_instance_id = marker.template_instance_id,
            .operation_id = marker.operation_id,
            .assert_current_identity = [guard] { return guard->assert_current_identity(); },
            .checked_marker = [guard] { return guard->checked_marker(); },
            .mark_phase = [guard](std::string_view phase) { return guard->mark_phase(phase); },
        },
        .can_finish_before_commit = [guard] { return guard->can_finish_before_commit(); },
        .finish = [guard, gateway] { return guard->finish(gateway.get()); },
    };
}

} // namespace

InstallServices live_install_services(Gateway gateway, tpb::SettledEventSink settled)
{
    auto& fs = file_io::default_fs();
    // Built once and copied into both preflight and install, so the two steps judge an archive
    // with the same verifiers and the same connector setting.
    auto const package = template_package_services::live_package_services(gateway);
    return {
        .fs = fs,
        .blocking = runtime::blocking_pool(),
        .cache_dir = []() -> std::optional<std::filesystem::path> {
            // Looked up on each call, not when the table is built. Without a configuration there
            // is no identifier to derive the cache path from, hence nullopt.
            auto const config = app_context::application_config();
            if (!config)
                return std::nullopt;
            return capability::path_variable("APPCACHE", config->identifier);
        },
        .identity = [] { return mcp_editable_config::current_template_maintenance_identity(); },
        .template_root = [] { return tpb::current_template_root(); },
        .control = [gateway](std::string_view name, nlohmann::json params) {
            // The callee gets a raw pointer; the shared pointer captured by this closure keeps the
            // gateway alive during the call.
            return tpb::request_template_control(gateway.get(), name, std::move(params));
        },
        .download = [](InstallArguments const& arguments) -> Result<std::string> {
            // The optional fields go in as views or a pointer into arguments, so they are good for
            // the length of this call. Absent headers become a null pointer.
            return auth_nemora::download_template_package_bytes({
                .token = arguments.token,
                .path = arguments.path,
                .expected_sha256 = arguments.expected_sha256,
                .base = view_of(arguments.nemora_auth_base),
                .headers = arguments.headers ? &*arguments.headers : nullptr,
                .execution_id = view_of(arguments.execution_id),
            });
        },
        .preflight = [&fs, package](std::filesystem::path const& archive, InstallArguments const& arguments) {
            return tpb::preflight_downloaded_v2_package(fs, archive, arguments.expected_package_digest,
                arguments.expected_dependency_manifest_digest, arguments.allow_connector_confirmation, package);
        },
        .begin_maintenance = [&fs, gateway, settled](std::string_view template_id, std::string_view user,
                                 std::string_view company) -> Result<OpenMaintenance> {
            tpb::MaintenanceServices const services { fs, gateway.get(), settled };
            auto guard = tpb::begin_template_maintenance(services, template_id, "install", user, company);
            // On a refusal no guard exists, so the caller gets the error and has nothing to
            // finish.
            if (!guard)
                return std::unexpected(std::move(guard.error()));
            // Moving the guard to the heap gives the five closures one object to work on, so a
            // phase marked through one is marked on the guard that finish later closes.
            return open_maintenance(std::make_shared<tpb::TemplateMaintenanceGuard>(std::move(*guard)), gateway);
        },
        .install = [&fs, package](tpb::EnterpriseInstallRequest const& request, tpb::InstallGuardAccess const& guard,
                       InstallRecheckCallback recheck) {
            tpb::EnterpriseInstallServices const services {
                .template_root = [] { return tpb::current_template_root(); },
                .verifiers = package.verifiers,
                .accept_connector_packages = package.accept_connector_packages,
                .remote_recheck = std::move(recheck),
                .preserve_import_artifacts = [&fs](std::filesystem::path const& existing, std::filesystem::path const& replacement,
                                                 std::string const& template_id, std::string const& instance_id) {
                    // The two paths share a type, as do the two ids, so swapping either pair would
                    // still compile. Keep the order: existing before replacement, template before
                    // instance.
                    return tpb::import_baseline::preserve_import_artifacts(fs, existing, replacement, template_id, instance_id);
                },
            };
            return tpb::install_downloaded_v2_package_with_metadata(fs, request, guard, services);
        },
        .recheck_callback = [](RecheckService service, TemplatePackageInstallRecheck const& recheck) {
            // The callback is built here but runs later, inside the install step, so it takes the
            // service over by value.
            return auth_nemora::template_install_validation::install_recheck_callback(std::move(service), recheck);
        },
        .connector_check = [&fs, gateway](std::string template_id, std::string instance_id, std::string operation_id) {
            // The identity is not passed from here: after_commit supplies it when it calls the
            // inner closure, which holds its own share of the gateway.
            tpb::connector_checks::after_commit(
                [&fs, gateway](std::string const& id, std::string const& instance, std::string const& operation,
                    Identity const& identity) {
                    return tpb::connector_checks::enqueue(fs, gateway.get(), id, instance, operation, identity);
                },
                std::move(template_id), std::move(instance_id), std::move(operation_id));
        },
    };
}

} // namespace app::enterprise_template_install
