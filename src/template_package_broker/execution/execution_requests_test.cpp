/*
 * Runs requests from admission to answer: a frame is admitted, its operation blocks in HeldWork on
 * a worker pool, and the result is read back from a queued gateway. The request table is shared by
 * the whole process, so HostFixture releases its work and waits for the table to empty before it
 * goes; otherwise one test's request would be counted in the next. Where a test needs the
 * operation to be running already, it calls wait_started() first. The mapping from results to
 * frames is tested apart, on result_frame() alone.
 */
#include "template_package_broker/execution/execution_requests.h"

#include "template_package_broker/store/control_channel_for_test.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace execution_requests_test {

using namespace template_package_broker;
using template_control_testing::QueuedGateway;
using nlohmann::json;
using namespace std::chrono_literals;

// The process the fixture's gateway starts out with; a frame under another pid is ignored until
// mark_ready() names that pid.
constexpr std::uint32_t GATEWAY_PID = 100;

// Six characters of prefix and 32 equal digits make the 38 that an id must have; a different digit
// gives a different request.
std::string request_id(char digit = 'a') { return "texec_" + std::string(32, digit); }

// The defaults name the same profile and company as cancel() below, so a default cancel matches a
// default request.
json request(std::string id, std::string operation = "verify", json company = "company-1")
{
    return { { "type", "control" }, { "name", "template.execution.request" }, { "requestId", std::move(id) },
        { "operation", std::move(operation) }, { "profileId", "user-1" }, { "companyId", std::move(company) },
        { "params", json::object() } };
}

json cancel(std::string id, json company = "company-1")
{
    return { { "type", "control" }, { "name", "template.execution.cancel" }, { "requestId", std::move(id) },
        { "profileId", "user-1" }, { "companyId", std::move(company) } };
}

json echo_of(char const* operation) { return { { "echo", operation } }; }

// The frame is taken by value, so replacing a member leaves the caller's copy as it was.
json with_member(json frame, char const* key, json value)
{
    frame[key] = std::move(value);
    return frame;
}

// Work that runs until the test releases it, or until its scope is
// cancelled when it checks.
struct HeldWork {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    // Counts runs over the fixture's whole life and is never reset, so it also shows that an
    // ignored request never ran.
    int started = 0;

    // Runs on a worker thread, where check() looks at that thread's own scope. Once released stays
    // true the loop is skipped, so later requests return their echo at once.
    Result<json> run(json const& frame)
    {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        while (!released) {
            // A cancel does not notify this condition variable, so the wait ends every 5 ms to
            // look at the scope. The lock is dropped meanwhile so that release() and other runs
            // can get in.
            changed.wait_for(lock, 5ms);
            lock.unlock();
            auto checked = execution_cancel::check();
            lock.lock();
            if (!checked)
                return std::unexpected(checked.error());
        }
        return json { { "echo", frame["operation"] } };
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Waits for a running total, so it returns at once when that many runs have already begun.
    void wait_started(int count)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started >= count; });
    }
};

struct HostFixture {
    QueuedGateway gateway;
    // Built from an empty shared_ptr and a raw address, this points at the state without owning
    // it. The gateway member must therefore come first and outlive every use of the pointer.
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> shared { std::shared_ptr<gateway_runtime::GatewayRuntimeState>(),
        &gateway.state };
    runtime::ThreadPool tasks { runtime::ThreadPool::growing("test-tasks", 64) };
    runtime::ThreadPool workers { runtime::ThreadPool::growing("test-workers", 64) };
    HeldWork work;

    // The operation captures the fixture, so the fixture must outlive every request admitted with
    // this host. The default of 60 s keeps the deadline from ending work that a test holds on
    // purpose.
    execution::ExecutionHost host(runtime::Duration deadline = 60s)
    {
        return { [this](json const& frame) { return work.run(frame); }, shared, &tasks, &workers, deadline };
    }

    // The release comes first: held work would otherwise keep its entry in the table until the
    // deadline cancelled it.
    ~HostFixture()
    {
        work.release();
        wait_table_empty();
    }

    static void wait_table_empty()
    {
        while (execution::active_request_count() != 0)
            std::this_thread::sleep_for(1ms);
    }
};

