#pragma once

// What the page's bridge posts and what it gets back: one JSON text per call,
// and one reply envelope for success and failure alike.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace platform {

enum class MessageKind { Command, Platform };

struct PageMessage {
    MessageKind kind = MessageKind::Command;
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    // The per-process key only the shell's own bridge knows.
    std::string key;
    // As the page reports them; the shell checks them against the web view.
    std::string origin;
    bool is_top_frame = false;
};

// {"kind":"command"|"platform","name":…,"args":{…},"key":…,"origin":…,"top":…};
// a missing "args" is an empty object. The error names the bad field.
std::expected<PageMessage, std::string> decode_page_message(std::string_view text);

// {"ok":true,"value":…} or {"ok":false,"error":…}.
nlohmann::json reply_envelope(bool ok, nlohmann::json value);

} // namespace platform
