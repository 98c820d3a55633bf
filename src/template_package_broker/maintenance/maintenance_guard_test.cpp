/*
 * Drives begin, the guard and finish against a core answered by hand, and checks the returned
 * error, the request frames, the marker and receipt on disk and the settled count. Where the core
 * must answer, the call runs on another thread while the test takes its frame, answers it and then
 * reads the future; a refusal due before the request needs no answer, so its future is read
 * straight away. Leaving a frame unanswered holds an operation in the middle, which is used to
 * start a second begin or switch the identity. Some tests drop a guard and begin again to resume
 * its marker.
 */
#include "template_package_broker/maintenance/maintenance_guard.h"

#include "template_package_broker/maintenance/maintenance_for_test.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/install_trace.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/package/prepared_publish.h"

#include <atomic>
#include <future>

namespace maintenance_guard_test {

using namespace template_control_testing;
using namespace template_package_broker;
using maintenance_testing::grant_for;
namespace fs = std::filesystem;

using MaintenanceGuard = maintenance_testing::MaintenanceCase;

TEST_F(MaintenanceGuard, a_delete_is_granted_then_finished_with_a_receipt)
{
    auto pending = begin();
    json const frame = answer_next(nullptr);
    EXPECT_EQ(frame["name"], "template.maintenance.begin");
    auto const params = frame["params"];
    EXPECT_EQ(params["templateId"], "t1");
    EXPECT_EQ(params["templateInstanceId"], "tinst_1");
    EXPECT_EQ(params["operation"], "delete");
    EXPECT_TRUE(params["operationId"].get<std::string>().starts_with("maint_"));
    auto guard = pending.get();
    ASSERT_TRUE(guard) << guard.error();

    auto const on_disk = marker();
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->phase, "active");
    ASSERT_TRUE(on_disk->grant);
    EXPECT_EQ(on_disk->grant->maintenance_token, "token-1");
    EXPECT_EQ(m_settled, 0);
    // An operation of "delete" gives false at once, even though the marker is "active" with no
    // proof and no journal.
    EXPECT_FALSE(guard->can_finish_before_commit().value());

    auto copy = *guard;
    auto finishing = std::async(std::launch::async, [&] { return guard->finish(&m_gateway.state); });
    json const finish = answer_next(nullptr, true, "finished");
    EXPECT_EQ(finish["name"], "template.maintenance.finish");
    EXPECT_EQ(finish["params"]["identityKey"], "key-1");
    EXPECT_EQ(finish["params"]["maintenanceToken"], "token-1");
    EXPECT_EQ(finish["params"]["operationId"], params["operationId"]);
    ASSERT_TRUE(finishing.get());
    EXPECT_FALSE(fs::exists(marker_path()));
    auto const receipt = completion_receipt(file_io::default_fs(), m_root, guard->identity(),
        params["operationId"].get<std::string>(), "t1", "tinst_1");
    ASSERT_TRUE(receipt) << receipt.error();
    // The delete went from "active" straight to finish, with no mark_phase between, and is
    // recorded as "recovered".
    EXPECT_EQ(*receipt, (CompletionReceipt { "delete", "recovered", false }));

    // Assigning an error destroys the guard inside the result, which leaves `copy` as the last
    // holder of the reservation.
    guard = std::unexpected(std::string("dropped"));
    EXPECT_EQ(m_settled, 0) << "a copy still holds the reservation";
    { auto last = std::move(copy); }
    EXPECT_EQ(m_settled, 1);

    auto const entries = trace_entries();
    std::vector<std::string> seen;
    for (auto const& entry : entries)
        seen.push_back(entry["outcome"].get<std::string>() + " " + entry["data"]["stage"].get<std::string>());
    // A stage logs "started" when entered, and one closing entry follows under the last stage:
    // four stages and one outcome for begin, six and one for finish, twelve entries in total.
    std::vector<std::string> const expected { "started maintenance.begin.reserve", "started maintenance.begin.core_request",
        "started maintenance.begin.validate_receipt", "started maintenance.begin.persist_grant",
        "succeeded maintenance.begin.persist_grant", "started maintenance.finish.validate",
        "started maintenance.finish.core_request", "started maintenance.finish.validate_receipt",
        "started maintenance.finish.persist_completion", "started maintenance.finish.remove_marker",
        "started maintenance.finish.sync_parent", "succeeded maintenance.finish.sync_parent" };
    EXPECT_EQ(seen, expected);
    ASSERT_FALSE(entries.empty());
    // The reserve stage is logged before the marker is found or made, so its operation id is still
    // null; the second entry is the first to carry one.
    EXPECT_TRUE(entries.front()["data"]["operationId"].is_null());
    EXPECT_EQ(entries[1]["data"]["operationId"], params["operationId"]);
}

