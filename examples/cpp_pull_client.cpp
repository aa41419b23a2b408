// A C++ client in pull mode: takes the messages on its own thread, in
// batches, and prints the count and the stream's counters once a second
// until Ctrl-C (or the given number of seconds). No code of the client runs
// on the library's thread.
//   cpp_pull_client [CHANNEL [DATA_FORMAT [SECONDS]]]
#include <tarvik.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <syslog.h>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

} // namespace

int main(int argc, char **argv) {
    using namespace std::chrono;
    const int32_t channel = argc > 1 ? std::atoi(argv[1]) : tarvik::Client::any_channel;
    const int32_t data_format = argc > 2 ? std::atoi(argv[2]) : 3;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 0;
    openlog("cpp_pull_client", LOG_PERROR, LOG_USER);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    try {
        tarvik::Client client(channel, data_format);
        client.set_reconnect(true).set_queue(256, tarvik::Overflow::block);
        client.subscribe();
        std::vector<tarvik::Message> batch;
        unsigned long bytes = 0;
        const auto start = steady_clock::now();
        auto next_report = start + 1s;
        while (!stop_requested && (seconds == 0 || steady_clock::now() - start < seconds * 1s)) {
            batch.clear();
            client.receive_batch(batch, 64, 200ms);
            for (const tarvik::Message &message : batch)
                bytes += message.size();
            if (steady_clock::now() >= next_report) {
                const tarvik::Statistics counters = client.statistics();
                std::printf("%llu messages, %lu bytes taken, %llu connects, %llu losses\n",
                            static_cast<unsigned long long>(counters.messages), bytes,
                            static_cast<unsigned long long>(counters.connects),
                            static_cast<unsigned long long>(counters.losses));
                std::fflush(stdout);
                next_report += 1s;
            }
        }
    } catch (const tarvik::Error &error) {
        std::fprintf(stderr, "cpp_pull_client: %s\n", error.what());
        return 1;
    }
    return 0;
}
