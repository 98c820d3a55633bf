/*
 * Stages built package archives into a cache and checks what the in-memory table and the disk hold
 * after success, refusal, injected faults, expiry and start-up. The archives are made by
 * build_v2_archive from small templates, with doubles in place of the outside services, so a
 * staging reads a genuine zip. The plain tests call the staging, sweep, preflight and start-up
 * functions directly. The fault tests describe one staging as a step loop whose callbacks share a
 * single StagingRun, and what recovery finds before it clears the disk is kept there for the later
 * invariant.
 */
#include "template_package_broker/package/managed_packages.h"

#include "fs/scoped_temp_dir.h"
#include "fs/step_loop.h"
#include "fs/tree_check.h"
#include "template_package_broker/package/package_build.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/package/zip_metadata.h"
#include "template_package_broker/store/store_primitives.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

namespace managed_packages_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

// A package built from a small template, and a cache directory to stage it in.
struct StagingFixture {
    // Declared before cache and archive because their initializers read tmp.path(), and members
    // are initialized in declaration order.
    file_io::ScopedTempDir tmp;
    stdfs::path cache = tmp.path() / "cache";
    stdfs::path archive = tmp.path() / "downloads" / "package.zip";
    package_services_double::Services doubles;
    // One table serves all stagings of a fixture, so entries from repeated stage() calls add up.
    TemplatePackageBrokerState state;
    VerifiedPackage built;

    StagingFixture()
    {
        auto const source = tmp.path() / "source";
        stdfs::create_directories(source);
        stdfs::create_directories(archive.parent_path());
        file_io::put_file(source / "TEMPLATE.md", "# T\n");
        // The braces fill PackageBuild in order: template, archive, work directory, exported_at 1,
        // no app version, no source id and no held skill digests.
        built = *build_v2_archive(file_io::default_fs(), { source, archive, tmp.path() / "work", 1, {}, {}, nullptr }, doubles.services());
        // build_v2_archive leaves its work directory to the caller, so it is removed here.
        stdfs::remove_all(tmp.path() / "work");
    }

    Result<ManagedTemplatePackage> stage()
    {
        return verify_and_stage_v2_with_limits(file_io::default_fs(), state, cache, archive, ArchiveLimits {}, doubles.services());
    }
};

// Staging the same bytes twice must give two references and two directories, while the digests
// stay those of the built archive.
TEST(ManagedPackages, each_staging_is_its_own_managed_package)
{
    StagingFixture fixture;
    // Taken before staging so that the expiry can be bracketed: it must lie between this time and
    // a later now_ms(), both plus 1,800,000.
    std::uint64_t const before = now_ms();
    auto const first = fixture.stage();
    auto const second = fixture.stage();
    // The message picks the error of whichever staging failed, since reading the error of a
    // successful one is not allowed.
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
    EXPECT_NE(first->managed_package_ref, second->managed_package_ref);
    EXPECT_TRUE(first->managed_package_ref.starts_with("mpr_"));
    EXPECT_EQ(first->package_digest, fixture.built.package_digest);
    EXPECT_EQ(first->dependency_manifest_digest, fixture.built.dependency_manifest_digest);
    EXPECT_EQ(file_io::sorted_names_in(staging_directory(fixture.cache)).size(), 2u);

    auto const entry = find_managed(fixture.state, first->managed_package_ref);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->directory, staging_directory(fixture.cache) / first->managed_package_ref);
    EXPECT_TRUE(stdfs::is_regular_file(entry->directory / "TEMPLATE.md"));
    EXPECT_GE(entry->expiry, before + 1'800'000);
    EXPECT_LE(entry->expiry, now_ms() + 1'800'000);

    // The JSON is compared as text, so key order counts too. fileCount is 2, for TEMPLATE.md and
    // the default template-dependencies.json; manifest.json does not list itself.
    EXPECT_EQ(managed_package_json(*first).dump(),
        R"({"managedPackageRef":")" + first->managed_package_ref + R"(","formatVersion":2,"packageDigest":")" + first->package_digest
            + R"(","dependencyManifestDigest":")" + first->dependency_manifest_digest + R"(","fileCount":2,"extractedBytes":)"
            + std::to_string(first->extracted_bytes) + "}");
    // Plain addition would wrap: UINT64_MAX - 5 plus 1,800,000 gives 1,799,994, a time long past.
    // The sum must stop at UINT64_MAX instead.
    EXPECT_EQ(saturating_expiry(UINT64_MAX - 5, 1'800'000), UINT64_MAX);
}

