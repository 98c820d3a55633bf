/*
 * Runs the dependency validator and its helpers against small package trees written to disk. The
 * fixture writes the files, collects them into an index, wraps a dependency array in a manifest
 * and calls the validator with two recording callbacks, so a test can check both the returned
 * error and what the callbacks were given. The index is a snapshot, so files have to be written
 * before it is taken. Recorded calls pile up over successive validations until a test clears them.
 * The id, digest and path helpers are tested without a tree.
 */
#include "template_package_broker/connectors/dependency_validation.h"

#include "template_package_broker/package/package_writer.h"
#include "template_package_broker/store/capacity.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

namespace dependency_validation_test {

using namespace template_package_broker;
using template_control_testing::write_text;
using nlohmann::json;
namespace fs = std::filesystem;

// Default for both connector() and add_connector(), so the declared digest and the file agree
// unless a test passes differing text. It is 32 bytes long, which the padding arithmetic in the
// size cases relies on.
std::string const CLEAN_SNAPSHOT = R"({"schema_version":1,"config":{}})";

// Carries no digest or path: a skill entry with a package_digest is refused, as the structural
// cases show.
json skill(std::string const& id, std::string const& name = "Weekly report")
{
    return json { { "id", id }, { "kind", "skill" }, { "display_name", name } };
}

// The snapshot digest is computed from the argument, so pass the same text to add_connector(). The
// package digest is only well formed; it is not computed from the package file, and the recording
// check accepts it as it is.
json connector(std::string const& id, std::string const& snapshot = CLEAN_SNAPSHOT)
{
    return json { { "id", id }, { "kind", "connector" }, { "display_name", "Calendar" },
        { "package_digest", "sha256:" + std::string(64, 'c') },
        { "config_snapshot_path", "dependencies/" + id + "/config.snapshot.json" },
        { "config_snapshot_digest", sha256_digest(snapshot) } };
}

// A package tree on disk: the files of each dependency, indexed as a
// package manifest would list them.
class DependencyTree : public template_control_testing::CaseDirectory {
protected:
    // m_root is a copy, so it is taken only after the base setup has run.
    void SetUp() override
    {
        CaseDirectory::SetUp();
        m_root = m_dir;
    }

    void add_skill(std::string const& id, std::string const& document = "# Skill\n")
    {
        write_text(m_root / "dependencies" / id / "SKILL.md", document);
    }
    void add_connector(std::string const& id, std::string const& snapshot = CLEAN_SNAPSHOT)
    {
        write_text(m_root / "dependencies" / id / "config.snapshot.json", snapshot);
        write_text(m_root / "dependencies" / id / "package.orvex-connector", "package");
    }
    PackageFileIndex index() const
    {
        std::vector<TemplatePackageFile> files;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(collect_package_files_inner(file_io::default_fs(), m_root, m_root, files, InventoryMode::Plain));
        PackageFileIndex listed;
        for (auto const& file : files)
            listed.emplace(file.path, file);
        return listed;
    }

    // The checks record what they were called with.
    Result<void> validate(json const& dependencies, PackageFileIndex const& files)
    {
        // The dependencies go in unchecked, so a test can hand over malformed entries.
        std::string const manifest = json { { "schema_version", 1 }, { "dependencies", dependencies } }.dump();
        // Records the package path relative to the root, which keeps the expected text free of the
        // temporary directory, then gives whatever answer the test has set.
        ConnectorCheck const connector_check = [this](fs::path const& package, std::string_view digest) -> Result<void> {
            connectors.push_back(package.lexically_relative(m_root).string() + " " + std::string(digest));
            return connector_answer;
        };
        // The third argument is left unnamed and is not recorded, so these tests say nothing about
        // it.
        SkillCheck const skill_check = [this](fs::path const& dir, std::string_view name, std::string_view,
                                           std::vector<std::string> const& listed) -> Result<void> {
            skills.push_back({ dir.filename().string(), std::string(name), listed });
            return skill_answer;
        };
        return validate_dependency_manifest_with_proofs(
            file_io::default_fs(), manifest, files, m_root, connector_check, skill_check, nullptr);
    }
    // Indexes the tree as it stands at this call. Use the two-argument form when the index has to
    // be empty or older than the files.
    Result<void> validate(json const& dependencies) { return validate(dependencies, index()); }

