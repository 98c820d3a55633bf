// Orvex Desktop's process entry. Until the command dispatcher is wired in,
// the page's commands get a stand-in that answers "ping".

#include "app/startup/startup.h"

int main(int argc, char** argv)
{
    auto options = startup::parse_options(argc, argv);
    return startup::run_application(options, [](platform::IncomingCommand command, platform::Responder responder) {
        if (command.command == "ping")
            responder.ok("pong");
        else
            responder.fail("Unknown command: " + command.command);
    });
}
