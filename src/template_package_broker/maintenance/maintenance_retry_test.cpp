/*
 * Runs retries and listings against real marker files and a scripted core that records the names
 * of the requests it gets. Each scenario leaves a marker as an interrupted run would, then looks
 * at the receipt or error, the requests sent, the files left behind and the number of settled
 * notifications. The list tests reuse the retry fixture and vary the markers and the core's
 * entries. A file system wrapper at the end forces a race at the moment the receipt is read.
 */
#include "template_package_broker/maintenance/maintenance_retry.h"

#include "template_package_broker/maintenance/maintenance_for_test.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/recovery/tree_digest.h"

#include <fcntl.h>

#include <optional>
#include <utility>

namespace maintenance_retry_test {

using namespace maintenance_testing;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

class MaintenanceRetry : public MaintenanceCase {
protected:
    // Read afresh on each call, so a request built from it carries the current revision unless a
    // test alters it.
    std::uint64_t revision() { return mcp_editable_config::current_template_maintenance_identity()->cloudIdentityRevision; }

    // A marker for t1 left by an earlier run.
    NativeMaintenanceMarker leave_marker(std::string operation, std::string phase, bool granted = true)
    {
        NativeMaintenanceMarker marker { 1, "maint_" + std::string(32, 'a'), "t1", "tinst_1", std::move(operation),
            "user-1", "company-1", std::move(phase), std::nullopt, std::nullopt };
        // Without a grant the marker looks like one whose begin was never answered. With one, its
        // key and token are what a renewed grant has to repeat.
        if (granted)
            marker.grant = MaintenanceGrant { marker.operation_id, "t1", "tinst_1", marker.operation, "key-1", "token-1",
                "active", std::nullopt };
        EXPECT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(), marker, false));
        return marker;
    }

    MaintenanceRetryRequest request_for(NativeMaintenanceMarker const& marker)
    {
        return { marker.operation_id, marker.template_id, marker.template_instance_id, revision() };
    }

    // Dropping the gateway shows which paths need the core: a stored receipt does not, a marker
    // still on disk does.
    Result<CompletionReceipt> retry(MaintenanceRetryRequest const& request, bool with_gateway = true)
    {
        auto given = services();
        if (!with_gateway)
            given.gateway = nullptr;
        return retry_maintenance(given, request);
    }
};

