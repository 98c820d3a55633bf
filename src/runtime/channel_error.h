#pragma once

// Why a send or a receive on a queue, one-shot or watch gave no result.

#include <string_view>

namespace runtime {

enum class SendError {
    Full,     // try_send: no room right now
    TimedOut, // no room came within the time-out
    Closed,   // nobody receives any more
};

enum class ReceiveError {
    Empty,    // try_receive: nothing there right now
    TimedOut, // nothing came within the time-out
    Closed,   // nothing more will come
};

constexpr std::string_view error_text(SendError error)
{
    switch (error) {
    case SendError::Full:
        return "channel full";
    case SendError::TimedOut:
        return "timed out";
    case SendError::Closed:
        break;
    }
    return "channel closed";
}

constexpr std::string_view error_text(ReceiveError error)
{
    switch (error) {
    case ReceiveError::Empty:
        return "channel empty";
    case ReceiveError::TimedOut:
        return "timed out";
    case ReceiveError::Closed:
        break;
    }
    return "channel closed";
}

} // namespace runtime
