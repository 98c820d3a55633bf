#pragma once

// The commit of an import, as the page's commit and retry commands run it:
// the copied archive checked against its recorded digest, verified and
// extracted (or staged as a legacy package) into the operation's
// verification area, inspected and owned, its connector packages accepted
// with the user's consent, then handed to the journal commit. The page
// hears the phases on the way. Runs on one blocking-pool thread from start
// to end, holding the operation's preparation lock throughout; the journal
// lock is taken by each journal step alone, never across a Gateway wait.
// A failure is recorded in the journal only while the identity of the
// moment is still the one the commit started under.

#include "fs/fs.h"
#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/package/package_services.h"
#include "template_package_broker/store/import_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace template_package_broker::import_commands {

inline constexpr std::string_view PROGRESS_EVENT = "template-import-progress";
inline constexpr std::string_view PHASE_CHECKING = "checking";
inline constexpr std::string_view PHASE_AWAITING_CONFIRMATION = "awaiting_confirmation";
inline constexpr std::string_view PHASE_SAVING = "saving";
inline constexpr std::string_view PHASE_COMPLETED = "completed";

// What the commit asks of the application: the package verifiers and the
// connector consent, the page's windows, and the connector check it
// schedules once the template is in the store.
struct CommitServices {
    PackageServices const& package;
    connector_checks::EventSink events;
    connector_checks::Enqueue connector_check;
};

// {"operationId","phase"} to every window; a failure to send is dropped.
void phase(connector_checks::EventSink const& events, std::string_view operation_id, std::string_view phase_name);

// The stored receipt again, without a phase, when the import committed
// before; CANCELLED for a cancelled operation; "template.package.digest_mismatch"
// for an archive changed since the begin; otherwise the errors of the steps
// unchanged.
[[nodiscard]] Result<import_transaction::ImportReceipt> commit(
    file_io::Fs& fs, CommitServices const& services, std::string_view operation_id);

} // namespace template_package_broker::import_commands
