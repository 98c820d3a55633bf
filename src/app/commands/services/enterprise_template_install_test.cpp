/*
 * Runs the enterprise template install against doubles and checks its result, the order of its
 * steps, its log trace and its clean-up. The fixture gives each test a temporary home with a
 * template root and a cache, and its doubles write what they see into one shared record. Tests
 * steer a run by setting errors, flags or hooks on the fixture first; the doubles read these when
 * called, so a hook can change the identity in the middle of an install. One table covers the
 * failures stage by stage, and the last test swaps in the real recheck against a local fake
 * server.
 */
#include "app/commands/services/enterprise_template_install.h"

#include "logging/log_test_support.h"
#include "net/http/fake_services_for_test.h"
#include "template_package_broker/connectors/acceptance.h"
#include "template_package_broker/recovery/install_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace {

namespace install = app::enterprise_template_install;
namespace tpb = template_package_broker;
namespace stdfs = std::filesystem;
using nlohmann::json;

// 25 bytes that begin like a zip file. The doubles don't unpack them; the tests compare them byte
// for byte and check their count in the trace.
constexpr std::string_view ARCHIVE = "PK\x03\x04 the verified archive";

// User u1 and company c1 match the fixture's signed-in identity, so an install passes by default.
// It returns a fresh object, which lets a failure row change or erase one key without touching
// other tests.
json enterprise_metadata()
{
    return { { "authorUserId", "u1" }, { "enterpriseTemplateId", "tpl-1" }, { "enterpriseVersionId", "v2" },
        { "enterpriseCompanyId", "c1" }, { "enterpriseContentHash", "h1" } };
}

