// Scene messages from the simulated provider through tarvik-bridge and a
// mosquitto broker to a subscriber, against a plain libmosquitto publisher
// loop of the same messages to the same kind of broker, in the same run. Both
// publish at QoS 1, as the bridge does by default; the subscriber takes QoS
// 1 as well. The time runs from the first message's arrival at the
// subscriber to the last one's; the bridge's CPU time comes from its
// /proc/PID/stat once every message has arrived.
#include "bench_support.hpp"
#include "private_bus.hpp"

#include "tarvik_mqtt/connection.hpp"

#include <tarvik_sim/provider.hpp>

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

bool accepts(uint16_t port) {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(probe);
    return ok;
}

// A mosquitto of the benchmark's own on a free loopback port.
class Broker {
  public:
    Broker() {
        char folder[] = "/tmp/tarvik-bench-broker-XXXXXX";
        if (!mkdtemp(folder))
            throw std::runtime_error("mkdtemp failed");
        folder_ = folder;
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
        getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        close(probe);
        std::ofstream(folder_ + "/mosquitto.conf")
            << "user " << getpwuid(getuid())->pw_name << "\nlistener " << port_
            << " 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
            << "max_inflight_messages 0\nlog_type error\n";
        pid_ = spawn({TARVIK_MOSQUITTO_PATH, "-c", folder_ + "/mosquitto.conf"});
        const auto deadline = clock_type::now() + 10s;
        while (!accepts(port_)) {
            if (clock_type::now() > deadline)
                throw std::runtime_error("mosquitto did not start");
            std::this_thread::sleep_for(10ms);
        }
    }
    ~Broker() {
        stop(pid_);
        std::filesystem::remove_all(folder_);
    }
    uint16_t port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  private:
    std::string folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Counts what arrives on the scene topic.
class Subscriber {
  public:
    explicit Subscriber(const Broker &broker) {
        tarvik_mqtt::Settings settings;
        settings.broker = tarvik_mqtt::parse_broker_url(broker.url());
        settings.client_id = "bench-subscriber";
        tarvik_mqtt::Handlers handlers;
        handlers.message = [this](const std::string &, const uint8_t *, std::size_t size,
                                  const tarvik_mqtt::Properties &) {
            std::lock_guard lock(mutex_);
            const auto now = clock_type::now();
            if (count_ == 0)
                first_ = now;
            last_ = now;
            ++count_;
            bytes_ += size;
            changed_.notify_all();
        };
        connection_ = std::make_unique<tarvik_mqtt::Connection>(settings, handlers);
        connection_->subscribe("bench/+/+/scene", 1);
        connection_->start();
        const auto deadline = clock_type::now() + 10s;
        while (!connection_->connected() && clock_type::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
    }
    // Seconds from the first arrival to the last, once `count` arrived.
    double wait(uint64_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 120s, [&] { return count_ >= count; }))
            throw std::runtime_error("only " + std::to_string(count_) + " of " +
                                     std::to_string(count) + " messages arrived");
        return std::chrono::duration<double>(last_ - first_).count();
    }
    uint64_t bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t count_ = 0;
    uint64_t bytes_ = 0;
    clock_type::time_point first_, last_;
    std::unique_ptr<tarvik_mqtt::Connection> connection_;
};

double cpu_seconds(pid_t pid) {
    return bench::cpu_seconds("/proc/" + std::to_string(pid) + "/stat").value_or(0);
}

uint64_t message_count(uint32_t size) {
    return size <= 4096 ? 50'000 : 4'000;
}

void report(benchmark::State &state, uint64_t count, uint64_t bytes, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = double(count) / seconds;
    state.counters["MB_per_s"] = double(bytes) / seconds / 1e6;
}

// As fast as the provider writes: the whole run fits in the bridge's queue,
// so that a broker slower than the provider holds messages back, never drops.
void through_bridge(benchmark::State &state) {
    const auto size = uint32_t(state.range(0));
    const uint64_t count = message_count(size);
    for (auto _ : state) {
        harness::PrivateBus bus;
        Broker broker;
        Subscriber subscriber(broker);
        tarvik_sim::Config config;
        config.stream.message_size = size;
        config.stream.frame_limit = int64_t(count);
        config.stream.end = tarvik_sim::StreamEnd::keep_open;
        tarvik_sim::Provider provider(config);
        const pid_t bridge =
            spawn({TARVIK_BRIDGE_PATH, "--broker", broker.url(), "--device-id", "device",
                   "--topic-prefix", "bench", "--channel", "1", "--queue", std::to_string(count),
                   "--queue-bytes", std::to_string(count * size)});
        const double seconds = subscriber.wait(count);
        const double cpu = cpu_seconds(bridge);
        stop(bridge);
        report(state, count, subscriber.bytes(), seconds);
        state.counters["bridge_cpu_us_per_msg"] = cpu / double(count) * 1e6;
    }
}

