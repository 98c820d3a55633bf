/*
 * Builds small package directories in temporary folders and checks what the baseline functions
 * accept, what they refuse and with which error text. The cases follow an install in order:
 * capture a baseline of the target, compare it with the tree digest the caller expects, then hold
 * it against the directory again after a file has changed. The table of capture cases shares one
 * fixture and varies only the arguments, so no case in it may write to the copy. Local metadata is
 * checked separately, on JSON values and without touching the disk.
 */
#include "template_package_broker/install/install_baseline.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/result_text_for_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace install_baseline_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using file_io::put_file;

// tmp must stay declared before target, because members are initialised in declaration order and
// target is built from tmp.path(). Each test that uses it makes its own, so a changed file does
// not leak into another test.
struct Existing {
    file_io::ScopedTempDir tmp;
    stdfs::path target = tmp.path() / "weekly";
    Existing()
    {
        stdfs::create_directories(target / "skills");
        put_file(target / "TEMPLATE.md", "# Weekly\n");
        put_file(target / "skills" / "notes.md", "notes");
        put_file(target / "manifest.json", "{}");
    }
};

// Arguments that vary between capture cases; a field left out of the initialiser stays empty,
// which means no expectation of that kind.
struct CaptureCall {
    std::optional<stdfs::path> file;
    std::optional<std::string> markdown;
    std::vector<ExpectedDependency> dependencies;
    std::optional<std::uint64_t> modified_ms;
};

// Folds the result into one string, so a table can hold an error text, "present" or "absent" in
// the same column.
std::string capture_outcome(stdfs::path const& target, CaptureCall const& call)
{
    auto const baseline = capture_install_baseline(
        file_io::default_fs(), target, call.file, call.markdown, call.dependencies, call.modified_ms);
    if (!baseline)
        return baseline.error();
    return baseline->present() ? "present" : "absent";
}

TEST(CaptureInstallBaseline, a_new_install_needs_an_empty_target_and_no_expectations)
{
    file_io::ScopedTempDir tmp;
    EXPECT_EQ(capture_outcome(tmp.path() / "weekly", {}), "absent");
    // An expected time or markdown says the caller saw a copy, so a target that is not there is a
    // conflict rather than a new install.
    EXPECT_EQ(capture_outcome(tmp.path() / "weekly", { .modified_ms = 5 }), INSTALL_CONFLICT);
    EXPECT_EQ(capture_outcome(tmp.path() / "weekly", { .markdown = "# Weekly\n" }), INSTALL_CONFLICT);
    // Even an empty directory is in the way when no existing file is named.
    stdfs::create_directory(tmp.path() / "weekly");
    EXPECT_EQ(capture_outcome(tmp.path() / "weekly", {}), INSTALL_CONFLICT);
}

TEST(CaptureInstallBaseline, holds_the_existing_copy_against_what_the_page_showed)
{
    Existing copy;
    stdfs::path const entry = copy.target / "TEMPLATE.md";
    // The bare form that ExpectedDependency takes; the prefixed case below puts sha256: before
    // this same value to show that form refused.
    std::string const notes_sha = sha256_file(file_io::default_fs(), copy.target / "skills" / "notes.md").value();
    // Same content as notes.md, so the hash matches and only the place outside the target can
    // cause the refusal.
    put_file(copy.tmp.path() / "outside.md", "notes");
    // The relative link text resolves from the link's own directory, so weekly-link leads to the
    // real copy and its case fails for being a link, not for a missing file.
    stdfs::create_symlink("weekly", copy.tmp.path() / "weekly-link");
    struct Case {
        char const* what;
        stdfs::path target;
        CaptureCall call;
        std::string_view outcome;
    } const cases[] = {
        { "the entry file alone", copy.target, { .file = entry }, "present" },
        { "every expectation met", copy.target, { .file = entry, .markdown = "# Weekly\n", .dependencies = { { copy.target / "skills" / "notes.md", notes_sha } } }, "present" },
        { "another file of the target", copy.target, { .file = copy.target / "manifest.json" }, PATH_INVALID },
        { "a nested file", copy.target, { .file = copy.target / "skills" / "notes.md" }, PATH_INVALID },
        { "the target a link", copy.tmp.path() / "weekly-link", { .file = copy.tmp.path() / "weekly-link" / "TEMPLATE.md" }, PATH_INVALID },
        { "other markdown", copy.target, { .file = entry, .markdown = "# Changed\n" }, INSTALL_CONFLICT },
        { "another modified time", copy.target, { .file = entry, .modified_ms = 1 }, INSTALL_CONFLICT },
        { "a prefixed dependency hash", copy.target, { .file = entry, .dependencies = { { copy.target / "skills" / "notes.md", "sha256:" + notes_sha } } }, PATH_INVALID },
        { "a dependency outside", copy.target, { .file = entry, .dependencies = { { copy.tmp.path() / "outside.md", notes_sha } } }, PATH_INVALID },
        { "a missing dependency", copy.target, { .file = entry, .dependencies = { { copy.target / "skills" / "gone.md", notes_sha } } }, INSTALL_CONFLICT },
        { "a changed dependency", copy.target, { .file = entry, .dependencies = { { copy.target / "TEMPLATE.md", notes_sha } } }, INSTALL_CONFLICT },
    };
    for (auto const& c : cases)
        EXPECT_EQ(capture_outcome(c.target, c.call), c.outcome) << c.what;
}