std::string read_text(stdfs::path const& path)
{
    // Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an
    // empty string, which then shows up as a mismatch with ARCHIVE.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// What the doubles saw, in call order.
struct Seen {
    // Filled without a lock by whichever thread runs a double, so this relies on the steps not
    // overlapping.
    std::vector<std::string> steps;
    std::vector<json> checks;
    // Read inside the double, because the staging directory is gone once the install returns.
    std::vector<std::string> staged_contents;
    std::vector<stdfs::path> staged_paths;
    int finished = 0;
    std::vector<std::string> connector_checks;
};

// Public, so the table's rows arrange it directly.
class EnterpriseInstall : public ::testing::Test {
public:
    // A fatal failure in here makes GoogleTest skip the test body, so no test runs without its
    // temporary home.
    void SetUp() override
    {
        std::string pattern = (stdfs::temp_directory_path() / "orvex-enterprise-install-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, which is why the pattern is a
        // mutable string that becomes the home afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_home = pattern;
        // trace() reads the logs below this home, so it has to be set before the first install
        // writes an entry.
        setenv("HOME", m_home.c_str(), 1);
        m_root = m_home / "templates";
        m_cache = m_home / "cache";
        // The cache directory is deliberately not created: staging must make its own parent
        // directories.
        stdfs::create_directories(m_root);
        m_arguments.token = "tok";
        m_arguments.path = "/api/talvo/templates/tpl-1/package";
        m_arguments.target_template_id = "weekly";
        // This digest is bare hex, while the two below carry a "sha256:" prefix. Each repeats its
        // own letter, so a mix-up between the three would show.
        m_arguments.expected_sha256 = std::string(64, 'a');
        m_arguments.expected_package_digest = "sha256:" + std::string(64, 'b');
        m_arguments.expected_dependency_manifest_digest = "sha256:" + std::string(64, 'c');
        m_arguments.local_metadata = enterprise_metadata();
        m_arguments.execution_id = "exec-1";
    }

    // The error code overload doesn't throw on a filesystem error, so a failed clean-up can't
    // cover up the test's own result.
    void TearDown() override
    {
        std::error_code ignored;
        stdfs::remove_all(m_home, ignored);
    }

    // Makes "weekly" look already installed. The directory without this JSON file is a separate
    // case, which the an_unreadable_instance row expects to end in recovery.
    void seed_existing(std::string const& instance)
    {
        stdfs::create_directories(m_root / "weekly");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the install reads it.
        std::ofstream(m_root / "weekly" / "template-instance.json") << json { { "template_instance_id", instance } }.dump();
    }

    // The closures capture the fixture, so the table must not outlive the test. Settings are
    // looked up when a double runs, not when the table is built.
    install::InstallServices services()
    {
        // Copied into the closures below, since this local is gone by the time they run.
        auto step = [this](std::string name) { m_seen.steps.push_back(std::move(name)); };
        return {
            .fs = file_io::default_fs(),
            .blocking = m_blocking,
            .cache_dir = [this]() -> std::optional<stdfs::path> {
                if (!m_has_cache)
                    return std::nullopt;
                return m_cache;
            },
            .identity = [this]() -> tpb::Result<install::Identity> {
                if (m_on_identity)
                    m_on_identity();
                // Returns the identity as it stands now, so a change made by a hook becomes
                // visible at the command's next identity check.
                return m_identity;
            },
            .template_root = [this] { return tpb::Result<stdfs::path>(m_root); },
            .control = [this, step](std::string_view name, json params) -> tpb::Result<json> {
                step(std::string(name));
                // Recorded before the hook and the error, so a refused or interrupted check still
                // leaves its parameters behind.
                m_seen.checks.push_back(params);
                if (m_during_control)
                    m_during_control();
                if (m_control_error)
                    return std::unexpected(*m_control_error);
                return json { { "state", "active" } };
            },
            .download = [this, step](install::InstallArguments const&) -> tpb::Result<std::string> {
                step("download");
                // Runs before the bytes are returned, which lets a row switch the company while
                // the download is still in progress.
                if (m_during_download)
                    m_during_download();
                if (m_download_error)
                    return std::unexpected(*m_download_error);
                return std::string(ARCHIVE);
            },
            .preflight = [this, step](stdfs::path const& archive, install::InstallArguments const& arguments) -> tpb::Result<void> {
                step("preflight");
                m_seen.staged_paths.push_back(archive);
                // The archive must already be complete on disk when preflight starts.
                m_seen.staged_contents.push_back(read_text(archive));
                EXPECT_EQ(arguments.allow_connector_confirmation, m_arguments.allow_connector_confirmation);
                // An exception stands for a worker that died, as opposed to one that reported an
                // error. The table expects it to surface as template.package.install_conflict.
                if (m_preflight_throws)
                    throw std::runtime_error("preflight worker died");
                if (m_preflight_error)
                    return std::unexpected(*m_preflight_error);
                return {};
            },
            .begin_maintenance = [this, step](std::string_view id, std::string_view user, std::string_view company)
                -> tpb::Result<install::OpenMaintenance> {
                // The three arguments share a type, so their values are written into the step;
                // "begin weekly u1 c1" would change if two were swapped.
                step("begin " + std::string(id) + " " + std::string(user) + " " + std::string(company));
                if (m_begin_error)
                    return std::unexpected(*m_begin_error);
                // Maintenance already counts as open here, so a company switch in this hook
                // arrives after the reservation but before the install step.
                if (m_after_begin)
                    m_after_begin();
                // The install double reads just operation_id from this access, so the marker and
                // phase functions stay empty. "tinst_g" and "maint_1" come back later in the
                // connector check and the trace.
                return install::OpenMaintenance {
                    .access = { .template_id = std::string(id), .operation = "install", .template_instance_id = "tinst_g",
                        .operation_id = "maint_1",
                        .assert_current_identity = [this]() -> tpb::Result<void> {
                            if (m_identity.cloudCompanyId != "c1")
                                return tpb::fail(tpb::MAINTENANCE_RECOVERY_REQUIRED);
                            return {};
                        },
                        .checked_marker = {}, .mark_phase = {} },
                    .can_finish_before_commit = [this]() -> tpb::Result<bool> { return m_can_finish; },
                    .finish = [this, step]() -> tpb::Result<void> {
                        // Logged before the error is considered, so a finish that fails still
                        // appears among the steps.
                        step("finish");
                        if (m_finish_error)
                            return std::unexpected(*m_finish_error);
                        ++m_seen.finished;
                        return {};
                    },
                };
            },
            .install = [this, step](tpb::EnterpriseInstallRequest const& request, tpb::InstallGuardAccess const& guard,
                           install::InstallRecheckCallback recheck) -> tpb::Result<tpb::InstalledEnterpriseTemplatePackage> {
                step("install " + guard.operation_id);
                m_seen.staged_paths.push_back(request.archive);
                m_seen.staged_contents.push_back(read_text(request.archive));
                EXPECT_EQ(request.template_id, "weekly");
                EXPECT_EQ(request.local_metadata, m_arguments.local_metadata);
                // Thrown before the recheck, so the steps of a dead install worker end at "install
                // maint_1".
                if (m_install_throws)
                    throw std::runtime_error("install worker died");
                // The recheck comes before m_install_error. That is why rows with an install error
                // list "recheck" among their steps, and why a refused recheck is the error that
                // wins.
                if (auto checked = recheck(); !checked)
                    return std::unexpected(checked.error());
                if (m_install_error)
                    return std::unexpected(*m_install_error);
                return tpb::InstalledEnterpriseTemplatePackage { "weekly", "tinst_g", (m_root / "weekly" / "TEMPLATE.md").string(),
                    "# Weekly\n", json { { "schema_version", 1 } } };
            },
            .recheck_callback = [this, step](install::RecheckService service, install::TemplatePackageInstallRecheck const& recheck) {
                // Building the callback leaves no step. "recheck" is logged when the install
                // double calls it, which shows where the check really happens.
                EXPECT_EQ(service.token, "tok");
                EXPECT_EQ(recheck.enterprise_company_id, "c1");
                return install::InstallRecheckCallback([this, step]() -> std::expected<void, std::string> {
                    step("recheck");
                    if (m_recheck_error)
                        return std::unexpected(*m_recheck_error);
                    return {};
                });
            },
            .connector_check = [this, step](std::string id, std::string instance, std::string operation) {
                // Expected after "finish" in a full run, so the check is not queued while
                // maintenance is still open.
                step("connector check");
                m_seen.connector_checks.push_back(id + " " + instance + " " + operation);
            },
        };
    }

    // Builds a new table per call but keeps the same record and log, so a second run in one test
    // adds to both unless the record is reset.
    tpb::Result<tpb::InstalledEnterpriseTemplatePackage> run() { return install::install_template_package_v2(services(), m_arguments); }

    // (status, stage, errorCode) of every trace entry.
    std::vector<std::string> trace()
    {
        std::vector<std::string> out;
        for (auto const& line : logging::testing::read_log_lines(m_home / ".orvex-enterprise" / "logs")) {
            // With exceptions off, a line that isn't JSON parses to a discarded value, which fails
            // the is_object test and is skipped like any unrelated log entry.
            auto const entry = json::parse(line, nullptr, false);
            if (!entry.is_object() || entry.value("event", "") != tpb::diagnostics::INSTALL_TRACE_EVENT)
                continue;
            // Gives texts such as "started native.download_zip" or, with a code, "failed", the
            // stage and the code. The entry is const, so reading "data" can't add it: a trace
            // entry has to carry that object.
            std::string text = entry.value("outcome", "") + " " + entry["data"].value("stage", "");
            if (entry["data"].contains("errorCode"))
                text += " " + entry["data"]["errorCode"].get<std::string>();
            out.push_back(std::move(text));
        }
        return out;
    }

    // Looks for leftovers below the remote directory, which may itself remain. A directory that
    // was never created counts as nothing left.
    bool staging_left() const
    {
        std::error_code ignored;
        auto const remote = m_cache / "template-package-broker" / "remote";
        return stdfs::exists(remote, ignored) && !stdfs::is_empty(remote, ignored);
    }

    stdfs::path m_home, m_root, m_cache;
    // One worker, so a blocking step that waited for another blocking task would hang instead of
    // passing by luck.
    runtime::ThreadPool m_blocking { runtime::ThreadPool::fixed("install-test", 1) };
    install::InstallArguments m_arguments;
    // User and company must equal those in enterprise_metadata. The 7 is the identity revision; a
    // row sets it to 8 to act out a new sign-in by the same user.
    install::Identity m_identity { "u1", "c1", 7 };
    bool m_has_cache = true;
    std::function<void()> m_on_identity, m_during_control, m_during_download, m_after_begin;
    // An empty optional means the step succeeds; a value is the exact error text its double
    // returns.
    std::optional<std::string> m_control_error, m_download_error, m_preflight_error, m_begin_error, m_install_error,
        m_recheck_error, m_finish_error;
    bool m_preflight_throws = false, m_install_throws = false;
    // The guard's answer on whether maintenance may still be closed after a failed install. True
    // means the commit has not begun.
    tpb::Result<bool> m_can_finish = true;
    Seen m_seen;
};

// Expected trace for a run that reaches the given stage. For "native.download_zip" it yields three
// entries: validate_request, download_admission and download_zip. The match is tested after
// adding, so the last stage is included, and an unknown name yields all eight.
std::vector<std::string> started_through(std::string_view last)
{
    std::vector<std::string> out;
    for (std::string_view stage : { "native.validate_request", "native.download_admission", "native.download_zip",
             "native.preflight_archive", "native.maintenance_begin", "native.verify_and_install",
             "native.maintenance_finish", "native.receipt_ready" }) {
        out.push_back("started " + std::string(stage));
        if (stage == last)
            break;
    }
    return out;
}

TEST_F(EnterpriseInstall, a_first_install_runs_every_stage_once_and_leaves_no_staging)
{
    auto const installed = run();
    ASSERT_TRUE(installed) << installed.error();
    // Compares the dumped text rather than parsed objects, so key order is checked too. In the raw
    // string, \n is a backslash and an n, just as JSON escapes it.
    EXPECT_EQ(tpb::installed_package_json(*installed).dump(),
        R"({"templateId":"weekly","templateInstanceId":"tinst_g","filePath":")" + (m_root / "weekly" / "TEMPLATE.md").string()
            + R"(","templateMarkdown":"# Weekly\n","dependencyManifest":{"schema_version":1}})");
    // "recheck" sits between install and finish because the install step calls it from within.
    EXPECT_EQ(m_seen.steps, (std::vector<std::string> { "template.maintenance.check", "download", "preflight",
                                "begin weekly u1 c1", "install maint_1", "recheck", "finish", "connector check" }));
    ASSERT_EQ(m_seen.checks.size(), 1u);
    json const& check = m_seen.checks[0];
    EXPECT_EQ(check.size(), 4u);
    // regex_match has to cover the whole string, so exactly 32 lowercase hex digits must follow
    // the prefix.
    EXPECT_TRUE(std::regex_match(check.value("operationId", ""), std::regex("check_[0-9a-f]{32}"))) << check;
    // Nothing is installed yet, so the instance id is a generated one. The replacing install below
    // sends the stored id instead.
    EXPECT_TRUE(std::regex_match(check.value("templateInstanceId", ""), std::regex("tinst_[0-9a-f]{32}"))) << check;
    EXPECT_EQ(check["templateId"], "weekly");
    EXPECT_EQ(check["operation"], "install");
    // These are the ids of the install itself, not the generated ones sent with the earlier check.
    EXPECT_EQ(m_seen.connector_checks, std::vector<std::string> { "weekly tinst_g maint_1" });

    // Two staging directories of their own, each holding exactly the bytes.
    ASSERT_EQ(m_seen.staged_paths.size(), 2u);
    EXPECT_NE(m_seen.staged_paths[0].parent_path(), m_seen.staged_paths[1].parent_path());
    for (std::size_t i = 0; i < 2; ++i) {
        auto const& path = m_seen.staged_paths[i];
        EXPECT_EQ(path.filename(), "package.zip");
        EXPECT_EQ(path.parent_path().parent_path(), m_cache / "template-package-broker" / "remote");
        EXPECT_TRUE(std::regex_match(path.parent_path().filename().string(), std::regex("download_[0-9a-f]{32}")));
        EXPECT_EQ(m_seen.staged_contents[i], ARCHIVE);
    }
    EXPECT_FALSE(staging_left());

    // Nine entries: eight starts and one success at the end. A stage that passes leaves no success
    // entry of its own; the next start implies it.
    auto expected = started_through("native.receipt_ready");
    expected.push_back("succeeded native.receipt_ready");
    EXPECT_EQ(trace(), expected);
    json last;
    // trace() drops the remaining fields, so the log is read again for the last raw entry. Without
    // one, last stays null and the assertion below stops the test.
    for (auto const& line : logging::testing::read_log_lines(m_home / ".orvex-enterprise" / "logs")) {
        auto entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("event", "") == tpb::diagnostics::INSTALL_TRACE_EVENT)
            last = std::move(entry);
    }
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(last["data"]["operationId"], "maint_1");
    EXPECT_EQ(last["data"]["archiveBytes"], ARCHIVE.size());
    EXPECT_EQ(last["data"]["executionId"], "exec-1");
}

