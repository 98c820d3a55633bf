/*
 * Tests the records with real files in a case directory: their exact text, what the reader
 * refuses, and what receipts and retirements leave behind. Two kinds of fault test follow. One
 * fails each step of a marker write in turn and checks file and error code by hand; the other
 * describes a first write, a replacement and a retirement as step loops with a list of allowed end
 * states. The samples share one set of identifiers, "maint_1", "t1", "tinst_1", "u1" and "c1", so
 * a test can change a single value and know what caused the refusal.
 */
#include "template_package_broker/maintenance/maintenance_markers.h"

#include "fs/fault_fs.h"
#include "fs/step_loop.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/store/control_channel_for_test.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace maintenance_markers_test {

using namespace template_package_broker;
using template_control_testing::CaseDirectory;
using template_control_testing::write_text;
namespace fs = std::filesystem;

// A valid marker with schema version 1 and neither grant nor proof; the defaults give the one
// phase a retirement accepts.
NativeMaintenanceMarker sample_marker(std::string phase = "requested", std::string operation = "delete")
{
    return { 1, "maint_1", "t1", "tinst_1", std::move(operation), "u1", "c1", std::move(phase), std::nullopt, std::nullopt };
}

// A missing file gives an empty string, just like an empty one, so callers that care about the
// difference ask fs::exists first.
std::string contents(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class MaintenanceMarkers : public CaseDirectory {
protected:
    // Has to be the path the code under test derives for template "t1", since the retirement finds
    // the marker from the root and template id and not from this method.
    fs::path marker_path() const { return m_dir / ".t1.maintenance.json"; }
    Result<NativeMaintenanceMarker> read() { return read_maintenance_marker(file_io::default_fs(), marker_path()); }
};

TEST_F(MaintenanceMarkers, a_marker_is_written_in_order_and_read_back)
{
    auto marker = sample_marker();
    ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(), marker, true));
    // The whole text is compared, so a change in member order, spacing or the null members shows
    // up here.
    EXPECT_EQ(contents(marker_path()),
        R"({"schemaVersion":1,"operationId":"maint_1","templateId":"t1","templateInstanceId":"tinst_1","operation":"delete","externalUserId":"u1","companyId":"c1","phase":"requested","grant":null,"installProof":null})");
    // The mask drops the file type and leaves the permission bits, which must be exactly 0600.
    EXPECT_EQ(fs::status(marker_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto const read_back = read();
    ASSERT_TRUE(read_back);
    EXPECT_EQ(maintenance_marker_text(*read_back), contents(marker_path()));

    marker.phase = "active";
    marker.grant = MaintenanceGrant { "maint_1", "t1", "tinst_1", "delete", "key", "token", "active", std::nullopt };
    // With create_new false the marker written above is replaced; with true this call would fail.
    ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(), marker, false));
    EXPECT_EQ(read()->grant->maintenance_token, "token");
    // Neither the first write nor the replacement may leave its temporary file behind.
    for (auto const& entry : fs::directory_iterator(m_dir))
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
}

