/*
 * Drives recovery over real directory trees and compares the outcome with a short text describing
 * what is left. Each tree holds its own label, so the text shows which tree ended up under which
 * name as well as whether something is there. Layout derives the paths from one root and one
 * reference, put_tree and put_journal set up an interrupted install, and state_of reads the
 * result. Tables cover the decisions, while FaultFs and the step loop cover changes and failures
 * in the middle of a rollback.
 */
#include "template_package_broker/recovery/install_recovery.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "fs/step_loop.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/result_text_for_test.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace install_recovery_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using file_io::put_file;

// Shared by the helpers below, so the trees they create match the names written in the journal.
std::string const REF = "install_" + std::string(32, 'a');

// Paths are computed from the root on each call, using the production name functions, so the tests
// follow any change in the naming.
struct Layout {
    stdfs::path root;
    stdfs::path target() const { return root / "weekly"; }
    stdfs::path backup() const { return root / install_backup_name("weekly", REF); }
    stdfs::path partial() const { return root / install_partial_name("weekly", REF); }
    stdfs::path journal() const { return root / install_journal_name("weekly"); }
};

// The label goes into both files, so two trees with different labels differ in content and
// therefore in digest, while the same label gives the same tree anywhere.
void put_tree(stdfs::path const& dir, std::string const& which)
{
    stdfs::create_directories(dir / "skills");
    put_file(dir / "TEMPLATE.md", "# " + which + "\n");
    put_file(dir / "skills" / "which", which);
}

void put_journal(Layout const& at, bool replacing)
{
    put_file(at.journal(), install_journal_text({ 1, "weekly", install_partial_name("weekly", REF), install_backup_name("weekly", REF), replacing }));
}

// "-" means nothing is there; "?" means something exists but its label cannot be read, so a
// damaged tree is not mistaken for a missing one.
std::string which_at(stdfs::path const& dir)
{
    std::error_code ignored;
    if (!stdfs::exists(dir, ignored))
        return "-";
    return file_io::default_fs().read_file(dir / "skills" / "which").value_or("?");
}

// "T=<tree at the target> B=<…> P=<…> J=<journal there>".
std::string state_of(Layout const& at)
{
    // The error is dropped on purpose: a failed look counts as absent. exists follows links, so a
    // journal that is a link to a real file still shows as J=1.
    std::error_code ignored;
    return "T=" + which_at(at.target()) + " B=" + which_at(at.backup()) + " P=" + which_at(at.partial())
        + " J=" + (stdfs::exists(at.journal(), ignored) ? "1" : "0");
}

TEST(RecoverInstallTransaction, decides_by_target_backup_and_the_replacing_flag)
{
    // In the second row the target is missing and the other two exist: the backup "old" is renamed
    // to the target, the partial "new" is removed and the journal goes, giving "T=old B=- P=-
    // J=0". With a target present the backup stays, hence "B=old" in the fifth row. Rows that end
    // in a conflict keep J=1 and every tree they started with.
    struct Case {
        bool target, replacing, backup, partial;
        char const* code; // null for success
        char const* after;
    } const cases[] = {
        { false, true, true, false, nullptr, "T=old B=- P=- J=0" },
        { false, true, true, true, nullptr, "T=old B=- P=- J=0" },
        { false, true, false, false, "template.package.install_conflict", "T=- B=- P=- J=1" },
        { false, true, false, true, "template.package.install_conflict", "T=- B=- P=new J=1" },
        { true, true, true, false, nullptr, "T=target B=old P=- J=0" },
        { true, true, true, true, nullptr, "T=target B=old P=- J=0" },
        { true, true, false, true, nullptr, "T=target B=- P=- J=0" },
        { true, true, false, false, nullptr, "T=target B=- P=- J=0" },
        { true, false, true, true, "template.package.install_conflict", "T=target B=old P=new J=1" },
        { false, false, true, false, "template.package.install_conflict", "T=- B=old P=- J=1" },
        { true, false, false, true, nullptr, "T=target B=- P=- J=0" },
        { false, false, false, true, nullptr, "T=- B=- P=- J=0" },
        { false, false, false, false, nullptr, "T=- B=- P=- J=0" },
    };
    for (auto const& c : cases) {
        file_io::ScopedTempDir tmp;
        Layout const at { tmp.path() };
        if (c.target)
            put_tree(at.target(), "target");
        if (c.backup)
            put_tree(at.backup(), "old");
        if (c.partial)
            put_tree(at.partial(), "new");
        put_journal(at, c.replacing);
        // The row's flags are printed as 1 or 0, so a failure names the combination that caused
        // it.
        std::string const label = "T=" + std::to_string(c.target) + " R=" + std::to_string(c.replacing)
            + " B=" + std::to_string(c.backup) + " P=" + std::to_string(c.partial);
        auto const result = recover_install_transaction(file_io::default_fs(), at.target());
        if (c.code)
            EXPECT_EQ(error_of(result), c.code) << label;
        else
            EXPECT_TRUE(result.has_value()) << label << ": " << error_of(result);
        EXPECT_EQ(state_of(at), c.after) << label;
    }
}

