#pragma once

// A Gateway life without a child process, for tests of the command bodies.
// The test calls page commands through the dispatcher, takes the frames the
// bodies queue off the command queue as the life's pump would, and answers
// them by handing frames to the frame router, as the pump does with what the
// child writes.

#include "app/dispatch/command_table.h"
#include "app/dispatch/test_support.h"
#include "gateway/client/envelope.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/state.h"
#include "runtime/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_commands::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// A queued frame with its generated ids replaced by "ID", to compare with a
// builder's frame made with that id.
inline json under_test_id(json frame)
{
    frame["commandId"] = "ID";
    frame["id"] = "frame_ID";
    frame["payload"]["id"] = "ID";
    return frame;
}

struct PageEvent {
    std::string name;
    json payload;
};

// The dispatcher's reply to one call, once it comes.
inline std::future<app::testing::Reply> start_call(app::CommandTable const& table, app::ManagedStates& states,
    std::string command, std::string_view args)
{
    auto promise = std::make_shared<std::promise<app::testing::Reply>>();
    auto reply = promise->get_future();
    auto answer = [promise](bool ok) {
        return [promise, ok](std::string text) {
            promise->set_value({ true, ok, json::parse(text), std::this_thread::get_id() });
        };
    };
    app::Responder responder { .ok = answer(true), .ok_bytes = [](std::vector<std::uint8_t>) {}, .fail = answer(false) };
    app::dispatch(table, states, { std::move(command), app::read_call_payload(args) }, std::move(responder));
    return reply;
}

inline app::testing::Reply wait_reply(std::future<app::testing::Reply>& reply)
{
    if (reply.wait_for(10s) != std::future_status::ready)
        return { true, false, "no reply within 10 s", {} };
    return reply.get();
}

class FakeGateway {
public:
    static constexpr std::uint32_t PID = 4242;

    FakeGateway()
        : m_events(std::make_shared<Events>())
        , state(std::make_shared<gateway_runtime::GatewayRuntimeState>(
              [events = m_events](std::string_view name, json const& payload) -> std::expected<void, std::string> {
                  std::lock_guard lock(events->mutex);
                  events->list.push_back({ std::string(name), payload });
                  return {};
              }))
    {
        states.manage(state);
    }

    // A ready life with a new runtime instance id and an empty command queue.
    void start_life()
    {
        state->mark_starting(++m_attempt);
        state->mark_ready(PID, "/usr/bin/node", "gateway.js");
        auto [commands, command_rx] = runtime::make_bounded_queue<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY);
        auto [restarts, restart_rx] = runtime::make_bounded_queue<std::string>(gateway_runtime::RESTART_QUEUE_CAPACITY);
        m_commands.emplace(std::move(command_rx));
        m_restarts.emplace(std::move(restart_rx));
        state->set_command_tx(std::move(commands));
        state->set_restart_tx(std::move(restarts));
    }

    // The child was reaped: the supervisor closes the life's channels.
    void end_life()
    {
        state->close_runtime_channels();
        state->mark_exited(m_attempt, "exited");
    }

    std::string instance_id() const { return state->snapshot().runtime_instance_id.value_or(""); }

    std::future<app::testing::Reply> start(std::string command, std::string_view args)
    {
        return start_call(table, states, std::move(command), args);
    }

    // For calls that end without the Gateway answering.
    app::testing::Reply call(std::string command, std::string_view args)
    {
        auto reply = start(std::move(command), args);
        return wait_reply(reply);
    }

    // The next frame a body queued, waiting for it at most `timeout`.
    std::optional<json> next_frame(runtime::Duration timeout = 5s)
    {
        if (!m_commands)
            return std::nullopt;
        auto text = m_commands->receive_for(timeout);
        if (!text)
            return std::nullopt;
        return json::parse(*text);
    }

    bool nothing_queued()
    {
        return !m_commands || !m_commands->try_receive();
    }

    std::optional<std::string> restart_reason()
    {
        if (!m_restarts)
            return std::nullopt;
        auto reason = m_restarts->try_receive();
        return reason ? std::optional(*reason) : std::nullopt;
    }

    // What the child writes, one frame as one line.
    void feed(json const& frame) { gateway_runtime::emit_gateway_observed_frame(*state, PID, frame); }

    void answer(json const& command, json data)
    {
        feed({ { "type", "result" }, { "commandId", command.at("commandId") },
            { "payload", { { "ok", true }, { "data", std::move(data) } } } });
    }

    void answer_without_data(json const& command)
    {
        feed({ { "type", "result" }, { "commandId", command.at("commandId") }, { "payload", { { "ok", true } } } });
    }

    void refuse(json const& command, json error)
    {
        feed({ { "type", "error" }, { "commandId", command.at("commandId") }, { "error", std::move(error) } });
    }

    std::vector<PageEvent> events() const
    {
        std::lock_guard lock(m_events->mutex);
        return m_events->list;
    }

private:
    struct Events {
        std::mutex mutex;
        std::vector<PageEvent> list;
    };
    // First, so the sink the state is made with can hold it.
    std::shared_ptr<Events> m_events;

public:
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> state;
    app::ManagedStates states;
    app::CommandTable table = app::build_command_table();

private:
    std::uint32_t m_attempt = 0;
    std::optional<runtime::QueueReceiver<std::string>> m_commands;
    std::optional<runtime::QueueReceiver<std::string>> m_restarts;
};

// The counter part of a command id: "cmd_<prefix>_<ms>_<n>".
inline std::uint64_t id_counter(std::string const& command_id)
{
    return std::stoull(command_id.substr(command_id.rfind('_') + 1));
}

inline std::uint64_t last_command_id_counter()
{
    return gateway_client::NEXT_GATEWAY_COMMAND_ID.load();
}

// True when `command_id` is "cmd_<prefix>_<digits>_<digits>".
inline bool has_prefix(std::string const& command_id, std::string const& prefix)
{
    std::string const head = "cmd_" + prefix + "_";
    if (!command_id.starts_with(head))
        return false;
    auto const rest = command_id.substr(head.size());
    auto const cut = rest.find('_');
    auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return cut != std::string::npos && digits(std::string_view(rest).substr(0, cut))
        && digits(std::string_view(rest).substr(cut + 1));
}

} // namespace gateway_commands::testing
