/*
 * Runs the connector preview against real files in a temporary template, with the Gateway replaced
 * by a digest check and the clock by a plain number. The fixture's run() calls share one mutex and
 * one cache, so the verifier's call count shows whether an answer came from the cache or from a
 * fresh verification. Tests change the template, the clock, the identity or the currency result
 * between calls and then check the digest, the error code or the files left in the work directory.
 * Because the manifest is written separately from the files it names, a test that adds a connector
 * must rewrite it before reading.
 */
#include "template_package_broker/connectors/connector_preview.h"

#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/digest.h"

#include <mutex>

namespace connector_preview_test {

using namespace template_package_broker;
using namespace template_control_testing;
namespace fs = std::filesystem;

std::string const CONFIG = R"({"schema_version":1,"config":{}})";
std::string const PACKAGE = crafted_zip::archive({ { .name = "connector.json", .data = R"({"name":"cal"})" } });
mcp_editable_config::TemplateMaintenanceIdentity const ALICE { "user-1", "company-1", 1 };

// Both digests are taken from the shared constants, so an entry matches the files add_connector
// writes until a test overwrites one of them.
json connector_entry(std::string const& id)
{
    return json { { "id", id }, { "kind", "connector" }, { "display_name", "Calendar" },
        { "package_digest", sha256_digest(PACKAGE) },
        { "config_snapshot_path", "dependencies/" + id + "/config.snapshot.json" },
        { "config_snapshot_digest", sha256_digest(CONFIG) } };
}

// A templates root holding template t1 with connector dependencies and one
// skill, a verifier that counts its calls and a clock the test moves.
class ConnectorSnapshots : public CaseDirectory {
protected:
    void SetUp() override
    {
        CaseDirectory::SetUp();
        m_template = m_dir / "root" / "t1";
        write_text(m_template / "template-instance.json", R"({"template_instance_id":"tinst_1"})");
        // Entries only collect in m_entries here; write_manifest has to follow, or the dependency
        // stays unknown to a capture.
        add_connector("dep_connector_a");
        write_manifest();
    }
    void add_connector(std::string const& id)
    {
        write_text(m_template / "dependencies" / id / "package.orvex-connector", PACKAGE);
        write_text(m_template / "dependencies" / id / "config.snapshot.json", CONFIG);
        m_entries.push_back(connector_entry(id));
    }
    void write_manifest()
    {
        // The skill goes onto a copy, so calling this repeatedly never piles up skills, and a
        // manifest written from an empty m_entries still lists one dependency that is not a
        // connector.
        json entries = m_entries;
        entries.push_back({ { "id", "dep_skill_b" }, { "kind", "skill" }, { "display_name", "Report" } });
        write_text(m_template / "template-dependencies.json",
            json { { "schema_version", 1 }, { "dependencies", entries } }.dump());
    }
    connector_preview::SnapshotContext context()
    {
        // The lambdas hold the fixture rather than values, so a context built earlier still sees
        // later changes to now, current and during_verify. The empty open-operations check leaves
        // maintenance markers out of these cases.
        return { file_io::default_fs(), {},
            [this](fs::path const& package, std::string_view digest) -> Result<void> {
                ++verified;
                // The hook runs while verification is under way, after the first reading of the
                // template and before the second, which is the only window where a change made
                // meanwhile can be staged.
                if (during_verify)
                    during_verify();
                // Hashes the file it was handed, so a private copy that differs from the package
                // the manifest describes would be refused.
                if (sha256_digest(*file_io::default_fs().read_file(package)) != digest)
                    return fail("template.package.digest_mismatch");
                return {};
            },
            [this]() -> Result<void> { return current; }, m_dir / "work", [this] { return now; } };
    }
    Result<std::shared_ptr<connector_preview::Snapshot const>> run(std::string const& id = "dep_connector_a",
        std::optional<std::string_view> expected = std::nullopt,
        mcp_editable_config::TemplateMaintenanceIdentity const& identity = ALICE)
    {
        return connector_preview::snapshot(context(), mutex, cache, m_template, id, identity, expected);
    }
    Result<std::optional<connector_preview::Snapshot>> capture(std::string const& id = "dep_connector_a")
    {
        return connector_preview::capture(file_io::default_fs(), {}, m_template, id);
    }

