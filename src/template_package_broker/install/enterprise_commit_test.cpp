/*
 * Runs commit_enterprise_package on real temporary directories and judges it by what is left on
 * disk: the names in the root, the bytes of the copies, the marker and the answer. A layout helper
 * puts down the verified tree, the marker and perhaps an installed copy, and CommitRun stands in
 * for the services. Two tests follow a clean commit through RecordingFs, two walk tables of
 * refusals and injected faults, and the last three hand the same commit to the step loop, which
 * also runs the recovery. The tests build their own directories; what they share is the pair of
 * reference copies in whole_copy.
 */
#include "template_package_broker/install/enterprise_commit.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "fs/step_loop.h"
#include "fs/tree_check.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/install_recovery.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/result_text_for_test.h"
#include "template_package_broker/store/store_primitives.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace enterprise_commit_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using file_io::put_file;
using nlohmann::json;

// The paths all derive from `top`, so the step loop's callbacks, which are handed just a
// directory, can rebuild the same layout. The verified tree lies outside the root here, which
// keeps root_names to the marker, the target and whatever the commit itself leaves behind.
struct CommitLayout {
    stdfs::path top;
    stdfs::path root() const { return top / "templates"; }
    stdfs::path verified() const { return top / "verified"; }
    stdfs::path target() const { return root() / "weekly"; }
    stdfs::path marker() const { return root() / ".weekly.maintenance.json"; }
    stdfs::path journal() const { return root() / install_journal_name("weekly"); }
};

// The word goes into two files, TEMPLATE.md and skills/which, so that which_installed can hold one
// against the other. Run over an existing copy it rewrites these files and leaves others, such as
// template-instance.json, where they are: a tree edited by hand rather than a fresh one.
void put_commit_tree(stdfs::path const& dir, std::string const& which)
{
    stdfs::create_directories(dir / "skills");
    put_file(dir / "TEMPLATE.md", "# " + which + "\n");
    put_file(dir / "template-dependencies.json", R"({"dependencies":[]})");
    put_file(dir / "skills" / "which", which);
}

NativeMaintenanceMarker install_marker()
{
    // The phase starts as "active", so a test that later reads "mutating" knows the commit wrote
    // it. The grant below repeats the operation id, template, instance and operation of the marker
    // around it; keep the two in step when changing either.
    NativeMaintenanceMarker marker { 1, "maint_1", "weekly", "tinst_g", "install", "user", "company", "active", std::nullopt,
        std::nullopt };
    marker.grant = MaintenanceGrant { "maint_1", "weekly", "tinst_g", "install", "key", "token", "active", std::nullopt };
    return marker;
}

// The verified tree, the marker of the install's maintenance operation, and
// with `existing` an installed copy holding "old".
void lay_out_commit(CommitLayout const& at, bool existing)
{
    put_commit_tree(at.verified(), "new");
    stdfs::create_directories(at.root());
    if (existing) {
        put_commit_tree(at.target(), "old");
        // The same instance id as in the marker and in commit_of. The record has no schema_version
        // or created_at, so its bytes differ from the record a commit writes, and an old copy
        // cannot pass for a new one.
        put_file(at.target() / "template-instance.json", R"({"template_instance_id":"tinst_g"})");
    }
    // A failed assertion here ends this helper but not the test that called it.
    ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), at.marker(), install_marker(), true));
}

// The state of the target as an install would have noted it before verifying. Take it before the
// tree is changed, or the change becomes part of the baseline and the commit has nothing to
// refuse.
InstallBaseline baseline_of(stdfs::path const& target)
{
    std::error_code ignored;
    // No target gives the empty baseline, which is how a commit is told that it makes a new
    // install. A target that exists must have a readable TEMPLATE.md, as the results below are
    // dereferenced unchecked.
    if (!stdfs::exists(target, ignored))
        return {};
    auto& fs = file_io::default_fs();
    return { *file_modified_ms(fs, target / "TEMPLATE.md"), *installed_tree_digest(fs, target), "TEMPLATE.md" };
}

// The services given to the commit, with a log of their calls in order. The lambdas hold `this`
// and the file system by reference, so the run and the file system must outlive the services; the
// layout is copied into the one that needs it. A call is logged before it is refused, so a refusal
// still shows in `calls`.
struct CommitRun {
    std::vector<std::string> calls;
    std::optional<std::string> preserve_refusal;
    std::optional<std::string> marker_refusal;

