/*
 * Builds small files in a scratch directory, passes their paths to the broker's two prepare
 * functions, and compares either the error code or the resulting selection, control frame and
 * expiry. The rule table drives both functions with one loop. The later tests cover what counts as
 * a regular file, which path ends up in the frame, and the exact JSON text, with the frame
 * builders also called directly so that their reference, path and expiry can be fixed.
 */
#include "gateway/file_selection_broker/file_selection_broker.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace selections_test {

namespace broker = file_selection_broker;
namespace stdfs = std::filesystem;

// Growing an empty file with ftruncate sets its length without writing data, so the rows at the
// size limits stay cheap. The ASSERT macros need a void function, and a failure returns from this
// helper alone: the calling test goes on.
void make_sparse_file(stdfs::path const& path, std::uint64_t size)
{
    int const fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

struct SelectionRow {
    char const* name;
    std::uint64_t size;
    // Chooses the prepare function: true for skill packages, false for connector packages.
    bool skill;
    // Empty when the file must be accepted, otherwise the exact error code.
    std::optional<std::string> code;
};

TEST(Selections, the_file_rules_of_both_kinds)
{
    file_io::ScopedTempDir dir;
    // The limits are inclusive: a file of exactly the maximum passes and one more byte fails. A
    // name made of nothing but the extension is refused, and the extension matches in either case.
    SelectionRow const rows[] = {
        { "full.orvex-connector", broker::CONNECTOR_PACKAGE_MAX_BYTES, false, std::nullopt },
        { "over.orvex-connector", broker::CONNECTOR_PACKAGE_MAX_BYTES + 1, false, "package.file_too_large" },
        { ".orvex-connector", 3, false, "package.invalid_file_type" },
        { "Tool.ORVEX-CONNECTOR", 3, false, std::nullopt },
        { "wrong.zip", 3, false, "package.invalid_file_type" },
        { "full.zip", broker::SKILL_PACKAGE_MAX_BYTES, true, std::nullopt },
        { "over.zip", broker::SKILL_PACKAGE_MAX_BYTES + 1, true, "package.file_too_large" },
        { "SKILL.MD", 3, true, std::nullopt },
        { ".zip", 3, true, "package.invalid_file_type" },
        { "skill.markdown", 3, true, "package.invalid_file_type" },
        { "bundle.tar", 3, true, "package.invalid_file_type" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder for each row lets the file carry exactly the row's name, with no other file
        // beside it.
        auto const sub = dir.path() / (std::string(row.name) + ".d");
        stdfs::create_directory(sub);
        auto const path = sub / row.name;
        make_sparse_file(path, row.size);
        if (row.skill) {
            auto prepared = broker::prepare_skill_package_selection(path, 1000);
            // Mapping success to nullopt lets one comparison cover both outcomes. A mismatch ends
            // the whole test, so the rows after it do not run.
            ASSERT_EQ(prepared ? std::nullopt : std::optional(prepared.error()), row.code);
            if (prepared) {
                EXPECT_EQ(prepared->selection.file_name, row.name);
                EXPECT_EQ(prepared->selection.byte_size, row.size);
            }
        } else {
            auto prepared = broker::prepare_connector_package_selection(path, 1000);
            ASSERT_EQ(prepared ? std::nullopt : std::optional(prepared.error()), row.code);
            if (prepared) {
                EXPECT_EQ(prepared->selection.file_name, row.name);
                EXPECT_EQ(prepared->selection.byte_size, row.size);
            }
        }
    }
}

TEST(Selections, directories_and_missing_files_are_not_regular_files)
{
    file_io::ScopedTempDir dir;
    stdfs::create_directory(dir.path() / "folder.orvex-connector");
    EXPECT_EQ(broker::prepare_connector_package_selection(dir.path() / "folder.orvex-connector", 0).error(),
        "package.not_a_regular_file");
    // This name also has a wrong extension, yet the answer concerns the file: the regular-file
    // check wins over the name check.
    EXPECT_EQ(broker::prepare_connector_package_selection(dir.path() / "missing.txt", 0).error(),
        "package.not_a_regular_file");
    EXPECT_EQ(broker::prepare_skill_package_selection(dir.path() / "gone.zip", 0).error(),
        "package.not_a_regular_file");
    // The file before the NUL exists and has a package name; the path is
    // still not one file.
    file_io::put_file(dir.path() / "real.orvex-connector", "12345");
    // The NUL is added as a counted string because appending a literal would stop at it. System
    // calls taking C strings would stop there too and find the real file, which is what the
    // expected refusal rules out.
    std::string const cut = (dir.path() / "real.orvex-connector").string() + std::string(1, '\0') + ".zip";
    EXPECT_EQ(broker::prepare_connector_package_selection(stdfs::path(cut), 0).error(), "package.not_a_regular_file");
}

TEST(Selections, a_symlink_is_followed_for_metadata_and_sent_as_its_own_path)
{
    file_io::ScopedTempDir dir;
    file_io::put_file(dir.path() / "real.orvex-connector", "12345");
    stdfs::create_symlink(dir.path() / "real.orvex-connector", dir.path() / "link.orvex-connector");
    // The size must be the 5 bytes of the target, not the length of the link itself, while the
    // name and the frame's path stay those of the link.
    auto prepared = broker::prepare_connector_package_selection(dir.path() / "link.orvex-connector", 42);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->selection.file_name, "link.orvex-connector");
    EXPECT_EQ(prepared->selection.byte_size, 5u);
    EXPECT_EQ(prepared->frame["path"], (dir.path() / "link.orvex-connector").string());
}

TEST(Selections, a_relative_path_is_canonicalised)
{
    file_io::ScopedTempDir dir;
    file_io::put_file(dir.path() / "real.orvex-connector", "x");
    // The working directory belongs to the whole process. It is put back before each ASSERT, since
    // a failing one returns at once and would leave later tests running inside the scratch
    // directory.
    auto const old_dir = stdfs::current_path();
    stdfs::current_path(dir.path());
    // Resolving on disk enters `sub` before going back up, so the missing folder makes this fail.
    // Shortening the text alone would drop `sub/..` and wrongly accept the path.
    auto prepared = broker::prepare_connector_package_selection("./sub/../real.orvex-connector", 0);
    stdfs::current_path(old_dir);
    ASSERT_FALSE(prepared) << "a missing sub folder cannot be walked through";
    stdfs::create_directory(dir.path() / "sub");
    stdfs::current_path(dir.path());
    // The same text now succeeds, because `sub` exists; the frame then holds an absolute path
    // without the `./sub/..` part.
    prepared = broker::prepare_connector_package_selection("./sub/../real.orvex-connector", 0);
    stdfs::current_path(old_dir);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->frame["path"], stdfs::canonical(dir.path() / "real.orvex-connector").string());
}

