#pragma once

// The names an enterprise install uses beside its target in the templates
// root, the install journal that makes its renames recoverable, the proof of
// the tree it put in place, and three probes shared by the install, its
// recovery, the local copy inspection, maintenance, delete and authoring
// recovery. Journals hold names only, resolved against the journal's own
// directory. The probes look without following a final link and run on the
// caller's thread.

#include "fs/fs.h"
#include "template_package_broker/store/store_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker {

// A journal read back is at most this long.
inline constexpr std::uint64_t INSTALL_JOURNAL_MAX_BYTES = 4'096;

// ".<templateId>.<install ref>.partial", the new directory being assembled.
std::string install_partial_name(std::string_view template_id, std::string_view install_ref);
// ".<templateId>.<install ref>.backup", where the replaced directory goes.
std::string install_backup_name(std::string_view template_id, std::string_view install_ref);
// ".<templateId>.install-journal.json".
std::string install_journal_name(std::string_view template_id);

// The journal's compact text, keys in the order schema_version, target,
// partial, backup, replacing.
std::string install_journal_text(InstallJournal const& journal);

// The journal belongs to `target`: schema 1, the target's own name (a name
// that is not UTF-8 counts as empty), and partial and backup names built on
// one reference of 1 to 128 of [A-Za-z0-9_-]. INSTALL_CONFLICT.
[[nodiscard]] Result<void> validate_install_journal(InstallJournal const& journal, std::filesystem::path const& target);

// The journal at `path` for `target`: a regular file (a link refused) of at
// most 4,096 bytes that reads as an InstallJournal without unknown keys and
// is valid for the target. INSTALL_CONFLICT.
[[nodiscard]] Result<InstallJournal> read_install_journal_file(
    file_io::Fs& fs, std::filesystem::path const& path, std::filesystem::path const& target);

// The proof as the marker's "installProof" holds it: previousTreeDigest
// (null for a new install) then stagedTreeDigest.
nlohmann::json install_proof_value(InstallRecoveryProof const& proof);
// Both digests, where present, in the 71-byte "sha256:" form.
bool valid_install_proof(InstallRecoveryProof const& proof);

// The journal beside `target`, named after its last component. PATH_INVALID
// without a parent, or when that component is not UTF-8 or not a valid
// template directory id.
[[nodiscard]] Result<std::filesystem::path> install_journal_path(std::filesystem::path const& target);

// Whether nothing at all is at the journal path (a dangling link counts as
// present). A look that fails otherwise: MAINTENANCE_RECOVERY_REQUIRED; a
// bad path: install_journal_path's error.
[[nodiscard]] Result<bool> install_journal_absent(file_io::Fs& fs, std::filesystem::path const& target);

// True for a real directory, false when nothing is there; anything else (a
// file, a link to a directory) or a failed look: INSTALL_CONFLICT.
[[nodiscard]] Result<bool> install_directory_exists(file_io::Fs& fs, std::filesystem::path const& path);

} // namespace template_package_broker
