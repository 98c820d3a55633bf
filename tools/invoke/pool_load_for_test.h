#pragma once

// Template work under load on the pools the application sets up, against the
// stand-in Gateway: 256 execution requests ("verify" and "prepare") admitted
// at once as the stdout router admits them, and 256 connector verifications
// run as blocking-pool jobs as an import commit or an inspection runs them.
// Whether the stand-in answers, stays silent, answers late, answers twice or
// exits mid-request, each answers within its deadline (the program's
// ORVEX_TEST_DEADLINE_MS, given as ORVEX_POOL_LOAD_DEADLINE_MS) plus one
// second, and afterwards no waiter entry is left and no thread of any of
// those pools is still busy.

#include "tools/invoke/scripted_replies_for_test.h"
#include "tools/invoke/standin_session_for_test.h"

#include "app/commands/templates/template_package_services.h"
#include "fs/fs.h"
#include "gateway/mcp_editable_config/commit_identity_for_test.h"
#include "runtime/blocking_pool.h"
#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/execution/execution_requests.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/package/package_build.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/store/store_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <span>

namespace pool_load_testing {

using namespace invoke_testing;
namespace tpb = template_package_broker;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every limit read through the deadline seam (execution requests, control
// replies, verifications).
constexpr std::chrono::milliseconds DEADLINE { ORVEX_POOL_LOAD_DEADLINE_MS };
constexpr auto GRACE = 1s;
constexpr std::size_t LOAD = 256;

inline std::string const PACKAGE = crafted_zip::archive({ { .name = "connector.json", .data = R"({"name":"cal"})" } });
inline std::string const CONFIG = R"({"schema_version":1,"config":{}})";
inline std::string const DEP = "dependencies/dep_connector_cal/";

inline json verify_answer(std::string const& digest)
{
    return { { "result", { { "ok", true }, { "data", { { "ok", true }, { "packageDigest", digest } } } } } };
}

inline std::string hex32(std::size_t n, char fill)
{
    char tail[9];
    std::snprintf(tail, sizeof tail, "%08zx", n);
    return std::string(24, fill) + tail;
}

inline void write(stdfs::path const& path, std::string const& bytes)
{
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// How the stand-in treats the verifications and the control requests.
enum class Standin { Answering, Silent, SilentControls, Late, Twice, Exits };

inline std::vector<std::string> standin_environment(Standin kind, std::unique_ptr<ScriptedReplies>& keep)
{
    std::string const hex = tpb::sha256_digest(PACKAGE).substr(7);
    json script;
    switch (kind) {
    case Standin::Answering:
        return {};
    case Standin::Silent:
        script = { { "connector.package.verify", json::array() },
            { "controls", { { "template.authoring.validate", json::array({ { { "never", true } } }) } } } };
        break;
    case Standin::SilentControls:
        script = { { "controls", { { "template.authoring.validate", json::array({ { { "never", true } } }) } } } };
        break;
    case Standin::Late:
        script = { { "connector.package.verify",
            json::array({ delay(static_cast<int>((DEADLINE + 500ms).count())), verify_answer(hex) }) } };
        break;
    case Standin::Twice:
        script = { { "connector.package.verify", json::array({ verify_answer(hex), verify_answer(hex) }) } };
        break;
    case Standin::Exits:
        script = { { "connector.package.verify", json::array({ { { "exit", 3 } } }) } };
        break;
    }
    keep = std::make_unique<ScriptedReplies>(script);
    return keep->environment();
}

// A signed-in HOME with LOAD templates t000… each depending on one connector,
// and the stand-in behind the application's states.
class PoolLoad : public ::testing::Test {
protected:
    void start(Standin kind)
    {
        m_home = template_control_testing::make_case_directory();
        ::setenv("HOME", m_home.c_str(), 1);
        mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
        m_root = *tpb::current_template_root();
        json const entry { { "id", "dep_connector_cal" }, { "kind", "connector" }, { "display_name", "Calendar" },
            { "package_digest", tpb::sha256_digest(PACKAGE) }, { "config_snapshot_path", DEP + "config.snapshot.json" },
            { "config_snapshot_digest", tpb::sha256_digest(CONFIG) } };
        for (std::size_t i = 0; i < LOAD; ++i) {
            auto const dir = template_dir(i);
            write(dir / "TEMPLATE.md", "# Weekly " + std::to_string(i) + "\n");
            write(dir / "template-instance.json", R"({"template_instance_id":"tinst_)" + std::to_string(i) + R"("})");
            write(dir / DEP / "package.orvex-connector", PACKAGE);
            write(dir / DEP / "config.snapshot.json", CONFIG);
            write(dir / "template-dependencies.json",
                json { { "schema_version", 1 }, { "dependencies", json::array({ entry }) } }.dump());
            auto digest = tpb::installed_tree_digest(file_io::default_fs(), dir);
            ASSERT_TRUE(digest) << digest.error();
            m_tree_digests.push_back(*digest);
        }
        m_session.emplace(standin_environment(kind, m_replies));
        ASSERT_TRUE(m_session->start_life());
    }

    void TearDown() override
    {
        m_session.reset();
        std::error_code ignored;
        stdfs::remove_all(m_home, ignored);
    }

    stdfs::path template_dir(std::size_t i) const
    {
        char name[8];
        std::snprintf(name, sizeof name, "t%03zu", i);
        return m_root / name;
    }

    // Half "verify", half "prepare", each on a template of its own, admitted
    // as the router admits them; their result lines by request id, as the
    // stand-in recorded them within the deadline and the grace.
    std::map<std::string, json> run_execution_requests()
    {
        auto const admit = m_session->gateway().frame_consumers().get(gateway_runtime::FrameConsumer::ExecutionRequest);
        EXPECT_TRUE(admit);
        auto const pid = m_session->gateway().snapshot().pid.value_or(0);
        std::set<std::string> ids;
        auto const started = Clock::now();
        for (std::size_t i = 0; i < LOAD; ++i) {
            std::string const id = "texec_" + hex32(i, 'a');
            bool const prepare = i % 2 == 1;
            json params { { "templateId", template_dir(i).filename().string() }, { "expectedTreeDigest", m_tree_digests[i] } };
            if (prepare)
                params["snapshotId"] = "snap_" + std::to_string(i);
            admit(pid,
                { { "type", "control" }, { "name", "template.execution.request" }, { "requestId", id },
                    { "operation", prepare ? "prepare" : "verify" }, { "profileId", "user-1" },
                    { "companyId", "company-1" }, { "params", std::move(params) } });
            ids.insert(id);
        }
        std::map<std::string, json> results;
        // Only the lines new since the last look are read: this thread must
        // not compete with the answers it waits for.
        std::size_t seen = 0;
        while (results.size() < LOAD && Clock::now() < started + DEADLINE + GRACE) {
            std::this_thread::sleep_for(20ms);
            auto const lines = m_session->recorded();
            for (auto const& line : std::span(lines).subspan(std::min(seen, lines.size()))) {
                if (line.find(R"("name":"template.execution.result")") == std::string::npos)
                    continue;
                auto frame = json::parse(line);
                if (ids.contains(frame.value("requestId", "")))
                    results.emplace(frame["requestId"].get<std::string>(), std::move(frame));
            }
            seen = lines.size();
        }
        return results;
    }

    struct Verification {
        tpb::Result<void> outcome = tpb::fail("not run");
        Clock::duration took {};
    };

    // Each verification a job of the blocking pool, timed from its own start.
    std::vector<Verification> run_verifications()
    {
        // Shared with the jobs: one that outlives its join still finds it.
        auto const services = std::make_shared<tpb::recovery::InspectionServices>(
            app::template_package_services::live_inspection_services(
                std::shared_ptr<gateway_runtime::GatewayRuntimeState>(std::shared_ptr<void>(), &m_session->gateway())));
        std::vector<runtime::JoinHandle<Verification>> jobs;
        for (std::size_t i = 0; i < LOAD; ++i) {
            jobs.push_back(runtime::blocking_pool().spawn([services, package = template_dir(i) / DEP / "package.orvex-connector"] {
                auto const from = Clock::now();
                Verification done;
                done.outcome = services->connector(package, tpb::sha256_digest(PACKAGE));
                done.took = Clock::now() - from;
                return done;
            }));
        }
        // Four rounds of the pool's 64 threads at the most.
        auto const until = Clock::now() + 4 * (DEADLINE + GRACE) + 10s;
        std::vector<Verification> done;
        for (auto& job : jobs) {
            auto const left = std::max<Clock::duration>(until - Clock::now(), 0ms);
            auto joined = job.join_for(left);
            done.push_back(joined ? std::move(*joined) : Verification {});
        }
        return done;
    }

    // A prepared import of a template without dependencies, committed through
    // the page command while the batch waits.
    Answer commit_an_import()
    {
        auto const work = m_home / "import-work";
        write(work / "template" / "TEMPLATE.md", "---\ntitle: Meanwhile\nprompt: Go.\n---\nGo.\n");
        write(work / "template" / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
        auto const archive = work / "package.zip";
        auto built = tpb::build_v2_archive(file_io::default_fs(), { .template_dir = work / "template", .archive = archive, .work_dir = work / "build" },
            app::template_package_services::live_package_services(nullptr));
        if (!built)
            return rejects("package not built: " + built.error());
        std::ifstream in(archive, std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string const operation_id = "import_" + std::string(32, 'e');
        auto const dir = m_root / ".imports" / operation_id;
        stdfs::create_directories(dir);
        stdfs::permissions(dir, stdfs::perms::owner_all);
        int const fd = ::open((dir / "source.zip").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return rejects("source not written");
        ::close(fd);
        json const record { { "schemaVersion", 1 }, { "operationId", operation_id },
            { "templateId", "template-" + std::string(32, 'e') }, { "templateInstanceId", "tinst_" + std::string(32, 'e') },
            { "identityKey", R"(["user-1","company-1"])" }, { "state", "prepared" }, { "acknowledged", false },
            { "title", nullptr }, { "importedAt", nullptr }, { "importOrdinal", nullptr },
            { "archiveSha256", tpb::sha256_digest(bytes).substr(7) }, { "baselineDigest", nullptr }, { "errorCode", nullptr },
            { "createdAt", 5 } };
        write(dir / "operation.json", record.dump());
        return m_session->call("template_package_broker_commit_import", { { "operationId", operation_id } });
    }

    // Nothing waits any more: no waiter entry, no active request, and every
    // pool the work ran on settles to no busy thread.
    void expect_nothing_left_behind()
    {
        auto const pools_busy = [] {
            return runtime::blocking_pool().busy_count() + tpb::execution::request_task_pool().busy_count()
                + tpb::execution::request_worker_pool().busy_count() + tpb::connector_checks::check_pool().busy_count();
        };
        auto const until = Clock::now() + GRACE;
        while (pools_busy() != 0 && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(runtime::blocking_pool().busy_count(), 0u);
        EXPECT_EQ(tpb::execution::request_task_pool().busy_count(), 0u);
        EXPECT_EQ(tpb::execution::request_worker_pool().busy_count(), 0u);
        EXPECT_EQ(tpb::connector_checks::check_pool().busy_count(), 0u);
        EXPECT_EQ(tpb::execution::active_request_count(), 0u);
        EXPECT_EQ(tpb::maintenance_waiters::waiters().size(), 0u);
        EXPECT_EQ(tpb::connector_verification_waiters::waiters().size(), 0u);
    }

    void expect_every_verification(std::vector<Verification> const& done, std::string_view code)
    {
        std::map<std::string, std::size_t> outcomes;
        std::size_t late = 0;
        for (auto const& verification : done) {
            ++outcomes[verification.outcome ? std::string() : verification.outcome.error()];
            late += verification.took > DEADLINE + GRACE ? 1 : 0;
        }
        EXPECT_EQ(outcomes, (std::map<std::string, std::size_t> { { std::string(code), LOAD } }));
        EXPECT_EQ(late, 0u) << "verifications past their deadline";
    }

    stdfs::path m_home;
    stdfs::path m_root;
    std::vector<std::string> m_tree_digests;
    std::unique_ptr<ScriptedReplies> m_replies;
    std::optional<StandinSession> m_session;
};

inline std::map<std::string, std::size_t> result_codes(std::map<std::string, json> const& results)
{
    std::map<std::string, std::size_t> codes;
    for (auto const& [id, frame] : results)
        ++codes[frame.value("ok", false) ? std::string("ok") : frame["error"].value("code", "")];
    return codes;
}

// Every request answered, each with a time-out: its own deadline's cancel,
// or a wait inside it that ran out first (which the Gateway learns as
// "template.package.prepare_failed").
inline void expect_all_timed_out(std::map<std::string, json> const& results)
{
    EXPECT_EQ(results.size(), LOAD) << "requests unanswered past their deadline";
    for (auto const& [code, count] : result_codes(results))
        EXPECT_TRUE(code == tpb::CANCELLED || code == "template.package.prepare_failed") << count << " answered " << code;
}

} // namespace pool_load_testing