    fs::path m_template;
    json m_entries = json::array();
    std::mutex mutex;
    // Starts null and is passed by reference, so the first call that needs a cache creates it and
    // later calls find its entries.
    std::shared_ptr<connector_preview::Cache> cache;
    int verified = 0;
    std::function<void()> during_verify;
    Result<void> current;
    std::uint64_t now = 1'000'000;
};

TEST_F(ConnectorSnapshots, a_capture_lists_the_files_and_digests_the_instance_and_the_manifest)
{
    auto const first = capture();
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    std::vector<std::string> paths;
    for (auto const& file : (*first)->file_list)
        paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string> { "dependencies/dep_connector_a/config.snapshot.json",
                         "dependencies/dep_connector_a/package.orvex-connector" }));
    // The manifest bytes hold just the entry of the captured dependency, without the skill. The
    // JSON library sorts object keys, so "dependencies" comes before "schema_version" whatever the
    // order written here.
    EXPECT_EQ((*first)->manifest_bytes,
        json({ { "dependencies", json::array({ connector_entry("dep_connector_a") }) }, { "schema_version", 1 } })
            .dump());
    std::string const digest = (*first)->digest;
    EXPECT_TRUE(is_sha256_digest(digest));

    write_text(m_template / "dependencies/dep_connector_a/resource.metadata.json", R"({"schema_version":1})");
    EXPECT_EQ((*capture())->file_list.size(), 3u);
    // Taking the optional metadata file away brings the first digest back: it depends on content,
    // not on file times or on how often the template was read.
    fs::remove(m_template / "dependencies/dep_connector_a/resource.metadata.json");
    EXPECT_EQ((*capture())->digest, digest);
    // Only spaces differ, and the digest still moves, so the instance file counts by its raw bytes
    // and not by its parsed value.
    write_text(m_template / "template-instance.json", R"({ "template_instance_id": "tinst_1" })");
    EXPECT_NE((*capture())->digest, digest);
    fs::remove(m_template / "template-instance.json");
    EXPECT_NE((*capture())->digest, digest);
    m_entries.push_back(connector_entry("dep_connector_c"));
    write_manifest();
    EXPECT_NE((*capture())->digest, digest);
}

TEST_F(ConnectorSnapshots, refusals_of_a_capture_have_their_codes)
{
    auto const skill = capture("dep_skill_b");
    ASSERT_TRUE(skill);
    // A skill is a success holding nothing, which callers must tell apart from an error.
    EXPECT_FALSE(*skill);
    struct Case {
        char const* id;
        std::string_view code;
    };
    // The first id is well formed but not listed; the others are refused for their form, before it
    // matters that the manifest lacks them too.
    Case const ids[] = { { "dep_connector_z", REF_INVALID }, { "dep/connector", PATH_INVALID },
        { "..", PATH_INVALID }, { "", PATH_INVALID } };
    for (auto const& c : ids)
        EXPECT_EQ(capture(c.id).error(), c.code) << c.id;
    EXPECT_EQ(capture(std::string(129, 'a')).error(), PATH_INVALID);

    fs::path const config = m_template / "dependencies/dep_connector_a/config.snapshot.json";
    // The file is moved rather than deleted, so it can serve as the link's target and be put back.
    // The link leads to the right bytes and is refused all the same.
    fs::rename(config, m_dir / "config");
    EXPECT_EQ(capture().error(), IMPORT_RECOVERY_REQUIRED);
    fs::create_symlink(m_dir / "config", config);
    EXPECT_EQ(capture().error(), SYMLINK_FORBIDDEN);
    fs::remove(config);
    fs::rename(m_dir / "config", config);

    // With the config restored, the repeated id is the only thing wrong.
    m_entries.push_back(connector_entry("dep_connector_a"));
    write_manifest();
    EXPECT_EQ(capture().error(), MANIFEST_INVALID);
}

TEST_F(ConnectorSnapshots, a_package_of_the_limit_is_read_and_one_byte_more_refused)
{
    fs::path const package = m_template / "dependencies/dep_connector_a/package.orvex-connector";
    // Growing the file fills it with zeros, so it no longer matches its package digest, yet the
    // capture succeeds: comparing that digest is left to the verifier. The limit is 150 MiB,
    // inclusive.
    fs::resize_file(package, connector_preview::CONNECTOR_PACKAGE_MAX_BYTES);
    EXPECT_TRUE(capture());
    fs::resize_file(package, connector_preview::CONNECTOR_PACKAGE_MAX_BYTES + 1);
    EXPECT_EQ(capture().error(), FILE_TOO_LARGE);
}

