/*
 * Runs the package commands on files in a temporary directory, with doubles standing in for the
 * dialog and the services. CommandFixture builds a small template and passes the same paths, state
 * and doubles to each command, so calls within one test build on each other. The tests check
 * returned values and error codes as well as what is left on disk, since removing or keeping work
 * areas is part of what the commands promise.
 */
#include "template_package_broker/package/package_commands.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

namespace package_commands_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

// Answers every dialog with `answer` and remembers what it was asked.
struct DialogDouble {
    DialogAnswer answer;
    std::vector<PackageDialogRequest> asked;

    PackageDialog dialog()
    {
        // The callable captures this, so the double must stay in place for as long as the callable
        // is used.
        return [this](PackageDialogRequest const& request) {
            asked.push_back(request);
            return answer;
        };
    }
};

struct CommandFixture {
    // Declared first because members are initialised in declaration order: templates and data are
    // derived from tmp, and broker from data.
    file_io::ScopedTempDir tmp;
    stdfs::path templates = tmp.path() / "templates";
    stdfs::path data = tmp.path() / "data";
    stdfs::path broker = data / "template-package-broker";
    TemplatePackageBrokerState state;
    package_services_double::Services doubles;
    DialogDouble dialogs;

    CommandFixture()
    {
        // The template has no template-dependencies.json, so prepare() answers with nothing until
        // a test writes one.
        stdfs::create_directories(templates / "my-template" / "attachments");
        file_io::put_file(templates / "my-template" / "TEMPLATE.md", "# Mine\n");
        file_io::put_file(templates / "my-template" / "attachments" / "a.txt", "attached");
    }

    PackageEnvironment environment()
    {
        // Positional: template root, data directory, cache directory, app version. The root
        // callable captures this and must not outlive the fixture.
        return { [this]() -> Result<stdfs::path> { return templates; }, data, tmp.path() / "cache", "3.14.0" };
    }

    Result<std::optional<ExportedTemplatePackage>> export_to(DialogAnswer answer, std::string const& id = "my-template",
        std::string const& suggested = "My Template")
    {
        // Replaces the answer but keeps the recorded requests, which is why tests read
        // asked.back() after several calls.
        dialogs.answer = std::move(answer);
        return export_v2(file_io::default_fs(), environment(), id, suggested, dialogs.dialog(), doubles.services());
    }

    Result<std::optional<PreparedTemplatePackageUpload>> prepare(std::string const& id = "my-template")
    {
        return prepare_publish_v2(file_io::default_fs(), state, environment(), id, doubles.services());
    }
};

// An inner optional engages the outer one even when it is empty itself. So chose() and CANCELLED
// both count as an answer, while the nullopt of CLOSED leaves the outer level empty.
DialogAnswer chose(std::string path) { return std::optional<std::string>(std::move(path)); }
DialogAnswer const CANCELLED = std::optional<std::string>();
DialogAnswer const CLOSED = std::nullopt;

// A successful result that holds no value, which is how a cancel or an absent manifest differs
// from a failure.
template <class T>
Result<std::optional<T>> nothing()
{
    return std::optional<T>();
}

// The chosen zip does not exist: picking looks only at the form of the path, and opening the file
// is left to the verification that follows.
TEST(PackageCommands, picking_answers_a_path_nothing_or_its_code)
{
    DialogDouble dialogs;
    dialogs.answer = CLOSED;
    EXPECT_EQ(pick_template_zip(dialogs.dialog()), fail(DIALOG_UNAVAILABLE));
    dialogs.answer = CANCELLED;
    EXPECT_EQ(pick_template_zip(dialogs.dialog()), nothing<stdfs::path>());
    dialogs.answer = chose("");
    EXPECT_EQ(pick_template_zip(dialogs.dialog()), fail(INVALID_ZIP));
    dialogs.answer = chose("/somewhere/package.zip");
    EXPECT_EQ(pick_template_zip(dialogs.dialog()), Result<std::optional<stdfs::path>>(stdfs::path("/somewhere/package.zip")));
    EXPECT_EQ(dialogs.asked[0].title, "Select Orvex Template Package");
    EXPECT_FALSE(dialogs.asked[0].save);
}