    struct SkillCall {
        std::string id;
        std::string name;
        std::vector<std::string> files;
    };
    fs::path m_root;
    std::vector<std::string> connectors;
    std::vector<SkillCall> skills;
    // A default-constructed result is success, so both checks pass until a test assigns an error.
    Result<void> connector_answer;
    Result<void> skill_answer;
};

TEST(DependencyIds, follow_the_prefix_and_suffix_rules)
{
    // The suffix may be 1 to 128 characters: 128 letters pass, 129 fail. It has to start with a
    // letter or digit, so "-a" and "_a" fail while "Z9-_x" passes. A dot and a two-byte UTF-8
    // letter are refused. The kind is matched by case and has to agree with the prefix.
    struct Case {
        std::string id;
        std::string kind;
        bool valid;
    } const cases[] = {
        { "dep_skill_a", "skill", true },
        { "dep_skill_", "skill", false },
        { "dep_skill_-a", "skill", false },
        { "dep_skill__a", "skill", false },
        { "dep_skill_a.b", "skill", false },
        { "dep_skill_" + std::string(128, 'a'), "skill", true },
        { "dep_skill_" + std::string(129, 'a'), "skill", false },
        { "dep_skill_Z9-_x", "skill", true },
        { "dep_connector_a", "skill", false },
        { "dep_connector_a", "connector", true },
        { "dep_skill_a", "Skill", false },
        { "dep_skill_\xC3\xA9", "skill", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(valid_dependency_id(c.id, c.kind), c.valid) << c.id << " " << c.kind;
}

TEST_F(DependencyTree, fifty_skills_pass_the_count_and_fifty_one_fail_before_any_file_is_read)
{
    json fifty = json::array();
    for (int i = 0; i < 50; ++i) {
        add_skill("dep_skill_" + std::to_string(i));
        fifty.push_back(skill("dep_skill_" + std::to_string(i)));
    }
    // The array now has 51 entries but only 50 of kind "skill", so the count limit is not what
    // stops it.
    fifty.push_back(json { { "id", "dep_skill_x" }, { "kind", "Skill" }, { "display_name", "x" } });
    // The capital-S kind is no skill: not counted, then refused as a bad id.
    EXPECT_EQ(validate(fifty).error(), MANIFEST_INVALID);
    // Entries are handled in order: the fifty good skills had reached the skill check before the
    // last entry was refused.
    EXPECT_EQ(skills.size(), 50u);

    skills.clear();
    json fifty_one = json::array();
    for (int i = 0; i < 51; ++i)
        fifty_one.push_back(skill("dep_skill_missing_" + std::to_string(i)));
    // None of these skills exists on disk or in the index, yet the error is the count, so counting
    // comes before the lookup of files. The text gives the actual number, then the limit.
    EXPECT_EQ(validate(fifty_one, {}).error(), "template.package.skill_count_exceeded:51:50");
    EXPECT_TRUE(skills.empty());
}

TEST_F(DependencyTree, structural_faults_are_manifest_invalid)
{
    // Valid files for both kinds are in place, so a case fails for the fault in its entry and not
    // for an absent file.
    add_skill("dep_skill_a");
    add_connector("dep_connector_a");
    json with_digest = skill("dep_skill_a");
    with_digest["package_digest"] = "sha256:" + std::string(64, 'c');
    // The path would leave the dependency's own directory, and it differs from the one built from
    // the id.
    json wrong_path = connector("dep_connector_a");
    wrong_path["config_snapshot_path"] = "dependencies/dep_connector_a/../config.snapshot.json";
    // A declared digest that disagrees with the index is a manifest error; bytes on disk that
    // disagree with it give DIGEST_MISMATCH, tested further down.
    json wrong_digest = connector("dep_connector_a");
    wrong_digest["config_snapshot_digest"] = "sha256:" + std::string(64, 'd');
    json upper = connector("dep_connector_a");
    upper["package_digest"] = "sha256:" + std::string(64, 'C');
    // The first case repeats an id, the second time under the wrong kind. The second has a name of
    // blanks only: two spaces around U+3000, the ideographic space, so trimming ASCII blanks alone
    // would let it through.
    json const cases[] = {
        json::array({ skill("dep_skill_a"), connector("dep_skill_a") }),
        json::array({ skill("dep_skill_a", " \xE3\x80\x80 ") }),
        json::array({ with_digest }),
        json::array({ skill("dep_skill_absent") }),
        json::array({ wrong_path }),
        json::array({ wrong_digest }),
        json::array({ upper }),
    };
    for (auto const& dependencies : cases)
        EXPECT_EQ(validate(dependencies).error(), MANIFEST_INVALID) << dependencies.dump();
    // The dependency list is empty, so the schema version alone causes the refusal.
    EXPECT_EQ(validate_dependency_manifest_with_proofs(file_io::default_fs(), R"({"schema_version":2,"dependencies":[]})",
                  {}, m_root, {}, {}, nullptr)
                  .error(),
        MANIFEST_INVALID);
}

TEST_F(DependencyTree, display_metadata_is_held_to_its_rules)
{
    add_skill("dep_skill_a");
    // Both parts are set on an otherwise valid skill, so the outcome depends on the metadata
    // alone.
    auto const with_metadata = [](json department, json version) {
        json dependency = skill("dep_skill_a");
        dependency["display_metadata"] = { { "schema_version", 1 }, { "department", department }, { "version", version } };
        return json::array({ dependency });
    };
    json const none = { { "status", "none" } };
    // A known department may not hold a tab, and one with status "none" may not carry a name.
    // Version numbers run from 1 to 9007199254740991, which is 2^53 - 1, the end of the range in
    // which a double holds every integer exactly; 0 and 2^53 are refused.
    struct Case {
        json department;
        json version;
        bool valid;
    } const cases[] = {
        { none, none, true },
        { { { "status", "known" }, { "name", "Sales\tEast" } }, none, false },
        { { { "status", "none" }, { "name", "Sales" } }, none, false },
        { { { "status", "known" }, { "name", "Sales" } }, { { "status", "published" }, { "number", 0 } }, false },
        { none, { { "status", "published" }, { "number", 9007199254740992ULL } }, false },
        { none, { { "status", "modified" }, { "number", 9007199254740991ULL } }, true },
    };
    for (auto const& c : cases) {
        auto const outcome = validate(with_metadata(c.department, c.version));
        EXPECT_EQ(outcome.has_value(), c.valid) << c.department.dump() << c.version.dump();
    }
}

TEST_F(DependencyTree, a_skill_document_over_one_mebibyte_is_a_named_capacity_error)
{
    // Exactly at the limit, which is inclusive; one more byte below goes over it.
    add_skill("dep_skill_a", std::string(1'048'576, 'x'));
    EXPECT_TRUE(validate(json::array({ skill("dep_skill_a") })));
    add_skill("dep_skill_a", std::string(1'048'577, 'x'));
    EXPECT_EQ(validate(json::array({ skill("dep_skill_a") })).error(),
        capacity::with_skill_name(skill_capacity_error("skillBytes", 1'048'577, 1'048'576), "Weekly report"));
    // The byte 0xFF never occurs in UTF-8. Unreadable text is a manifest error, not a capacity
    // error.
    add_skill("dep_skill_a", "\xFF not text");
    EXPECT_EQ(validate(json::array({ skill("dep_skill_a") })).error(), MANIFEST_INVALID);
}

TEST_F(DependencyTree, the_skill_check_gets_the_files_sorted_by_bytes_and_its_failure_is_named)
{
    add_skill("dep_skill_a");
    write_text(m_root / "dependencies/dep_skill_a/assets/a.txt", "a");
    write_text(m_root / "dependencies/dep_skill_a/Zeta.md", "z");
    ASSERT_TRUE(validate(json::array({ skill("dep_skill_a") })));
    ASSERT_EQ(skills.size(), 1u);
    // In byte order capitals come before small letters: "S" is 0x53, "Z" 0x5A and "a" 0x61. A sort
    // that ignores case would put assets/a.txt first.
    EXPECT_EQ(skills[0].files, (std::vector<std::string> { "SKILL.md", "Zeta.md", "assets/a.txt" }));
    // The check's answer has no skill name; the validator adds the display name from the manifest.
    skill_answer = std::unexpected(skill_capacity_error("fileCount", 3, 2));
    EXPECT_EQ(validate(json::array({ skill("dep_skill_a") })).error(),
        capacity::with_skill_name(skill_capacity_error("fileCount", 3, 2), "Weekly report"));
}

TEST_F(DependencyTree, connector_snapshots_must_be_clean_small_and_match_their_digest)
{
    // File and declared digest come from the same text in each case, so a refusal is due to the
    // content. Leading blanks pass but a byte order mark does not, and a "token" key is refused
    // even with an empty value. The size cases pad the 32 bytes with 65,504 spaces to reach
    // 65,536, which passes, and with one more to go over.
    struct Case {
        std::string snapshot;
        std::string_view error; // empty: passes
    } const cases[] = {
        { CLEAN_SNAPSHOT, "" },
        { " \n\t" + CLEAN_SNAPSHOT, "" },
        { "\xEF\xBB\xBF" + CLEAN_SNAPSHOT, REGENERATE_REQUIRED },
        { "", REGENERATE_REQUIRED },
        { " \r\n", REGENERATE_REQUIRED },
        { "[]", REGENERATE_REQUIRED },
        { R"({"schema_version":1,"config":{"token":""}})", REGENERATE_REQUIRED },
        { R"({"schema_version":2,"config":{}})", REGENERATE_REQUIRED },
        { R"({"schema_version":1,"config":{}})" + std::string(65'536 - CLEAN_SNAPSHOT.size(), ' '), "" },
        { R"({"schema_version":1,"config":{}})" + std::string(65'537 - CLEAN_SNAPSHOT.size(), ' '), FILE_TOO_LARGE },
    };
    for (auto const& c : cases) {
        // Cut to 40 characters to keep the 64 KiB of padding out of a failure message.
        SCOPED_TRACE(c.snapshot.substr(0, 40));
        connectors.clear();
        add_connector("dep_connector_a", c.snapshot);
        auto const outcome = validate(json::array({ connector("dep_connector_a", c.snapshot) }));
        if (c.error.empty()) {
            // The error is streamed only when the expectation fails, so it is not read from a
            // successful result.
            EXPECT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(connectors, (std::vector<std::string> {
                "dependencies/dep_connector_a/package.orvex-connector sha256:" + std::string(64, 'c') }));
        } else {
            EXPECT_EQ(outcome.error(), c.error);
        }
    }
    // The index carries the declared digest; the bytes on disk differ.
    add_connector("dep_connector_a");
    // Taken before the file is rewritten, so index and manifest agree and only the bytes read back
    // can show the change, which is one added space.
    auto files = index();
    write_text(m_root / "dependencies/dep_connector_a/config.snapshot.json", R"({"schema_version":1, "config":{}})");
    EXPECT_EQ(validate(json::array({ connector("dep_connector_a") }), files).error(), DIGEST_MISMATCH);
}

TEST_F(DependencyTree, the_connector_check_failure_passes_unchanged)
{
    add_connector("dep_connector_a");
    // Unlike a skill capacity failure, this text comes back with no name added.
    connector_answer = std::unexpected(std::string("template.package.connector_verify_failed"));
    EXPECT_EQ(validate(json::array({ connector("dep_connector_a") })).error(), "template.package.connector_verify_failed");
}

TEST_F(DependencyTree, descriptions_are_optional_regular_and_bounded)
{
    auto const description = [](std::string text) {
        return json { { "schema_version", 1 }, { "description", std::move(text) } }.dump();
    };
    // 2,048 emoji are 8,192 bytes of UTF-8 and 4,096 UTF-16 units. This text is just within the
    // bound; one "a" more is refused.
    std::string emoji;
    for (int i = 0; i < 2'048; ++i)
        emoji += "\xF0\x9F\x98\x80";
    add_connector("dep_connector_a");
    // Indexed before any metadata exists, so the index used in the last check does not list that
    // file.
    auto const files = index();
    auto const metadata = m_root / "dependencies/dep_connector_a/resource.metadata.json";
    using Read = Result<std::optional<std::string>>;
    // An absent description is a success holding no value, not an error.
    EXPECT_EQ(read_connector_description::read(file_io::default_fs(), m_root, "dep_connector_a"), Read(std::nullopt));
    write_text(metadata, description(emoji));
    EXPECT_EQ(read_connector_description::read(file_io::default_fs(), m_root, "dep_connector_a"), Read(emoji));
    write_text(metadata, description(emoji + "a"));
    EXPECT_EQ(read_connector_description::read(file_io::default_fs(), m_root, "dep_connector_a").error(), MANIFEST_INVALID);
    // The link cannot be created while a file still has this name.
    fs::remove(metadata);
    // The target is a valid description, so the refusal below is due to the link itself.
    write_text(m_root / "elsewhere.json", description("fine"));
    fs::create_symlink(m_root / "elsewhere.json", metadata);
    EXPECT_EQ(read_connector_description::read(file_io::default_fs(), m_root, "dep_connector_a").error(), MANIFEST_INVALID);
    EXPECT_EQ(validate(json::array({ connector("dep_connector_a") }), files).error(), MANIFEST_INVALID);
}

TEST(ConnectorDigests, must_be_in_digest_form_and_equal)
{
    std::string const digest = "sha256:" + std::string(64, 'a');
    EXPECT_TRUE(require_connector_digest(digest, digest));
    // The two digests are equal, yet capitals are refused: equality alone is not enough.
    EXPECT_EQ(require_connector_digest("sha256:" + std::string(64, 'A'), "sha256:" + std::string(64, 'A')).error(), DIGEST_MISMATCH);
    EXPECT_EQ(require_connector_digest(std::string(64, 'a'), digest).error(), DIGEST_MISMATCH);
}

TEST_F(DependencyTree, a_local_template_with_an_open_authoring_transaction_is_refused)
{
    write_text(m_root / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
    EXPECT_TRUE(validate_local_dependencies(file_io::default_fs(), m_root, {}, {}));
    // A directory rather than a file: an entry of this name is enough to refuse the template,
    // whatever its type.
    fs::create_directory(m_root / ".template-authoring-transaction.json");
    EXPECT_EQ(validate_local_dependencies(file_io::default_fs(), m_root, {}, {}).error(), AUTHORING_RECOVERY_REQUIRED);
}

TEST(DependencyFiles, the_paths_below_one_dependency_without_its_prefix)
{
    PackageFileIndex files;
    // Near misses: "ab" only begins with the id, "dependencies/a" has nothing below it, and
    // "dependencies/b/a" has the id one level too deep.
    for (std::string path : { "dependencies/a/SKILL.md", "dependencies/a/notes/x.md", "dependencies/ab/SKILL.md",
             "dependencies/a", "TEMPLATE.md", "dependencies/b/a/SKILL.md" })
        files.emplace(path, TemplatePackageFile { path, 1, "sha256:" });
    auto listed = dependency_files(files, "a");
    // Sorted here so that the test does not depend on the order in which the paths are returned.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string> { "SKILL.md", "notes/x.md" }));
    EXPECT_TRUE(dependency_files(files, "c").empty());
}

} // namespace dependency_validation_test