    EnterpriseCommitServices services(file_io::Fs& fs, CommitLayout const& at)
    {
        return {
            .checked_marker = [this, &fs, at]() -> Result<NativeMaintenanceMarker> {
                calls.push_back("checked_marker");
                if (marker_refusal)
                    return std::unexpected(*marker_refusal);
                // Read afresh from disk at the time of the call, so the commit works on the marker
                // as it stands then and not on a copy kept from the layout.
                return read_maintenance_marker(fs, at.marker());
            },
            .preserve_import_artifacts = [this](stdfs::path const& existing, stdfs::path const& replacement, std::string const& id,
                                             std::string const& instance) -> Result<void> {
                // Sixteen characters are exactly ".weekly.install_", 8 for ".weekly." and 8 for
                // "install_". The cut drops the install reference, which differs from run to run,
                // and leaves text a test can compare.
                calls.push_back("preserve " + existing.filename().string() + " " + replacement.filename().string().substr(0, 16) + " "
                    + id + " " + instance);
                if (preserve_refusal)
                    return std::unexpected(*preserve_refusal);
                return {};
            },
        };
    }
};

EnterpriseCommit commit_of(CommitLayout const& at, InstallBaseline baseline)
{
    // The fields are given by position, in the order of EnterpriseCommit. The digest's 64 letters
    // "p" are no hex digits: the commit writes the digest into the local metadata as it gets it,
    // and its form is checked earlier, in the install that calls the commit.
    return { at.verified(), at.target(), "weekly", "sha256:" + std::string(64, 'p'),
        json { { "enterpriseTemplateId", "ent_1" }, { "authorUserId", "user" } }, std::move(baseline), std::string("tinst_g") };
}

// Answers "-" for no directory, else the word the copy holds. A file that cannot be read counts as
// "?", so a copy with "new" in skills/which but an empty TEMPLATE.md gives "new(torn)", and one
// with neither file gives "?(torn)".
std::string which_installed(stdfs::path const& dir)
{
    std::error_code ignored;
    if (!stdfs::exists(dir, ignored))
        return "-";
    auto const which = file_io::default_fs().read_file(dir / "skills" / "which").value_or("?");
    auto const markdown = file_io::default_fs().read_file(dir / "TEMPLATE.md").value_or("?");
    // A torn copy (a file that lost its bytes) shows as such.
    return markdown == "# " + which + "\n" ? which : which + "(torn)";
}

// The names in the root, install references replaced by "R" and temporary
// journals by "W".
std::vector<std::string> root_names(CommitLayout const& at)
{
    std::vector<std::string> out;
    for (auto name : file_io::sorted_names_in(at.root())) {
        // The underscore in ".weekly.install_" keeps the journal, ".weekly.install-journal.json",
        // out of this branch, so a journal left behind shows under its own name. From the last dot
        // on the name is kept: ".weekly.install_<ref>.backup" becomes ".weekly.R.backup". The list
        // stays in the order of the real names, as they are replaced after sorting.
        if (name.starts_with(".weekly.install_") && (name.ends_with(".partial") || name.ends_with(".backup")))
            name = ".weekly.R" + name.substr(name.rfind('.'));
        else if (name.starts_with(".write_") && name.ends_with(".partial"))
            name = ".W.partial";
        out.push_back(name);
    }
    return out;
}

// The first backup by name, which is enough while a test makes one commit per directory. Without a
// backup the path names nothing in the root, so which_installed and copy_state answer "-" for it.
stdfs::path backup_in(CommitLayout const& at)
{
    for (auto const& name : file_io::sorted_names_in(at.root()))
        if (name.ends_with(".backup"))
            return at.root() / name;
    return at.root() / "none";
}

// Records the renames that never replace and the journal text as it is
// published; `before_rename` runs ahead of each such rename and may fail it.
class RecordingFs final : public file_io::FsWrapper {
public:
    using file_io::FsWrapper::FsWrapper;
    std::vector<std::string> renames;
    std::string published_journal;
    // The three hooks share one contract: an errno fails the call before it reaches the real file
    // system, and nullopt lets it through. A hook may also change the disk first, which is how a
    // test puts a directory in the commit's way at the last moment.
    std::function<std::optional<int>(stdfs::path const& from, stdfs::path const& to)> before_rename;
    std::function<std::optional<int>(stdfs::path const& dir)> before_sync_dir;
    // Asked just for files opened read-only, the way the tree flush opens them. Files flushed
    // through a writing descriptor pass by it.
    std::function<std::optional<int>(stdfs::path const& file)> before_file_fsync;

