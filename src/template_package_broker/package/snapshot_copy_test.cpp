/*
 * Runs copy_snapshot on real temporary folders, with doubles for the package services. The fixture
 * lays out one staged tree and its entry, and the tests compare the resulting folders, descriptors
 * and state with it. The last two tests share one StepLoop description, whose callbacks build
 * their state anew each time, so that what carries over between them is the content of the disk.
 */
#include "template_package_broker/package/snapshot_copy.h"

#include "fs/scoped_temp_dir.h"
#include "fs/step_loop.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/store/store_primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace snapshot_copy_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

// The target folder is named by the part after the prefix, hence the 64 letters "a" in the paths
// below.
std::string const DIGEST = "sha256:" + std::string(64, 'a');

// The values are not computed from the tree laid out below. copy_snapshot passes them through to
// its answer, so fixed ones will do.
ManagedTemplatePackage staged_record()
{
    return { "mpr_staged", DIGEST, "sha256:" + std::string(64, 'd'), 3, 12, 2 };
}

// A staged tree and its entry, as staging leaves them.
void lay_out_staged(stdfs::path const& root, TemplatePackageBrokerState& state, std::uint64_t expiry = NEVER_EXPIRES - 1)
{
    auto const staged = root / "cache" / "staged" / "mpr_staged";
    stdfs::create_directories(staged / "attachments");
    file_io::put_file(staged / "TEMPLATE.md", "# T\n");
    file_io::put_file(staged / "manifest.json", "{}");
    // More than 65,536 bytes, so a copy through a 64 KiB buffer needs more than one read.
    file_io::put_file(staged / "attachments" / "a.bin", std::string(70'000, 'a'));
    // The default expiry is one below NEVER_EXPIRES, so a test can tell a staged entry from a
    // snapshot entry by this field.
    insert_managed(state, { staged, staged_record(), expiry });
}

// Empty when `copy` holds exactly the files of `source`.
std::string compare_trees(stdfs::path const& source, stdfs::path const& copy)
{
    // Maps each relative path to its file's contents, so a missing, extra or changed file makes
    // the maps differ. Folders are not recorded, so an empty one goes unnoticed.
    std::map<std::string, std::string> expected;
    std::map<std::string, std::string> found;
    for (auto const& entry : stdfs::recursive_directory_iterator(source))
        if (entry.is_regular_file())
            expected[stdfs::relative(entry.path(), source).string()] = *file_io::default_fs().read_file(entry.path());
    for (auto const& entry : stdfs::recursive_directory_iterator(copy))
        if (entry.is_regular_file())
            found[stdfs::relative(entry.path(), copy).string()] = *file_io::default_fs().read_file(entry.path());
    return expected == found ? "" : "the snapshot differs from its package";
}

// The order of the members matters: data is built from tmp and broker from data, and members are
// initialised in the order they are declared.
struct SnapshotFixture {
    file_io::ScopedTempDir tmp;
    stdfs::path data = tmp.path() / "data";
    stdfs::path broker = data / "template-package-broker";
    TemplatePackageBrokerState state;
    package_services_double::Services doubles;

    SnapshotFixture() { lay_out_staged(tmp.path(), state); }

    Result<ManagedTemplatePackage> copy(SnapshotCopy const& request, file_io::Fs& fs = file_io::default_fs())
    {
        // The data folder is not made beforehand, so the copy has to create it and everything
        // below it.
        return copy_snapshot(fs, state, data, request, doubles.services());
    }
};

TEST(SnapshotCopy, two_copies_share_one_directory_with_two_descriptors)
{
    SnapshotFixture fixture;
    auto const first = fixture.copy({ "mpr_staged", "snap_1", "my-template", "1.2.0" });
    // The same snapshot id and package give the same target; the missing version should change the
    // descriptor only.
    auto const second = fixture.copy({ "mpr_staged", "snap_1", "my-template", std::nullopt });
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
    EXPECT_NE(first->managed_package_ref, second->managed_package_ref);
    auto expected = staged_record();
    // The reference is new on each copy, so it is taken from the answer; every other field must
    // equal the staged record.
    expected.managed_package_ref = first->managed_package_ref;
    EXPECT_EQ(*first, expected);

    auto const target = fixture.broker / "snapshots" / "snap_1" / std::string(64, 'a');
    EXPECT_EQ(compare_trees(fixture.tmp.path() / "cache" / "staged" / "mpr_staged", target), "");
    // A single name shows both that the copies share a folder and that no ".partial" tree is left
    // beside it.
    EXPECT_EQ(file_io::sorted_names_in(target.parent_path()), std::vector<std::string> { std::string(64, 'a') });
    // The new entry must point at the snapshot, not at the staged tree in the cache.
    EXPECT_EQ(find_managed(fixture.state, first->managed_package_ref)->directory, target);
    EXPECT_EQ(find_managed(fixture.state, second->managed_package_ref)->expiry, NEVER_EXPIRES);
    EXPECT_TRUE(find_managed(fixture.state, "mpr_staged")) << "the staged entry stays";

    // Compared as text, so key order and compact form count too. The second descriptor must lack
    // the "template_version" key, not hold it as null.
    EXPECT_EQ(*file_io::default_fs().read_file(fixture.broker / "managed" / (first->managed_package_ref + ".json")),
        R"({"schema_version":1,"snapshot_id":"snap_1","template_id":"my-template","template_version":"1.2.0","package_digest":")"
            + DIGEST + R"(","dependency_manifest_digest":"sha256:)" + std::string(64, 'd') + R"("})");
    EXPECT_EQ(*file_io::default_fs().read_file(fixture.broker / "managed" / (second->managed_package_ref + ".json")),
        R"({"schema_version":1,"snapshot_id":"snap_1","template_id":"my-template","package_digest":")" + DIGEST
            + R"(","dependency_manifest_digest":"sha256:)" + std::string(64, 'd') + R"("})");
    EXPECT_EQ(file_io::sorted_names_in(fixture.broker / "managed").size(), 2u) << "no partial left";
}