TEST_F(MaintenanceGuard, refusals_before_the_core_is_asked_leave_nothing_behind)
{
    struct Case {
        std::string id;
        std::string operation;
        std::optional<std::string> user;
        std::string error;
        // 1 where the refusal came after the reservation was taken, since giving it up sends the
        // event; 0 where the checks on id, operation or user failed first.
        int settled;
    } const cases[] = {
        { "t1", "rename", std::nullopt, std::string(PATH_INVALID), 0 },
        { "../t1", "delete", std::nullopt, std::string(PATH_INVALID), 0 },
        { "t1", "delete", "another-user", std::string(MAINTENANCE_RECOVERY_REQUIRED), 0 },
        { "missing", "delete", std::nullopt, std::string(REF_INVALID), 1 },
    };
    for (auto const& c : cases) {
        m_settled = 0;
        EXPECT_EQ(begin(c.id, c.operation, c.user).get().error(), c.error) << c.id << " " << c.operation;
        EXPECT_EQ(m_settled, c.settled) << c.id;
    }
    EXPECT_TRUE(m_gateway.next_line(0ms).empty());
    EXPECT_FALSE(fs::exists(marker_path()));
    EXPECT_FALSE(fs::exists(marker_path("missing")));

    // Nothing at the target but a journal beside it.
    write_text(m_root / ".gone.install-journal.json", "{}");
    // With no directory, the journal alone tells that an earlier install may be unfinished, so
    // begin refuses to make up a new instance id.
    EXPECT_EQ(begin("gone", "install").get().error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_FALSE(fs::exists(marker_path("gone")));
}

TEST_F(MaintenanceGuard, an_install_of_a_new_template_gets_a_fresh_instance)
{
    auto guard = granted("fresh", "install");
    EXPECT_TRUE(guard.marker().template_instance_id.starts_with("tinst_"));
    EXPECT_EQ(marker("fresh")->operation, "install");
    EXPECT_TRUE(guard.can_finish_before_commit().value());
}

TEST_F(MaintenanceGuard, a_second_begin_while_the_first_holds_the_template_is_refused)
{
    auto first = begin();
    // Taking the frame without answering holds the first begin inside its request, with the
    // reservation taken and the marker written.
    json const frame = m_gateway.next_frame();
    auto const marker_before = fs::exists(marker_path());
    // Refused by the reservation, before the marker is looked at, so it needs no answer from the
    // core.
    EXPECT_EQ(begin().get().error(), MAINTENANCE_ACTIVE);
    EXPECT_TRUE(marker_before);
    resolve_template_maintenance_frame(maintenance_reply(frame["requestId"].get<std::string>(),
        { { "ok", true }, { "result", grant_for(frame["params"]) } }));
    auto guard = first.get();
    ASSERT_TRUE(guard);
    EXPECT_EQ(marker()->operation_id, frame["params"]["operationId"].get<std::string>());
}

TEST_F(MaintenanceGuard, the_core_answer_decides_what_is_left)
{
    struct Case {
        char const* what;
        std::function<json(json const&)> result;
        std::string error;
        // Left where the answer was refused, so that a retry asks with the same operation id; gone
        // where the core closed the operation.
        bool marker_left;
        bool receipt;
    } const cases[] = {
        { "finished", [](json const& p) { return grant_for(p, "finished"); }, std::string(MAINTENANCE_RECOVERY_REQUIRED),
            false, true },
        { "busy",
            [](json const& p) {
                auto g = grant_for(p, "finished");
                // TASK_OCCUPIED is handed to the caller and closes the operation, unlike the code
                // in the next case, which ends in the recovery error with the marker kept.
                g["rejectionCode"] = TASK_OCCUPIED;
                return g;
            },
            std::string(TASK_OCCUPIED), false, true },
        { "another rejection",
            [](json const& p) {
                auto g = grant_for(p, "finished");
                g["rejectionCode"] = "agent-core.template_lifecycle.other";
                return g;
            },
            std::string(MAINTENANCE_RECOVERY_REQUIRED), true, false },
        { "empty token", [](json const& p) { return grant_for(p, "active", ""); }, std::string(MAINTENANCE_RECOVERY_REQUIRED),
            true, false },
        { "unknown state", [](json const& p) { return grant_for(p, "paused"); }, std::string(MAINTENANCE_RECOVERY_REQUIRED),
            true, false },
        { "extra member",
            [](json const& p) {
                auto g = grant_for(p);
                // A grant with an unknown member is refused as a whole, even though its known
                // members are right.
                g["extra"] = 1;
                return g;
            },
            std::string(MAINTENANCE_RECOVERY_REQUIRED), true, false },
        { "another template",
            [](json const& p) {
                auto g = grant_for(p);
                g["templateId"] = "t2";
                return g;
            },
            std::string(MAINTENANCE_RECOVERY_REQUIRED), true, false },
    };
    for (auto const& c : cases) {
        std::error_code ignored;
        // Without this the next begin would resume the marker left by the case before, and an old
        // receipt would satisfy the check below.
        fs::remove(marker_path(), ignored);
        fs::remove(m_root / ".t1.maintenance-completed.json", ignored);
        m_settled = 0;
        auto pending = begin();
        json const frame = m_gateway.next_frame();
        resolve_template_maintenance_frame(maintenance_reply(
            frame["requestId"].get<std::string>(), { { "ok", true }, { "result", c.result(frame["params"]) } }));
        EXPECT_EQ(pending.get().error(), c.error) << c.what;
        EXPECT_EQ(fs::exists(marker_path()), c.marker_left) << c.what;
        if (c.marker_left) {
            // "requested" shows that the refused grant was not stored: the phase turns "active" in
            // the same write that saves the grant.
            EXPECT_EQ(marker()->phase, "requested") << c.what;
        }
        EXPECT_EQ(receipt_exists(), c.receipt) << c.what;
        // One begin, one reservation, one event, whichever way the core answered.
        EXPECT_EQ(m_settled, 1) << c.what;
    }
}

TEST_F(MaintenanceGuard, a_resumed_marker_keeps_its_phase_and_must_keep_its_token)
{
    auto guard = granted();
    ASSERT_TRUE(guard.mark_phase("mutating"));
    EXPECT_EQ(guard.marker().phase, "mutating");
    std::string const operation_id = guard.marker().operation_id;
    { auto gone = std::move(guard); }

    // Another token: refused, the stored grant kept.
    auto refused = begin();
    json frame = m_gateway.next_frame();
    EXPECT_EQ(frame["params"]["operationId"], operation_id);
    resolve_template_maintenance_frame(maintenance_reply(frame["requestId"].get<std::string>(),
        { { "ok", true }, { "result", grant_for(frame["params"], "active", "token-2") } }));
    // The marker already holds "token-1", so "token-2" does not match and nothing is written.
    EXPECT_EQ(refused.get().error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_EQ(marker()->grant->maintenance_token, "token-1");

    // The refused begin released its reservation but kept the marker, so this one resumes the same
    // operation; its phase stays "mutating" and is not set back to "active".
    auto resumed = granted();
    EXPECT_EQ(resumed.marker().operation_id, operation_id);
    EXPECT_EQ(resumed.marker().phase, "mutating");
    EXPECT_EQ(marker()->phase, "mutating");
}

TEST_F(MaintenanceGuard, a_resumed_settled_marker_is_finished_and_begin_still_fails)
{
    auto guard = granted();
    ASSERT_TRUE(guard.mark_phase("settled"));
    { auto gone = std::move(guard); }

    auto pending = begin();
    // One begin sends two requests here: the first answer grants the operation again, the second
    // closes it.
    answer_next(nullptr);
    json const finish = answer_next(nullptr, true, "finished");
    EXPECT_EQ(finish["name"], "template.maintenance.finish");
    EXPECT_EQ(pending.get().error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_FALSE(fs::exists(marker_path()));
    EXPECT_TRUE(receipt_exists());
}

TEST_F(MaintenanceGuard, a_foreign_marker_is_refused_whatever_its_phase)
{
    // Names an install of t1 while begin() asks for a delete; the mismatch is found on disk, so no
    // request goes out and the file stays as it was.
    NativeMaintenanceMarker const foreign { 1, "maint_x", "t1", "tinst_1", "install", "user-1", "company-1", "active",
        std::nullopt, std::nullopt };
    ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(), foreign, true));
    EXPECT_EQ(begin().get().error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_TRUE(m_gateway.next_line(0ms).empty());
    EXPECT_EQ(marker()->operation_id, "maint_x");
}

TEST_F(MaintenanceGuard, an_identity_switch_is_caught_after_the_answer_and_by_the_guard)
{
    auto pending = begin();
    json const frame = m_gateway.next_frame();
    // Committing an identity while the request is out counts as a switch even where user and
    // company are the same as before, because the revision is compared too.
    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
    resolve_template_maintenance_frame(maintenance_reply(frame["requestId"].get<std::string>(),
        { { "ok", true }, { "result", grant_for(frame["params"]) } }));
    EXPECT_EQ(pending.get().error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_EQ(marker()->phase, "requested");
    // Otherwise granted() would resume the "requested" marker and not start a new operation.
    fs::remove(marker_path());

    auto guard = granted();
    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-2");
    EXPECT_EQ(guard.assert_current_identity().error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_EQ(guard.mark_phase("mutating").error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_EQ(guard.finish(&m_gateway.state).error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_TRUE(m_gateway.next_line(0ms).empty());
    EXPECT_EQ(marker()->phase, "active");
}

TEST_F(MaintenanceGuard, the_guard_checks_the_marker_on_disk)
{
    // An install is used because can_finish_before_commit does not return true for a delete,
    // whatever its phase.
    auto guard = granted("fresh", "install");
    struct Case {
        char const* what;
        std::function<void(NativeMaintenanceMarker&)> change;
        bool checked;
        bool can_finish;
    } const cases[] = {
        { "as granted", [](NativeMaintenanceMarker&) { }, true, true },
        { "mutating", [](NativeMaintenanceMarker& m) { m.phase = "mutating"; }, true, false },
        { "with a proof",
            [](NativeMaintenanceMarker& m) { m.install_proof = InstallRecoveryProof { std::nullopt, "sha256:" + std::string(64, 'a') }; },
            true, false },
        { "another token", [](NativeMaintenanceMarker& m) { m.grant->maintenance_token = "other"; }, false, false },
        { "another operation", [](NativeMaintenanceMarker& m) { m.operation_id = "maint_other"; }, false, false },
    };
    for (auto const& c : cases) {
        // Starts from the guard's own copy, so a change made by one case does not carry into the
        // next.
        auto changed = guard.marker();
        c.change(changed);
        ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path("fresh"), changed, false));
        EXPECT_EQ(guard.checked_marker().has_value(), c.checked) << c.what;
        auto const can = guard.can_finish_before_commit();
        // Folds an error and a plain false together: with another token the call returns an error,
        // with "mutating" it returns false.
        EXPECT_EQ(can.has_value() && *can, c.can_finish) << c.what;
    }
    // Puts the granted marker back first, so that the journal is the one thing left that can turn
    // the answer to false.
    ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path("fresh"), guard.marker(), false));
    write_text(m_root / ".fresh.install-journal.json", "{}");
    EXPECT_FALSE(guard.can_finish_before_commit().value());
}

TEST_F(MaintenanceGuard, finish_refuses_an_operation_that_was_never_granted)
{
    auto guard = granted();
    auto requested = guard.marker();
    // Operation id and grant still match, so checked_marker passes and the phase alone causes the
    // refusal.
    requested.phase = "requested";
    ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(), requested, false));
    EXPECT_EQ(guard.finish(&m_gateway.state).error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_TRUE(m_gateway.next_line(0ms).empty());
    EXPECT_TRUE(fs::exists(marker_path()));

    // An install abandoned at "active" must be installed again.
    auto install = granted("fresh", "install");
    // The guard for "t1" is still held here; reservations go by marker path, so "fresh" can be
    // granted and finished beside it.
    auto finishing = std::async(std::launch::async, [&] { return install.finish(&m_gateway.state); });
    answer_next(nullptr, true, "finished");
    ASSERT_TRUE(finishing.get());
    auto const receipt = completion_receipt(file_io::default_fs(), m_root, install.identity(),
        install.marker().operation_id, "fresh", install.marker().template_instance_id);
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->requires_reinstall);
}

TEST_F(MaintenanceGuard, a_failed_begin_logs_its_code_and_no_text)
{
    auto without_gateway = services();
    // Without a gateway the request fails at once, so begin can run on the test's own thread.
    without_gateway.gateway = nullptr;
    auto const failed = begin_template_maintenance(without_gateway, "t1", "delete", std::nullopt, std::nullopt);
    ASSERT_FALSE(failed);
    auto const entries = trace_entries();
    ASSERT_FALSE(entries.empty());
    auto const& last = entries.back();
    EXPECT_EQ(last["outcome"], "failed");
    EXPECT_EQ(last["level"], "warn");
    // The failure is logged under the last stage started, and reserve had already passed.
    EXPECT_EQ(last["data"]["stage"], "maintenance.begin.core_request");
    EXPECT_EQ(last["data"]["errorCode"], diagnostics::install_error_code(failed.error()));
    EXPECT_FALSE(last.contains("message"));
}

} // namespace maintenance_guard_test
