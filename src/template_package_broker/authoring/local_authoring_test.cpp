/*
 * Runs the two authoring operations against a temporary store, with a Gateway core scripted per
 * phase and an authorizer that looks up grants by source path. A test changes the fixture's
 * answers, grants or identity, runs one operation, then checks the error or result and that no
 * work root is left. The callbacks read the fixture's members when they are called, so a scripted
 * answer can change the identity in the middle of an operation. Requests are recorded in order,
 * which shows how far an operation got.
 */
#include "template_package_broker/authoring/local_authoring.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

namespace local_authoring_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using nlohmann::json;

std::string const AUTHORING_MANIFEST = R"({"schema_version":1,"dependencies":[]})";

bool empty_or_missing(stdfs::path const& dir)
{
    // The parent of the work roots may stay behind; only its contents matter.
    return !stdfs::exists(dir) || stdfs::is_empty(dir);
}

// A store with one local template, a Gateway core whose "validate" answers
// are scripted per phase, and grants by source path.
struct AuthoringFixture {
    file_io::ScopedTempDir tmp;
    stdfs::path templates = tmp.path() / "templates";
    stdfs::path data = tmp.path() / "data";
    stdfs::path files = tmp.path() / "picked";
    TemplatePackageBrokerState state;
    package_services_double::Services doubles;
    // Cases change this to play an account switch; the environment returns its current value at
    // each call.
    AuthoringIdentity identity { { "user-1", "company-1", 7 }, templates };
    std::vector<json> asked;
    std::map<std::string, std::function<Result<json>(json const&)>> answers;
    std::map<std::string, stdfs::path> grants;
    // Where the second authorization of a source path points instead.
    std::map<std::string, stdfs::path> regrants;

    AuthoringFixture()
    {
        stdfs::create_directories(templates / "mine");
        file_io::put_file(templates / "mine" / "TEMPLATE.md", "# Mine\n");
        file_io::put_file(templates / "mine" / "template-dependencies.json", AUTHORING_MANIFEST);
        stdfs::create_directories(files);
        answers["existing"] = [](json const&) -> Result<json> { return json { { "existingSkills", json::object() } }; };
        // Plays the core's preparation by leaving files in "prepared" under the operation root,
        // where the assembly picks them up. The empty "skills" array is needed, as an answer
        // without one is refused.
        answers["prepare"] = [](json const& params) -> Result<json> {
            stdfs::path const root = params["operationRoot"].get<std::string>();
            stdfs::create_directories(root / "prepared");
            file_io::put_file(root / "prepared" / "TEMPLATE.md", "# Candidate\n");
            file_io::put_file(root / "prepared" / "template-dependencies.json", AUTHORING_MANIFEST);
            return json { { "skills", json::array() } };
        };
        answers["digest"] = [](json const&) -> Result<json> { return json { { "digest", "sha256:x" } }; };
    }

    LocalAuthoringEnvironment environment()
    {
        return { { [this]() -> Result<stdfs::path> { return templates; }, data, tmp.path() / "cache", "3.14.0" },
            [this]() -> Result<AuthoringIdentity> { return identity; },
            [this](json params) -> Result<json> {
                // Recorded before it is answered, so refused requests are kept too. A phase
                // without a scripted answer makes at() throw.
                asked.push_back(params);
                return answers.at(params["phase"].get<std::string>())(params);
            } };
    }

    AttachmentAuthorizer authorizer()
    {
        // The counter sits behind a shared_ptr because a std::function can be copied, and the
        // copies must go on counting together.
        return [this, calls = std::make_shared<std::map<std::string, int>>()](std::string const& source) -> Result<stdfs::path> {
            auto const grant = grants.find(source);
            if (grant == grants.end())
                return fail("file_access.not_granted");
            // The post-increment gives 0 on the first authorization of a source and 1 on the
            // second, so a regrant takes effect between the two calls made around the read of an
            // attachment.
            if ((*calls)[source]++ > 0 && regrants.contains(source))
                return regrants.at(source);
            return grant->second;
        };
    }

    Result<ManagedTemplatePackage> prepare_local(std::string const& id = "mine")
    {
        return prepare_local_template_source(file_io::default_fs(), state, environment(), id, doubles.services());
    }

    Result<json> validate(TemplateAuthoringCandidate const& candidate, std::optional<std::string> source = "mine")
    {
        return validate_authoring_candidate(file_io::default_fs(), environment(), source, "inst-1", candidate, authorizer(),
            doubles.services());
    }

