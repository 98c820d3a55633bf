/*
 * Pins what belongs to an import baseline and when a stored one counts as proven, mostly over a
 * real temporary directory. The fixture builds a small template; a test captures it, stores the
 * canonical record beside the files, then damages the record or edits the tree before verifying or
 * comparing. Edits have to follow the store, because the comparison takes the earlier state from
 * that record alone. The list comparison and the string byte count run on plain values. Two tests
 * write about ten thousand files each, and one of those also measures the process's peak memory.
 */
#include "template_package_broker/import/import_baseline.h"

#include "fs/scoped_temp_dir.h"
#include "runtime/slack_for_test.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

namespace import_baseline_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::import_baseline;
using file_io::put_file;
using Paths = std::vector<std::string>;

std::string const INSTANCE = "tinst_0123456789abcdef0123456789abcdef";

TEST(BaselineChangeLists, each_kind_of_change_once_in_byte_order)
{
    // Neither side is sorted, so the ascending lists expected below cannot come from the input
    // order.
    std::vector<BaselineFile> const baseline {
        { "b.md", 3, "sha256:1" },
        { "TEMPLATE.md", 5, "sha256:2" },
        { "gone.txt", 1, "sha256:3" },
        { "same.txt", 4, "sha256:4" },
        { "resized.txt", 4, "sha256:5" },
        { "a.md", 2, "sha256:6" },
    };
    // Against the baseline, a.md and b.md keep their size and differ in digest, while resized.txt
    // keeps its digest and differs in size: either difference alone makes a file changed.
    // TEMPLATE.md and template.md have equal content but differ in case, so they count as one
    // deletion and one addition, not as the same file.
    std::vector<BaselineFile> const current {
        { "same.txt", 4, "sha256:4" },
        { "b.md", 3, "sha256:9" },
        { "template.md", 5, "sha256:2" },
        { "resized.txt", 5, "sha256:5" },
        { "a.md", 2, "sha256:7" },
        { "\xC3\xA9.md", 1, "sha256:8" },
        { "Z.md", 1, "sha256:8" },
    };
    auto const changes = change_lists(baseline, current);
    EXPECT_EQ(changes.changed_files, (Paths { "a.md", "b.md", "resized.txt" }));
    // Bytes compare as unsigned values: Z is 0x5A, t is 0x74 and the first byte of the accented
    // name is 0xC3, so that name comes last. A signed comparison would put it first.
    EXPECT_EQ(changes.added_files, (Paths { "Z.md", "template.md", "\xC3\xA9.md" }));
    EXPECT_EQ(changes.deleted_files, (Paths { "TEMPLATE.md", "gone.txt" }));
}

TEST(BaselineChangeLists, identical_sides_and_empty_sides)
{
    std::vector<BaselineFile> const files { { "x", 1, "sha256:1" } };
    auto const same = change_lists(files, files);
    EXPECT_TRUE(same.changed_files.empty() && same.added_files.empty() && same.deleted_files.empty());
    // An empty baseline makes every current file an addition; the next line is the mirror case,
    // where an empty current side makes every baseline file a deletion.
    EXPECT_EQ(change_lists({}, files).added_files, Paths { "x" });
    EXPECT_EQ(change_lists(files, {}).deleted_files, Paths { "x" });
}

// A small imported template: two markdown documents, a manifest, one
// attachment, and the local-only records a baseline leaves out.
class BaselineTree : public ::testing::Test {
protected:
    file_io::ScopedTempDir m_tmp;
    // Built from m_tmp, so it has to stay declared after it: members are initialised in
    // declaration order.
    stdfs::path m_dir = m_tmp.path() / "template-x";
    file_io::Fs& m_fs = file_io::default_fs();