TEST_F(ConnectorSnapshots, a_verified_snapshot_is_kept_five_minutes_from_its_last_use)
{
    auto const first = run();
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    EXPECT_EQ(verified, 1);
    // The first run at 1,000,000 gives an expiry of 1,300,000; the clock now reads 1,299,999, so
    // one millisecond is left and the cache answers.
    now += 299'999;
    EXPECT_TRUE(run());
    EXPECT_EQ(verified, 1);
    // The clock reads 1,599,999. Even counted from the second run, the expiry falls exactly on
    // this value, and an entry expiring now is already swept.
    now += 300'000;
    EXPECT_TRUE(run());
    EXPECT_EQ(verified, 2);
    EXPECT_TRUE(fs::is_empty(m_dir / "work"));
}

TEST_F(ConnectorSnapshots, changes_against_the_page_or_during_verification_are_reported)
{
    auto const first = run();
    ASSERT_TRUE(first && *first);
    std::string const old_digest = (*first)->digest;
    write_text(m_template / "dependencies/dep_connector_a/config.snapshot.json", CONFIG + " ");
    EXPECT_EQ(run("dep_connector_a", old_digest).error(), connector_preview::PREVIEW_CHANGED);

    write_text(m_template / "dependencies/dep_connector_a/config.snapshot.json", CONFIG);
    // The restored bytes have the digest that was cached earlier, so the entry must expire first;
    // otherwise the verifier, and the hook with it, would not run.
    now += connector_preview::CACHE_LIFE_MS;
    // The package stays untouched and verifies, so the error can only come from the second
    // reading.
    during_verify = [this] {
        write_text(m_template / "dependencies/dep_connector_a/config.snapshot.json", CONFIG + " ");
    };
    EXPECT_EQ(run().error(), connector_preview::PREVIEW_CHANGED);
    during_verify = {};
    current = fail("template.package.identity_changed");
    EXPECT_EQ(run().error(), "template.package.identity_changed");
}

TEST_F(ConnectorSnapshots, the_seventeenth_entry_evicts_the_earliest_and_a_new_identity_drops_the_rest)
{
    for (int i = 0; i < 17; ++i)
        add_connector("dep_connector_" + std::to_string(i));
    write_manifest();
    for (int i = 0; i < 17; ++i) {
        // Moving the clock gives each entry its own expiry, which makes number 0 the earliest.
        // Only 17 milliseconds pass, so it goes for the count limit and not for age.
        ++now;
        ASSERT_TRUE(run("dep_connector_" + std::to_string(i))) << i;
    }
    ASSERT_EQ(cache->entries.size(), 16u);
    EXPECT_FALSE(cache->entries.contains({ ALICE, m_template, "dep_connector_0" }));
    EXPECT_TRUE(cache->entries.contains({ ALICE, m_template, "dep_connector_1" }));

    auto const bob = mcp_editable_config::TemplateMaintenanceIdentity { "user-2", "company-1", 2 };
    // The same dependency is cached for the first identity, but the sweep drops all of that
    // identity's entries, leaving just the new one.
    ASSERT_TRUE(run("dep_connector_1", std::nullopt, bob));
    EXPECT_EQ(cache->entries.size(), 1u);
}

TEST_F(ConnectorSnapshots, equal_expiries_lose_exactly_one_and_oversized_snapshots_are_not_kept)
{
    connector_preview::Cache table;
    auto small = std::make_shared<connector_preview::Snapshot>();
    small->manifest_bytes = "x";
    for (int i = 0; i < 16; ++i)
        table.insert({ ALICE, "/t", std::to_string(i) }, small, 5);
    // The sixteen entries tie at 300,005, and still only one may go: 16 - 1 + 1 = 16.
    table.insert({ ALICE, "/t", "new" }, small, 6);
    EXPECT_EQ(table.entries.size(), 16u);
    auto large = std::make_shared<connector_preview::Snapshot>();
    // One byte above the cache's limit. The key is already present, so its old entry goes and
    // nothing replaces it: 16 - 1 = 15.
    large->manifest_bytes.assign(connector_preview::CACHE_MAX_BYTES + 1, 'x');
    table.insert({ ALICE, "/t", "new" }, large, 7);
    EXPECT_EQ(table.entries.size(), 15u);
}

