/*
 * Exercises the preserving and listing of import artifacts on real temporary directories. The
 * fixture captures a baseline from a small template and writes a receipt holding its digest, so
 * the untouched state proves. The table tests build a fresh fixture for each case, apply one
 * change to it and compare the error code, with an empty string standing for success.
 */
#include "template_package_broker/import/import_baseline.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/import/import_journal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace import_artifacts_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::import_baseline;
using file_io::put_file;
using Names = std::vector<std::string>;

std::string const TEMPLATE_ID = "template-0123456789abcdef0123456789abcdef";
std::string const INSTANCE = "tinst_0123456789abcdef0123456789abcdef";
// Lower-case hex of the right length, so it is accepted under both digest rules.
std::string const ARCHIVE = std::string(64, 'c');

// The schema argument lets a case get the version wrong while the digest stays good. The digest is
// pasted in unescaped, so it must hold no quotes or backslashes.
std::string source_record(std::string const& digest, int schema = 1)
{
    return R"({"archive_sha256":")" + digest + R"(","schema_version":)" + std::to_string(schema) + "}";
}

// The digest is a parameter so that a receipt can be tied to a captured baseline or deliberately
// match none. The result is dereferenced unchecked, so the arguments must be ones receipt_bytes
// can encode.
std::string receipt_for(std::string const& template_id, std::string const& instance, std::string const& digest)
{
    return *import_transaction::receipt_bytes({ "import_0123456789abcdef0123456789abcdef", template_id, instance, 7, 1, digest });
}

// An imported template with its three artifacts, the baseline stored
// reformatted so that "canonical" and "as read" differ, and an installed
// replacement beside it that holds stale artifacts of its own.
struct ImportArtifacts {
    // Must stay the first member: the two paths below are initialised from it, and members are
    // initialised in declaration order.
    file_io::ScopedTempDir tmp;
    stdfs::path existing = tmp.path() / "existing";
    stdfs::path replacement = tmp.path() / "replacement";
    file_io::Fs& fs = file_io::default_fs();
    std::string baseline_canonical;
    std::string receipt;

