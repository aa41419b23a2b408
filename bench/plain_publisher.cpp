// The yardstick of the bridge's CPU time: a plain libmosquitto publisher, as
// an application would write one, of the same scene messages at the same
// pace (libmosquitto's own network thread, one publish per message, every
// acknowledgement awaited at QoS 1). Prints its own CPU time per message in
// microseconds, its peak resident size in KiB and its minor page faults per
// message.
//
//   tarvik_bench_plain_publisher PORT SIZE COUNT RATE QOS [TOPIC [5|3.1.1]]
#include <tarvik_sim/provider.hpp>

#include <mosquitto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> acknowledged{0};

void on_publish(mosquitto *, void *, int) {
    acknowledged.fetch_add(1, std::memory_order_relaxed);
}

rusage usage_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
}

double cpu_seconds() {
    const rusage usage = usage_now();
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        std::fputs(
            "usage: tarvik_bench_plain_publisher PORT SIZE COUNT RATE QOS [TOPIC [5|3.1.1]]\n",
            stderr);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const auto size = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const uint64_t count = std::strtoull(argv[3], nullptr, 10);
    const double rate = std::strtod(argv[4], nullptr);
    const int qos = std::atoi(argv[5]);
    const std::string topic = argc > 6 ? argv[6] : "bench/device/1/scene";
    const bool v5 = argc <= 7 || std::string(argv[7]) != "3.1.1";

    std::vector<std::vector<uint8_t>> messages(64);
    for (uint64_t i = 0; i < messages.size(); ++i)
        tarvik_sim::append_frame(messages[i], 3, i, size);
    mosquitto_lib_init();
    mosquitto *client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION,
                         v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_publish_callback_set(client, on_publish);
    if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        std::fputs("tarvik_bench_plain_publisher: cannot connect\n", stderr);
        return 1;
    }
    mosquitto_loop_start(client);
    const double start_cpu = cpu_seconds();
    const long start_faults = usage_now().ru_minflt;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const auto period_ns = int64_t(1e9 / rate);
    for (uint64_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> &message = messages[i % messages.size()];
        mosquitto_publish(client, nullptr, topic.c_str(), int(message.size()), message.data(), qos,
                          false);
        next.tv_nsec += period_ns;
        while (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    while (acknowledged.load(std::memory_order_relaxed) < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double used = cpu_seconds() - start_cpu;
    const long faults = usage_now().ru_minflt - start_faults;
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    std::printf("%.3f %ld %.3f\n", used / double(count) * 1e6, usage_now().ru_maxrss,
                double(faults) / double(count));
    return 0;
}
