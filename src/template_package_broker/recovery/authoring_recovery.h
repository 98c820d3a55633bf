#pragma once

// An authoring transaction of the Gateway core leaves
// ".template-authoring-transaction.json" in the template directory while it
// runs. Native operations refuse such a directory; the recover command works
// out which template instance the transaction belongs to and asks the
// Gateway core to recover it. Nothing here writes.

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace template_package_broker {

inline constexpr std::string_view AUTHORING_TRANSACTION_NAME = ".template-authoring-transaction.json";
inline constexpr std::string_view AUTHORING_BACKUP_PREFIX = ".template-authoring-backup-";
inline constexpr std::uint64_t AUTHORING_TRANSACTION_MAX_BYTES = 1'048'576;

// Anything at the transaction file's name (a link, a directory), or a look
// that fails other than by absence: AUTHORING_RECOVERY_REQUIRED.
[[nodiscard]] Result<void> ensure_no_authoring_transaction(file_io::Fs& fs, std::filesystem::path const& template_dir);

// ".template-authoring-backup-" and 1 to 128 of [A-Za-z0-9_-].
bool valid_authoring_backup_name(std::string_view name);

// The instance the open transaction belongs to: the template's own, or,
// with its files moved away, the backup directory's. Every binding must
// name it. AUTHORING_RECOVERY_REQUIRED, INSTALL_CONFLICT,
// MAINTENANCE_RECOVERY_REQUIRED.
[[nodiscard]] Result<std::string> authoring_recovery_instance(file_io::Fs& fs, std::filesystem::path const& template_dir);

// The body of "template_package_broker_recover_authoring": nothing once the
// Gateway core confirmed the recovery for the same identity and root.
[[nodiscard]] Result<void> recover_authoring(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* gateway,
    std::string_view template_id, std::string_view existing_file_path);

} // namespace template_package_broker