    stdfs::path pick(std::string const& name, std::string const& bytes)
    {
        stdfs::create_directories(files);
        file_io::put_file(files / name, bytes);
        // The bare name doubles as the source path a candidate asks for. A name without a grant is
        // refused by the authorizer, even if the file exists.
        grants[name] = files / name;
        return files / name;
    }
};

TemplateAuthoringCandidate plain_candidate()
{
    return { "inst-1", "# Candidate\n", std::nullopt, json::array(), {} };
}

TEST(LocalAuthoring, CandidateRulesRefuseBeforeAnythingIsMade)
{
    struct Case {
        char const* name;
        TemplateAuthoringCandidate candidate;
        bool accepted;
    };
    // Each case alters one field of an otherwise accepted candidate, so a refusal can be put down
    // to that field.
    auto with = [](auto change) {
        auto candidate = plain_candidate();
        change(candidate);
        return candidate;
    };
    // The limits are tried on both sides: 128 against 129 characters for the id, 8,388,608 against
    // 8,388,609 bytes for the markdown.
    std::vector<Case> const cases {
        { "plain", plain_candidate(), true },
        { "128 characters", with([](auto& c) { c.template_instance_id = std::string(128, 'a'); }), true },
        { "129 characters", with([](auto& c) { c.template_instance_id = std::string(129, 'a'); }), false },
        { "a dot", with([](auto& c) { c.template_instance_id = "inst.1"; }), false },
        { "empty id", with([](auto& c) { c.template_instance_id = ""; }), false },
        { "markdown at the limit", with([](auto& c) { c.template_markdown = std::string(8'388'608, 'm'); }), true },
        { "markdown over the limit", with([](auto& c) { c.template_markdown = std::string(8'388'609, 'm'); }), false },
        { "WORKFLOW.md", with([](auto& c) { c.template_filename = "WORKFLOW.md"; }), true },
        { "README.md", with([](auto& c) { c.template_filename = "README.md"; }), false },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(check_candidate_rules(each.candidate).has_value(), each.accepted);
    }
    AuthoringFixture fixture;
    // The index depends on the order of the table: cases[2] is the id of 129 characters.
    EXPECT_EQ(fixture.validate(cases[2].candidate), fail(PATH_INVALID));
    EXPECT_EQ(fixture.validate(plain_candidate(), "../mine"), fail(PATH_INVALID));
    // No request was sent and no directory made, which shows that both refusals come before the
    // work area is created.
    EXPECT_TRUE(fixture.asked.empty());
    EXPECT_FALSE(stdfs::exists(fixture.data / "template-package-broker" / "authoring-validation"));
}

TEST(LocalAuthoring, LocalSourceIsStagedWithTheGatewaysSkillDigests)
{
    AuthoringFixture fixture;
    fixture.answers["existing"] = [](json const&) -> Result<json> {
        // The template's manifest declares no dependency, so this also shows that a digest for an
        // undeclared id does not stop the staging.
        return json { { "existingSkills", { { "dep_skill_a", "sha256:" + std::string(64, 'e') } } } };
    };
    auto const staged = fixture.prepare_local();
    ASSERT_TRUE(staged) << staged.error();
    // The entry has to outlast the work root in which its archive was built.
    EXPECT_TRUE(find_managed(fixture.state, staged->managed_package_ref).has_value());
    EXPECT_EQ(staged->format_version, 2);
    ASSERT_EQ(fixture.asked.size(), 1u);
    EXPECT_EQ(fixture.asked[0]["phase"], "existing");
    EXPECT_EQ(fixture.asked[0]["sourceTemplateId"], "mine");
    // Taken from the recorded request, since the work root itself is gone by now.
    auto const root = stdfs::path(fixture.asked[0]["operationRoot"].get<std::string>());
    EXPECT_EQ(root.parent_path(), fixture.data / "template-package-broker" / "local-prepare");
    EXPECT_TRUE(root.filename().string().starts_with("local_"));
    EXPECT_TRUE(empty_or_missing(root.parent_path()));
}