TEST_F(MaintenanceRetry, each_answer_of_the_core_ends_the_operation_its_own_way)
{
    // Taken before the loop from the fixture's t1. It later serves as the proof of the mutating
    // install, so that the directory seeded for that case matches it.
    std::string const staged = installed_tree_digest(file_io::default_fs(), m_root / "t1").value();
    struct Case {
        char const* what;
        std::string operation;
        std::string phase;
        bool granted;
        // Builds the core's reply from the request frame, so the grant repeats the ids of the
        // marker that was sent.
        std::function<json(json const&)> answer;
        bool proof;
        CompletionReceipt receipt;
        bool directory_left;
        // The rows cover both branches on a finished grant and the resumed ones. A finished grant
        // sends no finish request, while an active one always ends with it. The settled delete
        // keeps its directory, which shows that the removal is not run twice, and the requested
        // install is the one row whose receipt asks for a reinstall.
        std::vector<std::string> asked;
    } const cases[] = {
        { "closed by the core", "delete", "active", true,
            [](json const& frame) { return json { { "ok", true }, { "result", grant_for(frame["params"], "finished") } }; }, false,
            { "delete", "recovered", false }, true, { "template.maintenance.begin" } },
        { "refused as busy", "install", "requested", false,
            [](json const& frame) {
                auto grant = grant_for(frame["params"], "finished");
                // The rejection code sends the retry down the retiring branch, so a marker that
                // never held a grant can still be closed.
                grant["rejectionCode"] = TASK_OCCUPIED;
                return json { { "ok", true }, { "result", grant } };
            },
            false, { "install", "recovered", false }, true, { "template.maintenance.begin" } },
        { "a proven install settled", "install", "mutating", true, AutoCore::granting, true, { "install", "recovered", false },
            true, { "template.maintenance.begin", "template.maintenance.finish" } },
        { "a delete carried on", "delete", "mutating", true, AutoCore::granting, false, { "delete", "recovered", false }, false,
            { "template.maintenance.begin", "template.maintenance.finish" } },
        { "a settled delete only finished", "delete", "settled", true, AutoCore::granting, false, { "delete", "recovered", false },
            true, { "template.maintenance.begin", "template.maintenance.finish" } },
        { "a requested install finished", "install", "requested", false, AutoCore::granting, false,
            { "install", "recovered", true }, true, { "template.maintenance.begin", "template.maintenance.finish" } },
    };
    for (auto const& c : cases) {
        std::error_code ignored;
        // A case may have deleted t1, so it is seeded again and the counter reset; otherwise one
        // row's outcome would leak into the next.
        fs::remove_all(m_root / "t1", ignored);
        seed_template("t1", "tinst_1");
        m_settled = 0;
        auto marker = leave_marker(c.operation, c.phase, c.granted);
        // The marker is written a second time with its proof, since leave_marker stores none and a
        // mutating install without proof is refused.
        if (c.proof) {
            marker.install_proof = InstallRecoveryProof { std::nullopt, staged };
            ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(), marker, false));
        }
        std::vector<std::string> asked;
        {
            // The scripted core lives only in this block, so the repeated retry below cannot be
            // answered by it.
            AutoCore core(m_gateway, c.answer);
            auto const receipt = retry(request_for(marker));
            ASSERT_TRUE(receipt) << c.what << ": " << receipt.error();
            EXPECT_EQ(*receipt, c.receipt) << c.what;
            asked = core.names();
        }
        EXPECT_EQ(asked, c.asked) << c.what;
        EXPECT_FALSE(fs::exists(marker_path())) << c.what;
        EXPECT_EQ(fs::exists(m_root / "t1"), c.directory_left) << c.what;
        // One retry makes one reservation, and its notifier has run by the time the call returns.
        EXPECT_EQ(m_settled, 1) << c.what;

        // Asked again, the stored receipt answers without a Gateway.
        auto const again = retry(request_for(marker), false);
        ASSERT_TRUE(again) << c.what;
        EXPECT_EQ(*again, c.receipt) << c.what;
        // Comparing the dumped text also pins the order of the keys.
        EXPECT_EQ(completion_receipt_json(*again).dump(),
            ordered_json({ { "status", "recovered" }, { "operation", c.receipt.operation },
                             { "requiresReinstall", c.receipt.requires_reinstall } })
                .dump());
    }
}

// The marker's bytes are compared before and after each refusal, and the core must have heard
// nothing by the end, so each refusal has to come before the begin request.
TEST_F(MaintenanceRetry, a_stale_or_foreign_request_changes_nothing)
{
    auto const marker = leave_marker("delete", "mutating");
    // The grant's operation is changed along with the marker's, so that the missing proof is what
    // sets this marker apart from a resumable install.
    auto const unprovable = [&] {
        NativeMaintenanceMarker install = marker;
        install.operation = "install";
        install.grant->operation = "install";
        return install;
    }();
    struct Case {
        char const* what;
        std::function<void()> arrange;
        std::function<MaintenanceRetryRequest()> request;
        std::string_view error;
    } const cases[] = {
        { "another revision", [] {}, [&] { auto r = request_for(marker); r.expected_identity_revision += 1; return r; },
            MAINTENANCE_RECOVERY_REQUIRED },
        { "another operation id", [] {}, [&] { auto r = request_for(marker); r.operation_id = "maint_other"; return r; },
            MAINTENANCE_RECOVERY_REQUIRED },
        { "another instance", [] {}, [&] { auto r = request_for(marker); r.template_instance_id = "tinst_9"; return r; },
            MAINTENANCE_RECOVERY_REQUIRED },
        { "a bad template id", [] {}, [&] { auto r = request_for(marker); r.template_id = "../t1"; return r; }, PATH_INVALID },
        { "an install at mutating without proof",
            [&] { ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(), unprovable, false)); },
            [&] { return request_for(marker); }, MAINTENANCE_RECOVERY_REQUIRED },
        { "an unreadable marker", [&] { write_text(marker_path(), "{"); }, [&] { return request_for(marker); },
            MAINTENANCE_RECOVERY_REQUIRED },
    };
    AutoCore core(m_gateway);
    for (auto const& c : cases) {
        c.arrange();
        // Read after the arrangement, because some cases rewrite the marker themselves.
        auto const before = logging::testing::read_file(marker_path());
        EXPECT_EQ(retry(c.request()).error(), c.error) << c.what;
        EXPECT_EQ(logging::testing::read_file(marker_path()), before) << c.what;
    }
    // Checked once for the whole table: not one of the cases got as far as asking the core.
    EXPECT_TRUE(core.names().empty());
    EXPECT_TRUE(fs::exists(m_root / "t1" / "TEMPLATE.md"));
}

