/*
 * Tests saving as and merging against real files in a temporary directory, reached through a
 * wrapper that can fail the exchange or the flush, or act when a directory is made. The first
 * tests check names, copied content and refusals, the refusals by comparing the root before and
 * after the call. The last two hand the same operations to a step loop, with an invariant that
 * reads the store from disk and accepts the saved copy only as wholly old or wholly new. The
 * seeded store and the two manifest texts are shared by both groups.
 */
#include "template_package_broker/authoring/saved_copies.h"

#include "fs/scoped_temp_dir.h"
#include "fs/step_loop.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/recovery/authoring_recovery.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace saved_copies_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using nlohmann::json;

// The two manifests differ only in their dependencies, so their text alone tells whether a copy
// holds the old or the merged content.
std::string const SAVED_MANIFEST = R"({"schema_version":1,"dependencies":[]})";
std::string const SOURCE_MANIFEST = R"({"schema_version":1,"dependencies":[{"id":"crm"}]})";

void saved_put(stdfs::path const& path, std::string_view text)
{
    stdfs::create_directories(path.parent_path());
    file_io::put_file(path, text);
}

// A source template and a saved copy of it.
void seed_saved_store(stdfs::path const& root)
{
    // The copy starts with a manifest but no dependencies folder, and with an instance record of
    // id tinst_old and time 1. The store invariant further down relies on each of these to
    // recognise the old content.
    saved_put(root / "source" / "TEMPLATE.md", "# Source\n");
    saved_put(root / "source" / "template-dependencies.json", SOURCE_MANIFEST);
    saved_put(root / "source" / "dependencies" / "crm" / "package.orvex-connector", "pkg");
    saved_put(root / "copy" / "TEMPLATE.md", "# Copy\n");
    saved_put(root / "copy" / "template-dependencies.json", SAVED_MANIFEST);
    saved_put(root / "copy" / "attachments" / "a.txt", "a");
    saved_put(root / "copy" / "template-instance.json", saved_instance_record("tinst_old", 1));
}

// Calls of one kind fail, or the test runs something when one happens.
class SavedCopyFs : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    // Zero passes the exchange through. EINVAL makes the merge take the backup route, EACCES makes
    // it give up.
    int exchange_errno = 0;
    bool fail_fsync = false;
    std::function<void(stdfs::path const&)> on_mkdir;

    base::Result<void> rename_exchange(stdfs::path const& a, stdfs::path const& b) override
    {
        if (exchange_errno != 0)
            return std::unexpected(file_io::fs_error("renameat2", b, exchange_errno));
        return FsWrapper::rename_exchange(a, b);
    }
    base::Result<void> fsync(int fd) override
    {
        if (fail_fsync)
            return std::unexpected(file_io::fs_error("fsync", "", EIO));
        return FsWrapper::fsync(fd);
    }
    base::Result<void> mkdir(stdfs::path const& path, mode_t mode) override
    {
        // The hook runs after the directory exists and only when making it succeeded, which lets a
        // test change the store between the choice of an id and the final rename.
        auto made = FsWrapper::mkdir(path, mode);
        if (made && on_mkdir)
            on_mkdir(path);
        return made;
    }
};

// A store with a source template and a saved copy of it, the guards read
// from disk and the dependency check counted.
struct SavedCopyFixture {
    file_io::ScopedTempDir tmp;
    stdfs::path root = tmp.path() / "templates";
    SavedCopyFs fs { file_io::default_fs() };
    int validations = 0;
    std::uint64_t time = 1'700'000'000'123;

    SavedCopyFixture() { seed_saved_store(root); }

    // The functions hold this and the struct holds a reference to fs, so the result must not
    // outlive the fixture.
    SavedCopyServices services()
    {
        return { fs, [this]() -> Result<stdfs::path> { return root; },
            [this](stdfs::path const& dir) -> Result<void> {
                // Counts the call, then checks just for an open transaction; the manifest itself
                // is not compared with the files in these tests.
                ++validations;
                return ensure_no_authoring_transaction(fs, dir);
            },
            [this](stdfs::path const& dir) { return ensure_no_native_maintenance(fs, dir); },
            [this](stdfs::path const& dir) { return ensure_no_authoring_transaction(fs, dir); }, [this] { return time; } };
    }