    base::Result<void> rename_noreplace(stdfs::path const& from, stdfs::path const& to) override
    {
        if (before_rename)
            if (auto err = before_rename(from, to))
                return std::unexpected(file_io::fs_error("renameat2", to, *err));
        // Read from the temporary name before the rename, since `from` is gone afterwards. A
        // rename refused by the hook returns above and records no text, so a non-empty
        // `published_journal` means that the journal's rename was at least let through.
        if (to.filename().string().ends_with(".install-journal.json"))
            published_journal = target().read_file(from).value_or("?");
        auto done = target().rename_noreplace(from, to);
        // Renames that failed are left out, so the list tells what moved and not what was tried.
        if (done)
            renames.push_back(shorten(from) + " -> " + shorten(to));
        return done;
    }
    base::Result<void> sync_dir(stdfs::path const& dir) override
    {
        if (before_sync_dir)
            if (auto err = before_sync_dir(dir))
                return std::unexpected(file_io::fs_error("fsync", dir, *err));
        return target().sync_dir(dir);
    }
    base::Result<int> open(stdfs::path const& path, int flags, mode_t mode) override
    {
        auto opened = target().open(path, flags, mode);
        // fsync gets a bare descriptor, so the path is remembered here for the hook. O_RDONLY is 0
        // and cannot be tested as a bit; the access mode has to be masked out and compared.
        if (opened && (flags & O_ACCMODE) == O_RDONLY && !(flags & O_DIRECTORY))
            m_read_only[*opened] = path;
        return opened;
    }
    base::Result<void> fsync(int fd) override
    {
        if (auto read_only = m_read_only.find(fd); read_only != m_read_only.end() && before_file_fsync)
            if (auto err = before_file_fsync(read_only->second))
                return std::unexpected(file_io::fs_error("fsync", read_only->second, *err));
        return target().fsync(fd);
    }
    base::Result<void> close(int fd) override
    {
        // Forgotten before the real close, because the system hands the same number out again.
        // With a stale entry, a file later opened for writing under that number would be taken for
        // the read-only one and its flush could be failed by mistake.
        m_read_only.erase(fd);
        return target().close(fd);
    }

private:
    static std::string shorten(stdfs::path const& path)
    {
        auto name = path.filename().string();
        if (name.starts_with(".write_"))
            return ".W.partial";
        if (name.starts_with(".weekly.install_"))
            return ".weekly.R" + name.substr(name.rfind('.'));
        return name;
    }
    std::map<int, stdfs::path> m_read_only;
};

