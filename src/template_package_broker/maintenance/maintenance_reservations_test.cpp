/*
 * Tests the record paths, the life of a reservation and its notifier, the marker check on a real
 * directory, and the matching of a grant to its marker. The reservation tests share one
 * process-wide table, so they let their handles go before they end; a leftover entry would upset
 * the count or block a later test that uses the same path.
 */
#include "template_package_broker/maintenance/maintenance_reservations.h"

#include "template_package_broker/store/control_channel_for_test.h"

namespace maintenance_reservations_test {

using namespace template_package_broker;
using template_control_testing::CaseDirectory;
using template_control_testing::write_text;
namespace fs = std::filesystem;

TEST(MaintenancePaths, sit_beside_the_template_and_need_a_valid_id)
{
    EXPECT_EQ(maintenance_marker_path("/r", "t1"), fs::path("/r/.t1.maintenance.json"));
    EXPECT_EQ(maintenance_completion_path("/r", "t1"), fs::path("/r/.t1.maintenance-completed.json"));
    // The empty id, the parent directory, a nested path and a leading dot are refused as ids.
    for (char const* bad : { "", "..", "a/b", ".hidden" })
        EXPECT_EQ(maintenance_marker_path("/r", bad).error(), PATH_INVALID) << bad;
}

TEST(MaintenanceReservations, a_second_reservation_waits_for_the_last_copy_and_the_notifier_runs_once)
{
    int settled = 0;
    int dropped = 0;
    // Declared outside the block so that it outlives the first handle and keeps the reservation
    // alive alone.
    std::optional<MaintenanceReservation> copy;
    {
        auto first = reserve_maintenance_with_notification("/r/.t1.maintenance.json", [&] { ++settled; });
        ASSERT_TRUE(first);
        copy = *first;
        EXPECT_EQ(reserve_maintenance_with_notification("/r/.t1.maintenance.json", [&] { ++dropped; }).error(),
            MAINTENANCE_ACTIVE);
        // Another path is free to reserve. The temporary handle dies at the end of this statement,
        // so t2 is gone from the table before the count below.
        EXPECT_TRUE(reserve_maintenance_with_notification("/r/.t2.maintenance.json", {}));
    }
    // The first handle has gone out of scope here, but the copy still holds the path and the
    // notifier has not run.
    EXPECT_TRUE(maintenance_reservations::is_reserved("/r/.t1.maintenance.json"));
    EXPECT_EQ(settled, 0);
    // Dropping the last copy frees the path and runs the notifier, taking settled from 0 to 1.
    copy.reset();
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(maintenance_reservations::reserved_count(), 0u);
    EXPECT_TRUE(reserve_maintenance_with_notification("/r/.t1.maintenance.json", {}));
}

TEST(MaintenanceReservations, the_settled_notifier_emits_a_null_payload)
{
    std::vector<std::string> events;
    auto const notifier = maintenance_settled_notifier([&](std::string_view name, nlohmann::json const& payload) {
        events.push_back(std::string(name) + " " + payload.dump());
        return std::expected<void, std::string>();
    });
    {
        // Both reservations end with this block, yet one event is expected, because the one for t3
        // has an empty notifier.
        auto reservation = reserve_maintenance_with_notification("/r/.t1.maintenance.json", notifier);
        ASSERT_TRUE(reservation);
        // An inspection's reservation carries no notifier.
        auto inspection = reserve_maintenance_with_notification("/r/.t3.maintenance.json", {});
    }
    EXPECT_EQ(events, (std::vector<std::string> { "template-maintenance-settled null" }));
}

class NativeMaintenance : public CaseDirectory {};

TEST_F(NativeMaintenance, anything_under_the_marker_name_blocks_the_directory)
{
    auto const dir = m_dir / "t1";
    auto const marker = m_dir / ".t1.maintenance.json";
    auto const check = [&] { return ensure_no_native_maintenance(file_io::default_fs(), dir); };
    EXPECT_TRUE(check());
    write_text(marker, "{}");
    EXPECT_EQ(check().error(), MAINTENANCE_RECOVERY_REQUIRED);
    fs::remove(marker);
    // The link's target does not exist, so a check that followed links would take the marker for
    // absent.
    fs::create_symlink(m_dir / "nowhere", marker);
    EXPECT_EQ(check().error(), MAINTENANCE_RECOVERY_REQUIRED);
    fs::remove(marker);
    fs::create_directory(marker);
    EXPECT_EQ(check().error(), MAINTENANCE_RECOVERY_REQUIRED);
    // The byte 0xFF never occurs in UTF-8, so the name is refused before a marker is looked for.
    EXPECT_EQ(ensure_no_native_maintenance(file_io::default_fs(), m_dir / "bad\xFF").error(), PATH_INVALID);
}

TEST(MaintenanceGrants, must_match_the_marker_and_keep_its_key_and_token)
{
    // The marker starts without a grant, so the first checks depend on the operation, the key, the
    // token and the state alone.
    NativeMaintenanceMarker marker { 1, "maint_1", "t1", "tinst_1", "delete", "u", "c", "requested", std::nullopt, std::nullopt };
    MaintenanceGrant const grant { "maint_1", "t1", "tinst_1", "delete", "key", "token", "active", std::nullopt };
    EXPECT_TRUE(validate_maintenance_grant(marker, grant, "active"));
    EXPECT_EQ(validate_maintenance_grant(marker, grant, "finished").error(), MAINTENANCE_RECOVERY_REQUIRED);
    auto const changed = [&](auto change) {
        MaintenanceGrant other = grant;
        change(other);
        return validate_maintenance_grant(marker, other, "active");
    };
    EXPECT_FALSE(changed([](MaintenanceGrant& g) { g.operation = "install"; }));
    EXPECT_FALSE(changed([](MaintenanceGrant& g) { g.template_instance_id = "tinst_2"; }));
    EXPECT_FALSE(changed([](MaintenanceGrant& g) { g.identity_key.clear(); }));
    EXPECT_FALSE(changed([](MaintenanceGrant& g) { g.maintenance_token.clear(); }));
    marker.grant = grant;
    EXPECT_TRUE(validate_maintenance_grant(marker, grant, "active"));
    // The same grant with another token now fails, since the marker holds "token" and a renewal
    // has to keep it.
    EXPECT_FALSE(changed([](MaintenanceGrant& g) { g.maintenance_token = "other"; }));
}

} // namespace maintenance_reservations_test
