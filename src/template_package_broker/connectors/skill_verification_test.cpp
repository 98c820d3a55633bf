/*
 * Exercises the checks on a native skill directory from both ends: the local walk with its limits
 * and digest, and the request that asks the core to validate a skill. The SkillTree tests build
 * real files under a case directory and compare the exact error. The SkillVerification tests run
 * the verification on its own thread, take the queued request from the gateway, look at the disk
 * while that request is unanswered, then reply by request id and read the outcome. Two small
 * groups cover the lookup of existing digests and the path test that decides what lies in the
 * broker's work area.
 */
#include "template_package_broker/connectors/skill_verification.h"

#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/maintenance_waiters.h"

#include <future>
#include <sys/stat.h>

namespace skill_verification_test {

using namespace template_package_broker;
using namespace template_control_testing;
namespace fs = std::filesystem;

// Walks m_dir in two modes. Without a digest the plain limits apply; with one the preserving
// limits apply and the tree must also hash to that digest, which is why the tests pass digest(),
// computed from the tree as it stands, when only the limits matter.
class SkillTree : public CaseDirectory {
protected:
    // Names run from 0, so a second call with a larger count rewrites the same files and adds the
    // difference: files(501) after files(500) leaves 501 entries.
    void files(std::size_t count, std::string const& prefix = "f")
    {
        for (std::size_t i = 0; i < count; ++i)
            write_text(m_dir / (prefix + std::to_string(i)), "x");
    }
    void sized(std::string const& name, std::uintmax_t size)
    {
        // resize_file needs an existing file, and it sets the length without the test having to
        // write megabytes of content.
        write_text(m_dir / name, "");
        fs::resize_file(m_dir / name, size);
    }
    Result<void> walk(std::optional<std::string> digest = std::nullopt)
    {
        return validate_native_skill_tree_preserving(file_io::default_fs(), m_dir, digest);
    }
    std::string digest() { return skill_tree_digest(file_io::default_fs(), m_dir).value(); }
};

TEST_F(SkillTree, five_hundred_entries_pass_plain_and_the_next_fails)
{
    files(500);
    EXPECT_TRUE(walk());
    files(501);
    EXPECT_EQ(walk().error(), skill_capacity_error("entryCount", 501, 500));
    // The same 501 entries pass once a digest is given, so the limit of 500 belongs to the plain
    // mode alone.
    EXPECT_TRUE(walk(digest()));
}

TEST_F(SkillTree, preserving_mode_counts_files_up_to_2047)
{
    files(2'047);
    EXPECT_TRUE(walk(digest()));
    files(2'048);
    EXPECT_EQ(walk(digest()).error(), skill_capacity_error("fileCount", 2'048, 2'047));
}

TEST_F(SkillTree, sixteen_levels_pass_and_the_seventeenth_fails_even_empty)
{
    fs::path deep = m_dir;
    // Builds sixteen nested directories below m_dir, which itself is not counted as a level.
    for (int i = 1; i <= 16; ++i)
        deep /= "d";
    fs::create_directories(deep);
    EXPECT_TRUE(walk());
    // The seventeenth level holds no file, so the refusal shows that directories count towards the
    // depth by themselves.
    fs::create_directory(deep / "d");
    EXPECT_EQ(walk().error(), skill_capacity_error("maxDepth", 17, 16));
}

TEST_F(SkillTree, file_and_total_sizes_are_bounded_by_mode)
{
    sized("one", 10'485'760);
    EXPECT_TRUE(walk());
    sized("one", 10'485'761);
    EXPECT_EQ(walk().error(), skill_capacity_error("fileBytes", 10'485'761, 10'485'760));
    // 15 MiB plus 6 MiB: one large file caps the total at 20 MiB.
    sized("one", 15 * 1'048'576);
    sized("two", 6 * 1'048'576);
    // 15 MiB + 6 MiB is 22,020,096 bytes, above the 20,971,520 allowed. The 15 MiB file is not
    // refused by itself here, unlike in plain mode.
    EXPECT_EQ(walk(digest()).error(), skill_capacity_error("extractedBytes", 21 * 1'048'576, 20'971'520));
    sized("one", 10 * 1'048'576);
    sized("three", 1'048'576);
    sized("two", 10 * 1'048'576);
    // The total is 21 MiB again (10 + 1 + 10), but no file exceeds 10 MiB, so the 20 MiB cap does
    // not apply.
    EXPECT_TRUE(walk(digest()));
}

TEST_F(SkillTree, links_and_special_files_fail)
{
    files(1);
    // The link points to a regular file of the same tree and is still refused: where it leads
    // makes no difference.
    fs::create_symlink(m_dir / "f0", m_dir / "inside");
    EXPECT_EQ(walk().error(), SYMLINK_FORBIDDEN);
    // With the link gone, the pipe is the only entry left that can cause the next error.
    fs::remove(m_dir / "inside");
    ASSERT_EQ(mkfifo((m_dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(walk().error(), NON_REGULAR_FILE);
}

TEST_F(SkillTree, the_existing_digest_proves_the_tree_unchanged)
{
    files(2);
    write_text(m_dir / "manifest.json", "{}");
    // The tree digest is the hash of a compact JSON array with path, size and sha256 for each
    // file, here in the order f0, f1, manifest.json. A change of key order, spacing or file order
    // would give another digest for an unchanged tree.
    std::string const expected = sha256_digest(
        std::string(R"([{"path":"f0","size":1,"sha256":")") + sha256_digest("x") + R"("},{"path":"f1","size":1,"sha256":")"
        + sha256_digest("x") + R"("},{"path":"manifest.json","size":2,"sha256":")" + sha256_digest("{}") + R"("}])");
    EXPECT_EQ(digest(), expected);
    EXPECT_TRUE(walk(expected));
    std::string upper = expected;
    // Skips the seven characters of "sha256:" and raises only the hex digits, to show that the
    // comparison is case-sensitive.
    std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
    EXPECT_EQ(walk(upper).error(), DIGEST_MISMATCH);
    // "y" is as long as "x", so only the content hash can reveal this change.
    write_text(m_dir / "f1", "y");
    EXPECT_EQ(walk(expected).error(), DIGEST_MISMATCH);
}

TEST(ExistingSkillDigests, take_text_pairs_and_the_later_wins)
{
    auto const digests = existing_skill_digests_from(json::parse(R"([
        {"dependencyId":"dep_skill_a","existingPackageDigest":"sha256:1"},
        {"dependencyId":"dep_skill_b","existingPackageDigest":2},
        {"dependencyId":"dep_skill_c"},
        "x",
        {"dependencyId":"dep_skill_a","existingPackageDigest":"sha256:3"}])"));
    // Only dep_skill_a remains: a number, a missing digest and an element that is no object are
    // skipped without failing the list, and "sha256:3" replaces the earlier "sha256:1".
    EXPECT_EQ(digests, (SkillDigests { { "dep_skill_a", "sha256:3" } }));
    // The key is the last component of the skill directory's path.
    EXPECT_EQ(existing_skill_digest("/t/dependencies/dep_skill_a", &digests), std::optional<std::string>("sha256:3"));
    EXPECT_EQ(existing_skill_digest("/t/dependencies/dep_skill_b", &digests), std::nullopt);
    EXPECT_EQ(existing_skill_digest("/t/dependencies/dep_skill_a", nullptr), std::nullopt);
}

TEST(BrokerWorkArea, compares_the_normalised_path)
{
    fs::path const home = "/home/u/.orvex-enterprise";
    EXPECT_TRUE(inside_broker_work_area(home, home / "template-package-broker/local-prepare/x/dependencies/s"));
    EXPECT_FALSE(inside_broker_work_area(home, home / "template-package-broker"));
    // Normalises to the home's "elsewhere/s", so a textual prefix match would wrongly accept it.
    EXPECT_FALSE(inside_broker_work_area(home, home / "template-package-broker/../elsewhere/s"));
    // Shares the leading characters but not the whole path component.
    EXPECT_FALSE(inside_broker_work_area(home, home / "template-package-broker-x/s"));
    EXPECT_FALSE(inside_broker_work_area(home, "/tmp/s"));
}

// Has the form of a digest but is not computed from the skill's files; the test only follows it
// into the request.
std::string const KNOWN_DIGEST = "sha256:" + std::string(64, 'e');

class SkillVerification : public SignedInHome {
protected:
    void SetUp() override
    {
        SignedInHome::SetUp();
        m_skill = m_root / "t1" / "dependencies" / "dep_skill_a";
        write_text(m_skill / "SKILL.md", "# Skill\n");
        write_text(m_skill / "refs/a.md", "a");
    }

    // Runs the verification on a thread; the test answers its request.
    std::future<Result<void>> start(fs::path const& dir, std::optional<std::string> existing = std::nullopt)
    {
        // std::launch::async is required: a deferred call would not start before get(), and
        // next_frame() would have no request to return. The path and digest are captured by value
        // because start() returns while the thread still uses them.
        return std::async(std::launch::async, [this, dir, existing] {
            return verify_native_skill_with_digest(file_io::default_fs(), &m_gateway.state, dir, "Weekly report",
                "# Skill\n", { "SKILL.md", "refs/a.md" }, existing);
        });
    }
    // The reply is matched by the request id, so the frame must be taken from the gateway first.
    void answer(json const& frame, json result)
    {
        resolve_template_maintenance_frame(maintenance_reply(frame["requestId"].get<std::string>(),
            { { "ok", true }, { "result", std::move(result) } }));
    }

    QueuedGateway m_gateway;
    fs::path m_skill;
};

TEST_F(SkillVerification, the_core_reads_a_private_copy_that_is_gone_afterwards)
{
    auto outcome = start(m_skill);
    auto const frame = m_gateway.next_frame();
    ASSERT_EQ(frame["name"], "template.skill.references.validate");
    auto const params = frame["params"];
    EXPECT_EQ(params["content"], "# Skill\n");
    EXPECT_EQ(params["displayName"], "Weekly report");
    EXPECT_TRUE(params["existingPackageDigest"].is_null());
    EXPECT_EQ(params["files"], json({ "SKILL.md", "refs/a.md" }));
    fs::path const copy = params["resourceRoot"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), app_home() / "template-package-broker/skill-inspection");
    // Checked before the answer, while the verification is still waiting and the copy has to
    // exist.
    EXPECT_TRUE(fs::exists(copy / "refs/a.md"));
    answer(frame, { { "valid", true } });
    EXPECT_TRUE(outcome.get());
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(SkillVerification, a_broker_copy_is_inspected_in_place)
{
    // This directory already lies in the broker's work area, so its own path goes out as
    // resourceRoot and it must survive the call.
    auto const in_place = app_home() / "template-package-broker/local-prepare/op/dependencies/dep_skill_a";
    write_text(in_place / "SKILL.md", "# Skill\n");
    auto outcome = start(in_place);
    auto const frame = m_gateway.next_frame();
    EXPECT_EQ(frame["params"]["resourceRoot"], in_place.string());
    answer(frame, { { "valid", true } });
    EXPECT_TRUE(outcome.get());
    EXPECT_TRUE(fs::exists(in_place / "SKILL.md"));
    // The inspection directory may be missing or empty; what must not be there is a copy.
    EXPECT_FALSE(fs::exists(app_home() / "template-package-broker/skill-inspection")
        && !fs::is_empty(app_home() / "template-package-broker/skill-inspection"));
}

TEST_F(SkillVerification, an_invalid_answer_maps_to_the_public_error_or_the_plain_code)
{
    struct Case {
        json result;
        // Only the JSON boolean true counts as valid: the string "true", the number 1 and an
        // absent field all end in the same error.
        std::string error;
    } const cases[] = {
        { { { "valid", "true" } }, "template.skill.resources_invalid" },
        { { { "valid", 1 } }, "template.skill.resources_invalid" },
        { json::object(), "template.skill.resources_invalid" },
    };
    for (auto const& c : cases) {
        auto outcome = start(m_skill);
        answer(m_gateway.next_frame(), c.result);
        EXPECT_EQ(outcome.get().error(), c.error) << c.result.dump();
    }
}

TEST_F(SkillVerification, a_company_switch_while_held_is_identity_changed_though_valid)
{
    auto outcome = start(m_skill, KNOWN_DIGEST);
    auto const frame = m_gateway.next_frame();
    EXPECT_EQ(frame["params"]["existingPackageDigest"], KNOWN_DIGEST);
    // The switch falls between request and answer, so the identity has to be compared again after
    // the reply. The private copy is removed on this failure path too.
    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-2");
    answer(frame, { { "valid", true } });
    EXPECT_EQ(outcome.get().error(), IDENTITY_CHANGED);
    EXPECT_TRUE(fs::is_empty(app_home() / "template-package-broker/skill-inspection"));
}

} // namespace skill_verification_test
