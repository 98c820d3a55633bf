#pragma once

// The shape of one page command: its name, kind and ordered inputs. Inputs are
// read in their listed order and the first that fails rejects the call.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "app/dispatch/command_result.h"
#include "app/dispatch/managed_states.h"

namespace app {

class CommandCall;

enum class CommandKind { Sync, Async };

// Where a synchronous body runs. One that may wait on someone else (the
// keyring and its prompts, a dialog, the network) runs on a worker and
// answers when done, so the window keeps drawing and answering meanwhile.
// `Relay` is for asynchronous bodies that only queue one Gateway frame and
// answer: they run on the caller, and only a frame that would wait for room
// on the queue goes to a worker, which queues it and then answers.
enum class BodyThread { Caller, Worker, Relay };

// Page argument types. `Number` (any JSON number, read as a double) occurs
// only as a record field.
enum class ArgType {
    Text,
    Boolean,
    U32,
    U64,
    I64,
    Number,
    Json,
    JsonObject,
    Texts,
    JsonValues,
    Bytes,
    TextPairs,
    TextMap,
    Record,
    Records,
};

// A type's name in commands.json: "text", "u32", "record", and so on.
std::string_view arg_type_name(ArgType type);

struct RecordSpec;

struct RecordField {
    std::string_view key;
    ArgType type;
    bool optional = false;
    const RecordSpec* record = nullptr; // for Record and Records fields
};

// A named record: an object with these keys, or an array of the field values
// in this order. A record with `choices` is instead one of those exact texts.
struct RecordSpec {
    std::string_view name;
    std::vector<RecordField> fields;
    // Fewest elements of the array form; 0 means every field.
    std::size_t min_array_length = 0;
    // Keys other than the fields are refused rather than ignored.
    bool closed = false;
    std::vector<std::string_view> choices;
};

enum class InputSource { Page, State, App };

struct InputSpec {
    InputSource source = InputSource::Page;
    // The page key, or the parameter name a state or the handle is declared as.
    std::string_view name;
    ArgType type = ArgType::Json;
    bool optional = false;
    const RecordSpec* record = nullptr;
    StateKey state;

    InputSpec opt() const
    {
        InputSpec copy = *this;
        copy.optional = true;
        return copy;
    }
};

using CommandBody = std::function<CommandResult(CommandCall&)>;

// Called once with the call's result, from any thread.
using LaterAnswer = std::function<void(CommandResult)>;
// An asynchronous body that starts its work on the caller and answers when
// the work ends, on the thread that ends it (the one that receives a
// Gateway reply, say), so no thread waits for it meanwhile.
using LaterBody = std::function<void(CommandCall&, LaterAnswer)>;

struct CommandSpec {
    std::string_view name;
    CommandKind kind = CommandKind::Sync;
    // The subsystem whose table file declares the command.
    std::string_view owner;
    std::vector<InputSpec> inputs;
    // Empty until the owning subsystem provides the body.
    CommandBody body;
    BodyThread thread = BodyThread::Caller;
    // Set instead of `body` for a body that answers later.
    LaterBody later;
};

// Input builders for the table files: `arg::text("sessionId").opt()`.
namespace arg {

inline InputSpec page(std::string_view key, ArgType type) { return { InputSource::Page, key, type }; }
inline InputSpec text(std::string_view key) { return page(key, ArgType::Text); }
inline InputSpec boolean(std::string_view key) { return page(key, ArgType::Boolean); }
inline InputSpec u32(std::string_view key) { return page(key, ArgType::U32); }
inline InputSpec u64(std::string_view key) { return page(key, ArgType::U64); }
inline InputSpec i64(std::string_view key) { return page(key, ArgType::I64); }
inline InputSpec json(std::string_view key) { return page(key, ArgType::Json); }
inline InputSpec json_object(std::string_view key) { return page(key, ArgType::JsonObject); }
inline InputSpec texts(std::string_view key) { return page(key, ArgType::Texts); }
inline InputSpec json_values(std::string_view key) { return page(key, ArgType::JsonValues); }
inline InputSpec bytes(std::string_view key) { return page(key, ArgType::Bytes); }
inline InputSpec text_pairs(std::string_view key) { return page(key, ArgType::TextPairs); }
inline InputSpec text_map(std::string_view key) { return page(key, ArgType::TextMap); }

inline InputSpec record(std::string_view key, const RecordSpec& spec)
{
    InputSpec input = page(key, ArgType::Record);
    input.record = &spec;
    return input;
}

inline InputSpec record_list(std::string_view key, const RecordSpec& spec)
{
    InputSpec input = page(key, ArgType::Records);
    input.record = &spec;
    return input;
}

inline InputSpec state(StateKey key, std::string_view param)
{
    InputSpec input { InputSource::State, param };
    input.state = key;
    return input;
}

inline InputSpec app_handle() { return { InputSource::App, "app" }; }

} // namespace arg
} // namespace app