TEST_F(EnterpriseInstall, a_replacing_install_asks_the_core_with_the_stored_instance)
{
    // Seeded before the run, so the check must carry this id and not a generated one.
    seed_existing("tinst_stored");
    ASSERT_TRUE(run());
    ASSERT_EQ(m_seen.checks.size(), 1u);
    EXPECT_EQ(m_seen.checks[0]["templateInstanceId"], "tinst_stored");
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. Steps lists the doubles reached, in order; an empty list means the install failed
// before it asked the core.
struct FailureRow {
    std::string name;
    std::function<void(EnterpriseInstall&)> arrange;
    std::string error;
    std::string stage;
    std::vector<std::string> steps;
};

// Test names and failure messages show the row's name, not its bytes.
void PrintTo(FailureRow const& row, std::ostream* out) { *out << row.name; }

class EnterpriseInstallFailures : public EnterpriseInstall, public ::testing::WithParamInterface<FailureRow> { };

TEST_P(EnterpriseInstallFailures, fails_in_its_stage_with_its_text_and_leaves_no_staging)
{
    auto const& row = GetParam();
    // Runs after SetUp on a fresh fixture, so a row can change arguments, files or hooks without
    // affecting the next one.
    row.arrange(*this);
    auto const installed = run();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), row.error);
    EXPECT_EQ(m_seen.steps, row.steps);
    // The failing stage has started too, so its start entry comes before the failure entry, and no
    // later stage may appear.
    auto expected = started_through(row.stage);
    expected.push_back("failed " + row.stage + " " + tpb::diagnostics::install_error_code(row.error));
    EXPECT_EQ(trace(), expected);
    EXPECT_FALSE(staging_left());
}