TEST(ManagedPackages, a_failed_staging_leaves_nothing)
{
    StagingFixture fixture;
    // Makes the double for this service answer with the code, so the staging is refused although
    // the archive itself is well built.
    fixture.doubles.refusals["validate_dependencies"] = "template.package.manifest_invalid";
    EXPECT_EQ(fixture.stage(), fail(MANIFEST_INVALID));
    // Neither a finished directory nor a partial one may stay behind, and the table must not name
    // one.
    EXPECT_EQ(file_io::sorted_names_in(staging_directory(fixture.cache)), std::vector<std::string> {});
    EXPECT_TRUE(fixture.state.managed.empty());
    // Without a cache directory there is nowhere to stage, which is STAGE_FAILED and not a fault
    // of the package.
    EXPECT_EQ(verify_and_stage_v2_with_limits(file_io::default_fs(), fixture.state, std::nullopt, fixture.archive, {},
                  fixture.doubles.services()),
        fail(STAGE_FAILED));
}

// One run of the staging loop: the live table, kept until the power goes
// or the next start, and what the staged tree must hold.
struct StagingRun {
    // Optional so that emplace() can destroy the old table and put an empty one in its place, as a
    // restart would.
    std::optional<TemplatePackageBrokerState> state;
    file_io::TreeFiles extracted;
    std::string archive_bytes;
    // The reference a successful staging returned. Empty when it failed, or when a restart or
    // power cut has since dropped the table.
    std::optional<std::string> answered;
    // The first fault found before a restart. It has to be kept because recovery then deletes the
    // tree and the table that showed it.
    std::string seen;
};

stdfs::path loop_archive(stdfs::path const& root) { return root / "downloads" / "package.zip"; }
stdfs::path loop_cache(stdfs::path const& root) { return root / "cache"; }

// While the process lives, a staging that answered an error serves nothing
// and one that succeeded serves its reference with the whole tree.
std::string served_wrong(StagingRun& run)
{
    auto const& managed = run.state->managed;
    if (!run.answered)
        return managed.empty() ? "" : "a failed staging serves " + managed.begin()->first;
    // Exactly one entry is right because a run starts from an empty table and stages once.
    if (managed.size() != 1 || !managed.contains(*run.answered))
        return "the answered reference is not the one served";
    return file_io::tree_state_mismatch({ &run.extracted }, managed.begin()->second->directory);
}

// Describes a staging as callbacks: set up the files, stage, recover as a new start would, and
// judge the result.
file_io::StepLoop staging_loop()
{
    // The callbacks copy this pointer, so the record outlives this function and they all see the
    // same one.
    auto run = std::make_shared<StagingRun>();
    return {
        .prepare = [run](stdfs::path const& root) {
            auto& fs = file_io::default_fs();
            auto const source = root / "source";
            stdfs::create_directories(source / "attachments");
            file_io::put_file(source / "TEMPLATE.md", "# T\n");
            file_io::put_file(source / "attachments" / "notes.txt", "notes");
            stdfs::create_directories(loop_archive(root).parent_path());
            package_services_double::Services doubles;
            // ASSERT_TRUE returns from this lambda alone, which is possible because the lambda
            // returns void.
            ASSERT_TRUE(build_v2_archive(fs, { source, loop_archive(root), root / "work", 1, {}, {}, nullptr }, doubles.services()));
            // The expected tree comes from extracting the same archive with the default file
            // system, so it also holds the generated manifest.json and template-dependencies.json.
            ASSERT_TRUE(verify_and_extract(fs, loop_archive(root), root / "expected", {}, doubles.services().verifiers));
            run->extracted = file_io::read_tree(root / "expected");
            run->archive_bytes = *fs.read_file(loop_archive(root));
            // The table, the answer and the finding are reset together; a leftover from an earlier
            // run would be judged against this one.
            run->state.emplace();
            run->answered.reset();
            run->seen.clear();
        },
        .operation = [run](file_io::Fs& fs, stdfs::path const& root) -> std::optional<std::string> {
            package_services_double::Services doubles;
            auto const staged
                = verify_and_stage_v2_with_limits(fs, *run->state, loop_cache(root), loop_archive(root), {}, doubles.services());
            // For the loop an empty optional means success and a string is the error, so the
            // reference travels through run->answered.
            if (staged) {
                run->answered = staged->managed_package_ref;
                return std::nullopt;
            }
            // A STAGE_FAILED with details after the colon is shortened to one fixed text, because
            // allowed_errors lists whole strings. For example, STAGE_FAILED followed by ": " and a
            // system message becomes STAGE_FAILED with ": os". Other errors pass unchanged, so an
            // unexpected one stays visible.
            return staged.error().starts_with(std::string(STAGE_FAILED) + ": ") ? std::string(STAGE_FAILED) + ": os" : staged.error();
        },
        // The live table is checked, then the next start empties the work
        // area with a table of its own.
        .recover = [run](file_io::Fs& fs, stdfs::path const& root) {
            // This has to come before the clearing, which deletes the directory that served_wrong
            // reads. An earlier finding is not overwritten.
            if (auto wrong = served_wrong(*run); !wrong.empty() && run->seen.empty())
                run->seen = "before the restart: " + wrong;
            clear_package_work_areas(fs, root / "data", loop_cache(root));
            run->state.emplace();
            run->answered.reset();
        },
        // The table lived in memory only.
        .after_power_cut = [run] {
            // Both go together: with an empty table and the old answer still set, served_wrong
            // would report a missing reference.
            run->state.emplace();
            run->answered.reset();
        },
        .invariant = [run](stdfs::path const& root) -> std::string {
            // A fault seen before the restart is reported first, since the disk checked below has
            // already been cleared.
            if (!run->seen.empty())
                return run->seen;
            if (stdfs::exists(staging_directory(loop_cache(root))))
                return "the start-up left the work area";
            // The archive is the staging's input and must keep its exact bytes, whether the
            // staging succeeded or failed.
            if (*file_io::default_fs().read_file(loop_archive(root)) != run->archive_bytes)
                return "the archive changed";
            return "";
        },
        .allowed_errors = { std::string(STAGE_FAILED), std::string(STAGE_FAILED) + ": os", std::string(zip_metadata::INVALID_ZIP) },
        // Nothing reads a staged tree after the power goes: no result to hold.
        .done = {},
    };
}