    void SetUp() override
    {
        stdfs::create_directories(m_dir / "attachments" / "notes");
        put_file(m_dir / "TEMPLATE.md", "# Weekly\n");
        put_file(m_dir / "WORKFLOW.md", "steps\n");
        put_file(m_dir / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
        put_file(m_dir / "attachments" / "notes" / "a.txt", "alpha");
        // This record, the receipt and stray.txt are there to be left out: none of them may appear
        // in a captured file list.
        put_file(m_dir / "template-instance.json", R"({"schema_version":1,"template_instance_id":")" + INSTANCE + R"(","created_at":1})");
        put_file(m_dir / "template-import-receipt.json", "{}");
        put_file(m_dir / "stray.txt", "not portable");
    }

    // Captures and stores the baseline; answers its digest.
    std::string store()
    {
        auto const captured = capture_baseline(m_fs, m_dir, INSTANCE);
        EXPECT_TRUE(captured) << captured.error();
        // Written in the canonical form the digest was taken over. The file lands inside the tree
        // it describes, yet later inventories do not list it, so storing a baseline does not
        // itself show up as an added file.
        put_file(m_dir / std::string(BASELINE_FILE_NAME), *canonical_bytes(captured->baseline));
        return captured->digest;
    }
};

TEST_F(BaselineTree, a_capture_holds_the_portable_files_only_and_verifies_even_reformatted)
{
    auto const captured = capture_baseline(m_fs, m_dir, INSTANCE);
    ASSERT_TRUE(captured) << captured.error();
    Paths paths;
    for (auto const& file : captured->baseline.files)
        paths.push_back(file.path);
    // Byte order puts the capitals first: T, W, a, t. The other tests index the files by these
    // positions, for example files[2] for the attachment and files[3] for the manifest.
    EXPECT_EQ(paths, (Paths { "TEMPLATE.md", "WORKFLOW.md", "attachments/notes/a.txt", "template-dependencies.json" }));
    EXPECT_EQ(captured->baseline.files[2].sha256, sha256_digest("alpha"));
    auto const bytes = *canonical_bytes(captured->baseline);
    // The fixture's manifest names schema_version first; the canonical record has dependencies
    // first, which shows that nested keys are ordered too and not copied as the file had them.
    EXPECT_TRUE(bytes.starts_with(R"({"dependencyManifest":{"dependencies":[],"schema_version":1},"files":[{"path":"TEMPLATE.md","sha256":")"));
    EXPECT_EQ(captured->digest, sha256_digest(bytes));

    // The indented text has other bytes than the digest was taken over. It still verifies because
    // the digest is computed again from the parsed record, not from the file.
    auto const pretty = nlohmann::json::parse(bytes).dump(2);
    put_file(m_dir / std::string(BASELINE_FILE_NAME), pretty);
    auto const verified = verify_baseline(m_fs, m_dir, INSTANCE, captured->digest);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->workflow_markdown, "steps\n");
}

TEST_F(BaselineTree, capture_refuses_what_a_baseline_cannot_hold)
{
    struct Case {
        char const* what;
        std::function<void(stdfs::path const&)> change;
        // The error code expected, or an empty string when the capture has to succeed.
        std::string_view code;
    } const cases[] = {
        { "a link", [](auto const& d) { stdfs::create_symlink(d / "TEMPLATE.md", d / "attachments" / "link"); }, SYMLINK_FORBIDDEN },
        { "a FIFO", [](auto const& d) { ::mkfifo((d / "attachments" / "pipe").c_str(), 0600); }, NON_REGULAR_FILE },
        { "markdown that is not UTF-8", [](auto const& d) { put_file(d / "WORKFLOW.md", "\xFF\xFE"); }, IMPORT_BASELINE_INVALID },
        { "both markdown documents missing", [](auto const& d) { stdfs::remove(d / "TEMPLATE.md"); stdfs::remove(d / "WORKFLOW.md"); }, IMPORT_BASELINE_INVALID },
        { "no dependency manifest", [](auto const& d) { stdfs::remove(d / "template-dependencies.json"); }, template_package_broker::IMPORT_RECOVERY_REQUIRED },
        { "a manifest of schema 2", [](auto const& d) { put_file(d / "template-dependencies.json", R"({"schema_version":2,"dependencies":[]})"); }, MANIFEST_INVALID },
        { "a link in a non-portable place is not looked at", [](auto const& d) { stdfs::create_symlink(d / "TEMPLATE.md", d / "other-link"); }, "" },
    };
    for (auto const& c : cases) {
        file_io::ScopedTempDir tmp;
        auto const dir = tmp.path() / "t";
        // Each case damages its own copy, so one case's change cannot cause the next one's
        // refusal.
        stdfs::copy(m_dir, dir, stdfs::copy_options::recursive);
        c.change(dir);
        auto const captured = capture_baseline(m_fs, dir, INSTANCE);
        // Success is turned into an empty string, so one comparison serves both the refusals and
        // the last case, which expects a capture.
        EXPECT_EQ(captured ? std::string() : captured.error(), std::string(c.code)) << c.what;
    }
    // The directory is good here, so only the instance id can be the cause: empty, 129 characters
    // long, or holding a space.
    for (std::string const& id : { std::string(), std::string(129, 'a'), std::string("tinst x") })
        EXPECT_EQ(capture_baseline(m_fs, m_dir, id).error(), IMPORT_BASELINE_INVALID) << id;
}

TEST_F(BaselineTree, the_ten_thousandth_file_is_taken_and_the_next_refused)
{
    // The fixture's attachment has to go, or it would count as one file too many.
    stdfs::remove_all(m_dir / "attachments");
    stdfs::create_directories(m_dir / "attachments");
    // Together with the two markdown documents and the manifest this gives 9,997 + 3 = 10,000
    // files. The files are empty, so the count is the only limit in reach.
    for (std::size_t i = 0; i < BASELINE_FILES_MAX - 3; ++i)
        put_file(m_dir / "attachments" / std::to_string(i), "");
    auto const full = inventory(m_fs, m_dir);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), BASELINE_FILES_MAX);
    put_file(m_dir / "attachments" / "one-more", "");
    EXPECT_EQ(inventory(m_fs, m_dir).error(), FILE_COUNT_EXCEEDED);
}

