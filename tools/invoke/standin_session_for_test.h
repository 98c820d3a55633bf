#pragma once

// One life of the stand-in Gateway behind the states the harness registers,
// for tables of page calls: each case is a call with its arguments, the
// answer the page gets (the dispatcher's text, byte for byte) and the frame
// the stand-in recorded for it, compared as the line that reached its
// standard input.

#include "shell_handle/app_handle.h"
#include "app/dispatch/command_table.h"
#include "app/dispatch/dispatcher.h"
#include "app/setup/setup_step.h"
#include "gateway/client/envelope.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/process_discovery.h"
#include "gateway/runtime/supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace invoke_testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto WAIT_LIMIT = 10s;

// What the page receives: resolved or rejected, with the exact text.
struct Answer {
    bool ok = false;
    std::string text;

    bool operator==(Answer const&) const = default;
};

inline Answer resolves(std::string text) { return { true, std::move(text) }; }
inline Answer rejects(std::string text) { return { false, std::move(text) }; }
// A rejection with a plain string, as the page receives it: a JSON string.
inline Answer rejects_text(std::string const& text) { return rejects(json(text).dump()); }

inline std::ostream& operator<<(std::ostream& out, Answer const& answer)
{
    return out << (answer.ok ? "resolves " : "rejects ") << answer.text;
}

// A frame as the stand-in should have recorded it; the command id is
// "cmd_<prefix>_<ms>_<n>" with the next counter value.
struct Sent {
    std::string prefix;
    std::string name;
    std::string params; // compact JSON, keys in ascending byte order
    std::string trace_id = "";
};

struct Case {
    std::string command;
    json args;
    Answer answer;
    std::optional<Sent> sent = std::nullopt;
    // The builder refused after the id was taken: one counter value is gone
    // although nothing was sent.
    bool spends_an_id = false;
    // A Gateway event to wait for after the call; its "requestId", if any,
    // replaces "$request" in later cases.
    std::string then_event = "";
};

// The page events, as the shell would deliver them to every window.
class RecordingApp : public app::AppHandle {
public:
    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }

    std::expected<void, std::string> emit(std::string_view event, json const& payload) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({ std::string(event), payload });
        }
        m_changed.notify_all();
        return {};
    }

    // The first event from `from` on that `match` accepts, with its index.
    std::optional<std::pair<std::size_t, json>> wait_for(std::size_t from,
        std::function<bool(std::string const&, json const&)> const& match, std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        std::unique_lock lock(m_mutex);
        std::optional<std::pair<std::size_t, json>> found;
        m_changed.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < m_events.size(); ++i) {
                if (match(m_events[i].first, m_events[i].second)) {
                    found = { i, m_events[i].second };
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }

    std::vector<std::pair<std::string, json>> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, json>> m_events;
};

// A Gateway event forwarded to the page, by its name.
inline auto gateway_event(std::string name)
{
    return [name = std::move(name)](std::string const& event, json const& payload) {
        return event == "gateway:frame" && payload["frame"].value("type", "") == "event"
            && payload["frame"]["payload"].value("name", "") == name;
    };
}

inline std::string replace_all(std::string text, std::string const& from, std::string const& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The envelope every command frame travels in, written out by hand.
inline std::string expected_line(std::string const& id, Sent const& sent)
{
    std::string const trace = sent.trace_id.empty() ? "" : R"(,"traceId":")" + sent.trace_id + '"';
    return R"({"commandId":")" + id + R"(","id":"frame_)" + id + R"(","payload":{"id":")" + id + R"(","name":")"
        + sent.name + R"(","params":)" + sent.params + R"(,"protocolVersion":"1")" + trace
        + R"(},"protocolVersion":"1")" + trace + R"(,"type":"command"})";
}