TEST(LocalAuthoring, LocalSourceFailuresLeaveNoWorkRoot)
{
    struct Case {
        char const* name;
        std::function<void(AuthoringFixture&)> arrange;
        std::string error;
    };
    // The first two cases are refused before a work root is made. The others fail inside it, so
    // they depend on its removal whatever the outcome.
    std::vector<Case> const cases {
        { "no dependency manifest", [](auto& f) { stdfs::remove(f.templates / "mine" / "template-dependencies.json"); },
            std::string(REF_INVALID) },
        { "an authoring transaction", [](auto& f) { f.doubles.refusals["authoring"] = "template.authoring.busy"; },
            "template.authoring.busy" },
        { "existing skills not texts",
            [](auto& f) {
                // The inner braces make an object with one member whose value is a number, where a
                // digest text is required.
                f.answers["existing"] = [](json const&) -> Result<json> { return json { { "existingSkills", { { "a", 1 } } } }; };
            },
            std::string(MANIFEST_INVALID) },
        { "no existing skills",
            [](auto& f) { f.answers["existing"] = [](json const&) -> Result<json> { return json::object(); }; },
            std::string(MANIFEST_INVALID) },
        { "the Gateway refuses",
            [](auto& f) { f.answers["existing"] = [](json const&) -> Result<json> { return fail("agent-core.busy"); }; },
            "agent-core.busy" },
        { "an account switch while the Gateway answers",
            [](auto& f) {
                // The answer itself is valid, so the refusal has to come from the identity
                // comparison that follows it. The work root already exists at that point, but
                // nothing has been built or staged.
                f.answers["existing"] = [&f](json const&) -> Result<json> {
                    f.identity.identity.cloudExternalUserId = "user-2";
                    return json { { "existingSkills", json::object() } };
                };
            },
            std::string(IDENTITY_CHANGED) },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        AuthoringFixture fixture;
        each.arrange(fixture);
        EXPECT_EQ(fixture.prepare_local(), fail(each.error));
        EXPECT_TRUE(empty_or_missing(fixture.data / "template-package-broker" / "local-prepare"));
        EXPECT_TRUE(fixture.state.managed.empty());
    }
}

TEST(LocalAuthoring, CandidateAnswerCarriesTheBuiltPackagesSizes)
{
    AuthoringFixture fixture;
    auto candidate = plain_candidate();
    auto const bytes = std::string("attached bytes");
    fixture.pick("a.txt", bytes);
    fixture.pick("b.txt", bytes);
    // A null answer must still give an object carrying the three sizes.
    fixture.answers["digest"] = [](json const&) -> Result<json> { return json(); };
    // One expected digest has the "sha256:" prefix and the other does not, and both forms are
    // accepted. The two files hold the same bytes, which is allowed because only their paths must
    // differ.
    candidate.attachments = { { "attachments/a.txt", "a.txt", sha256_digest(bytes) },
        { "attachments/sub/b.txt", "b.txt", sha256_digest(bytes).substr(7) } };
    auto const answer = fixture.validate(candidate);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE((*answer)["fileCount"].is_number_unsigned());
    // A loose lower bound: one attachment has 14 bytes, the two together 28, and the template's
    // own files add to that.
    EXPECT_GT((*answer)["extractedBytes"].get<std::uint64_t>(), bytes.size());
    EXPECT_GT((*answer)["compressedBytes"].get<std::uint64_t>(), 0u);
    ASSERT_EQ(fixture.asked.size(), 2u);
    EXPECT_EQ(fixture.asked[0]["phase"], "prepare");
    EXPECT_EQ(fixture.asked[1]["phase"], "digest");
    EXPECT_EQ(fixture.asked[0]["sourceTemplateInstanceId"], "inst-1");
    // The absent file name is sent as null, so it still counts among the five keys checked next.
    EXPECT_EQ(fixture.asked[0]["candidate"]["templateFilename"], nullptr);
    EXPECT_EQ(fixture.asked[0]["candidate"].size(), 5u);
    EXPECT_TRUE(empty_or_missing(fixture.data / "template-package-broker" / "authoring-validation"));
}

