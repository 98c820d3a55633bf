/*
 * Exercises template imports on a real temporary folder and checks what each call leaves on disk.
 * A begin copies the picked archive to `.imports/<id>/source.zip` and records its digest; a commit
 * builds the template in that operation's `staging` folder, renames it to its final name and
 * answers a receipt. The fixture tests drive these calls directly, and LoopTree lays out the same
 * folders for step loops that fault the file steps and check the tree after recovery. State passes
 * between calls through the files under the templates root, so a begin must come before whatever
 * takes its operation id.
 */
#include "template_package_broker/import/import_operations.h"

#include "base/string_utils.h"
#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "fs/step_loop.h"
#include "fs/tree_check.h"
#include "logging/log_test_support.h"
#include "template_package_broker/import/import_baseline.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/package/legacy_stage.h"
#include "template_package_broker/package/zip_metadata.h"
#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>

namespace import_operations_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::import_transaction;
using file_io::put_file;

// The identity that owns the operations here. Operations stored under another key stand for a
// different user and must stay out of this one's listing.
std::string const OPERATIONS_KEY = R"(["user","company"])";
// A fixed commit time, so the written records can be compared byte for byte: it comes back as
// `created_at` in the instance record and as `imported_at` in the receipt.
constexpr std::uint64_t AT = 1'700'000'000'000;

// The check handed to every commit. It always succeeds, so no commit in these tests stops because
// of it.
Result<void> still_current() { return {}; }

// Success reads as an empty string, which lets a table of cases use "" for an input that must be
// accepted and compare every outcome in the same way.
std::string error_of(auto const& outcome) { return outcome ? std::string() : outcome.error(); }

class Operations : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
    file_io::ScopedTempDir m_tmp;
    stdfs::path m_root = m_tmp.path() / "templates";
    stdfs::path m_source = m_tmp.path() / "picked.zip";
    stdfs::path m_content = m_tmp.path() / "content";
    file_io::Fs& m_fs = file_io::default_fs();

    void SetUp() override
    {
        stdfs::create_directories(m_root);
        // These bytes are no real zip. That is enough here, as a begin only copies and digests the
        // source and a commit takes its files from `m_content`, already unpacked.
        put_file(m_source, "PK archive bytes");
        stdfs::create_directories(m_content / "attachments");
        put_file(m_content / "TEMPLATE.md", "---\ntitle: Weekly\n---\n# Weekly\n");
        put_file(m_content / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
        put_file(m_content / "attachments" / "a.txt", "alpha");
    }

    ImportOperation begun()
    {
        // The last argument is the begin's time. At 5 it lies long before any file time a test
        // sets, so this begin has no old operation to clear away; the test of week-old operations
        // passes the wall clock instead.
        auto const record = begin_import(m_fs, m_root, OPERATIONS_KEY, m_source, 5);
        EXPECT_TRUE(record) << record.error();
        return *record;
    }

    // `fs` lets a test put a faulty or counting file system under this one commit; null means the
    // plain one. The time and the currency check are the same for every call, so two commits of
    // one record differ by title or file system alone.
    Result<ImportReceipt> commit(ImportOperation const& record, std::string_view title = "Weekly", file_io::Fs* fs = nullptr)
    {
        return commit_import(fs ? *fs : m_fs, m_root, record.operation_id, OPERATIONS_KEY, m_content, title, AT, still_current);
    }

    // Dereferences the result unchecked, so call it only where the record has to be readable.
    ImportOperation load(std::string const& id) { return *get_operation(m_fs, m_root, id, OPERATIONS_KEY); }

    stdfs::path op_dir(ImportOperation const& record) const { return m_root / ".imports" / record.operation_id; }

    std::size_t operation_dirs() const
    {
        // Counts only names that have the form of an operation id, since `.imports` also holds
        // other entries, such as the `.ordinals` folder. A missing `.imports` counts as zero,
        // which is what a begin refused early may leave.
        std::size_t count = 0;
        if (stdfs::exists(m_root / ".imports"))
            for (auto const& entry : stdfs::directory_iterator(m_root / ".imports"))
                count += is_operation_id(entry.path().filename().string());
        return count;
    }

    // A template directory under its final name holds all four records and
    // a baseline that verifies against its receipt.
    void expect_whole_template(ImportOperation const& record)
    {
        auto const dir = m_root / record.template_id;
        for (char const* name : { "template-instance.json", "template-import-source.json",
                 ".template-import-baseline.json", "template-import-receipt.json" })
            EXPECT_TRUE(stdfs::is_regular_file(dir / name)) << name;
        auto const stored = read_import_receipt(*m_fs.read_file(dir / "template-import-receipt.json"));
        // Needed before `stored` is dereferenced below. A failed ASSERT leaves this helper only;
        // the calling test runs on.
        ASSERT_TRUE(stored);
        EXPECT_TRUE(import_baseline::verify_baseline(m_fs, dir, record.template_instance_id, stored->baseline_digest));
        // Compares from the content's side: the four records exist in `dir` but not in
        // `m_content`, and they do not count as a mismatch.
        EXPECT_EQ(file_io::tree_mismatch(file_io::read_tree(m_content), dir), "");
    }
};

TEST_F(Operations, a_begin_copies_the_source_and_records_its_digest)
{
    auto const first = begun();
    auto const second = begun();
    EXPECT_NE(first.operation_id, second.operation_id);
    EXPECT_NE(first.template_id, second.template_id);
    EXPECT_EQ(first.state, "prepared");
    // The digest function answers "sha256:" followed by the hex digits, while the record keeps the
    // digits alone, so the seven characters of the prefix are cut off.
    EXPECT_EQ(first.archive_sha256, sha256_digest("PK archive bytes").substr(7));
    EXPECT_EQ(*m_fs.read_file(op_dir(first) / "source.zip"), "PK archive bytes");
    // The copy is made under this name and then renamed, so after a finished begin it must be
    // gone.
    EXPECT_FALSE(stdfs::exists(op_dir(first) / "source.partial"));
    EXPECT_EQ(load(first.operation_id).archive_sha256, first.archive_sha256);
    EXPECT_EQ(source_path(m_fs, m_root, first.operation_id, OPERATIONS_KEY), op_dir(first) / "source.zip");
}