TEST(PackageCommands, an_exported_package_can_be_selected_again)
{
    CommandFixture fixture;
    // The fixture does not make "out", so the export has to create the target's parent.
    auto const target = fixture.tmp.path() / "out" / "mine.zip";
    auto const exported = fixture.export_to(chose(target.string()));
    ASSERT_TRUE(exported && *exported) << (exported ? "cancelled" : exported.error());
    EXPECT_EQ((*exported)->target_path, target.string());
    EXPECT_FALSE((*exported)->over_import_limit);
    // Compares the exact text, which pins the key order and the compact layout. The path is
    // inserted unescaped, so this relies on a temporary path without characters that JSON escapes.
    EXPECT_EQ(exported_json(**exported).dump(), R"({"targetPath":")" + target.string() + R"(","packageDigest":")"
                                                   + (*exported)->package_digest + R"(","overImportLimit":false})");
    EXPECT_EQ(fixture.dialogs.asked.back().title, "Export Orvex Template");
    EXPECT_EQ(fixture.dialogs.asked.back().proposed_name, "my-template.zip");
    EXPECT_TRUE(fixture.dialogs.asked.back().save);
    EXPECT_EQ(file_io::sorted_names_in(fixture.broker / "exports"), std::vector<std::string> {}) << "the work area goes";
    // Nothing but the zip may remain next to the target, so a leftover from the installation would
    // show here.
    EXPECT_EQ(file_io::sorted_names_in(target.parent_path()), std::vector<std::string> { "mine.zip" });

    // Feeds the exported file back through the picker; the equal digest shows that both directions
    // agree on the content.
    fixture.dialogs.answer = chose(target.string());
    auto const selected = select_and_verify_v2_zip(file_io::default_fs(), fixture.state, fixture.environment(),
        fixture.dialogs.dialog(), fixture.doubles.services());
    ASSERT_TRUE(selected && *selected) << (selected ? "cancelled" : selected.error());
    EXPECT_EQ((*selected)->package_digest, (*exported)->package_digest);
    // The template itself holds two files, so one of the three is not among those the fixture
    // wrote.
    EXPECT_EQ((*selected)->file_count, 3u);
    fixture.dialogs.answer = CANCELLED;
    EXPECT_EQ(select_and_verify_v2_zip(file_io::default_fs(), fixture.state, fixture.environment(), fixture.dialogs.dialog(),
                  fixture.doubles.services()),
        nothing<ManagedTemplatePackage>());
}

TEST(PackageCommands, export_refusals_and_the_cancel)
{
    CommandFixture fixture;
    // Has to come before any export that gets as far as make_work_area, because that call creates
    // the broker directory checked next.
    EXPECT_EQ(fixture.export_to(CANCELLED), nothing<ExportedTemplatePackage>());
    EXPECT_FALSE(stdfs::exists(fixture.broker)) << "a cancel makes no work area";
    EXPECT_EQ(fixture.export_to(CANCELLED, "my-template", "   ").has_value(), true);
    EXPECT_EQ(fixture.dialogs.asked.back().proposed_name, "template.zip");
    EXPECT_EQ(fixture.export_to(CLOSED), fail(DIALOG_UNAVAILABLE));
    EXPECT_EQ(fixture.export_to(chose("relative.zip")), fail(PATH_INVALID));
    // The dialog would answer with a cancel, yet errors are expected: the id, the directory and
    // the local dependencies are checked before the dialog's answer counts.
    EXPECT_EQ(fixture.export_to(CANCELLED, "../x"), fail(PATH_INVALID));
    EXPECT_EQ(fixture.export_to(CANCELLED, "missing"), fail(REF_INVALID));
    fixture.doubles.refusals["validate_local"] = "template.package.connector_verify_failed";
    EXPECT_EQ(fixture.export_to(CANCELLED), fail("template.package.connector_verify_failed"));
    fixture.doubles.refusals.clear();
    // source_template_dir looks only at the directory, so the missing file is not caught there. An
    // absolute target is chosen to let the export go past the dialog.
    stdfs::remove(fixture.templates / "my-template" / "TEMPLATE.md");
    EXPECT_EQ(fixture.export_to(chose((fixture.tmp.path() / "x.zip").string())), fail(MANIFEST_INVALID));
    EXPECT_EQ(file_io::sorted_names_in(fixture.broker / "exports"), std::vector<std::string> {}) << "removed after a failure too";
    EXPECT_FALSE(stdfs::exists(fixture.tmp.path() / "x.zip"));
}

