// Kills the import driver at every crash point of a begin and of a commit,
// then does in this process what the next start's calls do: a directory
// under its final name always holds all four records, a verifying baseline
// and the content re-read byte for byte, a retry finishes or refuses as the journal's crash table says,
// cancel, acknowledge and list keep working, and no ordinal repeats. Two
// processes committing one operation at once commit it once.

#include "fs/crash_points.h"
#include "fs/scoped_temp_dir.h"
#include "fs/tree_check.h"
#include "runtime/child_process.h"
#include "template_package_broker/import/import_baseline.h"
#include "template_package_broker/import/import_operations.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <set>
#include <string>

namespace import_crash_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::import_transaction;

std::string const IMPORT_DRIVER = IMPORT_DRIVER_PATH;
std::string const KEY = R"(["user-1","company-1"])";
// One fixed time for each commit made through retry, so that two imports of the same title fall
// into the same second and have to differ by ordinal.
constexpr std::uint64_t AT = 1'700'000'000'000;

// Returns just how the driver ended; what it did is read from the tree under root afterwards.
runtime::ExitStatus run_import_driver(std::string const& command, stdfs::path const& root, std::string const& crash_at)
{
    runtime::Command spec { .argv = { IMPORT_DRIVER, command, root.string() } };
    spec.environment = runtime::environment_with({ { "ORVEX_TEST_CRASH_AT", crash_at } });
    auto child = runtime::Child::spawn(spec);
    EXPECT_TRUE(child);
    return *child->wait();
}

// Every crash point of the step, the record replacement's at each of the
// step's first passes through it.
std::vector<std::string> kill_points(std::span<std::string_view const> own, int persist_passes)
{
    // The step's own points go in by bare name; the journal's get a pass number. With
    // persist_passes 2, each journal name yields "name:1" and "name:2".
    std::vector<std::string> out(own.begin(), own.end());
    for (auto const name : file_io::crash_points::JOURNAL_PERSIST)
        for (int pass = 1; pass <= persist_passes; ++pass)
            out.push_back(std::string(name) + ":" + std::to_string(pass));
    return out;
}

// The check handed to commit_import. It reports success each time, so a retry is not turned down
// on its account.
Result<void> still_current() { return {}; }

// A fresh import setting: the picked file, the content to be installed and an empty templates
// directory. tmp must stay declared before templates, whose path is built from it.
struct ImportTree {
    file_io::ScopedTempDir tmp;
    stdfs::path templates = tmp.path() / "templates";
    file_io::Fs& fs = file_io::default_fs();