TEST(CaptureInstallBaseline, refuses_an_entry_path_that_is_itself_a_link)
{
    Existing copy;
    // The link leads to a good entry file in the same directory, so a check that only followed it
    // would find nothing wrong.
    stdfs::create_symlink("TEMPLATE.md", copy.target / "WORKFLOW.md");
    EXPECT_EQ(capture_outcome(copy.target, { .file = copy.target / "WORKFLOW.md" }), PATH_INVALID);
}

TEST(InstallBaseline, the_recheck_and_the_expected_tree_follow_the_captured_copy)
{
    Existing copy;
    auto const baseline = capture_install_baseline(file_io::default_fs(), copy.target, copy.target / "TEMPLATE.md", {}, {}, {}).value();
    EXPECT_EQ(baseline.entry_file, "TEMPLATE.md");
    EXPECT_EQ(baseline.tree_digest, installed_tree_digest(file_io::default_fs(), copy.target).value());
    EXPECT_TRUE(recheck_install_baseline(file_io::default_fs(), baseline, copy.target).has_value());

    EXPECT_TRUE(check_expected_install_tree(baseline, std::nullopt).has_value());
    EXPECT_TRUE(check_expected_install_tree(baseline, baseline.tree_digest).has_value());
    // substr(7) drops the seven characters of sha256:, leaving the right hash in the wrong form.
    EXPECT_EQ(error_of(check_expected_install_tree(baseline, baseline.tree_digest->substr(7))), INSTALL_CONFLICT);
    EXPECT_EQ(error_of(check_expected_install_tree(baseline, "sha256:" + std::string(64, '0'))), INSTALL_CONFLICT);
    // An expected digest needs a captured copy to compare with, so an absent baseline conflicts
    // too.
    EXPECT_EQ(error_of(check_expected_install_tree(InstallBaseline {}, baseline.tree_digest)), INSTALL_CONFLICT);

    // From here on the baseline describes an older tree, so the checks that expect success must
    // come before this write.
    put_file(copy.target / "skills" / "notes.md", "changed");
    EXPECT_EQ(error_of(recheck_install_baseline(file_io::default_fs(), baseline, copy.target)), INSTALL_CONFLICT);
    // An absent baseline demands that nothing is there: the existing directory conflicts, while
    // the missing one below passes.
    EXPECT_EQ(error_of(recheck_install_baseline(file_io::default_fs(), InstallBaseline {}, copy.target)), INSTALL_CONFLICT);
    EXPECT_TRUE(recheck_install_baseline(file_io::default_fs(), InstallBaseline {}, copy.tmp.path() / "none").has_value());
}

TEST(ValidateLocalMetadata, allows_the_known_keys_with_their_types_or_null)
{
    // The number cases probe the edges of an unsigned 64-bit integer: 18446744073709551615 is the
    // largest and passes, -1 is below the range, and 1e2 fails although it equals 100, because the
    // JSON parser stores exponent forms as floating point. Keys match by exact case, and an
    // unknown key fails even when its value is null.
    struct Case {
        char const* text;
        std::string_view outcome;
    } const cases[] = {
        { R"({})", "" },
        { R"({"enterpriseLeaseExpiresAt":null,"enterpriseKnownDeny":false,"authorUserId":"u1"})", "" },
        { R"({"enterpriseLeaseExpiresAt":18446744073709551615})", "" },
        { R"({"enterpriseLeaseExpiresAt":-1})", MANIFEST_INVALID },
        { R"({"enterpriseLeaseExpiresAt":1.5})", MANIFEST_INVALID },
        { R"({"enterpriseLatestLiveVersionNo":1e2})", MANIFEST_INVALID },
        { R"({"enterpriseKnownDeny":"true"})", MANIFEST_INVALID },
        { R"({"enterpriseStatus":3})", MANIFEST_INVALID },
        { R"({"enterprisestatus":"live"})", MANIFEST_INVALID },
        { R"({"somethingElse":null})", MANIFEST_INVALID },
        { R"([])", MANIFEST_INVALID },
        { R"("text")", MANIFEST_INVALID },
    };
    for (auto const& c : cases) {
        auto const result = validate_local_metadata(nlohmann::json::parse(c.text));
        EXPECT_EQ(error_of(result), c.outcome) << c.text;
    }
}

TEST(ValidateLocalMetadata, the_compact_form_may_fill_the_limit_and_no_more)
{
    // The frame is 33 bytes, so the note gets 1,048,576 - 33 = 1,048,543 characters. Each x is one
    // byte and needs no escape, which makes the dump exactly as long as the limit.
    std::string const frame = R"({"enterpriseLatestReviewNote":""})";
    nlohmann::json metadata = { { "enterpriseLatestReviewNote", std::string(LOCAL_METADATA_MAX_BYTES - frame.size(), 'x') } };
    ASSERT_EQ(metadata.dump().size(), LOCAL_METADATA_MAX_BYTES);
    EXPECT_TRUE(validate_local_metadata(metadata).has_value());
    // One more character makes 1,048,577 bytes, the smallest size that must be refused.
    metadata["enterpriseLatestReviewNote"] = metadata["enterpriseLatestReviewNote"].get<std::string>() + "x";
    EXPECT_EQ(error_of(validate_local_metadata(metadata)), FILE_TOO_LARGE);
}

} // namespace install_baseline_test
