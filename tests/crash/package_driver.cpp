// The package operations with crash points, run as a real process so a
// crash point can kill it. Each command works below <root>, laid out by the
// test: "export <root>" installs work/package.zip at chosen/t.zip; "snapshot
// <root>" copies the package tree source (entry mpr_staged) twice; "stage
// <root>" stages package.zip into cache; "restart <root>" does what the next
// start does and copies the snapshot once more when a source tree is there;
// "recover <root>" recovers the install journalled for <root>/templates/weekly;
// "saveas <root>" saves templates/source as a new copy; "merge <root>"
// brings the source's dependencies into templates/copy; "prepare <root>"
// serves an execution "prepare" of templates/source into data;
// "commit <root>" saves <root>/t/TEMPLATE.md three times, each save from the
// text on disk ("generation N" and filler) to the next generation;
// "install-commit <root>" commits <root>/verified to templates/weekly under
// the install marker the test laid out, replacing the copy there, if any;
// "install <root>" installs <root>/package.zip there, its digests read from
// <root>/digests.

#include "fs/fs.h"
#include "template_package_broker/authoring/saved_copies.h"
#include "template_package_broker/execution/execution_operations.h"
#include "template_package_broker/install/enterprise_commit.h"
#include "template_package_broker/install/enterprise_install.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/package/export_file.h"
#include "template_package_broker/package/managed_packages.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/package/snapshot_copy.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/recovery/install_recovery.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_write.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

namespace stdfs = std::filesystem;
namespace tpb = template_package_broker;

// Turns an operation's outcome into the exit status: 0 for success, 1 with the error on stderr for
// failure. Status 2 is left for a wrong call, so a test can tell a failed operation from a
// mistyped command.
int report(tpb::Result<void> const& outcome)
{
    if (outcome)
        return 0;
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    return 1;
}

// Copies the source tree to the snapshot "snap" below data. The broker state is new on every call,
// as after a process start, while the files below data stay from call to call. A second call
// therefore meets the first one's snapshot on disk but has no memory of it.
tpb::Result<void> copy_staged(stdfs::path const& root)
{
    tpb::TemplatePackageBrokerState state;
    // Enters the source directory as if it had been staged, with no archive involved. The digests
    // are made up; the first one's 64 times 'a' is the directory name under which the test looks
    // for the copy.
    tpb::insert_managed(state, { root / "source",
                                   { "mpr_staged", "sha256:" + std::string(64, 'a'), "sha256:" + std::string(64, 'd'), 3, 12, 2 },
                                   tpb::NEVER_EXPIRES - 1 });
    package_services_double::Services doubles;
    auto const copied = tpb::copy_snapshot(file_io::default_fs(), state, root / "data", { "mpr_staged", "snap", "t" }, doubles.services());
    if (!copied)
        return std::unexpected(copied.error());
    return {};
}

