/*
 * Runs stage_connector_dependency against a small template written to disk, with the acceptance
 * calls, frame dispatch, clock and keeper of the finished copy replaced by lambdas. SetUp writes
 * files and a manifest that agree with each other; a test then breaks one thing and calls stage().
 * What staging did is read back from fixture members that the lambdas fill, and from the work
 * directory, where a leftover copy would show. The during_acceptance hook lets a test change the
 * world in the middle of a staging run.
 */
#include "template_package_broker/connector_staging.h"

#include "gateway/file_selection_broker/ref_registries.h"
#include "template_package_broker/broker_state.h"
#include "template_package_broker/control_channel_for_test.h"
#include "template_package_broker/crafted_zip_for_test.h"
#include "template_package_broker/digest.h"
#include "template_package_broker/skill_verification.h"

namespace connector_staging_test {

using namespace template_package_broker;
using namespace template_control_testing;
namespace fs = std::filesystem;

// The manifest entry hashes this same constant, so file and digest agree until a test rewrites one
// of them.
std::string const STAGED_CONFIG = R"({"schema_version":1,"config":{}})";
std::string const STAGED_PACKAGE = crafted_zip::archive({ { .name = "connector.json", .data = R"({"name":"cal"})" } });

// Template t1 with one connector in the signed-in identity's store; the
// Gateway's side answers from doubles and every dispatched frame is kept.
class ConnectorStaging : public SignedInHome {
protected:
    void SetUp() override
    {
        SignedInHome::SetUp();
        m_template = m_root / "t1";
        write_text(m_template / "template-instance.json", R"({"template_instance_id":"tinst_1"})");
        write_text(m_template / "dependencies/dep_connector_a/package.orvex-connector", STAGED_PACKAGE);
        write_text(m_template / "dependencies/dep_connector_a/config.snapshot.json", STAGED_CONFIG);
        write_manifest(json::array({ entry() }));
    }
    // Returned by value, so a test can drop or change a field and write its own manifest from the
    // result.
    json entry()
    {
        return { { "id", "dep_connector_a" }, { "kind", "connector" }, { "display_name", "Calendar" },
            { "package_digest", sha256_digest(STAGED_PACKAGE) },
            { "config_snapshot_path", "dependencies/dep_connector_a/config.snapshot.json" },
            { "config_snapshot_digest", sha256_digest(STAGED_CONFIG) } };
    }
    void write_manifest(json const& entries)
    {
        write_text(m_template / "template-dependencies.json",
            json { { "schema_version", 1 }, { "dependencies", entries } }.dump());
    }
    // The lambdas capture this and write to the fixture, so the fixture must outlive whatever
    // holds these services.
    StagingServices services()
    {
        return StagingServices {
            file_io::default_fs(),
            {},
            [](fs::path const&, std::string_view) -> Result<void> { return {}; },
            { .preview = [this](auto const&, std::string_view) -> Result<json> {
                 // Runs before the answer is built, so the change lands after staging has begun
                 // and before it has the preview result. The test for emptiness is needed because
                 // calling an empty std::function throws.
                 if (during_acceptance)
                     during_acceptance();
                 // substr(7) cuts the seven characters of "sha256:", since the preview reports
                 // bare hex and read_preview puts the prefix back. With "accepted" true,
                 // needs_consent is false whatever the three flags say.
                 return json { { "ok", true }, { "packageDigest", sha256_digest(STAGED_PACKAGE).substr(7) },
                     { "acceptancePlanId", "plan_1" },
                     { "requiredConsent", { { "acceptUnverifiedPublisher", false }, { "acceptExecutableCode", false },
                                              { "acceptInsecureHttp", false } } },
                     { "displayName", "Calendar" }, { "accepted", true } };
             },
                .request = [](std::string_view, json) -> Result<json> {
                    return json { { "ok", true }, { "accepted", true } };
                } },
            [this](json const& frame) {
                // Recorded before the result is returned, so a refused dispatch still leaves its
                // frame, and with it the reference, for a test to look up.
                frames.push_back(frame);
                return dispatch_works;
            },
            [] { return std::uint64_t { 1'000'000 }; },
            [this](std::unique_ptr<connector_preview::ConfigurationSource> source, std::uint64_t expires_at) {
                // Takes ownership of the source. The copy on disk lives as long as this object, so
                // letting it go at the end of the lambda would remove the copy before a test could
                // look.
                kept = std::move(source);
                kept_until = expires_at;
            },
            m_home / "work",
        };
    }
    Result<json> stage(std::string_view dependency_id = "dep_connector_a")
    {
        return stage_connector_dependency(services(), state, "t1", dependency_id, true);
    }
    // The work directory may never have been created, which also counts as no copies; is_empty
    // throws on a missing path, so exists has to come first.
    bool no_copies() { return !fs::exists(m_home / "work") || fs::is_empty(m_home / "work"); }

