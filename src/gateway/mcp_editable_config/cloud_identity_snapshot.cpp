/*
 * Turns configuration JSON into a checked snapshot and moves snapshots between three slots with
 * plain functions that know nothing of locks. Each holder method wraps one of them in the same
 * steps: take the mutex, refuse if the holder is broken, then arm a guard that marks it broken if
 * the call throws. The free functions at the end forward to one shared holder, and the template
 * check narrows its answer by phase. Refusals travel as texts in std::expected, so a refused
 * transition does not break the holder.
 */
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"

#include "base/string_utils.h"

#include <exception>
#include <utility>

namespace mcp_editable_config {

namespace {

constexpr std::string_view REVISION_NOT_POSITIVE = "cloudIdentityRevision must be a positive integer";
constexpr std::string_view PHASE_REQUIRED = "cloudAuthPhase is required";
constexpr std::string_view TRANSITION_STALE = "cloud identity transition is stale";
constexpr std::string_view CONFIRMATION_MISMATCH = "cloud identity transition confirmation does not match";
constexpr std::string_view ABORT_MISMATCH = "cloud identity transition abort does not match";

// Copies the text so the error owns it, and returns a bare std::unexpected, which converts to each
// of the result types used here.
std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// The JSON library stores a parsed non-negative integer as unsigned but one built from a C++ int
// as signed, so both forms are handled. On a value that is not an object, find gives end(), which
// ends in the same failure as a missing key.
std::expected<std::uint64_t, std::string> positive_revision(nlohmann::json const& config)
{
    auto const value = config.find("cloudIdentityRevision");
    // Floating-point forms such as 5.0 are refused along with fractions.
    if (value == config.end() || !value->is_number_integer())
        return failure(REVISION_NOT_POSITIVE);
    // Unsigned values also count as integers, so they must be taken first: read as signed,
    // 18446744073709551615 would become -1 and be refused.
    if (value->is_number_unsigned()) {
        auto const revision = value->get<std::uint64_t>();
        if (revision == 0)
            return failure(REVISION_NOT_POSITIVE);
        return revision;
    }
    auto const revision = value->get<std::int64_t>();
    if (revision <= 0)
        return failure(REVISION_NOT_POSITIVE);
    return static_cast<std::uint64_t>(revision);
}

// Sets the holder broken when the operation under its lock unwinds, as a
// poisoned lock would be.
class BreakOnUnwind {
public:
    explicit BreakOnUnwind(bool& broken)
        : m_broken(broken)
    {
    }
    ~BreakOnUnwind()
    {
        // Comparing with the count at construction, not with zero, keeps the holder usable from a
        // destructor that runs during some other unwinding: 1 before and 1 after is no failure
        // here, 1 before and 2 after is.
        if (std::uncaught_exceptions() > m_exceptions)
            m_broken = true;
    }

private:
    bool& m_broken;
    int m_exceptions = std::uncaught_exceptions();
};

CloudIdentitySnapshotHolder& process_holder()
{
    // Allocated and left alive on purpose, so threads or static destructors still running at
    // process exit can use it. The language makes the first initialisation thread-safe.
    static auto* const CLOUD_IDENTITY_SNAPSHOT = new CloudIdentitySnapshotHolder();
    return *CLOUD_IDENTITY_SNAPSHOT;
}

} // namespace

// Text that is empty after trimming still succeeds; a caller that needs content has to check for
// it.
std::expected<std::string, std::string> required_string(nlohmann::json const& config, std::string_view key)
{
    auto const value = config.find(std::string(key));
    if (value == config.end() || !value->is_string())
        return failure(std::string(key) + " must be a string");
    return std::string(string_utils::trim(value->get_ref<std::string const&>()));
}

std::expected<CloudIdentitySnapshot, std::string> parse_cloud_identity_snapshot(nlohmann::json const& config)
{
    CloudIdentitySnapshot snapshot;
    auto revision = positive_revision(config);
    if (!revision)
        return std::unexpected(std::move(revision).error());
    snapshot.cloudIdentityRevision = *revision;

    auto phase = required_string(config, "cloudAuthPhase");
    if (!phase)
        return std::unexpected(std::move(phase).error());
    // The phase alone must have content. Blank user and company ids pass and are stored as empty
    // strings.
    if (phase->empty())
        return failure(PHASE_REQUIRED);
    snapshot.cloudAuthPhase = std::move(*phase);

    auto user = required_string(config, "cloudExternalUserId");
    if (!user)
        return std::unexpected(std::move(user).error());
    snapshot.cloudExternalUserId = std::move(*user);

    auto company = required_string(config, "cloudCompanyId");
    if (!company)
        return std::unexpected(std::move(company).error());
    snapshot.cloudCompanyId = std::move(*company);
    return snapshot;
}

std::expected<void, std::string> begin_transition(CloudIdentitySlots& slots, CloudIdentitySnapshot snapshot)
{
    if (slots.pending) {
        // Equality is tested before the revisions, because an equal snapshot has an equal revision
        // and would otherwise be refused as stale. This makes a repeated begin harmless.
        if (*slots.pending == snapshot)
            return {};
        if (slots.pending->cloudIdentityRevision >= snapshot.cloudIdentityRevision)
            return failure(TRANSITION_STALE);
    }
    // An aborted snapshot replaces the committed one as the lower bound. With 3 committed and 7
    // aborted, 6 is refused although it is above 3, while 7 and 8 are accepted.
    if (slots.aborted) {
        // An equal revision may retry the aborted transition.
        if (snapshot.cloudIdentityRevision < slots.aborted->cloudIdentityRevision)
            return failure(TRANSITION_STALE);
    } else if (slots.committed) {
        // Success here means nothing was opened, so it must not hide a pending change: with 9
        // committed and 8 pending, beginning 9 falls through to the next check and is stale.
        if (*slots.committed == snapshot && !slots.pending)
            return {};
        if (snapshot.cloudIdentityRevision <= slots.committed->cloudIdentityRevision)
            return failure(TRANSITION_STALE);
    }
    // Reached after every check has passed, so a refusal touches no slot. A lower pending snapshot
    // is overwritten, and clearing aborted keeps the two from being filled together.
    slots.pending = std::move(snapshot);
    slots.aborted.reset();
    return {};
}

std::expected<void, std::string> confirm_transition(CloudIdentitySlots& slots, CloudIdentitySnapshot const& snapshot)
{
    if (slots.pending && *slots.pending == snapshot) {
        // The exchange empties pending as it hands the value over, replacing whatever was
        // committed before.
        slots.committed = std::exchange(slots.pending, std::nullopt);
        slots.aborted.reset();
        return {};
    }
    if (!slots.aborted) {
        // Confirming the same snapshot twice succeeds, provided no other transition has been
        // opened or aborted since.
        if (!slots.pending && slots.committed && *slots.committed == snapshot)
            return {};
        return failure(CONFIRMATION_MISMATCH);
    }
    // The Gateway accepted after all: a late acceptance still commits.
    if (*slots.aborted == snapshot) {
        slots.committed = std::exchange(slots.aborted, std::nullopt);
        return {};
    }
    return failure(CONFIRMATION_MISMATCH);
}

std::expected<void, std::string> abort_transition(CloudIdentitySlots& slots, CloudIdentitySnapshot const& snapshot)
{
    // Unlike a confirmation, an abort cannot be repeated: after the first one nothing is pending,
    // so the second is a mismatch.
    if (!slots.pending || *slots.pending != snapshot)
        return failure(ABORT_MISMATCH);
    // The committed slot keeps its value, but ready_snapshot refuses while aborted is filled, so
    // an abort does not bring the earlier identity back to readers.
    slots.aborted = std::exchange(slots.pending, std::nullopt);
    return {};
}

std::expected<CloudIdentitySnapshot, std::string> ready_snapshot(CloudIdentitySlots const& slots)
{
    if (slots.pending || slots.aborted || !slots.committed)
        return failure(NOT_READY_FOR_MCP_EDITING);
    return *slots.committed;
}

std::expected<void, std::string> CloudIdentitySnapshotHolder::begin(CloudIdentitySnapshot snapshot)
{
    std::lock_guard lock(m_lock);
    if (m_broken)
        return failure(SNAPSHOT_LOCK_UNAVAILABLE);
    // Declared after the lock, so it is destroyed first and writes the flag while the mutex is
    // still held. The other methods rely on the same order.
    BreakOnUnwind guard(m_broken);
    return begin_transition(m_slots, std::move(snapshot));
}

std::expected<void, std::string> CloudIdentitySnapshotHolder::confirm(CloudIdentitySnapshot const& snapshot)
{
    std::lock_guard lock(m_lock);
    if (m_broken)
        return failure(SNAPSHOT_LOCK_UNAVAILABLE);
    BreakOnUnwind guard(m_broken);
    return confirm_transition(m_slots, snapshot);
}

std::expected<void, std::string> CloudIdentitySnapshotHolder::abort(CloudIdentitySnapshot const& snapshot)
{
    std::lock_guard lock(m_lock);
    if (m_broken)
        return failure(SNAPSHOT_LOCK_UNAVAILABLE);
    BreakOnUnwind guard(m_broken);
    return abort_transition(m_slots, snapshot);
}

std::expected<CloudIdentitySnapshot, std::string> CloudIdentitySnapshotHolder::current() const
{
    std::lock_guard lock(m_lock);
    if (m_broken)
        return failure(SNAPSHOT_LOCK_UNAVAILABLE);
    // Copying the strings can throw for lack of memory. That breaks the holder even though a read
    // changes no slot, and it is why the flag is mutable in a const method.
    BreakOnUnwind guard(m_broken);
    return ready_snapshot(m_slots);
}

std::expected<void, std::string> begin_cloud_identity_transition(CloudIdentitySnapshot snapshot)
{
    return process_holder().begin(std::move(snapshot));
}

std::expected<void, std::string> confirm_cloud_identity_transition(CloudIdentitySnapshot const& snapshot)
{
    return process_holder().confirm(snapshot);
}

std::expected<void, std::string> abort_cloud_identity_transition(CloudIdentitySnapshot const& snapshot)
{
    return process_holder().abort(snapshot);
}

std::expected<CloudIdentitySnapshot, std::string> current_cloud_identity_snapshot()
{
    return process_holder().current();
}

std::expected<TemplateMaintenanceIdentity, std::string> current_template_maintenance_identity()
{
    // This is a private copy and the lock is already released, so the shared identity may change
    // at once. Work that takes time can compare a later answer with the one it started from.
    auto snapshot = current_cloud_identity_snapshot();
    if (!snapshot)
        return std::unexpected(std::move(snapshot).error());
    if (snapshot->cloudAuthPhase != AUTHENTICATED_PHASE)
        return failure(NOT_READY_FOR_TEMPLATE_MAINTENANCE);
    // Moving the strings empties the local copy, not the holder's slot.
    return TemplateMaintenanceIdentity {
        std::move(snapshot->cloudExternalUserId),
        std::move(snapshot->cloudCompanyId),
        snapshot->cloudIdentityRevision,
    };
}

} // namespace mcp_editable_config
