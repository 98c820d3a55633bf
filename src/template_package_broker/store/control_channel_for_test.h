#pragma once

// A Gateway life whose command queue the test reads: the frames a request
// queues, parsed, and the replies the test hands to the resolvers as the
// stdout router would. Also a throw-away HOME with a committed identity, so
// the templates root exists for the case, and a reply clock the test moves.

#include "gateway/mcp_editable_config/commit_identity_for_test.h"
#include "gateway/runtime/state.h"
#include "runtime/bounded_queue.h"
#include "template_package_broker/store/reply_clock.h"
#include "template_package_broker/store/store_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace template_control_testing {

using nlohmann::json;
using namespace std::chrono_literals;

struct QueuedGateway {
    QueuedGateway()
    {
        auto [sender, receiver] = runtime::make_bounded_queue<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY);
        commands.emplace(std::move(receiver));
        state.set_command_tx(std::move(sender));
        state.mark_ready(100, "node", "/gw.js");
    }

    // The next frame queued for the Gateway's stdin, as its text.
    std::string next_line(std::chrono::milliseconds limit = 10s)
    {
        auto line = commands->receive_for(limit);
        return line ? *line : std::string();
    }
    json next_frame(std::chrono::milliseconds limit = 10s)
    {
        auto const line = next_line(limit);
        return line.empty() ? json() : json::parse(line);
    }

    gateway_runtime::GatewayRuntimeState state;
    std::optional<runtime::QueueReceiver<std::string>> commands;
};

// A reply clock that stands still until the test moves it; a wait notices a
// move within a millisecond. It must outlive every wait that reads it.
class MovedReplyClock {
public:
    template_package_broker::ReplyClock clock() const
    {
        return { [this] { return runtime::Clock::time_point(runtime::Duration(m_ticks.load())); }, 1ms };
    }
    void advance(runtime::Duration by) { m_ticks += by.count(); }

    // Moves the clock on by `step` until `call` is done, so a wait that
    // started before or after any one move sees its limit pass.
    template <typename T>
    T run_out(std::future<T>& call, runtime::Duration step)
    {
        while (call.wait_for(5ms) != std::future_status::ready)
            advance(step);
        return call.get();
    }

private:
    std::atomic<runtime::Duration::rep> m_ticks { 0 };
};

inline json maintenance_reply(std::string const& request_id, json fields)
{
    json frame { { "type", "control" }, { "name", "template.maintenance.result" }, { "requestId", request_id } };
    frame.update(fields);
    return frame;
}

// A fresh directory for the case, removed after it.
inline std::filesystem::path make_case_directory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-template-control-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return pattern;
}

class CaseDirectory : public ::testing::Test {
protected:
    void SetUp() override { m_dir = make_case_directory(); }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    std::filesystem::path m_dir;
};

// HOME in a fresh directory and an identity committed for it; each case runs
// in its own process.
class SignedInHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_home = make_case_directory();
        setenv("HOME", m_home.c_str(), 1);
        unsetenv("USERPROFILE");
        mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
        auto root = template_package_broker::current_template_root();
        ASSERT_TRUE(root) << root.error();
        m_root = *root;
        std::filesystem::create_directories(m_root);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }

    std::filesystem::path app_home() const { return m_home / ".orvex-enterprise"; }

    std::filesystem::path m_home;
    std::filesystem::path m_root;
};

inline void write_text(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

} // namespace template_control_testing