    ImportArtifacts()
    {
        // verify_baseline asks a directory for its native instance id, so both copies carry
        // INSTANCE; the first test verifies the replacement as well.
        for (auto const& dir : { existing, replacement }) {
            stdfs::create_directories(dir / "attachments");
            put_file(dir / "TEMPLATE.md", "# Weekly\n");
            put_file(dir / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
            put_file(dir / "template-instance.json",
                R"({"schema_version":1,"template_instance_id":")" + INSTANCE + R"(","created_at":1})");
        }
        // Only the existing copy gets this file, yet the carried artifacts still verify in the
        // replacement, because verify_baseline proves the record and does not compare it with the
        // files around it.
        put_file(existing / "attachments" / "a.txt", "alpha");
        // Comes before the artifacts are written, since the receipt needs this digest.
        auto const captured = capture_baseline(fs, existing, INSTANCE);
        EXPECT_TRUE(captured) << captured.error();
        baseline_canonical = *canonical_bytes(captured->baseline);
        // Indenting by one space changes the bytes but not the value, so the digest over the
        // canonical form still matches.
        put_file(existing / std::string(BASELINE_FILE_NAME), nlohmann::json::parse(baseline_canonical).dump(1));
        // The added newline, like the space after the source record below, would be lost if the
        // file were encoded again, so it shows whether the copy is byte for byte.
        receipt = receipt_for(TEMPLATE_ID, INSTANCE, captured->digest) + "\n";
        put_file(existing / std::string(RECEIPT_FILE_NAME), receipt);
        put_file(existing / std::string(SOURCE_RECORD_FILE_NAME), source_record(ARCHIVE) + " ");
        // The word differs from all three real contents, so a file left uncleared or unreplaced
        // would show up in the comparisons.
        for (auto const name : { RECEIPT_FILE_NAME, BASELINE_FILE_NAME, SOURCE_RECORD_FILE_NAME })
            put_file(replacement / std::string(name), "stale");
    }

    std::string text_of(stdfs::path const& path) { return *fs.read_file(path); }

    // symlink_status does not follow links, so a dangling link still counts as present.
    Names artifacts_in(stdfs::path const& dir)
    {
        Names names;
        for (auto const name : { SOURCE_RECORD_FILE_NAME, RECEIPT_FILE_NAME, BASELINE_FILE_NAME })
            if (stdfs::exists(stdfs::symlink_status(dir / std::string(name))))
                names.emplace_back(name);
        return names;
    }
};

TEST(ImportArtifacts, preserving_carries_the_proven_artifacts_into_the_replacement)
{
    ImportArtifacts t;
    auto const preserved = preserve_import_artifacts(t.fs, t.existing, t.replacement, TEMPLATE_ID, INSTANCE);
    ASSERT_TRUE(preserved) << preserved.error();
    // The baseline arrives canonical, while the other two keep their extra whitespace and the
    // existing copy keeps its indented baseline.
    EXPECT_EQ(t.text_of(t.replacement / std::string(BASELINE_FILE_NAME)), t.baseline_canonical);
    EXPECT_EQ(t.text_of(t.replacement / std::string(RECEIPT_FILE_NAME)), t.receipt);
    EXPECT_EQ(t.text_of(t.replacement / std::string(SOURCE_RECORD_FILE_NAME)), source_record(ARCHIVE) + " ");
    EXPECT_EQ(t.text_of(t.existing / std::string(BASELINE_FILE_NAME)), nlohmann::json::parse(t.baseline_canonical).dump(1));
    // What was carried must also pass the listing's own proof in its new place.
    auto const paths = verified_import_artifact_paths(t.fs, t.replacement, TEMPLATE_ID, INSTANCE);
    ASSERT_TRUE(paths) << paths.error();
    // The names are spelled out instead of using the constants, which pins both their values and
    // their order.
    EXPECT_EQ(*paths, (Names { "template-import-source.json", "template-import-receipt.json", ".template-import-baseline.json" }));
}

TEST(ImportArtifacts, preserving_clears_stale_artifacts_and_carries_nothing_without_a_matching_receipt)
{
    struct Case {
        char const* what;
        std::function<void(ImportArtifacts&)> change;
    } const cases[] = {
        { "no receipt in the existing copy", [](auto& t) { stdfs::remove(t.existing / std::string(RECEIPT_FILE_NAME)); } },
        { "a receipt of another instance",
            [](auto& t) {
                // No baseline can match the digest "sha256:x", so success here also shows that a
                // foreign receipt returns before the baseline is verified.
                put_file(t.existing / std::string(RECEIPT_FILE_NAME), receipt_for(TEMPLATE_ID, "tinst_other", "sha256:x"));
            } },
        { "a receipt of another template",
            [](auto& t) {
                put_file(t.existing / std::string(RECEIPT_FILE_NAME), receipt_for("template-other", INSTANCE, "sha256:x"));
            } },
    };
    for (auto const& c : cases) {
        ImportArtifacts t;
        c.change(t);
        auto const preserved = preserve_import_artifacts(t.fs, t.existing, t.replacement, TEMPLATE_ID, INSTANCE);
        ASSERT_TRUE(preserved) << c.what << ": " << preserved.error();
        // An empty list means the three "stale" files were cleared even though nothing took their
        // place.
        EXPECT_EQ(t.artifacts_in(t.replacement), Names {}) << c.what;
    }
}

TEST(ImportArtifacts, preserving_refuses_what_it_cannot_prove)
{
    struct Case {
        char const* what;
        std::function<void(ImportArtifacts&)> change;
        std::string_view code;
    } const cases[] = {
        { "a link among the replacement's stale artifacts",
            [](auto& t) {
                // The file has to go first, as create_symlink fails on a path that exists. The
                // link points at a good baseline, so it is refused for being a link and not for
                // its content.
                stdfs::remove(t.replacement / std::string(BASELINE_FILE_NAME));
                stdfs::create_symlink(t.existing / std::string(BASELINE_FILE_NAME), t.replacement / std::string(BASELINE_FILE_NAME));
            },
            SYMLINK_FORBIDDEN },
        { "a directory named as the replacement's receipt",
            [](auto& t) {
                // Expects the same code as the link, because look_at_artifact sorts both as Other.
                stdfs::remove(t.replacement / std::string(RECEIPT_FILE_NAME));
                stdfs::create_directory(t.replacement / std::string(RECEIPT_FILE_NAME));
            },
            SYMLINK_FORBIDDEN },
        { "an unreadable receipt", [](auto& t) { put_file(t.existing / std::string(RECEIPT_FILE_NAME), "{"); }, IMPORT_BASELINE_INVALID },
        { "a receipt over 65,536 bytes",
            [](auto& t) { put_file(t.existing / std::string(RECEIPT_FILE_NAME), std::string(65'537, ' ')); }, FILE_TOO_LARGE },
        { "a baseline that no longer proves", [](auto& t) { put_file(t.existing / std::string(BASELINE_FILE_NAME), "{}"); },
            IMPORT_BASELINE_INVALID },
        { "an upper-case archive digest",
            [](auto& t) { put_file(t.existing / std::string(SOURCE_RECORD_FILE_NAME), source_record(std::string(64, 'C'))); },
            IMPORT_BASELINE_INVALID },
        { "a source record of schema 2",
            [](auto& t) { put_file(t.existing / std::string(SOURCE_RECORD_FILE_NAME), source_record(ARCHIVE, 2)); },
            IMPORT_BASELINE_INVALID },
        { "no source record", [](auto& t) { stdfs::remove(t.existing / std::string(SOURCE_RECORD_FILE_NAME)); },
            IMPORT_RECOVERY_REQUIRED },
    };
    for (auto const& c : cases) {
        ImportArtifacts t;
        c.change(t);
        auto const preserved = preserve_import_artifacts(t.fs, t.existing, t.replacement, TEMPLATE_ID, INSTANCE);
        // An unexpected success compares as an empty string, so it fails against the expected code
        // without calling error() on a success.
        EXPECT_EQ(preserved ? std::string() : preserved.error(), std::string(c.code)) << c.what;
        // A refusal must leave the installed copy in place.
        EXPECT_TRUE(stdfs::exists(t.existing / "TEMPLATE.md")) << c.what;
    }
}

TEST(ImportArtifacts, the_verified_artifacts_are_none_the_source_record_alone_or_all_three)
{
    // Leaves the source record as the only artifact; several cases start from this state and then
    // change that record.
    auto const only_source = [](ImportArtifacts& t) {
        stdfs::remove(t.existing / std::string(RECEIPT_FILE_NAME));
        stdfs::remove(t.existing / std::string(BASELINE_FILE_NAME));
    };
    struct Case {
        char const* what;
        std::function<void(ImportArtifacts&)> change;
        // Empty for the states that must be accepted.
        std::string_view code;
        Names names;
    } const cases[] = {
        { "all three", [](auto&) {}, "", { "template-import-source.json", "template-import-receipt.json", ".template-import-baseline.json" } },
        { "none",
            [&](auto& t) {
                only_source(t);
                stdfs::remove(t.existing / std::string(SOURCE_RECORD_FILE_NAME));
            },
            "", {} },
        { "the source record alone", only_source, "", { "template-import-source.json" } },
        { "the source record alone, its digest upper case",
            [&](auto& t) {
                // The preserving test refuses this same upper-case digest; listing accepts either
                // case.
                only_source(t);
                put_file(t.existing / std::string(SOURCE_RECORD_FILE_NAME), source_record(std::string(64, 'C')));
            },
            "", { "template-import-source.json" } },
        { "a receipt and a baseline without the source record",
            [](auto& t) { stdfs::remove(t.existing / std::string(SOURCE_RECORD_FILE_NAME)); }, IMPORT_RECOVERY_REQUIRED, {} },
        { "a receipt without its baseline", [](auto& t) { stdfs::remove(t.existing / std::string(BASELINE_FILE_NAME)); },
            IMPORT_RECOVERY_REQUIRED, {} },
        { "a receipt of another template",
            [](auto& t) {
                // The real baseline digest is kept, so the template id is the only thing that does
                // not match.
                auto const text = t.text_of(t.existing / std::string(RECEIPT_FILE_NAME));
                auto receipt = *import_transaction::read_import_receipt(text);
                put_file(t.existing / std::string(RECEIPT_FILE_NAME), receipt_for("template-other", INSTANCE, receipt.baseline_digest));
            },
            IMPORT_BASELINE_INVALID, {} },
        { "a baseline edited after import",
            [](auto& t) {
                // Only a text value changes, so the record stays well formed and what no longer
                // fits is the digest in the receipt.
                auto baseline = nlohmann::json::parse(t.baseline_canonical);
                baseline["templateMarkdown"] = "# Edited\n";
                put_file(t.existing / std::string(BASELINE_FILE_NAME), baseline.dump());
            },
            IMPORT_BASELINE_INVALID, {} },
        { "a digest that is not hex",
            [&](auto& t) {
                only_source(t);
                // The length is still 64 and 'g' is the first letter past the hex digits, so only
                // the character test can refuse it.
                put_file(t.existing / std::string(SOURCE_RECORD_FILE_NAME), source_record(std::string(64, 'g')));
            },
            IMPORT_BASELINE_INVALID, {} },
        { "a source record that is a link",
            [](auto& t) {
                stdfs::remove(t.existing / std::string(SOURCE_RECORD_FILE_NAME));
                // The target is a readable regular file, yet lstat sees the link itself, so the
                // classification refuses it before any read.
                stdfs::create_symlink(t.existing / "TEMPLATE.md", t.existing / std::string(SOURCE_RECORD_FILE_NAME));
            },
            IMPORT_BASELINE_INVALID, {} },
        { "a FIFO as the baseline",
            [](auto& t) {
                // Opening a FIFO for reading normally blocks until a writer appears. All three
                // names are classified before the first read, so the case returns instead of
                // hanging.
                stdfs::remove(t.existing / std::string(BASELINE_FILE_NAME));
                ::mkfifo((t.existing / std::string(BASELINE_FILE_NAME)).c_str(), 0600);
            },
            IMPORT_BASELINE_INVALID, {} },
    };
    for (auto const& c : cases) {
        ImportArtifacts t;
        c.change(t);
        auto const paths = verified_import_artifact_paths(t.fs, t.existing, TEMPLATE_ID, INSTANCE);
        EXPECT_EQ(paths ? std::string() : paths.error(), std::string(c.code)) << c.what;
        // The names are compared on success only, so the empty lists in the failing cases have no
        // effect.
        if (paths)
            EXPECT_EQ(*paths, c.names) << c.what;
    }
}

} // namespace import_artifacts_test
