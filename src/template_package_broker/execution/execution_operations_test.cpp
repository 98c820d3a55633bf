/*
 * Drives execute() against doubles that stage real directories and registry entries under a
 * temporary directory, so the tests can check both the answer and what is left behind. Each test
 * builds a frame, lets run() execute it inside the fixture's cancellation scope, then looks at the
 * error, the registry and the disk. Hooks fire inside the doubles after their work is done, which
 * places an edit, an account switch or a cancel exactly between two steps of an operation. A
 * request takes its tree digest when it is built, so it must be built before the hook changes the
 * tree.
 */
#include "template_package_broker/execution/execution_operations.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/execution_cancel.h"

#include <gtest/gtest.h>

namespace execution_operations_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using nlohmann::json;

// One local template, a broker state the doubles stage into as the store
// would, and an identity the test can switch.
struct ExecutionFixture {
    // Declared before the paths below because their initialisers read it, and members are
    // initialised in order of declaration.
    file_io::ScopedTempDir tmp;
    stdfs::path root = tmp.path() / "templates";
    stdfs::path data = tmp.path() / "data";
    stdfs::path staged = tmp.path() / "cache" / "staged";
    TemplatePackageBrokerState state;
    // The last value is the revision, which a test can raise without touching user or company.
    // frame() always names "user-1" and "company-1", so changing either here makes the two
    // disagree.
    execution::Identity identity { "user-1", "company-1", 3 };
    // When set, the identity service fails with exactly this text.
    std::optional<std::string> identity_error;
    // Any value but "complete" makes the gate refuse the copy.
    json record_state = "complete";
    // When false, inspection succeeds but yields no record, which execute() turns into a reference
    // error.
    bool copy_exists = true;
    // Counts requests for the template root, to prove that an operation never got as far as the
    // store.
    int root_reads = 0;
    // References withdrawn by the code under test, in call order, so a double withdrawal would
    // show up.
    std::vector<std::string> unregistered;
    // Run by the doubles after they have done their work.
    std::function<void()> after_prepare = [] {};
    std::function<void()> after_snapshot = [] {};
    std::function<void()> after_staging = [] {};
    // Used by run() for the scope and open to the hooks, so a hook can cancel the very request
    // that is calling it.
    execution_cancel::Cancellation cancellation;

