#pragma once

// Bringing a templates root back to a consistent state after an install
// that stopped somewhere in its renames, by the journal it left beside the
// target, and choosing afterwards, by the proof in the maintenance marker,
// whether the new tree or the old one is in place. No lock is taken here:
// callers hold the install lock or the maintenance reservation.

#include "fs/fs.h"
#include "template_package_broker/store/store_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <filesystem>
#include <string>

namespace template_package_broker {

// Success once no journal is left for `target` and the directories it named
// are consistent. A rollback renames the backup back without replacing
// anything that appeared at the target meanwhile; the backup is never
// removed; a failed recovery keeps the journal. INSTALL_CONFLICT,
// PATH_INVALID, STAGE_FAILED.
[[nodiscard]] Result<void> recover_install_transaction(file_io::Fs& fs, std::filesystem::path const& target);

// "settled" when the staged tree is at the target, "active" when the
// previous one is (or, for a new install, nothing is);
// MAINTENANCE_RECOVERY_REQUIRED otherwise or for a malformed proof.
[[nodiscard]] Result<std::string> recover_proven_install(
    file_io::Fs& fs, std::filesystem::path const& target, InstallRecoveryProof const& proof);

} // namespace template_package_broker