TEST(LocalAuthoring, CandidateAttachmentRefusals)
{
    struct Case {
        char const* name;
        std::function<void(AuthoringFixture&, TemplateAuthoringCandidate&)> arrange;
        std::string error;
    };
    std::string const bytes = "attached";
    std::vector<Case> const cases {
        { "outside the grants",
            [](auto&, auto& c) { c.attachments = { { "attachments/a.txt", "elsewhere.txt", std::nullopt } }; },
            "file_access.not_granted" },
        { "swapped between the authorizations",
            [](auto& f, auto& c) {
                // The first authorization gives a.txt and the second other.txt. Both are regular
                // files within the limit, so it is the comparison of the two paths that refuses.
                f.pick("a.txt", "one");
                f.regrants["a.txt"] = f.pick("other.txt", "two");
                c.attachments = { { "attachments/a.txt", "a.txt", std::nullopt } };
            },
            std::string(REF_INVALID) },
        { "upper-case digest",
            [bytes](auto& f, auto& c) {
                f.pick("a.txt", bytes);
                // The digest belongs to the right bytes and only the case of its letters differs,
                // so this pins the exact comparison.
                std::string upper = sha256_digest(bytes).substr(7);
                std::ranges::transform(upper, upper.begin(), ::toupper);
                c.attachments = { { "attachments/a.txt", "a.txt", upper } };
            },
            std::string(DIGEST_MISMATCH) },
        { "a path leaving attachments",
            [](auto& f, auto& c) {
                f.pick("a.txt", "x");
                // It begins with "attachments/", so the prefix test alone would let it pass; the
                // check of the normal form is what refuses it.
                c.attachments = { { "attachments/../x", "a.txt", std::nullopt } };
            },
            std::string(PATH_INVALID) },
        { "outside attachments",
            [](auto& f, auto& c) {
                f.pick("a.txt", "x");
                c.attachments = { { "notes/a.txt", "a.txt", std::nullopt } };
            },
            std::string(PATH_INVALID) },
        { "the same path in two compositions",
            [](auto& f, auto& c) {
                f.pick("a.txt", "x");
                // The first name holds U+00E9 as the bytes C3 A9, the second an "e" followed by
                // U+0301 as CC 81. Both compose to C3 A9, so they count as one path although their
                // bytes differ.
                c.attachments = { { "attachments/\xC3\xA9.txt", "a.txt", std::nullopt },
                    { "attachments/e\xCC\x81.txt", "a.txt", std::nullopt } };
            },
            std::string(PATH_INVALID) },
        { "a link",
            [](auto& f, auto& c) {
                // The link is granted and points to a regular file that would be accepted by
                // itself, so the refusal is for the link.
                auto const target = f.pick("a.txt", "x");
                stdfs::create_symlink(target, f.files / "link.txt");
                f.grants["link.txt"] = f.files / "link.txt";
                c.attachments = { { "attachments/a.txt", "link.txt", std::nullopt } };
            },
            std::string(SYMLINK_FORBIDDEN) },
        { "a prepare answer without skills",
            [](auto& f, auto&) { f.answers["prepare"] = [](json const&) -> Result<json> { return json::object(); }; },
            std::string(MANIFEST_INVALID) },
        { "a sign-out during the digest phase",
            [](auto& f, auto&) {
                f.answers["digest"] = [&f](json const&) -> Result<json> {
                    // The revision goes from 7 to 8 after the archive has been built, and the
                    // answer is valid. The check after the second phase has to notice it, or the
                    // sizes would be answered for a session that has changed.
                    f.identity.identity.cloudIdentityRevision++;
                    return json::object();
                };
            },
            std::string(IDENTITY_CHANGED) },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        AuthoringFixture fixture;
        auto candidate = plain_candidate();
        each.arrange(fixture, candidate);
        // Comparing the whole result with the error also fails a case that was accepted.
        EXPECT_EQ(fixture.validate(candidate), fail(each.error));
        EXPECT_TRUE(empty_or_missing(fixture.data / "template-package-broker" / "authoring-validation"));
    }
}

TEST(LocalAuthoring, SourceSnapshotIsUsedOnlyForTheSameInstance)
{
    std::vector<std::uint64_t> counts;
    // The candidate is "inst-1" in both rounds. In the first the snapshot matches and brings
    // attachments/kept.txt; in the second it is skipped as a whole, and the validation still
    // succeeds. A difference of exactly one means the snapshot's other two files add nothing to
    // the count.
    for (auto const* instance : { "inst-1", "inst-2" }) {
        SCOPED_TRACE(instance);
        AuthoringFixture fixture;
        std::string const record = std::string(R"({"schema_version":1,"template_instance_id":")") + instance
            + R"(","created_at":"2026-01-01T00:00:00Z"})";
        // Copied out before the entry is replaced: the new answer calls the old one, and a call
        // through the map would reach itself without end.
        auto const prepare = fixture.answers["prepare"];
        fixture.answers["prepare"] = [prepare, record](json const& params) {
            stdfs::path const snapshot = stdfs::path(params["operationRoot"].get<std::string>()) / "source-snapshot";
            stdfs::create_directories(snapshot / "attachments");
            file_io::put_file(snapshot / "template-instance.json", record);
            // The prepared TEMPLATE.md takes the place of this one, so it must not change the file
            // count.
            file_io::put_file(snapshot / "TEMPLATE.md", "# Old\n");
            file_io::put_file(snapshot / "attachments" / "kept.txt", "kept");
            return prepare(params);
        };
        auto const answer = fixture.validate(plain_candidate());
        ASSERT_TRUE(answer) << answer.error();
        counts.push_back((*answer)["fileCount"].get<std::uint64_t>());
    }
    // The snapshot's attachment counts only for the candidate's own instance.
    EXPECT_EQ(counts[0], counts[1] + 1);
}

} // namespace local_authoring_test
