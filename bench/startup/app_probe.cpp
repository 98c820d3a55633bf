// The application's own start-up path (context thread, housekeeping, shell,
// bridge and start-up reporting script) with a command handler that prints
// the moment the page reports its first frame.

#include "app/startup/startup.h"

#include <cstdio>
#include <ctime>

int main(int argc, char** argv)
{
    return startup::run_application(startup::parse_options(argc, argv), [](platform::IncomingCommand command, platform::Responder responder) {
        if (command.command == "renderer_startup_diagnostic" && command.args.value("phase", "") == "react.first_frame") {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::printf("first_frame %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fflush(stdout);
        }
        if (command.command == "ping")
            responder.ok("pong");
        else if (command.command == "renderer_startup_diagnostic")
            responder.ok(nullptr);
        else
            responder.fail("Unknown command: " + command.command);
    });
}