    std::vector<std::string> names() { return file_io::sorted_names_in(root); }
    std::string read(stdfs::path const& path) { return *file_io::default_fs().read_file(root / path); }
};

TEST(SavedCopies, SaveAsChoosesTheFirstFreeIdFromTheHint)
{
    SavedCopyFixture fixture;
    // The clock stands still, so the second run gets weekly-report-1700000000123 and later ones
    // can differ only by the number behind it.
    std::string const timed = "weekly-report-" + std::to_string(fixture.time);
    std::vector<std::string> const expected { "weekly-report", timed, timed + "-2", timed + "-3" };
    for (auto const& id : expected) {
        // The hint is cleaned to weekly-report. Each round leaves its template behind, which is
        // what pushes the next one to the next name.
        auto saved = save_as_v2(fixture.services(), "source", "Weekly Report");
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->template_id, id);
        EXPECT_TRUE(saved->template_instance_id.starts_with("tinst_"));
        EXPECT_EQ(json::parse(fixture.read(id + "/template-instance.json")),
            json::parse(saved_instance_record(saved->template_instance_id, fixture.time)));
    }
    // Both hints have no usable character and become template. The first takes that name, so the
    // second gets the time added.
    for (auto const& [hint, id] : std::vector<std::pair<std::string, std::string>> {
             { "!!!", "template" }, { "$%^", "template-" + std::to_string(fixture.time) } }) {
        auto saved = save_as_v2(fixture.services(), "source", hint);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->template_id, id);
    }
    // The explicit length 3 keeps the zero byte in the string; without it the hint would end after
    // the a.
    for (auto const& hint : { std::string("../"), std::string("a\0b", 3), std::string() }) {
        auto saved = save_as_v2(fixture.services(), "source", hint);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_FALSE(saved->template_id.contains('/'));
    }
    // Ten thousand characters are too long for a file name on common file systems, and the staging
    // name is longer still than the id, so the id has to be cut well below the limit.
    auto long_hint = save_as_v2(fixture.services(), "source", std::string(10'000, 'x'));
    ASSERT_TRUE(long_hint) << long_hint.error();
    EXPECT_TRUE(stdfs::is_directory(fixture.root / long_hint->template_id));
}

TEST(SavedCopies, SaveAsLeavesLocalRecordsTheManifestAndRetiredAttachmentsBehind)
{
    SavedCopyFixture fixture;
    for (auto const* name : { "manifest.json", "template-local-metadata.json", "template-import-receipt.json" })
        saved_put(fixture.root / "source" / name, "{}");
    // The front matter names old.txt as retired, so the copy must leave out that file and also the
    // line naming it, while kept.txt stays.
    saved_put(fixture.root / "source" / "TEMPLATE.md",
        "---\nlocal_retired_attachment_paths: [\"attachments/old.txt\"]\n---\n# Source\n");
    saved_put(fixture.root / "source" / "attachments" / "old.txt", "old");
    saved_put(fixture.root / "source" / "attachments" / "kept.txt", "kept");
    auto saved = save_as_v2(fixture.services(), "source", "mine");
    ASSERT_TRUE(saved) << saved.error();
    auto const dir = fixture.root / "mine";
    for (auto const* name : { "manifest.json", "template-local-metadata.json", "template-import-receipt.json",
             "attachments/old.txt" })
        EXPECT_FALSE(stdfs::exists(dir / name)) << name;
    EXPECT_EQ(fixture.read("mine/attachments/kept.txt"), "kept");
    EXPECT_FALSE(fixture.read("mine/TEMPLATE.md").contains("local_retired_attachment_paths"));
    EXPECT_EQ(fixture.validations, 1);
}

TEST(SavedCopies, SaveAsRefusalsRemoveTheirStaging)
{
    struct Refusal {
        char const* name;
        std::string source;
        std::function<void(SavedCopyFixture&)> arrange;
        std::string error;
    };
    std::vector<Refusal> const cases {
        { "invalid source id", "../source", nullptr, "template.package.path_invalid" },
        { "markdown only below attachments", "source",
            [](auto& f) {
                // The source then has TEMPLATE.md only in a subfolder. The staged tree has none at
                // its top, and that is the reason for the refusal.
                stdfs::remove(f.root / "source" / "TEMPLATE.md");
                saved_put(f.root / "source" / "attachments" / "TEMPLATE.md", "# x\n");
            },
            "template.package.manifest_invalid" },
        { "source under maintenance", "source",
            [](auto& f) { saved_put(f.root / ".source.maintenance.json", "{}"); },
            "template.package.maintenance_recovery_required" },
        { "source with a transaction", "source",
            [](auto& f) { saved_put(f.root / "source" / std::string(AUTHORING_TRANSACTION_NAME), "{}"); },
            std::string(AUTHORING_RECOVERY_REQUIRED) },
        { "a directory made meanwhile under the chosen name", "source",
            [](auto& f) {
                // Runs when the staging directory is made. By then the id mine has been chosen as
                // free, so the new directory comes too late for the choice but in time to block
                // the rename.
                f.fs.on_mkdir = [&f](stdfs::path const& made) {
                    if (made.filename().string().starts_with(".mine."))
                        stdfs::create_directory(f.root / "mine");
                };
            },
            "template.package.stage_failed" },
        { "the staged tree cannot be flushed", "source", [](auto& f) { f.fs.fail_fsync = true; },
            "template.package.stage_failed" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        SavedCopyFixture fixture;
        if (each.arrange)
            each.arrange(fixture);
        // Taken after the arrangement, so maintenance records put into the root belong to the
        // expected names.
        auto const before = fixture.names();
        auto saved = save_as_v2(fixture.services(), each.source, "mine");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), each.error);
        for (auto const& name : fixture.names())
            EXPECT_FALSE(name.ends_with(".partial")) << name;
        // In this case the root has gained the directory mine, so the names cannot equal those
        // from before; what matters is that it was neither replaced nor filled.
        if (fixture.fs.on_mkdir)
            EXPECT_TRUE(stdfs::is_empty(fixture.root / "mine"));
        else
            EXPECT_EQ(fixture.names(), before);
    }
}

