/*
 * Lets a test play the Gateway core against the real maintenance code. The fixture runs a begin on
 * a worker thread, because the call waits for its reply, while the test thread takes the request
 * frame off the queued gateway and resolves it under the frame's requestId. A test therefore
 * starts the operation, answers it, and reads the future last. For operations that send several
 * requests, AutoCore answers from a thread of its own instead. Markers, receipts and trace entries
 * are read back from disk, and a counter shared with the worker threads records the settled
 * events.
 */
#pragma once

// A signed-in HOME with one seeded template "t1" (instance "tinst_1"), a
// Gateway whose requests the case answers by hand, and the settled events
// counted, for the maintenance operations' tests.

#include "logging/log_test_support.h"
#include "template_package_broker/maintenance/maintenance_guard.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/recovery/install_trace.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/maintenance_waiters.h"

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace maintenance_testing {

using namespace template_control_testing;
using namespace template_package_broker;

// Echoes the request's ids, since a grant for another template is refused. The token stays
// "token-1" unless given, so a second begin on a stored marker receives the token it already
// holds.
inline json grant_for(json const& params, std::string state = "active", std::string token = "token-1")
{
    json grant { { "operationId", params["operationId"] }, { "templateId", params["templateId"] },
        { "templateInstanceId", params["templateInstanceId"] }, { "operation", params["operation"] },
        { "identityKey", "key-1" }, { "maintenanceToken", token }, { "state", state } };
    return grant;
}

class MaintenanceCase : public SignedInHome {
protected:
    void SetUp() override
    {
        SignedInHome::SetUp();
        seed_template("t1", "tinst_1");
    }

    void seed_template(std::string const& id, std::string const& instance)
    {
        write_text(m_root / id / "template-instance.json", json { { "template_instance_id", instance } }.dump());
        write_text(m_root / id / "TEMPLATE.md", "# A template\n");
    }

    // The callback captures this fixture and can run on a worker thread, when a failing begin
    // drops its reservation there.
    MaintenanceServices services()
    {
        return { file_io::default_fs(), &m_gateway.state, [this](std::string_view name, json const&) {
                    if (name == MAINTENANCE_SETTLED_EVENT)
                        ++m_settled;
                    return std::expected<void, std::string> {};
                } };
    }

    std::future<Result<TemplateMaintenanceGuard>> begin(std::string id = "t1", std::string operation = "delete",
        std::optional<std::string> user = std::nullopt)
    {
        // std::launch::async forces a thread: a deferred call would send its request only at
        // get(), after the test had waited for the frame. Id, operation and user are captured by
        // value because begin takes views of them.
        return std::async(std::launch::async, [this, id, operation, user] {
            return begin_template_maintenance(services(), id, operation, user, std::nullopt);
        });
    }

    // Answers the next request with `result`; its frame.
    json answer_next(json const& result_for_params_or_null, bool use_params = true, std::string state = "active")
    {
        json frame = m_gateway.next_frame();
        EXPECT_TRUE(frame.is_object());
        if (!frame.is_object())
            return frame;
        // The first argument is ignored while `use_params` is true, which is why callers pass
        // nullptr.
        json const result = use_params ? grant_for(frame["params"], state) : result_for_params_or_null;
        resolve_template_maintenance_frame(
            maintenance_reply(frame["requestId"].get<std::string>(), { { "ok", true }, { "result", result } }));
        return frame;
    }

    // A granted guard for t1.
    TemplateMaintenanceGuard granted(std::string id = "t1", std::string operation = "delete")
    {
        auto pending = begin(id, operation);
        answer_next(nullptr);
        auto guard = pending.get();
        EXPECT_TRUE(guard) << guard.error();
        return std::move(*guard);
    }

    // For "t1" this is ".t1.maintenance.json", beside the directory "t1" and not inside it.
    std::filesystem::path marker_path(std::string const& id = "t1") const { return m_root / ("." + id + ".maintenance.json"); }
    Result<NativeMaintenanceMarker> marker(std::string const& id = "t1")
    {
        return read_maintenance_marker(file_io::default_fs(), marker_path(id));
    }
    bool receipt_exists(std::string const& id = "t1") const
    {
        return std::filesystem::exists(m_root / ("." + id + ".maintenance-completed.json"));
    }

    std::vector<json> trace_entries()
    {
        std::vector<json> found;
        for (auto const& line : logging::testing::read_log_lines(app_home() / "logs")) {
            // Parsing without exceptions turns a malformed line into a discarded value, which
            // is_object() then filters out.
            auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("event", "") == diagnostics::INSTALL_TRACE_EVENT)
                found.push_back(std::move(entry));
        }
        return found;
    }

    QueuedGateway m_gateway;
    std::atomic<int> m_settled { 0 };
};

// Answers every request as the Gateway core would grant it at once (begin
// "active", finish "finished", an empty pending list) or as `answer` says,
// until it goes away.
struct AutoCore {
    using Answer = std::function<json(json const& frame)>;

    static json granting(json const& frame)
    {
        std::string const name = frame.value("name", "");
        if (name == "template.maintenance.list")
            return { { "ok", true }, { "result", { { "operations", json::array() } } } };
        return { { "ok", true }, { "result", grant_for(frame["params"], name == "template.maintenance.finish" ? "finished" : "active") } };
    }

    explicit AutoCore(QueuedGateway& gateway, Answer answer = granting)
        : m_thread([this, &gateway, answer = std::move(answer)] {
            while (!m_stop) {
                // The 20 ms wait bounds how long the loop takes to see m_stop when no request
                // comes.
                auto const line = gateway.next_line(std::chrono::milliseconds(20));
                if (line.empty())
                    continue;
                json const frame = json::parse(line);
                // Recorded before the answer goes out, so the name is in the list by the time the
                // operation can return.
                m_names.push_back(frame.value("name", ""));
                resolve_template_maintenance_frame(maintenance_reply(frame["requestId"].get<std::string>(), answer(frame)));
            }
        })
    {
    }
    ~AutoCore()
    {
        m_stop = true;
        m_thread.join();
    }
    // The request names seen; read after the operations ended.
    std::vector<std::string> const& names() const { return m_names; }

private:
    std::atomic<bool> m_stop { false };
    std::vector<std::string> m_names;
    // Declared last so that m_stop and m_names exist before the thread starts using them.
    std::thread m_thread;
};

} // namespace maintenance_testing