TEST(CommitEnterprisePackage, a_new_install_publishes_a_journal_and_renames_the_partial_once)
{
    file_io::ScopedTempDir tmp;
    CommitLayout const at { tmp.path() };
    lay_out_commit(at, false);
    RecordingFs fs(file_io::default_fs());
    CommitRun run;
    // The empty baseline says that no copy is expected at the target.
    auto const installed = commit_enterprise_package(fs, commit_of(at, {}), run.services(fs, at));
    ASSERT_TRUE(installed) << installed.error();

    // Two renames and none to a backup name: with nothing to replace, the journal is published
    // first and the new tree then moves in.
    EXPECT_EQ(fs.renames, (std::vector<std::string> { ".W.partial -> .weekly.install-journal.json", ".weekly.R.partial -> weekly" }));
    auto const journal = json::parse(fs.published_journal);
    EXPECT_EQ(fs.published_journal.find('\n'), std::string::npos);
    EXPECT_EQ(journal["replacing"], false);
    EXPECT_EQ(journal["target"], "weekly");
    EXPECT_TRUE(journal["partial"].get<std::string>().starts_with(".weekly.install_"));
    EXPECT_EQ(root_names(at), (std::vector<std::string> { ".weekly.maintenance.json", "weekly" }));

    // Compared as text, which also holds the order of the keys; ordered_json keeps them as they
    // were inserted.
    EXPECT_EQ(installed_package_json(*installed).dump(),
        nlohmann::ordered_json({ { "templateId", "weekly" }, { "templateInstanceId", "tinst_g" },
            { "filePath", (at.target() / "TEMPLATE.md").string() }, { "templateMarkdown", "# new\n" },
            { "dependencyManifest", json::parse(R"({"dependencies":[]})") } }).dump());
    EXPECT_EQ(which_installed(at.target()), "new");
    // A plain json object sorts its keys, so authorUserId comes before enterpriseTemplateId here
    // although commit_of names them the other way round.
    EXPECT_EQ(*file_io::default_fs().read_file(at.target() / "template-local-metadata.json"),
        R"({"metadata":{"authorUserId":"user","enterpriseTemplateId":"ent_1"},"package_digest":"sha256:)" + std::string(64, 'p')
            + R"(","schema_version":1})");
    auto const instance = *file_io::default_fs().read_file(at.target() / "template-instance.json");
    // Just the start is compared, as the value of created_at is a clock reading.
    EXPECT_TRUE(instance.starts_with(R"({"schema_version":1,"template_instance_id":"tinst_g","created_at":)")) << instance;

    auto const marker = read_maintenance_marker(file_io::default_fs(), at.marker());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->phase, "mutating");
    ASSERT_TRUE(marker->install_proof);
    EXPECT_EQ(marker->install_proof->previous_tree_digest, std::nullopt);
    // The digest is computed anew from the installed directory, so the proof must cover the tree
    // as finally renamed, with the metadata and instance files the commit added to the verified
    // one.
    EXPECT_EQ(marker->install_proof->staged_tree_digest, *installed_tree_digest(file_io::default_fs(), at.target()));
    // The artifact service is asked even though nothing is installed yet, and it runs before the
    // marker is read.
    EXPECT_EQ(run.calls, (std::vector<std::string> { "preserve weekly .weekly.install_ weekly tinst_g", "checked_marker" }));
}

TEST(CommitEnterprisePackage, a_replacing_install_keeps_the_old_copy_as_its_backup)
{
    file_io::ScopedTempDir tmp;
    CommitLayout const at { tmp.path() };
    lay_out_commit(at, true);
    // Taken before the commit, which moves this tree to its backup name. The proof has to name it
    // as the previous tree.
    auto const old_digest = *installed_tree_digest(file_io::default_fs(), at.target());
    RecordingFs fs(file_io::default_fs());
    CommitRun run;
    auto commit = commit_of(at, baseline_of(at.target()));
    // With no id in the request, the one in the existing copy's template-instance.json is the sole
    // source left in the commit's input.
    commit.template_instance_id.reset();
    auto const installed = commit_enterprise_package(fs, commit, run.services(fs, at));
    ASSERT_TRUE(installed) << installed.error();

    // The journal comes first, so that a stop between the two moves can be recovered. The old copy
    // has to leave before the new one enters, because these renames refuse a name that is taken.
    EXPECT_EQ(fs.renames, (std::vector<std::string> { ".W.partial -> .weekly.install-journal.json",
                              "weekly -> .weekly.R.backup", ".weekly.R.partial -> weekly" }));
    EXPECT_EQ(json::parse(fs.published_journal)["replacing"], true);
    // The backup outlives a successful commit. Removing backups is left to the caller, which drops
    // those made before its own install.
    EXPECT_EQ(root_names(at), (std::vector<std::string> { ".weekly.R.backup", ".weekly.maintenance.json", "weekly" }));
    EXPECT_EQ(which_installed(at.target()), "new");
    EXPECT_EQ(which_installed(backup_in(at)), "old");
    // Without an id given, the existing copy's is kept.
    EXPECT_EQ(installed->template_instance_id, "tinst_g");
    auto const marker = read_maintenance_marker(file_io::default_fs(), at.marker());
    ASSERT_TRUE(marker && marker->install_proof);
    EXPECT_EQ(marker->install_proof->previous_tree_digest, old_digest);
}

