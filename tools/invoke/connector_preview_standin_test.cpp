// Connector verification and the live connector preview through the real
// supervisor and the stand-in Gateway: the frames the stand-in records, what
// each of its digest answers becomes, and the snapshot cache's five minutes
// on a clock the test moves.

#include "tools/invoke/scripted_replies_for_test.h"
#include "tools/invoke/standin_session_for_test.h"

#include "gateway/mcp_editable_config/commit_identity_for_test.h"
#include "template_package_broker/connectors/connector_gateway.h"
#include "template_package_broker/connectors/connector_preview.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/store/broker_state.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/store_paths.h"

namespace connector_preview_standin_test {

using namespace invoke_testing;
using namespace template_package_broker;
namespace stdfs = std::filesystem;

std::string const PACKAGE = crafted_zip::archive({ { .name = "connector.json", .data = R"({"name":"cal"})" } });
std::string const CONFIG = R"({"schema_version":1,"config":{}})";
std::string const DEP = "dependencies/dep_connector_cal/";

// Cuts the seven characters of "sha256:" off the store's digest, which leaves the bare hex that
// the accepted answer below carries.
std::string bare_digest(std::string const& bytes) { return sha256_digest(bytes).substr(7); }

// The digest is taken as json, not as a string, so that a case can answer with a number in its
// place. There are two "ok" flags, one on the result and one inside its data.
json verify_answer(json digest)
{
    return { { "result", { { "ok", true }, { "data", { { "ok", true }, { "packageDigest", std::move(digest) } } } } } };
}

// The recorded frames as JSON, in the order the stand-in read them.
std::vector<json> recorded_frames(StandinSession& session, std::size_t at_least)
{
    // at_least is a lower bound for the wait, so a caller that needs an exact count must still
    // check the size.
    std::vector<json> frames;
    for (auto const& line : session.wait_for_recorded(at_least))
        frames.push_back(json::parse(line));
    return frames;
}

// Searches the raw lines without waiting, so the count is what has been recorded so far and a
// caller may poll it. The package.source_ref frame sent before each command has another name and
// is not counted.
std::size_t verify_frames(StandinSession& session)
{
    std::size_t count = 0;
    for (auto const& line : session.recorded())
        count += line.find(R"("name":"connector.package.verify")") != std::string::npos ? 1 : 0;
    return count;
}

TEST(ConnectorVerificationStandin, each_answer_of_the_gateway_has_its_code)
{
    auto const dir = template_control_testing::make_case_directory();
    stdfs::path const package = dir / "package.orvex-connector";
    std::ofstream(package, std::ios::binary) << PACKAGE;
    std::string const hex = bare_digest(PACKAGE);
    std::string upper = hex;
    // std::toupper is undefined for negative values, hence the unsigned char parameter.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    struct Case {
        char const* what;
        json steps;
        std::string_view code; // empty: verified
    };
    // A digest in the wrong form is a failed verification, while a well-formed one for other
    // bytes, such as 64 times 'b', is a mismatch. In the last case the first answer decides: the
    // right digest that follows it does not turn the mismatch into a success.
    std::vector<Case> const cases = {
        { "its own digest", json::array({ verify_answer(hex) }), "" },
        { "upper case", json::array({ verify_answer(upper) }), CONNECTOR_VERIFY_FAILED },
        { "prefixed", json::array({ verify_answer("sha256:" + hex) }), CONNECTOR_VERIFY_FAILED },
        { "another package", json::array({ verify_answer(std::string(64, 'b')) }), DIGEST_MISMATCH },
        { "a number", json::array({ verify_answer(7) }), CONNECTOR_VERIFY_FAILED },
        { "no data", json::array({ json { { "result", { { "ok", true } } } } }), CONNECTOR_VERIFY_FAILED },
        { "ok as text", json::array({ json { { "result", { { "ok", "true" }, { "data", { { "ok", true }, { "packageDigest", hex } } } } } } }),
            CONNECTOR_VERIFY_FAILED },
        { "an error frame", json::array({ json { { "error", { { "code", "connector.invalid" } } } } }), CONNECTOR_VERIFY_FAILED },
        { "two answers", json::array({ verify_answer(std::string(64, 'c')), verify_answer(hex) }), DIGEST_MISMATCH },
    };
    // One list of steps per call, in call order: nine cases and then an empty list for the tenth
    // call, which runs into its time limit.
    json calls = json::array();
    for (auto const& c : cases)
        calls.push_back(c.steps);
    // The last call gets no answer at all.
    calls.push_back(json::array());
    ScriptedReplies replies(json { { "connector.package.verify", { { "calls", calls } } } });
    StandinSession session(replies.environment());

