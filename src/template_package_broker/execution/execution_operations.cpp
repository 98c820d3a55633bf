/*
 * Runs one template operation described by a JSON frame and returns its JSON data or an error
 * text. execute() puts the request through gates in a fixed order: cancellation, identity,
 * template id, inspection record, tree digest. TRY returns at the first failure, so each step may
 * rely on those before it. Staging, verifying and preparing then continue in helpers that compare
 * identity again after the slow service calls, since the account can change meanwhile. Those
 * helpers call execution_cancel::finish() as their last step that can refuse, and failures before
 * it undo what was staged.
 */
#include "template_package_broker/execution/execution_operations.h"

#include "base/error.h"
#include "fs/crash_points.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/execution/prepared_cleanup.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

namespace template_package_broker::execution {

namespace {

using nlohmann::json;

// The result points into `object`, so it is usable only while that JSON value lives unchanged. A
// non-object, a missing key and a value of another type all give null, so callers refuse them with
// one test.
std::string const* execution_text_member(json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto const found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<std::string const*>() : nullptr;
}

// The fallback is static because a reference is returned; with it, every later member lookup
// simply finds nothing.
json const& execution_params(json const& frame)
{
    static json const none = json::object();
    auto const found = frame.find("params");
    return found != frame.end() && found->is_object() ? *found : none;
}

// Calling an empty std::function throws, so an unbound service becomes an error result before it
// is called.
template <class Service>
Result<void> execution_service_present(Service const& service)
{
    if (!service)
        return fail(STAGE_FAILED);
    return {};
}

// Measures the directory on disk again instead of relying on the inspection record, so edits made
// since then are noticed.
Result<void> unchanged_tree(file_io::Fs& fs, std::filesystem::path const& dir, std::string const& expected)
{
    if (TRY(installed_tree_digest(fs, dir)) != expected)
        return fail(INSTALL_CONFLICT);
    return {};
}

// A failing identity service passes on its own error; only a different identity gives
// IDENTITY_CHANGED.
Result<void> same_execution_identity(ExecutionServices const& services, Identity const& captured)
{
    if (TRY(services.identity()) != captured)
        return fail(IDENTITY_CHANGED);
    return {};
}

Result<json> stage_connector(ExecutionServices const& services, json const& params, std::string const& template_id,
    std::string const& expected, Identity const& identity)
{
    auto const* dependency_id = execution_text_member(params, "dependencyId");
    if (!dependency_id)
        return fail(PATH_INVALID);
    TRY(execution_service_present(services.stage_connector));
    auto data = TRY(services.stage_connector(template_id, *dependency_id, expected));
    // The staged reference exists from here on, so the outcome is held in a variable: leaving
    // through TRY would skip the withdrawal below. finish() is reached only if the identity still
    // matches.
    auto committed = same_execution_identity(services, identity);
    if (committed)
        committed = execution_cancel::finish();
    if (!committed) {
        // The Gateway must not resolve a reference of a request that failed.
        if (auto const* reference = execution_text_member(data, "sourceFileRef"); reference && services.unregister_source_ref)
            services.unregister_source_ref(*reference);
        return std::unexpected(std::move(committed.error()));
    }
    return data;
}

Result<json> prepare_locally(ExecutionServices const& services, bool verify_only, json const& params,
    std::string const& template_id, std::filesystem::path const& dir, std::string const& expected,
    Identity const& identity)
{
    TRY(execution_service_present(services.prepare_local));
    // Created before anything is staged, so every return below passes through its destructor.
    PreparedCleanup cleanup(services.fs, services.state, services.data_dir);
    auto const staged = TRY(services.prepare_local(template_id));
    cleanup.add_ref(staged.managed_package_ref);
    TRY(execution_cancel::check());
    TRY(unchanged_tree(services.fs, dir, expected));
    TRY(same_execution_identity(services, identity));
    // Returns without keep(), so the staged package is dropped after a successful verify too.
    if (verify_only) {
        TRY(execution_cancel::finish());
        return json { { "verified", true } };
    }

    // The id becomes a path component below, so it is validated first: ".." or "a/b" would lead
    // away from a single directory inside the snapshots area.
    auto const* snapshot_id = execution_text_member(params, "snapshotId");
    if (!snapshot_id || !valid_snapshot_id(*snapshot_id))
        return fail(PATH_INVALID);
    if (!services.data_dir)
        return fail(STAGE_FAILED);
    auto const snapshot_dir = *services.data_dir / SNAPSHOTS_AREA / *snapshot_id;
    // Every prepare makes a new snapshot; another request's stays its own.
    if (services.fs.lstat(snapshot_dir))
        return fail(INSTALL_CONFLICT);
    // Must follow the lstat test. Set earlier, a conflict would make the cleanup delete the
    // snapshot that an earlier request owns.
    cleanup.set_directory(snapshot_dir);
    TRY(execution_service_present(services.copy_snapshot));
    // Optional: a missing or non-text version is passed on as none and does not fail the request.
    auto const* version = execution_text_member(params, "templateVersion");
    auto const snapshot = TRY(services.copy_snapshot({ staged.managed_package_ref, *snapshot_id, template_id,
        version ? std::optional<std::string>(*version) : std::nullopt }));
    cleanup.add_ref(snapshot.managed_package_ref);
    file_io::crash_point(file_io::crash_points::EXECUTION_SNAPSHOT_COPIED);
    // Repeats the checks made before the copy, because the account or the tree can change while it
    // runs.
    TRY(execution_cancel::check());
    TRY(same_execution_identity(services, identity));
    TRY(unchanged_tree(services.fs, dir, expected));
    // Built before finish(), so no early return lies between finish() and keep().
    json answer = json(managed_package_json(snapshot));
    TRY(execution_cancel::finish());
    cleanup.keep();
    return answer;
}

} // namespace

Result<json> execute(ExecutionServices const& services, json const& frame)
{
    TRY(execution_cancel::check());
    TRY(execution_service_present(services.identity));
    auto const identity = TRY(services.identity());
    auto const* profile = execution_text_member(frame, "profileId");
    auto const* company = execution_text_member(frame, "companyId");
    // Missing or non-text ids count as a mismatch, so they also end in IDENTITY_CHANGED.
    if (!profile || !company || *profile != identity.cloudExternalUserId || *company != identity.cloudCompanyId)
        return fail(IDENTITY_CHANGED);
    auto const* named = execution_text_member(frame, "operation");
    std::string const operation = named ? *named : std::string();
    if (operation == "capabilities")
        return json { { "templatePackageFormats", { 1, 2 } } };

    auto const& params = execution_params(frame);
    auto const* template_id = execution_text_member(params, "templateId");
    // Validated before it is joined to the root as a directory name.
    if (!template_id || !valid_template_directory_id(*template_id))
        return fail(PATH_INVALID);
    TRY(execution_service_present(services.template_root));
    TRY(execution_service_present(services.inspect));
    auto const root = TRY(services.template_root());
    auto const dir = root / *template_id;
    auto record = TRY(services.inspect(root, *template_id, identity.cloudExternalUserId, identity.cloudCompanyId));
    if (!record)
        return fail(REF_INVALID);
    TRY(execution_cancel::check());
    auto const* state = execution_text_member(*record, "state");
    if (!state || *state != "complete")
        return fail(MANIFEST_INVALID);
    TRY(same_execution_identity(services, identity));
    if (operation == "inspect")
        return std::move(*record);

    auto const* expected = execution_text_member(params, "expectedTreeDigest");
    auto const* tree = execution_text_member(*record, "treeDigest");
    // The digest the caller expects must equal the inspected one. The prepare path later measures
    // the disk against this same value.
    if (!expected || !tree || *expected != *tree)
        return fail(INSTALL_CONFLICT);
    if (operation == "stage-connector")
        return stage_connector(services, params, *template_id, *expected, identity);
    // Unknown names are refused here, before anything is staged.
    if (operation != "verify" && operation != "prepare")
        return fail(PATH_INVALID);
    return prepare_locally(services, operation == "verify", params, *template_id, dir, *expected, identity);
}

} // namespace template_package_broker::execution