TEST_F(Operations, a_refused_source_leaves_no_operation_directory)
{
    // The two size cases sit on either side of the limit: SOURCE_MAX_BYTES is still accepted and
    // one byte more is refused. `resize_file` gives the file its length without the test writing
    // the bytes.
    struct Case {
        char const* what;
        std::function<void(stdfs::path const&)> make;
        std::string_view code;
    } const cases[] = {
        { "one byte over 100 MiB", [](auto const& p) { put_file(p, ""); stdfs::resize_file(p, SOURCE_MAX_BYTES + 1); }, FILE_TOO_LARGE },
        { "a link", [&](auto const& p) { stdfs::create_symlink(m_source, p); }, SYMLINK_FORBIDDEN },
        { "a directory", [](auto const& p) { stdfs::create_directory(p); }, NON_REGULAR_FILE },
        { "exactly 100 MiB", [](auto const& p) { put_file(p, ""); stdfs::resize_file(p, SOURCE_MAX_BYTES); }, "" },
    };
    for (auto const& c : cases) {
        auto const path = m_tmp.path() / "case.zip";
        // Each case needs the name free, as creating a link or a directory over the previous
        // case's file would fail. `remove_all` on a link removes the link and leaves `m_source`
        // alone.
        stdfs::remove_all(path);
        c.make(path);
        auto const before = operation_dirs();
        auto const begun = begin_import(m_fs, m_root, OPERATIONS_KEY, path, 5);
        EXPECT_EQ(error_of(begun), std::string(c.code)) << c.what;
        // An accepted source adds exactly one directory and a refused one adds none. The count is
        // taken anew for each case, so the order of the cases does not matter.
        EXPECT_EQ(operation_dirs(), before + (begun ? 1 : 0)) << c.what;
    }
}

TEST_F(Operations, any_failed_step_of_a_begin_leaves_nothing_or_a_failed_record_with_its_archive)
{
    // Fails the first file step, then the second, and so on. The loop has no fixed end, so steps
    // added to a begin are covered without a change here.
    for (std::size_t step = 1;; ++step) {
        // Starts every round without operations, so whatever is found afterwards was left by this
        // round's fault.
        stdfs::remove_all(m_root / ".imports");
        file_io::FaultFs faulty(m_fs);
        // Steps 3, 6, 9 and so on fail with a full disk, the others with an I/O error.
        faulty.fail_step(step, step % 3 ? EIO : ENOSPC);
        auto const outcome = begin_import(faulty, m_root, OPERATIONS_KEY, m_source, 5);
        // The run ended before it reached the step to fail, so no fault happened. If a begin takes
        // 20 steps, round 21 ends here and must have succeeded.
        if (faulty.steps() < step) {
            EXPECT_TRUE(outcome);
            break;
        }
        if (outcome)
            continue; // a failed close after a flush, or a lock-free look, is not a failure of the begin
        auto const name = faulty.step_names()[step - 1];
        if (operation_dirs() == 0)
            continue;
        // Only a failure after "source.zip" is in place, or a removal that failed, leaves the directory.
        for (auto const& entry : stdfs::directory_iterator(m_root / ".imports")) {
            auto const id = entry.path().filename().string();
            if (!is_operation_id(id))
                continue;
            // Read through the plain file system, so the fault cannot disturb the check itself.
            auto const record = get_operation(m_fs, m_root, id, OPERATIONS_KEY);
            if (record && stdfs::exists(entry.path() / "source.zip")) {
                EXPECT_TRUE(record->state == "failed" || record->state == "prepared") << step << " " << name;
                // A record marked failed must carry the same code that the caller was given.
                if (record->state == "failed")
                    EXPECT_EQ(record->error_code, outcome.error()) << step << " " << name;
            } else {
                // Without the archive in place there may be no readable record, or one still in
                // its first state. A digest there would name an archive that does not exist, so
                // the digest may be recorded only after `source.zip` is in place.
                EXPECT_TRUE(!record || record->state == "prepared") << step << " " << name;
                EXPECT_FALSE(record && record->archive_sha256) << step << " " << name;
            }
        }
    }
}

TEST_F(Operations, a_commit_writes_four_records_renames_the_template_and_answers_the_same_receipt_again)
{
    auto const record = begun();
    auto const receipt = commit(record);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->import_ordinal, 1u);
    EXPECT_EQ(receipt->imported_at, AT);
    expect_whole_template(record);
    auto const dir = m_root / record.template_id;
    // The exact bytes matter, key order and lack of spaces included.
    EXPECT_EQ(*m_fs.read_file(dir / "template-instance.json"),
        R"({"schema_version":1,"template_instance_id":")" + record.template_instance_id + R"(","created_at":)" + std::to_string(AT) + "}");
    EXPECT_EQ(*m_fs.read_file(dir / "template-import-source.json"),
        R"({"archive_sha256":")" + *record.archive_sha256 + R"(","schema_version":1})");
    auto const stored = load(record.operation_id);
    EXPECT_EQ(stored.state, "committed");
    EXPECT_EQ(stored.baseline_digest, receipt->baseline_digest);
    // A committed operation keeps its record but gives up the archive and the staging folder, so a
    // later commit of it can have nothing left to copy from.
    EXPECT_FALSE(stdfs::exists(op_dir(record) / "source.zip"));
    EXPECT_FALSE(stdfs::exists(op_dir(record) / "staging"));

    // Repeating a commit answers the stored receipt and ignores the new arguments: the other title
    // does not reach the record.
    auto const again = commit(record, "Another title");
    ASSERT_TRUE(again);
    EXPECT_EQ(receipt_bytes(*again), receipt_bytes(*receipt));
    EXPECT_EQ(load(record.operation_id).title, "Weekly");

    // With the template deleted, the receipt still comes back unchanged, so the answer cannot
    // depend on the copy inside the template's folder. Nor may the commit create the template
    // again as a new import.
    stdfs::remove_all(dir);
    auto const after_delete = commit(record);
    ASSERT_TRUE(after_delete);
    EXPECT_EQ(receipt_bytes(*after_delete), receipt_bytes(*receipt));

    auto const other = begun();
    // Ordinal 2 shows two things: the repeated commits above used up no number, and deleting the
    // first template did not free its own.
    EXPECT_EQ(commit(other)->import_ordinal, 2u) << "the same title in the same second";
}

TEST_F(Operations, a_template_appearing_before_the_rename_fails_the_commit_as_a_conflict)
{
    auto const record = begun();
    auto const outcome = commit_import_with_hook(m_fs, m_root, record.operation_id, OPERATIONS_KEY, m_content, "Weekly", AT,
        still_current, [&](std::string_view checkpoint, stdfs::path const&) -> Result<void> {
            // The hook runs at named checkpoints inside the commit; this one comes when the staged
            // template is ready and only the rename is left. The directory made here is empty, and
            // a plain POSIX rename would quietly replace an empty directory, so the conflict has
            // to be detected on purpose.
            if (checkpoint == "before_rename")
                stdfs::create_directory(m_root / record.template_id);
            return {};
        });
    EXPECT_EQ(error_of(outcome), std::string(INSTALL_CONFLICT));
    auto const stored = load(record.operation_id);
    EXPECT_EQ(stored.state, "failed");
    EXPECT_EQ(stored.error_code, std::string(INSTALL_CONFLICT));
    EXPECT_FALSE(stdfs::exists(op_dir(record) / "staging"));
    // A failed commit drops its staging but keeps the archive, which a later attempt would need.
    EXPECT_TRUE(stdfs::exists(op_dir(record) / "source.zip"));
}