    // Made before the Gateway is started, this call fails at once and leaves no frame. The exact
    // frame count further down would be off if it had sent anything.
    auto const unstarted = verify_native_connector(&session.gateway(), package, sha256_digest(PACKAGE));
    EXPECT_EQ(unstarted.error(), CONNECTOR_VERIFIER_UNAVAILABLE);
    ASSERT_TRUE(session.start_life());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const outcome = verify_native_connector(&session.gateway(), package, sha256_digest(PACKAGE));
        EXPECT_EQ(outcome ? std::string() : outcome.error(), c.code);
    }

    template_control_testing::MovedReplyClock moved;
    // The call blocks until its limit passes, so it runs on another thread while this one moves
    // the clock.
    auto silent = std::async(std::launch::async,
        [&] { return verify_native_connector(&session.gateway(), package, sha256_digest(PACKAGE), moved.clock()); });
    // The clock may move only once the tenth verify frame is recorded, because then the call has
    // sent its command and is waiting for the answer.
    while (verify_frames(session) < cases.size() + 1)
        std::this_thread::sleep_for(5ms);
    // One millisecond short of the limit the call must still be pending, which the 50 ms of real
    // time check. The last millisecond then ends it.
    moved.advance(CONNECTOR_VERIFY_LIMIT - 1ms);
    EXPECT_EQ(silent.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(moved.run_out(silent, 1ms).error(), CONNECTOR_VERIFIER_UNAVAILABLE);
    // Neither the answered calls nor the one that timed out may leave a waiter behind.
    EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);

    // Each verification: the reference to the file, then the command naming
    // only that reference under the verification prefix.
    auto const frames = recorded_frames(session, 2 * (cases.size() + 1));
    // Ten verifications of two frames each make 20. The loop below relies on this, since it reads
    // frames[i + 1] and takes even indexes as references and odd ones as commands.
    ASSERT_EQ(frames.size(), 2 * (cases.size() + 1));
    for (std::size_t i = 0; i < frames.size(); i += 2) {
        auto const& source = frames[i];
        auto const& verify = frames[i + 1];
        EXPECT_EQ(source.value("name", ""), "package.source_ref") << source.dump();
        EXPECT_EQ(source.value("path", ""), package.string()) << source.dump();
        EXPECT_TRUE(verify.value("commandId", "").starts_with("cmd_template_connector_verify_verify_")) << verify.dump();
        EXPECT_EQ(verify["payload"].value("name", ""), "connector.package.verify") << verify.dump();
        // Comparing the whole params object also proves that no path or other key travels with the
        // reference.
        EXPECT_EQ(verify["payload"]["params"], json({ { "sourceFileRef", source.value("ref", "") } })) << verify.dump();
    }
    stdfs::remove_all(dir);
}

// A signed-in HOME whose templates root holds t1 with one connector
// dependency; previews run through the stand-in on a clock the test moves.
class LivePreviewStandin : public ::testing::Test {
protected:
    // HOME and the identity are set before current_template_root() is asked, so that the template
    // lies in this case's own directory, which TearDown removes. The manifest digests are computed
    // from the same constants that are written to disk, so the dependency starts out consistent.
    void SetUp() override
    {
        m_home = template_control_testing::make_case_directory();
        ::setenv("HOME", m_home.c_str(), 1);
        mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
        m_template = *current_template_root() / "t1";
        write(m_template / "template-instance.json", R"({"template_instance_id":"tinst_1"})");
        write(m_template / DEP / "package.orvex-connector", PACKAGE);
        write(m_template / DEP / "config.snapshot.json", CONFIG);
        json const entry { { "id", "dep_connector_cal" }, { "kind", "connector" }, { "display_name", "Calendar" },
            { "package_digest", sha256_digest(PACKAGE) }, { "config_snapshot_path", DEP + "config.snapshot.json" },
            { "config_snapshot_digest", sha256_digest(CONFIG) } };
        write(m_template / "template-dependencies.json",
            json { { "schema_version", 1 }, { "dependencies", json::array({ entry }) } }.dump());
        ASSERT_TRUE(session.start_life());
    }
    void TearDown() override { stdfs::remove_all(m_home); }

