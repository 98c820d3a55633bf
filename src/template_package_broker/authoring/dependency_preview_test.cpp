/*
 * Previews a dependency of a local template end to end, with real staging in a temporary directory
 * and test doubles for the package services and the Gateway core. The fixture writes one template;
 * each run stages it anew, previews from the staged copy and should leave no copy behind. Runs of
 * one fixture share its broker state and directories, so a package left by one run would show up
 * in the next check.
 */
#include "template_package_broker/authoring/dependency_preview.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/authoring/local_authoring.h"
#include "template_package_broker/connectors/connector_preview.h"
#include "template_package_broker/package/managed_packages.h"
#include "template_package_broker/package/package_services_for_test.h"

#include <gtest/gtest.h>

namespace dependency_preview_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using nlohmann::json;

std::string const SKILL_MANIFEST
    = R"({"schema_version":1,"dependencies":[{"id":"dep_skill_a","kind":"skill","display_name":"Alpha"}]})";
std::string const SKILL_PATH = "dependencies/dep_skill_a/SKILL.md";

// More than two windows of text whose multi-byte characters straddle the
// window edges.
std::string skill_text()
{
    std::string text = "# Alpha!\n";
    while (text.size() < 150'000)
        text += "技能 – ünïcode 😀 line\n";
    return text;
}

// A local template with one skill dependency, staged through the real
// local preparation with a Gateway core that answers "existing" with no
// skills.
struct StagedPreviewFixture {
    file_io::ScopedTempDir tmp;
    stdfs::path templates = tmp.path() / "templates";
    stdfs::path staged = tmp.path() / "cache" / "template-package-broker" / "staged";
    TemplatePackageBrokerState state;
    package_services_double::Services doubles;
    int stagings = 0;
    // Runs on the staged package's directory before the preview reads it.
    std::function<void(stdfs::path const&)> after_staging;

    StagedPreviewFixture()
    {
        stdfs::create_directories(templates / "mine" / "dependencies" / "dep_skill_a");
        file_io::put_file(templates / "mine" / "TEMPLATE.md", "# Mine\n");
        file_io::put_file(templates / "mine" / "template-dependencies.json", SKILL_MANIFEST);
        file_io::put_file(templates / "mine" / SKILL_PATH, skill_text());
    }

    LocalAuthoringEnvironment environment()
    {
        // The core answers the same empty skill list whatever phase it is asked for, and the
        // identity stays constant, so the identity checks during the preparation pass.
        return { { [this]() -> Result<stdfs::path> { return templates; }, tmp.path() / "data", tmp.path() / "cache",
                     "3.14.0" },
            [this]() -> Result<AuthoringIdentity> { return AuthoringIdentity { { "user-1", "company-1", 7 }, templates }; },
            [](json const&) -> Result<json> { return json { { "existingSkills", json::object() } }; } };
    }

    Result<preview::Preview> run(std::string const& template_id, std::string const& dependency_id,
        std::optional<std::string> digest = std::nullopt, preview::Selection const& selection = {})
    {
        auto const stage = [&] {
            // Counted before the preparation is tried, so a refused staging counts as well.
            ++stagings;
            auto prepared
                = prepare_local_template_source(file_io::default_fs(), state, environment(), template_id, doubles.services());
            // Only here can a test reach the staged directory, because the package is discarded
            // before `run` returns. A failed staging has no entry to look up.
            if (prepared && after_staging)
                after_staging(find_managed(state, prepared->managed_package_ref)->directory);
            return prepared;
        };
        return preview::preview_staged_dependency(file_io::default_fs(), state, stage, digest, dependency_id, selection);
    }

    bool nothing_staged() const
    {
        // Table and directory are both checked, since dropping only the entry would leave the tree
        // on disk. A missing directory counts as empty because a refused preparation may not have
        // created it.
        return state.managed.empty() && (!stdfs::exists(staged) || stdfs::is_empty(staged));
    }
};

TEST(StagedDependencyPreview, the_given_digest_must_be_the_staged_one_and_no_package_is_kept)
{
    StagedPreviewFixture fixture;
    auto const listed = fixture.run("mine", "dep_skill_a");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->files.size(), 1u);
    EXPECT_EQ(listed->files[0].path, SKILL_PATH);
    EXPECT_FALSE(listed->text.has_value());
    EXPECT_TRUE(fixture.nothing_staged());

    struct Case {
        char const* name;
        std::optional<std::string> digest;
        Result<std::string> digest_answered;
    };
    // The digests are compared as whole strings, so the last case, which drops the 7 characters of
    // "sha256:", is refused although it names the same package. An absent digest skips the
    // comparison.
    std::vector<Case> const cases {
        { "the digest shown", listed->package_digest, listed->package_digest },
        { "no digest", std::nullopt, listed->package_digest },
        { "another digest", "sha256:" + std::string(64, '0'), fail(connector_preview::PREVIEW_CHANGED) },
        { "the digest without its prefix", listed->package_digest.substr(7), fail(connector_preview::PREVIEW_CHANGED) },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        auto const answer = fixture.run("mine", "dep_skill_a", each.digest);
        // Folds the preview into its digest or its error, so accepted and refused cases fit one
        // comparison.
        Result<std::string> const digest_answered
            = answer ? Result<std::string>(answer->package_digest) : std::unexpected(answer.error());
        EXPECT_EQ(digest_answered, each.digest_answered);
        EXPECT_TRUE(fixture.nothing_staged());
    }
}

