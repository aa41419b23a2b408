// tarvik: the command-line client of the radar scene service, written
// against the library's public C interface alone.
#include "cli.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <syslog.h>

namespace {

using namespace tarvik_cli;

// Serves both the lookup and the list in print_usage(), in this order. A new command has to be
// added here to be found or listed.
const Command *const commands[] = {&channels_command, &classes_command, &stream_command,
                                   &top_command, &dump_command};

// Compares whole names, so an abbreviation such as "chan" does not match "channels". Callers must
// handle nullptr.
const Command *find_command(std::string_view name) {
    for (const Command *command : commands)
        if (command->name == name)
            return command;
    return nullptr;
}

void print_usage() {
    std::fputs("Usage: tarvik COMMAND [OPTION]...\n"
               "       tarvik help [COMMAND]\n"
               "A client of the radar scene service on the D-Bus system bus (the address in\n"
               "DBUS_SYSTEM_BUS_ADDRESS, or the machine's system bus).\n\n"
               "Commands:\n",
               stdout);
    // The name is a string_view, which need not end in a null byte; the copy gives printf() the
    // terminated string it needs.
    for (const Command *command : commands)
        std::printf("  %-9s  %s\n", std::string(command->name).c_str(), command->summary);
    std::fputs(R"help(
Run 'tarvik help COMMAND' or 'tarvik COMMAND --help' for the options of a
command; 'tarvik --version' shows the versions of the tool and the library.

The service is com.ostrel.Plenvora1; com.ostrel.Quastel1 with --transformed
or when RADAR_USE_QUASTEL is set to anything but "0". Data goes to standard
output; status lines, summaries and errors to standard error. A failure is
shown with its reason, e.g. "cannot get the channels of com.ostrel.Plenvora1:
no system bus at unix:path=/run/dbus/system_bus_socket: No such file or
directory"; the library's own log lines go to the system log.

Exit status: 0 when the run did what was asked (also Ctrl-C and a closed
output), 1 failure, 2 bad usage, 3 when a --timeout or an --idle-timeout (or
the --duration of a stream that never began) passed, 5 when a stream ended
or was lost before what was asked.
)help",
               stdout);
}

// Takes the same path as a UsageError thrown by a command, but under the plain name "tarvik",
// since no command has started yet.
int usage_error(const std::string &text) {
    return tarvik_options::report(UsageError(text), "tarvik");
}

} // namespace

int main(int argc, char **argv) {
    // A closed pipe shows as EPIPE on the write, so that a stream ends as on
    // Ctrl-C, with its recording complete and its summary written.
    std::signal(SIGPIPE, SIG_IGN);
    // The commands show each failure with the library's reason; its log
    // lines, which say the same, go to the system log alone.
    openlog("tarvik", 0, LOG_USER);
    // Empty when there is no argument, which leads to "a command is needed" further down.
    const std::string_view first = argc > 1 ? argv[1] : "";
    // A lone "help" ends here, so the "help" branch below has at least three arguments and may
    // read argv[2].
    if (first == "--help" || first == "-h" || (first == "help" && argc == 2)) {
        print_usage();
        return 0;
    }
    if (first == "--version" || first == "-V") {
        tarvik_options::print_version("tarvik", TARVIK_TOOLS_VERSION, tarvik_version());
        return 0;
    }
    if (first == "help") {
        const Command *command = find_command(argv[2]);
        if (!command)
            return usage_error("no command '" + std::string(argv[2]) + "'");
        // Checked after the name, so for two bad words the unknown command is the one reported.
        if (argc > 3)
            return usage_error("unexpected argument '" + std::string(argv[3]) + "'");
        std::fputs(command->help, stdout);
        return 0;
    }
    const Command *command = find_command(first);
    if (!command)
        return usage_error(first.empty() ? "a command is needed"
                                         : "unknown command '" + std::string(first) + "'");
    try {
        // Drops the program's name, so that the command finds its own in argv[0]: "tarvik dump
        // --json f" has argc 4 here and reaches run_dump() as 3 arguments, "dump", "--json" and
        // "f".
        return command->run(argc - 1, argv + 1);
    } catch (const UsageError &error) {
        // Comes before the general handler, so that bad usage gets its own report, with the
        // command's name in it, and its own status.
        return tarvik_options::report(error, "tarvik " + std::string(first));
    } catch (const std::exception &error) {
        print_error(error.what());
        return exit_failure;
    }
}