TEST(ManagedPackages, after_any_fault_nothing_half_staged_is_served_and_the_start_up_empties_the_work_area)
{
    // The loop returns its findings as text, so an empty list means that no tried fault broke the
    // invariant.
    EXPECT_EQ(file_io::run_step_loop(staging_loop()), std::vector<std::string> {});
}

// Every flush of a staging is a staged file's own, and no power cut can
// show one: the start-up deletes whatever was staged. They are there for a
// file system that fails a write only at write-back.
TEST(ManagedPackages, no_cut_shows_the_flushes_of_a_staging)
{
    auto unshown = file_io::unshown_flushes(staging_loop());
    // References differ from run to run, so the hexadecimal part is replaced with X before the
    // names are compared.
    for (auto& name : unshown)
        name = std::regex_replace(name, std::regex("mpr_[0-9a-f]+"), "mpr_X");
    // The flushes happen while the tree still has its hidden .partial name, before it can be
    // served under its reference.
    std::string const partial = "fsync ./cache/template-package-broker/staged/.mpr_X.partial/";
    EXPECT_EQ(unshown,
        (std::vector<std::string> { "1: " + partial + "TEMPLATE.md", "2: " + partial + "attachments/notes.txt",
            "3: " + partial + "manifest.json", "4: " + partial + "template-dependencies.json" }));
}

TEST(ManagedPackages, the_sweep_drops_what_expired_and_deletes_only_below_staged)
{
    // Two entries expire at 99 and one at 100, and the sweep runs at 100 and then at 101. It drops
    // an entry when its expiry is less than now, so 99 goes in the first pass and 100 in the
    // second.
    file_io::ScopedTempDir tmp;
    TemplatePackageBrokerState state;
    auto const staged = tmp.path() / "cache" / "staged" / "mpr_a";
    // An entry whose directory lies outside a staged directory: the sweep may forget the reference
    // but must leave the files alone.
    auto const elsewhere = tmp.path() / "snapshots" / "mpr_b";
    auto const current = tmp.path() / "cache" / "staged" / "mpr_c";
    auto const publish = tmp.path() / "publish" / "publish_a";
    for (auto const& dir : { staged, elsewhere, current, publish })
        stdfs::create_directories(dir);
    file_io::put_file(publish / "template-package-v2.zip", "zip");
    insert_managed(state, { staged, { "mpr_a" }, 99 });
    insert_managed(state, { elsewhere, { "mpr_b" }, 99 });
    insert_managed(state, { current, { "mpr_c" }, 100 });
    register_prepared_publish(state, { publish / "template-package-v2.zip", { "publish_a" }, 99 });
    // NEVER_EXPIRES keeps this entry through the sweep. Its zip is not created, as the table entry
    // is what counts here.
    register_prepared_publish(state, { tmp.path() / "kept.zip", { "publish_b" }, NEVER_EXPIRES });

    cleanup_expired_managed(file_io::default_fs(), state, 100);
    EXPECT_FALSE(find_managed(state, "mpr_a"));
    EXPECT_FALSE(find_managed(state, "mpr_b"));
    EXPECT_TRUE(find_managed(state, "mpr_c")) << "an expiry equal to now is not yet past";
    EXPECT_FALSE(stdfs::exists(staged));
    EXPECT_TRUE(stdfs::exists(elsewhere)) << "forgotten, not deleted";
    EXPECT_TRUE(stdfs::exists(current));
    // The directory around the prepared zip goes too, not just the zip.
    EXPECT_FALSE(stdfs::exists(publish));
    EXPECT_EQ(state.prepared_publish.size(), 1u);

    cleanup_expired_managed(file_io::default_fs(), state, 101);
    EXPECT_FALSE(find_managed(state, "mpr_c"));
    EXPECT_FALSE(stdfs::exists(current));
}

