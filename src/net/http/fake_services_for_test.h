#pragma once

// Starts tools/fake-services for a test and reads its ready line. The fake
// ends when this handle goes (its stdin closes).

#include "net/http/http.h"
#include "runtime/child_process.h"
#include "runtime/line_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace net_http::testing {

class FakeServices {
public:
    // `record` is the FAKE_RECORD file; empty for none. Fails the test (as a
    // null ready value) when the fake cannot start.
    explicit FakeServices(std::string record = {}, bool tls = true)
        : m_record(std::move(record))
    {
        std::vector<std::pair<std::string, std::string>> env { { "FAKE_RECORD", m_record } };
        if (!tls)
            env.emplace_back("FAKE_NO_TLS", "1");
        runtime::Command command {
            .argv = { "node", ORVEX_FAKE_SERVICES },
            .environment = runtime::environment_with(env),
            .stdin_mode = runtime::Stdio::Pipe,
            .stdout_mode = runtime::Stdio::Pipe,
        };
        auto child = runtime::Child::spawn(command);
        if (!child)
            return;
        m_child.emplace(std::move(*child));
        auto reader = runtime::LineReader::create(std::move(*m_child->take_stdout()), 1 << 16);
        if (!reader)
            return;
        if (auto line = reader->read_line_for(std::chrono::seconds(20)); line && *line)
            ready = nlohmann::json::parse(**line, nullptr, false);
    }

    std::string url(std::string const& listener, std::string const& path = "") const
    {
        return ready.value(listener, std::string()) + path;
    }

    // Adds routes through the control port; true when the fake took them.
    bool add_routes(nlohmann::json routes) const { return control("/routes", { { "routes", std::move(routes) } }); }
    bool reset() const { return control("/reset", nlohmann::json::object()); }

    // TCP connections the listener has accepted so far.
    int connections(std::string const& listener) const { return stat_count("connections", listener); }

    // Connections the client gave up on while an answer was still pending.
    int dropped(std::string const& listener) const { return stat_count("dropped", listener); }

    int stat_count(std::string const& group, std::string const& listener) const
    {
        static auto client = make_client({});
        auto response = send(**client, Request { .url = url("control", "/stats") });
        if (!response)
            return -1;
        auto body = response->read_body();
        auto stats = nlohmann::json::parse(body.value_or(""), nullptr, false);
        return stats.is_object() && stats.contains(group) ? stats[group].value(listener, -1) : -1;
    }

    bool control(std::string const& path, nlohmann::json const& body) const
    {
        static auto client = make_client({});
        auto response = send(**client, Request { .method = "POST", .url = url("control", path), .body = body.dump() });
        return response && response->status() == 200;
    }

    // Every request the fake has recorded so far.
    std::vector<nlohmann::json> records() const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream in(m_record);
        for (std::string line; std::getline(in, line);)
            lines.push_back(nlohmann::json::parse(line, nullptr, false));
        return lines;
    }

    nlohmann::json ready;

private:
    std::string m_record;
    std::optional<runtime::Child> m_child;
};

} // namespace net_http::testing
