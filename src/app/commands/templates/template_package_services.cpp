/*
 * Binds the package code's service slots to the real file system and to the Gateway. Checks on
 * disk become closures over the default file system, while connector checks, skill checks and
 * consent go through the Gateway state. Where a package has to reach the Gateway, a selection
 * frame goes first and the later request names the package by the source reference from that
 * selection. A missing Gateway or a failed send turns into an error answer, not a wait. The
 * package services and the inspection services are built separately but rest on the same
 * verification functions.
 */
#include "app/commands/templates/template_package_services.h"

#include "gateway/client/connector_package.h"
#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/state.h"
#include "template_package_broker/connectors/acceptance.h"
#include "template_package_broker/connectors/connector_gateway.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/connectors/dependency_validation.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/import/import_baseline.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/store/maintenance_waiters.h"

namespace app::template_package_services {

namespace {

namespace tpb = template_package_broker;
using Gateway = std::shared_ptr<gateway_runtime::GatewayRuntimeState>;
using nlohmann::json;

// Hands the package to the Gateway by a fresh source reference; whatever
// cannot be sent ends the waiting verification at once.
tpb::ConnectorVerificationTask package_verify_task(Gateway gateway)
{
    // The closure copies the shared pointer, so the Gateway state lives at least as long as the
    // task.
    return [gateway](std::filesystem::path const& package, std::string const& command_id) {
        // Called on the spot so that a missing Gateway, a failed selection, a frame that can't be
        // built and a failed dispatch all fold into one false.
        auto const sent = [&] {
            if (!gateway)
                return false;
            // A new selection is made for each verification, stamped with the current time, so its
            // reference isn't shared between runs.
            auto selection
                = file_selection_broker::prepare_connector_package_selection(package, file_selection_broker::current_epoch_ms());
            // This frame must go out before the verify frame below, because that one carries only
            // the source reference and relies on the Gateway having been told about the selection.
            if (!selection || !gateway_runtime::dispatch_gateway_frame(*gateway, selection->frame))
                return false;
            auto frame = gateway_client::build_connector_package_verify_frame(
                selection->selection.source_file_ref, std::nullopt, command_id);
            return frame && gateway_runtime::dispatch_gateway_frame(*gateway, *frame).has_value();
        }();
        // The verifier waits under this command id. Once a send has failed no reply can be
        // expected for it, so the wait has to be ended here.
        if (!sent)
            tpb::connector_verification_waiters::fail_verification(command_id);
    };
}

// Consent takes two kinds of call: a preview, which first announces the package to the Gateway,
// and plain requests, which pass their name and parameters straight on. Both closures hold a share
// of the Gateway state.
tpb::ConnectorAcceptanceChannel consent_channel(Gateway gateway)
{
    return {
        .preview = [gateway](auto const& selection, std::string_view expected_digest) -> tpb::Result<json> {
            // The selection is sent ahead of the preview request for the same reason as in
            // verification: the request names the package by sourceFileRef alone. If it can't be
            // sent, the preview fails at once as verifier unavailable.
            if (!gateway || !gateway_runtime::dispatch_gateway_frame(*gateway, selection.frame))
                return tpb::fail(tpb::CONNECTOR_VERIFIER_UNAVAILABLE);
            return tpb::request_template_control_cancellable(gateway.get(), "template.connector.acceptance.preview",
                { { "expectedPackageDigest", std::string(expected_digest) },
                    { "sourceFileRef", selection.selection.source_file_ref } });
        },
        .request = [gateway](std::string_view name, json params) {
            return tpb::request_template_control_cancellable(gateway.get(), name, std::move(params));
        },
    };
}

} // namespace

tpb::PackageServices live_package_services(Gateway gateway)
{
    // The closures below keep this by reference, so the file system object must outlive the
    // services returned.
    auto& fs = file_io::default_fs();
    tpb::PackageServices services;
    services.ensure_no_native_maintenance
        = [&fs](std::filesystem::path const& dir) { return tpb::ensure_no_native_maintenance(fs, dir); };
    services.ensure_no_authoring_transaction
        = [&fs](std::filesystem::path const& dir) { return tpb::ensure_no_authoring_transaction(fs, dir); };
    // The view is turned into an owned string, since the walk takes an optional string. No value
    // stays no value and does not become an empty string.
    services.check_skill_tree = [&fs](std::filesystem::path const& dir, std::optional<std::string_view> existing) {
        return tpb::validate_native_skill_tree_preserving(
            fs, dir, existing ? std::optional<std::string>(*existing) : std::optional<std::string>());
    };
    // The task is built once and kept in the closure, so repeated verifications share one task but
    // still prepare a selection of their own.
    services.verifiers.connector = [task = package_verify_task(gateway)](
                                       std::filesystem::path const& package, std::string_view digest) {
        return tpb::verify_native_connector(task, package, digest);
    };
    // The Gateway's skill check needs the document and the file list the
    // manifest validation has just read, so both validations hand the
    // native check those directly and the skill slot stays unasked.
    services.verifiers.validate_dependencies = [&fs, gateway](tpb::DependencyProofs const& proofs) {
        // The connector verifier comes from the proofs and not from the slot set above, so whoever
        // calls decides how connectors are proven. The existing skill digests are passed twice, to
        // the validation and to the native skill check, and both must see the same set.
        return tpb::validate_dependency_manifest_with_proofs(fs, proofs.manifest_bytes, proofs.files, proofs.root,
            proofs.connector_verifier, tpb::native_skill_check(fs, gateway.get(), proofs.existing_skill_digests),
            proofs.existing_skill_digests);
    };
    // The skill verifier handed in is left unnamed and unused. The native check takes its place,
    // and it gets a null pointer because a local directory brings no existing skill digests here.
    services.validate_local_dependencies = [&fs, gateway](std::filesystem::path const& dir,
                                               tpb::ConnectorVerifier const& connector, tpb::SkillVerifier const&) {
        return tpb::validate_local_dependencies(fs, dir, connector, tpb::native_skill_check(fs, gateway.get(), nullptr));
    };
    services.accept_connector_packages = [&fs, channel = consent_channel(gateway)](std::filesystem::path const& root, bool consent) {
        return tpb::accept_template_connector_packages_for(fs, channel, root, consent, std::nullopt);
    };
    return services;
}

// Here the connector check is given the Gateway pointer directly instead of a prepared task. The
// skill check receives a raw pointer too, and within this struct it is the connector closure that
// holds shared ownership of the Gateway state, so keep the members together.
tpb::recovery::InspectionServices live_inspection_services(std::shared_ptr<gateway_runtime::GatewayRuntimeState> gateway)
{
    auto& fs = file_io::default_fs();
    return {
        .connector = [gateway](std::filesystem::path const& package, std::string_view digest) {
            return tpb::verify_native_connector(gateway.get(), package, digest);
        },
        .skill = tpb::native_skill_check(fs, gateway.get(), nullptr),
        .verified_import_artifact_paths = [&fs](std::filesystem::path const& dir, std::string const& id, std::string const& instance) {
            return tpb::import_baseline::verified_import_artifact_paths(fs, dir, id, instance);
        },
    };
}

} // namespace app::template_package_services