TEST(ManagedPackages, the_preflight_compares_digests_exactly_and_leaves_no_work_tree)
{
    // One row sets how the arguments are spoiled, whether the accept service refuses, and which
    // result and accept calls must follow.
    struct Case {
        std::string name;
        bool upper_case_digest;
        bool wrong_dependency_digest;
        bool consent;
        std::optional<std::string> accept_refusal;
        Result<void> expected;
        std::vector<std::string> accepts;
    };
    std::vector<Case> const cases {
        { "matching, with consent", false, false, true, {}, {}, { "accept consent" } },
        { "consent needed but not given", false, false, false, "template.package.connector_confirmation_required",
            fail("template.package.connector_confirmation_required"), { "accept no consent" } },
        { "another letter case", true, false, true, {}, fail(DIGEST_MISMATCH), {} },
        { "another dependency digest", false, true, true, {}, fail(DIGEST_MISMATCH), {} },
    };
    for (auto const& c : cases) {
        StagingFixture fixture;
        if (c.accept_refusal)
            fixture.doubles.refusals["accept"] = *c.accept_refusal;
        std::string digest = fixture.built.package_digest;
        // The first seven characters, the length of "sha256:", are left alone, so that just the
        // digits after the prefix change case.
        if (c.upper_case_digest)
            std::transform(digest.begin() + 7, digest.end(), digest.begin() + 7, ::toupper);
        // The package digest stands in as the wrong value because it is a well-formed digest, so
        // the comparison itself has to reject it.
        std::string const dependency = c.wrong_dependency_digest ? fixture.built.package_digest : fixture.built.dependency_manifest_digest;
        EXPECT_EQ(preflight_downloaded_v2_package(file_io::default_fs(), fixture.archive, digest, dependency, c.consent,
                      fixture.doubles.services()),
            c.expected)
            << c.name;
        // The recorded accept calls show the order of the checks: a digest mismatch must be
        // answered before consent is put to the service, so those rows expect no call.
        std::vector<std::string> accepts;
        for (auto const& call : fixture.doubles.calls)
            if (call.starts_with("accept"))
                accepts.push_back(call);
        EXPECT_EQ(accepts, c.accepts) << c.name;
        // The download directory must hold the archive alone after success and failure alike.
        EXPECT_EQ(file_io::sorted_names_in(fixture.archive.parent_path()), std::vector<std::string> { "package.zip" }) << c.name;
    }
    package_services_double::Services doubles;
    // A bare file name is refused as a path, ahead of the empty digests, which would otherwise be
    // a mismatch.
    EXPECT_EQ(preflight_downloaded_v2_package(file_io::default_fs(), "package.zip", "", "", true, doubles.services()), fail(PATH_INVALID));
}

TEST(ManagedPackages, start_up_empties_the_work_areas_no_entry_can_name)
{
    file_io::ScopedTempDir tmp;
    auto const data = tmp.path() / "data";
    auto const cache = tmp.path() / "cache";
    auto const broker = data / "template-package-broker";
    // Staged, publish and exports hold work that a new, empty table cannot name, so they go.
    // Snapshots and managed must survive.
    for (auto const& dir : { staging_directory(cache) / ".mpr_x.partial", broker / "publish" / "publish_x" / "build",
             broker / "exports" / "export_x", broker / "snapshots" / "s" / "abc", broker / "managed" })
        stdfs::create_directories(dir);
    file_io::put_file(broker / "managed" / "mpr_y.json", "{}");
    clear_package_work_areas(file_io::default_fs(), data, cache);
    EXPECT_FALSE(stdfs::exists(staging_directory(cache)));
    EXPECT_EQ(file_io::sorted_names_in(broker), (std::vector<std::string> { "managed", "snapshots" }));
    EXPECT_TRUE(stdfs::exists(broker / "snapshots" / "s" / "abc"));
}

} // namespace managed_packages_test
