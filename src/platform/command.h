#pragma once

// The seam between the shell and the program's own page commands. The shell
// hands every accepted command to one handler with a responder; the handler
// answers once, now or later, from any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct IncomingCommand {
    std::string command;
    nlohmann::json args;
    std::string window_label;
    std::string origin;
    bool is_top_frame = false;
};

// Where one answer goes. One of the three is called, exactly once.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void send(bool ok, nlohmann::json value) = 0;
    // JSON text that keeps its key order on the way to the page; by default
    // parsed and sent as a value.
    virtual void send_serialized(bool ok, std::string json_text);
    // A binary answer; by default an array of byte values.
    virtual void send_bytes(std::vector<std::uint8_t> bytes);
};

// Answers one call. Copies share the call: the first ok/fail wins and later
// ones are dropped; when the last copy goes without an answer the call fails
// with "the command ended without a reply", so every call is answered once.
class Responder {
public:
    explicit Responder(std::shared_ptr<ReplySink> sink);

    void ok(nlohmann::json value) const;
    // A text or a JSON value; the page's promise rejects with it.
    void fail(nlohmann::json error) const;
    // The same with the value already serialised as JSON text.
    void ok_serialized(std::string json_text) const;
    void fail_serialized(std::string json_text) const;
    // The page receives an ArrayBuffer.
    void ok_bytes(std::vector<std::uint8_t> bytes) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

using CommandHandler = std::function<void(IncomingCommand, Responder)>;

} // namespace platform
