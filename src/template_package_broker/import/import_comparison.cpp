/*
 * Compares an imported template with its baseline without a lock. The tree digest and the guards
 * are taken before and after the comparison, the identity is confirmed at the end, and the result
 * is returned only if nothing moved in between.
 */
#include "template_package_broker/import/import_comparison.h"

#include "template_package_broker/import/import_commands.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/import_records.h"
#include "template_package_broker/store/template_ids.h"

namespace template_package_broker::import_baseline {

namespace {

constexpr std::uint64_t COMPARED_RECEIPT_CAP = 65'536;

Result<void> guarded(ContentGuards const& guards, std::filesystem::path const& dir)
{
    // The first refusal is returned and the second guard is then not asked.
    TRY(run_service(guards.ensure_no_authoring_transaction, dir));
    return run_service(guards.ensure_no_native_maintenance, dir);
}

} // namespace

Result<BaselineComparison> compare_import_with_hook(
    file_io::Fs& fs, ContentGuards const& guards, std::string_view template_id, std::function<void()> const& between)
{
    auto const ctx = TRY(import_commands::context());
    if (!valid_template_directory_id(template_id))
        return fail(PATH_INVALID);
    auto const dir = ctx.root / std::string(template_id);
    TRY(guarded(guards, dir));
    auto const bytes = TRY(import_transaction::read_regular(fs, dir / std::string(RECEIPT_FILE_NAME), COMPARED_RECEIPT_CAP));
    auto const receipt = import_transaction::read_import_receipt(bytes);
    // A receipt copied in from another template would bring a foreign baseline, so it must name
    // the directory it lies in.
    if (!receipt || receipt->template_id != template_id)
        return fail(MANIFEST_INVALID);
    // Taken before the comparison reads the content, so a change made while it reads shows in the
    // second digest.
    auto const before = TRY(portable_tree_digest(fs, dir));
    auto comparison = TRY(compare_baseline(fs, dir, receipt->template_instance_id, receipt->baseline_digest));
    if (between)
        between();
    TRY(import_commands::assert_current(ctx.root, ctx.identity));
    // An authoring transaction or a maintenance may have begun since the first round.
    TRY(guarded(guards, dir));
    if (TRY(portable_tree_digest(fs, dir)) != before)
        return fail(INSTALL_CONFLICT);
    return comparison;
}

Result<BaselineComparison> compare_import(file_io::Fs& fs, ContentGuards const& guards, std::string_view template_id)
{
    return compare_import_with_hook(fs, guards, template_id, nullptr);
}

} // namespace template_package_broker::import_baseline