TEST(SnapshotCopy, refusals_come_before_any_copy)
{
    struct Case {
        std::string name;
        SnapshotCopy request;
        // Changes the fixture before the copy; an empty function means the plain fixture will do.
        std::function<void(SnapshotFixture&)> arrange;
        std::string expected;
    };
    std::vector<Case> const cases {
        { "a snapshot id of 129 bytes", { "mpr_staged", std::string(129, 's'), "t" }, {}, std::string(PATH_INVALID) },
        { "a snapshot id with a dot", { "mpr_staged", "snap.1", "t" }, {}, std::string(PATH_INVALID) },
        { "a bad template id", { "mpr_staged", "snap", "a/b" }, {}, std::string(PATH_INVALID) },
        { "an unknown reference", { "mpr_other", "snap", "t" }, {}, std::string(REF_INVALID) },
        { "an expired reference", { "mpr_expired", "snap", "t" },
            [](SnapshotFixture& f) {
                // Works on a copy of the staged entry under another reference, so only the expiry
                // can be the cause of the refusal.
                auto entry = *find_managed(f.state, "mpr_staged");
                entry.package.managed_package_ref = "mpr_expired";
                // One millisecond in the past is enough, since the copy refuses an expiry below
                // the current time.
                entry.expiry = now_ms() - 1;
                insert_managed(f.state, entry);
            },
            std::string(REF_EXPIRED) },
        { "dependencies refused", { "mpr_staged", "snap", "t" },
            [](SnapshotFixture& f) { f.doubles.refusals["validate_local"] = "template.package.manifest_invalid"; },
            std::string(MANIFEST_INVALID) },
        { "a link in the staged tree", { "mpr_staged", "snap", "t" },
            [](SnapshotFixture& f) {
                stdfs::create_symlink("TEMPLATE.md", f.tmp.path() / "cache" / "staged" / "mpr_staged" / "link");
            },
            std::string(SYMLINK_FORBIDDEN) },
    };
    for (auto const& c : cases) {
        // A new fixture for each case keeps one case's refusals, links and entries out of the
        // next.
        SnapshotFixture fixture;
        if (c.arrange)
            c.arrange(fixture);
        EXPECT_EQ(fixture.copy(c.request), fail(c.expected)) << c.name;
        // Looks at "managed" only: the case with a link fails while the tree is copied, when the
        // folders under "snapshots" have already been made.
        EXPECT_FALSE(stdfs::exists(fixture.broker / "managed")) << c.name;
    }
    // The request is valid here because the data folder is looked at only after the ids, the
    // reference and the dependencies have passed.
    SnapshotFixture no_data;
    EXPECT_EQ(copy_snapshot(file_io::default_fs(), no_data.state, std::nullopt, { "mpr_staged", "snap", "t" },
                  no_data.doubles.services()),
        fail(STAGE_FAILED));
}

TEST(SnapshotCopy, eight_copies_at_once_leave_one_complete_directory)
{
    SnapshotFixture fixture;
    // Sized before the threads start, so each writes its own element and the vector is never
    // reallocated under them.
    std::vector<Result<ManagedTemplatePackage>> answers(8);
    {
        // The jthreads join when this block ends, so the answers are read only after all copies
        // have finished.
        std::vector<std::jthread> threads;
        // The index is captured by value; by reference, the threads would read a counter the loop
        // is still changing.
        for (std::size_t i = 0; i < answers.size(); ++i)
            threads.emplace_back([&, i] { answers[i] = fixture.copy({ "mpr_staged", "snap", "my-template" }); });
    }
    std::set<std::string> references;
    for (auto const& answer : answers) {
        ASSERT_TRUE(answer) << answer.error();
        references.insert(answer->managed_package_ref);
    }
    // Sharing one folder must not mean sharing a reference: each copy has its own.
    EXPECT_EQ(references.size(), 8u);
    auto const snapshot = fixture.broker / "snapshots" / "snap";
    EXPECT_EQ(file_io::sorted_names_in(snapshot), std::vector<std::string> { std::string(64, 'a') });
    EXPECT_EQ(compare_trees(fixture.tmp.path() / "cache" / "staged" / "mpr_staged", snapshot / std::string(64, 'a')), "");
    // Eight names in total means eight descriptors and no partial file among them.
    EXPECT_EQ(file_io::sorted_names_in(fixture.broker / "managed").size(), 8u);
}