// Whatever the cause, a refusal here must leave the root with the marker and one directory, as if
// no commit had been tried. `change` may spoil the disk, the request or the services;
// `target_after` is what the target must hold then, which is the foreign tree where a case puts
// one there.
TEST(CommitEnterprisePackage, a_refusal_before_the_journal_leaves_the_target_and_no_partial)
{
    struct Case {
        char const* name;
        bool existing;
        std::function<void(CommitLayout const&, EnterpriseCommit&, CommitRun&)> change;
        std::string_view code;
        char const* target_after;
    } const cases[] = {
        { "the copy edited after the baseline", true,
            [](CommitLayout const& at, EnterpriseCommit&, CommitRun&) { put_commit_tree(at.target(), "edited"); },
            INSTALL_CONFLICT, "edited" },
        { "a copy appeared for a new install", false,
            [](CommitLayout const& at, EnterpriseCommit&, CommitRun&) { put_commit_tree(at.target(), "someone"); }, INSTALL_CONFLICT,
            "someone" },
        { "no TEMPLATE.md", true, [](CommitLayout const& at, EnterpriseCommit&, CommitRun&) { stdfs::remove(at.verified() / "TEMPLATE.md"); },
            MANIFEST_INVALID, "old" },
        { "a dependency manifest that is no JSON", true,
            [](CommitLayout const& at, EnterpriseCommit&, CommitRun&) { put_file(at.verified() / "template-dependencies.json", "{"); },
            MANIFEST_INVALID, "old" },
        { "metadata with an unknown key", true,
            [](CommitLayout const&, EnterpriseCommit& commit, CommitRun&) { commit.local_metadata["unknown"] = 1; }, MANIFEST_INVALID,
            "old" },
        { "the guard's marker refused", true,
            [](CommitLayout const&, EnterpriseCommit&, CommitRun& run) { run.marker_refusal = std::string(MAINTENANCE_RECOVERY_REQUIRED); },
            MAINTENANCE_RECOVERY_REQUIRED, "old" },
        { "import artifacts that do not verify", true,
            [](CommitLayout const&, EnterpriseCommit&, CommitRun& run) { run.preserve_refusal = std::string(IMPORT_BASELINE_INVALID); },
            IMPORT_BASELINE_INVALID, "old" },
    };
    for (auto const& c : cases) {
        file_io::ScopedTempDir tmp;
        CommitLayout const at { tmp.path() };
        lay_out_commit(at, c.existing);
        // The baseline comes before `change`: a case that edits the target thereby makes the disk
        // differ from what the commit was told to expect.
        auto commit = commit_of(at, baseline_of(at.target()));
        CommitRun run;
        c.change(at, commit, run);
        auto const installed = commit_enterprise_package(file_io::default_fs(), commit, run.services(file_io::default_fs(), at));
        EXPECT_EQ(error_of(installed), c.code) << c.name;
        EXPECT_EQ(which_installed(at.target()), c.target_after) << c.name;
        // One list fits the new install as well, as the case without an installed copy makes a
        // directory at the target itself.
        EXPECT_EQ(root_names(at), (std::vector<std::string> { ".weekly.maintenance.json", "weekly" })) << c.name;
    }
}

// One row of the fault table. `arm` sets hooks on a fresh RecordingFs before the commit runs.
// `names_after` is kept per row because a copy that cannot go back to its place stays under its
// backup name.
struct InjectedFault {
    char const* name;
    bool existing;
    std::function<void(RecordingFs&, CommitLayout const&)> arm;
    std::string_view code;
    char const* target_after;
    std::vector<std::string> names_after;
};