class StandinSession {
public:
    explicit StandinSession(std::vector<std::string> extra_environment = {})
        : m_app(std::make_shared<RecordingApp>())
        , m_record(std::filesystem::temp_directory_path()
              / ("standin-record-" + std::to_string(::getpid()) + "-"
                  + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
    {
        setup::register_managed_states(m_states, m_app);
        m_state = m_states.get<gateway_runtime::GatewayRuntimeState>();
        gateway_runtime::EnvironmentEntries environment { "PATH=" + std::string(std::getenv("PATH")),
            "ORVEX_NODE_BINARY=/usr/bin/node", std::string("ORVEX_GATEWAY_STDIO_PATH=") + ORVEX_STANDIN_GATEWAY,
            "STANDIN_RECORD=" + m_record.string() };
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        m_options.discovery = [environment] {
            return gateway_runtime::DiscoveryInputs { environment, {}, gateway_runtime::real_file_probe(),
                gateway_runtime::run_which_node() };
        };
    }

    ~StandinSession()
    {
        end_life();
        std::filesystem::remove(m_record);
    }

    // One life, as the supervisor starts it; true once it is ready. The
    // previous life's instance id is "$earlier" in the cases after it.
    bool start_life()
    {
        auto const from = m_app->count();
        m_state->mark_starting(m_lives);
        m_life = std::thread([this, attempt = m_lives++] {
            (void)gateway_runtime::start_gateway_runtime_once(m_state, m_options, attempt);
        });
        return m_app->wait_for(from, [](std::string const& event, json const&) { return event == "gateway:ready"; })
            .has_value();
    }

    void end_life()
    {
        if (!m_life.joinable())
            return;
        m_earlier = instance_id();
        gateway_runtime::request_gateway_restart(*m_state, "the table is done");
        m_life.join();
    }

    Answer call(std::string command, json const& args) { return call_text(std::move(command), args.dump()); }

    // The arguments as the page's own text, which may be what no JSON value
    // dumps to (nesting the reader refuses, for one).
    Answer call_text(std::string command, std::string const& args)
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answered = promise->get_future();
        app::Responder responder {
            .ok = [promise](std::string text) { promise->set_value(resolves(std::move(text))); },
            .ok_bytes = [promise](std::vector<std::uint8_t>) { promise->set_value(resolves("<bytes>")); },
            .fail = [promise](std::string text) { promise->set_value(rejects(std::move(text))); },
        };
        app::dispatch(m_table, m_states, { std::move(command), app::read_call_payload(args) },
            std::move(responder));
        if (answered.wait_for(40s) != std::future_status::ready)
            return rejects("no answer within 40 s");
        return answered.get();
    }

    // The frames the stand-in received, after the handshake's; a line still
    // being written is not one yet.
    std::vector<std::string> recorded()
    {
        std::vector<std::string> lines;
        std::ifstream in(m_record);
        for (std::string line; std::getline(in, line);) {
            if (in.eof())
                break;
            if (line.find(R"("commandId":"cmd_gateway_)") == std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> wait_for_recorded(std::size_t count)
    {
        auto const until = std::chrono::steady_clock::now() + WAIT_LIMIT;
        auto lines = recorded();
        while (lines.size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            lines = recorded();
        }
        return lines;
    }

    std::string instance_id() const { return m_state->snapshot().runtime_instance_id.value_or(""); }

    RecordingApp& app() { return *m_app; }
    gateway_runtime::GatewayRuntimeState& gateway() { return *m_state; }

    // Runs the cases in order. Every line the stand-in records must be the
    // frame of the case that sent it; a refused call records nothing.
    void run(std::vector<Case> const& cases)
    {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.command + " " + c.args.dump());
            auto const args = json::parse(substitute(c.args.dump()));
            auto const before = gateway_client::NEXT_GATEWAY_COMMAND_ID.load();
            auto const events_before = m_app->count();
            auto const answer = call(c.command, args);
            auto const spent = gateway_client::NEXT_GATEWAY_COMMAND_ID.load() - before;
            auto expected = substitute(c.answer);
            EXPECT_EQ(spent, (c.sent || c.spends_an_id) ? 1u : 0u);
            if (c.sent) {
                auto const lines = wait_for_recorded(m_sent + 1);
                ASSERT_EQ(lines.size(), m_sent + 1) << "the stand-in did not record the frame";
                check_frame(lines[m_sent], *c.sent, before + 1);
                expected.text = replace_all(std::move(expected.text), "$id", recorded_command_id(lines[m_sent]));
                ++m_sent;
            }
            EXPECT_EQ(without_times(answer), expected);
            if (!c.then_event.empty()) {
                auto event = m_app->wait_for(events_before, gateway_event(c.then_event));
                ASSERT_TRUE(event) << "no " << c.then_event << " event";
                auto const& data = event->second["frame"]["payload"]["data"];
                if (data.contains("requestId"))
                    m_request = data["requestId"].get<std::string>();
            }
        }
        if (!m_life.joinable())
            return;
        // Whatever a refused case might have sent arrives before this one.
        auto const sync = call("permission_mode_get", json::object());
        EXPECT_TRUE(sync.ok) << sync;
        auto const lines = wait_for_recorded(m_sent + 1);
        ASSERT_EQ(lines.size(), m_sent + 1) << "a refused call sent a frame";
        EXPECT_NE(lines.back().find(R"("name":"permission.mode.get")"), std::string::npos) << lines.back();
        ++m_sent;
    }

private:
    // The stand-in stamps sessions and messages with the clock.
    static Answer without_times(Answer answer)
    {
        static std::regex const TIME(R"re("(createdAtMs|updatedAtMs|uptimeMs)":\d+)re");
        answer.text = std::regex_replace(answer.text, TIME, "\"$1\":0");
        return answer;
    }

    std::string substitute(std::string text) const
    {
        text = replace_all(std::move(text), "$instance", instance_id());
        text = replace_all(std::move(text), "$earlier", m_earlier);
        return replace_all(std::move(text), "$request", m_request);
    }

    Answer substitute(Answer answer) const
    {
        answer.text = substitute(std::move(answer.text));
        return answer;
    }

    // "$id" in an expected answer: the command id of the frame the call sent.
    static std::string recorded_command_id(std::string const& line)
    {
        static std::regex const ID(R"re("commandId":"([^"]+)")re");
        std::smatch id;
        return std::regex_search(line, id, ID) ? id[1].str() : std::string();
    }

    void check_frame(std::string const& line, Sent sent, std::uint64_t counter) const
    {
        std::smatch id;
        static std::regex const ID(R"re("commandId":"(cmd_([a-z_]+)_(\d{13})_(\d+))")re");
        ASSERT_TRUE(std::regex_search(line, id, ID)) << line;
        EXPECT_EQ(id[2].str(), sent.prefix) << line;
        EXPECT_EQ(std::stoull(id[4].str()), counter) << line;
        auto const ms = std::stoull(id[3].str());
        EXPECT_LE(ms, gateway_runtime::unix_time_ms());
        EXPECT_GE(ms + 60'000, gateway_runtime::unix_time_ms());
        sent.params = substitute(sent.params);
        EXPECT_EQ(line, expected_line(id[1].str(), sent));
    }

    std::shared_ptr<RecordingApp> m_app;
    std::filesystem::path m_record;
    app::ManagedStates m_states;
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> m_state;
    gateway_runtime::SupervisorOptions m_options;
    app::CommandTable const m_table = app::build_command_table();
    std::thread m_life;
    std::uint32_t m_lives = 0;
    std::string m_earlier;
    std::size_t m_sent = 0;
    std::string m_request;
};

} // namespace invoke_testing