TEST_F(Operations, failures_cancellations_and_acknowledgements_follow_the_state)
{
    auto const record = begun();
    // Each row pairs a reported error with the code that gets stored. Details after the code are
    // dropped, so "template.package.file_too_large:big:1" loses ":big:1"; text that is no known
    // code becomes the general stage failure. So does the cancelled code, because being cancelled
    // is a state of its own and not a kind of failure.
    struct Case {
        char const* error;
        char const* stored;
    } const cases[] = {
        { "template.package.file_too_large:big:1", "template.package.file_too_large" },
        { "something else", "template.package.stage_failed" },
        { "template.package.legacy_v1", "template.package.legacy_v1" },
        { "template.package.cancelled", "template.package.stage_failed" },
    };
    for (auto const& c : cases) {
        // The same record fails four times over, so each new failure must also replace the code
        // stored before it.
        ASSERT_TRUE(record_failure(m_fs, m_root, record.operation_id, OPERATIONS_KEY, c.error));
        auto const stored = load(record.operation_id);
        EXPECT_EQ(stored.state, "failed");
        EXPECT_EQ(stored.error_code, std::string(c.stored)) << c.error;
    }
    // A failed import cannot be acknowledged away; only the committed one further down can.
    EXPECT_EQ(error_of(acknowledge_import(m_fs, m_root, record.operation_id, OPERATIONS_KEY)), std::string(IMPORT_RECOVERY_REQUIRED));

    auto const cancelled = cancel_import(m_fs, m_root, record.operation_id, OPERATIONS_KEY);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->state, "cancelled");
    // Cancelling a failed operation clears its error code along with the archive, and doing it
    // twice gives the same answer. From then on commits and requests for the source answer
    // CANCELLED.
    EXPECT_FALSE(cancelled->error_code);
    EXPECT_FALSE(stdfs::exists(op_dir(record) / "source.zip"));
    EXPECT_EQ(cancel_import(m_fs, m_root, record.operation_id, OPERATIONS_KEY)->state, "cancelled");
    EXPECT_EQ(error_of(commit(record)), std::string(CANCELLED));
    EXPECT_EQ(error_of(source_path(m_fs, m_root, record.operation_id, OPERATIONS_KEY)), std::string(CANCELLED));

    auto const committed = begun();
    ASSERT_TRUE(commit(committed));
    // Reporting a failure after the commit is accepted without an error but must change nothing:
    // the cancel that follows still finds the operation committed and leaves it so.
    ASSERT_TRUE(record_failure(m_fs, m_root, committed.operation_id, OPERATIONS_KEY, "template.package.invalid_zip"));
    EXPECT_EQ(cancel_import(m_fs, m_root, committed.operation_id, OPERATIONS_KEY)->state, "committed");
    auto const acknowledged = acknowledge_import(m_fs, m_root, committed.operation_id, OPERATIONS_KEY);
    ASSERT_TRUE(acknowledged);
    // Acknowledging sets a flag beside the state and does not replace the state.
    EXPECT_TRUE(acknowledged->acknowledged);
    EXPECT_EQ(load(committed.operation_id).state, "committed");
}

TEST_F(Operations, three_hundred_operations_list_as_128_128_and_44_without_busy_or_foreign_ones)
{
    stdfs::create_directories(m_root / ".imports");
    // Writes a record directly instead of running a begin, which keeps hundreds of operations
    // cheap and makes their ids predictable. The number is padded to 32 hex digits, so the ids
    // sort in the order of `i`; the buffer's 33rd byte holds the terminator.
    auto const place = [&](std::size_t i, std::string const& key) {
        char hex[33];
        std::snprintf(hex, sizeof hex, "%032zx", i);
        ImportOperation record;
        record.schema_version = 1;
        record.operation_id = std::string("import_") + hex;
        record.template_id = std::string("template-") + hex;
        record.template_instance_id = std::string("tinst_") + hex;
        record.identity_key = key;
        record.state = "prepared";
        stdfs::create_directory(m_root / ".imports" / record.operation_id);
        EXPECT_TRUE(persist_operation(m_fs, m_root, record));
        return record.operation_id;
    };
    std::vector<std::string> placed;
    for (std::size_t i = 0; i < 300; ++i)
        placed.push_back(place(i, OPERATIONS_KEY));
    std::vector<std::size_t> sizes;
    std::vector<std::string> listed;
    std::optional<std::string> cursor;
    // Feeds each page's cursor into the next call until none is returned. The 300 records give two
    // full pages of 128 and a last one of 44, which carries no cursor.
    do {
        auto const page = list_operations_page(m_fs, m_root, OPERATIONS_KEY, cursor);
        ASSERT_TRUE(page) << page.error();
        sizes.push_back(page->operations.size());
        for (auto const& record : page->operations)
            listed.push_back(record.operation_id);
        cursor = page->next_cursor;
        if (cursor) {
            EXPECT_EQ(*cursor, listed.back()) << "the cursor is the page's last id";
        }
    } while (cursor);
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 128, 128, 44 }));
    EXPECT_EQ(listed, placed) << "every operation once, in ascending order";

    place(1000, R"(["other","one"])");
    auto const broken = place(1001, OPERATIONS_KEY);
    put_file(m_root / ".imports" / broken / "operation.json", "{");
    auto const busy = place(1002, OPERATIONS_KEY);
    // `held` has to live to the end of the test, since the lock goes with it. A lock taken by this
    // same process still blocks the listing, because flock belongs to the open file and not to the
    // process.
    auto const held = lock_preparation(m_fs, m_root, busy, OPERATIONS_KEY);
    ASSERT_TRUE(held);
    // A link in place of an operation's directory, and a FIFO in place of a
    // record, which must not hold the listing up.
    auto const linked = place(1003, OPERATIONS_KEY);
    // The moved folder still holds a valid record for the right identity, so the link is the only
    // reason to leave it out.
    stdfs::rename(m_root / ".imports" / linked, m_tmp.path() / "elsewhere");
    stdfs::create_directory_symlink(m_tmp.path() / "elsewhere", m_root / ".imports" / linked);
    auto const fifo = place(1004, OPERATIONS_KEY);
    stdfs::remove(m_root / ".imports" / fifo / "operation.json");
    ASSERT_EQ(::mkfifo((m_root / ".imports" / fifo / "operation.json").c_str(), 0600), 0);
    // The cursor is built by hand: 29 zeros and "3e7" make 32 hex digits with the value 999. The
    // page therefore starts after the first 300 records and can meet only the odd ones, numbered
    // 1000 to 1004.
    auto const last = list_operations_page(m_fs, m_root, OPERATIONS_KEY, "import_" + std::string(29, '0') + "3e7");
    ASSERT_TRUE(last) << last.error();
    EXPECT_TRUE(last->operations.empty()) << "foreign, broken, busy, linked and FIFO all left out";
    EXPECT_FALSE(last->next_cursor);
    // A cursor has to look like an operation id; any other text is refused rather than treated as
    // a place to start from.
    EXPECT_EQ(error_of(list_operations_page(m_fs, m_root, OPERATIONS_KEY, std::string("import_X"))), std::string(PATH_INVALID));
}

