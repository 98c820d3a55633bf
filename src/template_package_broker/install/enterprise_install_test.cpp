/*
 * Runs whole package installs in temporary directories and checks what each one leaves behind: the
 * error, the copy at the target, the marker's phase and the other entries of the templates root.
 * InstallFixture builds the package and the starting state, then hands the install a guard and
 * services whose answers and hooks a test sets before calling install. The hooks run inside the
 * install, so a test can edit files, read the marker or start another install at a known point.
 * Trees are told apart by the one word in their TEMPLATE.md, written by put_install_tree and read
 * back by which_in.
 */
#include "template_package_broker/install/enterprise_install.h"

#include "fs/scoped_temp_dir.h"
#include "logging/log_test_support.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/package/package_build.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/install_trace.h"
#include "template_package_broker/store/result_text_for_test.h"
#include "template_package_broker/store/store_primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace enterprise_install_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using file_io::put_file;
using nlohmann::json;

// The word becomes the markdown heading, and which_in depends on exactly this form. The dependency
// manifest is the same each time, so two trees made here differ only in TEMPLATE.md.
void put_install_tree(stdfs::path const& dir, std::string const& which)
{
    stdfs::create_directories(dir);
    put_file(dir / "TEMPLATE.md", "# " + which + "\n");
    put_file(dir / "template-dependencies.json", R"({"dependencies":[],"schema_version":1})");
}

// Gives "-" when nothing is at the path and "?" when the markdown cannot be read, so a failed
// comparison tells the two apart. Text without the "# " prefix comes back whole.
std::string which_in(stdfs::path const& dir)
{
    std::error_code ignored;
    if (!stdfs::exists(dir, ignored))
        return "-";
    auto const markdown = file_io::default_fs().read_file(dir / "TEMPLATE.md").value_or("?");
    // The 3 taken off is the two-character prefix plus the final newline: "# old\n" has 6
    // characters, so substr(2, 3) gives "old".
    return markdown.starts_with("# ") ? markdown.substr(2, markdown.size() - 3) : markdown;
}

// A package of the "new" tree, the install's marker at "active", and with
// `existing` an installed copy of the guard's instance holding "old".
struct InstallFixture {
    // Must stay ahead of the paths below, whose default initialisers use it and run in declaration
    // order. For the same reason root comes before target and marker.
    file_io::ScopedTempDir tmp;
    stdfs::path root = tmp.path() / "templates";
    stdfs::path target = root / "weekly";
    stdfs::path marker = root / ".weekly.maintenance.json";
    stdfs::path archive = tmp.path() / "package.zip";
    // request() takes both expected digests from here, so an unchanged request agrees with the
    // archive.
    VerifiedPackage package;
    package_services_double::Services doubles;
    // Holds only the phases that pass through the guard's mark_phase, in call order.
    std::vector<std::string> phases;
    std::optional<std::string> consent_refusal;
    std::optional<std::string> recheck_refusal;
    // Runs inside the remote recheck before its answer is given, when the baseline has been taken
    // and the commit has not begun.
    std::function<void()> during_recheck;
    std::function<void()> on_identity_check;
    // Copied into the guard on each guard() call, so a change counts only if made before install.
    std::string operation = "install";

    explicit InstallFixture(bool existing)
    {
        put_install_tree(tmp.path() / "source", "new");
        auto built = build_v2_archive(file_io::default_fs(),
            { tmp.path() / "source", archive, tmp.path() / "work", 1, {}, {}, nullptr }, doubles.services());
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and gtest
        // does not allow that in a constructor. After a failed build the package keeps its default
        // value.
        EXPECT_TRUE(built) << error_of(built);
        if (built)
            package = *built;
        stdfs::create_directories(root);
        if (existing) {
            put_install_tree(target, "old");
            // Names the same instance as the marker and the guard; the "tinst_other" case below
            // relies on this being the matching id.
            put_file(target / "template-instance.json", R"({"template_instance_id":"tinst_g"})");
        }
        // The ids, template and operation are repeated in guard() and have to agree with it.
        NativeMaintenanceMarker active { 1, "maint_1", "weekly", "tinst_g", "install", "user", "company", "active",
            MaintenanceGrant { "maint_1", "weekly", "tinst_g", "install", "key", "token", "active", std::nullopt }, std::nullopt };
        EXPECT_TRUE(write_maintenance_marker(file_io::default_fs(), marker, active, true));
    }

