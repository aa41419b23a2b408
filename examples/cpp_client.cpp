// A C++ client with lambdas: subscribes to one channel and counts messages
// once a second until Ctrl-C (or the given number of seconds). The Client
// owns the handle, so every way out of main, an exception included, ends the
// subscription before the handle goes.
//   cpp_client [CHANNEL [DATA_FORMAT [SECONDS]]]
#include <tarvik.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <syslog.h>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

} // namespace

int main(int argc, char **argv) {
    const int32_t channel = argc > 1 ? std::atoi(argv[1]) : tarvik::Client::any_channel;
    const int32_t data_format = argc > 2 ? std::atoi(argv[2]) : 3;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 0;
    openlog("cpp_client", LOG_PERROR, LOG_USER); // library errors on stderr too
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    try {
        std::atomic<unsigned long> messages = 0;
        tarvik::Client client(channel, data_format);
        client.set_reconnect(true)
            .on_message([&](tarvik::Message) { messages.fetch_add(1, std::memory_order_relaxed); })
            .on_connect([] { std::fputs("connected\n", stderr); })
            .on_loss([] { std::fputs("stream lost\n", stderr); })
            .on_failure([](int code, std::string_view reason) {
                std::fprintf(stderr, "failure %d: %.*s\n", code, int(reason.size()), reason.data());
            });
        client.subscribe();
        unsigned long last = 0;
        for (int elapsed = 0; !stop_requested && (seconds == 0 || elapsed < seconds); ++elapsed) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const unsigned long now = messages.load(std::memory_order_relaxed);
            std::printf("%lu messages, %lu/s\n", now, now - last);
            std::fflush(stdout);
            last = now;
        }
    } catch (const tarvik::Error &error) {
        std::fprintf(stderr, "cpp_client: %s\n", error.what());
        return 1;
    }
    return 0;
}