TEST_F(Operations, after_a_power_cut_at_any_commit_step_a_retry_finishes_and_no_ordinal_repeats)
{
    std::set<std::uint64_t> ordinals;
    std::vector<std::string> calls;
    {
        auto const record = begun();
        // A run without faults, used only to learn how many steps a commit takes and what they are
        // called. The loop below gets its range from this list.
        file_io::FaultFs counting(m_fs);
        ASSERT_TRUE(commit(record, "Weekly", &counting));
        calls = counting.step_names();
    }
    // Runs from 0, where power goes before the first step, up to the full count, where it goes
    // after the last.
    for (std::size_t steps = 0; steps <= calls.size(); ++steps) {
        // Some steps change nothing that a cut could lose, so cutting after such a step equals
        // cutting before it, which the round before has already tried.
        if (steps > 0 && file_io::cut_after_is_cut_before(calls[steps - 1]))
            continue;
        for (auto const& cut : file_io::power_cuts(steps, 1)) {
            SCOPED_TRACE("power cut after step " + std::to_string(steps) + " " + file_io::to_string(cut));
            auto const record = begun();
            file_io::FaultFs faulty(m_fs);
            faulty.cut_power_after(steps);
            (void)commit(record, "Weekly", &faulty);
            auto const crashed = faulty.crash(cut);
            ASSERT_TRUE(crashed) << crashed.error().message << " " << crashed.error().context;
            // Checked before the retry, which could otherwise hide a half-written template. Absent
            // is fine here, partly there is not.
            if (stdfs::exists(m_root / record.template_id))
                expect_whole_template(record);
            auto const retried = commit(record);
            ASSERT_TRUE(retried) << retried.error();
            expect_whole_template(record);
            EXPECT_EQ(load(record.operation_id).state, "committed");
            // All rounds share one templates root, so the ordinals keep counting across them.
            // `insert` answers false in `second` when a number was handed out before, as could
            // happen if a cut lost its reservation.
            EXPECT_TRUE(ordinals.insert(retried->import_ordinal).second) << "ordinal " << retried->import_ordinal;
        }
    }
}

// The step loops below lay out, under their root, the templates root, the
// picked archive and the verified content a commit copies from. A legacy
// tree picks a version 1 package instead, which its commit stages into the
// operation's verification area as the content the others are given.
struct LoopTree {
    stdfs::path top;
    // Only `lay_out` and `commit` look at this flag, so code that merely checks the tree may leave
    // it false even for a legacy run.
    bool legacy = false;
    stdfs::path root() const { return top / "templates"; }
    stdfs::path source() const { return top / "picked.zip"; }
    stdfs::path content() const { return top / "content"; }