    // Describes the target as it is on disk at the time of the call. Call it after an edit the
    // install is meant to accept, and before one it is meant to notice. Without a TEMPLATE.md the
    // optional expectations stay unset, which is how a new install is asked for.
    EnterpriseInstallRequest request() const
    {
        EnterpriseInstallRequest out { archive, "weekly", package.package_digest, package.dependency_manifest_digest,
            json { { "authorUserId", "user" }, { "enterpriseCompanyId", "company" } } };
        if (std::error_code ignored; stdfs::exists(target / "TEMPLATE.md", ignored)) {
            out.existing_file_path = target / "TEMPLATE.md";
            out.expected_template_markdown = *file_io::default_fs().read_file(target / "TEMPLATE.md");
            out.expected_modified_ms = *file_modified_ms(file_io::default_fs(), target / "TEMPLATE.md");
        }
        return out;
    }

    // The lambdas hold `this`, so the fixture must outlive the install, also when that runs on
    // another thread.
    InstallGuardAccess guard()
    {
        return {
            .template_id = "weekly",
            .operation = operation,
            .template_instance_id = "tinst_g",
            .operation_id = "maint_1",
            .assert_current_identity = [this] {
                if (on_identity_check)
                    on_identity_check();
                return Result<void>();
            },
            .checked_marker = [this] { return read_maintenance_marker(file_io::default_fs(), marker); },
            .mark_phase = [this](std::string_view phase) -> Result<void> {
                // Recorded before the marker is touched, so a phase whose write fails is still
                // listed.
                phases.emplace_back(phase);
                auto current = TRY(read_maintenance_marker(file_io::default_fs(), marker));
                current.phase = phase;
                return write_maintenance_marker(file_io::default_fs(), marker, current, false);
            },
        };
    }

    // A refusal set on the fixture becomes that service's error; left unset, the service agrees.
    // Both are read when the service is called, so a hook may still change them during the
    // install.
    EnterpriseInstallServices services()
    {
        auto verifiers = doubles.services().verifiers;
        return {
            .template_root = [this] { return Result<stdfs::path>(root); },
            .verifiers = verifiers,
            .accept_connector_packages = [this](stdfs::path const&, bool) {
                return consent_refusal ? Result<void>(std::unexpected(*consent_refusal)) : Result<void>();
            },
            .remote_recheck = [this]() -> Result<void> {
                if (during_recheck)
                    during_recheck();
                return recheck_refusal ? Result<void>(std::unexpected(*recheck_refusal)) : Result<void>();
            },
            .preserve_import_artifacts = [](auto const&, auto const&, auto const&, auto const&) { return Result<void>(); },
        };
    }

    Result<InstalledEnterpriseTemplatePackage> install(EnterpriseInstallRequest const& request)
    {
        return install(file_io::default_fs(), request);
    }
    // Only the install itself goes through `fs`. The guard's marker reads and writes keep to the
    // default file system, so a failing wrapper does not disturb them.
    Result<InstalledEnterpriseTemplatePackage> install(file_io::Fs& fs, EnterpriseInstallRequest const& request)
    {
        return install_downloaded_v2_package_with_metadata(fs, request, guard(), services());
    }

    // A marker that cannot be read gives its error text in place of a phase, which then shows up
    // in the failed comparison.
    std::string marker_phase() const
    {
        auto const read = read_maintenance_marker(file_io::default_fs(), marker);
        return read ? read->phase : read.error();
    }