TEST(StagedDependencyPreview, refusals_of_the_preparation_and_of_the_listing_leave_nothing_staged)
{
    struct Case {
        char const* name;
        std::string template_id;
        std::string dependency_id;
        std::string error;
        int stagings;
    };
    // The count is 1 in each case because the template id is judged inside the staging callback,
    // not ahead of it. Only the second case gets a package staged; there the listing refuses and
    // the discard has to clean up.
    std::vector<Case> const cases {
        { "a template without a directory", "absent", "dep_skill_a", std::string(REF_INVALID), 1 },
        { "a dependency the package does not hold", "mine", "dep_skill_b", std::string(REF_INVALID), 1 },
        { "a template id out of the store", "../mine", "dep_skill_a", std::string(PATH_INVALID), 1 },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        StagedPreviewFixture fixture;
        EXPECT_EQ(fixture.run(each.template_id, each.dependency_id), fail(each.error));
        EXPECT_EQ(fixture.stagings, each.stagings);
        EXPECT_TRUE(fixture.nothing_staged());
    }
}

TEST(StagedDependencyPreview, a_fifo_put_in_the_staged_package_is_refused_at_once_and_the_package_discarded)
{
    StagedPreviewFixture fixture;
    stdfs::path planted;
    // The swap comes after the package was verified and staged, so only the preview's own reading
    // can notice it. Opening a FIFO for reading normally blocks until a writer appears, hence the
    // time limit below.
    fixture.after_staging = [&](stdfs::path const& directory) {
        planted = directory / SKILL_PATH;
        stdfs::remove(planted);
        ASSERT_TRUE(file_io::plant_special_file(planted, file_io::SpecialFile::Fifo));
    };
    // Starts as an error of its own, so a run that assigned no answer cannot pass for the expected
    // refusal.
    Result<preview::Preview> answer = fail("not run");
    EXPECT_TRUE(file_io::returns_within(
        [&] { answer = fixture.run("mine", "dep_skill_a", std::nullopt, { .path = SKILL_PATH }); }, std::chrono::seconds(5),
        planted));
    EXPECT_EQ(answer, fail(REF_INVALID));
    EXPECT_TRUE(fixture.nothing_staged());
}

TEST(StagedDependencyPreview, windows_page_through_a_skill_file_each_from_its_own_package)
{
    StagedPreviewFixture fixture;
    std::string joined;
    std::uint64_t offset = 0;
    std::string first_digest;
    for (int window = 0;; ++window) {
        // Bounds the loop: an offset that stopped advancing would otherwise page for ever.
        ASSERT_LT(window, 8);
        auto const answer = fixture.run("mine", "dep_skill_a", std::nullopt, { .path = SKILL_PATH, .offset = offset });
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(fixture.nothing_staged());
        ASSERT_TRUE(answer->text.has_value());
        EXPECT_LE(answer->text->size(), preview::PREVIEW_WINDOW_BYTES);
        if (first_digest.empty())
            first_digest = answer->package_digest;
        // Each window comes from a separate build, so unchanged files must give the same digest
        // however often they are staged.
        EXPECT_EQ(answer->package_digest, first_digest);
        joined += *answer->text;
        offset = answer->next_offset;
        if (offset == answer->total_bytes)
            break;
    }
    EXPECT_EQ(joined, skill_text());
    EXPECT_EQ(fixture.stagings, 3);

    // A change between two previews: each answers the digest of the package
    // it was read from, and the page's older digest is refused.
    file_io::put_file(fixture.templates / "mine" / SKILL_PATH, "# Alpha, changed\n");
    // Without a digest the new content is answered. The same request with the first digest is
    // refused after its staging, and that package has to go too.
    auto const changed = fixture.run("mine", "dep_skill_a", std::nullopt, { .path = SKILL_PATH });
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_NE(changed->package_digest, first_digest);
    EXPECT_EQ(changed->text, "# Alpha, changed\n");
    EXPECT_EQ(fixture.run("mine", "dep_skill_a", first_digest, { .path = SKILL_PATH }),
        fail(connector_preview::PREVIEW_CHANGED));
    EXPECT_TRUE(fixture.nothing_staged());
}

} // namespace dependency_preview_test
