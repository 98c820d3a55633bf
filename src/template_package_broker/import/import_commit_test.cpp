/*
 * Runs whole commits against a signed-in store in a temporary directory, with the journal on disk
 * and the package services doubled. The cases begin an operation, commit it, then compare the
 * phases sent, the journal record and the files left behind. Events and connector checks land in
 * one recorder under a mutex, because the checks come from pool threads. Receipts are counted on
 * the way so that teardown knows how many checks to wait for. Failures are brought about by
 * refusals in the doubles, by a replaced consent function, or by a file system that fails one
 * chosen step.
 */
#include "template_package_broker/import/import_commit.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "template_package_broker/import/import_commands.h"
#include "template_package_broker/import/import_journal.h"
#include "template_package_broker/import/import_operations.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/package/package_build.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/store/control_channel_for_test.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace import_commit_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::import_transaction;
using nlohmann::json;
using Phases = std::vector<std::string>;

// The whole error text is a JSON object instead of a plain code. The case that uses it expects the
// operation to end cancelled with no error code, not failed.
std::string const REFERENCE_ERROR = R"({"code":"agent-core.template_dependencies.skill_resources_invalid",)"
                                    R"("details":{"kind":"skill_reference","reason":"missing_resource","sourcePath":"SKILL.md"}})";

// The page's windows and the connector check as the commit reaches them:
// the events in the order sent, and the checks scheduled, waited for by
// count since they run on the blocking pool.
struct Reached {
    // Guards both lists: the committing thread appends events while a pool thread may be appending
    // a check.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, json>> events;
    std::vector<std::string> checks;

    // The callbacks capture this recorder and the result refers to the caller's package services,
    // so both must outlive the commit, and the recorder also the check scheduled by it.
    import_commands::CommitServices services(PackageServices const& package)
    {
        return { package,
            [this](std::string_view name, json const& payload) -> std::expected<void, std::string> {
                std::lock_guard lock(mutex);
                events.emplace_back(std::string(name), payload);
                return {};
            },
            [this](std::string const& template_id, std::string const& instance, std::string const& operation_id,
                mcp_editable_config::TemplateMaintenanceIdentity const&) -> Result<void> {
                std::lock_guard lock(mutex);
                // Template, instance and operation are joined by spaces, so a test compares a
                // whole check with one string equality.
                checks.push_back(template_id + " " + instance + " " + operation_id);
                changed.notify_all();
                return {};
            } };
    }

    // Drains the events, so a later call answers only the phases sent since this one. Tests that
    // commit several times against the same recorder depend on that.
    Phases phases(std::string const& operation_id)
    {
        std::lock_guard lock(mutex);
        Phases out;
        for (auto const& [name, payload] : events) {
            EXPECT_EQ(name, "template-import-progress");
            // The expected object is rebuilt from the known id and the payload's own phase, so a
            // payload with another id or one extra key gives a different dump.
            EXPECT_EQ(payload.dump(), json({ { "operationId", operation_id }, { "phase", payload["phase"] } }).dump());
            out.push_back(payload["phase"]);
        }
        events.clear();
        return out;
    }

    // The count is a total since the fixture was made, as the checks are never cleared: after two
    // commits the caller passes 2, not 1. Answers false when 30 seconds pass first.
    bool wait_for_checks(std::size_t count)
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first wait, so checks that arrived and notified
        // earlier still count.
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return checks.size() >= count; });
    }
};

Phases const ALL_PHASES { "checking", "awaiting_confirmation", "saving", "completed" };

class ImportCommit : public template_control_testing::SignedInHome {
protected:
    file_io::ScopedTempDir m_tmp;
    // Initialised from m_tmp and so declared after it; m_package_services depends on m_doubles in
    // the same way.
    stdfs::path m_package = m_tmp.path() / "weekly.zip";
    file_io::Fs& m_fs = file_io::default_fs();
    package_services_double::Services m_doubles;
    // A copy the cases may alter, for example by replacing the consent function; assigning
    // m_doubles.services() again undoes such a change.
    PackageServices m_package_services = m_doubles.services();
    Reached m_reached;