    void lay_out() const
    {
        stdfs::create_directories(root());
        put_file(source(), std::string(70'000, 'z'));
        // The legacy staging inspects the markdown, which then needs a prompt.
        std::string const markdown = legacy ? "---\ntitle: Weekly\nprompt: go\n---\n# Weekly\n" : "---\ntitle: Weekly\n---\n# Weekly\n";
        // Replaces the plain bytes written above with a real package, since the staging unpacks
        // it. For a legacy tree `content()` is never copied from; it is the expected result.
        // "Workflow.MD" must come out as `TEMPLATE.md`, and a dependencies file must appear
        // although the package holds none.
        if (legacy)
            put_file(source(),
                crafted_zip::archive(
                    { { .name = "Workflow.MD", .data = markdown }, { .name = "attachments/a.txt", .data = "alpha" } }));
        stdfs::create_directories(content() / "attachments");
        put_file(content() / "TEMPLATE.md", markdown);
        put_file(content() / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
        put_file(content() / "attachments" / "a.txt", "alpha");
    }

    std::vector<std::string> operations() const
    {
        std::vector<std::string> ids;
        // Before the first begin, or after one that failed early, the folder may not exist, which
        // counts as no operations.
        if (!stdfs::is_directory(root() / ".imports"))
            return ids;
        for (auto const& name : file_io::sorted_names_in(root() / ".imports"))
            if (is_operation_id(name))
                ids.push_back(name);
        return ids;
    }

    Result<ImportReceipt> commit(file_io::Fs& fs, std::string const& id) const
    {
        if (!legacy)
            return commit_import(fs, root(), id, OPERATIONS_KEY, content(), "Weekly", AT, still_current);
        // As the commit command does: a finished import answers its receipt
        // before anything is staged, as its source may be gone.
        if (auto const done = TRY(completed_receipt(fs, root(), id, OPERATIONS_KEY)))
            return *done;
        // Stage, commit, then clear: the commit copies from the area, so it may be cleared only
        // afterwards. The commit's result is kept as it is and not unwrapped with TRY, so the area
        // is cleared after a failed commit too. If the clearing fails, its error is answered
        // instead.
        auto const title = TRY(stage(fs, id));
        auto const committed = commit_import(fs, root(), id, OPERATIONS_KEY, area(id), title, AT, still_current);
        TRY(clear_verification(fs, root(), id, OPERATIONS_KEY));
        return committed;
    }

    stdfs::path area(std::string const& id) const { return root() / ".imports" / id / "verification"; }

    // A legacy commit's first part: the staged title.
    Result<std::string> stage(file_io::Fs& fs, std::string const& id) const
    {
        // An earlier attempt may have been cut off halfway through the area, so it is emptied
        // first and nothing from that attempt can mix with the new files.
        TRY(clear_verification(fs, root(), id, OPERATIONS_KEY));
        return legacy_import::stage_legacy_archive(fs, root() / ".imports" / id / "source.zip", area(id));
    }

    // Empty when the template of `id` is absent, or present with the content
    // re-read byte for byte and a receipt whose baseline verifies.
    std::string template_wrong(std::string const& id) const
    {
        // Reads through the plain file system, since this judges what is on disk after a fault and
        // must not meet a fault itself.
        auto& fs = file_io::default_fs();
        auto const record = get_operation(fs, root(), id, OPERATIONS_KEY);
        if (!record)
            return "record unreadable: " + record.error();
        auto const dir = root() / record->template_id;
        if (!stdfs::exists(dir))
            return "";
        auto written = file_io::read_tree(content());
        // This record follows from the archive's digest alone, so it can be foretold and compared
        // byte for byte like the content.
        written["template-import-source.json"] = R"({"archive_sha256":")" + *record->archive_sha256 + R"(","schema_version":1})";
        if (auto wrong = file_io::tree_mismatch(written, dir); !wrong.empty())
            return wrong;
        auto const text = fs.read_file(dir / "template-import-receipt.json");
        if (!text)
            return "the template's receipt is unreadable";
        auto const stored = read_import_receipt(*text);
        if (!stored)
            return "the template's receipt is unreadable";
        // Ties the files, the instance id and the receipt together: the baseline in the folder has
        // to match the digest that the receipt recorded.
        if (!import_baseline::verify_baseline(fs, dir, record->template_instance_id, stored->baseline_digest))
            return "the template's baseline does not verify";
        return "";
    }
};

// The source of every operation under `tree`, when in place, is the picked
// archive byte for byte; a recorded digest is that archive's.
std::string begin_wrong(LoopTree const& tree)
{
    // Reads with the plain file system for the same reason as `template_wrong`.
    auto& fs = file_io::default_fs();
    auto const picked = *fs.read_file(tree.source());
    for (auto const& id : tree.operations()) {
        auto const dir = tree.root() / ".imports" / id;
        auto const source = fs.read_file(dir / "source.zip");
        // No `source.zip` at all is acceptable here; one with other bytes is not. The size in the
        // message tells a short copy from a changed one.
        if (source && *source != picked)
            return id + ": source.zip holds " + std::to_string(source->size()) + " bytes, not the archive";
        auto const record = get_operation(fs, tree.root(), id, OPERATIONS_KEY);
        // A missing record is allowed, as a begin can stop before writing it. One that exists but
        // cannot be read means a write became visible before it was complete.
        if (!record && stdfs::exists(dir / "operation.json"))
            return id + ": the record is torn";
        if (!record || !record->archive_sha256)
            continue;
        // Holds the order of a begin to account: the archive goes in first and the digest is
        // recorded after it, so a digest on its own shows the two were swapped or the rename was
        // lost.
        if (!source)
            return id + ": a recorded digest without source.zip";
        if ("sha256:" + *record->archive_sha256 != sha256_digest(picked))
            return id + ": another digest recorded";
    }
    return "";
}

// The loop for a begin. It has no recovery step, because nothing resumes an interrupted begin;
// what is left over is judged by `invariant` as it lies. `done` is stricter: it wants exactly one
// operation, prepared and with its digest, where `invariant` also accepts missing pieces.
file_io::StepLoop begin_loop()
{
    return {
        .prepare = [](stdfs::path const& top) { LoopTree { top }.lay_out(); },
        .operation = [](file_io::Fs& fs, stdfs::path const& top) -> std::optional<std::string> {
            LoopTree const tree { top };
            auto const begun = begin_import(fs, tree.root(), OPERATIONS_KEY, tree.source(), 5);
            return begun ? std::nullopt : std::optional(begun.error());
        },
        .recover = {},
        .after_power_cut = {},
        .invariant = [](stdfs::path const& top) { return begin_wrong(LoopTree { top }); },
        .allowed_errors = { std::string(STAGE_FAILED), std::string(IMPORT_RECOVERY_REQUIRED), std::string(INSTALL_CONFLICT) },
        .done = [](stdfs::path const& top) -> std::string {
            LoopTree const tree { top };
            auto const ids = tree.operations();
            if (ids.size() != 1)
                return std::to_string(ids.size()) + " operations";
            auto const record = get_operation(file_io::default_fs(), tree.root(), ids[0], OPERATIONS_KEY);
            if (!record || record->state != "prepared" || !record->archive_sha256)
                return "no prepared record with its digest";
            return begin_wrong(tree);
        },
    };
}

// The loop answers one text for each broken case and an empty list when all hold. Reporting them
// one by one shows every failing fault in a single run.
TEST(ImportBegin, after_any_fault_a_source_in_place_is_the_whole_archive)
{
    for (auto const& broken : file_io::run_step_loop(begin_loop()))
        ADD_FAILURE() << broken;
}

// Two flushes of the operation's folder that a later flush of it covers
// here: the first record's own, which the record write needs where nothing
// follows it; and the one after the source is renamed in, which keeps that
// rename ahead of the record naming its digest on a file system that does
// not keep a folder's changes in order.
TEST(ImportBegin, every_flush_of_a_begin_is_needed)
{
    // Lists the flushes whose absence the loop does not notice. Any flush missing from the
    // expected list is one the loop proves necessary, so adding, dropping or moving a flush in a
    // begin changes the list and has to be explained here.
    auto unshown = file_io::unshown_flushes(begin_loop());
    // Operation ids differ from run to run, so they are replaced by a fixed name before the
    // comparison.
    for (auto& name : unshown)
        name = std::regex_replace(name, std::regex("import_[0-9a-f]{32}"), "import_X");
    EXPECT_EQ(unshown, (std::vector<std::string> { "4: fsync ./templates/.imports/import_X", "6: fsync ./templates/.imports/import_X" }));
}

// The commit's loop: after a fault, a template under its final name is
// whole (never between), and the next start's retry commits it. A legacy
// commit copies its staged area with the same steps, so its loop faults the
// staging only, which keeps the run short.
file_io::StepLoop commit_loop(bool legacy = false)
{
    // Shared by the callbacks of one loop: `recover` has no way to answer an error, so it leaves
    // its finding here and `invariant` reports it.
    auto seen = std::make_shared<std::string>();
    std::vector<std::string> allowed { std::string(STAGE_FAILED), std::string(IMPORT_RECOVERY_REQUIRED), std::string(INSTALL_CONFLICT),
        std::string(MANIFEST_INVALID), std::string(NON_REGULAR_FILE), std::string(IMPORT_BASELINE_INVALID) };
    // A fault while the staging opens or reads the archive reads as a bad one.
    if (legacy)
        allowed.emplace_back(zip_metadata::INVALID_ZIP);
    file_io::StepLoop loop {
        .prepare = [seen, legacy](stdfs::path const& top) {
            // Forgets the finding of the round before, which would otherwise fail every later
            // round as well.
            seen->clear();
            LoopTree const tree { top, legacy };
            tree.lay_out();
            // Begins on the plain file system, so the faults fall on the commit's steps and not on
            // those of the begin.
            ASSERT_TRUE(begin_import(file_io::default_fs(), tree.root(), OPERATIONS_KEY, tree.source(), 5));
        },
        .operation = [legacy](file_io::Fs& fs, stdfs::path const& top) -> std::optional<std::string> {
            LoopTree const tree { top, legacy };
            auto const id = tree.operations().at(0);
            // Without the flag the faults cover a whole commit, with it the staging alone. The
            // retry in `recover` runs the full commit in both cases.
            auto const error = legacy ? error_of(tree.stage(fs, id)) : error_of(tree.commit(fs, id));
            return error.empty() ? std::nullopt : std::optional(error);
        },
        .recover = [seen, legacy](file_io::Fs& fs, stdfs::path const& top) {
            LoopTree const tree { top, legacy };
            auto const id = tree.operations().at(0);
            // Looks at the template before retrying, as a successful retry would cover up a
            // half-written one. The retry runs only if that look found nothing wrong.
            if (auto wrong = tree.template_wrong(id); !wrong.empty())
                *seen = "before the retry: " + wrong;
            else if (auto const retried = tree.commit(fs, id); !retried)
                *seen = "the retry answered " + retried.error();
        },
        .after_power_cut = {},
        .invariant = [seen](stdfs::path const& top) -> std::string {
            // A finding from the recovery comes first; only without one is the final state worth
            // checking. By then the retry must have committed the operation and left a whole
            // template.
            if (!seen->empty())
                return *seen;
            LoopTree const tree { top };
            auto const id = tree.operations().at(0);
            auto const record = get_operation(file_io::default_fs(), tree.root(), id, OPERATIONS_KEY);
            if (!record || record->state != "committed" || !stdfs::exists(tree.root() / record->template_id))
                return std::string("not committed");
            return tree.template_wrong(id);
        },
        .allowed_errors = allowed,
        .done = [](stdfs::path const& top) -> std::string {
            LoopTree const tree { top };
            auto const id = tree.operations().at(0);
            auto const record = get_operation(file_io::default_fs(), tree.root(), id, OPERATIONS_KEY);
            if (!record || !stdfs::exists(tree.root() / record->template_id))
                return std::string("no template");
            return tree.template_wrong(id);
        },
    };
    // A staging done leaves only the area, which every start clears.
    if (legacy)
        loop.done = {};
    return loop;
}

TEST(ImportCommitDurability, after_any_fault_a_template_is_whole_or_absent_and_a_retry_commits_it)
{
    for (auto const& broken : file_io::run_step_loop(commit_loop()))
        ADD_FAILURE() << broken;
}

// Thirteen of the commit's flushes a later one covers here. The journal's
// and the ordinals' folders keep reservations, so that a later import never
// repeats an ordinal, which one import cannot show. The record's folder is
// flushed by every record write, the later one standing for the earlier,
// and a retry finds a record behind by a state. The three records written
// new are flushed twice, by their own write, for callers that flush nothing
// after, and by the tree's flush, which the copied files need.
TEST(ImportCommitDurability, every_flush_of_a_commit_is_needed)
{
    // The number before each name is the flush's place in the run, so moving a step changes the
    // list too. The pairs that flush one file twice can be read from it: 8 and 18 for the instance
    // record, 9 and 11 for the baseline, 10 and 16 for the receipt.
    auto unshown = file_io::unshown_flushes(commit_loop());
    for (auto& name : unshown)
        name = std::regex_replace(name, std::regex("import_[0-9a-f]{32}"), "import_X");
    std::string const op = "fsync ./templates/.imports/import_X";
    EXPECT_EQ(unshown,
        (std::vector<std::string> { "1: fsync ./templates/.imports", "3: fsync ./templates/.imports/.ordinals", "5: " + op, "7: " + op,
            "8: " + op + "/staging/template-instance.json", "9: " + op + "/staging/.template-import-baseline.json",
            "10: " + op + "/staging/template-import-receipt.json", "11: " + op + "/staging/.template-import-baseline.json",
            "16: " + op + "/staging/template-import-receipt.json", "18: " + op + "/staging/template-instance.json", "23: " + op,
            "25: " + op, "26: " + op }));
}

TEST(ImportCommitDurability, after_any_fault_a_legacy_template_is_whole_or_absent_and_a_retry_commits_it)
{
    for (auto const& broken : file_io::run_step_loop(commit_loop(true)))
        ADD_FAILURE() << broken;
}

// The legacy staging's two file flushes, which no cut can show: the area is
// cleared and staged anew from the kept source by every start.
TEST(ImportCommitDurability, every_flush_of_a_legacy_staging_is_needed)
{
    // Covers the staging's steps only, as the legacy loop's operation stops there; the numbers
    // therefore start again at 1.
    auto unshown = file_io::unshown_flushes(commit_loop(true));
    for (auto& name : unshown)
        name = std::regex_replace(name, std::regex("import_[0-9a-f]{32}"), "import_X");
    std::string const area = "fsync ./templates/.imports/import_X/verification";
    EXPECT_EQ(unshown, (std::vector<std::string> { "1: " + area + "/TEMPLATE.md", "2: " + area + "/attachments/a.txt" }));
}

// The current time in milliseconds since the epoch, for the one begin that has to see how old the
// other operations are.
std::uint64_t wall_ms()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Moves the record file's modification time back, which is what a begin judges age by here. Call
// it after the last change to the record, because another write would make the file new again.
void age_record(stdfs::path const& dir, std::chrono::hours age)
{
    stdfs::last_write_time(dir / "operation.json", stdfs::file_time_type::clock::now() - age);
}

TEST_F(Operations, a_begin_removes_operations_that_ended_more_than_a_week_ago_and_keeps_the_rest)
{
    using std::chrono::hours;
    struct Row {
        char const* name;
        std::string state;
        hours age;
        bool kept;
    };
    // Six and eight days lie on either side of the week. The two old rows that stay show that age
    // alone is not enough: a prepared operation may still be committed, and a committed one still
    // answers its receipt.
    std::vector<Row> const rows {
        { "failed eight days ago", "failed", hours(24 * 8), false },
        { "cancelled eight days ago", "cancelled", hours(24 * 8), false },
        { "failed six days ago", "failed", hours(24 * 6), true },
        { "cancelled an hour ago", "cancelled", hours(1), true },
        { "prepared eight days ago", "prepared", hours(24 * 8), true },
        { "committed eight days ago", "committed", hours(24 * 8), true },
    };
    std::vector<ImportOperation> records;
    for (auto const& row : rows) {
        auto const record = begun();
        if (row.state == "failed")
            EXPECT_TRUE(record_failure(m_fs, m_root, record.operation_id, OPERATIONS_KEY, "template.package.invalid_zip"));
        else if (row.state == "cancelled")
            EXPECT_TRUE(cancel_import(m_fs, m_root, record.operation_id, OPERATIONS_KEY));
        else if (row.state == "committed")
            EXPECT_TRUE(commit(record));
        // Makes sure each row really reached its state before it is aged; a row stuck in
        // "prepared" would be kept for the wrong reason.
        ASSERT_EQ(load(record.operation_id).state, row.state) << row.name;
        age_record(op_dir(record), row.age);
        records.push_back(record);
    }
    // One that is being worked on stays whatever its age.
    auto const held = begun();
    EXPECT_TRUE(record_failure(m_fs, m_root, held.operation_id, OPERATIONS_KEY, "template.package.invalid_zip"));
    age_record(op_dir(held), hours(24 * 30));
    // Held across the begin below. At thirty days old and failed, only this lock keeps the
    // operation from being removed.
    auto const lock = lock_preparation(m_fs, m_root, held.operation_id, OPERATIONS_KEY);
    ASSERT_TRUE(lock);

    // The real time is passed here, and that is what makes the aged records count as old.
    auto const fresh = begin_import(m_fs, m_root, OPERATIONS_KEY, m_source, wall_ms());
    ASSERT_TRUE(fresh) << fresh.error();
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(stdfs::exists(op_dir(records[i])), rows[i].kept) << rows[i].name;
    EXPECT_TRUE(stdfs::exists(op_dir(held)));
    EXPECT_TRUE(stdfs::exists(op_dir(*fresh) / "source.zip"));
}

TEST_F(Operations, a_long_non_ascii_failure_text_is_recorded_cut_at_a_character_boundary)
{
    auto const record = begun();
    std::string text;
    // Stops at 1,667 characters, or 5,001 bytes. The limit of 4,096 bytes would take one byte of
    // the 1,366th character, so the cut falls back to 1,365 whole ones, which is the 4,095 bytes
    // expected below.
    while (text.size() < 5'000)
        text += "\u5931"; // three bytes each; 4,096 falls inside one
    auto const failed = commit_import_with_hook(m_fs, m_root, record.operation_id, OPERATIONS_KEY, m_content, "Weekly", AT,
        still_current, [&](std::string_view checkpoint, stdfs::path const&) -> Result<void> {
            if (checkpoint == "before_rename")
                return std::unexpected(text);
            return {};
        });
    // The caller gets the whole text; only the stored copy is shortened.
    EXPECT_EQ(error_of(failed), text);
    auto const stored = load(record.operation_id);
    EXPECT_EQ(stored.state, "failed");
    ASSERT_TRUE(stored.error_code);
    EXPECT_EQ(stored.error_code->size(), 4'095u);
    EXPECT_TRUE(string_utils::is_valid_utf8(*stored.error_code));
    EXPECT_TRUE(text.starts_with(*stored.error_code));
}

TEST_F(Operations, the_listing_tries_each_preparation_lock_once_and_leaves_a_busy_operation_out_without_a_warning)
{
    ::setenv("HOME", m_tmp.path().c_str(), 1);
    auto const record = begun();
    // Taken and let go once, so the lock file is there to be tried.
    ASSERT_TRUE(lock_preparation(m_fs, m_root, record.operation_id, OPERATIONS_KEY));
    // No fault is set; the wrapper serves only to record the names of the steps.
    file_io::FaultFs counted(m_fs);
    auto const page = list_operations_page(counted, m_root, OPERATIONS_KEY, std::nullopt);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->operations.size(), 1u);
    std::size_t locks = 0;
    for (auto const& name : counted.step_names())
        locks += name == "flock";
    EXPECT_EQ(locks, 2u) << "the journal lock and one probe";

    // The probe refused as a lock taken elsewhere would refuse it; the
    // journal lock, which waits, goes through.
    struct ProbeRefused final : file_io::FsWrapper {
        using FsWrapper::FsWrapper;
        base::Result<void> flock(int fd, int operation) override
        {
            // Only requests that must not wait are refused, with the error flock gives when
            // someone else holds the lock. The journal lock is requested without LOCK_NB and so
            // reaches the real file system.
            if ((operation & LOCK_NB) != 0)
                return std::unexpected(file_io::fs_error("flock", {}, EWOULDBLOCK));
            return target().flock(fd, operation);
        }
    } probe_refused(m_fs);
    auto const busy = list_operations_page(probe_refused, m_root, OPERATIONS_KEY, std::nullopt);
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_TRUE(busy->operations.empty());
    // Being busy is normal and no damage, so the operation is left out without a line in the log.
    for (auto const& line : logging::testing::read_log_lines(m_tmp.path() / ".orvex-enterprise" / "logs"))
        EXPECT_EQ(line.find("discovery.skipped"), std::string::npos) << line << " for " << record.operation_id;
}

// Records opened in one walk and, where openat2 is missing, looked at
// first: either way each odd operation is left out, logged unless it is
// another identity's or busy, and a record that changes size after its
// look is judged by what its read finds.
TEST_F(Operations, odd_operations_are_left_out_alike_by_either_walk)
{
    ::setenv("HOME", m_tmp.path().c_str(), 1);
    // Stands between the listing and the disk to do two things: act as a system without openat2,
    // and change a record's size between the look at its size and the read of its bytes.
    struct ListingFs final : file_io::FsWrapper {
        using FsWrapper::FsWrapper;
        int openat2_refused = 0; // the errno of a system without openat2
        stdfs::path imports;
        std::map<std::string, long> resize; // id -> bytes added (or taken) after its record's look
        std::map<int, std::pair<stdfs::path, long>> pending;

        void note(base::Result<int> const& opened, stdfs::path const& name)
        {
            // Names are relative to the imports folder, so the first part is the operation's id.
            // The descriptor is remembered because the later read gets nothing else to recognise
            // the file by.
            auto const id = name.begin()->string();
            if (opened && name.filename() == "operation.json" && resize.contains(id))
                pending[*opened] = { imports / name, resize[id] };
        }
        base::Result<int> openat_beneath(int dirfd, stdfs::path const& name, int flags) override
        {
            // Fails before the real call, so the listing has to fall back to its other walk, which
            // opens through `openat` below.
            if (openat2_refused != 0)
                return std::unexpected(file_io::fs_error("openat2", name, openat2_refused));
            auto opened = target().openat_beneath(dirfd, name, flags);
            note(opened, name);
            return opened;
        }
        base::Result<int> openat(int dirfd, stdfs::path const& name, int flags, mode_t mode) override
        {
            auto opened = target().openat(dirfd, name, flags, mode);
            note(opened, name);
            return opened;
        }
        base::Result<std::size_t> read(int fd, std::span<char> buffer) override
        {
            // The first read of a noted descriptor comes after the size was looked at, so the
            // change is made here. The added spaces leave the JSON valid, so only the size can
            // make a grown record fail. Any negative amount cuts the file to half, whatever its
            // value.
            if (auto const found = pending.find(fd); found != pending.end()) {
                auto const& [path, bytes] = found->second;
                if (bytes > 0)
                    std::ofstream(path, std::ios::app) << std::string(static_cast<std::size_t>(bytes), ' ');
                else
                    stdfs::resize_file(path, stdfs::file_size(path) / 2);
                // Makes the change happen once per open. It must come last, as `path` and `bytes`
                // refer into the erased entry.
                pending.erase(found);
            }
            return target().read(fd, buffer);
        }
    };
    using Plant = std::function<void(stdfs::path const& dir)>;
    // Pads with spaces after the JSON, so the record stays valid and its size alone decides.
    // `size` must not be below the record's own length, or the unsigned subtraction would wrap.
    auto const pad_to = [this](std::uint64_t size) {
        return [this, size](stdfs::path const& dir) {
            auto const bytes = *m_fs.read_file(dir / "operation.json");
            put_file(dir / "operation.json", bytes + std::string(size - bytes.size(), ' '));
        };
    };
    // Moves an entry out of the templates tree and answers its new path. The name includes the
    // parent folder, so several cases and walks can move an `operation.json` without clashing.
    auto const moved_away = [&](stdfs::path const& from) {
        auto const to = m_tmp.path() / ("elsewhere-" + from.parent_path().filename().string() + "-" + from.filename().string());
        stdfs::rename(from, to);
        return to;
    };
    // `listed` and `logged` are separate because an operation may be left out silently, as another
    // identity's is. `resize` is applied by ListingFs during the listing and `plant` before it.
    struct Case {
        char const* what;
        Plant plant;
        bool listed;
        bool logged;
        long resize = 0;
        std::string key = OPERATIONS_KEY;
    } const cases[] = {
        { "a plain record", [](stdfs::path const&) {}, true, false },
        { "another identity's record", [](stdfs::path const&) {}, false, false, 0, R"(["other","one"])" },
        { "a record that is no JSON", [](stdfs::path const& dir) { put_file(dir / "operation.json", "{"); }, false, true },
        { "a link in place of the folder, to one beside it",
            [](stdfs::path const& dir) {
                // The new name is not an operation id, so the moved folder is not listed itself.
                // The link is relative and stays inside the imports folder, so refusing only links
                // that lead outside would not catch it.
                auto const beside = "moved-" + dir.filename().string();
                stdfs::rename(dir, dir.parent_path() / beside);
                stdfs::create_directory_symlink(beside, dir);
            },
            false, true },
        { "a file in place of the folder",
            [&](stdfs::path const& dir) {
                // The file gets the bytes of a valid record, so only its being no folder rules it
                // out.
                auto const bytes = *m_fs.read_file(dir / "operation.json");
                stdfs::remove_all(dir);
                put_file(dir, bytes);
            },
            false, true },
        { "a link in place of the record",
            [&](stdfs::path const& dir) { stdfs::create_symlink(moved_away(dir / "operation.json"), dir / "operation.json"); },
            false, true },
        { "a FIFO in place of the record",
            [](stdfs::path const& dir) {
                // Opening a FIFO to read normally waits for a writer, and none ever comes. The
                // listing has to turn it down without hanging.
                stdfs::remove(dir / "operation.json");
                ASSERT_EQ(::mkfifo((dir / "operation.json").c_str(), 0600), 0);
            },
            false, true },
        { "a record of its cap's size", pad_to(OPERATION_READ_CAP), true, false },
        { "a record one byte past its cap", pad_to(OPERATION_READ_CAP + 1), false, true },
        { "a record grown after its look, within its cap", [](stdfs::path const&) {}, true, false, 1'000 },
        { "a record grown after its look past its cap", [](stdfs::path const&) {}, false, true,
            static_cast<long>(OPERATION_READ_CAP) },
        { "a record cut short after its look", [](stdfs::path const&) {}, false, true, -1 },
        { "a link in place of the preparation lock",
            [&](stdfs::path const& dir) {
                // The target is an empty file, just as a proper lock file is, so the link itself
                // is what must be refused.
                put_file(m_tmp.path() / "lock-target", "");
                stdfs::create_symlink(m_tmp.path() / "lock-target", dir / ".preparation.lock");
            },
            false, true },
        { "a preparation lock that is not empty", [](stdfs::path const& dir) { put_file(dir / ".preparation.lock", "x"); },
            false, true },
        { "a name of another form",
            [](stdfs::path const& dir) {
                auto upper = dir.filename().string();
                // An upper-case digit makes the name no operation id, so the entry is passed over
                // as something foreign and not logged as a broken operation.
                std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c == 'a' ? 'A' : c; });
                stdfs::rename(dir, dir.parent_path() / upper);
            },
            false, false },
    };
    // 0 lets openat2 through. ENOSYS is what a kernel without the call answers, and EPERM is what
    // a sandbox that forbids it may answer; both must lead to the same results as the single walk.
    for (int const refused : { 0, ENOSYS, EPERM }) {
        SCOPED_TRACE(refused == 0 ? "one walk" : "looked at first, openat2 refused with " + std::to_string(refused));
        auto const root = m_tmp.path() / ("walk-" + std::to_string(refused));
        stdfs::create_directories(root / ".imports");
        ListingFs fs(m_fs);
        fs.openat2_refused = refused;
        fs.imports = root / ".imports";
        std::vector<std::string> ids;
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            char hex[33];
            // Ids with an 'a' in them, for the case that changes one.
            std::snprintf(hex, sizeof hex, "%031zx%c", i + 100 * static_cast<std::size_t>(refused), 'a');
            ImportOperation record;
            record.schema_version = 1;
            record.operation_id = std::string("import_") + hex;
            record.template_id = std::string("template-") + hex;
            record.template_instance_id = std::string("tinst_") + hex;
            record.identity_key = cases[i].key;
            record.state = "prepared";
            stdfs::create_directory(root / ".imports" / record.operation_id);
            ASSERT_TRUE(persist_operation(m_fs, root, record));
            // Damages the operation only after a good record was written, so each case differs
            // from the plain one in a single point.
            cases[i].plant(root / ".imports" / record.operation_id);
            if (cases[i].resize != 0)
                fs.resize[record.operation_id] = cases[i].resize;
            ids.push_back(record.operation_id);
            if (cases[i].listed)
                expected.push_back(record.operation_id);
        }
        char busy_hex[33];
        // The errno is added here too, so each walk has its own busy id in the shared log.
        std::snprintf(busy_hex, sizeof busy_hex, "%032x", 99'999 + refused);
        ImportOperation busy;
        busy.schema_version = 1;
        busy.operation_id = std::string("import_") + busy_hex;
        busy.template_id = std::string("template-") + busy_hex;
        busy.template_instance_id = std::string("tinst_") + busy_hex;
        busy.identity_key = OPERATIONS_KEY;
        busy.state = "prepared";
        stdfs::create_directory(root / ".imports" / busy.operation_id);
        ASSERT_TRUE(persist_operation(m_fs, root, busy));
        // Keeps the operation busy until this round ends; the listing must leave it out without
        // logging it.
        auto const held = lock_preparation(m_fs, root, busy.operation_id, OPERATIONS_KEY);
        ASSERT_TRUE(held);

        auto const page = list_operations_page(fs, root, OPERATIONS_KEY, std::nullopt);
        ASSERT_TRUE(page) << page.error();
        std::vector<std::string> listed;
        for (auto const& record : page->operations)
            listed.push_back(record.operation_id);
        EXPECT_EQ(listed, expected) << "in ascending order, the busy one left out";
        EXPECT_FALSE(page->next_cursor);
        auto const lines = logging::testing::read_log_lines(m_tmp.path() / ".orvex-enterprise" / "logs");
        // Counts the lines about one id, so an operation logged twice fails just as one not logged
        // at all. The " at " after the id ensures the whole id was matched.
        auto const logged = [&](std::string const& id) {
            return std::ranges::count_if(lines, [&](std::string const& line) {
                return line.find("Skipped unreadable import operation " + id + " at ") != std::string::npos;
            });
        };
        for (std::size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(logged(ids[i]), cases[i].logged ? 1 : 0) << cases[i].what;
        EXPECT_EQ(logged(busy.operation_id), 0) << "a busy operation";
    }
}

} // namespace import_operations_test