// Returns an empty string when the snapshot equals its staged source and the descriptors parse,
// else what is wrong. It serves as the loop's invariant and as the last part of its done check.
std::string snapshot_wrong(stdfs::path const& root)
{
    auto const broker = root / "data" / "template-package-broker";
    auto const target = broker / "snapshots" / "snap" / std::string(64, 'a');
    if (!stdfs::is_directory(target))
        return "the snapshot is missing";
    if (auto wrong = compare_trees(root / "cache" / "staged" / "mpr_staged", target); !wrong.empty())
        return wrong;
    for (auto const& name : file_io::sorted_names_in(broker / "managed")) {
        // A write stopped before its rename can leave ".<reference>.partial" here. Only names
        // ending in ".json" are promised to be complete.
        if (!name.ends_with(".json"))
            continue;
        auto const text = *file_io::default_fs().read_file(broker / "managed" / name);
        // With exceptions off, text that does not parse gives a discarded value, which is_object()
        // then rejects.
        auto const descriptor = nlohmann::json::parse(text, nullptr, false);
        if (!descriptor.is_object() || descriptor["snapshot_id"] != "snap")
            return "descriptor " + name + " does not parse: " + text;
    }
    return "";
}

file_io::StepLoop snapshot_loop()
{
    return {
        .prepare = [](stdfs::path const& root) {
            // Only the files are wanted from this step; the operation makes its own entry for
            // them.
            TemplatePackageBrokerState unused;
            lay_out_staged(root, unused);
        },
        .operation = [](file_io::Fs& fs, stdfs::path const& root) -> std::optional<std::string> {
            // Starts from an empty state with just the staged entry, as a new process would after
            // loading it.
            TemplatePackageBrokerState state;
            insert_managed(state, { root / "cache" / "staged" / "mpr_staged", staged_record(), NEVER_EXPIRES - 1 });
            package_services_double::Services doubles;
            auto const copied = copy_snapshot(fs, state, root / "data", { "mpr_staged", "snap", "t" }, doubles.services());
            if (copied)
                return std::nullopt;
            // A failed rename adds the system's own message. Replacing it by "os" lets one allowed
            // error stand for every such message, while other errors are passed on unchanged.
            return copied.error().starts_with(std::string(STAGE_FAILED) + ": ") ? std::string(STAGE_FAILED) + ": os" : copied.error();
        },
        // The next run copies again.
        .recover = [](file_io::Fs& fs, stdfs::path const& root) {
            // Runs against whatever the operation left behind, a partial tree or a finished
            // target, and must succeed on either.
            TemplatePackageBrokerState state;
            insert_managed(state, { root / "cache" / "staged" / "mpr_staged", staged_record(), NEVER_EXPIRES - 1 });
            package_services_double::Services doubles;
            auto const copied = copy_snapshot(fs, state, root / "data", { "mpr_staged", "snap", "t" }, doubles.services());
            ASSERT_TRUE(copied) << copied.error();
        },
        .invariant = snapshot_wrong,
        .allowed_errors = { std::string(STAGE_FAILED), std::string(STAGE_FAILED) + ": os", std::string(SYMLINK_FORBIDDEN) },
        .done = [](stdfs::path const& root) {
            // Asks for at least one descriptor besides a correct snapshot, because snapshot_wrong
            // has no complaint when none has been written.
            auto const managed = root / "data" / "template-package-broker" / "managed";
            if (!stdfs::is_directory(managed)
                || !std::ranges::any_of(file_io::sorted_names_in(managed), [](auto const& name) { return name.ends_with(".json"); }))
                return std::string("no descriptor");
            return snapshot_wrong(root);
        },
    };
}

TEST(SnapshotCopy, after_any_fault_a_target_is_complete_and_a_new_copy_completes)
{
    EXPECT_EQ(file_io::run_step_loop(snapshot_loop()), std::vector<std::string> {});
}

// Two flushes no cut here can show, each made good by a later flush of the
// same directory in this copy: the broker folder's, made durable again after
// "managed" is made; and the snapshot folder's before the partial tree is
// flushed, made durable again after the rename (both for callers where no
// later flush follows).
TEST(SnapshotCopy, every_flush_of_a_copy_is_needed)
{
    // The list is compared whole, so a further flush reported here, or one of these two no longer
    // reported, fails the test.
    EXPECT_EQ(file_io::unshown_flushes(snapshot_loop()),
        (std::vector<std::string> { "3: fsync ./data/template-package-broker", "5: fsync ./data/template-package-broker/snapshots/snap" }));
}

} // namespace snapshot_copy_test