    void SetUp() override
    {
        SignedInHome::SetUp();
        auto const source = m_tmp.path() / "source";
        stdfs::create_directories(source / "attachments");
        file_io::put_file(source / "TEMPLATE.md", "---\ntitle: Weekly\nprompt: plan the week\n---\n# Weekly\n");
        file_io::put_file(source / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
        file_io::put_file(source / "attachments" / "a.txt", "alpha");
        // Built once per test as a valid package, so a case that wants a broken archive damages
        // the operation's own source.zip and leaves this file alone.
        auto const built = build_v2_archive(m_fs, { source, m_package, m_tmp.path() / "work", 1, {}, {}, nullptr }, m_package_services);
        ASSERT_TRUE(built) << built.error();
    }

    // Follows the identity of the moment. After a company switch it no longer matches the key
    // stored in earlier records, and loading them is refused until the first company is back.
    std::string key() const { return import_commands::context()->identity_key; }

    ImportOperation begun(stdfs::path const& package)
    {
        auto const record = begin_import(m_fs, m_root, key(), package, 5);
        EXPECT_TRUE(record) << record.error();
        return *record;
    }

    // Every commit that answers a receipt schedules one connector check on
    // the blocking pool, which reports into m_reached: the case waits for
    // them all before the fixture goes.
    std::size_t m_receipts = 0;

    void TearDown() override
    {
        EXPECT_TRUE(m_reached.wait_for_checks(m_receipts));
        SignedInHome::TearDown();
    }

    // Adds one for a receipt and nothing for an error, then hands the outcome on. A test that
    // calls the commit command directly must wrap it in this as well, or teardown waits for too
    // few checks.
    Result<ImportReceipt> counted(Result<ImportReceipt> outcome)
    {
        m_receipts += outcome.has_value();
        return outcome;
    }

    // The services are put together anew for each call, so a function replaced just before is the
    // one this commit uses.
    Result<ImportReceipt> commit(ImportOperation const& record)
    {
        return counted(import_commands::commit(m_fs, m_reached.services(m_package_services), record.operation_id));
    }

    // Reads the record back through the journal, so assertions see what was persisted and not the
    // copy begun() returned.
    ImportOperation load(ImportOperation const& record) { return *get_operation(m_fs, m_root, record.operation_id, key()); }
};

TEST_F(ImportCommit, a_commit_sends_the_four_phases_and_a_second_answers_the_receipt_without_any)
{
    auto const record = begun(m_package);
    auto const receipt = commit(record);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(m_reached.phases(record.operation_id), ALL_PHASES);
    EXPECT_EQ(receipt->template_id, record.template_id);
    EXPECT_EQ(load(record).state, "committed");
    EXPECT_TRUE(stdfs::is_regular_file(m_root / record.template_id / "attachments" / "a.txt"));
    EXPECT_NE(m_fs.read_file(m_root / record.template_id / "TEMPLATE.md")->find("author_user_id: \"user-1\""), std::string::npos);
    EXPECT_FALSE(stdfs::exists(m_root / ".imports" / record.operation_id / "verification"));
    // Counted after the first commit: the consent was asked for exactly once.
    EXPECT_TRUE(std::ranges::count(m_doubles.calls, std::string("accept consent")) == 1);
    ASSERT_TRUE(m_reached.wait_for_checks(1));

    auto const again = commit(record);
    ASSERT_TRUE(again) << again.error();
    // Comparing the canonical bytes covers every field of the receipt at once.
    EXPECT_EQ(*receipt_bytes(*again), *receipt_bytes(*receipt));
    // The first commit's phases were drained above, so an empty list means that the second sent
    // none.
    EXPECT_EQ(m_reached.phases(record.operation_id), Phases {});
    // Answering a stored receipt schedules a check too, which makes two in total.
    ASSERT_TRUE(m_reached.wait_for_checks(2));
    std::string const check = record.template_id + " " + record.template_instance_id + " " + record.operation_id;
    EXPECT_EQ(m_reached.checks, (std::vector<std::string> { check, check }));
}

TEST_F(ImportCommit, a_legacy_package_is_staged_and_passes_the_same_four_phases)
{
    auto const legacy = m_tmp.path() / "legacy.zip";
    // No TEMPLATE.md is in this archive, only a Workflow.MD in mixed case, so the commit has to
    // take the legacy way.
    file_io::put_file(legacy,
        crafted_zip::archive({ { .name = "Workflow.MD", .data = "---\ntitle: Old\nprompt: go\n---\nbody\n" },
            { .name = "attachments/notes.txt", .data = "n" } }));
    auto const record = begun(legacy);
    auto const receipt = commit(record);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(m_reached.phases(record.operation_id), ALL_PHASES);
    // The title comes from the front matter of Workflow.MD.
    EXPECT_EQ(load(record).title, "Old");
    EXPECT_TRUE(stdfs::is_regular_file(m_root / record.template_id / "attachments" / "notes.txt"));
}

TEST_F(ImportCommit, failures_end_in_the_state_and_phases_the_journal_promises)
{
    // arrange runs between the begin and the commit. An error_code of nullopt demands that the
    // record holds none, which sets a cancelled or untouched operation apart from a failed one.
    struct Case {
        char const* what;
        std::function<void(ImportOperation const&)> arrange;
        std::string_view error;
        std::string_view state;
        std::optional<std::string_view> error_code;
        Phases phases;
    } const cases[] = {
        { "a source changed after the begin",
            [this](auto const& record) { file_io::put_file(m_root / ".imports" / record.operation_id / "source.zip", "PK changed"); },
            "template.package.digest_mismatch", "failed", "template.package.digest_mismatch", {} },
        { "a corrupt archive",
            [this](auto const& record) {
                auto const source = m_root / ".imports" / record.operation_id / "source.zip";
                file_io::put_file(source, "not a zip at all");
                // The journal is given the digest of the damaged file, so the digest comparison
                // passes and the archive reader is what fails. That is why "checking" is expected
                // here but no phase at all in the case before.
                auto changed = load(record);
                changed.archive_sha256 = *sha256_file(m_fs, source);
                ASSERT_TRUE(persist_operation(m_fs, m_root, changed));
            },
            "template.package.invalid_zip", "failed", "template.package.invalid_zip", { "checking" } },
        { "consent refused",
            [this](auto const&) { m_doubles.refusals["accept"] = "template.package.connector_confirmation_required"; },
            "template.package.connector_confirmation_required", "failed", "template.package.connector_confirmation_required",
            { "checking", "awaiting_confirmation" } },
        { "a skill reference error before saving",
            [this](auto const&) { m_doubles.refusals["validate_dependencies"] = REFERENCE_ERROR; }, REFERENCE_ERROR,
            "cancelled", std::nullopt, { "checking" } },
        { "a cancellation found by the consent",
            [this](auto const&) { m_doubles.refusals["accept"] = std::string(CANCELLED); }, CANCELLED, "cancelled",
            std::nullopt, { "checking", "awaiting_confirmation" } },
        { "an operation cancelled before",
            [this](auto const& record) { ASSERT_TRUE(cancel_import(m_fs, m_root, record.operation_id, key())); }, CANCELLED,
            "cancelled", std::nullopt, {} },
        { "a company switch during the consent",
            [this](auto const&) {
                // Switches the company from inside the consent, after the commit has started under
                // the first one. The commit then finds another identity and records no failure, so
                // the state stays "prepared".
                m_package_services.accept_connector_packages = [](stdfs::path const&, bool) -> Result<void> {
                    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-2");
                    return {};
                };
            },
            import_commands::IDENTITY_CHANGED, "prepared", std::nullopt, { "checking", "awaiting_confirmation" } },
    };
    for (auto const& c : cases) {
        // Undoes what the case before may have left: the identity, the refusals and a replaced
        // consent function.
        mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
        m_doubles.refusals.clear();
        m_package_services = m_doubles.services();
        auto const record = begun(m_package);
        c.arrange(record);
        auto const failed = commit(record);
        EXPECT_EQ(failed ? std::string() : failed.error(), std::string(c.error)) << c.what;
        EXPECT_EQ(m_reached.phases(record.operation_id), c.phases) << c.what;
        // The record belongs to the first company, so that identity has to be back before load()
        // asks for it.
        mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
        auto const after = load(record);
        EXPECT_EQ(after.state, c.state) << c.what;
        EXPECT_EQ(after.error_code, c.error_code ? std::optional<std::string>(*c.error_code) : std::nullopt) << c.what;
        // Whatever the failure, neither a template directory nor the verification area may remain.
        EXPECT_FALSE(stdfs::exists(m_root / record.template_id)) << c.what;
        EXPECT_FALSE(stdfs::exists(m_root / ".imports" / record.operation_id / "verification")) << c.what;
    }
}

TEST_F(ImportCommit, a_failed_commit_is_retried_from_the_first_phase)
{
    m_doubles.refusals["accept"] = "template.package.connector_confirmation_required";
    m_package_services = m_doubles.services();
    auto const record = begun(m_package);
    ASSERT_FALSE(commit(record));
    EXPECT_EQ(m_reached.phases(record.operation_id), (Phases { "checking", "awaiting_confirmation" }));
    // The services are not rebuilt, so the retry passes only because the doubles look up their
    // refusals at each call.
    m_doubles.refusals.clear();
    auto const retried = commit(record);
    ASSERT_TRUE(retried) << retried.error();
    // The retry sends "checking" again and does not resume at the consent where the first attempt
    // stopped.
    EXPECT_EQ(m_reached.phases(record.operation_id), ALL_PHASES);
    EXPECT_EQ(load(record).state, "committed");
}

// Every step of the commit from "saving" on failed once in turn: either the
// import still completes, or the answer is that step's error without
// "completed" and the operation is failed with no template and no staging
// left, or committed whole when the fault came after the rename; a retry
// then answers the receipt.
TEST_F(ImportCommit, a_fault_at_any_step_after_saving_fails_the_import_or_leaves_it_committed_whole)
{
    std::size_t at_saving = 0;
    std::size_t total = 0;
    {
        // A run without faults measures the range: how many file system steps come before "saving"
        // is sent, and how many the whole commit takes.
        auto const record = begun(m_package);
        file_io::FaultFs counting(m_fs);
        auto services = m_reached.services(m_package_services);
        auto const sink = services.events;
        // Wraps the recorder's sink to read the step counter at the moment "saving" is sent, then
        // passes the event on so that the phases are still recorded.
        services.events = [&](std::string_view name, json const& payload) {
            if (payload["phase"] == import_commands::PHASE_SAVING)
                at_saving = counting.steps();
            return sink(name, payload);
        };
        ASSERT_TRUE(counted(import_commands::commit(counting, services, record.operation_id)));
        total = counting.steps();
        EXPECT_EQ(m_reached.phases(record.operation_id), ALL_PHASES);
    }
    // With a count of zero or an empty range the loop below would test the wrong steps or none.
    ASSERT_GT(at_saving, 0u);
    ASSERT_GT(total, at_saving);
    Phases const until_saving { "checking", "awaiting_confirmation", "saving" };
    std::size_t failures = 0;
    // With at_saving 40 and total 60, for example, steps 41 to 60 fail one at a time, each in a
    // run with an operation of its own.
    for (std::size_t step = at_saving + 1; step <= total; ++step) {
        auto const record = begun(m_package);
        file_io::FaultFs faulty(m_fs);
        // Steps divisible by three fail with ENOSPC and the others with EIO: 42 % 3 is 0 and gives
        // ENOSPC, 43 % 3 is 1 and gives EIO.
        faulty.fail_step(step, step % 3 ? EIO : ENOSPC);
        auto const outcome = counted(import_commands::commit(faulty, m_reached.services(m_package_services), record.operation_id));
        auto const phases = m_reached.phases(record.operation_id);
        // The connector check a commit schedules may take steps of its own,
        // so a run can end before the step counted for it.
        auto const names = faulty.step_names();
        // Steps count from 1 and the names from 0. A run that took fewer steps has no name for
        // this one.
        auto const where = std::to_string(step) + " " + (step <= names.size() ? names[step - 1] : "(not reached)");
        // A receipt despite the fault means that the failed step was one the commit can do
        // without, or that it was never reached.
        if (outcome) {
            EXPECT_EQ(phases, ALL_PHASES) << where;
            EXPECT_EQ(load(record).state, "committed") << where;
            continue;
        }
        ++failures;
        EXPECT_EQ(phases, until_saving) << where;
        EXPECT_FALSE(stdfs::exists(m_root / ".imports" / record.operation_id / "staging")) << where;
        auto const after = load(record);
        // The template directory tells on which side of the rename the fault fell: if it is there
        // the record must say committed, if not, failed.
        if (stdfs::exists(m_root / record.template_id)) {
            EXPECT_EQ(after.state, "committed") << where;
        } else {
            EXPECT_EQ(after.state, "failed") << where;
            // The record keeps the public form of the error, so the outcome goes through the same
            // conversion before the two are compared.
            EXPECT_EQ(after.error_code, public_failure_code(outcome.error())) << where;
        }
        // Retried on the file system without faults, whether the operation was left failed or
        // committed.
        auto const retried = commit(record);
        ASSERT_TRUE(retried) << where << " " << retried.error();
        EXPECT_EQ(load(record).state, "committed") << where;
        EXPECT_TRUE(stdfs::is_regular_file(m_root / record.template_id / "template-import-receipt.json")) << where;
        (void)m_reached.phases(record.operation_id);
    }
    // Guards against a loop in which every fault was tolerated and the failure branch never ran.
    EXPECT_GT(failures, 0u);
}

TEST_F(ImportCommit, a_listing_during_a_commit_leaves_it_out_and_a_cancel_waits_for_the_commit)
{
    auto const record = begun(m_package);
    std::promise<void> cancel_started;
    std::thread canceller;
    std::optional<ImportPage> listed;
    // Starts as an error, so the assertion at the end fails if the canceller never gets as far as
    // its cancel.
    Result<ImportOperation> cancelled = fail(STAGE_FAILED);
    // The consent is called while the commit holds the preparation lock, which makes it the place
    // to act in the middle of a commit.
    m_package_services.accept_connector_packages = [&](stdfs::path const&, bool) -> Result<void> {
        listed = *list_operations_page(m_fs, m_root, key(), std::nullopt);
        canceller = std::thread([&, id = record.operation_id, journal_key = key()] {
            cancel_started.set_value();
            // Blocks until the commit ends. The lock file is opened anew here, and flock treats
            // separate opens as separate holders even within one process.
            auto const preparation = lock_preparation(m_fs, m_root, id, journal_key);
            if (preparation)
                cancelled = cancel_import(m_fs, m_root, id, journal_key);
        });
        // Waits only for the thread to start. Waiting for the cancel itself would never end,
        // because the commit keeps the lock until after this function returns.
        cancel_started.get_future().wait();
        return {};
    };
    auto const receipt = commit(record);
    // Joined before any assertion: an early return would destroy a joinable thread and end the
    // process, and cancelled may be read only once the thread is done.
    canceller.join();
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->operations.empty());
    ASSERT_TRUE(cancelled) << cancelled.error();
    // A cancel that comes after the commit is no error; it answers the record still committed.
    EXPECT_EQ(cancelled->state, "committed");
}

} // namespace import_commit_test
