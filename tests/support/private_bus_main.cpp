// A private bus for a test that is no C++ program (the browser test): starts
// a harness::PrivateBus, prints its address on a line of its own, and keeps
// it until its standard input ends (the test that started it is done or
// died) or SIGINT or SIGTERM come; then stops the daemon and removes its
// folder.
#include "harness.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <poll.h>
#include <unistd.h>

#include <tarvik_posix/stop_signals.hpp>

int main() {
    try {
        const tarvik_posix::StopSignals stop;
        harness::PrivateBus bus;
        std::printf("%s\n", bus.address().c_str());
        std::fflush(stdout);
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("private-bus: poll");
                return 1;
            }
            if (watched[1].revents)
                return 0;
            if (watched[0].revents) {
                char chunk[256];
                const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
                if (got == 0 || (got < 0 && errno != EINTR))
                    return 0;
            }
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "private-bus: %s\n", error.what());
        return 1;
    }
}