void plain_publisher(benchmark::State &state) {
    const auto size = uint32_t(state.range(0));
    const uint64_t count = message_count(size);
    std::vector<std::vector<uint8_t>> messages(256);
    for (uint64_t i = 0; i < messages.size(); ++i)
        tarvik_sim::append_frame(messages[i], 3, i, size);
    for (auto _ : state) {
        Broker broker;
        Subscriber subscriber(broker);
        mosquitto_lib_init();
        mosquitto *client = mosquitto_new("bench-plain", true, nullptr);
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        if (mosquitto_connect(client, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the plain publisher cannot connect");
        mosquitto_loop_start(client);
        for (uint64_t i = 0; i < count; ++i) {
            const std::vector<uint8_t> &message = messages[i % messages.size()];
            mosquitto_publish(client, nullptr, "bench/device/1/scene", int(message.size()),
                              message.data(), 1, false);
        }
        const double seconds = subscriber.wait(count);
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
        report(state, count, subscriber.bytes(), seconds);
    }
}

// The pace of the CPU comparison: about 5 s of messages at each size.
uint64_t paced_rate(uint32_t size) {
    return size <= 4096 ? 4'000 : 1'000;
}

// The bridge's CPU time per message at a steady pace, from the first
// message's arrival at the subscriber to the last one's.
void bridge_cpu(benchmark::State &state) {
    const auto size = uint32_t(state.range(0));
    const auto qos = int(state.range(1));
    const uint64_t rate = paced_rate(size);
    const uint64_t count = rate * 5;
    for (auto _ : state) {
        harness::PrivateBus bus;
        Broker broker;
        Subscriber subscriber(broker);
        tarvik_sim::Config config;
        config.stream.message_size = size;
        config.stream.frame_limit = int64_t(count);
        config.stream.frames_per_second = double(rate);
        config.stream.end = tarvik_sim::StreamEnd::keep_open;
        tarvik_sim::Provider provider(config);
        const pid_t bridge =
            spawn({TARVIK_BRIDGE_PATH, "--broker", broker.url(), "--device-id", "device",
                   "--topic-prefix", "bench", "--channel", "1", "--qos", std::to_string(qos)});
        subscriber.wait(1);
        const double cpu_at_first = cpu_seconds(bridge);
        const double seconds = subscriber.wait(count);
        const double cpu = cpu_seconds(bridge) - cpu_at_first;
        stop(bridge);
        report(state, count, subscriber.bytes(), seconds);
        state.counters["cpu_us_per_msg"] = cpu / double(count - 1) * 1e6;
    }
}

// The plain libmosquitto publisher of the same messages at the same pace, as
// a process of its own that reports its CPU time per message.
void plain_cpu(benchmark::State &state) {
    const auto size = uint32_t(state.range(0));
    const auto qos = int(state.range(1));
    const uint64_t rate = paced_rate(size);
    const uint64_t count = rate * 5;
    for (auto _ : state) {
        Broker broker;
        Subscriber subscriber(broker);
        char output[] = "/tmp/tarvik-bench-plain-XXXXXX";
        const int file = mkstemp(output);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, file, STDOUT_FILENO);
        std::string port = std::to_string(broker.port());
        std::string size_text = std::to_string(size);
        std::string count_text = std::to_string(count);
        std::string rate_text = std::to_string(rate);
        std::string qos_text = std::to_string(qos);
        char *argv[] = {const_cast<char *>(TARVIK_PLAIN_PUBLISHER_PATH),
                        port.data(),
                        size_text.data(),
                        count_text.data(),
                        rate_text.data(),
                        qos_text.data(),
                        nullptr};
        pid_t publisher = -1;
        if (posix_spawn(&publisher, argv[0], &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start the plain publisher");
        posix_spawn_file_actions_destroy(&actions);
        const double seconds = subscriber.wait(count);
        int status = 0;
        waitpid(publisher, &status, 0);
        close(file);
        std::ifstream result(output);
        double cpu_us_per_message = 0;
        result >> cpu_us_per_message;
        std::filesystem::remove(output);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || cpu_us_per_message <= 0)
            throw std::runtime_error("the plain publisher failed");
        report(state, count, subscriber.bytes(), seconds);
        state.counters["cpu_us_per_msg"] = cpu_us_per_message;
    }
}

} // namespace

BENCHMARK(bridge_cpu)
    ->Name("cpu/bridge")
    ->ArgNames({"size", "qos"})
    ->ArgsProduct({{256, 64 << 10}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(plain_cpu)
    ->Name("cpu/plain")
    ->ArgNames({"size", "qos"})
    ->ArgsProduct({{256, 64 << 10}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(through_bridge)
    ->Name("mqtt/bridge")
    ->ArgName("size")
    ->Arg(256)
    ->Arg(64 << 10)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(plain_publisher)
    ->Name("mqtt/plain")
    ->ArgName("size")
    ->Arg(256)
    ->Arg(64 << 10)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