TEST_F(MaintenanceRetry, the_revision_is_checked_before_the_template_is_reserved)
{
    auto const marker = leave_marker("delete", "active");
    // A reservation with an empty notifier keeps the template busy without adding to m_settled.
    auto held = reserve_maintenance_with_notification(marker_path(), nullptr);
    ASSERT_TRUE(held);
    auto stale = request_for(marker);
    stale.expected_identity_revision += 1;
    // If the reservation came first, this would be MAINTENANCE_ACTIVE. The next request, with the
    // right revision, does get that error.
    EXPECT_EQ(retry(stale).error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_EQ(retry(request_for(marker)).error(), MAINTENANCE_ACTIVE);
    // The stale request never made a reservation and the busy one had its notifier dropped, so
    // neither call counts.
    EXPECT_EQ(m_settled, 0);
}

TEST_F(MaintenanceRetry, without_a_gateway_a_marker_cannot_be_retried)
{
    auto const marker = leave_marker("delete", "active");
    EXPECT_EQ(retry(request_for(marker), false).error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_TRUE(fs::exists(marker_path()));
    // With the marker gone the retry turns to the stored receipt, and as none was written it fails
    // with the same code.
    fs::remove(marker_path());
    EXPECT_EQ(retry(request_for(marker), false).error(), MAINTENANCE_RECOVERY_REQUIRED) << "no receipt either";
}

TEST_F(MaintenanceRetry, a_renewed_grant_is_kept_when_the_resumed_work_fails)
{
    auto marker = leave_marker("delete", "requested", false);
    // The directory now names instance tinst_9 while the marker says tinst_1, so the resumed
    // delete fails after the core has granted the operation.
    write_text(m_root / "t1" / "template-instance.json", R"({"template_instance_id":"tinst_9"})");
    AutoCore core(m_gateway);
    EXPECT_EQ(retry(request_for(marker)).error(), MAINTENANCE_RECOVERY_REQUIRED);
    auto const left = this->marker();
    ASSERT_TRUE(left);
    // The marker went from "requested" without a grant to "active" with one before the delete was
    // tried, and the failure does not undo that.
    EXPECT_EQ(left->phase, "active");
    ASSERT_TRUE(left->grant);
    EXPECT_EQ(left->grant->maintenance_token, "token-1");
}

class PendingList : public MaintenanceRetry {
protected:
    // Leaves a marker without grant or proof and derives the instance id from the template id, so
    // "t2" gives "tinst_t2", the same form core_entry uses. Matching ids on both sides are what
    // let the two entries merge.
    NativeMaintenanceMarker leave(std::string id, std::string operation_id, std::string operation, std::string phase)
    {
        NativeMaintenanceMarker marker { 1, std::move(operation_id), id, "tinst_" + id, std::move(operation), "user-1",
            "company-1", std::move(phase), std::nullopt, std::nullopt };
        EXPECT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(id), marker, false));
        return marker;
    }
    Result<ordered_json> list() { return list_pending_maintenance(file_io::default_fs(), &m_gateway.state); }
    static AutoCore::Answer core_lists(json operations)
    {
        // The operations are captured by value because the answer outlives this call.
        return [operations](json const&) { return json { { "ok", true }, { "result", { { "operations", operations } } } }; };
    }
    static json core_entry(std::string id, std::string operation_id, std::string operation = "delete")
    {
        return { { "operationId", operation_id }, { "templateId", id }, { "templateInstanceId", "tinst_" + id },
            { "operation", operation }, { "state", "active" } };
    }
};

