/*
 * Stands in for the network, the sleeps, the log and the environment in tests. A test fills in
 * ScriptedUpdate, passes the result of seam() to the code under test and then reads what was
 * recorded. The callbacks hold a pointer to the ScriptedUpdate, so it must outlive the seam and
 * stay at the same address while the seam is used.
 */
#pragma once

// A scripted seam for the update tests: answers given in order (the last one
// repeats), every request, sleep, log entry and standard-error line kept,
// the environment a map and the wall clock fixed.

#include "updates/update_state.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace updates::testing {

// The status and body count only when neither error is set; transport_error is looked at first and
// hides the other fields.
struct ScriptedAnswer {
    std::uint16_t status = 200;
    std::string body;
    // Set: the request fails before any response, with this text.
    std::optional<std::string> transport_error;
    // Set: the head arrives but the body fails, with this text.
    std::optional<std::string> body_error;
};

struct ScriptedUpdate {
    // Per URL prefix; the first prefix that matches the request's URL answers.
    std::vector<std::pair<std::string, std::vector<ScriptedAnswer>>> answers;
    // Names missing here read as not set; the process's own environment is not consulted.
    std::map<std::string, std::string> env;
    std::chrono::system_clock::time_point now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(8);
    std::optional<std::string> client_failure;

    std::vector<net_http::Request> requests;
    // Time-out and gzip flag of each build_client call, failed ones included.
    std::vector<std::pair<std::uint64_t, bool>> clients;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::pair<logging::NativeLevel, std::string>> logs;
    std::vector<std::string> printed;

    // How many requests each prefix has answered so far, by prefix.
    std::map<std::string, std::size_t> next;

    // Order matters: a short prefix scripted first also takes the requests meant for a longer one
    // scripted after it. The list needs at least one answer.
    void script(std::string prefix, std::vector<ScriptedAnswer> list) { answers.emplace_back(std::move(prefix), std::move(list)); }

    // The texts logged at error level, in the order they were logged.
    std::vector<std::string> error_logs() const
    {
        std::vector<std::string> out;
        for (auto const& [level, text] : logs) {
            if (level == logging::NativeLevel::Error)
                out.push_back(text);
        }
        return out;
    }

    UpdateSeam seam()
    {
        // now_steady is the one callback that reads a real clock, so elapsed time is not scripted.
        // The scripted sleep returns at once and moves neither clock.
        return UpdateSeam {
            .build_client = [this](std::uint64_t timeout, bool gzip)
                -> std::expected<std::shared_ptr<net_http::Client const>, std::string> {
                clients.emplace_back(timeout, gzip);
                if (client_failure)
                    return std::unexpected("create update http client failed: " + *client_failure);
                return std::make_shared<net_http::Client const>();
            },
            .send = [this](net_http::Client const&, net_http::Request request)
                -> std::expected<net_http::Response, net_http::TransportError> {
                requests.push_back(request);
                for (auto& [prefix, list] : answers) {
                    if (!request.url.starts_with(prefix))
                        continue;
                    std::size_t& at = next[prefix];
                    // With two answers, successive requests get index 0, 1, 1 and so on.
                    ScriptedAnswer const& answer = list[std::min(at, list.size() - 1)];
                    ++at;
                    if (answer.transport_error)
                        return std::unexpected(net_http::TransportError { .message = *answer.transport_error, .connect = true });
                    std::expected<std::string, net_http::TransportError> body = answer.body;
                    // The response still carries the scripted status; only its body becomes an
                    // error.
                    if (answer.body_error)
                        body = std::unexpected(net_http::TransportError { .message = *answer.body_error, .body = true });
                    return net_http::Response::for_test(answer.status, {}, std::move(body));
                }
                // A URL that matches no prefix fails like a network error, with the URL in the
                // message, so the test shows which request was not expected.
                return std::unexpected(net_http::TransportError { .message = "no scripted answer for " + request.url });
            },
            .sleep = [this](std::chrono::milliseconds delay) { sleeps.push_back(delay); },
            .now_utc = [this] { return now; },
            .now_steady = [] { return runtime::Clock::now(); },
            .env = [this](char const* name) -> std::optional<std::string> {
                auto found = env.find(name);
                if (found == env.end())
                    return std::nullopt;
                return found->second;
            },
            .log = [this](logging::NativeLevel level, std::string_view message) { logs.emplace_back(level, std::string(message)); },
            .print_line = [this](std::string_view line) { printed.emplace_back(line); },
        };
    }
};

} // namespace updates::testing