TEST(SavedCopies, MergeRebuildsTheCopyWithTheSourcesDependencies)
{
    for (int exchange_errno : { 0, EINVAL }) {
        SCOPED_TRACE(exchange_errno == 0 ? "exchanged" : "renamed through the backup");
        SavedCopyFixture fixture;
        fixture.fs.exchange_errno = exchange_errno;
        auto merged = merge_saved_copy_dependencies(fixture.services(), "source", "copy");
        ASSERT_TRUE(merged) << merged.error();
        EXPECT_TRUE(*merged);
        EXPECT_EQ(fixture.read("copy/template-dependencies.json"), SOURCE_MANIFEST);
        EXPECT_EQ(fixture.read("copy/dependencies/crm/package.orvex-connector"), "pkg");
        EXPECT_EQ(fixture.read("copy/TEMPLATE.md"), "# Copy\n");
        EXPECT_EQ(fixture.read("copy/attachments/a.txt"), "a");
        auto const instance = json::parse(fixture.read("copy/template-instance.json"));
        EXPECT_NE(instance["template_instance_id"], "tinst_old");
        EXPECT_EQ(instance["created_at"], fixture.time);
        EXPECT_EQ(fixture.names(), (std::vector<std::string> { "copy", "source" }));
    }

    // Dependencies are replaced, not combined: a source with a manifest but no folder leaves the
    // copy without one, even though it had files there.
    SavedCopyFixture without_folder;
    stdfs::remove_all(without_folder.root / "source" / "dependencies");
    saved_put(without_folder.root / "copy" / "dependencies" / "old" / "x", "x");
    auto merged = merge_saved_copy_dependencies(without_folder.services(), "source", "copy");
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_FALSE(stdfs::exists(without_folder.root / "copy" / "dependencies"));
}