std::vector<std::string> const UP_TO_BEGIN { "template.maintenance.check", "download", "preflight", "begin weekly u1 c1" };

// Takes the first list by value, so UP_TO_BEGIN stays as it is for the other rows. The trace
// checks use it as well.
std::vector<std::string> with(std::vector<std::string> steps, std::vector<std::string> const& more)
{
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// Spelled out as text, so a change to the wording on the command's side fails the rows.
std::string const IDENTITY_CHANGED = "template.package.identity_changed";
std::string const RECOVERY = "template.package.maintenance_recovery_required";
std::string const AUTHORIZATION_CHANGED = "template.package.authorization_changed";

// Ordered by the stage that fails. Neighbouring rows mark the borders: an empty author fails
// validation, while an author other than the signed-in user passes it and fails admission with the
// same error.
INSTANTIATE_TEST_SUITE_P(Rows, EnterpriseInstallFailures,
    ::testing::Values(
        FailureRow { "metadata_not_an_object", [](EnterpriseInstall& f) { f.m_arguments.local_metadata = json::array({ 1 }); },
            "template.package.revalidation_invalid", "native.validate_request", {} },
        FailureRow { "metadata_without_content_hash",
            [](EnterpriseInstall& f) { f.m_arguments.local_metadata.erase("enterpriseContentHash"); },
            "template.package.revalidation_invalid", "native.validate_request", {} },
        FailureRow { "empty_author", [](EnterpriseInstall& f) { f.m_arguments.local_metadata["authorUserId"] = ""; }, IDENTITY_CHANGED,
            "native.validate_request", {} },
        FailureRow { "another_user", [](EnterpriseInstall& f) { f.m_arguments.local_metadata["authorUserId"] = "u2"; },
            IDENTITY_CHANGED, "native.download_admission", {} },
        FailureRow { "another_company",
            [](EnterpriseInstall& f) { f.m_arguments.local_metadata["enterpriseCompanyId"] = "c2"; }, IDENTITY_CHANGED,
            "native.download_admission", {} },
        FailureRow { "a_reserved_name", [](EnterpriseInstall& f) { f.m_arguments.target_template_id = "LPT9"; },
            "template.package.path_invalid", "native.download_admission", {} },
        FailureRow { "a_marker_file",
            [](EnterpriseInstall& f) { std::ofstream(f.m_root / ".weekly.maintenance.json") << "{}"; }, RECOVERY,
            "native.download_admission", {} },
        FailureRow { "a_dangling_marker_link",
            [](EnterpriseInstall& f) { stdfs::create_symlink("/nonexistent/marker", f.m_root / ".weekly.maintenance.json"); },
            RECOVERY, "native.download_admission", {} },
        FailureRow { "an_unreadable_instance",
            [](EnterpriseInstall& f) { stdfs::create_directories(f.m_root / "weekly"); }, RECOVERY,
            "native.download_admission", {} },
        FailureRow { "the_core_refuses",
            [](EnterpriseInstall& f) { f.m_control_error = "agent-core.template_lifecycle.task_occupied"; },
            "agent-core.template_lifecycle.task_occupied", "native.download_admission", { "template.maintenance.check" } },
        FailureRow { "a_sign_in_again_during_the_check",
            [](EnterpriseInstall& f) { f.m_during_control = [&f] { f.m_identity.cloudIdentityRevision = 8; }; },
            IDENTITY_CHANGED, "native.download_admission", { "template.maintenance.check" } },
        FailureRow { "a_failed_download", [](EnterpriseInstall& f) { f.m_download_error = "template.package.digest_mismatch"; },
            "template.package.digest_mismatch", "native.download_zip", { "template.maintenance.check", "download" } },
        FailureRow { "a_company_switch_during_the_download",
            [](EnterpriseInstall& f) { f.m_during_download = [&f] { f.m_identity.cloudCompanyId = "c2"; }; },
            IDENTITY_CHANGED, "native.download_zip", { "template.maintenance.check", "download" } },
        FailureRow { "consent_missing_in_the_preflight",
            [](EnterpriseInstall& f) { f.m_preflight_error = std::string(tpb::CONNECTOR_CONFIRMATION_REQUIRED); },
            std::string(tpb::CONNECTOR_CONFIRMATION_REQUIRED), "native.preflight_archive",
            { "template.maintenance.check", "download", "preflight" } },
        FailureRow { "a_dead_preflight_worker", [](EnterpriseInstall& f) { f.m_preflight_throws = true; },
            "template.package.install_conflict", "native.preflight_archive",
            { "template.maintenance.check", "download", "preflight" } },
        FailureRow { "no_cache_directory", [](EnterpriseInstall& f) { f.m_has_cache = false; },
            "template.package.stage_failed", "native.preflight_archive", { "template.maintenance.check", "download" } },
        FailureRow { "begin_refused", [](EnterpriseInstall& f) { f.m_begin_error = "template.package.maintenance_active"; },
            "template.package.maintenance_active", "native.maintenance_begin", UP_TO_BEGIN },
        // Maintenance stays open: nothing finishes it.
        FailureRow { "a_company_switch_right_after_begin",
            [](EnterpriseInstall& f) { f.m_after_begin = [&f] { f.m_identity.cloudCompanyId = "c2"; }; },
            IDENTITY_CHANGED, "native.maintenance_begin", UP_TO_BEGIN },
        FailureRow { "a_changed_version_before_the_commit",
            [](EnterpriseInstall& f) { f.m_recheck_error = AUTHORIZATION_CHANGED; }, AUTHORIZATION_CHANGED,
            "native.verify_and_install", with(UP_TO_BEGIN, { "install maint_1", "recheck", "finish" }) },
        FailureRow { "an_error_after_the_commit_began",
            [](EnterpriseInstall& f) {
                f.m_install_error = "template.package.stage_failed";
                // The commit has begun, so maintenance must stay open: "finish" is missing from
                // the steps, and the install error is returned unchanged.
                f.m_can_finish = false;
            },
            "template.package.stage_failed", "native.verify_and_install", with(UP_TO_BEGIN, { "install maint_1", "recheck" }) },
        FailureRow { "a_finish_that_fails_replaces_the_install_error",
            [](EnterpriseInstall& f) {
                f.m_install_error = "template.package.stage_failed";
                // m_can_finish is still true, so finish is tried after the install error. Its own
                // failure is then what the caller gets, though the stage remains
                // verify_and_install.
                f.m_finish_error = "template.maintenance.finish_rejected";
            },
            "template.maintenance.finish_rejected", "native.verify_and_install",
            with(UP_TO_BEGIN, { "install maint_1", "recheck", "finish" }) },
        FailureRow { "consent_missing_in_the_install",
            [](EnterpriseInstall& f) { f.m_install_error = std::string(tpb::CONNECTOR_CONFIRMATION_REQUIRED); },
            std::string(tpb::CONNECTOR_CONFIRMATION_REQUIRED), "native.verify_and_install",
            with(UP_TO_BEGIN, { "install maint_1", "recheck", "finish" }) },
        FailureRow { "a_connector_admission_failure_finishes_maintenance",
            [](EnterpriseInstall& f) {
                f.m_install_error = "template.package.connector_admission_failed:denied";
                // The same answer as in the row where the commit had begun, yet here "finish" is
                // expected: this error closes maintenance whatever the guard says.
                f.m_can_finish = false;
            },
            "template.package.connector_admission_failed:denied", "native.verify_and_install",
            with(UP_TO_BEGIN, { "install maint_1", "recheck", "finish" }) },
        // The worker may have got as far as the commit: maintenance stays
        // open for the recovery.
        FailureRow { "a_dead_install_worker", [](EnterpriseInstall& f) { f.m_install_throws = true; }, RECOVERY,
            "native.verify_and_install", with(UP_TO_BEGIN, { "install maint_1" }) },
        FailureRow { "a_failed_finish_after_the_commit",
            [](EnterpriseInstall& f) { f.m_finish_error = "template.maintenance.finish_rejected"; },
            "template.maintenance.finish_rejected", "native.maintenance_finish",
            with(UP_TO_BEGIN, { "install maint_1", "recheck", "finish" }) }),
    [](auto const& info) { return info.param.name; });

TEST_F(EnterpriseInstall, a_call_dropped_mid_way_logs_interrupted_and_removes_its_staging)
{
    // Unlike the dead workers in the table, this exception comes from the control call and must
    // leave the command as it is, not as an error result.
    m_during_control = [] { throw std::runtime_error("the call went away"); };
    EXPECT_THROW((void)run(), std::runtime_error);
    // The stage that was running gets "interrupted" in place of "failed", and carries no error
    // code.
    EXPECT_EQ(trace(), with(started_through("native.download_admission"), { "interrupted native.download_admission" }));

    m_during_control = nullptr;
    // Clears the record but not the log on disk, which is why the second half looks at the last
    // trace entry alone.
    m_seen = {};
    m_during_download = nullptr;
    // Dropped while the install step holds its staged archive.
    auto services_with_drop = services();
    // The connector check comes after a successful finish but before the receipt stage starts, so
    // the interruption is logged under native.maintenance_finish.
    services_with_drop.connector_check = [](std::string, std::string, std::string) { throw std::runtime_error("gone"); };
    EXPECT_THROW((void)install::install_template_package_v2(services_with_drop, m_arguments), std::runtime_error);
    EXPECT_EQ(trace().back(), "interrupted native.maintenance_finish");
    EXPECT_FALSE(staging_left());
}

TEST_F(EnterpriseInstall, staging_removes_its_directory_when_the_step_throws)
{
    stdfs::path seen;
    // Calls the staging helper on its own, without the rest of the install, and lets the exception
    // pass through it.
    EXPECT_THROW((void)install::with_staged_template_archive(services(), ARCHIVE,
                     [&](stdfs::path const& zip) -> tpb::Result<void> {
                         seen = zip;
                         throw std::runtime_error("dropped");
                     }),
        std::runtime_error);
    // Proves that the callback ran; otherwise the check below would look at an empty path and pass
    // without testing anything.
    EXPECT_FALSE(seen.empty());
    EXPECT_FALSE(stdfs::exists(seen.parent_path()));
}

// The recheck blocks the only blocking worker on a real request while the
// command holds the only command worker waiting for it.
TEST_F(EnterpriseInstall, the_recheck_completes_with_both_pools_at_one_thread)
{
    std::string const record = (m_home / "fake.jsonl").string();
    net_http::testing::FakeServices fake(record, false);
    ASSERT_TRUE(fake.ready.is_object());
    // What the server reports as published repeats the fixture's metadata and digests, such as
    // version v2 and hash h1, so that the recheck finds nothing changed.
    json const published { { "template_id", "tpl-1" }, { "version_id", "v2" }, { "company_id", "c1" },
        { "content_hash", "h1" }, { "source_state", "published" },
        { "package_blob", { { "sha256", m_arguments.expected_sha256 }, { "package_digest", m_arguments.expected_package_digest },
                              { "dependency_manifest_digest", m_arguments.expected_dependency_manifest_digest } } } };
    ASSERT_TRUE(fake.add_routes(json::array({ { { "method", "POST" }, { "path", "/api/talvo/templates/tpl-1/download" },
        { "answers", json::array({ { { "body", { { "json", { { "data", published } } } } } } }) } } })));
    // Sends the real recheck to the fake server. The download is still a double and makes no
    // request.
    m_arguments.nemora_auth_base = fake.url("service");

    // Doubles except for the recheck, which is made by the same function the live table uses.
    auto live = services();
    live.recheck_callback = [](install::RecheckService service, install::TemplatePackageInstallRecheck const& recheck) {
        return auth_nemora::template_install_validation::install_recheck_callback(std::move(service), recheck);
    };
    // With one thread here and one in m_blocking, both workers are taken during the recheck. If it
    // needed a free worker from either pool, the join below would not return.
    runtime::ThreadPool commands(runtime::ThreadPool::fixed("install-cmd", 1));
    auto joined = commands.spawn([&] { return install::install_template_package_v2(live, m_arguments); }).join();
    // Two layers: the outer result tells whether the task itself completed, the inner one whether
    // the install succeeded.
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error();
    auto const records = fake.records();
    // One request in total, so the recheck asked the server once and did not retry.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["target"], "/api/talvo/templates/tpl-1/download");
}

} // namespace