TEST_F(PendingList, native_and_core_entries_are_merged_and_sorted)
{
    leave("t2", "maint_b", "delete", "active");
    leave("t1", "maint_a", "install", "mutating");
    leave("t3", "maint_c", "delete", "requested");
    // Holds t3 without a notifier, so its row must be neither running nor recoverable.
    auto const inspection = reserve_maintenance_with_notification(marker_path("t3"), nullptr);
    ASSERT_TRUE(inspection);
    // The three core entries take different paths: t9 is known to the core alone, t2 repeats the
    // native operation and is merged into it, and t3 has another operation id and so gets a second
    // row.
    json const core = json::array({ core_entry("t9", "maint_z"), core_entry("t2", "maint_b"), core_entry("t3", "maint_0") });
    AutoCore answering(m_gateway, core_lists(core));
    auto const answer = list();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["identityRevision"], revision());
    std::vector<std::string> rows;
    for (auto const& entry : (*answer)["operations"])
        rows.push_back(entry["templateId"].get<std::string>() + " " + entry["operationId"].get<std::string>() + " "
            + entry["phase"].get<std::string>() + " " + (entry["recoverable"].get<bool>() ? "recoverable" : "-") + " "
            + (entry["running"].get<bool>() ? "running" : "-"));
    // Four templates give five rows because t3 appears twice, with "maint_0" sorting before
    // "maint_c". t1 is not recoverable since its install stopped at "mutating" with no proof.
    EXPECT_EQ(rows,
        (std::vector<std::string> { "t1 maint_a mutating - -", "t2 maint_b active recoverable -", "t3 maint_0 core_pending - -",
            "t3 maint_c requested - -", "t9 maint_z core_pending - -" }));
    EXPECT_EQ((*answer)["operations"][0].dump(),
        R"({"operationId":"maint_a","templateId":"t1","templateInstanceId":"tinst_t1","operation":"install","phase":"mutating","recoverable":false,"running":false})");
}

TEST_F(PendingList, an_empty_store_and_an_empty_core_list_nothing)
{
    // The templates root itself is removed, which must read as no markers rather than as an error.
    fs::remove_all(m_root);
    AutoCore answering(m_gateway);
    auto const answer = list();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), "{\"identityRevision\":" + std::to_string(revision()) + ",\"operations\":[]}");
}

TEST_F(PendingList, a_running_begin_shows_as_running)
{
    // The guard has to stay alive during the listing, since its reservation is what makes the
    // entry show as running.
    auto guard = granted();
    auto const native = list_native_maintenance(file_io::default_fs(), m_root, "user-1", "company-1");
    ASSERT_TRUE(native);
    ASSERT_EQ(native->size(), 1u);
    // The reservation carries a notifier, so the entry is running, and a running entry is not
    // offered as recoverable.
    EXPECT_TRUE(native->front().running);
    EXPECT_FALSE(native->front().recoverable);
}

