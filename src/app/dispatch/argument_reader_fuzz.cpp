// libFuzzer target: the first byte picks a command, the rest is the page's
// argument text. Reading may reject anything but must never crash.
//
// The commands' shapes are read back from the manifest kept in the tree (which
// a test holds equal to the command table), so this target links the argument
// reader alone.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/argument_reader.h"

namespace {

using nlohmann::json;

// Owns every name the specs point into.
struct ManifestSpecs {
    // A deque, because appending at its end leaves existing elements in place. The views in the
    // specs point into these strings, and in a vector a reallocation would leave them dangling.
    std::deque<std::string> names;
    // A deque for the same reason: fields and inputs hold pointers to these records while more are
    // added.
    std::deque<app::RecordSpec> records;
    std::vector<app::CommandSpec> commands;
};

[[noreturn]] void bad_manifest(const std::string& what)
{
    std::fprintf(stderr, "argument_reader_fuzz: %s in %s\n", what.c_str(), ORVEX_COMMAND_MANIFEST);
    std::abort();
}

app::ArgType arg_type(const std::string& name)
{
    static const std::map<std::string_view, app::ArgType> TYPES = [] {
        std::map<std::string_view, app::ArgType> types;
        // Relies on the enumerators running from zero without gaps and on Records being the last.
        // A type added after it would be reported as unknown.
        for (int t = 0; t <= static_cast<int>(app::ArgType::Records); ++t)
            types.emplace(app::arg_type_name(static_cast<app::ArgType>(t)), static_cast<app::ArgType>(t));
        return types;
    }();
    auto found = TYPES.find(name);
    if (found == TYPES.end())
        bad_manifest("unknown argument type \"" + name + "\"");
    return found->second;
}

// Built on the first call and kept for the whole run, so later inputs do not pay for parsing the
// manifest.
const ManifestSpecs& manifest_specs()
{
    static const ManifestSpecs SPECS = [] {
        std::ifstream in(ORVEX_COMMAND_MANIFEST);
        // With exceptions turned off, a parse error gives a discarded value, tested below. The
        // later at() and get() calls still throw when the manifest lacks a key or holds another
        // kind of value.
        json manifest = json::parse(in, nullptr, false);
        if (manifest.is_discarded())
            bad_manifest("unreadable JSON");
        ManifestSpecs specs;
        // Stores a copy and returns a view of it, as the parsed manifest is gone once this lambda
        // returns.
        auto keep = [&](const json& text) -> std::string_view { return specs.names.emplace_back(text.get<std::string>()); };

        std::map<std::string, app::RecordSpec*, std::less<>> by_name;
        // First of two passes. All records get an address before any field is read, so a field can
        // refer to a record listed later, or to its own.
        for (const json& record : manifest.at("records")) {
            app::RecordSpec& spec = specs.records.emplace_back();
            spec.name = keep(record.at("name"));
            by_name.emplace(std::string(spec.name), &spec);
        }
        auto record_named = [&](const json& entry) -> const app::RecordSpec* {
            if (!entry.contains("record"))
                return nullptr;
            auto found = by_name.find(entry["record"].get<std::string>());
            if (found == by_name.end())
                bad_manifest("unknown record " + entry["record"].dump());
            return found->second;
        };
        for (const json& record : manifest.at("records")) {
            app::RecordSpec& spec = *by_name.at(record.at("name").get<std::string>());
            for (const json& choice : record.value("choices", json::array()))
                spec.choices.push_back(keep(choice));
            for (const json& field : record.value("fields", json::array()))
                spec.fields.push_back({ keep(field.at("key")), arg_type(field.at("type")), field.at("optional").get<bool>(),
                    record_named(field) });
            // Only the first number is used, as the least length; the argument reader takes the
            // greatest from the number of fields.
            if (record.contains("arrayLength"))
                spec.min_array_length = record["arrayLength"].at(0).get<std::size_t>();
            spec.closed = record.value("closed", false);
        }

        // Only the page arguments: the fuzzer has no way to provide a state.
        for (const json& command : manifest.at("commands")) {
            app::CommandSpec spec { keep(command.at("name")), app::CommandKind::Sync, keep(command.at("owner")), {}, {} };
            for (const json& arg : command.at("args")) {
                app::InputSpec input;
                input.name = keep(arg.at("key"));
                input.type = arg_type(arg.at("type"));
                input.optional = arg.at("optional").get<bool>();
                input.record = record_named(arg);
                spec.inputs.push_back(input);
            }
            specs.commands.push_back(std::move(spec));
        }
        // The fuzz entry point divides by the number of commands, so an empty list has to stop
        // here.
        if (specs.commands.empty())
            bad_manifest("no commands");
        return specs;
    }();
    return SPECS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<app::CommandSpec>& commands = manifest_specs().commands;
    if (size == 0)
        return 0;
    // The remainder makes every first byte valid: with 3 commands, byte 7 picks index 1. An input
    // of one byte leaves an empty argument text.
    const app::CommandSpec& spec = commands[data[0] % commands.size()];
    app::CallPayload payload = app::read_call_payload(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    app::ManagedStates states;
    auto call = app::read_command_inputs(spec, payload, states);
    // Rejections can quote parts of the page's text, so turning them into a reply is exercised as
    // well.
    if (!call)
        (void)app::reply_text(nlohmann::json(call.error()));
    return 0;
}
