// Kills the package driver at every crash point of export, snapshot copy and
// staging, then starts it again: the disk must hold the old or the new file,
// complete snapshots with readable descriptors, and no staged leftovers. An
// install recovery killed on its way is finished by the next one, and an
// install commit killed anywhere leaves one whole copy and a proof naming it.

#include "fs/crash_points.h"
#include "fs/scoped_temp_dir.h"
#include "fs/tree_check.h"
#include "runtime/child_process.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/package/package_build.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/install_recovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

namespace package_crash_test {

namespace stdfs = std::filesystem;
// A crash test lays out a temp directory, starts the driver below it with a crash point named,
// checks that it died by SIGKILL, and then reads the disk, before or after a second run without a
// crash point. The two programs share nothing but the tree below that root. The paths, ids,
// digests and file texts written here therefore have to match those in the driver, and a change on
// one side needs the same change on the other.
std::string const PACKAGE_DRIVER = PACKAGE_DRIVER_PATH;

// Waits for the child to end, so the caller sees the disk as the process left it. The crash point
// travels in the environment rather than in argv, which stays the same for a killed run and a
// normal one. A killed run is recognised by signal(), a finished one by code().
runtime::ExitStatus run_package_driver(std::string const& command, stdfs::path const& root, std::optional<std::string> crash_at)
{
    runtime::Command spec { .argv = { PACKAGE_DRIVER, command, root.string() } };
    spec.environment = runtime::environment_with({ { "ORVEX_TEST_CRASH_AT", crash_at.value_or("") } });
    auto child = runtime::Child::spawn(spec);
    EXPECT_TRUE(child);
    return *child->wait();
}

// Maps each path relative to dir to its whole content, so comparing two maps compares two trees
// byte for byte. Directories are not recorded, so an empty one goes unnoticed here. A missing dir
// makes the iterator throw, which fails the calling test.
std::map<std::string, std::string> files_below(stdfs::path const& dir)
{
    std::map<std::string, std::string> out;
    for (auto const& entry : stdfs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            out[stdfs::relative(entry.path(), dir).string()] = *file_io::default_fs().read_file(entry.path());
    return out;
}

// Names a crash point together with the pass at which it should kill: the name "x" with passes {
// 1, 3 } gives "x:1" and "x:3".
std::vector<std::string> passes_of(std::string_view name, std::vector<int> const& passes)
{
    std::vector<std::string> out;
    for (int pass : passes)
        out.push_back(std::string(name) + ":" + std::to_string(pass));
    return out;
}

TEST(PackageCrash, an_export_killed_at_any_point_leaves_the_old_or_the_new_file)
{
    // 300,000 bytes against the three of "old", so a file cut off part way through writing equals
    // neither text and is caught.
    std::string const fresh(300'000, 'n');
    for (auto const name : file_io::crash_points::PACKAGE_EXPORT) {
        file_io::ScopedTempDir tmp;
        stdfs::create_directories(tmp.path() / "work");
        stdfs::create_directories(tmp.path() / "chosen");
        file_io::put_file(tmp.path() / "work" / "package.zip", fresh);
        file_io::put_file(tmp.path() / "chosen" / "t.zip", "old");
        ASSERT_EQ(run_package_driver("export", tmp.path(), std::string(name)).signal(), SIGKILL) << name;
        // There is no "source" directory in this layout, so the restart only clears the work areas
        // and does not export again. The file read next is what the killed run left.
        ASSERT_EQ(run_package_driver("restart", tmp.path(), std::nullopt).code(), 0) << name;
        auto const text = *file_io::default_fs().read_file(tmp.path() / "chosen" / "t.zip");
        EXPECT_TRUE(text == "old" || text == fresh) << name << ": " << text.size() << " bytes";
    }
}

TEST(PackageCrash, a_snapshot_copy_killed_at_any_point_restarts_to_a_complete_copy)
{
    for (auto const name : file_io::crash_points::PACKAGE_SNAPSHOT) {
        // The driver copies twice in one process. Pass 2 can therefore hit a point during the
        // second copy, when a finished snapshot is already on disk.
        for (auto const& spec : passes_of(name, { 1, 2 })) {
            file_io::ScopedTempDir tmp;
            stdfs::create_directories(tmp.path() / "source" / "attachments");
            file_io::put_file(tmp.path() / "source" / "TEMPLATE.md", "# T\n");
            file_io::put_file(tmp.path() / "source" / "attachments" / "a.bin", std::string(100'000, 'a'));
            auto const killed = run_package_driver("snapshot", tmp.path(), spec);
            // The second pass of a point the first copy skips is not reached.
            if (killed.code() == 0)
                continue;
            ASSERT_EQ(killed.signal(), SIGKILL) << spec;
            // Since the source tree is there, this restart clears the work areas and then copies
            // once more. Both steps have to cope with whatever the kill left below data.
            ASSERT_EQ(run_package_driver("restart", tmp.path(), std::nullopt).code(), 0) << spec;
            auto const broker = tmp.path() / "data" / "template-package-broker";
            // The last directory is named by the package digest without its "sha256:" prefix. The
            // driver's made-up digest is 64 times 'a', so the same text is built here.
            EXPECT_EQ(files_below(broker / "snapshots" / "snap" / std::string(64, 'a')), files_below(tmp.path() / "source")) << spec;
            for (auto const& entry : stdfs::directory_iterator(broker / "managed")) {
                if (entry.path().extension() != ".json")
                    continue;
                // With exceptions turned off, a torn descriptor parses to a discarded value.
                // is_object() is then false, and the check fails with the file's name instead of
                // throwing.
                auto const descriptor = nlohmann::json::parse(*file_io::default_fs().read_file(entry.path()), nullptr, false);
                EXPECT_TRUE(descriptor.is_object() && descriptor["snapshot_id"] == "snap") << spec << " " << entry.path();
            }
        }
    }
}

TEST(PackageCrash, a_staging_killed_at_any_point_leaves_nothing_staged_after_the_restart)
{
    for (auto const name : file_io::crash_points::PACKAGE_STAGING) {
        file_io::ScopedTempDir tmp;
        stdfs::create_directories(tmp.path() / "template");
        file_io::put_file(tmp.path() / "template" / "TEMPLATE.md", "# T\n");
        package_services_double::Services doubles;
        // The archive is built here, outside the driver, so the only process that can be killed is
        // the one that stages it.
        ASSERT_TRUE(template_package_broker::build_v2_archive(file_io::default_fs(),
            { tmp.path() / "template", tmp.path() / "package.zip", tmp.path() / "work", 1, {}, {}, nullptr }, doubles.services()));
        ASSERT_EQ(run_package_driver("stage", tmp.path(), std::string(name)).signal(), SIGKILL) << name;
        // Exactly one entry must be there after the kill. Without this check the test would also
        // pass if the driver died before staging anything, and the restart would have nothing to
        // clear.
        EXPECT_EQ(file_io::sorted_names_in(tmp.path() / "cache" / "template-package-broker" / "staged").size(), 1u) << name;
        ASSERT_EQ(run_package_driver("restart", tmp.path(), std::nullopt).code(), 0) << name;
        // The restart is expected to remove the whole staged directory and not just its entries.
        EXPECT_FALSE(stdfs::exists(tmp.path() / "cache" / "template-package-broker" / "staged")) << name;
    }
}

TEST(PackageCrash, an_install_recovery_killed_at_any_point_is_finished_by_the_next)
{
    namespace tpb = template_package_broker;
    // One reference ties the three names together: backup, partial and journal entry all have to
    // speak of the same install for recovery to match them.
    std::string const ref = "install_" + std::string(32, 'c');
    for (auto const name : file_io::crash_points::INSTALL_RECOVERY) {
        file_io::ScopedTempDir tmp;
        stdfs::path const templates = tmp.path() / "templates";
        // This is an install stopped midway: the old copy sits under its backup name, the new one
        // is an incomplete partial without a TEMPLATE.md, and "weekly" itself does not exist. The
        // only right outcome is the old copy back in place.
        stdfs::create_directories(templates / tpb::install_backup_name("weekly", ref));
        stdfs::create_directories(templates / tpb::install_partial_name("weekly", ref) / "skills");
        file_io::put_file(templates / tpb::install_backup_name("weekly", ref) / "TEMPLATE.md", "old");
        file_io::put_file(templates / tpb::install_partial_name("weekly", ref) / "skills" / "SKILL.md", "new");
        file_io::put_file(templates / tpb::install_journal_name("weekly"),
            tpb::install_journal_text({ 1, "weekly", tpb::install_partial_name("weekly", ref), tpb::install_backup_name("weekly", ref), true }));
        ASSERT_EQ(run_package_driver("recover", tmp.path(), std::string(name)).signal(), SIGKILL) << name;
        // The second recovery starts from what the first one had done when it was killed, so each
        // of its steps must accept being already carried out.
        ASSERT_EQ(run_package_driver("recover", tmp.path(), std::nullopt).code(), 0) << name;
        EXPECT_EQ(files_below(templates), (std::map<std::string, std::string> { { "weekly/TEMPLATE.md", "old" } })) << name;
        // The file map above cannot show an empty directory left behind. Listing the names proves
        // that backup, partial and journal are all gone.
        EXPECT_EQ(file_io::default_fs().list_dir(templates).value(), std::vector<std::string> { "weekly" }) << name;
    }
}

// Must equal, byte for byte, the text the driver builds for its next save. The filler makes a
// partly written document differ from every whole generation.
std::string generation_text(int generation)
{
    return "generation " + std::to_string(generation) + "\n" + std::string(200'000, 'g');
}

// Killed anywhere in a save, the document holds one whole generation, the one
// before the kill is on disk (as the document or a ".template-sync-" file),
// and the saves after the restart go on from it.
TEST(PackageCrash, a_template_save_killed_at_any_point_leaves_a_whole_document_and_the_next_save_succeeds)
{
    for (auto const name : file_io::crash_points::TEMPLATE_COMMIT) {
        for (auto const& crash_at : passes_of(name, { 1, 3 })) {
            // The pass number doubles as a generation number: the document starts at generation 0,
            // so save n turns generation n-1 into n. For a spec ending in ":3" this gives 3, and
            // the document must then hold generation 2 or 3.
            int const pass = std::stoi(crash_at.substr(crash_at.rfind(':') + 1));
            file_io::ScopedTempDir tmp;
            auto const dir = tmp.path() / "t";
            stdfs::create_directories(dir);
            file_io::put_file(dir / "TEMPLATE.md", generation_text(0));
            ASSERT_EQ(run_package_driver("commit", tmp.path(), crash_at).signal(), SIGKILL) << crash_at;
            auto const files = files_below(dir);
            auto const text = files.at("TEMPLATE.md");
            EXPECT_TRUE(text == generation_text(pass - 1) || text == generation_text(pass)) << crash_at << ": " << text.substr(0, 20);
            bool before_kept = false;
            // Looks for the generation before the killed save under the document's own name or a
            // sync file's name. If the document already holds generation 3, a ".template-sync-"
            // file must hold generation 2. Only a file with the entire text counts.
            for (auto const& [file, content] : files)
                before_kept = before_kept || ((file == "TEMPLATE.md" || file.starts_with(".template-sync-")) && content == generation_text(pass - 1));
            EXPECT_TRUE(before_kept) << crash_at;
            // "generation " is 11 characters long, so the number starts at index 11, and stoi
            // stops at the line break after it.
            int const at = std::stoi(text.substr(11));
            ASSERT_EQ(run_package_driver("commit", tmp.path(), std::nullopt).code(), 0) << crash_at;
            // The driver makes three saves, each from the text it finds. A document left at
            // generation 2 ends at 5, and one left at 3 ends at 6.
            EXPECT_EQ(files_below(dir).at("TEMPLATE.md"), generation_text(at + 3)) << crash_at;
        }
    }
}

// A store with a source template and a saved copy of it.
void seed_saved_copies(stdfs::path const& templates)
{
    // Creates the parent directories first, so the seeds below can be listed in any order.
    auto put = [](stdfs::path const& path, std::string const& text) {
        stdfs::create_directories(path.parent_path());
        file_io::put_file(path, text);
    };
    put(templates / "source" / "TEMPLATE.md", "# Source\n");
    // The source depends on "crm" and the copy on nothing, so a merge has both a manifest and a
    // package file to bring over.
    put(templates / "source" / "template-dependencies.json", R"({"schema_version":1,"dependencies":[{"id":"crm"}]})");
    put(templates / "source" / "dependencies" / "crm" / "package.orvex-connector", std::string(100'000, 'p'));
    put(templates / "copy" / "TEMPLATE.md", "# Copy\n");
    put(templates / "copy" / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
    put(templates / "copy" / "attachments" / "a.txt", std::string(50'000, 'a'));
    // Only the copy has an instance record. The save-as test can thus tell that a new record was
    // added, and the merge test that the old one was replaced.
    put(templates / "copy" / "template-instance.json", R"({"template_instance_id":"tinst_old"})");
}

TEST(PackageCrash, a_save_as_killed_at_any_point_leaves_no_half_copy_and_every_template)
{
    for (auto const name : file_io::crash_points::SAVE_AS) {
        file_io::ScopedTempDir tmp;
        auto const templates = tmp.path() / "templates";
        seed_saved_copies(templates);
        auto const source = files_below(templates / "source");
        auto const old_copy = files_below(templates / "copy");
        // No restart follows here: source and old copy have to be intact straight after the kill,
        // without any recovery.
        ASSERT_EQ(run_package_driver("saveas", tmp.path(), std::string(name)).signal(), SIGKILL) << name;
        EXPECT_EQ(files_below(templates / "source"), source) << name;
        EXPECT_EQ(files_below(templates / "copy"), old_copy) << name;
        // The new copy is there whole ("copy-1") or only under its partial name.
        if (stdfs::exists(templates / "copy-1")) {
            auto saved = files_below(templates / "copy-1");
            // erase() returns 1 only if the record was there. The source has none, so it must be
            // taken out before the two trees can be equal.
            EXPECT_EQ(saved.erase("template-instance.json"), 1u) << name;
            EXPECT_EQ(saved, source) << name;
        }
    }
}

TEST(PackageCrash, a_merge_killed_at_any_point_leaves_the_old_or_the_new_copy_whole)
{
    for (auto const name : file_io::crash_points::DEPENDENCY_MERGE) {
        file_io::ScopedTempDir tmp;
        auto const templates = tmp.path() / "templates";
        seed_saved_copies(templates);
        auto const old_copy = files_below(templates / "copy");
        // The state is again judged without a restart. Reading the copy below throws if its
        // directory is missing, so the switch from old to new may not leave a moment at which
        // "copy" is absent.
        ASSERT_EQ(run_package_driver("merge", tmp.path(), std::string(name)).signal(), SIGKILL) << name;
        // The new copy: the old one's content with the source's dependencies
        // and a new instance record, every file re-read.
        auto merged = old_copy;
        // The new instance record's content is not known in advance. It is left out of the
        // expected tree and checked on its own.
        merged.erase("template-instance.json");
        merged["template-dependencies.json"] = files_below(templates / "source").at("template-dependencies.json");
        merged["dependencies/crm/package.orvex-connector"] = std::string(100'000, 'p');
        auto now = files_below(templates / "copy");
        // If the copy differs from the old one in anything, it must be the merged one entirely. A
        // mix of the two equals neither map and fails.
        if (now != old_copy) {
            // Has to stop the test when the record is missing, because at() on the next line would
            // throw.
            ASSERT_TRUE(now.contains("template-instance.json")) << name;
            EXPECT_NE(now.at("template-instance.json"), old_copy.at("template-instance.json")) << name;
            now.erase("template-instance.json");
            EXPECT_EQ(now, merged) << name;
        }
        EXPECT_TRUE(stdfs::exists(templates / "source" / "TEMPLATE.md")) << name;
    }
}

TEST(PackageCrash, a_prepare_killed_after_its_snapshot_copy_leaves_the_template_as_it_was)
{
    file_io::ScopedTempDir tmp;
    auto const templates = tmp.path() / "templates";
    seed_saved_copies(templates);
    // Taken before the kill, as the reference for the files. The list of names further down
    // catches extra entries next to the templates.
    auto const source = files_below(templates / "source");
    ASSERT_EQ(run_package_driver("prepare", tmp.path(), std::string(file_io::crash_points::EXECUTION_SNAPSHOT_COPIED)).signal(),
        SIGKILL);
    ASSERT_EQ(run_package_driver("restart", tmp.path(), std::nullopt).code(), 0);
    EXPECT_EQ(files_below(templates / "source"), source);
    EXPECT_EQ(file_io::default_fs().list_dir(templates).value(), (std::vector<std::string> { "copy", "source" }));
    // Both prepares ask for the snapshot id "snap". Removing data lets the second one begin
    // without the first one's remains, which shows that the template itself can still be served.
    stdfs::remove_all(tmp.path() / "data");
    EXPECT_EQ(run_package_driver("prepare", tmp.path(), std::nullopt).code(), 0);
}

// Lays out what the driver's install commands expect: the new tree in "verified", the marker, and
// an old copy at "weekly" when existing is true. It returns void because ASSERT_TRUE needs that; a
// failed assertion leaves only this function, not the calling test.
void lay_out_install(stdfs::path const& root, bool existing)
{
    namespace tpb = template_package_broker;
    // The two trees have the same file names and differ in two contents, so a copy mixed from both
    // matches neither. installed_which() spells out the same three files, and the two lists must
    // stay equal.
    auto put_tree = [](stdfs::path const& dir, std::string const& which) {
        stdfs::create_directories(dir / "skills");
        file_io::put_file(dir / "TEMPLATE.md", "# " + which + "\n");
        file_io::put_file(dir / "template-dependencies.json", R"({"dependencies":[],"schema_version":1})");
        file_io::put_file(dir / "skills" / "which", which);
    };
    put_tree(root / "verified", "new");
    stdfs::create_directories(root / "templates");
    if (existing)
        put_tree(root / "templates" / "weekly", "old");
    // The ids, the template name and the operation are the ones the driver uses for its install
    // guard: "maint_1", "weekly", "tinst_g" and "install".
    tpb::NativeMaintenanceMarker marker { 1, "maint_1", "weekly", "tinst_g", "install", "user", "company", "active", std::nullopt,
        std::nullopt };
    ASSERT_TRUE(tpb::write_maintenance_marker(file_io::default_fs(), root / "templates" / ".weekly.maintenance.json", marker, true));
}

// "-", "old" or "new" when the copy holds exactly that tree, every file
// re-read (the new one with the commit's two records), else what differs.
std::string installed_which(stdfs::path const& dir)
{
    // The error_code overload does not throw; a path that cannot be examined counts as absent.
    std::error_code ignored;
    if (!stdfs::exists(dir, ignored))
        return "-";
    auto const tree_of = [](std::string const& which) {
        return file_io::TreeFiles { { "TEMPLATE.md", "# " + which + "\n" },
            { "template-dependencies.json", R"({"dependencies":[],"schema_version":1})" }, { "skills/which", which } };
    };
    auto files = file_io::read_tree(dir);
    // Compared before any record is taken out, so an old copy that has gained one of the commit's
    // records does not pass as "old".
    if (files == tree_of("old"))
        return "old";
    // Both records must be present and parse as JSON. Their values are not compared; once removed,
    // the rest must equal the new tree exactly.
    for (char const* record : { "template-local-metadata.json", "template-instance.json" }) {
        auto const found = files.find(record);
        if (found == files.end() || nlohmann::json::parse(found->second, nullptr, false).is_discarded())
            return std::string("torn (") + record + ")";
        files.erase(found);
    }
    if (files == tree_of("new"))
        return "new";
    // Reached only when the tree is neither old nor new. A wrong or absent expected file is named
    // first; if there is none, the difference must be files that do not belong there.
    if (auto wrong = file_io::tree_mismatch(tree_of("new"), dir); !wrong.empty())
        return "torn (" + wrong + ")";
    return "torn (files the copy never had)";
}

// What the root holds after the restart, or what is wrong with it.
std::string install_state(stdfs::path const& root, bool existing)
{
    namespace tpb = template_package_broker;
    // An empty result means that all is well, so the caller compares with "" and a failure prints
    // the reason.
    auto const templates = root / "templates";
    std::string const which = installed_which(templates / "weekly");
    std::set<std::string> backups;
    // Leftover partials are accepted, as they are not taken for a copy. A journal is not, since
    // recovery should have finished with it, and neither is a name outside the known patterns.
    for (auto const& name : file_io::sorted_names_in(templates)) {
        if (name == tpb::install_journal_name("weekly"))
            return "journal left";
        if (name.ends_with(".backup"))
            backups.insert(installed_which(templates / name));
        else if (name != "weekly" && name != ".weekly.maintenance.json" && !(name.starts_with(".weekly.install_") && name.ends_with(".partial"))
            && !(name.starts_with(".write_") && name.ends_with(".partial")))
            return "unexpected " + name;
    }
    // The target is either the new copy or what was there before the install: "old" when
    // replacing, nothing when new.
    if (which != "new" && which != (existing ? "old" : "-"))
        return "target holds " + which;
    // When the new copy has taken the old one's place, the old content must survive whole under a
    // backup name.
    if (existing && which == "new" && !backups.contains("old"))
        return "the old copy is gone";
    // Whole backups of either kind are fine; installing a second time may set aside a copy that is
    // already new. Anything still in the set is torn or absent, and the first such result is
    // reported.
    backups.erase("old");
    backups.erase("new");
    if (!backups.empty())
        return "a backup holds " + *backups.begin();
    auto const marker = tpb::read_maintenance_marker(file_io::default_fs(), templates / ".weekly.maintenance.json");
    if (!marker)
        return "marker unreadable";
    // A proof may be missing only if the new tree never got into place.
    if (!marker->install_proof)
        return which == "new" ? "new tree without a proof" : "";
    // The proof must agree with the tree found on disk: "settled" goes with the new copy, "active"
    // with the old one or none. A proof answering "settled" while the old copy is in place gives
    // "proven settled for old".
    auto const phase = tpb::recover_proven_install(file_io::default_fs(), templates / "weekly", *marker->install_proof);
    if (!phase)
        return "proven recovery failed: " + phase.error();
    return *phase == (which == "new" ? "settled" : "active") ? "" : "proven " + *phase + " for " + which;
}

TEST(PackageCrash, an_install_commit_killed_at_any_point_restarts_to_one_whole_copy)
{
    // Counts the runs that were really killed, so that skipped runs cannot hide a crash point that
    // is no longer reached. Each point has four runs, and the one that only a replacement passes
    // loses its two new installs: five points would give 4 * 5 - 2 = 18.
    int killed_runs = 0;
    for (auto const name : file_io::crash_points::INSTALL_COMMIT) {
        for (bool existing : { false, true }) {
            for (bool install_again : { false, true }) {
                std::string const what = std::string(name) + (existing ? " replacing" : " new") + (install_again ? " then installed" : "");
                file_io::ScopedTempDir tmp;
                lay_out_install(tmp.path(), existing);
                auto const killed = run_package_driver("install-commit", tmp.path(), std::string(name));
                // A new install never moves an old copy.
                if (killed.code() == 0)
                    continue;
                ASSERT_EQ(killed.signal(), SIGKILL) << what;
                ++killed_runs;
                ASSERT_EQ(run_package_driver("recover", tmp.path(), std::nullopt).code(), 0) << what;
                // Recovery alone may end with either copy. An install after it must succeed from
                // both states and end with the new one.
                if (install_again) {
                    ASSERT_EQ(run_package_driver("install-commit", tmp.path(), std::nullopt).code(), 0) << what;
                    EXPECT_EQ(installed_which(tmp.path() / "templates" / "weekly"), "new") << what;
                }
                EXPECT_EQ(install_state(tmp.path(), existing), "") << what;
            }
        }
    }
    // Every point but the old copy's move is passed by a new install too.
    EXPECT_EQ(killed_runs, 2 * (2 * static_cast<int>(file_io::crash_points::INSTALL_COMMIT.size()) - 1));
}

TEST(PackageCrash, an_install_killed_before_it_settles_is_proven_settled_after_the_restart)
{
    namespace tpb = template_package_broker;
    for (bool existing : { false, true }) {
        file_io::ScopedTempDir tmp;
        lay_out_install(tmp.path(), existing);
        // The copy being replaced gets the same instance id as the marker and the driver's guard.
        if (existing)
            file_io::put_file(tmp.path() / "templates" / "weekly" / "template-instance.json", R"({"template_instance_id":"tinst_g"})");
        package_services_double::Services doubles;
        auto const built = tpb::build_v2_archive(file_io::default_fs(),
            { tmp.path() / "verified", tmp.path() / "package.zip", tmp.path() / "work", 1, {}, {}, nullptr }, doubles.services());
        ASSERT_TRUE(built) << built.error();
        // The driver cannot know the digests of an archive built here, so they are handed over in
        // a file, package digest first, with one space between them.
        file_io::put_file(tmp.path() / "digests", built->package_digest + " " + built->dependency_manifest_digest);
        ASSERT_EQ(run_package_driver("install", tmp.path(), std::string(file_io::crash_points::INSTALL_BEFORE_SETTLED)).signal(), SIGKILL);
        ASSERT_EQ(run_package_driver("recover", tmp.path(), std::nullopt).code(), 0);
        auto const marker = tpb::read_maintenance_marker(file_io::default_fs(), tmp.path() / "templates" / ".weekly.maintenance.json");
        ASSERT_TRUE(marker && marker->install_proof);
        // The marker's phase is still the one from before the kill. That the install is complete
        // has to come from the proof, which is checked below against the tree.
        EXPECT_EQ(marker->phase, "mutating");
        auto const markdown = file_io::default_fs().read_file(tmp.path() / "templates" / "weekly" / "TEMPLATE.md");
        EXPECT_EQ(markdown.value_or("?"), "# new\n");
        EXPECT_EQ(tpb::recover_proven_install(file_io::default_fs(), tmp.path() / "templates" / "weekly", *marker->install_proof),
            tpb::Result<std::string>("settled"));
        // Backups are not looked at here; only partials and the journal would mean an unfinished
        // install.
        for (auto const& name : file_io::sorted_names_in(tmp.path() / "templates"))
            EXPECT_FALSE(name.ends_with(".partial") || name.ends_with("install-journal.json")) << name;
    }
}

TEST(PackageCrash, without_a_crash_point_named_each_operation_runs_to_the_end)
{
    // "chosen" is not created in this layout, so the export also has to make the target's
    // directory.
    file_io::ScopedTempDir tmp;
    stdfs::create_directories(tmp.path() / "work");
    file_io::put_file(tmp.path() / "work" / "package.zip", "zip");
    EXPECT_EQ(run_package_driver("export", tmp.path(), std::nullopt).code(), 0);
    EXPECT_EQ(*file_io::default_fs().read_file(tmp.path() / "chosen" / "t.zip"), "zip");
}

} // namespace package_crash_test
