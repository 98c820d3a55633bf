#pragma once

// The native copy of the cloud identity the page signed in with. It changes
// only through a transition that brackets the Gateway's acceptance of the new
// configuration: begin, then confirm or abort with an equal snapshot. While a
// transition is open, or after one was aborted, every reader refuses, so
// identity-dependent work stops until a commit succeeds. Nothing is persisted.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mcp_editable_config {

// Texts are trimmed; equal when all four fields are, byte for byte.
struct CloudIdentitySnapshot {
    std::uint64_t cloudIdentityRevision = 0; // at least 1
    std::string cloudAuthPhase;              // not empty
    std::string cloudExternalUserId;
    std::string cloudCompanyId;

    bool operator==(CloudIdentitySnapshot const&) const = default;
};

// The identity template work runs under; a change of any field is a change
// of identity.
struct TemplateMaintenanceIdentity {
    std::string cloudExternalUserId;
    std::string cloudCompanyId;
    std::uint64_t cloudIdentityRevision = 0;

    bool operator==(TemplateMaintenanceIdentity const&) const = default;
};

// The holder's three slots; pending and aborted are never both filled.
struct CloudIdentitySlots {
    std::optional<CloudIdentitySnapshot> committed;
    std::optional<CloudIdentitySnapshot> pending;
    std::optional<CloudIdentitySnapshot> aborted;

    bool operator==(CloudIdentitySlots const&) const = default;
};

inline constexpr std::string_view AUTHENTICATED_PHASE = "authenticated";
inline constexpr std::string_view NOT_READY_FOR_MCP_EDITING = "Current identity is not ready for MCP configuration editing.";
inline constexpr std::string_view NOT_READY_FOR_TEMPLATE_MAINTENANCE = "Current identity is not ready for template maintenance.";
inline constexpr std::string_view SNAPSHOT_LOCK_UNAVAILABLE = "cloud identity snapshot lock is unavailable";

// Reads the snapshot's four keys from the page's configuration object, in
// order, answering the first failure; other keys are ignored.
std::expected<CloudIdentitySnapshot, std::string> parse_cloud_identity_snapshot(nlohmann::json const& config);

// The key's string value trimmed of Unicode white space, else "<key> must be
// a string".
std::expected<std::string, std::string> required_string(nlohmann::json const& config, std::string_view key);

// The transitions over plain slots. A failure leaves the slots unchanged.
std::expected<void, std::string> begin_transition(CloudIdentitySlots& slots, CloudIdentitySnapshot snapshot);
std::expected<void, std::string> confirm_transition(CloudIdentitySlots& slots, CloudIdentitySnapshot const& snapshot);
std::expected<void, std::string> abort_transition(CloudIdentitySlots& slots, CloudIdentitySnapshot const& snapshot);
// The committed snapshot while nothing is pending or aborted.
std::expected<CloudIdentitySnapshot, std::string> ready_snapshot(CloudIdentitySlots const& slots);

// Slots behind one lock, held for one comparison and move or one copy.
// Thread-safe. An operation that unwinds while holding the lock leaves the
// holder broken: every later operation fails with SNAPSHOT_LOCK_UNAVAILABLE.
class CloudIdentitySnapshotHolder {
public:
    std::expected<void, std::string> begin(CloudIdentitySnapshot snapshot);
    std::expected<void, std::string> confirm(CloudIdentitySnapshot const& snapshot);
    std::expected<void, std::string> abort(CloudIdentitySnapshot const& snapshot);
    std::expected<CloudIdentitySnapshot, std::string> current() const;

private:
    mutable std::mutex m_lock;
    mutable bool m_broken = false; // guarded by m_lock
    CloudIdentitySlots m_slots;    // guarded by m_lock
};

// The operations of the process-wide holder, created empty on first use and
// never destroyed.
std::expected<void, std::string> begin_cloud_identity_transition(CloudIdentitySnapshot snapshot);
std::expected<void, std::string> confirm_cloud_identity_transition(CloudIdentitySnapshot const& snapshot);
std::expected<void, std::string> abort_cloud_identity_transition(CloudIdentitySnapshot const& snapshot);
// A copy of the committed snapshot, else NOT_READY_FOR_MCP_EDITING.
std::expected<CloudIdentitySnapshot, std::string> current_cloud_identity_snapshot();
// The committed identity while its phase is exactly "authenticated", else
// NOT_READY_FOR_TEMPLATE_MAINTENANCE; the snapshot's own failure unchanged.
std::expected<TemplateMaintenanceIdentity, std::string> current_template_maintenance_identity();

} // namespace mcp_editable_config
