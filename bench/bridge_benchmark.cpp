// Scene messages from the simulated provider through tarvik-bridge and a
// mosquitto broker to a subscriber, against a plain libmosquitto publisher
// (plain_publisher.cpp) of the same messages to the same kind of broker, in
// the same run. Three measures:
//
// - mqtt/: the rate, as fast as the provider writes, at QoS 1. The time runs
//   from the first message's arrival at the subscriber to the last one's.
// - cpu/: the CPU time per message of every thread of the bridge and of the
//   plain publisher at the same steady pace, one after the other in each
//   repetition, and their ratio; the repetitions give its spread.
// - calls/: what N messages cost, as the difference between runs of N and 2N
//   messages at a steady pace, so that start and stop cancel out: the
//   instructions, allocations and mutex locks of the whole process as
//   valgrind's callgrind counts them, and the system calls as strace counts
//   them. Load on the machine moves none of them much. Skipped when valgrind
//   or strace is not installed.
#include "bench_support.hpp"
#include "environment.hpp"
#include "private_bus.hpp"

#include "tarvik_mqtt/connection.hpp"

#include <tarvik_sim/provider.hpp>

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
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

// The name of the user the benchmark runs as, which mosquitto runs as too
// (started as root, it would switch to "mosquitto").
std::string user_name() {
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(std::size_t{16} * 1024);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        throw std::runtime_error("cannot find the name of user " + std::to_string(getuid()));
    return entry.pw_name;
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
        const bool bound =
            bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0;
        close(probe);
        if (!bound)
            throw std::runtime_error("no free loopback port for the broker");
        port_ = ntohs(address.sin_port);
        std::ofstream(folder_ + "/mosquitto.conf")
            << "user " << user_name() << "\nlistener " << port_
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

uint64_t message_count(uint32_t size) {
    return size <= 4096 ? 50'000 : 4'000;
}

void report(benchmark::State &state, uint64_t count, uint64_t bytes, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = double(count) / seconds;
    state.counters["MB_per_s"] = double(bytes) / seconds / 1e6;
}

std::vector<std::string> bridge_arguments(const Broker &broker, int qos, uint64_t queue,
                                          uint64_t queue_bytes) {
    return {TARVIK_BRIDGE_PATH,
            "--broker",
            broker.url(),
            "--device-id",
            "device",
            "--topic-prefix",
            "bench",
            "--channel",
            "1",
            "--qos",
            std::to_string(qos),
            "--queue",
            std::to_string(queue),
            "--queue-bytes",
            std::to_string(queue_bytes)};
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
        const pid_t bridge = spawn(bridge_arguments(broker, 1, count, count * size));
        const double seconds = subscriber.wait(count);
        const double cpu =
            bench::cpu_seconds("/proc/" + std::to_string(bridge) + "/stat").value_or(0);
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

// The CPU time of every thread of `pid` so far, in seconds, to the
// nanosecond: the scheduler's run time of each (/proc/PID/task/TID/schedstat).
// Threads that ended are not in it; the bridge's live from its start to its
// stop.
double threads_cpu_seconds(pid_t pid) {
    uint64_t total_ns = 0;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream file(task.path() / "schedstat");
        uint64_t run_ns = 0;
        if (file >> run_ns)
            total_ns += run_ns;
    }
    return double(total_ns) / 1e9;
}

// Minor page faults of `pid` so far, all its threads: field 10 of
// /proc/PID/stat.
double page_faults(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int index = 3; fields >> field; ++index)
        if (index == 10)
            return std::stod(field);
    return 0;
}

// What a run cost: CPU seconds and minor page faults.
struct Cost {
    double cpu = 0;
    double faults = 0;
};

// A run of the bridge or the plain publisher at a steady pace, with the
// program started under `tool` (a command line before its own; empty: none).
struct Paced {
    uint32_t size = 0;
    int qos = 0;
    uint64_t count = 0;
    uint64_t rate = 0;
    std::vector<std::string> tool;
};

// The process that receives a stop: the program itself, which strace runs as
// its child (valgrind's tools run inside the process they start).
pid_t program_of(pid_t started, const std::vector<std::string> &tool) {
    if (tool.empty() || tool[0] != "strace")
        return started;
    std::ifstream children("/proc/" + std::to_string(started) + "/task/" + std::to_string(started) +
                           "/children");
    pid_t child = -1;
    if (!(children >> child))
        throw std::runtime_error("strace has no child");
    return child;
}