    // Entries of the root other than the target and the marker, install
    // references replaced by "R".
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        for (auto name : file_io::sorted_names_in(root)) {
            if (name == "weekly" || name == ".weekly.maintenance.json")
                continue;
            // Keeps the part from the last dot on: ".weekly.install_cc.backup" becomes
            // ".weekly.R.backup". Other names stay whole, so an unexpected entry appears under its
            // own name.
            if (name.starts_with(".weekly.install_") || name.starts_with(".weekly.download_"))
                name = ".weekly.R" + name.substr(name.rfind('.'));
            out.push_back(name);
        }
        return out;
    }
};

TEST(InstallDownloadedPackage, installs_or_refuses_as_the_request_guard_and_services_say)
{
    // An empty change leaves the request as built, and an empty code stands for success. The
    // digest cases separate form from value: "sha256:" and 64 digits make 71 characters, so
    // dropping one gives 70 and PATH_INVALID, while a well-formed digest of another package gets
    // as far as DIGEST_MISMATCH.
    struct Case {
        char const* name;
        bool existing;
        std::function<void(InstallFixture&, EnterpriseInstallRequest&)> change;
        std::string code;
        char const* target_after;
        char const* marker_after;
        std::vector<std::string> leftovers;
    } const cases[] = {
        { "a new install", false, {}, "", "new", "settled", {} },
        { "a replacing install", true, {}, "", "new", "settled", { ".weekly.R.backup" } },
        { "upper-case digests", true,
            [](InstallFixture&, EnterpriseInstallRequest& request) {
                // Offset 7 skips the "sha256:" prefix, so only the hex digits change case. The
                // value still names the same digest and is refused for its form alone.
                auto& digest = request.expected_package_digest;
                std::transform(digest.begin() + 7, digest.end(), digest.begin() + 7,
                    [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            },
            std::string(PATH_INVALID), "old", "active", {} },
        { "a digest of 70 characters", true,
            [](InstallFixture&, EnterpriseInstallRequest& request) { request.expected_dependency_manifest_digest.pop_back(); },
            std::string(PATH_INVALID), "old", "active", {} },
        { "a guard opened for a delete", true, [](InstallFixture& f, EnterpriseInstallRequest&) { f.operation = "delete"; },
            std::string(MAINTENANCE_RECOVERY_REQUIRED), "old", "active", {} },
        { "another package than expected", true,
            [](InstallFixture&, EnterpriseInstallRequest& request) { request.expected_package_digest = "sha256:" + std::string(64, '0'); },
            std::string(DIGEST_MISMATCH), "old", "active", {} },
        { "the service no longer offers the package", true,
            [](InstallFixture& f, EnterpriseInstallRequest&) { f.recheck_refusal = "template.package.authorization_changed"; },
            "template.package.authorization_changed", "old", "active", {} },
        { "consent still to be given", true,
            [](InstallFixture& f, EnterpriseInstallRequest&) { f.consent_refusal = std::string(CONNECTOR_CONFIRMATION_REQUIRED); },
            std::string(CONNECTOR_CONFIRMATION_REQUIRED), "old", "active", {} },
        { "a consent that failed otherwise", true,
            [](InstallFixture& f, EnterpriseInstallRequest&) { f.consent_refusal = "template.package.connector_verifier_unavailable"; },
            "template.package.connector_admission_failed:template.package.connector_verifier_unavailable", "old", "active", {} },
        { "the copy edited after the baseline", true,
            [](InstallFixture& f, EnterpriseInstallRequest&) {
                // The edit lands after the baseline was captured, so the commit meets a copy the
                // install did not look at. The edited text stays in place and the marker stays at
                // "mutating", whereas the refusals before the commit leave it at "active".
                f.during_recheck = [&f] { put_file(f.target / "TEMPLATE.md", "# edited\n"); };
            },
            std::string(INSTALL_CONFLICT), "edited", "mutating", {} },
        { "a copy of another instance", true,
            [](InstallFixture& f, EnterpriseInstallRequest&) {
                // TEMPLATE.md is untouched, so the request's own expectations still hold and the
                // refusal comes from the instance id, which differs from the guard's "tinst_g".
                put_file(f.target / "template-instance.json", R"({"template_instance_id":"tinst_other"})");
            },
            std::string(MAINTENANCE_RECOVERY_REQUIRED), "old", "active", {} },
    };
    for (auto const& c : cases) {
        InstallFixture fixture(c.existing);
        // Built before the change is applied, so a change to the files on disk does not find its
        // way into the request.
        auto request = fixture.request();
        if (c.change)
            c.change(fixture, request);
        auto const installed = fixture.install(request);
        EXPECT_EQ(error_of(installed), c.code) << c.name;
        EXPECT_EQ(which_in(fixture.target), c.target_after) << c.name;
        EXPECT_EQ(fixture.marker_phase(), c.marker_after) << c.name;
        EXPECT_EQ(fixture.leftovers(), c.leftovers) << c.name;
        if (installed)
            EXPECT_EQ(installed->template_instance_id, "tinst_g") << c.name;
    }
}

TEST(InstallDownloadedPackage, three_replacing_installs_leave_one_backup_holding_the_copy_the_last_replaced)
{
    InstallFixture fixture(true);
    // Round 0 replaces "old", round 1 replaces "new" and round 2 replaces "edited". Backups that
    // piled up would show as extra leftovers, and a first backup that was never renewed would
    // still hold "old".
    for (int round = 0; round < 3; ++round) {
        if (round == 2)
            put_file(fixture.target / "TEMPLATE.md", "# edited\n");
        // The request is made afresh, so the edit in round 2 is an accepted starting point and not
        // a conflict. The marker is not put back to "active", so rounds 1 and 2 begin at
        // "settled".
        auto const installed = fixture.install(fixture.request());
        ASSERT_TRUE(installed) << round << ": " << error_of(installed);
        EXPECT_EQ(fixture.marker_phase(), "settled") << round;
        EXPECT_EQ(fixture.leftovers(), std::vector<std::string> { ".weekly.R.backup" }) << round;
    }
    for (auto const& name : file_io::sorted_names_in(fixture.root))
        if (name.ends_with(".backup"))
            EXPECT_EQ(which_in(fixture.root / name), "edited");
    EXPECT_EQ(which_in(fixture.target), "new");
}

// Looking at one path fails with EACCES; everything else runs.
class UnreadableEntryFs final : public file_io::FsWrapper {
public:
    UnreadableEntryFs(stdfs::path path)
        : FsWrapper(file_io::default_fs())
        , m_path(std::move(path))
    {
    }
    base::Result<struct stat> lstat(stdfs::path const& path) override
    {
        // Compared as a whole path, so the test has to name the journal under the same root that
        // the template_root service returns.
        if (path == m_path)
            return std::unexpected(file_io::fs_error("lstat", path, EACCES));
        return FsWrapper::lstat(path);
    }

private:
    stdfs::path m_path;
};

// Only "not found" is no journal; any other failure to look stops the install.
TEST(InstallDownloadedPackage, a_journal_that_cannot_be_looked_at_stops_the_install_before_anything_changes)
{
    InstallFixture fixture(true);
    UnreadableEntryFs fs(fixture.root / install_journal_name("weekly"));
    auto const installed = fixture.install(fs, fixture.request());
    ASSERT_FALSE(installed);
    EXPECT_EQ(error_of(installed), MAINTENANCE_RECOVERY_REQUIRED);
    // No phase was recorded, so the refusal came before the guard was asked to move the marker.
    EXPECT_TRUE(fixture.phases.empty());
    EXPECT_EQ(which_in(fixture.target), "old");
    EXPECT_TRUE(fixture.leftovers().empty());
}

TEST(InstallDownloadedPackage, a_leftover_journal_is_recovered_before_the_baseline)
{
    InstallFixture fixture(true);
    // One reference serves both the partial and the backup name in the journal. Only the partial
    // tree and the journal are put on disk; the backup is named but absent, and the old copy is
    // still at the target.
    std::string const ref = "install_" + std::string(32, 'c');
    put_install_tree(fixture.root / install_partial_name("weekly", ref), "half");
    put_file(fixture.root / install_journal_name("weekly"),
        install_journal_text({ 1, "weekly", install_partial_name("weekly", ref), install_backup_name("weekly", ref), true }));
    std::string phase_at_verification;
    // The marker is already back at "active" before the commit, which shows that "mutating" and
    // "active" in the list below came from the recovery and only "settled" from the install
    // proper.
    fixture.during_recheck = [&] { phase_at_verification = fixture.marker_phase(); };
    auto const installed = fixture.install(fixture.request());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fixture.phases, (std::vector<std::string> { "mutating", "active", "settled" }));
    EXPECT_EQ(phase_at_verification, "active");
    EXPECT_EQ(which_in(fixture.target), "new");
    EXPECT_EQ(fixture.leftovers(), std::vector<std::string> { ".weekly.R.backup" });
}

TEST(InstallDownloadedPackage, a_second_install_starts_only_after_the_first_has_cleaned_up)
{
    // Each fixture has its own root, so the two installs share no files and only the process-wide
    // lock puts them in order.
    InstallFixture first(false);
    InstallFixture second(false);
    std::vector<std::string> seen_by_second;
    // Records the first check only; later calls find the list filled and return. Had the second
    // install not waited, the first target would still read "-" here.
    second.on_identity_check = [&] {
        if (!seen_by_second.empty())
            return;
        seen_by_second.push_back(which_in(first.target));
        for (auto const& name : file_io::sorted_names_in(first.root))
            seen_by_second.push_back(name.ends_with(".verified") ? "a verified tree" : name);
    };
    std::thread second_install;
    // A failure as the starting value means that a thread which never assigned its outcome is
    // caught by the check below.
    Result<InstalledEnterpriseTemplatePackage> second_outcome = fail(STAGE_FAILED);
    // The second install is started while the first holds the lock.
    first.during_recheck = [&] {
        // Runs on the first install's thread and must not wait for the new one: a join here would
        // leave each install waiting for the other.
        second_install = std::thread([&] { second_outcome = second.install(second.request()); });
    };
    auto const first_outcome = first.install(first.request());
    // A thread that is not joinable means the first install never reached the recheck, and join
    // would then throw. The join has to come before second_outcome and seen_by_second are read,
    // since the other thread writes both.
    ASSERT_TRUE(second_install.joinable());
    second_install.join();
    EXPECT_TRUE(first_outcome) << error_of(first_outcome);
    EXPECT_TRUE(second_outcome) << error_of(second_outcome);
    // Its first check saw the first copy committed and no verified tree.
    EXPECT_EQ(seen_by_second, (std::vector<std::string> { "new", ".weekly.maintenance.json", "weekly" }));
}

class InstallTraceEntries : public logging::testing::LogTest { };

TEST_F(InstallTraceEntries, a_successful_install_logs_each_stage_then_its_success)
{
    InstallFixture fixture(false);
    ASSERT_TRUE(fixture.install(fixture.request()));
    std::vector<std::string> seen;
    for (auto const& line : logging::testing::read_log_lines(logs())) {
        // With exceptions off, a line that is not JSON parses to a discarded value, which
        // is_object turns away, so unrelated log lines are passed over.
        auto const entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("event", "") == diagnostics::INSTALL_TRACE_EVENT)
            seen.push_back(entry["outcome"].get<std::string>() + " " + entry["data"]["stage"].get<std::string>());
    }
    // Success is logged once, under the last stage. The list also fixes the order the hooks above
    // rely on: the remote recheck comes after verification and before the commit.
    EXPECT_EQ(seen, (std::vector<std::string> { "started broker.install_lock", "started broker.validate_target",
                        "started broker.baseline", "started broker.verify_archive", "started broker.connector_acceptance",
                        "started broker.remote_recheck", "started broker.atomic_commit", "started broker.persist_settled",
                        "succeeded broker.persist_settled" }));
}

} // namespace enterprise_install_test