// No recovery is called by this test. The journal and partial directory must be gone when the
// commit returns, so it has to clean up after the fault by itself before it answers.
TEST(CommitEnterprisePackage, an_injected_fault_is_resolved_before_it_is_answered)
{
    std::vector<std::string> const untouched { ".weekly.maintenance.json", "weekly" };
    auto is_journal = [](stdfs::path const& to) { return to.filename().string().ends_with(".install-journal.json"); };
    // This also matches the temporary ".write_" files that end in ".partial", such as the journal
    // before it is published. The hooks below therefore exclude that prefix when they mean the new
    // tree.
    auto is_partial = [](stdfs::path const& path) { return path.filename().string().ends_with(".partial"); };
    InjectedFault const faults[] = {
        { "an fsync of the new tree", true,
            [&](RecordingFs& fs, CommitLayout const&) {
                fs.before_file_fsync = [](stdfs::path const& file) {
                    // Matches files inside the partial directory, so the flush of the new tree
                    // fails while other writes go through. No journal exists at that point, and
                    // the answer is STAGE_FAILED.
                    return file.string().find("/.weekly.install_") != std::string::npos ? std::optional(EIO) : std::nullopt;
                };
            },
            STAGE_FAILED, "old", untouched },
        { "a journal published meanwhile", true,
            [&](RecordingFs& fs, CommitLayout const&) {
                fs.before_rename = [&](stdfs::path const&, stdfs::path const& to) {
                    // EEXIST is what the rename gives when another journal already holds the name;
                    // the commit must back off without touching the target.
                    return is_journal(to) ? std::optional(EEXIST) : std::nullopt;
                };
            },
            INSTALL_CONFLICT, "old", untouched },
        { "the move of the old copy", true,
            [](RecordingFs& fs, CommitLayout const&) {
                fs.before_rename = [](stdfs::path const&, stdfs::path const& to) {
                    // The journal is on disk but the old copy has not moved, so it is still at the
                    // target and just the journal and the partial have to go.
                    return to.filename().string().ends_with(".backup") ? std::optional(EIO) : std::nullopt;
                };
            },
            INSTALL_CONFLICT, "old", untouched },
        { "the move of the new copy", true,
            [&](RecordingFs& fs, CommitLayout const&) {
                fs.before_rename = [&](stdfs::path const& from, stdfs::path const&) {
                    // Here the old copy already lies under its backup name. It must be moved back,
                    // which is why no backup is among the names left.
                    return is_partial(from) && !from.filename().string().starts_with(".write_") ? std::optional(EIO) : std::nullopt;
                };
            },
            INSTALL_CONFLICT, "old", untouched },
        { "a directory made at the target before the new copy moves", true,
            [&](RecordingFs& fs, CommitLayout const& at) {
                fs.before_rename = [&, at](stdfs::path const& from, stdfs::path const&) -> std::optional<int> {
                    // The hook makes the directory and lets the rename go on, so the refusal comes
                    // from the real file system. The old copy cannot return to a name that is
                    // taken: "someone" stays at the target and the old copy stays as the backup.
                    if (is_partial(from) && !from.filename().string().starts_with(".write_"))
                        put_commit_tree(at.target(), "someone");
                    return std::nullopt;
                };
            },
            INSTALL_CONFLICT, "someone", { ".weekly.R.backup", ".weekly.maintenance.json", "weekly" } },
        { "a directory made at the target of a new install", false,
            [&](RecordingFs& fs, CommitLayout const& at) {
                fs.before_rename = [&, at](stdfs::path const& from, stdfs::path const&) -> std::optional<int> {
                    // The same intrusion with nothing replaced, so there is no backup to keep.
                    if (is_partial(from) && !from.filename().string().starts_with(".write_"))
                        put_commit_tree(at.target(), "someone");
                    return std::nullopt;
                };
            },
            INSTALL_CONFLICT, "someone", untouched },
        { "the parent flush after the journal", true,
            [&](RecordingFs& fs, CommitLayout const& at) {
                fs.before_sync_dir = [&fs, at, failed = false](stdfs::path const& dir) mutable -> std::optional<int> {
                    // The root is flushed earlier too, for the marker. Waiting until the journal
                    // text has been seen picks the flush that follows its rename. The fault fires
                    // once, so the flushes of the clean-up after it succeed.
                    if (failed || dir != at.root() || fs.published_journal.empty())
                        return std::nullopt;
                    failed = true;
                    return EIO;
                };
            },
            STAGE_FAILED, "old", untouched },
    };
    for (auto const& f : faults) {
        file_io::ScopedTempDir tmp;
        CommitLayout const at { tmp.path() };
        lay_out_commit(at, f.existing);
        RecordingFs fs(file_io::default_fs());
        f.arm(fs, at);
        CommitRun run;
        // baseline_of reads through the plain file system, so taking the baseline cannot set off
        // an armed hook.
        auto const installed = commit_enterprise_package(fs, commit_of(at, baseline_of(at.target())), run.services(fs, at));
        EXPECT_EQ(error_of(installed), f.code) << f.name;
        EXPECT_EQ(which_installed(at.target()), f.target_after) << f.name;
        EXPECT_EQ(root_names(at), f.names_after) << f.name;
    }
}