TEST_F(ConnectorSnapshots, the_live_preview_lists_the_snapshot_and_reads_an_entry)
{
    auto const answer = connector_preview::preview_snapshot(context(), mutex, cache, m_template, "dep_connector_a",
        ALICE, std::nullopt,
        { .path = "dependencies/dep_connector_a/package.orvex-connector", .entry = "connector.json" });
    ASSERT_TRUE(answer && *answer) << (answer ? "" : answer.error());
    EXPECT_EQ((*answer)->files.size(), 3u);
    EXPECT_EQ((*answer)->text, R"({"name":"cal"})");
    // The digest handed back is the snapshot's, so it serves as the expected digest of the next
    // call. Without an entry name the archive itself is selected, and that is not text.
    auto const binary = connector_preview::preview_snapshot(context(), mutex, cache, m_template, "dep_connector_a",
        ALICE, (*answer)->package_digest, { .path = "dependencies/dep_connector_a/package.orvex-connector" });
    EXPECT_EQ(binary.error(), preview::PREVIEW_BINARY);
    auto const skill = connector_preview::preview_snapshot(
        context(), mutex, cache, m_template, "dep_skill_b", ALICE, std::nullopt, {});
    ASSERT_TRUE(skill);
    EXPECT_FALSE(*skill);
    // The second preview came from the cache, and the skill never reached the verifier.
    EXPECT_EQ(verified, 1);
}

TEST_F(ConnectorSnapshots, a_configuration_source_copies_the_snapshot_and_removes_it_when_released)
{
    auto source = connector_preview::prepare_configuration(context(), mutex, cache, m_template, "dep_connector_a", ALICE);
    ASSERT_TRUE(source) << source.error();
    fs::path const copy = (*source)->directory;
    EXPECT_EQ(copy.parent_path(), m_dir / "work");
    EXPECT_TRUE(copy.filename().string().starts_with("connector-configuration_"));
    EXPECT_EQ(*file_io::default_fs().read_file(copy / "dependencies/dep_connector_a/package.orvex-connector"), PACKAGE);
    EXPECT_EQ(*file_io::default_fs().read_file(copy / "template-dependencies.json"), (*capture())->manifest_bytes);
    // The instance file counts towards the digest but is not part of the copy.
    EXPECT_FALSE(fs::exists(copy / "template-instance.json"));
    EXPECT_TRUE((*source)->assert_current());

    write_text(m_template / "dependencies/dep_connector_a/config.snapshot.json", CONFIG + " ");
    EXPECT_EQ((*source)->assert_current().error(), INSTALL_CONFLICT);
    // The connector's files stay on disk; losing its manifest entry alone turns the conflict into
    // an invalid reference.
    m_entries = json::array();
    write_manifest();
    EXPECT_EQ((*source)->assert_current().error(), REF_INVALID);
    source->reset();
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(ConnectorSnapshots, a_failed_preparation_leaves_no_copy)
{
    EXPECT_EQ(connector_preview::prepare_configuration(context(), mutex, cache, m_template, "dep_skill_b", ALICE)
                  .error(),
        MANIFEST_INVALID);
    // Filling the cache first keeps verification out of the preparation below, so the number of
    // currency checks is fixed.
    ASSERT_TRUE(run());
    int checks = 0;
    auto failing = context();
    failing.current = [&checks]() -> Result<void> {
        // Two checks pass before this one fails, so the refusal comes partway through the
        // preparation, and whatever was written by then must be removed.
        if (++checks == 3)
            return fail("template.package.identity_changed");
        return {};
    };
    EXPECT_EQ(connector_preview::prepare_configuration(failing, mutex, cache, m_template, "dep_connector_a", ALICE)
                  .error(),
        "template.package.identity_changed");
    EXPECT_EQ(checks, 3);
    EXPECT_TRUE(fs::is_empty(m_dir / "work"));
}

} // namespace connector_preview_test