// Makes three saves in a row and stops at the first failure. From generation 0 they lead to 3;
// after a kill they go on from whatever number the document holds.
tpb::Result<void> commit_generations(stdfs::path const& document)
{
    for (int i = 0; i < 3; ++i) {
        auto current = file_io::default_fs().read_file(document);
        if (!current)
            return std::unexpected(current.error().to_string());
        // Reads the number after the first space; stoi stops at the line break. "generation 2"
        // gives 2, and the next text says 3.
        int const generation = std::stoi(current->substr(current->find(' ') + 1));
        // Must stay equal to the test's generation_text(), filler included, because the test
        // compares whole documents.
        std::string const next = "generation " + std::to_string(generation + 1) + "\n" + std::string(200'000, 'g');
        // Passes the text just read along with the new one, so each save is based on what is on
        // disk and not on what the previous round wrote.
        auto committed = tpb::template_write::commit(file_io::default_fs(), document, *current, next, {});
        if (!committed)
            return std::unexpected(committed.error());
    }
    return {};
}

// The returned services outlive this call, so root is copied into the closure that needs it. fs is
// captured by reference, which binds to the object default_fs() refers to and not to the local
// name.
tpb::SavedCopyServices saved_copy_services(stdfs::path const& root)
{
    auto& fs = file_io::default_fs();
    // One check fills two of the service slots; the check for native maintenance sits between
    // them.
    auto const guard_transaction = [&fs](stdfs::path const& dir) { return tpb::ensure_no_authoring_transaction(fs, dir); };
    return { fs, [root]() -> tpb::Result<stdfs::path> { return root / "templates"; }, guard_transaction,
        [&fs](stdfs::path const& dir) { return tpb::ensure_no_native_maintenance(fs, dir); }, guard_transaction,
        [] { return std::uint64_t { 1 }; } };
}

// The source staged as it is (no archive) and copied to the snapshot for real.
tpb::Result<void> serve_prepare(stdfs::path const& root)
{
    auto& fs = file_io::default_fs();
    tpb::TemplatePackageBrokerState state;
    package_services_double::Services doubles;
    // The same user and company ids appear in the request frame below, so the request comes from
    // the identity that the service reports.
    tpb::execution::Identity const identity { "u1", "c1", 1 };
    auto const dir = root / "templates" / "source";
    tpb::execution::ExecutionServices services { fs, &state, root / "data" };
    services.identity = [identity]() -> tpb::Result<tpb::execution::Identity> { return identity; };
    services.template_root = [root]() -> tpb::Result<stdfs::path> { return root / "templates"; };
    // Reports the template as complete, with a digest computed from the tree at each call. A
    // change to the tree during the prepare would thus show up as a different digest.
    services.inspect = [&fs, dir](auto const&, auto const&, auto const&, auto const&) -> tpb::Result<std::optional<nlohmann::json>> {
        return std::optional<nlohmann::json>(
            nlohmann::json { { "state", "complete" }, { "treeDigest", TRY(tpb::installed_tree_digest(fs, dir)) } });
    };
    tpb::ManagedTemplatePackage const staged { "mpr_staged", "sha256:" + std::string(64, 'a'), "sha256:" + std::string(64, 'd'), 1, 4 };
    // Enters the template's own directory as the managed entry, so the snapshot is copied straight
    // from it. The entry has to be in the state before copy_snapshot looks for "mpr_staged" there.
    services.prepare_local = [&state, dir, staged](std::string const&) -> tpb::Result<tpb::ManagedTemplatePackage> {
        tpb::insert_managed(state, { dir, staged, tpb::NEVER_EXPIRES - 1 });
        return staged;
    };
    services.copy_snapshot = [&](tpb::SnapshotCopy const& copy) {
        return tpb::copy_snapshot(fs, state, root / "data", copy, doubles.services());
    };
    // The expected digest is taken from the tree right before the request, so it equals the one
    // inspect reports as long as nothing changes the template in between.
    nlohmann::json const frame { { "operation", "prepare" }, { "profileId", "u1" }, { "companyId", "c1" },
        { "params", { { "templateId", "source" }, { "snapshotId", "snap" },
                        { "expectedTreeDigest", TRY(tpb::installed_tree_digest(fs, dir)) } } } };
    auto const answer = tpb::execution_cancel::scope({}, [&] { return tpb::execution::execute(services, frame); });
    if (!answer)
        return std::unexpected(answer.error());
    return {};
}

// Runs the commit step alone, on a tree already unpacked in "verified". Download, archive and
// digest checks play no part, which is why the package digest can be made up.
tpb::Result<void> commit_verified(stdfs::path const& root)
{
    auto& fs = file_io::default_fs();
    auto const templates = root / "templates";
    auto const target = templates / "weekly";
    // Stays at its defaults when there is no copy to replace. Otherwise it describes the copy as
    // it is now, by modification time and tree digest, so that the commit can compare it with what
    // it finds.
    tpb::InstallBaseline baseline;
    if (fs.lstat(target)) {
        baseline.modified_ms = TRY(tpb::file_modified_ms(fs, target / "TEMPLATE.md"));
        baseline.tree_digest = TRY(tpb::installed_tree_digest(fs, target));
        baseline.entry_file = "TEMPLATE.md";
    }
    // The marker is read from disk at each call, so the commit sees what has been written to it in
    // the meantime. Preserving import artifacts does nothing here.
    tpb::EnterpriseCommitServices const services {
        .checked_marker = [&] { return tpb::read_maintenance_marker(fs, templates / ".weekly.maintenance.json"); },
        .preserve_import_artifacts = [](auto const&, auto const&, auto const&, auto const&) { return tpb::Result<void>(); },
    };
    auto const installed = tpb::commit_enterprise_package(fs,
        { root / "verified", target, "weekly", "sha256:" + std::string(64, 'p'), nlohmann::json::object(), baseline, "tinst_g" },
        services);
    if (!installed)
        return std::unexpected(installed.error());
    return {};
}

// Runs the whole install from the archive, unlike commit_verified(), which starts from an unpacked
// tree.
tpb::Result<void> install_package(stdfs::path const& root)
{
    auto& fs = file_io::default_fs();
    auto const templates = root / "templates";
    auto const marker = templates / ".weekly.maintenance.json";
    auto const read = fs.read_file(root / "digests");
    if (!read)
        return tpb::fail(tpb::STAGE_FAILED);
    std::string const digests = *read;
    // The test writes the package digest, a space and the dependency manifest digest; "aa bb"
    // gives "aa" and "bb".
    auto const space = digests.find(' ');
    tpb::EnterpriseInstallRequest request { root / "package.zip", "weekly", digests.substr(0, space), digests.substr(space + 1),
        nlohmann::json::object() };
    // Only a replacement names an existing file and its expected modification time. For a new
    // install both stay unset.
    if (fs.lstat(templates / "weekly")) {
        request.existing_file_path = templates / "weekly" / "TEMPLATE.md";
        request.expected_modified_ms = TRY(tpb::file_modified_ms(fs, *request.existing_file_path));
    }
    // The ids must be those of the marker that the test laid out.
    tpb::InstallGuardAccess const guard {
        .template_id = "weekly",
        .operation = "install",
        .template_instance_id = "tinst_g",
        .operation_id = "maint_1",
        .assert_current_identity = [] { return tpb::Result<void>(); },
        .checked_marker = [&] { return tpb::read_maintenance_marker(fs, marker); },
        .mark_phase = [&](std::string_view phase) -> tpb::Result<void> {
            // Reads the marker again before changing the phase. Writing back an older copy would
            // drop whatever was added since, such as the install proof.
            auto current = TRY(tpb::read_maintenance_marker(fs, marker));
            current.phase = phase;
            return tpb::write_maintenance_marker(fs, marker, current, false);
        },
    };
    package_services_double::Services doubles;
    tpb::EnterpriseInstallServices const services {
        .template_root = [&] { return tpb::Result<stdfs::path>(templates); },
        .verifiers = doubles.services().verifiers,
        .accept_connector_packages = [](auto const&, bool) { return tpb::Result<void>(); },
        .remote_recheck = [] { return tpb::Result<void>(); },
        .preserve_import_artifacts = [](auto const&, auto const&, auto const&, auto const&) { return tpb::Result<void>(); },
    };
    auto const installed = tpb::install_downloaded_v2_package_with_metadata(fs, request, guard, services);
    if (!installed)
        return std::unexpected(installed.error());
    return {};
}

// Runs one command and returns the process's exit status; an unknown command gives 2.
int run(std::string_view command, stdfs::path const& root)
{
    auto& fs = file_io::default_fs();
    if (command == "export")
        return report(tpb::export_file::atomic_install_file(fs, root / "work" / "package.zip", root / "chosen" / "t.zip", "export_r"));
    if (command == "snapshot") {
        // The second copy runs in the same process as the first, so a crash point asked for at its
        // second pass can be reached. A failed first copy ends the command with its status.
        if (int status = report(copy_staged(root)))
            return status;
        return report(copy_staged(root));
    }
    if (command == "stage") {
        tpb::TemplatePackageBrokerState state;
        package_services_double::Services doubles;
        // The state lives only in this process. After a kill, what was staged exists on disk
        // alone, with no entry that knows of it.
        auto const staged = tpb::verify_and_stage_v2_with_limits(fs, state, root / "cache", root / "package.zip", {}, doubles.services());
        return report(staged ? tpb::Result<void>() : std::unexpected(staged.error()));
    }
    if (command == "commit")
        return report(commit_generations(root / "t" / "TEMPLATE.md"));
    if (command == "saveas") {
        // The name asked for is already taken in the test's store, so the new copy is looked for
        // as "copy-1".
        auto const saved = tpb::commit_saved_as_package(fs, root / "templates" / "source", root / "templates", "copy", 1);
        return report(saved ? tpb::Result<void>() : std::unexpected(saved.error()));
    }
    if (command == "merge") {
        auto const merged = tpb::merge_dependencies_into_saved_copy(
            saved_copy_services(root), root / "templates" / "source", root / "templates" / "copy", 1);
        return report(merged ? tpb::Result<void>() : std::unexpected(merged.error()));
    }
    if (command == "prepare")
        return report(serve_prepare(root));
    if (command == "recover")
        return report(tpb::recover_install_transaction(fs, root / "templates" / "weekly"));
    if (command == "install-commit")
        return report(commit_verified(root));
    if (command == "install")
        return report(install_package(root));
    if (command == "restart") {
        // Clears before copying, as a start would, so the copy does not run into a killed run's
        // leftovers. Layouts without a source tree, such as those for export and staging, end here
        // with 0.
        tpb::clear_package_work_areas(fs, root / "data", root / "cache");
        if (stdfs::exists(root / "source"))
            return report(copy_staged(root));
        return 0;
    }
    return 2;
}

} // namespace

// Takes exactly a command and a root directory; any other count ends with 2, the status of an
// unknown command.
int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    return run(argv[1], argv[2]);
}