    // Gives the template directory real content, as the digest is computed from disk and tests
    // change it by writing files.
    ExecutionFixture()
    {
        stdfs::create_directories(root / "mine");
        file_io::put_file(root / "mine" / "TEMPLATE.md", "# Mine\n");
        file_io::put_file(root / "mine" / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
    }

    // Measured anew on each call, so a value taken before an edit differs from one taken after.
    // The result is dereferenced unchecked, so the template directory must be readable.
    std::string digest() { return *installed_tree_digest(file_io::default_fs(), root / "mine"); }

    // The lambdas capture the fixture by pointer, so the returned services must not outlive it,
    // and the fixture must stay where it is.
    execution::ExecutionServices services()
    {
        execution::ExecutionServices out { file_io::default_fs() };
        out.state = &state;
        out.data_dir = data;
        // Reads the fixture at each call, so a switch made by a hook is seen by the next identity
        // check of the same request.
        out.identity = [this]() -> Result<execution::Identity> {
            if (identity_error)
                return fail(*identity_error);
            return identity;
        };
        out.template_root = [this]() -> Result<stdfs::path> {
            ++root_reads;
            return root;
        };
        out.inspect = [this](stdfs::path const& at, std::string const& id, std::string const& user,
                          std::string const& company) -> Result<std::optional<json>> {
            // Checks that the gate passes on the captured identity. Comparing with the current one
            // works because the hooks run only after inspection.
            EXPECT_EQ(at, root);
            EXPECT_EQ(user, identity.cloudExternalUserId);
            EXPECT_EQ(company, identity.cloudCompanyId);
            if (!copy_exists)
                return std::optional<json>();
            // The digest is taken on the spot, so the record agrees with the disk at the moment of
            // inspection.
            return std::optional<json>(json { { "state", record_state }, { "templateId", id }, { "treeDigest", digest() } });
        };
        out.prepare_local = [this](std::string const&) -> Result<ManagedTemplatePackage> {
            // Creates both a directory and a registry entry, because the cleanup has to remove
            // both.
            stdfs::create_directories(staged / "mpr_staged");
            insert_managed(state, { staged / "mpr_staged", { "mpr_staged", "sha256:p", "sha256:d", 1, 7 }, 1'000 });
            // Runs once the package is registered, so a change made here must lead to its removal.
            after_prepare();
            return ManagedTemplatePackage { "mpr_staged", "sha256:p", "sha256:d", 1, 7 };
        };
        out.copy_snapshot = [this](SnapshotCopy const& copy) -> Result<ManagedTemplatePackage> {
            EXPECT_EQ(copy.managed_package_ref, "mpr_staged");
            // The registered tree lies one level below the snapshot's own directory, so tests look
            // at the parent to see whether the whole snapshot is gone.
            auto const tree = data / execution::SNAPSHOTS_AREA / copy.snapshot_id / "p";
            stdfs::create_directories(tree);
            stdfs::create_directories(data / "template-package-broker" / "managed");
            // A file on disk named after the reference; a prepare that fails after the copy must
            // remove it along with the tree.
            file_io::put_file(data / "template-package-broker" / "managed" / "mpr_snap.json", "{}");
            insert_managed(state, { tree, { "mpr_snap", "sha256:p", "sha256:d", 1, 7 }, NEVER_EXPIRES });
            after_snapshot();
            return ManagedTemplatePackage { "mpr_snap", "sha256:p", "sha256:d", 1, 7 };
        };
        out.stage_connector = [this](std::string const&, std::string const& dependency,
                                  std::string const& expected) -> Result<json> {
            EXPECT_EQ(expected, digest());
            // Runs before the reference is returned, so the caller receives "sfr_1" when the
            // request can no longer commit.
            after_staging();
            return json { { "sourceFileRef", "sfr_1" }, { "fileName", dependency + ".orvex-connector" } };
        };
        out.unregister_source_ref = [this](std::string const& reference) { unregistered.push_back(reference); };
        return out;
    }

    // The ids are fixed texts rather than the fixture's identity, so the frame keeps naming the
    // original account after a switch.
    json frame(std::string operation, json params) const
    {
        return { { "type", "control" }, { "name", "template.execution.request" },
            { "requestId", "texec_0123456789abcdef0123456789abcdef" }, { "operation", std::move(operation) },
            { "profileId", "user-1" }, { "companyId", "company-1" }, { "params", std::move(params) } };
    }

    // Holds valid members for all operations at once, and `extra` replaces them by key. A case can
    // thus spoil one: { "snapshotId", ".." } leaves the template id, digest and dependency id
    // valid.
    json params(json extra = json::object())
    {
        json out { { "templateId", "mine" }, { "expectedTreeDigest", digest() }, { "snapshotId", "snap-1" },
            { "dependencyId", "crm" } };
        out.update(extra);
        return out;
    }

    // The scope is what connects the cancellation checks inside execute() to this fixture's
    // cancellation.
    Result<json> run(json const& request)
    {
        auto const given = services();
        return execution_cancel::scope(cancellation, [&] { return execution::execute(given, request); });
    }

    // The registry is read under the mutex that belongs to it.
    bool registered(std::string const& reference)
    {
        std::lock_guard lock(state.managed_mutex);
        return state.managed.contains(reference);
    }
};

// The identity gate comes before the capabilities answer, so wrong ids are refused here too, while
// params without a template id do no harm.
TEST(ExecutionOperations, CapabilitiesAnswerTheFormatsForTheCurrentIdentityOnlyWithoutTheStore)
{
    ExecutionFixture fixture;
    auto request = fixture.frame("capabilities", { { "anything", 1 } });
    auto answer = fixture.run(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json::parse(R"({"templatePackageFormats":[1,2]})"));
    EXPECT_EQ(fixture.root_reads, 0);

    struct Refusal {
        char const* name;
        char const* member;
        json value;
    };
    // A null value marks a member to be erased, not one to be sent as JSON null.
    for (auto const& each : std::vector<Refusal> { { "numeric profile", "profileId", 1 },
             { "other company", "companyId", "company-2" }, { "absent profile", "profileId", nullptr } }) {
        SCOPED_TRACE(each.name);
        auto changed = request;
        if (each.value.is_null())
            changed.erase(each.member);
        else
            changed[each.member] = each.value;
        EXPECT_EQ(fixture.run(changed).error(), "template.package.identity_changed");
    }
    // The identity service's own text must come through unchanged, not replaced by the
    // identity-changed code.
    fixture.identity_error = "Current identity is not ready for template maintenance.";
    EXPECT_EQ(fixture.run(request).error(), "Current identity is not ready for template maintenance.");
}

// Each case fails at one gate and must leave neither a registered package nor a snapshots
// directory.
TEST(ExecutionOperations, TheGateRefusesBadIdsMissingOrIncompleteCopiesAndAnotherTree)
{
    struct GateCase {
        char const* name;
        std::string operation;
        json params;
        std::function<void(ExecutionFixture&)> arrange;
        char const* error;
    };
    std::vector<GateCase> const cases {
        { "template id not a text", "inspect", { { "templateId", 5 } }, nullptr, "template.package.path_invalid" },
        { "template id with a slash", "verify", { { "templateId", "a/b" } }, nullptr, "template.package.path_invalid" },
        { "no copy", "inspect", { { "templateId", "mine" } }, [](auto& f) { f.copy_exists = false; },
            "template.package.ref_invalid" },
        { "reinstallable copy", "inspect", { { "templateId", "mine" } }, [](auto& f) { f.record_state = "reinstallable"; },
            "template.package.manifest_invalid" },
        { "another tree", "verify", { { "templateId", "mine" }, { "expectedTreeDigest", "sha256:0" } }, nullptr,
            "template.package.install_conflict" },
        { "tree digest not a text", "prepare", { { "templateId", "mine" }, { "expectedTreeDigest", 1 } }, nullptr,
            "template.package.install_conflict" },
        { "dependency id not a text", "stage-connector", { { "dependencyId", 7 } }, nullptr,
            "template.package.path_invalid" },
        { "snapshot id ..", "prepare", { { "snapshotId", ".." } }, nullptr, "template.package.path_invalid" },
        { "snapshot id with a slash", "prepare", { { "snapshotId", "a/b" } }, nullptr, "template.package.path_invalid" },
        { "snapshot id of 129", "prepare", { { "snapshotId", std::string(129, 's') } }, nullptr,
            "template.package.path_invalid" },
        { "snapshot id a number", "prepare", { { "snapshotId", 4 } }, nullptr, "template.package.path_invalid" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        ExecutionFixture fixture;
        // A case given nullptr holds an empty function, which must not be called.
        if (each.arrange)
            each.arrange(fixture);
        // Cases that name a template id are sent as they stand, to reach the early gates with
        // nothing filled in. The others are laid over valid params: { "snapshotId", 4 } keeps
        // "mine" and the current digest, passes the gates, and fails only at the snapshot id.
        auto params = each.params.contains("templateId") ? each.params : fixture.params(each.params);
        EXPECT_EQ(fixture.run(fixture.frame(each.operation, params)).error(), each.error);
        // For the bad snapshot ids this tests the cleanup, because local preparation has already
        // registered the package by then.
        EXPECT_FALSE(fixture.registered("mpr_staged"));
        EXPECT_FALSE(stdfs::exists(fixture.data / execution::SNAPSHOTS_AREA));
    }
}

// Inspect needs only the template id, as it answers before the digest comparison. Verify stages a
// package to do its work, and must drop it on success as well.
TEST(ExecutionOperations, InspectAnswersTheRecordAndVerifyLeavesNothingStaged)
{
    ExecutionFixture fixture;
    auto inspected = fixture.run(fixture.frame("inspect", { { "templateId", "mine" } }));
    ASSERT_TRUE(inspected) << inspected.error();
    EXPECT_EQ((*inspected)["treeDigest"], fixture.digest());

    ExecutionFixture verifying;
    auto verified = verifying.run(verifying.frame("verify", verifying.params()));
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, json::parse(R"({"verified":true})"));
    EXPECT_FALSE(verifying.registered("mpr_staged"));
    EXPECT_FALSE(stdfs::exists(verifying.staged / "mpr_staged"));
}

// The changes happen inside local preparation, after all gates have passed, so these errors can
// come only from the repeated checks.
TEST(ExecutionOperations, VerifyAndPrepareFailWhenTheCopyOrTheIdentityChangesMeanwhile)
{
    struct ChangeCase {
        char const* name;
        std::string operation;
        std::function<void(ExecutionFixture&)> change;
        char const* error;
    };
    // Alters the content of an existing file, so the tree digest differs from the one already in
    // the request.
    auto edit = [](ExecutionFixture& f) { file_io::put_file(f.root / "mine" / "TEMPLATE.md", "# Edited\n"); };
    auto switch_account = [](ExecutionFixture& f) { f.identity.cloudExternalUserId = "user-2"; };
    auto sign_out = [](ExecutionFixture& f) { f.identity_error = "Current identity is not ready for template maintenance."; };
    std::vector<ChangeCase> const cases {
        { "verify of an edited copy", "verify", edit, "template.package.install_conflict" },
        { "verify after an account switch", "verify", switch_account, "template.package.identity_changed" },
        { "verify after a sign-out", "verify", sign_out, "Current identity is not ready for template maintenance." },
        { "prepare of an edited copy", "prepare", edit, "template.package.install_conflict" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        ExecutionFixture fixture;
        // Built before the hook runs, so it carries the digest of the unedited tree.
        auto request = fixture.frame(each.operation, fixture.params());
        fixture.after_prepare = [&] { each.change(fixture); };
        EXPECT_EQ(fixture.run(request).error(), each.error);
        EXPECT_FALSE(fixture.registered("mpr_staged"));
        EXPECT_FALSE(stdfs::exists(fixture.staged / "mpr_staged"));
        // These failures come before the snapshot step, so its directory must never appear.
        EXPECT_FALSE(stdfs::exists(fixture.data / execution::SNAPSHOTS_AREA / "snap-1"));
    }
}

// Covers three ends of a prepare: success, a snapshot id already taken, and a failure once the
// copy exists.
TEST(ExecutionOperations, PrepareKeepsOnlyTheSnapshotAndUndoesAllWhenItFailsAfterTheCopy)
{
    ExecutionFixture fixture;
    auto prepared = fixture.run(fixture.frame("prepare", fixture.params({ { "templateVersion", "1.2.0" } })));
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)["managedPackageRef"], "mpr_snap");
    // The staged package is only an intermediate and goes even on success; the snapshot's
    // reference is the one that stays.
    EXPECT_FALSE(fixture.registered("mpr_staged"));
    EXPECT_TRUE(fixture.registered("mpr_snap"));
    EXPECT_TRUE(stdfs::exists(fixture.data / execution::SNAPSHOTS_AREA / "snap-1" / "p"));

    // The same snapshot id again is a conflict after the local preparation.
    auto again = fixture.run(fixture.frame("prepare", fixture.params()));
    EXPECT_EQ(again.error(), "template.package.install_conflict");
    // The second run registered the staged package again before it met the conflict, so this
    // proves that the refusal cleans up.
    EXPECT_FALSE(fixture.registered("mpr_staged"));
    // The refusal must not remove the directory it collided with, which belongs to the first
    // request.
    EXPECT_TRUE(stdfs::exists(fixture.data / execution::SNAPSHOTS_AREA / "snap-1" / "p"));

    struct AfterCopy {
        char const* name;
        std::function<void(ExecutionFixture&)> change;
        char const* error;
    };
    // Each change strikes when the tree, the registry entry and the file of the snapshot all
    // exist, so the checks below expect every one of them gone.
    for (auto const& each : std::vector<AfterCopy> {
             { "cancelled", [](auto& f) { f.cancellation.cancel(); }, "template.package.cancelled" },
             { "edited", [](auto& f) { file_io::put_file(f.root / "mine" / "x.md", "x"); },
                 "template.package.install_conflict" },
             { "switched", [](auto& f) { f.identity.cloudCompanyId = "company-2"; }, "template.package.identity_changed" },
         }) {
        SCOPED_TRACE(each.name);
        ExecutionFixture failing;
        auto request = failing.frame("prepare", failing.params());
        failing.after_snapshot = [&] { each.change(failing); };
        EXPECT_EQ(failing.run(request).error(), each.error);
        EXPECT_FALSE(failing.registered("mpr_staged"));
        EXPECT_FALSE(failing.registered("mpr_snap"));
        EXPECT_FALSE(stdfs::exists(failing.data / execution::SNAPSHOTS_AREA / "snap-1"));
        EXPECT_FALSE(stdfs::exists(failing.data / "template-package-broker" / "managed" / "mpr_snap.json"));
    }
}

// A reference that was handed out must be withdrawn if the request then fails, and left alone if
// it succeeds.
TEST(ExecutionOperations, StageConnectorWithdrawsTheReferenceWhenItCannotCommit)
{
    ExecutionFixture fixture;
    auto staged = fixture.run(fixture.frame("stage-connector", fixture.params()));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ((*staged)["sourceFileRef"], "sfr_1");
    EXPECT_TRUE(fixture.unregistered.empty());

    // In the identity case only the revision moves, from 3 to 4. User and company stay the same,
    // yet the request must fail.
    for (bool cancel : { false, true }) {
        SCOPED_TRACE(cancel ? "cancelled" : "identity changed");
        ExecutionFixture failing;
        auto request = failing.frame("stage-connector", failing.params());
        failing.after_staging = [&] {
            if (cancel)
                failing.cancellation.cancel();
            else
                failing.identity.cloudIdentityRevision = 4;
        };
        EXPECT_EQ(failing.run(request).error(),
            cancel ? "template.package.cancelled" : "template.package.identity_changed");
        // Comparing the whole list demands exactly one withdrawal, of the staged reference.
        EXPECT_EQ(failing.unregistered, std::vector<std::string> { "sfr_1" });
    }
}

} // namespace execution_operations_test