TEST(BaselineRecordSize, a_string_is_counted_as_the_writer_escapes_it)
{
    // The writer itself is the reference. Control characters without a short escape take six
    // bytes, while 0x7F and UTF-8 text stay as they are: 0x01, 0x1F and 0x7F give 6 + 6 + 1, plus
    // two quotes, 15 bytes. The explicit lengths matter for the null character, which would end a
    // plain literal.
    for (std::string const text : { std::string(), std::string("plain"), std::string("\"quoted\" \\ back"),
             std::string("\b\f\n\r\t"), std::string("\x01\x1F\x7F", 3), std::string(1, '\0'),
             std::string("\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x8A\x80") })
        EXPECT_EQ(json_string_bytes(text), nlohmann::json(text).dump().size()) << nlohmann::json(text).dump();
}

// Two documents of control characters at the per-file cap escape to six
// bytes a byte, and 9,997 long attachment paths take the record past its
// cap: refused as too large before the record is written out in memory.
TEST_F(BaselineTree, a_record_sure_to_pass_its_cap_is_refused_without_being_built)
{
    stdfs::remove_all(m_dir / "attachments");
    stdfs::remove(m_dir / "WORKFLOW.md");
    std::string const controls(BASELINE_FILE_MAX_BYTES, '\x01');
    put_file(m_dir / "TEMPLATE.md", controls);
    // The 64 bytes left off make room for the 38-byte manifest: 157,286,400 + 157,286,336 + 38 =
    // 314,572,774, just under the total cap of 314,572,800. With two full-size documents the total
    // size would be refused first, and the record's cap would not be reached.
    put_file(m_dir / "WORKFLOW.md", std::string_view(controls).substr(64));
    auto deep = m_dir / "attachments";
    // Seven directories of 250 characters make each path long while its nine components stay
    // within the depth limit of 16.
    for (char letter = 'a'; letter < 'h'; ++letter)
        deep /= std::string(250, letter);
    stdfs::create_directories(deep);
    // The documents escape to 1,887,436,416 bytes, which leaves 18,628,992 below the record cap.
    // Each path here has up to 1,973 characters, and all 9,997 add 19,722,971, so the paths alone
    // carry the record over. The files are empty to leave the total size untouched.
    for (std::size_t i = 0; i < BASELINE_FILES_MAX - 3; ++i)
        put_file(deep / (std::string(200, 'f') + std::to_string(i)), "");
    // Taken after the 150 MiB test string exists, so that string is already in the starting
    // figure. The value is a high-water mark, and the difference is how far the capture raised it.
    rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    auto const captured = capture_baseline(m_fs, m_dir, INSTANCE);
    rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(captured ? std::string() : captured.error(), FILE_TOO_LARGE);
    // The two documents are read whole (300 MiB); the record would be 1.9 GB.
    // ThreadSanitizer's shadow of every page read counts in the peak too.
    if (ORVEX_UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "peak growth is not the program's own under ThreadSanitizer";
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1'000'000L) << "KiB of peak growth";
}