TEST_F(PendingList, anything_it_cannot_vouch_for_fails_the_whole_list)
{
    struct Case {
        char const* what;
        std::function<void()> arrange;
        // A null value here stands for a call without a gateway; otherwise it is the list of
        // operations the core reports.
        json core;
    } const cases[] = {
        { "no Gateway", [] {}, nullptr },
        { "a stray name", [&] { write_text(m_root / "..maintenance.json", "{}"); }, json::array() },
        { "a name for another template",
            [&] { fs::rename(marker_path("t5"), marker_path("t6")); }, json::array() },
        { "another identity's marker",
            [&] {
                auto marker = leave("t5", "maint_e", "delete", "active");
                marker.company_id = "company-9";
                ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path("t5"), marker, false));
            },
            json::array() },
        { "an unreadable marker", [&] { write_text(marker_path("t5"), "{}"); }, json::array() },
        { "a finished core entry", [] {}, [] { auto e = core_entry("t9", "maint_z"); e["state"] = "finished"; return json::array({ e }); }() },
        { "a core entry with an extra key", [] {}, [] { auto e = core_entry("t9", "maint_z"); e["note"] = "x"; return json::array({ e }); }() },
        { "a core entry with a bad id", [] {}, json::array({ core_entry("../t9", "maint_z") }) },
    };
    for (auto const& c : cases) {
        std::error_code ignored;
        // Dot files from the case before are cleared, as one bad marker left over would make the
        // next case fail for the wrong reason.
        for (auto const& entry : fs::directory_iterator(m_root))
            if (entry.path().filename().string().starts_with("."))
                fs::remove(entry.path(), ignored);
        // Each case starts from one valid marker, so its own arrangement or core entry is what
        // breaks the list.
        leave("t5", "maint_e", "delete", "active");
        c.arrange();
        Result<ordered_json> answer;
        if (c.core.is_null()) {
            answer = list_pending_maintenance(file_io::default_fs(), nullptr);
        } else {
            AutoCore answering(m_gateway, core_lists(c.core));
            answer = list();
        }
        ASSERT_FALSE(answer) << c.what << ": " << answer->dump();
        EXPECT_EQ(answer.error(), MAINTENANCE_RECOVERY_REQUIRED) << c.what;
    }
}

// Runs `hook` once, just before the first read of the completion receipt.
class BeforeReceiptRead final : public file_io::FsWrapper {
public:
    BeforeReceiptRead(file_io::Fs& target, fs::path receipt, std::function<void()> hook)
        : FsWrapper(target)
        , m_receipt(std::move(receipt))
        , m_hook(std::move(hook))
    {
    }
    base::Result<int> open(fs::path const& path, int flags, mode_t mode) override
    {
        // Opens for writing are let through, so the hook waits for the read and not for the
        // retry's own writing of the receipt. The exchange empties m_hook before the call, which
        // keeps it to a single run.
        if (path == m_receipt && (flags & O_ACCMODE) == O_RDONLY && m_hook)
            std::exchange(m_hook, nullptr)();
        // The real open comes after the hook, so the reader would see whatever the hook had put in
        // place.
        return FsWrapper::open(path, flags, mode);
    }

private:
    fs::path m_receipt;
    std::function<void()> m_hook;
};

TEST_F(MaintenanceRetry, a_finished_retry_reads_its_receipt_before_a_new_begin_can_replace_it)
{
    // At "settled" the delete itself is skipped, and the retry goes almost directly to finishing
    // and reading its receipt.
    auto const marker = leave_marker("delete", "settled");
    std::optional<std::string> begin_refused;
    BeforeReceiptRead racing(file_io::default_fs(), m_root / ".t1.maintenance-completed.json", [&] {
        // What a begin and finish of another operation of t1 would leave.
        auto reserved = reserve_maintenance_with_notification(marker_path(), {});
        if (!reserved) {
            begin_refused = reserved.error();
            return;
        }
        auto other = marker;
        // Were the reservation free, a receipt for this other operation would replace the one the
        // retry is about to read.
        other.operation_id = "maint_" + std::string(32, 'b');
        EXPECT_TRUE(record_maintenance_completion(file_io::default_fs(), m_root, other));
    });
    auto given = services();
    MaintenanceServices const raced { racing, given.gateway, given.settled };
    AutoCore core(m_gateway, AutoCore::granting);
    auto const receipt = retry_maintenance(raced, request_for(marker));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(*receipt, (CompletionReceipt { "delete", "recovered", false }));
    // This also proves that the hook ran, since an optional left empty would not equal the error.
    EXPECT_EQ(begin_refused, std::string(MAINTENANCE_ACTIVE));
}

} // namespace maintenance_retry_test