// The files of a copy, re-read byte for byte; the instance record's
// creation time, a clock reading, is left out.
file_io::TreeFiles copy_files(stdfs::path const& dir)
{
    auto files = file_io::read_tree(dir);
    if (auto it = files.find(std::string(TEMPLATE_INSTANCE_FILE_NAME)); it != files.end()) {
        // Parsed without exceptions: a record cut short comes back as no object, keeps its raw
        // bytes and so shows up as a difference instead of ending the test.
        auto record = json::parse(it->second, nullptr, false);
        if (record.is_object() && record.contains("created_at")) {
            record.erase("created_at");
            it->second = record.dump();
        }
    }
    return files;
}

// The two whole copies a commit may leave: the old one as laid out, and the
// new one as a commit without faults writes it.
file_io::TreeFiles const& whole_copy(bool new_one)
{
    // Built once, on first use, and kept as bytes after the temporary directories are gone. The
    // new copy is made as a new install but serves replacing ones too: both use the same instance
    // id and the artifact service here adds no files, so their trees agree but for the creation
    // time.
    static file_io::TreeFiles const copies[2] = {
        [] {
            file_io::ScopedTempDir tmp;
            lay_out_commit(CommitLayout { tmp.path() }, true);
            return copy_files(CommitLayout { tmp.path() }.target());
        }(),
        [] {
            file_io::ScopedTempDir tmp;
            CommitLayout const at { tmp.path() };
            lay_out_commit(at, false);
            CommitRun run;
            // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that
            // returns a value.
            EXPECT_TRUE(commit_enterprise_package(file_io::default_fs(), commit_of(at, {}), run.services(file_io::default_fs(), at)));
            return copy_files(at.target());
        }(),
    };
    return copies[new_one ? 1 : 0];
}

// "-", "old" or "new" when `dir` is absent or holds exactly that copy, else
// the first file that differs from the new copy.
std::string copy_state(stdfs::path const& dir)
{
    std::error_code ignored;
    if (!stdfs::exists(dir, ignored))
        return "-";
    auto const files = copy_files(dir);
    if (files == whole_copy(false))
        return "old";
    if (files == whole_copy(true))
        return "new";
    auto const& expected = whole_copy(true);
    // Names foreign to the new copy are reported first, then files missing or different. A
    // TEMPLATE.md that lost its bytes reads "torn (TEMPLATE.md holds 0 bytes)", which tells more
    // than the bare mismatch would.
    for (auto const& [name, bytes] : files)
        if (!expected.contains(name))
            return "torn (" + name + " not written)";
    for (auto const& [name, bytes] : expected)
        if (auto it = files.find(name); it == files.end() || it->second != bytes)
            return "torn (" + name + (it == files.end() ? " missing" : " holds " + std::to_string(it->second.size()) + " bytes") + ")";
    return "torn";
}

// After any fault and the next start's recovery: the target holds the old
// copy or the complete new one (none or the new one for a new install), each
// file re-read, the marker's proof names that tree, no journal remains, and
// a partial directory is left only as an orphan under its unique name.
std::string commit_invariant(stdfs::path const& top, bool existing)
{
    CommitLayout const at { top };
    std::string const which = copy_state(at.target());
    // The old copy is a valid outcome for a replacing install and an absent target for a new one;
    // a mixture of files is valid for neither.
    if (which != "new" && which != (existing ? "old" : "-"))
        return "target holds " + which;
    for (auto const& name : root_names(at)) {
        if (name == ".weekly.install-journal.json")
            return "journal left";
        // A backup may remain only when something was replaced, and then it must be the old copy
        // to the byte.
        if (name == ".weekly.R.backup" && (!existing || copy_state(backup_in(at)) != "old"))
            return "unexpected backup " + copy_state(backup_in(at));
    }
    if (existing && which == "new" && copy_state(backup_in(at)) != "old")
        return "the old copy is gone";
    auto const marker = read_maintenance_marker(file_io::default_fs(), at.marker());
    if (!marker)
        return "marker unreadable";
    if (marker->install_proof) {
        // The proof is written before the directories are swapped, so it may exist while the old
        // tree is still in place. The recovery has to tell the two apart by the tree it finds:
        // "settled" for the new copy, "active" for the old one or none.
        auto const phase = recover_proven_install(file_io::default_fs(), at.target(), *marker->install_proof);
        std::string const expected = which == "new" ? "settled" : "active";
        if (!phase || *phase != expected)
            return "proven phase " + error_of(phase) + (phase ? *phase : "") + " for " + which;
    } else if (which == "new") {
        // The other order is a failure: a new tree must not be in place before the marker can
        // prove it.
        return "new tree without a proof";
    }
    return "";
}

