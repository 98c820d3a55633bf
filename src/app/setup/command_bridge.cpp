#include "app/setup/command_bridge.h"

#include "app/dispatch/dispatcher.h"

namespace setup {

platform::CommandHandler command_handler(app::CommandTable const& table, app::ManagedStates& states)
{
    return [&table, &states](platform::IncomingCommand command, platform::Responder responder) {
        // The page's bridge sends what JSON.stringify made, so no key repeats
        // and writing the arguments out again loses nothing; no arguments at
        // all, as most calls have, need no reading.
        bool const none = command.args.is_object() && command.args.empty();
        app::IncomingCommand call{
            .command = std::move(command.command),
            .payload = none ? app::CallPayload(app::PageArguments {})
                            : app::read_call_payload(command.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
            .window_label = std::move(command.window_label),
            .origin = std::move(command.origin),
        };
        app::dispatch(table, states, std::move(call),
            app::Responder{
                .ok = [responder](std::string json) { responder.ok_serialized(std::move(json)); },
                .ok_bytes = [responder](std::vector<std::uint8_t> bytes) { responder.ok_bytes(std::move(bytes)); },
                .fail = [responder](std::string json) { responder.fail_serialized(std::move(json)); },
            });
    };
}

} // namespace setup