    fs::path m_template;
    TemplatePackageBrokerState state;
    std::vector<json> frames;
    bool dispatch_works = true;
    std::function<void()> during_acceptance;
    std::unique_ptr<connector_preview::ConfigurationSource> kept;
    std::uint64_t kept_until = 0;
};

TEST_F(ConnectorStaging, the_copy_goes_to_the_gateway_and_stays_until_released)
{
    auto const answer = stage();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("fileName"), "package.orvex-connector");
    EXPECT_EQ(answer->at("byteSize"), STAGED_PACKAGE.size());
    EXPECT_TRUE(answer->at("preparationId").get<std::string>().starts_with("connector-config_"));
    // SetUp writes no resource.metadata.json, and the key is then left out altogether, not sent as
    // null or as an empty text.
    EXPECT_FALSE(answer->contains("templateDescription"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("name"), "package.source_ref");
    EXPECT_EQ(frames[0].at("ref"), answer->at("sourceFileRef"));
    ASSERT_TRUE(kept);
    // Copied out because reset() below destroys the object that holds the path.
    fs::path const copy = kept->directory;
    EXPECT_EQ(copy.parent_path(), m_home / "work");
    EXPECT_TRUE(copy.filename().string().starts_with("connector-configuration_"));
    EXPECT_EQ(fs::path(frames[0].at("path").get<std::string>()),
        copy / "dependencies/dep_connector_a/package.orvex-connector");
    // The clock double stands still at 1,000,000, so the expiry can be compared exactly.
    EXPECT_EQ(kept_until, 1'000'000 + file_selection_broker::REFERENCE_LIFETIME_MS);
    EXPECT_TRUE(file_selection_broker::issued_source_ref_registry::REGISTRY.contains(answer->at("sourceFileRef").get<std::string>()));
    kept.reset();
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(ConnectorStaging, the_description_of_the_resource_metadata_is_answered)
{
    write_text(m_template / "dependencies/dep_connector_a/resource.metadata.json",
        R"({"schema_version":1,"description":"Team calendar"})");
    auto const answer = stage();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("templateDescription"), "Team calendar");
}

TEST_F(ConnectorStaging, changes_while_the_acceptance_runs_stop_the_staging_before_the_gateway_hears)
{
    struct Case {
        char const* name;
        std::function<void()> change;
        std::string_view code;
    };
    Case const cases[] = {
        { "manifest", [this] {
             // dump(1) writes the same entries with indentation: the parsed content is equal and
             // only the bytes differ, yet a conflict is expected.
             write_text(m_template / "template-dependencies.json",
                 json { { "schema_version", 1 }, { "dependencies", json::array({ entry() }) } }.dump(1));
         }, INSTALL_CONFLICT },
        { "config", [this] {
             // One trailing space keeps the JSON valid with the same meaning, but its digest no
             // longer equals config_snapshot_digest.
             write_text(m_template / "dependencies/dep_connector_a/config.snapshot.json", STAGED_CONFIG + " ");
         }, INSTALL_CONFLICT },
        { "identity", [] { mcp_editable_config::commit_identity_for_test("authenticated", "user-2", "company-1"); },
            IDENTITY_CHANGED },
    };
    for (auto const& c : cases) {
        during_acceptance = c.change;
        EXPECT_EQ(stage().error(), c.code) << c.name;
        EXPECT_TRUE(frames.empty()) << c.name;
        EXPECT_TRUE(no_copies()) << c.name;
        during_acceptance = {};
        frames.clear();
        // The framework calls these two only around the whole test, so each case renews the
        // template by hand. The last SetUp here is paired with the framework's own TearDown.
        TearDown();
        SetUp();
    }
}

TEST_F(ConnectorStaging, a_refused_dispatch_withdraws_the_reference)
{
    dispatch_works = false;
    EXPECT_EQ(stage().error(), SOURCE_REF_DISPATCH_FAILED);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(file_selection_broker::issued_source_ref_registry::REGISTRY.contains(frames[0].at("ref").get<std::string>()));
    EXPECT_TRUE(no_copies());
}

TEST_F(ConnectorStaging, refused_ids_and_entries_copy_nothing)
{
    // Both malformed ids are also absent from the manifest, yet the error is PATH_INVALID: the
    // shape of an id is judged before it is looked up. The well-formed but unknown id below gets
    // MANIFEST_INVALID.
    EXPECT_EQ(stage("dep/connector").error(), PATH_INVALID);
    EXPECT_EQ(stage(std::string(129, 'a')).error(), PATH_INVALID);
    EXPECT_EQ(stage("dep_connector_z").error(), MANIFEST_INVALID);
    json without = entry();
    without.erase("package_digest");
    write_manifest(json::array({ without }));
    EXPECT_EQ(stage().error(), MANIFEST_INVALID);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(no_copies());
}

} // namespace connector_staging_test
