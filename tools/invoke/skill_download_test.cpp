// The shared skill download and the editable MCP configuration through the
// dispatcher as the page calls them: the request the fake services
// recorded, the cache file, the control frame the stand-in recorded, and the
// identity committed through "set_config_snapshot". The broker is the test
// double until the file-selection broker is built.

#include "app/context/application_config.h"
#include "marketplace/talvo_uploads.h"
#include "base/base64.h"
#include "capability/path_variables.h"
#include "gateway_commands/skill_broker_for_test.h"
#include "gateway/mcp_editable_config/commit_identity_for_test.h"
#include "gateway/runtime/pending_tables.h"
#include "fs/scoped_temp_dir.h"
#include "logging/app_home.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "base/string_utils.h"
#include "net/http/fake_services_for_test.h"
#include "tools/invoke/scripted_replies_for_test.h"
#include "tools/invoke/standin_session_for_test.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

namespace invoke_testing {
namespace {

namespace fs = std::filesystem;
using gateway_commands::testing::SkillBrokerForTest;

std::string shared_skill_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // The values run 3, 34, 65 and so on; as 31 is odd, all 256 byte values turn up before the
    // pattern repeats. A large archive thus holds zero bytes and bytes above 127, which a copy
    // meant for text would damage.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + 3) & 0xFF);
    return bytes;
}

// Digest, size and content come from the same bytes, so the answer is consistent until a test
// alters a field. The pattern leaves one segment for the id: a slash sent unescaped would add a
// segment and match nothing.
json shared_skill_route(std::string const& bytes)
{
    json payload = { { "content_base64", base::base64_encode(bytes, base::Base64Form::StandardPadded) },
        { "archive_digest", auth_nemora::sha256_hex(bytes) }, { "size_bytes", bytes.size() } };
    return { { "method", "POST" }, { "path", R"(/^\/api\/talvo\/skills\/[^/]+\/download$/)" },
        { "answers", json::array({ { { "body", { { "json", { { "data", payload } } } } } } }) } };
}

fs::path skill_cache_dir()
{
    auto config = app_context::application_config();
    return *capability::path_variable("APPCACHE", config ? config->identifier : "") / "skill-package-downloads";
}

// A folder that does not exist yet counts as empty, so a listing can be taken before the first
// download.
std::set<std::string> skill_cache_names()
{
    std::set<std::string> names;
    if (fs::exists(skill_cache_dir()))
        for (auto const& entry : fs::directory_iterator(skill_cache_dir()))
            names.insert(entry.path().filename().string());
    return names;
}

// The stand-in records what it reads on its own time, so a frame queued just
// now may not be there yet: wait for `want` of them (none waits for nothing).
std::vector<json> recorded_control_frames(StandinSession& gateway, std::size_t want = 0)
{
    auto const until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    for (;;) {
        // Collected afresh on each pass, because the whole recording is read again; a list kept
        // across passes would count frames twice.
        std::vector<json> frames;
        for (auto const& line : gateway.recorded())
            if (auto frame = json::parse(line, nullptr, false); frame.value("type", "") == "control")
                frames.push_back(std::move(frame));
        // Running out of time is no failure here: a short list is returned as it is, so the caller
        // has to check the size. With `want` 0 the first pass returns, showing the frames recorded
        // by then.
        if (frames.size() >= want || std::chrono::steady_clock::now() >= until)
            return frames;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class SharedSkillDownload : public ::testing::Test {
protected:
    // The tests compare the cache folder before and after, and CTest runs
    // them side by side: each process gets a cache of its own. Set before
    // anything here starts a thread.
    static void SetUpTestSuite()
    {
        static file_io::ScopedTempDir const cache;
        ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        gateway_commands::install_skill_package_broker(broker());
    }

    static SkillBrokerForTest& broker()
    {
        // Never deleted, so the reference given to the installer stays valid until the process
        // ends.
        static auto* instance = new SkillBrokerForTest;
        return *instance;
    }

    // Declared before `fake`, whose initializer reads it: members are initialized in declaration
    // order. The process id keeps tests running side by side off each other's file.
    std::string record = (fs::temp_directory_path() / ("skill-fake-" + std::to_string(::getpid()))).string();
    net_http::testing::FakeServices fake { record, false };

    ~SharedSkillDownload() override { fs::remove(record); }
};

TEST_F(SharedSkillDownload, the_archive_is_fetched_once_checked_cached_and_handed_over)
{
    std::string const bytes = shared_skill_bytes(70'000);
    ASSERT_TRUE(fake.add_routes(json::array({ shared_skill_route(bytes) })));
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    auto const before = skill_cache_names();
    // Token, id and user id carry blanks that must be trimmed, and the blank company id must be
    // dropped. Cookie must not be passed on, and the Authorization among the headers must lose to
    // the token.
    auto const answer = gateway.call("download_shared_skill_package", {
        { "nemoraAuthBase", fake.url("service") }, { "token", "  tok-1 " }, { "skillId", " a/b ..?#é x " },
        { "headers", { { "X-Nemora-User-Id", " u1 " }, { "Cookie", "c=1" }, { "x-nemora-company-id", " " },
            { "Authorization", "Bearer other" } } },
        { "executionId", "exec-1" } });
    ASSERT_TRUE(answer.ok) << answer;
    auto const selection = json::parse(answer.text);
    std::string const name = selection.at("fileName");
    EXPECT_TRUE(name.starts_with("sfr_") && name.ends_with(".zip")) << name;
    EXPECT_NE(name, selection.at("sourceFileRef").get<std::string>() + ".zip");
    EXPECT_EQ(selection.at("byteSize"), bytes.size());
    // Checked on the raw text, since looking keys up in a parsed object does not show which came
    // first.
    EXPECT_EQ(answer.text.find(R"({"sourceFileRef":)"), 0u) << answer.text;

    auto const file = skill_cache_dir() / name;
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Masked because st_mode also holds the file type. The file needs no execute bit, but the
    // folder does: without it the owner could not reach the files inside.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(skill_cache_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto const records = fake.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["method"], "POST");
    // One segment whatever the id holds. The URL layer writes the escapes'
    // hex digits in lower case, which names the same path.
    EXPECT_EQ(string_utils::ascii_lower(records[0]["target"].get<std::string>()),
        "/api/talvo/skills/a%2fb+..%3f%23%c3%a9+x/download");
    std::map<std::string, std::string> headers;
    for (auto const& pair : records[0]["headers"])
        headers[string_utils::ascii_lower(pair[0].get<std::string>())] = pair[1];
    EXPECT_EQ(headers["authorization"], "Bearer tok-1");
    EXPECT_EQ(headers["accept"], "application/json");
    EXPECT_EQ(headers["x-nemora-user-id"], "u1");
    EXPECT_EQ(headers["x-execution-id"], "exec-1");
    EXPECT_FALSE(headers.contains("cookie"));
    EXPECT_FALSE(headers.contains("x-nemora-company-id"));

    auto const frames = recorded_control_frames(gateway, 1);
    ASSERT_EQ(frames.size(), 1u);
    // Whole objects are compared, so an extra key fails too. The double's constant time makes the
    // expiry exact: 600,000 ms, or ten minutes, after NOW_MS.
    EXPECT_EQ(frames[0], json({ { "type", "control" }, { "name", "package.source_ref" },
                             { "ref", selection.at("sourceFileRef") }, { "path", file.string() },
                             { "expiresAt", SkillBrokerForTest::NOW_MS + 600'000 } }));
    // One more entry and no others also means that no temporary file stayed beside the archive.
    EXPECT_EQ(skill_cache_names().size(), before.size() + 1);
    fs::remove(file);
}

TEST_F(SharedSkillDownload, refusals_leave_no_cache_file_behind)
{
    std::string const bytes = shared_skill_bytes(300);
    json bad_digest = shared_skill_route(bytes);
    // Content and size stay right and the digest alone is wrong, so the refusal has to come from
    // the digest check.
    bad_digest["answers"][0]["body"]["json"]["data"]["archive_digest"] = auth_nemora::sha256_hex("x");
    json not_json = { { "method", "POST" }, { "path", "/api/talvo/skills/not-json/download" },
        { "answers", json::array({ { { "body", { { "text", "<html>" } } } } }) } };
    json refused = { { "method", "POST" }, { "path", "/api/talvo/skills/gone/download" },
        { "answers", json::array({ { { "status", 404 }, { "body", { { "json", { { "message", "no such skill" } } } } } } }) } };
    // The first route that matches answers; the pattern comes last.
    ASSERT_TRUE(fake.add_routes(json::array({ not_json, refused, bad_digest })));
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    auto const before = skill_cache_names();
    auto const base = fake.url("service");
    auto const call = [&](std::string id, std::string token = "t") {
        return gateway.call("download_shared_skill_package", { { "nemoraAuthBase", base }, { "token", token }, { "skillId", id } });
    };
    EXPECT_EQ(call("s1"), rejects_text("skill.download.integrity_invalid"));
    EXPECT_EQ(call("not-json"), rejects_text("skill.download.invalid_payload"));
    EXPECT_EQ(call("gone"), rejects_text("Nemora Talvo skill package request failed: no such skill (HTTP 404)"));
    EXPECT_EQ(call(std::string(257, 'a')), rejects_text("skill.download.invalid_skill_id"));
    EXPECT_EQ(call("s1", "  "), rejects_text("Nemora auth token is empty"));
    // The token is named before the id, as the arguments are read.
    EXPECT_EQ(gateway.call("download_shared_skill_package", json::object()),
        rejects(json("invalid args `token` for command `download_shared_skill_package`: command download_shared_skill_package missing required key token").dump()));
    // Six calls were made and three reached the service: s1, not-json and gone. The long id, the
    // blank token and the missing arguments were stopped earlier.
    EXPECT_EQ(fake.records().size(), 3u);
    EXPECT_EQ(skill_cache_names(), before);
    EXPECT_TRUE(recorded_control_frames(gateway).empty());
}

TEST_F(SharedSkillDownload, without_a_gateway_neither_a_file_nor_a_reference_remains)
{
    ASSERT_TRUE(fake.add_routes(json::array({ shared_skill_route(shared_skill_bytes(10)) })));
    StandinSession gateway;
    auto const before = skill_cache_names();
    auto const registered = broker().registry();
    EXPECT_EQ(gateway.call("download_shared_skill_package",
                  { { "nemoraAuthBase", fake.url("service") }, { "token", "t" }, { "skillId", "s" } }),
        rejects_text("skill.source_ref_dispatch_failed"));
    // The archive was fetched, so the call had got past the request when the missing Gateway
    // stopped it.
    EXPECT_EQ(fake.records().size(), 1u);
    EXPECT_EQ(skill_cache_names(), before);
    EXPECT_EQ(broker().registry(), registered);
}

// --- the editable MCP configuration through the dispatcher --------------------

TEST(HeadlessMcpEditable, the_committed_identity_selects_the_oauth_client_after_the_gateway_answered)
{
    // The scripted calls are used up in order: signed in, signed out, timed out. The 15,500 ms
    // must stay longer than the relay's wait, or the third call would be answered instead of
    // timing out.
    ScriptedReplies replies(json { { "mcp.config.editable_path", { { "calls", json::array({
        json::array({ ok_result({ { "path", "/srv/mcp.json" }, { "name", "fs" } }) }),
        json::array({ ok_result({ { "path", "/srv/mcp.json" } }) }),
        json::array({ delay(15'500), ok_result({ { "late", true } }),
            json { { "event", { { "name", "mcp.config.late" }, { "data", json::object() } } } } }) }) } } },
        // Sent after the late reply: once it is answered, the late frames
        // have been read.
        { "config.get", json::array({ delay(1'500), ok_result({ { "after", "late" } }) }) } });
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    mcp_editable_config::CloudIdentitySnapshot const snapshot { mcp_editable_config::next_test_revision(),
        "authenticated", "user 9", "co/1" };
    ASSERT_EQ(gateway.call("set_config_snapshot", { { "config", {
        { "cloudIdentityRevision", snapshot.cloudIdentityRevision }, { "cloudAuthPhase", snapshot.cloudAuthPhase },
        { "cloudExternalUserId", snapshot.cloudExternalUserId }, { "cloudCompanyId", snapshot.cloudCompanyId } } } }),
        resolves("null"));
    auto const home = logging::app_home_dir();
    ASSERT_TRUE(home);
    auto const config_path = mcp_editable_config::current_user_mcp_config_path(*home);
    ASSERT_TRUE(config_path) << config_path.error();
    // Four levels up lies the company's folder. The slash in co/1 is written as %2F, so the id
    // stays one folder name instead of becoming two nested ones.
    EXPECT_EQ(config_path->parent_path().parent_path().parent_path().parent_path(), *home / "companies" / "co%2F1");
    fs::create_directories(config_path->parent_path());
    file_io::put_file(config_path->parent_path() / "mcp-oauth.json", R"({"fs": {"requestedScope": "tools:read repo",
        "clientInformation": {"client_id": "cid", "client_secret": "top-secret",
        "token_endpoint_auth_method": "client_secret_basic"}}})");

    auto const answer = gateway.call("mcp_get_editable_config", { { "name", " fs " } });
    // The Gateway supplies the path, the file written above the oauthClient part. The scope text
    // is split at the blank into two scopes, and the secret is reported merely as present.
    EXPECT_EQ(answer, resolves(R"({"name":"fs","oauthClient":{"clientId":"cid","hasClientSecret":true,)"
                               R"("scopes":["tools:read","repo"],"tokenEndpointAuthMethod":"client_secret_basic"},)"
                               R"("path":"/srv/mcp.json"})"));
    EXPECT_EQ(answer.text.find("top-secret"), std::string::npos);

    // Signed out: the Gateway is still asked, and its answer dropped.
    mcp_editable_config::commit_identity_for_test("signed_out", "user 9", "co/1");
    EXPECT_EQ(gateway.call("mcp_get_editable_config", { { "name", "fs" } }),
        rejects_text("Current identity is not ready for MCP configuration editing."));

    // Still signed out, yet the timeout is reported and not the identity error: the identity is
    // judged once an answer has arrived.
    EXPECT_EQ(gateway.call("mcp_get_editable_config", { { "name", "fs" } }),
        rejects_text("timed out waiting for MCP editable configuration"));
    EXPECT_EQ(gateway.call("get_config", json::object()), resolves(R"({"after":"late"})"));
    for (auto const& [event, payload] : gateway.app().events()) {
        // Both events carry the Gateway's frame as "frame".
        if ((event != "gateway:failed" && event != "gateway:frame") || !payload.contains("frame"))
            continue;
        json const& frame = payload["frame"];
        auto const id = frame.value("commandId", "");
        EXPECT_FALSE(id.starts_with("cmd_desktop_mcp_editable_") && frame.value("type", "") != "event") << frame;
    }
    // An entry left behind by the call that timed out would show here.
    EXPECT_EQ(command_state::PENDING_MCP_EDITABLE_RESPONSE.size(), 0u);
    fs::remove_all(*home / "companies");
}

} // namespace
} // namespace invoke_testing