    ImportTree()
    {
        stdfs::create_directories(templates);
        stdfs::create_directories(tmp.path() / "content" / "attachments");
        // Filler bytes and not a real archive: the tests hand this file to begin_import, while
        // commit_import is given the content directory separately.
        file_io::put_file(tmp.path() / "picked.zip", std::string(200'000, 'z'));
        file_io::put_file(tmp.path() / "content" / "TEMPLATE.md", "---\ntitle: Weekly\n---\n# Weekly\n");
        file_io::put_file(tmp.path() / "content" / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
        file_io::put_file(tmp.path() / "content" / "attachments" / "a.txt", std::string(100'000, 'a'));
    }

    std::vector<std::string> operations() const
    {
        std::vector<std::string> ids;
        // A begin killed early may not have created the directory yet; that counts as no
        // operations, where iterating over it would throw.
        if (stdfs::exists(templates / ".imports"))
            for (auto const& entry : stdfs::directory_iterator(templates / ".imports"))
                if (is_operation_id(entry.path().filename().string()))
                    ids.push_back(entry.path().filename().string());
        return ids;
    }

    // What the commit pipeline does first: a receipt of a commit that
    // happened, else the archive's path, its digest recorded when a crash
    // came before it was.
    Result<ImportReceipt> retry(std::string const& id)
    {
        // Asked first, so that a repeated call hands back the receipt of the earlier commit and
        // does not commit again. TRY passes an error straight on to the caller.
        if (auto const done = TRY(completed_receipt(fs, templates, id, KEY)))
            return *done;
        // Called for its effect and its errors; the path itself is not needed, since the content
        // is already unpacked here.
        TRY(source_path(fs, templates, id, KEY));
        return commit_import(fs, templates, id, KEY, tmp.path() / "content", "Weekly", AT, still_current);
    }

    // Checks each template under a final name; with none there it passes, so it can be called
    // before as well as after recovery.
    void expect_whole_templates(std::string const& at)
    {
        for (auto const& entry : stdfs::directory_iterator(templates)) {
            auto const name = entry.path().filename().string();
            // Names starting with a dot, such as .imports, are the import's own working area and
            // need not be whole.
            if (name.starts_with("."))
                continue;
            for (char const* record : { "template-instance.json", "template-import-source.json", ".template-import-baseline.json",
                     "template-import-receipt.json" })
                EXPECT_TRUE(stdfs::is_regular_file(entry.path() / record)) << at << ": " << name << " " << record;
            // The stored receipt supplies the instance id and the digest that the baseline is then
            // verified against, so it has to be readable first.
            auto const stored = read_import_receipt(*fs.read_file(entry.path() / "template-import-receipt.json"));
            ASSERT_TRUE(stored) << at;
            EXPECT_TRUE(import_baseline::verify_baseline(fs, entry.path(), stored->template_instance_id, stored->baseline_digest))
                << at << ": " << name;
            // Compares with the source content directly, which catches a damaged file even if the
            // baseline was computed from the damaged copy.
            EXPECT_EQ(file_io::tree_mismatch(file_io::read_tree(tmp.path() / "content"), entry.path()), "") << at << ": " << name;
        }
    }
};

TEST(ImportCrash, a_begin_killed_at_any_point_leaves_an_operation_that_commits_or_refuses_and_cancels)
{
    // Each kill gets its own tree, and every operation found in it must end in one of three ways:
    // no first record and nothing to serve, a commit that can be acknowledged, or a refusal that
    // can be cancelled.
    for (auto const& point : kill_points(file_io::crash_points::IMPORT_BEGIN, 2)) {
        ImportTree tree;
        auto const killed = run_import_driver("begin", tree.tmp.path(), point);
        // A second pass of the record replacement that this begin never makes.
        if (killed.code() == 0)
            continue;
        ASSERT_EQ(killed.signal(), SIGKILL) << point;
        auto const ids = tree.operations();
        // One begin can leave one operation at most; none is right when the kill came before its
        // directory existed.
        ASSERT_LE(ids.size(), 1u) << point;
        // Taken before any retry, so it shows the state the kill left behind and not what recovery
        // made of it.
        auto const listed = list_operations_page(tree.fs, tree.templates, KEY, std::nullopt);
        ASSERT_TRUE(listed) << point << ": " << listed.error();
        for (auto const& id : ids) {
            auto const committed = tree.retry(id);
            // Killed before its first record was in place: nothing to serve,
            // and the listing passes over it.
            if (!stdfs::exists(tree.templates / ".imports" / id / "operation.json")) {
                EXPECT_EQ(committed.error(), IMPORT_RECOVERY_REQUIRED) << point;
                EXPECT_TRUE(listed->operations.empty()) << point;
                continue;
            }
            if (committed) {
                tree.expect_whole_templates(point);
                EXPECT_EQ(get_operation(tree.fs, tree.templates, id, KEY)->state, "committed") << point;
                EXPECT_TRUE(acknowledge_import(tree.fs, tree.templates, id, KEY)) << point;
                continue;
            }
            // A refusal is accepted for these reasons alone; any other error means the kill left a
            // state that recovery does not understand.
            EXPECT_TRUE(committed.error() == IMPORT_RECOVERY_REQUIRED || committed.error() == "template.package.file_too_large"
                || committed.error() == SYMLINK_FORBIDDEN)
                << point << ": " << committed.error();
            // A refused operation must not be stuck: cancelling has to work on whatever the kill
            // left.
            auto const cancelled = cancel_import(tree.fs, tree.templates, id, KEY);
            ASSERT_TRUE(cancelled) << point << ": " << cancelled.error();
            EXPECT_EQ(cancelled->state, "cancelled") << point;
            // Acknowledging belongs to a finished commit, so it must be refused once the operation
            // is cancelled.
            EXPECT_EQ(acknowledge_import(tree.fs, tree.templates, id, KEY).error(), IMPORT_RECOVERY_REQUIRED) << point;
        }
    }
}

TEST(ImportCrash, a_commit_killed_at_any_point_is_finished_by_a_retry_and_no_ordinal_repeats)
{
    // The begin runs undisturbed in this process and just the commit is killed. Up to four journal
    // replacements are tried; passes that the commit does not reach exit with 0 and are skipped
    // below.
    for (auto const& point : kill_points(file_io::crash_points::IMPORT_COMMIT, 4)) {
        ImportTree tree;
        auto const first = begin_import(tree.fs, tree.templates, KEY, tree.tmp.path() / "picked.zip", 5);
        ASSERT_TRUE(first) << first.error();
        auto const killed = run_import_driver("commit", tree.tmp.path(), point);
        if (killed.code() == 0)
            continue;
        ASSERT_EQ(killed.signal(), SIGKILL) << point;
        // Before any recovery call: the kill may have left no template at all, but one that has
        // its final name must already be complete.
        tree.expect_whole_templates(point);

        auto const listed = list_operations_page(tree.fs, tree.templates, KEY, std::nullopt);
        ASSERT_TRUE(listed) << point << ": " << listed.error();
        EXPECT_EQ(listed->operations.size(), 1u) << point;
        auto const receipt = tree.retry(first->operation_id);
        ASSERT_TRUE(receipt) << point << ": " << receipt.error();
        tree.expect_whole_templates(point);
        // The second retry takes the path of an already finished commit and must answer with the
        // same receipt; comparing the serialized bytes covers all of its fields at once.
        auto const again = tree.retry(first->operation_id);
        ASSERT_TRUE(again) << point << ": " << again.error();
        EXPECT_EQ(*receipt_bytes(*again), *receipt_bytes(*receipt)) << point;
        // Cancelling too late does not undo anything: the answer is the state "committed".
        EXPECT_EQ(cancel_import(tree.fs, tree.templates, first->operation_id, KEY)->state, "committed") << point;
        auto const acknowledged = acknowledge_import(tree.fs, tree.templates, first->operation_id, KEY);
        ASSERT_TRUE(acknowledged) << point << ": " << acknowledged.error();
        EXPECT_TRUE(acknowledged->acknowledged) << point;
        // The copied archive is kept until the receipt is acknowledged, and must be gone after
        // that.
        EXPECT_FALSE(stdfs::exists(tree.templates / ".imports" / first->operation_id / "source.zip")) << point;

        // The same title in the same second takes the next ordinal, never
        // the one the killed commit may have reserved.
        auto const second = begin_import(tree.fs, tree.templates, KEY, tree.tmp.path() / "picked.zip", 6);
        ASSERT_TRUE(second) << second.error();
        auto const next = tree.retry(second->operation_id);
        ASSERT_TRUE(next) << point << ": " << next.error();
        // A set drops duplicates, so ordinals 1 and 2 give size 2, while 1 and 1 would give 1. The
        // exact values are left open, as a killed commit may have used one up.
        EXPECT_EQ(std::set({ receipt->import_ordinal, next->import_ordinal }).size(), 2u) << point;
        // The tree now holds both imports, and the second must not have disturbed the first.
        tree.expect_whole_templates(point);
    }
}

TEST(ImportCrash, two_processes_committing_one_operation_answer_the_same_receipt_and_commit_it_once)
{
    ImportTree tree;
    auto const begun = begin_import(tree.fs, tree.templates, KEY, tree.tmp.path() / "picked.zip", 5);
    ASSERT_TRUE(begun) << begun.error();
    std::vector<runtime::Child> children;
    // Both are started before either is waited for, so that their commits can overlap; waiting
    // inside this loop would run them one after the other.
    for (int i = 0; i < 2; ++i) {
        auto child = runtime::Child::spawn({ .argv = { IMPORT_DRIVER, "commit", tree.tmp.path().string() } });
        ASSERT_TRUE(child);
        children.push_back(std::move(*child));
    }
    for (auto& child : children)
        EXPECT_EQ(child.wait()->code(), 0);
    std::vector<std::string> receipts;
    // Each process leaves its answer in a file of its own under the root. The directory order is
    // unspecified, which does no harm because the two are compared for equality.
    for (auto const& entry : stdfs::directory_iterator(tree.tmp.path()))
        if (entry.path().filename().string().starts_with("receipt-"))
            receipts.push_back(*tree.fs.read_file(entry.path()));
    // Must stop the test here, since the next lines index both receipts.
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0], receipts[1]);
    // The first import into an empty tree takes ordinal 1, and both processes must report that
    // one.
    EXPECT_EQ(read_import_receipt(receipts[0])->import_ordinal, 1u);
    EXPECT_EQ(get_operation(tree.fs, tree.templates, begun->operation_id, KEY)->state, "committed");
    tree.expect_whole_templates("two commits");
}

} // namespace import_crash_test
