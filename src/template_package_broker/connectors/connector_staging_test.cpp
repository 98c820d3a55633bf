/*
 * Runs the real staging over a template on disk, with lambdas in place of the Gateway's side, so a
 * test decides what happens during the acceptance, whether the dispatch works and what time it is.
 * The fixture writes files that match the digests in their manifest. Tests then read the result
 * from the answer, the recorded frames, the kept source and the work directory. The release tests
 * run hold_staged_copy on a second thread against a clock they move by hand.
 */
#include "template_package_broker/connectors/connector_staging.h"
#include "template_package_broker/recovery/tree_digest.h"

#include "gateway/file_selection_broker/ref_registries.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/store/broker_state.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/digest.h"

#include "logging/log_test_support.h"

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace connector_staging_test {

using namespace template_package_broker;
using namespace template_control_testing;
namespace fs = std::filesystem;

// SetUp writes these two strings to disk and entry() hashes them, so files and manifest agree
// until a test changes one side.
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
    // Built anew on each call, so a test can alter its own entry; the manifest on disk changes
    // only through write_manifest.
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
    // The initialisers are positional and have to follow the member order of StagingServices;
    // steady_now, the last member, keeps its default. The lambdas capture the fixture, so a hook
    // or flag set later still takes effect.
    StagingServices services()
    {
        return StagingServices {
            file_io::default_fs(),
            {},
            [](fs::path const&, std::string_view) -> Result<void> { return {}; },
            { .preview = [this](auto const&, std::string_view) -> Result<json> {
                 // Runs after the snapshot is verified and before the guard that follows the
                 // acceptance, so a change made here must be caught by that guard.
                 if (during_acceptance)
                     during_acceptance();
                 // substr(7) cuts off "sha256:", because the preview answers with the bare hex
                 // digits.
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
                // Recorded even when the dispatch is set to fail, so a test can still find the
                // reference that was offered.
                frames.push_back(frame);
                return dispatch_works;
            },
            [] { return std::uint64_t { 1'000'000 }; },
            [this](std::unique_ptr<connector_preview::ConfigurationSource> source, std::uint64_t expires_at) {
                // The fixture takes the place of the holding thread: the copy stays on disk until
                // a test drops or releases the source.
                kept = std::move(source);
                kept_until = expires_at;
            },
            m_home / "work",
        };
    }
    Result<nlohmann::ordered_json> stage(std::string_view dependency_id = "dep_connector_a")
    {
        return stage_connector_dependency(services(), state, "t1", dependency_id, true);
    }
    // A missing work directory counts as no copies, since a refusal before the copy step may never
    // create it.
    bool no_copies() { return !fs::exists(m_home / "work") || fs::is_empty(m_home / "work"); }

    fs::path m_template;
    TemplatePackageBrokerState state;
    std::vector<json> frames;
    bool dispatch_works = true;
    // Empty by default, and then the preview answers without calling it.
    std::function<void()> during_acceptance;
    std::unique_ptr<connector_preview::ConfigurationSource> kept;
    // The expiry as the staging passed it on, without the grace, which hold_staged_copy adds
    // itself.
    std::uint64_t kept_until = 0;
};

TEST_F(ConnectorStaging, the_copy_goes_to_the_gateway_and_stays_until_released)
{
    auto const answer = stage();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("fileName"), "package.orvex-connector");
    EXPECT_EQ(answer->at("byteSize"), STAGED_PACKAGE.size());
    EXPECT_TRUE(answer->at("preparationId").get<std::string>().starts_with("connector-config_"));
    EXPECT_FALSE(answer->contains("templateDescription"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("name"), "package.source_ref");
    EXPECT_EQ(frames[0].at("ref"), answer->at("sourceFileRef"));
    ASSERT_TRUE(kept);
    fs::path const copy = kept->directory;
    EXPECT_EQ(copy.parent_path(), m_home / "work");
    EXPECT_TRUE(copy.filename().string().starts_with("connector-configuration_"));
    // The frame must name the package inside the copy, not the one in the template.
    EXPECT_EQ(fs::path(frames[0].at("path").get<std::string>()),
        copy / "dependencies/dep_connector_a/package.orvex-connector");
    // The clock double stands still at 1'000'000, so the expiry can be compared exactly.
    EXPECT_EQ(kept_until, 1'000'000 + file_selection_broker::REFERENCE_LIFETIME_MS);
    EXPECT_TRUE(file_selection_broker::issued_source_ref_registry::REGISTRY.contains(answer->at("sourceFileRef").get<std::string>()));
    // Destroying the source is enough to remove the directory; no call to release() is needed.
    kept.reset();
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(ConnectorStaging, an_expected_tree_digest_holds_the_template_to_the_tree_the_gateway_saw)
{
    auto const digest = installed_tree_digest(file_io::default_fs(), m_template);
    ASSERT_TRUE(digest) << digest.error();
    // The control case: with the right digest the staging succeeds, so the refusal below comes
    // from the difference and not from passing a digest at all.
    auto const same = stage_connector_dependency(services(), state, "t1", "dep_connector_a", true, *digest);
    ASSERT_TRUE(same) << same.error();
    // Clears what the first staging left, so the checks at the end speak only for the second one.
    kept.reset();
    frames.clear();
    // It has the usual prefix and 64 digits, so it is refused for its value and not for its shape.
    auto const other = stage_connector_dependency(services(), state, "t1", "dep_connector_a", true, "sha256:" + std::string(64, '0'));
    EXPECT_EQ(other.error(), INSTALL_CONFLICT);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(no_copies());
}

TEST_F(ConnectorStaging, the_description_of_the_resource_metadata_is_answered)
{
    write_text(m_template / "dependencies/dep_connector_a/resource.metadata.json",
        R"({"schema_version":1,"description":"Team calendar"})");
    auto const answer = stage();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("templateDescription"), "Team calendar");
    // ordered_json iterates in insertion order, so this checks the order in which the answer was
    // filled. A plain json would give the keys sorted.
    std::vector<std::string> keys;
    for (auto const& item : answer->items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "sourceFileRef", "fileName", "byteSize", "templateDescription", "preparationId" }));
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
             // dump(1) only adds line breaks and indentation. The parsed manifest stays equal, yet
             // the bytes differ, and that alone has to stop the staging.
             write_text(m_template / "template-dependencies.json",
                 json { { "schema_version", 1 }, { "dependencies", json::array({ entry() }) } }.dump(1));
         }, INSTALL_CONFLICT },
        { "config", [this] {
             // The added space keeps the JSON valid, but the file no longer has the digest
             // recorded in the manifest.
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
        // The hook and the frames belong to the fixture object and SetUp does not reset them, so
        // the loop does.
        during_acceptance = {};
        frames.clear();
        // Each case spoils the template or the identity, so the home is rebuilt by hand. The
        // framework's own TearDown after the test then pairs with the last SetUp of the loop.
        TearDown();
        SetUp();
    }
}