file_io::StepLoop commit_loop(bool existing)
{
    // `existing` is captured by value because the callbacks are run after this function has
    // returned. The result of the recovery is dropped, as the invariant judges what it left on
    // disk.
    return {
        .prepare = [existing](stdfs::path const& top) { lay_out_commit(CommitLayout { top }, existing); },
        .operation = [](file_io::Fs& fs, stdfs::path const& top) -> std::optional<std::string> {
            CommitLayout const at { top };
            CommitRun run;
            // The baseline is read past `fs`, so no fault of the loop can strike it; the faults
            // fall on the commit's own calls.
            auto const installed = commit_enterprise_package(fs, commit_of(at, baseline_of(at.target())), run.services(fs, at));
            return installed ? std::nullopt : std::optional(installed.error());
        },
        .recover = [](file_io::Fs& fs, stdfs::path const& top) { (void)recover_install_transaction(fs, CommitLayout { top }.target()); },
        .after_power_cut = {},
        .invariant = [existing](stdfs::path const& top) { return commit_invariant(top, existing); },
        .allowed_errors = { std::string(STAGE_FAILED), std::string(INSTALL_CONFLICT), std::string(MANIFEST_INVALID),
            std::string(MAINTENANCE_RECOVERY_REQUIRED), std::string(PATH_INVALID), std::string(AUTHORING_RECOVERY_REQUIRED) },
        // A success answered before the power went: the new copy is in
        // place, whole, the marker proves it and no journal makes the
        // inspection refuse the copy, before any recovery.
        .done = [](stdfs::path const& top) -> std::string {
            CommitLayout const at { top };
            if (auto const which = copy_state(at.target()); which != "new")
                return "target holds " + which;
            if (stdfs::exists(at.journal()))
                return std::string("the journal is back");
            auto const marker = read_maintenance_marker(file_io::default_fs(), at.marker());
            // The digest is taken from the tree now on disk, so a proof that survived beside a
            // different tree does not count.
            if (!marker || !marker->install_proof
                || marker->install_proof->staged_tree_digest != *installed_tree_digest(file_io::default_fs(), at.target()))
                return std::string("no proof of the new copy");
            return std::string();
        },
    };
}

void expect_one_whole_copy_after_any_fault(bool existing)
{
    // A failure is added per text and the loop goes on, so one run reports them together.
    for (auto const& text : file_io::run_step_loop(commit_loop(existing)))
        ADD_FAILURE() << text;
}

TEST(CommitEnterprisePackage, after_any_fault_a_new_install_leaves_no_copy_or_the_whole_new_one)
{
    expect_one_whole_copy_after_any_fault(false);
}

TEST(CommitEnterprisePackage, after_any_fault_a_replacing_install_leaves_the_old_copy_or_the_whole_new_one)
{
    expect_one_whole_copy_after_any_fault(true);
}

// A replacing install flushes the root six times; the next flush of the
// root covers three of them here: the marker write's own (needed where a
// phase is written alone); the journal's, before the old copy moves (a file
// system that keeps that move and loses the journal would strand the copy
// under its backup name: no seeded cut here keeps just that one); and the
// move's own, which the flush after the new copy's rename also makes good.
// A new install runs the same flushes but the move.
TEST(CommitEnterprisePackage, every_flush_of_a_replacing_install_is_needed)
{
    // The list is compared whole. An entry that vanishes means a cut now shows that flush to be
    // needed, and a new one means a flush the loop cannot justify. The numbers tell the three
    // apart, as their text is the same; a change to the commit's steps can shift them.
    EXPECT_EQ(file_io::unshown_flushes(commit_loop(true)),
        (std::vector<std::string> { "9: fsync ./templates", "11: fsync ./templates", "12: fsync ./templates" }));
}

} // namespace enterprise_commit_test