std::vector<std::string> with_tool(const std::vector<std::string> &tool,
                                   std::vector<std::string> argv) {
    std::vector<std::string> line = tool;
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

// The bridge's cost from the first message's arrival at the subscriber to
// the last one's. The run fits in its queue, so that a bridge slowed down by
// a tool still drops nothing.
Cost run_bridge(const Paced &run) {
    harness::PrivateBus bus;
    Broker broker;
    Subscriber subscriber(broker);
    tarvik_sim::Config config;
    config.stream.message_size = run.size;
    config.stream.frame_limit = int64_t(run.count);
    config.stream.frames_per_second = double(run.rate);
    config.stream.end = tarvik_sim::StreamEnd::keep_open;
    tarvik_sim::Provider provider(config);
    const pid_t started = spawn(
        with_tool(run.tool, bridge_arguments(broker, run.qos, run.count,
                                             std::max<uint64_t>(run.count * run.size, 64 << 20))));
    subscriber.wait(1);
    const pid_t bridge = program_of(started, run.tool);
    const Cost at_first{threads_cpu_seconds(bridge), page_faults(bridge)};
    subscriber.wait(run.count);
    const Cost cost{threads_cpu_seconds(bridge) - at_first.cpu,
                    page_faults(bridge) - at_first.faults};
    kill(bridge, SIGTERM);
    int status = 0;
    waitpid(started, &status, 0);
    return cost;
}

// The plain publisher's own cost from its first message to the
// acknowledgement of its last.
Cost run_plain(const Paced &run) {
    Broker broker;
    Subscriber subscriber(broker);
    char output[] = "/tmp/tarvik-bench-plain-XXXXXX";
    const int file = mkstemp(output);
    if (file < 0)
        throw std::runtime_error("mkstemp failed");
    const std::vector<std::string> line =
        with_tool(run.tool, {TARVIK_PLAIN_PUBLISHER_PATH, std::to_string(broker.port()),
                             std::to_string(run.size), std::to_string(run.count),
                             std::to_string(run.rate), std::to_string(run.qos)});
    std::vector<char *> argv;
    argv.reserve(line.size() + 1);
    for (const auto &arg : line)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, file, STDOUT_FILENO);
    pid_t publisher = -1;
    const int spawned = posix_spawnp(&publisher, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(file);
    if (spawned != 0) {
        std::filesystem::remove(output);
        throw std::runtime_error("cannot start the plain publisher");
    }
    subscriber.wait(run.count);
    int status = 0;
    waitpid(publisher, &status, 0);
    std::ifstream result(output);
    double cpu_us_per_message = 0, faults_per_message = 0;
    long peak_kib = 0;
    result >> cpu_us_per_message >> peak_kib >> faults_per_message;
    std::filesystem::remove(output);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || cpu_us_per_message <= 0)
        throw std::runtime_error("the plain publisher failed");
    return {cpu_us_per_message * double(run.count) / 1e6, faults_per_message * double(run.count)};
}

// The pace of the CPU comparison: about 5 s of messages at each size.
uint64_t paced_rate(uint32_t size) {
    return size <= 4096 ? 4'000 : 1'000;
}

// The bridge's CPU time per message and the plain publisher's, at the same
// pace, each repetition running one after the other so that both see the
// same load.
void cpu_compare(benchmark::State &state) {
    Paced run;
    run.size = uint32_t(state.range(0));
    run.qos = int(state.range(1));
    run.rate = paced_rate(run.size);
    run.count = run.rate * 5;
    for (auto _ : state) {
        const auto began = clock_type::now();
        const Cost bridge = run_bridge(run);
        const Cost plain = run_plain(run);
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - began).count());
        const double bridge_cpu = bridge.cpu / double(run.count - 1);
        const double plain_cpu = plain.cpu / double(run.count);
        state.counters["bridge_cpu_us_per_msg"] = bridge_cpu * 1e6;
        state.counters["plain_cpu_us_per_msg"] = plain_cpu * 1e6;
        state.counters["ratio"] = bridge_cpu / plain_cpu;
        state.counters["bridge_faults_per_msg"] = bridge.faults / double(run.count - 1);
        state.counters["plain_faults_per_msg"] = plain.faults / double(run.count);
    }
}

