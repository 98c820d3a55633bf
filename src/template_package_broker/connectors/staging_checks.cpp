/*
 * Compares the state captured when a connector staging began with the state now, and formats and
 * logs its progress. Each guard runs its checks one after the other, and TRY returns the first
 * error, so later checks do not run after a failure. Nothing is cached between calls: the root,
 * the identity and the files are looked up anew each time.
 */
#include "template_package_broker/connectors/staging_checks.h"

#include "logging/log.h"
#include "template_package_broker/connectors/connector_staging.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/connectors/prepared_identity.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/recovery/tree_digest.h"

namespace template_package_broker {

namespace {

Result<void> same_root(std::filesystem::path const& root)
{
    // Compares the paths as written, without resolving links. A root that cannot be determined
    // passes on its own error instead of IDENTITY_CHANGED.
    if (TRY(current_template_root()) != root)
        return fail(IDENTITY_CHANGED);
    return {};
}

} // namespace

Result<void> staging_guard(file_io::Fs& fs, StagingPrepared const& prepared, SourceStillCurrent const& source)
{
    TRY(execution_cancel::check());
    TRY(same_root(prepared.root));
    if (TRY(mcp_editable_config::current_template_maintenance_identity()) != prepared.identity)
        return fail(IDENTITY_CHANGED);
    TRY(assert_connector_configuration_snapshot(fs, prepared.template_dir, prepared.instance_id, prepared.manifest_bytes));
    // An empty function means there is no captured source to compare.
    if (source)
        TRY(source());
    // The tree is hashed only when a digest was captured, because && stops at the empty optional.
    if (prepared.expected_tree_digest
        && TRY(installed_tree_digest(fs, prepared.template_dir)) != *prepared.expected_tree_digest)
        return fail(INSTALL_CONFLICT);
    return {};
}

Result<void> prepared_identity_guard(
    std::filesystem::path const& root, mcp_editable_config::TemplateMaintenanceIdentity const& identity)
{
    TRY(execution_cancel::check());
    TRY(same_root(root));
    return check_prepared_install_identity(identity);
}

std::string staging_progress_message(std::string_view operation, std::chrono::steady_clock::time_point started,
    std::string_view phase, std::chrono::steady_clock::time_point now)
{
    // A clock reading at or before the start gives 0 instead of a negative number; fractions are
    // dropped, so 2,500,900 microseconds become 2500.
    auto const elapsed = now > started ? std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count() : 0;
    return "operation=" + std::string(operation) + " phase=" + std::string(phase) + " elapsedMs=" + std::to_string(elapsed);
}

void log_staging_progress(std::string_view operation, std::chrono::steady_clock::time_point started,
    std::string_view phase, SteadyNow const& now)
{
    logging::log_with_level(logging::NativeLevel::Info, "template-connector", "template.connector.prepare",
        staging_progress_message(operation, started, phase, now ? now() : std::chrono::steady_clock::now()));
}

} // namespace template_package_broker