// Each case has a fixture of its own, so the table is empty again before the next one. The ids of
// 31 and 33 digits miss the length by one on either side, while the one ending in "g" has the
// right 38 characters and can fail only on its digit.
TEST(ExecutionRequests, OnlyWellFormedRequestIdsAndExactOperationsAreAdmitted)
{
    struct Admission {
        char const* name;
        json frame;
        bool admitted;
    };
    std::vector<Admission> const cases {
        { "lower-case digits", request(request_id('a')), true },
        { "upper-case digits", request("texec_" + std::string(32, 'F')), true },
        { "37 characters", request("texec_" + std::string(31, 'a')), false },
        { "39 characters", request("texec_" + std::string(33, 'a')), false },
        { "a letter past f", request("texec_" + std::string(31, 'a') + "g"), false },
        { "another prefix", request("tExec_" + std::string(32, 'a')), false },
        { "id a number", with_member(request(request_id()), "requestId", 5), false },
        { "operation Verify", request(request_id(), "Verify"), false },
        { "operation a number", with_member(request(request_id()), "operation", 1), false },
        { "every operation", request(request_id(), "stage-connector"), true },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        HostFixture fixture;
        execution::admit_request(fixture.host(), GATEWAY_PID, each.frame);
        // The entry is in the table before admit_request() returns and the held work keeps it
        // there, so the count can be read without waiting.
        EXPECT_EQ(execution::active_request_count(), each.admitted ? 1U : 0U);
    }

    HostFixture other;
    execution::admit_request(other.host(), GATEWAY_PID + 1, request(request_id()));
    EXPECT_EQ(execution::active_request_count(), 0U) << "a frame of another process";
}

// Both requests carry the same id but name different operations, so the echo tells which of them
// ran.
TEST(ExecutionRequests, ADuplicateIsIgnoredUntilTheFirstHasAnswered)
{
    HostFixture fixture;
    execution::admit_request(fixture.host(), GATEWAY_PID, request(request_id()));
    fixture.work.wait_started(1);
    execution::admit_request(fixture.host(), GATEWAY_PID, request(request_id(), "inspect"));
    fixture.work.release();
    auto const answered = fixture.gateway.next_frame();
    EXPECT_EQ(answered["data"], echo_of("verify"));
    // The id can be used again only when the first request's entry has left the table.
    HostFixture::wait_table_empty();
    EXPECT_EQ(fixture.work.started, 1);

    // The work is still released, so this run answers without being held.
    execution::admit_request(fixture.host(), GATEWAY_PID, request(request_id(), "inspect"));
    EXPECT_EQ(fixture.gateway.next_frame()["data"], echo_of("inspect"));
}

// The four cancels that must miss differ from the request in one point each: another company, a
// null company, another pid and another id. The fifth matches, and the work sees it at its next
// poll.
TEST(ExecutionRequests, ACancelMustNameTheSameProfileAndCompany)
{
    HostFixture fixture;
    execution::admit_request(fixture.host(), GATEWAY_PID, request(request_id()));
    fixture.work.wait_started(1);
    execution::cancel_request(&fixture.gateway.state, GATEWAY_PID, cancel(request_id(), "company-2"));
    execution::cancel_request(&fixture.gateway.state, GATEWAY_PID, with_member(cancel(request_id()), "companyId", nullptr));
    execution::cancel_request(&fixture.gateway.state, GATEWAY_PID + 1, cancel(request_id()));
    execution::cancel_request(&fixture.gateway.state, GATEWAY_PID, cancel(request_id('b')));
    EXPECT_EQ(execution::active_request_count(), 1U);
    execution::cancel_request(&fixture.gateway.state, GATEWAY_PID, cancel(request_id()));
    EXPECT_EQ(fixture.gateway.next_frame(),
        json::parse(R"({"error":{"code":"template.package.cancelled"},"name":"template.execution.result","ok":false,
            "requestId":")" + request_id() + R"(","type":"control"})"));
    // Too late to matter once answered.
    execution::cancel_request(&fixture.gateway.state, GATEWAY_PID, cancel(request_id()));
}

// The work is never released here, so only the cancel at the 1 ms deadline can end it. The
// comparison is on the raw line, which also fixes the key order and the compact form.
TEST(ExecutionRequests, TheDeadlineCancelsAndTheAnswerWaitsForTheWork)
{
    HostFixture fixture;
    execution::admit_request(fixture.host(1ms), GATEWAY_PID, request(request_id()));
    auto const line = fixture.gateway.next_line();
    EXPECT_EQ(line,
        R"({"error":{"code":"template.package.cancelled"},"name":"template.execution.result","ok":false,"requestId":")"
            + request_id() + R"(","type":"control"})");
    // Read without waiting: the entry is already out of the table when the answer can be read.
    EXPECT_EQ(execution::active_request_count(), 0U);
}

