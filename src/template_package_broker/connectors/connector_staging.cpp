/*
 * Turns one connector dependency of an installed template into a source reference that the Gateway
 * can use. stage_connector_dependency records the root, identity, manifest bytes and instance id
 * in a StagingPrepared, then runs staging_guard against that record after the copy, after the
 * acceptance and after the dispatch. A local pointer owns the private copy until keep_until takes
 * it, so an earlier return drops it. gateway_staging_services ties these steps to the running
 * application, where hold_staged_copy ends the copy's life once the reference has expired.
 */
#include "template_package_broker/connectors/connector_staging.h"

#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/file_selection_broker/ref_registries.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "fs/regular_file.h"
#include "gateway/runtime/command_queue.h"
#include "logging/log.h"
#include "runtime/thread_pool.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/store/broker_state.h"
#include "template_package_broker/connectors/connector_gateway.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/connectors/dependency_validation.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/connectors/staging_checks.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace template_package_broker {

using nlohmann::json;

namespace {

// The staging's own reading follows links (the page may keep its templates
// behind one); the rechecks do not. Both open without waiting and read at
// most one byte past the cap from the descriptor they checked.
Result<std::string> read_dependency_manifest_bytes(
    file_io::Fs& fs, std::filesystem::path const& path, file_io::FinalLink final_link)
{
    auto bytes = file_io::read_regular(fs, path, DEPENDENCY_MANIFEST_MAX_BYTES, final_link);
    // The reader's own error is dropped: whatever made the read fail, the caller sees
    // MANIFEST_INVALID.
    if (!bytes)
        return fail(MANIFEST_INVALID);
    return std::move(*bytes);
}

Result<std::string> read_staging_manifest(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto bytes = TRY(read_dependency_manifest_bytes(fs, path, file_io::FinalLink::Follow));
    // Parsed only to reject a malformed manifest. The raw bytes are returned because the recheck
    // compares bytes, so the caller parses them a second time.
    if (!read_dependency_manifest(bytes))
        return fail(MANIFEST_INVALID);
    return bytes;
}

} // namespace

Result<void> assert_connector_configuration_snapshot(file_io::Fs& fs, std::filesystem::path const& template_dir,
    std::string_view expected_instance_id, std::string_view expected_manifest_bytes)
{
    TRY(ensure_no_authoring_transaction(fs, template_dir));
    std::filesystem::path const path = template_dir / "template-dependencies.json";
    auto const bytes = TRY(read_dependency_manifest_bytes(fs, path, file_io::FinalLink::Refuse));
    // Bytes are compared, not parsed manifests, so the same dependencies saved with another
    // indentation count as a change. A failed read of the instance id returns its own error
    // instead of INSTALL_CONFLICT.
    if (TRY(native_instance_id(fs, template_dir)) != expected_instance_id || bytes != expected_manifest_bytes)
        return fail(INSTALL_CONFLICT);
    return {};
}

