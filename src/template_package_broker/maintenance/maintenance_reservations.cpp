/*
 * Keeps the process-wide table of reserved marker paths and the checks that guard a template
 * before maintenance touches it. Reserving inserts a path and hands back a shared handle;
 * destroying the last copy removes the path again and then runs the notifier. The lookups read the
 * same table under the same mutex, while the marker check and the grant check are stateless and
 * report by error code.
 */
#include "template_package_broker/maintenance/maintenance_reservations.h"

#include "base/string_utils.h"
#include "template_package_broker/store/template_ids.h"

#include <mutex>
#include <map>

namespace template_package_broker {

namespace {

struct ReservationTable {
    std::mutex mutex;
    // Whether the reservation carries a settled notifier.
    std::map<std::filesystem::path, bool> reserved;
};

ReservationTable& reservations()
{
    // Allocated once and never destroyed, so a reservation released during process shutdown still
    // finds a live table and mutex.
    static ReservationTable* const table = new ReservationTable();
    return *table;
}

Result<std::filesystem::path> record_path(std::filesystem::path const& root, std::string_view template_id, std::string_view suffix)
{
    // The id is checked before it is joined to the root, so an id such as "a/b" cannot lead to a
    // path outside the naming scheme.
    if (!valid_template_directory_id(template_id))
        return fail(PATH_INVALID);
    return root / ("." + std::string(template_id) + std::string(suffix));
}

} // namespace

struct MaintenanceReservation::Held {
    std::filesystem::path marker_path;
    SettledNotifier notifier;

    ~Held()
    {
        {
            // The entry goes first and the lock ends with this block. A notifier may therefore
            // look at the table or reserve the same path again without deadlocking on the mutex,
            // and it finds the path free.
            auto& table = reservations();
            std::lock_guard lock(table.mutex);
            table.reserved.erase(marker_path);
        }
        if (notifier)
            notifier();
    }
};

Result<std::filesystem::path> maintenance_marker_path(std::filesystem::path const& root, std::string_view template_id)
{
    return record_path(root, template_id, ".maintenance.json");
}

Result<std::filesystem::path> maintenance_completion_path(std::filesystem::path const& root, std::string_view template_id)
{
    return record_path(root, template_id, ".maintenance-completed.json");
}

namespace maintenance_reservations {

std::size_t reserved_count()
{
    auto& table = reservations();
    std::lock_guard lock(table.mutex);
    return table.reserved.size();
}

bool is_reserved(std::filesystem::path const& marker_path)
{
    auto& table = reservations();
    std::lock_guard lock(table.mutex);
    return table.reserved.contains(marker_path);
}

std::optional<bool> reserved_with_notifier(std::filesystem::path const& marker_path)
{
    auto& table = reservations();
    std::lock_guard lock(table.mutex);
    auto const found = table.reserved.find(marker_path);
    if (found == table.reserved.end())
        return std::nullopt;
    return found->second;
}

} // namespace maintenance_reservations

MaintenanceReservation::MaintenanceReservation(std::shared_ptr<Held> held)
    : m_held(std::move(held))
{
}

std::filesystem::path const& MaintenanceReservation::marker_path() const
{
    return m_held->marker_path;
}

Result<MaintenanceReservation> reserve_maintenance_with_notification(
    std::filesystem::path const& marker_path, SettledNotifier notifier)
{
    {
        auto& table = reservations();
        std::lock_guard lock(table.mutex);
        // One emplace both tests and claims the path, so of two racing callers exactly one gets
        // it. No Held exists yet on refusal, which is why the loser neither frees the winner's
        // entry nor runs its own notifier.
        if (!table.reserved.emplace(marker_path, static_cast<bool>(notifier)).second)
            return fail(MAINTENANCE_ACTIVE);
    }
    return MaintenanceReservation(std::make_shared<MaintenanceReservation::Held>(marker_path, std::move(notifier)));
}

SettledNotifier maintenance_settled_notifier(SettledEventSink emit)
{
    return [emit = std::move(emit)] {
        if (emit)
            (void)emit(MAINTENANCE_SETTLED_EVENT, nlohmann::json());
    };
}

Result<void> ensure_no_native_maintenance(file_io::Fs& fs, std::filesystem::path const& template_dir)
{
    auto const name = template_dir.filename();
    auto const parent = template_dir.parent_path();
    // A path with a trailing slash, such as "/r/t1/", has an empty filename and is refused here.
    if (name.empty() || parent.empty() || !string_utils::is_valid_utf8(name.string()))
        return fail(PATH_INVALID);
    // lstat does not follow links, so a dangling link under the marker name still counts as a
    // marker.
    auto const st = fs.lstat(parent / ("." + name.string() + ".maintenance.json"));
    if (!st && st.error().code == file_io::NOT_FOUND)
        return {};
    return fail(MAINTENANCE_RECOVERY_REQUIRED);
}

Result<void> validate_maintenance_grant(
    NativeMaintenanceMarker const& marker, MaintenanceGrant const& grant, std::string_view expected_state)
{
    bool const same_operation = grant.operation_id == marker.operation_id && grant.template_id == marker.template_id
        && grant.template_instance_id == marker.template_instance_id && grant.operation == marker.operation;
    bool const keyed = !grant.identity_key.empty() && !grant.maintenance_token.empty();
    // A marker without a grant accepts a new key and token; once it holds one, a renewed grant
    // must repeat both.
    bool const kept = !marker.grant
        || (marker.grant->identity_key == grant.identity_key && marker.grant->maintenance_token == grant.maintenance_token);
    if (!same_operation || !keyed || grant.state != expected_state || !kept)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return {};
}

} // namespace template_package_broker