// The task waits for its worker one deadline past the cancel, not for ever.
TEST(ExecutionRequests, WorkThatIgnoresTheCancelIsAnsweredCancelledADeadlineLater)
{
    HostFixture fixture;
    std::promise<void> release;
    // std::function needs a copyable callable, which a lambda holding a shared_future is and one
    // holding a plain future would not be.
    auto const released = release.get_future().share();
    auto host = fixture.host(50ms);
    // This operation never calls check(), so the cancel at 50 ms has no effect on it. The answer
    // is due after a second wait of 50 ms, at about 100 ms, far inside the 5 s allowed for reading
    // it.
    host.execute = [released](json const&) -> Result<json> {
        released.wait();
        return json { { "echo", "late" } };
    };
    execution::admit_request(host, GATEWAY_PID, request(request_id()));
    auto const line = fixture.gateway.next_line(5s);
    // Released only after the line was read, so the answer cannot have come from the work itself.
    release.set_value();
    EXPECT_EQ(line,
        R"({"error":{"code":"template.package.cancelled"},"name":"template.execution.result","ok":false,"requestId":")"
            + request_id() + R"(","type":"control"})");
}

TEST(ExecutionRequests, AnEndedProcessCancelsItsRequestsAndItsSuccessorNeverSeesThem)
{
    HostFixture fixture;
    execution::admit_request(fixture.host(), GATEWAY_PID, request(request_id('1')));
    execution::admit_request(fixture.host(), GATEWAY_PID, request(request_id('2')));
    fixture.work.wait_started(2);
    // A new process becomes the current one while both requests of the old one are still running.
    fixture.gateway.state.mark_ready(GATEWAY_PID + 1, "node", "/gw.js");
    // A pid without requests cancels nothing, so both entries remain.
    execution::cancel_process(GATEWAY_PID + 7);
    EXPECT_EQ(execution::active_request_count(), 2U);
    execution::cancel_process(GATEWAY_PID);
    // The work has not been released, so the table can empty only because both runs saw their
    // cancel.
    HostFixture::wait_table_empty();

    execution::admit_request(fixture.host(), GATEWAY_PID + 1, request(request_id('3'), "prepare"));
    fixture.work.release();
    // Answers to the first two requests would have been queued before this one, so reading the
    // third request's id first shows that they were dropped.
    auto const next = fixture.gateway.next_frame();
    EXPECT_EQ(next["requestId"], request_id('3'));
    EXPECT_EQ(next["data"], echo_of("prepare"));
}

TEST(ExecutionRequests, ResultFramesPassOnlyCancelledAndIdentityChanged)
{
    // For a success `frame` is the whole text; for a failure it is only the part up to the error
    // object. Keys are sorted, so "error" comes before the members that every failure shares, and
    // the loop appends those.
    struct Mapping {
        Result<json> outcome;
        std::string frame;
    };
    std::string const id = request_id();
    std::vector<Mapping> const cases {
        { json { { "templatePackageFormats", { 1, 2 } } },
            R"({"data":{"templatePackageFormats":[1,2]},"name":"template.execution.result","ok":true,"requestId":")" + id
                + R"(","type":"control"})" },
        { fail("template.package.cancelled"), R"({"error":{"code":"template.package.cancelled"},)" },
        { fail("template.package.identity_changed"), R"({"error":{"code":"template.package.identity_changed"},)" },
        { fail("template.package.install_conflict"), R"({"error":{"code":"template.package.prepare_failed"},)" },
        { fail("Current identity is not ready for template maintenance."),
            R"({"error":{"code":"template.package.prepare_failed"},)" },
        { fail("template.package.stage_failed"), R"({"error":{"code":"template.package.prepare_failed"},)" },
    };
    for (auto const& each : cases) {
        auto const text = execution::result_frame(id, each.outcome).dump();
        if (each.outcome)
            EXPECT_EQ(text, each.frame);
        else
            EXPECT_EQ(text, each.frame + R"("name":"template.execution.result","ok":false,"requestId":")" + id
                    + R"(","type":"control"})");
    }
}

// The work is released beforehand, so no request is held and the test is about admission, delivery
// and removal in quantity.
TEST(ExecutionRequests, ABurstOfTenThousandIsServedAndLeavesTheTableEmpty)
{
    HostFixture fixture;
    fixture.work.release();
    constexpr int COUNT = 10'000;
    // Frames are drained on a second thread while this one is still admitting, so the answers need
    // not pile up until the last request is in.
    std::thread reader([&] {
        for (int i = 0; i < COUNT; ++i)
            ASSERT_FALSE(fixture.gateway.next_line().empty()) << i;
    });
    for (int i = 0; i < COUNT; ++i) {
        // Room for 32 digits and the terminator. Zero padding gives each number a valid id of its
        // own: 255 becomes thirty zeros and "ff".
        char digits[33];
        std::snprintf(digits, sizeof digits, "%032x", i);
        execution::admit_request(fixture.host(), GATEWAY_PID, request(std::string("texec_") + digits, "capabilities"));
    }
    reader.join();
    HostFixture::wait_table_empty();
    EXPECT_EQ(execution::active_request_count(), 0U);
}

} // namespace execution_requests_test