Result<nlohmann::ordered_json> stage_connector_dependency(StagingServices const& services, TemplatePackageBrokerState& state,
    std::string_view template_id, std::string_view dependency_id, bool consent,
    std::optional<std::string> expected_tree_digest)
{
    // Both ids become parts of paths below, so they are checked before anything is read. A
    // dependency id has 1 to 128 characters: "dep/connector" fails on the slash, and 129 letters
    // fail on the length.
    if (!valid_template_directory_id(template_id) || dependency_id.empty() || dependency_id.size() > 128
        || !std::all_of(dependency_id.begin(), dependency_id.end(), [](unsigned char c) {
               // The parameter is unsigned char because std::isalnum has undefined behaviour for a
               // negative char value.
               return std::isalnum(c) != 0 || c == '_' || c == '-';
           }))
        return fail(PATH_INVALID);
    StagingPrepared prepared;
    prepared.root = TRY(current_template_root());
    prepared.identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    prepared.template_dir = prepared.root / std::string(template_id);
    prepared.expected_tree_digest = std::move(expected_tree_digest);
    std::string const operation = opaque_ref("connector-config");
    auto const started = services.steady_now ? services.steady_now() : std::chrono::steady_clock::now();
    auto const progress = [&](std::string_view phase) { log_staging_progress(operation, started, phase, services.steady_now); };
    progress("start");

    prepared.manifest_bytes
        = TRY(read_staging_manifest(services.fs, prepared.template_dir / "template-dependencies.json"));
    // Dereferenced below without a check, since read_staging_manifest has already parsed these
    // same bytes. entry points into manifest, so manifest has to stay alive as long as entry is
    // used.
    auto const manifest = read_dependency_manifest(prepared.manifest_bytes);
    auto const entry = std::find_if(manifest->dependencies.begin(), manifest->dependencies.end(),
        [&](auto const& candidate) { return candidate.id == dependency_id && candidate.kind == "connector"; });
    // An unknown id, an entry of another kind and a connector without a package digest all end in
    // the same code.
    if (entry == manifest->dependencies.end() || !entry->package_digest)
        return fail(MANIFEST_INVALID);
    prepared.instance_id = TRY(native_instance_id(services.fs, prepared.template_dir));
    auto const work_root = TRY(Result<std::filesystem::path>(services.work_root));

    // The identity guard captures prepared by reference, so prepared must outlive every use of
    // this context.
    connector_preview::SnapshotContext const context { services.fs, services.open_operations, services.verifier,
        [&prepared] { return prepared_identity_guard(prepared.root, prepared.identity); }, work_root, services.now };
    // From here on every failure drops the source, and with it the copy.
    auto source = TRY(connector_preview::prepare_configuration(context, state.connector_preview_mutex,
        state.connector_preview, prepared.template_dir, dependency_id, prepared.identity));
    auto const source_current = [&source] { return source->assert_current(); };
    progress("snapshot_verified");
    TRY(staging_guard(services.fs, prepared, source_current));

    TRY(accept_template_connector_packages_for(
        services.fs, services.acceptance, source->directory, consent, dependency_id));
    progress("acceptance_complete");
    // A change made while the acceptance ran is caught here, before a reference exists, so there
    // is nothing to unregister yet.
    TRY(staging_guard(services.fs, prepared, source_current));

    auto const description = TRY(read_connector_description::read(services.fs, source->directory, dependency_id));
    // The package path lies in the copy, not in the template, so a later edit of the template does
    // not reach the file behind the reference.
    auto prepared_selection = file_selection_broker::prepare_connector_package_selection(
        source->directory / "dependencies" / std::string(dependency_id) / "package.orvex-connector", services.now());
    if (!prepared_selection)
        return fail(prepared_selection.error());
    auto const& selection = prepared_selection->selection;
    auto& registry = file_selection_broker::issued_source_ref_registry::REGISTRY;
    // Registered before the frame that names it is queued, so the reference is known by the time
    // the Gateway acts on it. A returned value is the refusal. From here on, each failing path has
    // to unregister the reference itself, as dropping the source removes only the copy.
    if (auto refused = registry.register_ref(selection.source_file_ref, prepared_selection->expires_at, services.now()))
        return fail(*refused);
    if (!services.dispatch(prepared_selection->frame)) {
        registry.unregister(selection.source_file_ref);
        return fail(SOURCE_REF_DISPATCH_FAILED);
    }
    // Not a TRY, because the reference must be unregistered before returning. The frame is already
    // queued and is not called back; the reference and the copy behind it are withdrawn instead.
    if (auto recheck = staging_guard(services.fs, prepared, source_current); !recheck) {
        registry.unregister(selection.source_file_ref);
        return fail(recheck.error());
    }

    nlohmann::ordered_json answer;
    answer["sourceFileRef"] = selection.source_file_ref;
    answer["fileName"] = selection.file_name;
    answer["byteSize"] = selection.byte_size;
    if (description)
        answer["templateDescription"] = *description;
    answer["preparationId"] = operation;
    progress("source_ref_ready");
    // source is empty after this move, and source_current dereferences it, so no guard may run
    // below this line.
    services.keep_until(std::move(source), prepared_selection->expires_at);
    return answer;
}

namespace {

ReleaseClock const& wall_release_clock()
{
    static ReleaseClock const clock {
        [] { return file_selection_broker::current_epoch_ms(); },
        [](std::uint64_t until_ms) {
            // The time is read again after each sleep, since the wall clock may be set back
            // meanwhile. With 2000 now and 5000 as the target it sleeps 3000 ms, then checks
            // again. The subtraction cannot wrap because the loop body runs only while now <
            // until_ms.
            for (std::uint64_t now = file_selection_broker::current_epoch_ms(); now < until_ms;
                now = file_selection_broker::current_epoch_ms())
                std::this_thread::sleep_for(std::chrono::milliseconds(until_ms - now));
        },
    };
    return clock;
}

} // namespace

void hold_staged_copy(connector_preview::ConfigurationSource& source, std::uint64_t expires_at, ReleaseClock const& clock)
{
    // Saturates instead of wrapping: an expiry of 5000 gives 6000, while UINT64_MAX - 10 leaves no
    // room for the grace of 1000 and gives UINT64_MAX.
    std::uint64_t const until
        = expires_at > UINT64_MAX - STAGED_COPY_GRACE_MS ? UINT64_MAX : expires_at + STAGED_COPY_GRACE_MS;
    clock.wait_until(until);
    source.release();
}

Result<StagingServices> gateway_staging_services(gateway_runtime::GatewayRuntimeState* gateway)
{
    // The lambdas keep the raw gateway pointer, so a non-null gateway must outlive these services.
    // With a null one the dispatch answers false, which the staging reports as
    // SOURCE_REF_DISPATCH_FAILED.
    return StagingServices {
        file_io::default_fs(),
        connector_preview::open_operations_check(),
        [gateway](std::filesystem::path const& package, std::string_view digest) {
            return verify_native_connector(gateway, package, digest);
        },
        gateway_acceptance_channel(gateway),
        [gateway](json const& frame) {
            return gateway != nullptr && static_cast<bool>(gateway_runtime::dispatch_gateway_frame(*gateway, frame));
        },
        [] { return file_selection_broker::current_epoch_ms(); },
        [](std::unique_ptr<connector_preview::ConfigurationSource> source, std::uint64_t expires_at) {
            // The thread only sleeps; the pool would keep it at exit.
            (void)runtime::spawn_long_lived("connector-staged-copy",
                [source = std::shared_ptr<connector_preview::ConfigurationSource>(std::move(source)), expires_at] {
                    // The shared_ptr capture owns the source for the whole wait and, unlike a
                    // unique_ptr, leaves the lambda copyable.
                    hold_staged_copy(*source, expires_at, wall_release_clock());
                });
        },
        connector_preview::work_root(),
    };
}

} // namespace template_package_broker
