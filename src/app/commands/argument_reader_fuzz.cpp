// libFuzzer target: the first byte picks a command, the rest is the page's
// argument text. Reading may reject anything but must never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/commands/argument_reader.h"
#include "app/commands/dispatcher.h"

namespace {

// Every command with only its page arguments, so that no input stops at a
// managed state the fuzzer has no way to provide.
std::vector<app::CommandSpec> page_argument_specs()
{
    const app::CommandTable table = app::build_command_table();
    std::vector<app::CommandSpec> specs;
    for (const app::CommandSpec& spec : table.commands()) {
        app::CommandSpec copy { spec.name, spec.kind, spec.owner, {}, {} };
        for (const app::InputSpec& input : spec.inputs) {
            if (input.source == app::InputSource::Page)
                copy.inputs.push_back(input);
        }
        specs.push_back(std::move(copy));
    }
    return specs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::vector<app::CommandSpec> SPECS = page_argument_specs();
    if (size == 0)
        return 0;
    const app::CommandSpec& spec = SPECS[data[0] % SPECS.size()];
    app::CallPayload payload = app::read_call_payload(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    app::ManagedStates states;
    auto call = app::read_command_inputs(spec, payload, states);
    if (!call)
        (void)app::reply_text(nlohmann::json(call.error()));
    return 0;
}