// The leftover names match an install exactly, yet without a journal nothing proves they may be
// moved or deleted.
TEST(RecoverInstallTransaction, without_a_journal_touches_nothing)
{
    file_io::ScopedTempDir tmp;
    Layout const at { tmp.path() };
    put_tree(at.backup(), "old");
    put_tree(at.partial(), "new");
    EXPECT_TRUE(recover_install_transaction(file_io::default_fs(), at.target()).has_value());
    EXPECT_EQ(state_of(at), "T=- B=old P=new J=0");
}

TEST(RecoverInstallTransaction, refuses_a_journal_it_cannot_trust_and_keeps_it)
{
    // The link row uses a relative link to a journal that is valid, so the link alone is at fault.
    // The mismatched row pairs a partial of REF with a backup of "install_b", and the last row is
    // consistent in itself but written for "daily".
    struct Case {
        char const* what;
        std::function<void(Layout const&)> make;
    } const cases[] = {
        { "4,097 bytes", [](Layout const& at) { put_file(at.journal(), std::string(4'097, ' ')); } },
        { "a link", [](Layout const& at) { put_journal(at, true); stdfs::rename(at.journal(), at.root / "real.json"); stdfs::create_symlink("real.json", at.journal()); } },
        { "a directory", [](Layout const& at) { stdfs::create_directory(at.journal()); } },
        { "not JSON", [](Layout const& at) { put_file(at.journal(), "{"); } },
        { "mismatched refs", [](Layout const& at) {
              put_file(at.journal(), install_journal_text({ 1, "weekly", install_partial_name("weekly", REF), install_backup_name("weekly", "install_b"), true }));
          } },
        { "another target", [](Layout const& at) {
              put_file(at.journal(), install_journal_text({ 1, "daily", install_partial_name("daily", REF), install_backup_name("daily", REF), true }));
          } },
    };
    for (auto const& c : cases) {
        file_io::ScopedTempDir tmp;
        Layout const at { tmp.path() };
        put_tree(at.backup(), "old");
        put_tree(at.partial(), "new");
        c.make(at);
        EXPECT_EQ(error_of(recover_install_transaction(file_io::default_fs(), at.target())), INSTALL_CONFLICT) << c.what;
        // The target is missing and a backup is at hand, so a trusted journal would have led to a
        // rollback here; the unchanged state shows that the refusal came before any rename or
        // removal.
        EXPECT_EQ(state_of(at), "T=- B=old P=new J=1") << c.what;
    }
}

TEST(RecoverInstallTransaction, a_directory_appearing_before_the_rollback_is_never_replaced)
{
    auto prepare = [](Layout const& at) {
        put_tree(at.backup(), "old");
        put_journal(at, true);
    };
    // A first run without interference finds where the rename happens. find gives an index from 0
    // and steps count from 1, so a rename at index 4 is step 5.
    std::size_t rename_step = 0;
    {
        file_io::ScopedTempDir tmp;
        Layout const at { tmp.path() };
        prepare(at);
        file_io::FaultFs fs(file_io::default_fs());
        ASSERT_TRUE(recover_install_transaction(fs, at.target()).has_value());
        auto const names = fs.step_names();
        rename_step = static_cast<std::size_t>(std::ranges::find(names, "renameat2") - names.begin()) + 1;
        // If no rename was recorded, find returns the end and the value is one more than the
        // number of steps, which fails here.
        ASSERT_LE(rename_step, names.size());
    }
    // The second run starts from the same layout, so its steps come in the same order and the
    // number found above still fits.
    file_io::ScopedTempDir tmp;
    Layout const at { tmp.path() };
    prepare(at);
    file_io::FaultFs fs(file_io::default_fs());
    // The tree appears after the step just before the rename, once recovery has already found the
    // target missing.
    fs.after_step(rename_step - 1, [&] { put_tree(at.target(), "someone"); });
    // Had the target been seen by the probe, recovery would have succeeded and dropped the
    // journal. The conflict shows that the rename itself refused to replace the new tree, and the
    // backup and journal remain for another attempt.
    EXPECT_EQ(error_of(recover_install_transaction(fs, at.target())), INSTALL_CONFLICT);
    EXPECT_EQ(state_of(at), "T=someone B=old P=- J=1");
}

// One scenario for both tests below: a replacing install that stopped with the old tree in the
// backup and nothing at the target.
file_io::StepLoop rollback_loop()
{
    return {
        .prepare = [](stdfs::path const& root) {
            Layout const at { root };
            // No partial directory: the simulated power cut cannot bring back
            // files of a directory whose removal was already made durable.
            // The partial's removal is killed for real in the crash tests.
            put_tree(at.backup(), "old");
            put_journal(at, true);
        },
        .operation = [](file_io::Fs& fs, stdfs::path const& root) -> std::optional<std::string> {
            // The step loop expects an error text or nothing, so a Result is turned into an empty
            // optional on success.
            auto result = recover_install_transaction(fs, Layout { root }.target());
            return result ? std::nullopt : std::optional(result.error());
        },
        .recover = [](file_io::Fs& fs, stdfs::path const& root) { (void)recover_install_transaction(fs, Layout { root }.target()); },
        .invariant = [](stdfs::path const& root) {
            // An empty string means the state is as wanted; otherwise the state itself is the
            // failure text. Only the complete rollback passes, with the old tree back and the
            // journal gone.
            std::string const state = state_of(Layout { root });
            return state == "T=old B=- P=- J=0" ? std::string() : state;
        },
        .allowed_errors = { std::string(INSTALL_CONFLICT), std::string(STAGE_FAILED) },
        .done = [](stdfs::path const& root) {
            std::string const state = state_of(Layout { root });
            return state == "T=old B=- P=- J=0" ? std::string() : state;
        },
    };
}

TEST(RecoverInstallTransaction, every_fault_of_a_rollback_is_finished_by_the_next_start)
{
    // Every broken case is reported separately, so one run lists them all instead of stopping at
    // the first.
    auto const broken = file_io::run_step_loop(rollback_loop());
    for (auto const& text : broken)
        ADD_FAILURE() << text;
}

TEST(RecoverInstallTransaction, every_flush_of_a_rollback_is_needed)
{
    // Comparing with an empty list makes a failure print the flushes concerned.
    EXPECT_EQ(file_io::unshown_flushes(rollback_loop()), std::vector<std::string> {});
}

TEST(RecoverProvenInstall, names_the_phase_by_the_tree_left_at_the_target)
{
    file_io::ScopedTempDir tmp;
    put_tree(tmp.path() / "old", "old");
    put_tree(tmp.path() / "new", "new");
    // The digests come from trees in another directory than the one examined later, so the rows
    // also rely on a digest that does not depend on where the tree lies.
    std::string const old_digest = installed_tree_digest(file_io::default_fs(), tmp.path() / "old").value();
    std::string const new_digest = installed_tree_digest(file_io::default_fs(), tmp.path() / "new").value();
    std::string const other = "sha256:" + std::string(64, '0');
    // In "the same package again" both digests fit and "settled" wins. substr(7) cuts off
    // "sha256:" and leaves 64 bare digits. In the last row the staged tree is in place, so the
    // answer would be "settled" if the proof's form were not checked first.
    struct Case {
        char const* what;
        char const* at_target; // null: nothing there
        std::optional<std::string> previous;
        std::string staged;
        char const* answer;
    } const cases[] = {
        { "the staged tree", "new", old_digest, new_digest, "settled" },
        { "the previous tree", "old", old_digest, new_digest, "active" },
        { "the same package again", "old", old_digest, old_digest, "settled" },
        { "a new install that never landed", nullptr, std::nullopt, new_digest, "active" },
        { "a replaced copy gone", nullptr, old_digest, new_digest, "template.package.maintenance_recovery_required" },
        { "a tree changed by someone else", "old", other, new_digest, "template.package.maintenance_recovery_required" },
        { "a malformed staged digest", "new", old_digest, new_digest.substr(7), "template.package.maintenance_recovery_required" },
        { "a malformed previous digest", "new", "sha256:" + std::string(64, 'A'), new_digest, "template.package.maintenance_recovery_required" },
    };
    for (auto const& c : cases) {
        // No journal is written, so the recovery inside returns at once and the answer rests on
        // the digests and on whether a target exists.
        file_io::ScopedTempDir root;
        stdfs::path const target = root.path() / "weekly";
        if (c.at_target)
            put_tree(target, c.at_target);
        auto const phase = recover_proven_install(file_io::default_fs(), target, { c.previous, c.staged });
        // A phase and an error code are folded into one string, which lets one column hold either.
        EXPECT_EQ(phase.value_or(error_of(phase)), c.answer) << c.what;
    }
}

TEST(RecoverProvenInstall, rolls_the_interrupted_swap_back_before_it_looks)
{
    file_io::ScopedTempDir tmp;
    Layout const at { tmp.path() };
    put_tree(at.backup(), "old");
    put_tree(at.partial(), "new");
    put_journal(at, true);
    // Both digests must be taken before recovery, which renames the backup away and removes the
    // partial.
    std::string const old_digest = installed_tree_digest(file_io::default_fs(), at.backup()).value();
    std::string const new_digest = installed_tree_digest(file_io::default_fs(), at.partial()).value();
    // Looking before the rollback would find no target and, with a previous digest in the proof,
    // end in an error instead of "active".
    EXPECT_EQ(recover_proven_install(file_io::default_fs(), at.target(), { old_digest, new_digest }).value_or(""), "active");
    EXPECT_EQ(state_of(at), "T=old B=- P=- J=0");
}

} // namespace install_recovery_test
