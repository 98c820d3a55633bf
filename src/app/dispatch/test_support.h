/*
 * Sends one command through the dispatcher and blocks until its reply arrives or a time limit
 * passes. The three responder callbacks fulfil one shared promise and the caller waits on its
 * future, so a reply from any thread is collected the same way.
 */
#pragma once

// Calling the dispatcher from tests and waiting for the one reply.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/dispatch/dispatcher.h"

namespace app::testing {

// The application's command table, built once per test program.
inline const CommandTable& command_table()
{
    static const CommandTable TABLE = build_command_table();
    return TABLE;
}

struct Reply {
    bool handled = false;
    bool ok = false;
    nlohmann::json value;
    // The thread on which the responder was called.
    std::thread::id thread;
};

inline Reply call(const CommandTable& table, ManagedStates& states, std::string command, std::string_view args,
    std::chrono::seconds limit = std::chrono::seconds(10))
{
    // Shared because each callback holds it and a reply later than the limit must still find it
    // alive.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answered = promise->get_future();
    Responder responder {
        .ok = [promise](std::string text) {
            promise->set_value({ true, true, nlohmann::json::parse(text), std::this_thread::get_id() });
        },
        .ok_bytes = [promise](std::vector<std::uint8_t> bytes) {
            promise->set_value({ true, true, nlohmann::json(bytes), std::this_thread::get_id() });
        },
        .fail = [promise](std::string text) {
            promise->set_value({ true, false, nlohmann::json::parse(text), std::this_thread::get_id() });
        },
    };
    bool handled = dispatch(table, states, { std::move(command), read_call_payload(args) }, std::move(responder));
    if (answered.wait_for(limit) != std::future_status::ready)
        return { handled, false, "no reply within " + std::to_string(limit.count()) + " s", {} };
    Reply reply = answered.get();
    // The callbacks fill in true; dispatch's own answer replaces it.
    reply.handled = handled;
    return reply;
}

} // namespace app::testing