TEST_F(ConnectorStaging, a_refused_dispatch_withdraws_the_reference)
{
    dispatch_works = false;
    EXPECT_EQ(stage().error(), SOURCE_REF_DISPATCH_FAILED);
    // The refused frame carries the reference to look up. It was registered before the dispatch,
    // so its absence below shows that it was withdrawn.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(file_selection_broker::issued_source_ref_registry::REGISTRY.contains(frames[0].at("ref").get<std::string>()));
    EXPECT_TRUE(no_copies());
}

TEST_F(ConnectorStaging, refused_ids_and_entries_copy_nothing)
{
    EXPECT_EQ(stage("dep/connector").error(), PATH_INVALID);
    // One character over the limit of 128.
    EXPECT_EQ(stage(std::string(129, 'a')).error(), PATH_INVALID);
    // A well-formed id passes the id check and fails only at the manifest lookup, hence the other
    // code.
    EXPECT_EQ(stage("dep_connector_z").error(), MANIFEST_INVALID);
    json without = entry();
    without.erase("package_digest");
    write_manifest(json::array({ without }));
    EXPECT_EQ(stage().error(), MANIFEST_INVALID);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(no_copies());
}

// The ids are checked first: a bad id is refused as such even when no data
// directory can be found, and the services can be built without one.
TEST_F(ConnectorStaging, bad_ids_are_refused_before_the_data_directory_is_looked_up)
{
    unsetenv("HOME");
    unsetenv("USERPROFILE");
    // The services hold the work directory as an unopened Result, so a failed lookup does not fail
    // the building; stage_connector_dependency unwraps it only after its id checks.
    auto const services = gateway_staging_services(nullptr);
    ASSERT_TRUE(services) << services.error();
    // Joined to the templates root, "../x" would lead out of it.
    EXPECT_EQ(stage_connector_dependency(*services, state, "../x", "dep_connector_a", true).error(), PATH_INVALID);
    EXPECT_EQ(stage_connector_dependency(*services, state, "t1", "dep/connector", true).error(), PATH_INVALID);
}