bool installed(const std::string &program) {
    std::istringstream folders(harness::environment("PATH").value_or("/usr/bin:/bin"));
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (access(folder.append("/").append(program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Figures of one run, by name.
using Figures = std::map<std::string, double>;

// A callgrind output file (written with --compress-strings=no): the
// instructions of the whole process, and the calls into the allocator and
// into the mutex locks, from whichever caller. glibc's lock has more than one
// name (pthread_mutex_lock, ___pthread_mutex_lock); its aliases do not call
// each other.
Figures read_callgrind(const std::string &path) {
    std::ifstream file(path);
    Figures figures{{"instructions", 0}, {"allocations", 0}, {"locks", 0}};
    std::string line, callee;
    const auto named = [](const std::string &name, std::initializer_list<const char *> names) {
        const std::string bare = name.substr(name.find_first_not_of('_'));
        const std::string plain = bare.substr(0, bare.find('@'));
        return std::any_of(names.begin(), names.end(),
                           [&](const char *candidate) { return plain == candidate; });
    };
    while (std::getline(file, line)) {
        if (line.rfind("cfn=", 0) == 0) {
            callee = line.substr(4);
        } else if (line.rfind("calls=", 0) == 0) {
            const double calls = std::stod(line.substr(6));
            if (named(callee, {"malloc", "calloc", "realloc", "posix_memalign", "aligned_alloc",
                               "memalign"}))
                figures["allocations"] += calls;
            else if (named(callee, {"pthread_mutex_lock", "pthread_mutex_trylock"}))
                figures["locks"] += calls;
        } else if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
            figures["instructions"] = std::stod(line.substr(line.find(':') + 1));
        }
    }
    return figures;
}

// An strace -c summary: the calls of each system call and their total.
Figures read_strace(const std::string &path) {
    std::ifstream file(path);
    Figures figures{{"syscalls", 0}};
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (words.size() < 5 || !std::isdigit(static_cast<unsigned char>(words[0][0])))
            continue;
        const double calls = std::stod(words[3]);
        if (words.back() == "total")
            figures["syscalls"] = calls;
        else
            figures["sys_" + words.back()] = calls;
    }
    return figures;
}

// What `count` more messages cost, per message: from runs of `count` and
// 2 `count` under `tool`, whose output file `read` takes.
Figures per_message(Paced run, const std::vector<std::string> &tool, const std::string &option,
                    Figures (*read)(const std::string &), Cost (*program)(const Paced &)) {
    char folder[] = "/tmp/tarvik-bench-calls-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    // Goes however the runs end.
    const struct Folder {
        const char *path;
        ~Folder() { std::filesystem::remove_all(path); }
    } owned{folder};
    const std::string output = std::string(folder) + "/out";
    Figures figures[2];
    const uint64_t count = run.count;
    for (int step = 0; step < 2; ++step) {
        run.count = count * uint64_t(step + 1);
        run.tool = tool;
        run.tool.insert(run.tool.end() - 1, option + output);
        std::filesystem::remove(output);
        program(run);
        figures[step] = read(output);
    }
    Figures each;
    for (const auto &[name, value] : figures[1])
        each[name] = (value - figures[0][name]) / double(count);
    return each;
}

constexpr uint64_t probed_count = 1'000;
constexpr uint64_t probed_rate = 250;

// Instructions, allocations, locks and system calls per message, of the
// bridge and of the plain publisher, at a pace that callgrind keeps up with.
void calls_compare(benchmark::State &state) {
    if (!installed("valgrind") || !installed("strace")) {
        state.SkipWithError("valgrind or strace is not installed");
        return;
    }
    Paced run;
    run.size = uint32_t(state.range(0));
    run.qos = int(state.range(1));
    run.rate = probed_rate;
    run.count = probed_count;
    const std::vector<std::string> callgrind = {
        "valgrind",          "-q", "--tool=callgrind", "--dump-instr=no", "--compress-strings=no",
        "--compress-pos=no", "--"};
    const std::vector<std::string> strace = {"strace", "-f", "-c", "--"};
    for (auto _ : state) {
        const auto began = clock_type::now();
        for (const auto &[who, program] :
             {std::pair{"bridge", &run_bridge}, std::pair{"plain", &run_plain}}) {
            const Figures counted =
                per_message(run, callgrind, "--callgrind-out-file=", read_callgrind, program);
            Figures traced = per_message(run, strace, "-o", read_strace, program);
            for (const auto &[name, value] : counted)
                state.counters[std::string(who) + "_" + name + "_per_msg"] = value;
            for (const auto &[name, value] : traced)
                if (name == "syscalls" || value >= 0.05)
                    state.counters[std::string(who) + "_" + name + "_per_msg"] = value;
        }
        state.counters["instructions_ratio"] = state.counters["bridge_instructions_per_msg"] /
                                               state.counters["plain_instructions_per_msg"];
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - began).count());
    }
}

} // namespace

BENCHMARK(cpu_compare)
    ->Name("cpu/compare")
    ->ArgNames({"size", "qos"})
    ->ArgsProduct({{256, 64 << 10}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(calls_compare)
    ->Name("calls/compare")
    ->ArgNames({"size", "qos"})
    ->ArgsProduct({{256, 64 << 10}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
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