    // Truncates, so a test can replace a file by writing it again. The temporary stream closes at
    // the end of the statement, so the bytes are there before the next preview reads them.
    static void write(stdfs::path const& path, std::string const& bytes)
    {
        stdfs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // The result has three outcomes: an error, an empty optional when the dependency is not a
    // connector, or the preview. The clock callback reads now at the time of the call, so a test
    // ages the cache by adding to that field.
    Result<std::optional<preview::Preview>> preview(
        preview::Selection const& selection = {}, std::optional<std::string_view> digest = std::nullopt)
    {
        return connector_preview::try_preview(state, &session.gateway(), "t1", "dep_connector_cal", digest, selection,
            [this] { return now; });
    }

    stdfs::path m_home;
    stdfs::path m_template;
    StandinSession session;
    TemplatePackageBrokerState state;
    std::uint64_t now = 1'000'000;
};

TEST_F(LivePreviewStandin, the_listing_and_windows_come_from_one_verification_for_five_minutes)
{
    auto const listing = preview();
    ASSERT_TRUE(listing && *listing) << (listing ? "not a connector" : listing.error());
    std::vector<std::tuple<std::string, std::optional<std::string>, std::uint64_t>> rows;
    for (auto const& file : (*listing)->files)
        rows.emplace_back(file.path, file.entry, file.size);
    using Row = decltype(rows)::value_type;
    // Files of the dependency have no entry name, while the archive's member is a row of its own
    // under the package's path. Its size, 14, is the length of {"name":"cal"}.
    EXPECT_EQ(rows, (std::vector<Row> { { DEP + "config.snapshot.json", std::nullopt, CONFIG.size() },
                        { DEP + "package.orvex-connector", std::nullopt, PACKAGE.size() },
                        { DEP + "package.orvex-connector", "connector.json", 14 } }));
    EXPECT_FALSE((*listing)->text);
    EXPECT_EQ(verify_frames(session), 1u);

    // One millisecond less than the cache life, so the next two previews must still be served
    // without another verify frame.
    now += connector_preview::CACHE_LIFE_MS - 1;
    auto const entry = preview({ .path = DEP + "package.orvex-connector", .entry = "connector.json" }, (*listing)->package_digest);
    ASSERT_TRUE(entry && *entry) << (entry ? "not a connector" : entry.error());
    EXPECT_EQ((*entry)->text, R"({"name":"cal"})");
    // The offset equals the entry's size, so this window has reached the end of the text.
    EXPECT_EQ((*entry)->next_offset, 14u);
    EXPECT_EQ(preview({ .path = DEP + "package.orvex-connector" }).error(), preview::PREVIEW_BINARY);
    EXPECT_EQ(verify_frames(session), 1u);

    // Five minutes after the last use the Gateway verifies again.
    now += connector_preview::CACHE_LIFE_MS;
    // This preview comes exactly one cache life after the last ones, and that age already counts
    // as expired.
    EXPECT_TRUE(preview());
    EXPECT_EQ(verify_frames(session), 2u);
}

TEST_F(LivePreviewStandin, an_edit_after_the_page_looked_or_another_identity_is_not_answered_from_the_cache)
{
    auto const first = preview();
    ASSERT_TRUE(first && *first) << (first ? "not a connector" : first.error());
    write(m_template / DEP / "config.snapshot.json", R"({"schema_version":1,"config":{"calendar":"team"}})");
    // The digest from the first listing no longer fits the edited files, so the preview is
    // refused, and the unchanged frame count shows that the Gateway was not asked.
    EXPECT_EQ(preview({}, (*first)->package_digest).error(), connector_preview::PREVIEW_CHANGED);
    EXPECT_EQ(verify_frames(session), 1u);
    // With the original bytes back, the second verification below can be put down to the new
    // identity and not to the edit.
    write(m_template / DEP / "config.snapshot.json", CONFIG);

    // The same user signed in again is another identity: its first preview
    // finds none of the earlier entries and verifies afresh.
    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
    auto const again = preview();
    ASSERT_TRUE(again && *again) << (again ? "not a connector" : again.error());
    EXPECT_EQ(verify_frames(session), 2u);
    ASSERT_TRUE(state.connector_preview);
    // A single entry under the current identity means the earlier identity's entry is gone, not
    // merely passed over.
    ASSERT_EQ(state.connector_preview->entries.size(), 1u);
    EXPECT_EQ(state.connector_preview->entries.begin()->first.identity,
        *mcp_editable_config::current_template_maintenance_identity());
}

} // namespace connector_preview_standin_test
