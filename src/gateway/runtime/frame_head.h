#pragma once

// The members of a Gateway frame that decide where it goes. Most frames (a
// streamed reply's pieces) go to the page as the text they came in, so their
// route is read off the text while it is checked, without building the
// frame as a value; the frames a step takes in are parsed when it does.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace gateway_runtime {

// Each member counts only when it is a string and is empty otherwise; a key
// given twice keeps its last value, as in a parsed object.
struct FrameHead {
    std::string type;       // "type"
    std::string command_id; // "commandId"
    std::string name;       // "name", a control frame's
    std::string event_name; // "name" of "payload", when that is an object

    bool operator==(FrameHead const&) const = default;
};

// The head of a line that is one JSON value, checked as the bounded parse
// checks it (its depth included). Fails without a reason: the bounded
// parse then tells what is wrong.
std::expected<FrameHead, std::monostate> read_frame_head(std::string_view line);

// The quick part of read_frame_head: a head only for a line it has checked
// to the letter, nothing where the full check must decide.
std::optional<FrameHead> scan_frame_head(std::string_view line);

// The same members of a parsed frame.
FrameHead frame_head_of(nlohmann::json const& frame);

} // namespace gateway_runtime