// A clock only the test moves; a wait returns once it has been moved far enough.
class MovedReleaseClock {
public:
    explicit MovedReleaseClock(std::uint64_t start)
        : m_now(start)
    {
    }
    void move_to(std::uint64_t now)
    {
        {
            // The time changes under the mutex, so a waiter cannot test the old value and then
            // miss the notification. The inner scope frees the mutex first, so a woken waiter need
            // not block on it.
            std::lock_guard lock(m_mutex);
            m_now = now;
        }
        m_moved.notify_all();
    }
    // The returned functions point back to this object, so it has to outlive any thread that uses
    // them; the tests join their thread first.
    ReleaseClock clock()
    {
        return { [this] {
                    std::lock_guard lock(m_mutex);
                    return m_now;
                },
            [this](std::uint64_t until) {
                std::unique_lock lock(m_mutex);
                // With a predicate the wait returns at once if the time has already come, so it
                // does not matter whether move_to runs before or after the holder starts waiting.
                m_moved.wait(lock, [&] { return m_now >= until; });
            } };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_moved;
    std::uint64_t m_now;
};

TEST_F(ConnectorStaging, the_copy_outlives_its_reference_by_one_second)
{
    ASSERT_TRUE(stage());
    ASSERT_TRUE(kept);
    fs::path const copy = kept->directory;
    MovedReleaseClock moved(1'000'000);
    // The closure stores its own ReleaseClock, since hold_staged_copy takes the clock by reference
    // and uses it on the other thread.
    std::thread holder([&, clock = moved.clock()] { hold_staged_copy(*kept, kept_until, clock); });
    // Both edges of the grace: the copy must still be there at the expiry and 999 ms after it, and
    // may go only at 1000 ms.
    for (std::uint64_t at : { kept_until, kept_until + STAGED_COPY_GRACE_MS - 1 }) {
        moved.move_to(at);
        EXPECT_TRUE(fs::exists(copy / "dependencies/dep_connector_a/package.orvex-connector")) << at;
    }
    moved.move_to(kept_until + STAGED_COPY_GRACE_MS);
    // join() returns after release() has run, so the checks below do not race with the holder.
    holder.join();
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(no_copies());
}

TEST_F(ConnectorStaging, a_reference_that_never_expires_is_held_without_overflow)
{
    ASSERT_TRUE(stage());
    MovedReleaseClock moved(1'000'000);
    // A plain sum of UINT64_MAX - 10 and 1000 would wrap to 989. That is earlier than the clock's
    // start at 1'000'000, so the copy would go at once.
    std::thread holder([&, clock = moved.clock()] { hold_staged_copy(*kept, UINT64_MAX - 10, clock); });
    moved.move_to(UINT64_MAX - 10);
    EXPECT_FALSE(no_copies());
    moved.move_to(UINT64_MAX);
    holder.join();
    EXPECT_TRUE(no_copies());
}

TEST_F(ConnectorStaging, the_four_phases_are_logged_in_order_with_their_elapsed_time)
{
    auto const answer = stage();
    ASSERT_TRUE(answer) << answer.error();
    std::regex const shape(R"(operation=(connector-config_[0-9a-f]{32}) phase=([a-z_]+) elapsedMs=([0-9]+))");
    std::vector<std::string> phases;
    std::set<std::string> operations;
    long long previous = 0;
    for (auto const& line : logging::testing::read_log_lines(app_home() / "logs")) {
        auto const entry = json::parse(line, nullptr, false);
        // With exceptions off, a line that is not JSON parses to a discarded value, which is no
        // object and is skipped like the lines of other events.
        if (!entry.is_object() || entry.value("event", "") != "template.connector.prepare")
            continue;
        EXPECT_EQ(entry.value("level", ""), "info") << line;
        EXPECT_EQ(entry.value("component", ""), "template-connector") << line;
        std::smatch parts;
        // A named string, because the matches in parts are iterators into it and must not outlive
        // it.
        std::string const message = entry.value("message", "");
        ASSERT_TRUE(std::regex_match(message, parts, shape)) << line;
        operations.insert(parts[1]);
        phases.push_back(parts[2]);
        long long const elapsed = std::stoll(parts[3]);
        // Equal values are allowed, since two phases can fall within the same millisecond.
        EXPECT_GE(elapsed, previous) << line;
        previous = elapsed;
    }
    EXPECT_EQ(phases, (std::vector<std::string> { "start", "snapshot_verified", "acceptance_complete", "source_ref_ready" }));
    // A set folds repeats together, so one element equal to preparationId shows that all the
    // matched lines carry the same operation id.
    EXPECT_EQ(operations, (std::set<std::string> { answer->at("preparationId").get<std::string>() }));
}

} // namespace connector_staging_test