TEST(SavedCopies, MergeRefusalsLeaveTheSavedCopyAsItWas)
{
    struct Refusal {
        char const* name;
        std::string source;
        std::string target;
        std::function<void(SavedCopyFixture&)> arrange;
        // Holds false for the source without a manifest, which is no error, and the expected error
        // text for the other cases.
        Result<bool> outcome;
    };
    std::vector<Refusal> const cases {
        { "into itself", "copy", "copy", nullptr, fail(PATH_INVALID) },
        { "invalid target id", "source", "a/b", nullptr, fail(PATH_INVALID) },
        { "source without a manifest", "source", "copy",
            [](auto& f) { stdfs::remove(f.root / "source" / "template-dependencies.json"); }, false },
        { "target missing", "source", "absent", nullptr, fail("template.package.ref_invalid") },
        { "target with an authoring transaction", "source", "copy",
            [](auto& f) { saved_put(f.root / "copy" / std::string(AUTHORING_TRANSACTION_NAME), "{}"); },
            fail(AUTHORING_RECOVERY_REQUIRED) },
        { "target under maintenance", "source", "copy",
            [](auto& f) { saved_put(f.root / ".copy.maintenance.json", "{}"); }, fail(MAINTENANCE_RECOVERY_REQUIRED) },
        { "source under maintenance", "source", "copy",
            [](auto& f) { saved_put(f.root / ".source.maintenance.json", "{}"); }, fail(MAINTENANCE_RECOVERY_REQUIRED) },
        { "the staged tree cannot be flushed", "source", "copy", [](auto& f) { f.fs.fail_fsync = true; }, fail(STAGE_FAILED) },
        { "the exchange fails otherwise", "source", "copy", [](auto& f) { f.fs.exchange_errno = EACCES; },
            fail(std::string(STAGE_FAILED) + ": renameat2: " + std::strerror(EACCES)) },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        SavedCopyFixture fixture;
        if (each.arrange)
            each.arrange(fixture);
        auto const before = fixture.names();
        // Each rebuild writes a new instance id, so an unchanged record shows that no rebuilt tree
        // was swapped in.
        auto const instance = fixture.read("copy/template-instance.json");
        auto merged = merge_saved_copy_dependencies(fixture.services(), each.source, each.target);
        EXPECT_EQ(merged, each.outcome);
        EXPECT_EQ(fixture.names(), before);
        EXPECT_EQ(fixture.read("copy/template-instance.json"), instance);
        EXPECT_EQ(fixture.read("copy/template-dependencies.json"), SAVED_MANIFEST);
    }
}