TEST_F(BaselineTree, verification_refuses_a_baseline_it_cannot_prove)
{
    auto const digest = store();
    auto const stored = *read_import_baseline(*m_fs.read_file(m_dir / std::string(BASELINE_FILE_NAME)));
    // Changes a copy of the good baseline, stores it and answers the digest of the changed record.
    // The digest therefore matches in every case below, and the refusal has to come from the
    // checks on the values.
    auto const rewritten = [&](auto change) {
        auto baseline = stored;
        change(baseline);
        put_file(m_dir / std::string(BASELINE_FILE_NAME), *canonical_bytes(baseline));
        return sha256_digest(*canonical_bytes(baseline));
    };
    // The stored file is still good in these three calls; the arguments are wrong instead: another
    // instance, a digest in capital hex, and a well-formed digest of other content.
    EXPECT_EQ(verify_baseline(m_fs, m_dir, "tinst_other", digest).error(), IMPORT_BASELINE_INVALID);
    EXPECT_EQ(verify_baseline(m_fs, m_dir, INSTANCE, "sha256:" + std::string(64, 'A')).error(), IMPORT_BASELINE_INVALID);
    EXPECT_EQ(verify_baseline(m_fs, m_dir, INSTANCE, sha256_digest("other")).error(), IMPORT_BASELINE_INVALID);
    struct Case {
        char const* what;
        std::function<void(ImportBaseline&)> change;
    } const cases[] = {
        { "paths out of order", [](auto& b) { std::swap(b.files[0], b.files[1]); } },
        { "a repeated path", [](auto& b) { b.files[1] = b.files[0]; } },
        { "a path that is not portable", [](auto& b) { b.files[3].path = "zz.txt"; } },
        { "a path not normalised", [](auto& b) { b.files[2].path = "attachments//notes/a.txt"; } },
        { "a bare file digest", [](auto& b) { b.files[0].sha256 = std::string(64, 'a'); } },
        { "another instance", [](auto& b) { b.template_instance_id = "tinst_other"; } },
        { "schema 2", [](auto& b) { b.schema_version = 2; } },
    };
    for (auto const& c : cases) {
        auto const proven = rewritten(c.change);
        // Only the refusal is checked, not its code, because a path that is not normalised may
        // answer with the normaliser's own error.
        EXPECT_FALSE(verify_baseline(m_fs, m_dir, INSTANCE, proven)) << c.what;
    }
    // Puts the good record back after the last case, so that the extra key is the only thing wrong
    // below.
    put_file(m_dir / std::string(BASELINE_FILE_NAME), *canonical_bytes(stored));
    auto const text = *m_fs.read_file(m_dir / std::string(BASELINE_FILE_NAME));
    // Drops the closing brace and appends one more key, which is still valid JSON. The original
    // digest is passed: if the reader silently dropped unknown keys, the record would serialise to
    // its first bytes again and verify.
    put_file(m_dir / std::string(BASELINE_FILE_NAME), text.substr(0, text.size() - 1) + R"(,"extra":1})");
    EXPECT_EQ(verify_baseline(m_fs, m_dir, INSTANCE, digest).error(), IMPORT_BASELINE_INVALID);
}

TEST_F(BaselineTree, a_comparison_shows_edits_additions_and_deletions)
{
    // Has to run before the edits, so that the record holds the fixture's first state.
    auto const digest = store();
    auto const before = *portable_tree_digest(m_fs, m_dir);
    put_file(m_dir / "stray.txt", "changed, but not portable");
    // A file outside the portable set may change freely without moving the tree digest.
    EXPECT_EQ(*portable_tree_digest(m_fs, m_dir), before);

    put_file(m_dir / "TEMPLATE.md", "# Monthly\n");
    // Only one of the two documents goes; with both missing the directory could not be captured at
    // all.
    stdfs::remove(m_dir / "WORKFLOW.md");
    put_file(m_dir / "attachments" / "b.txt", "beta");
    auto const compared = compare_baseline(m_fs, m_dir, INSTANCE, digest);
    ASSERT_TRUE(compared) << compared.error();
    EXPECT_NE(*portable_tree_digest(m_fs, m_dir), before);
    auto const page = comparison_json(*compared);
    // Compared as text to pin the key order as well. The initial texts come from the stored record
    // and the current ones from the directory, so the removed document is null now but still has
    // its initial text. The receipt, the stray file and the stored baseline appear in none of the
    // lists.
    EXPECT_EQ(page.dump(),
        R"({"templateInstanceId":")" + INSTANCE + R"(","baselineDigest":")" + digest
            + R"(","initialTemplateMarkdown":"# Weekly\n","initialWorkflowMarkdown":"steps\n",)"
            + R"("currentTemplateMarkdown":"# Monthly\n","currentWorkflowMarkdown":null,)"
            + R"("initialDependencyManifest":{"dependencies":[],"schema_version":1},)"
            + R"("changedFiles":["TEMPLATE.md"],"addedFiles":["attachments/b.txt"],"deletedFiles":["WORKFLOW.md"]})");
}

} // namespace import_baseline_test