// The file already there is not even valid JSON: a new marker gives way to whatever holds the
// name, without judging its contents.
TEST_F(MaintenanceMarkers, a_new_marker_never_replaces_one_already_there)
{
    write_text(marker_path(), "another operation's marker");
    EXPECT_EQ(write_maintenance_marker(file_io::default_fs(), marker_path(), sample_marker(), true).error(),
        MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_EQ(contents(marker_path()), "another operation's marker");
}

TEST_F(MaintenanceMarkers, the_reader_refuses_what_is_not_a_marker)
{
    std::string const good = maintenance_marker_text(sample_marker());
    // Changes the first match in the good text. A pattern that is not found makes
    // std::string::replace throw, so a case cannot silently test the unchanged marker.
    auto const replaced = [&](std::string from, std::string to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Grant and proof may be missing, but an unknown member is refused. Trailing spaces are valid
    // JSON, so the two padded cases differ in size alone: 16,384 bytes is accepted and 16,385 is
    // not.
    struct Case {
        std::string text;
        bool valid;
    } const cases[] = {
        { good, true },
        { replaced(R"(,"grant":null,"installProof":null)", ""), true },
        { good + std::string(16'384 - good.size(), ' '), true },
        { good + std::string(16'385 - good.size(), ' '), false },
        { replaced(R"("phase":"requested")", R"("phase":"paused")"), false },
        { replaced(R"("schemaVersion":1)", R"("schemaVersion":2)"), false },
        { replaced(R"("installProof":null)", R"("installProof":null,"extra":1)"), false },
        { replaced(R"("operation":"delete")", R"("operation":"move")"), false },
        { replaced(R"("templateId":"t1")", R"("templateId":"../t1")"), false },
    };
    for (auto const& c : cases) {
        write_text(marker_path(), c.text);
        EXPECT_EQ(read().has_value(), c.valid) << c.text.substr(0, 200);
    }
    fs::remove(marker_path());
    EXPECT_FALSE(read());
    write_text(m_dir / "elsewhere.json", good);
    // The link leads to a good marker, so only its being a link can make the read fail.
    fs::create_symlink(m_dir / "elsewhere.json", marker_path());
    EXPECT_FALSE(read());
}

// Every step of a first write and of a replacement failed in turn: the
// marker is absent, the old one or the new one, never torn.
TEST_F(MaintenanceMarkers, a_write_failed_at_any_step_leaves_no_torn_marker)
{
    auto const first = maintenance_marker_text(sample_marker());
    auto replacement = sample_marker("active");
    for (bool create_new : { true, false }) {
        // Has no fixed end: once the step number is past the last step of the write, no fault is
        // hit, the write succeeds and the loop breaks.
        for (std::size_t step = 1;; ++step) {
            // Each round starts from a fresh directory, so nothing left by the previous fault can
            // affect this one.
            fs::remove_all(m_dir);
            fs::create_directories(m_dir);
            if (!create_new)
                write_text(marker_path(), first);
            file_io::FaultFs faulty(file_io::default_fs());
            faulty.fail_step(step, EIO);
            auto const outcome = write_maintenance_marker(faulty, marker_path(), create_new ? sample_marker() : replacement, create_new);
            std::string const now = fs::exists(marker_path()) ? contents(marker_path()) : std::string();
            std::string const wanted = maintenance_marker_text(create_new ? sample_marker() : replacement);
            if (outcome) {
                EXPECT_EQ(now, wanted);
                break;
            }
            // Only a first write may leave no marker. A replacement must leave the old text or the
            // new one, because the marker it replaces may not vanish at any step.
            EXPECT_TRUE(now.empty() ? create_new : (now == first || now == wanted)) << "step " << step << ": " << now;
            // Steps count from 1 and the names from 0, so step 3 is names[2].
            auto const names = faulty.step_names();
            std::string const failed_call = step <= names.size() ? names[step - 1] : "";
            // Making the parent, and syncing it once the record is in place,
            // are the stage's own failures.
            bool const stage = now == wanted || failed_call == "stat" || failed_call == "mkdir" || failed_call == "lstat";
            // If the new text is in place, the failure came after the rename, which is the stage's
            // error. A failure in a call that only prepares the parent counts the same; any other
            // means the record was not published.
            EXPECT_EQ(outcome.error(), stage ? STAGE_FAILED : MAINTENANCE_RECOVERY_REQUIRED) << step << " " << failed_call;
            // Stops the test if a write never gets past its faults, which would otherwise loop
            // forever.
            ASSERT_LT(step, 40u);
        }
    }
}

TEST_F(MaintenanceMarkers, a_receipt_says_whether_the_template_must_be_installed_again)
{
    mcp_editable_config::TemplateMaintenanceIdentity const identity { "u1", "c1", 3 };
    struct Case {
        std::string operation;
        std::string phase;
        bool reinstall;
    } const cases[] = {
        { "install", "mutating", true },
        { "install", "active", true },
        { "install", "settled", false },
        { "delete", "mutating", false },
    };
    for (auto const& c : cases) {
        // Each round writes to the same receipt path, so this also shows that a receipt replaces
        // the one before it.
        ASSERT_TRUE(record_maintenance_completion(file_io::default_fs(), m_dir, sample_marker(c.phase, c.operation)));
        EXPECT_EQ(completion_receipt(file_io::default_fs(), m_dir, identity, "maint_1", "t1", "tinst_1"),
            (CompletionReceipt { c.operation, "recovered", c.reinstall }))
            << c.operation << " " << c.phase;
    }
    // One value differs in each of these calls: first the operation id, then the company. The last
    // has a template id that cannot form a path, which gives PATH_INVALID instead of the mismatch
    // error.
    EXPECT_EQ(completion_receipt(file_io::default_fs(), m_dir, identity, "maint_2", "t1", "tinst_1").error(),
        MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_EQ(completion_receipt(file_io::default_fs(), m_dir, { "u1", "c2", 3 }, "maint_1", "t1", "tinst_1").error(),
        MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_EQ(completion_receipt(file_io::default_fs(), m_dir, identity, "maint_1", "../t1", "tinst_1").error(), PATH_INVALID);
}

TEST_F(MaintenanceMarkers, only_a_busy_rejection_before_any_grant_is_retired)
{
    mcp_editable_config::TemplateMaintenanceIdentity const identity { "u1", "c1", 3 };
    // The grant that is accepted further down; the cases before it each change one thing about the
    // grant or the marker.
    MaintenanceGrant const busy { "maint_1", "t1", "tinst_1", "delete", "key", "token", "finished",
        std::string("agent-core.template_lifecycle.task_occupied") };
    auto const retire = [&](NativeMaintenanceMarker const& marker, MaintenanceGrant const& grant) {
        return retire_rejected_maintenance(file_io::default_fs(), m_dir, marker, grant);
    };
    auto const marker = sample_marker();
    ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(), marker, true));

    MaintenanceGrant other_code = busy;
    other_code.rejection_code = "agent-core.template_lifecycle.denied";
    EXPECT_EQ(retire(marker, other_code).error(), MAINTENANCE_RECOVERY_REQUIRED);
    // The marker is still in phase "requested" but already holds a grant, which alone rules out
    // retirement.
    auto granted = marker;
    granted.grant = busy;
    EXPECT_EQ(retire(granted, busy).error(), MAINTENANCE_RECOVERY_REQUIRED);
    auto active = marker;
    active.phase = "active";
    EXPECT_EQ(retire(active, busy).error(), MAINTENANCE_RECOVERY_REQUIRED);
    // The three refusals must have left the marker alone; the successful retirement below also
    // needs it on disk.
    EXPECT_TRUE(fs::exists(marker_path()));

    // The template directory is gone: the receipt asks for a reinstall.
    ASSERT_TRUE(retire(marker, busy));
    // No "t1" directory was ever made, so the lookup reports it as not found and the receipt asks
    // for a reinstall, although the operation is a delete. record_maintenance_completion would
    // give false for the same marker.
    EXPECT_FALSE(fs::exists(marker_path()));
    EXPECT_EQ(completion_receipt(file_io::default_fs(), m_dir, identity, "maint_1", "t1", "tinst_1"),
        (CompletionReceipt { "delete", "recovered", true }));
}

// Looking at the template directory fails with EACCES; everything else runs.
class UnreadableTemplateFs final : public file_io::FsWrapper {
public:
    explicit UnreadableTemplateFs(fs::path path)
        : FsWrapper(file_io::default_fs())
        , m_path(std::move(path))
    {
    }
    // Only the exact path fails. The marker and receipt stay reachable, so the refusal can be
    // traced to this one lookup.
    base::Result<struct stat> lstat(fs::path const& path) override
    {
        if (path == m_path)
            return std::unexpected(file_io::fs_error("lstat", path, EACCES));
        return FsWrapper::lstat(path);
    }

private:
    fs::path m_path;
};

// A template directory that cannot be looked at is not known to be gone: no
// receipt asks for a reinstall and the marker stays.
TEST_F(MaintenanceMarkers, a_template_directory_that_cannot_be_looked_at_is_not_taken_as_gone)
{
    MaintenanceGrant const busy { "maint_1", "t1", "tinst_1", "delete", "key", "token", "finished",
        std::string("agent-core.template_lifecycle.task_occupied") };
    auto const marker = sample_marker();
    ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(), marker, true));
    // Must equal the path the retirement builds from root and template id, or the fault is never
    // hit.
    UnreadableTemplateFs unreadable(m_dir / "t1");
    EXPECT_EQ(retire_rejected_maintenance(unreadable, m_dir, marker, busy).error(), MAINTENANCE_RECOVERY_REQUIRED);
    EXPECT_TRUE(fs::exists(marker_path()));
    // The identifiers all match, so the error here means that no receipt was written.
    EXPECT_EQ(completion_receipt(file_io::default_fs(), m_dir, { "u1", "c1", 3 }, "maint_1", "t1", "tinst_1").error(),
        MAINTENANCE_RECOVERY_REQUIRED);
}

// The three writes of the marker's life, each looped over: a first marker,
// a replacement, and the retirement that leaves a receipt in its place.
enum class MarkerWrite { First, Replacement, Retirement };

// The dash keeps a missing file apart from an empty one, which would be a torn write.
std::string file_or_dash(fs::path const& path)
{
    return fs::exists(path) ? contents(path) : std::string("-");
}

// Describes one write for the step loop: how to set up its directory, what to run, which states
// may remain and which errors may be returned.
file_io::StepLoop marker_loop(MarkerWrite write)
{
    // The paths are built from the root passed in, since the step loop supplies the directory and
    // there is no fixture here.
    auto const marker_at = [](fs::path const& root) { return root / ".t1.maintenance.json"; };
    auto const receipt_at = [](fs::path const& root) { return *maintenance_completion_path(root, "t1"); };
    std::string const first = maintenance_marker_text(sample_marker());
    std::string const replacement = maintenance_marker_text(sample_marker("active"));
    // What a retirement leaves: the receipt asking for a reinstall, the
    // template directory being gone.
    std::string const receipt = maintenance_completion_text({ "maint_1", "t1", "tinst_1", "delete", "u1", "c1", true });
    // The states each write may leave (marker, receipt): before or after.
    std::vector<std::pair<std::string, std::string>> const allowed = write == MarkerWrite::First ? std::vector<std::pair<std::string, std::string>> { { "-", "-" }, { first, "-" } }
        : write == MarkerWrite::Replacement ? std::vector<std::pair<std::string, std::string>> { { first, "-" }, { replacement, "-" } }
                                            : std::vector<std::pair<std::string, std::string>> { { first, "-" }, { first, receipt }, { "-", receipt } };
    // Pairs marker and receipt, as in the allowed list. A retirement has three allowed states, the
    // middle one holding both files, because the receipt is written before the marker is removed.
    // Captures are by value, as the lambdas outlive this function.
    auto const state = [=](fs::path const& root) { return std::pair { file_or_dash(marker_at(root)), file_or_dash(receipt_at(root)) }; };
    return {
        .prepare = [=](fs::path const& root) {
            // A first write starts with no marker; a replacement and a retirement both need the
            // first one in place.
            if (write != MarkerWrite::First)
                write_text(marker_at(root), first);
        },
        .operation = [=](file_io::Fs& fs, fs::path const& root) -> std::optional<std::string> {
            MaintenanceGrant const busy { "maint_1", "t1", "tinst_1", "delete", "key", "token", "finished",
                std::string("agent-core.template_lifecycle.task_occupied") };
            auto const written = write == MarkerWrite::First ? write_maintenance_marker(fs, marker_at(root), sample_marker(), true)
                : write == MarkerWrite::Replacement          ? write_maintenance_marker(fs, marker_at(root), sample_marker("active"), false)
                                                             : retire_rejected_maintenance(fs, root, sample_marker(), busy);
            // No value means success; otherwise the error is handed back to be compared with the
            // allowed ones.
            return written ? std::nullopt : std::optional(written.error());
        },
        .recover = {},
        .after_power_cut = {},
        .invariant = [=](fs::path const& root) -> std::string {
            // An empty string means the state is allowed; any other text describes what was found.
            auto const now = state(root);
            if (std::ranges::find(allowed, now) != allowed.end())
                return "";
            return "marker " + now.first + ", receipt " + now.second;
        },
        .allowed_errors = { std::string(STAGE_FAILED), std::string(MAINTENANCE_RECOVERY_REQUIRED) },
        .done = [=](fs::path const& root) -> std::string {
            // Stricter than the invariant: only the last allowed state counts as finished, so the
            // order of that list matters. For a retirement that is no marker and a receipt.
            auto const now = state(root);
            return now == allowed.back() ? std::string() : "marker " + now.first + ", receipt " + now.second;
        },
    };
}

TEST(MaintenanceMarkerWrites, after_any_fault_each_write_leaves_its_before_or_its_after)
{
    // Each broken expectation becomes its own failure, and the loop goes on to the other writes.
    // The printed number is the enum value, so 2 is the retirement.
    for (auto write : { MarkerWrite::First, MarkerWrite::Replacement, MarkerWrite::Retirement })
        for (auto const& broken : file_io::run_step_loop(marker_loop(write)))
            ADD_FAILURE() << static_cast<int>(write) << ": " << broken;
}

TEST(MaintenanceMarkerWrites, every_flush_of_each_write_is_needed)
{
    // The returned list must be empty for each write; comparing it with an empty vector prints the
    // offending entries when it is not.
    for (auto write : { MarkerWrite::First, MarkerWrite::Replacement, MarkerWrite::Retirement })
        EXPECT_EQ(file_io::unshown_flushes(marker_loop(write)), std::vector<std::string> {}) << static_cast<int>(write);
}

} // namespace maintenance_markers_test
