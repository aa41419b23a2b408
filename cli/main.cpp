// tarvik: the command-line client of the radar scene service, written
// against the library's public C interface alone.
#include "cli.hpp"

#include <cstdio>
#include <exception>
#include <string_view>
#include <syslog.h>

namespace {

constexpr const char *usage_text = R"help(Usage: tarvik COMMAND [OPTION]...
A client of the radar scene service on the D-Bus system bus (the address in
DBUS_SYSTEM_BUS_ADDRESS, or the machine's system bus).

Commands:
  channels   list the service's channels
  classes    show the classification table of a channel
  stream     subscribe to a channel; count, dump or record its messages

Run 'tarvik COMMAND --help' for the options of a command.

The service is com.ostrel.Plenvora1; com.ostrel.Quastel1 with --transformed
or when RADAR_USE_QUASTEL is set to anything but "0". A failure is shown with
the library's result in words, e.g. "invalid channel (-5)"; the library's own
log messages appear on standard error too.

Exit status: 0 success, 1 failure, 2 bad usage.
)help";

} // namespace

int main(int argc, char **argv) {
    using namespace tarvik_cli;
    // The library logs only to syslog; LOG_PERROR puts its lines on stderr.
    openlog("tarvik", LOG_PERROR, LOG_USER);
    const std::string_view command = argc > 1 ? argv[1] : "";
    int (*run)(int, char **) = nullptr;
    if (command == "channels")
        run = run_channels;
    else if (command == "classes")
        run = run_classes;
    else if (command == "stream")
        run = run_stream;
    else if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (!run) {
        std::fprintf(stderr, "tarvik: %s\nTry 'tarvik --help'.\n",
                     command.empty() ? "a command is needed"
                                     : ("unknown command '" + std::string(command) + "'").c_str());
        return exit_usage;
    }
    try {
        return run(argc - 1, argv + 1);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "tarvik %s: %s\nTry 'tarvik %s --help'.\n", argv[1], error.what(),
                     argv[1]);
        return exit_usage;
    } catch (const std::exception &error) {
        print_error(error.what());
        return exit_failure;
    }
}