TEST(Selections, the_frame_is_written_byte_for_byte_with_its_expiry)
{
    file_io::ScopedTempDir dir;
    auto const path = dir.path() / "a.orvex-connector";
    file_io::put_file(path, "ab");
    auto prepared = broker::prepare_connector_package_selection(path, 0);
    ASSERT_TRUE(prepared);
    // The reference is taken from the result since its value is not known beforehand. Both JSON
    // texts must carry this same one, which ties the selection to its frame.
    auto const& reference = prepared->selection.source_file_ref;
    // A time argument of 0 makes the expiry the bare lifetime, 600000.
    EXPECT_EQ(prepared->expires_at, 600'000u);
    EXPECT_EQ(prepared->frame.dump(), R"({"expiresAt":600000,"name":"package.source_ref","path":")" + path.string()
            + R"(","ref":")" + reference + R"(","type":"control"})");
    // The frame's keys come out in alphabetical order, but here `sourceFileRef` precedes
    // `byteSize`, so the order of these keys is part of what is checked.
    EXPECT_EQ(broker::to_json(prepared->selection).dump(),
        R"({"sourceFileRef":")" + reference + R"(","fileName":"a.orvex-connector","byteSize":2})");
}

TEST(Selections, export_and_enterprise_frames)
{
    // The builder writes the given expiry as it is: 7 stays 7, with no lifetime added.
    EXPECT_EQ(broker::build_package_export_ref_control_frame("sfr_1", "/t/x", 7).dump(),
        R"({"expiresAt":7,"name":"package.export_ref","path":"/t/x","ref":"sfr_1","type":"control"})");
    auto frame = broker::build_package_source_ref_control_frame("sfr_2", "/t/y", 9);
    // The one digest lands in two places, at the top level and inside the lineage. Without a
    // version number its key is left out altogether, not written as null.
    broker::attach_enterprise_package_source(frame, "res", "rel", "sha256:d", std::nullopt);
    EXPECT_EQ(frame.dump(),
        R"({"expectedPackageDigest":"sha256:d","expiresAt":9,"name":"package.source_ref","originKind":"orvex_enterprise",)"
        R"("packageLineage":{"installedPackageDigest":"sha256:d","releaseRef":"rel","resourceId":"res"},)"
        R"("path":"/t/y","ref":"sfr_2","type":"control"})");
    // Attaching again to the same frame is allowed, and this time the number 3 adds the version
    // key to the lineage.
    broker::attach_enterprise_package_source(frame, "res", "rel", "sha256:d", 3);
    EXPECT_EQ(frame["packageLineage"]["installedVersionNo"], 3);
    EXPECT_EQ(broker::to_json(broker::ConnectorPackageExportSelection { "sfr_3", "A.orvex-connector" }).dump(),
        R"({"exportFileRef":"sfr_3","fileName":"A.orvex-connector"})");
}

TEST(Selections, an_invalid_utf8_name_becomes_replacement_characters)
{
    file_io::ScopedTempDir dir;
    // The byte 0xfe occurs in no valid UTF-8 text, but a Linux file name may contain it.
    auto const path = dir.path() / "b\xfe.orvex-connector";
    file_io::put_file(path, "z");
    auto prepared = broker::prepare_connector_package_selection(path, 0);
    ASSERT_TRUE(prepared) << prepared.error();
    // The bytes ef bf bd encode U+FFFD, one replacement for the one bad byte. The file was still
    // found under its raw name; the replacement is in the reported texts, and JSON output needs
    // valid UTF-8.
    EXPECT_EQ(prepared->selection.file_name, "b\xef\xbf\xbd.orvex-connector");
    EXPECT_EQ(prepared->frame["path"], dir.path().string() + "/b\xef\xbf\xbd.orvex-connector");
}

} // namespace selections_test