std::optional<std::string> saved_text(stdfs::path const& path)
{
    // Reads past the wrappers, so injected faults do not reach the check. A file that cannot be
    // read gives no value and so compares unequal to any expected text.
    auto text = file_io::default_fs().read_file(path);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// What a restart must find of the store after any fault: both templates,
// the saved copy whole with its old or its new content.
std::string saved_store_wrong(stdfs::path const& root, std::uint64_t time)
{
    auto const copy = root / "copy";
    if (saved_text(root / "source" / "TEMPLATE.md") != "# Source\n"
        || saved_text(root / "source" / "template-dependencies.json") != SOURCE_MANIFEST)
        return "the source changed";
    if (saved_text(copy / "TEMPLATE.md") != "# Copy\n" || saved_text(copy / "attachments" / "a.txt") != "a")
        return "the saved copy lost its content";
    auto const manifest = saved_text(copy / "template-dependencies.json");
    auto const instance = saved_text(copy / "template-instance.json");
    // The manifest decides which copy this should be. The other files must then match it, so an
    // old manifest beside a new record, or beside a dependencies folder, counts as a mixture.
    if (manifest == SAVED_MANIFEST) {
        if (instance != saved_instance_record("tinst_old", 1) || stdfs::exists(copy / "dependencies"))
            return "the old copy is not whole";
        return {};
    }
    if (manifest != SOURCE_MANIFEST)
        return "the saved copy has no dependency manifest";
    if (saved_text(copy / "dependencies" / "crm" / "package.orvex-connector") != "pkg")
        return "the new copy lacks the source's dependencies";
    // With exceptions off, missing or cut-off text parses to a discarded value, which is not an
    // object and is caught by the next test.
    auto const record = json::parse(instance.value_or(""), nullptr, false);
    // The new id is not known to the test, so the record is recognised by its time. A record
    // without created_at yields 0 and fails.
    if (!record.is_object() || record.value("created_at", std::uint64_t {}) != time)
        return "the new copy's instance record is not whole";
    return {};
}

std::optional<std::string> saved_answer(auto const& outcome)
{
    // Only a failure has a text. A merge answering false counts as success here, just like true.
    if (outcome)
        return std::nullopt;
    return outcome.error();
}

std::vector<std::string> saved_fault_texts()
{
    // A fault can strike the checks before the merge as well as the staging, so their refusals are
    // allowed though the seeded store alone gives no cause for them.
    std::vector<std::string> texts { std::string(STAGE_FAILED), std::string(MANIFEST_INVALID),
        std::string(IMPORT_RECOVERY_REQUIRED),
        std::string(REF_INVALID), std::string(AUTHORING_RECOVERY_REQUIRED), std::string(MAINTENANCE_RECOVERY_REQUIRED) };
    // The swap adds the system's message to its error, so each of these codes needs a text of its
    // own.
    for (int err : { EIO, EEXIST })
        texts.push_back(std::string(STAGE_FAILED) + ": renameat2: " + std::strerror(err));
    return texts;
}

TEST(SavedCopies, EveryFaultOfASaveAsLeavesTheStoreWholeAndTheNewTemplateWholeOrAbsent)
{
    std::uint64_t const time = 1'700'000'000'123;
    file_io::StepLoop loop;
    loop.prepare = [](stdfs::path const& root) { seed_saved_store(root); };
    // Calls the commit step directly, without the id and service checks, so the faults fall on the
    // file work alone.
    loop.operation = [&](file_io::Fs& fs, stdfs::path const& root) {
        return saved_answer(commit_saved_as_package(fs, root / "source", root, "mine", time));
    };
    loop.invariant = [&](stdfs::path const& root) -> std::string {
        // The seeded templates are checked first. The new one may be absent after a fault, but
        // once its name exists its content must be complete.
        if (auto wrong = saved_store_wrong(root, time); !wrong.empty())
            return wrong;
        if (stdfs::exists(root / "mine")
            && (saved_text(root / "mine" / "TEMPLATE.md") != "# Source\n"
                || saved_text(root / "mine" / "template-dependencies.json") != SOURCE_MANIFEST
                || !json::parse(saved_text(root / "mine" / "template-instance.json").value_or(""), nullptr, false)
                        .is_object()))
            return "the saved template is there but not whole";
        return {};
    };
    loop.allowed_errors = saved_fault_texts();
    for (auto const& broken : file_io::run_step_loop(loop))
        ADD_FAILURE() << broken;
}

TEST(SavedCopies, EveryFaultOfAMergeLeavesTheSavedCopyWholeWithItsOldOrNewContent)
{
    std::uint64_t const time = 1'700'000'000'456;
    for (int exchange_errno : { 0, EINVAL }) {
        SCOPED_TRACE(exchange_errno == 0 ? "exchanged" : "renamed through the backup");
        file_io::StepLoop loop;
        loop.prepare = [](stdfs::path const& root) { seed_saved_store(root); };
        loop.operation = [&](file_io::Fs& faulty, stdfs::path const& root) {
            // Wraps the file system of the step loop, so the refused exchange and the loop's own
            // faults act together in one run.
            SavedCopyFs fs { faulty };
            fs.exchange_errno = exchange_errno;
            SavedCopyServices const services { fs, [root]() -> Result<stdfs::path> { return root; },
                [&fs](stdfs::path const& dir) { return ensure_no_authoring_transaction(fs, dir); },
                [&fs](stdfs::path const& dir) { return ensure_no_native_maintenance(fs, dir); },
                [&fs](stdfs::path const& dir) { return ensure_no_authoring_transaction(fs, dir); }, [&] { return time; } };
            return saved_answer(merge_saved_copy_dependencies(services, "source", "copy"));
        };
        loop.invariant = [&](stdfs::path const& root) {
            // Without an exchange a power cut between the two renames leaves
            // the old copy only under its backup name, and no start puts it
            // back; it must still be whole there.
            if (exchange_errno != 0 && !stdfs::exists(root / "copy"))
                for (auto const& entry : stdfs::directory_iterator(root))
                    if (entry.path().filename().string().starts_with(".copy.saveas_")
                        && entry.path().extension() == ".backup") {
                        // Puts the old copy back under its name so the same checks can judge it.
                        // The prefix matches the backup name, which is built from the copy's name
                        // and the saveas token.
                        stdfs::rename(entry.path(), root / "copy");
                        break;
                    }
            return saved_store_wrong(root, time);
        };
        loop.allowed_errors = saved_fault_texts();
        for (auto const& broken : file_io::run_step_loop(loop))
            ADD_FAILURE() << broken;
    }
}

} // namespace saved_copies_test
