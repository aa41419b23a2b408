// A C++ client in pull mode: every event of the subscription (connects,
// messages, losses, failed attempts and the end) comes through the queue,
// in order, to this thread alone, so no code of the client runs on the
// library's thread and nothing needs a lock. It prints the connects and
// losses as they come and the count once a second until Ctrl-C (or the
// given number of seconds). The signal handler cancels the handle, which is
// safe there and ends the wait at once; the stop then waits at most 2 s for
// a service that does not answer the release.
//   cpp_pull_client [CHANNEL [DATA_FORMAT [SECONDS]]]
#include <tarvik.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <syslog.h>

namespace {

// Runs on the main thread, the one thread that does not block the signals
// (the library's threads do), so the handle cannot go while it runs.
std::atomic<tarvik_t *> cancelled_on_signal = nullptr;

void on_signal(int) {
    tarvik_cancel(cancelled_on_signal.load());
}

// Before the Client goes, the handler forgets its handle.
struct ForgetOnExit {
    ~ForgetOnExit() { cancelled_on_signal = nullptr; }
};

// Returns false once the subscription has ended for good.
bool take(tarvik::Event &event, unsigned long &messages, unsigned long &bytes) {
    switch (event.kind()) {
    case tarvik::EventKind::message:
        ++messages;
        bytes += event.message().size();
        break;
    case tarvik::EventKind::connected:
        std::fputs("connected\n", stderr);
        break;
    case tarvik::EventKind::lost:
        std::fprintf(stderr, "stream lost: %s\n", event.reason().c_str());
        break;
    case tarvik::EventKind::failed:
        std::fprintf(stderr, "attempt failed (%d): %s\n", event.code(), event.reason().c_str());
        break;
    case tarvik::EventKind::stopped:
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    using namespace std::chrono;
    const int32_t channel = argc > 1 ? std::atoi(argv[1]) : tarvik::Client::any_channel;
    const int32_t data_format = argc > 2 ? std::atoi(argv[2]) : 3;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 0;
    openlog("cpp_pull_client", LOG_PERROR, LOG_USER);

    try {
        tarvik::Client client(channel, data_format);
        client.set_reconnect(true).set_queue(256, tarvik::Overflow::block).set_release_timeout(2s);
        const ForgetOnExit forget;
        cancelled_on_signal = client.native();
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        client.subscribe();
        unsigned long messages = 0;
        unsigned long bytes = 0;
        const auto start = steady_clock::now();
        auto next_report = start + 1s;
        bool running = true;
        while (running && (seconds == 0 || steady_clock::now() - start < seconds * 1s)) {
            if (std::optional<tarvik::Event> event = client.receive_event(200ms))
                running = take(*event, messages, bytes);
            if (steady_clock::now() >= next_report) {
                std::printf("%lu messages, %lu bytes\n", messages, bytes);
                std::fflush(stdout);
                next_report += 1s;
            }
        }
    } catch (const tarvik::Error &error) {
        // A cancel on Ctrl-C ends the wait with "cancelled": the way out.
        if (error.reason() != "cancelled") {
            std::fprintf(stderr, "cpp_pull_client: %s\n", error.what());
            return 1;
        }
    }
    return 0;
}
