#include "template_package_broker/install/checked_replacement.h"

#include "base/string_utils.h"
#include "fs/crash_points.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/install_recovery.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/store_primitives.h"

#include <sys/stat.h>

namespace template_package_broker {

namespace {

std::string replacement_name_text(std::filesystem::path const& path)
{
    return string_utils::lossy_utf8(path.filename().native());
}

bool nothing_at(file_io::Fs& fs, std::filesystem::path const& path, bool follow)
{
    auto const st = follow ? fs.stat(path) : fs.lstat(path);
    return !st && st.error().code == file_io::NOT_FOUND;
}

// A journal that never reaches its own name half written: the temporary
// sibling is complete and synced before it is published, and publishing
// never replaces a journal that stands there.
Result<void> publish_install_journal(file_io::Fs& fs, std::filesystem::path const& journal_path, std::string const& text)
{
    auto const temp = journal_path.parent_path() / ("." + opaque_ref("write") + ".partial");
    if (auto written = import_transaction::write_new(fs, temp, text); !written) {
        (void)fs.unlink(temp);
        return written;
    }
    file_io::crash_point(file_io::crash_points::INSTALL_REPLACE_JOURNAL_TEMP_SYNCED);
    if (auto published = import_transaction::rename_no_replace(fs, temp, journal_path); !published) {
        (void)fs.unlink(temp);
        return fail(INSTALL_CONFLICT);
    }
    file_io::crash_point(file_io::crash_points::INSTALL_REPLACE_JOURNAL_PUBLISHED);
    return {};
}

Result<void> swap_directories(file_io::Fs& fs, std::filesystem::path const& parent, std::filesystem::path const& partial,
    std::filesystem::path const& target, std::filesystem::path const& backup, bool replacing, InstallBaseline const& baseline)
{
    // The journal durable before the old copy moves, on a file system that
    // could keep the move and lose the journal.
    TRY(sync_install_parent(fs, parent));
    if (replacing) {
        TRY(import_transaction::rename_no_replace(fs, target, backup));
        file_io::crash_point(file_io::crash_points::INSTALL_REPLACE_TARGET_MOVED);
        // Covered by the parent's next flush on every path; kept so each
        // rename of the swap is durable before the next step acts on it.
        TRY(sync_install_parent(fs, parent));
        TRY(recheck_install_baseline(fs, baseline, backup));
    }
    if (!nothing_at(fs, target, true))
        return fail(INSTALL_CONFLICT);
    TRY(import_transaction::rename_no_replace(fs, partial, target));
    file_io::crash_point(file_io::crash_points::INSTALL_REPLACE_PARTIAL_MOVED);
    return sync_install_parent(fs, parent);
}

} // namespace

Result<void> replace_checked_directory(file_io::Fs& fs, std::filesystem::path const& partial, std::filesystem::path const& target,
    std::filesystem::path const& backup, bool replacing, InstallBaseline const& baseline)
{
    auto const parent = target.parent_path();
    if (parent.empty() || partial.parent_path() != parent || backup.parent_path() != parent)
        return fail(PATH_INVALID);
    if (auto st = fs.stat(parent); !st || !S_ISDIR(st->st_mode))
        return fail(PATH_INVALID);
    InstallJournal const journal { 1, replacement_name_text(target), replacement_name_text(partial), replacement_name_text(backup),
        replacing };
    if (journal.partial.empty() || journal.backup.empty())
        return fail(PATH_INVALID);
    TRY(validate_install_journal(journal, target));
    auto const journal_path = TRY(install_journal_path(target));
    TRY(recheck_install_baseline(fs, baseline, target));
    if (!TRY(install_directory_exists(fs, partial)) || !nothing_at(fs, backup, false))
        return fail(INSTALL_CONFLICT);
    TRY(publish_install_journal(fs, journal_path, install_journal_text(journal)));
    // From here the journal is complete, so the recovery can always decide:
    // a failed parent flush too is cleaned up before it is answered.
    auto const swapped = swap_directories(fs, parent, partial, target, backup, replacing, baseline);
    TRY(recover_install_transaction(fs, target));
    return swapped;
}

} // namespace template_package_broker