TEST(PackageCommands, a_prepared_package_is_read_back_by_chunks)
{
    CommandFixture fixture;
    EXPECT_EQ(fixture.prepare(), nothing<PreparedTemplatePackageUpload>()) << "no dependency manifest";
    EXPECT_FALSE(stdfs::exists(fixture.broker));

    file_io::put_file(fixture.templates / "my-template" / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
    // Prepared twice on purpose: the second run must get its own reference and must not disturb
    // the first, whose package is read back below.
    auto const first = fixture.prepare();
    auto const second = fixture.prepare();
    ASSERT_TRUE(first && *first && second && *second) << (first ? "" : first.error());
    auto const& upload = **first;
    EXPECT_NE(upload.upload_ref, (*second)->upload_ref);
    EXPECT_TRUE(upload.upload_ref.starts_with("publish_"));
    EXPECT_EQ(upload.file_name, "my-template.zip");
    auto const package = fixture.broker / "publish" / upload.upload_ref / "template-package-v2.zip";
    EXPECT_EQ(file_io::sorted_names_in(package.parent_path()), std::vector<std::string> { "template-package-v2.zip" })
        << "the build scratch goes once the build succeeded";
    auto const bytes = *file_io::default_fs().read_file(package);
    EXPECT_EQ(upload.size_bytes, bytes.size());
    EXPECT_EQ(upload.sha256, *sha256_file(file_io::default_fs(), package));
    EXPECT_TRUE(upload.package_digest.starts_with("sha256:"));
    // Reads the whole package in one chunk, then its last byte alone, then from the offset just
    // past the end, which is refused rather than answered with an empty chunk.
    EXPECT_EQ(read_prepared_publish_chunk(fixture.state, upload.upload_ref, 0, bytes.size()), bytes);
    EXPECT_EQ(read_prepared_publish_chunk(fixture.state, upload.upload_ref, bytes.size() - 1, 1), bytes.substr(bytes.size() - 1));
    EXPECT_EQ(read_prepared_publish_chunk(fixture.state, upload.upload_ref, bytes.size(), 1), fail(REF_INVALID));

    // A dependency manifest that exists but is not accepted is an error, unlike an absent one,
    // which gives an empty success.
    file_io::put_file(fixture.templates / "my-template" / "template-dependencies.json", R"({"schema_version":2,"dependencies":[]})");
    EXPECT_EQ(fixture.prepare(), fail(MANIFEST_INVALID));
    file_io::put_file(fixture.templates / "my-template" / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
    stdfs::remove(fixture.templates / "my-template" / "TEMPLATE.md");
    EXPECT_EQ(fixture.prepare(), fail(MANIFEST_INVALID));
    // The two that remain belong to the first and second preparation; the two failed ones left
    // nothing behind.
    EXPECT_EQ(file_io::sorted_names_in(fixture.broker / "publish").size(), 2u) << "a failed preparation removes its work area";
}

} // namespace package_commands_test
