// What a message costs the threads that take it, measured in ways that the
// load of a shared machine moves little:
//
//   cpu SECONDS [SIZE...]   each way alone for SECONDS: the CPU time of its
//                           consuming threads (the receiver, and the
//                           consumer of pull mode) per message;
//   pairs SLICES SLICE_MS [SIZE...]
//                           two ways on one core, taking turns in slices of
//                           SLICE_MS, SLICES turns each: the ratio of their
//                           CPU time per message, slice by slice;
//   count WAY SIZE N        one way until N messages, for callgrind: run
//                           twice, with N and 2N, the difference is the cost
//                           of N messages without the setup.
// Without SIZEs, cpu and pairs measure 256 B, 64 KiB and 1 MiB.
//
// The ways:
//   callback  the library's receiver hands each message to a C callback;
//   pull      tarvik_receive_batch() on a consumer thread of its own;
//   into      tarvik_receive_into() on such a thread, whole batches copied
//             into one buffer of the consumer's, as the Python package takes
//             them;
//   reader    scene_socket_receive() on a socket of subscribe_socket();
//   floor     the same system calls written out by hand on such a socket
//             (poll of both descriptors, recv of exactly the missing bytes,
//             one malloc per message).
// Every way takes a stream of its own from a provider on a private
// dbus-daemon, in the prefix framing, the provider writing as fast as the
// socket takes it. Every consumer frees each message and checks none: the
// cost is the library's. The functions named *_way below are what callgrind
// collects (scripts/bench.sh --gate).
//
// --provider=NAME before the mode chooses the provider:
//   sim       the simulated provider, which builds every message (default);
//   full      a minimal one that writes one frame again and again from its
//             reply on, keeping the socket full;
//   filled    the minimal one, which fills the socket before it replies, so
//             that the stream waits in full when the subscription starts.
#include "bench_support.hpp"
#include "minimal_provider.hpp"
#include "private_bus.hpp"
#include <tarvik_framing/framing.hpp>
#include <tarvik_posix/descriptor.hpp>

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int32_t channel = 1;
constexpr int32_t data_format = 3;
// Four batches: a consumer that keeps up never finds it full.
constexpr std::size_t queue_capacity = 256;
constexpr int batch = 64;

enum class Way { callback, pull, into, reader, floor };

const char *name_of(Way way) {
    switch (way) {
    case Way::callback:
        return "callback";
    case Way::pull:
        return "pull";
    case Way::into:
        return "into";
    case Way::reader:
        return "reader";
    case Way::floor:
        return "floor";
    }
    return "?";
}

std::optional<Way> way_named(const std::string &name) {
    for (Way way : {Way::callback, Way::pull, Way::into, Way::reader, Way::floor})
        if (name == name_of(way))
            return way;
    return std::nullopt;
}

int64_t thread_cpu_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

clockid_t own_cpu_clock() {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    return clock;
}

// Lets a way run or holds it back where it takes its next message; a way held
// back leaves its stream waiting in the socket, so that the other way has the
// core to itself.
class Gate {
  public:
    void set(bool open) {
        {
            std::lock_guard guard(lock_);
            open_ = open;
        }
        changed_.notify_all();
    }
    void pass() {
        if (open_.load(std::memory_order_relaxed))
            return;
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return open_.load() || closing_; });
    }
    void close_for_good() {
        {
            std::lock_guard guard(lock_);
            closing_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::atomic<bool> open_{true};
    bool closing_ = false;
};

// What one way has taken, and the CPU clocks of the threads that took it.
struct alignas(64) Tally {
    std::atomic<uint64_t> messages{0};
    // The handle of a way that has one: what its receiver has read counts,
    // so that a way's slice is charged with the messages read in it, also
    // those that its consumer frees later from the queue.
    tarvik_t *handle = nullptr;
    std::atomic<bool> ended{false};
    std::mutex clocks_lock;
    std::vector<clockid_t> clocks;
    Gate gate;

    void add_clock(clockid_t clock) {
        std::lock_guard guard(clocks_lock);
        clocks.push_back(clock);
    }
    bool has_clock() {
        std::lock_guard guard(clocks_lock);
        return !clocks.empty();
    }
    uint64_t read() {
        if (!handle)
            return messages.load();
        tarvik_statistics statistics{};
        statistics.size = sizeof statistics;
        tarvik_get_statistics(handle, &statistics);
        return statistics.messages;
    }
    int64_t cpu_ns() {
        std::lock_guard guard(clocks_lock);
        int64_t sum = 0;
        for (clockid_t clock : clocks)
            sum += thread_cpu_ns(clock);
        return sum;
    }
};

void note_receiver(void *user_data) {
    auto *tally = static_cast<Tally *>(user_data);
    tally->add_clock(own_cpu_clock());
}

void note_end(void *user_data) {
    static_cast<Tally *>(user_data)->ended.store(true);
}

extern "C" void callback_way(void *message, void *user_data) {
    auto *tally = static_cast<Tally *>(user_data);
    tally->gate.pass();
    free(message);
    tally->messages.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void pull_way(tarvik_t *handle, Tally *tally) {
    void *messages[batch];
    for (;;) {
        tally->gate.pass();
        const int n = tarvik_receive_batch(handle, -1, messages, nullptr, batch);
        if (n < 0)
            break;
        for (int i = 0; i < n; ++i)
            free(messages[i]);
        tally->messages.fetch_add(uint64_t(n), std::memory_order_relaxed);
    }
    tally->ended.store(true);
}

extern "C" void into_way(tarvik_t *handle, Tally *tally) {
    std::vector<unsigned char> buffer(4u << 20);
    tarvik_event events[batch];
    for (;;) {
        tally->gate.pass();
        events[0].size = sizeof events[0];
        const int n =
            tarvik_receive_into(handle, -1, buffer.data(), buffer.size(), events, batch, nullptr);
        if (n < 0)
            break;
        uint64_t messages = 0;
        for (int i = 0; i < n; ++i)
            messages += events[i].kind == TARVIK_EVENT_MESSAGE;
        tally->messages.fetch_add(messages, std::memory_order_relaxed);
    }
    tally->ended.store(true);
}

// A stream of the provider's taken with the exported socket calls, for the
// ways that read it without a handle; released on destruction.
class ProviderSocket {
  public:
    ProviderSocket() : service_(plenvora_endpoint()) {
        int socket_fd = -1;
        const int r =
            subscribe_socket(&service_, &socket_fd, &session_, data_format, channel, 0, 0, 0, 0);
        if (r != TARVIK_OK || socket_fd < 0)
            throw std::runtime_error("subscribe_socket failed: " + std::to_string(r));
        socket_.reset(socket_fd);
        wakeup_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    ~ProviderSocket() {
        socket_.reset();
        unsubscribe_socket(&service_, session_);
        free(service_.destination);
        free(service_.object_path);
        free(service_.interface);
    }
    ProviderSocket(const ProviderSocket &) = delete;
    ProviderSocket &operator=(const ProviderSocket &) = delete;

    int reader() const { return socket_.get(); }
    int wakeup() const { return wakeup_.get(); }
    // Ends a reader's wait at once.
    void stop() const {
        const uint64_t one = 1;
        (void)!write(wakeup_.get(), &one, sizeof one);
    }

  private:
    endpoint service_;
    int session_ = -1;
    tarvik_posix::Descriptor socket_;
    tarvik_posix::Descriptor wakeup_;
};

bool receive_exactly(int socket_fd, int wakeup_fd, void *buffer, std::size_t count) {
    auto *bytes = static_cast<char *>(buffer);
    std::size_t received = 0;
    while (received < count) {
        pollfd entries[2] = {{socket_fd, POLLIN, 0}, {wakeup_fd, POLLIN, 0}};
        if (poll(entries, 2, INT_MAX) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (entries[1].revents != 0)
            return false;
        const ssize_t n = recv(socket_fd, bytes + received, count - received, MSG_DONTWAIT);
        if (n <= 0)
            return false;
        received += std::size_t(n);
    }
    return true;
}

extern "C" void floor_way(const ProviderSocket *socket, Tally *tally) {
    constexpr tarvik_framing::Framing framing(tarvik_framing::Framing::Kind::prefix);
    for (;;) {
        tally->gate.pass();
        unsigned char prefix[framing.field_size()];
        if (!receive_exactly(socket->reader(), socket->wakeup(), prefix, sizeof prefix))
            break;
        const uint32_t length = tarvik_framing::Framing::stated_length(prefix);
        if (!framing.accepts(length))
            break;
        auto *frame = static_cast<unsigned char *>(malloc(length));
        if (!frame)
            break;
        memcpy(frame, prefix, sizeof prefix);
        const bool whole = receive_exactly(socket->reader(), socket->wakeup(),
                                           frame + sizeof prefix, length - sizeof prefix);
        free(frame);
        if (!whole)
            break;
        tally->messages.fetch_add(1, std::memory_order_relaxed);
    }
    tally->ended.store(true);
}

extern "C" void reader_way(const ProviderSocket *socket, Tally *tally) {
    for (;;) {
        tally->gate.pass();
        void *message = scene_socket_receive(socket->reader(), socket->wakeup(), data_format);
        if (!message)
            break;
        free(message);
        tally->messages.fetch_add(1, std::memory_order_relaxed);
    }
    tally->ended.store(true);
}

// Where the streams come from (see the top of this file).
class Source {
  public:
    static bool known(const std::string &name) {
        return name == "sim" || name == "full" || name == "filled";
    }
    explicit Source(const std::string &name) : name_(name) {
        if (name == "sim") {
            tarvik_sim::Config config;
            config.channels = {channel};
            sim_.emplace(config);
        } else {
            minimal_.emplace(name == "filled" ? bench::MinimalProvider::Start::filled
                                              : bench::MinimalProvider::Start::streaming);
        }
    }
    const std::string &name() const { return name_; }
    // For the stream of the next subscription; `frames` < 0: without end.
    void set_stream(uint32_t message_size, int64_t frames) {
        if (minimal_) {
            minimal_->set_stream(message_size, frames);
            return;
        }
        tarvik_sim::StreamPlan plan;
        plan.message_size = message_size;
        plan.frame_limit = frames;
        plan.end = tarvik_sim::StreamEnd::close;
        sim_->set_stream(plan);
    }

  private:
    std::string name_;
    std::optional<tarvik_sim::Provider> sim_;
    std::optional<bench::MinimalProvider> minimal_;
};

// One way taking its stream, from construction to destruction.
class Taker {
  public:
    // `frames` < 0: a stream without end.
    Taker(Way way, uint32_t message_size, int64_t frames, Source &source) : way_(way) {
        source.set_stream(message_size, frames);
        if (way == Way::reader || way == Way::floor) {
            socket_ = std::make_unique<ProviderSocket>();
            thread_ = std::thread([this] {
                tally_.add_clock(own_cpu_clock());
                if (way_ == Way::floor)
                    floor_way(socket_.get(), &tally_);
                else
                    reader_way(socket_.get(), &tally_);
            });
            return;
        }
        handle_ = tarvik_create(channel, data_format, &tally_);
        if (!handle_)
            throw std::runtime_error("tarvik_create failed");
        tarvik_set_on_connect_callback(handle_, note_receiver);
        if (way == Way::callback) {
            tarvik_set_on_message_arrived_callback(handle_, callback_way);
            tarvik_set_on_disconnect_callback(handle_, note_end);
        } else {
            tarvik_set_queue(handle_, queue_capacity, TARVIK_QUEUE_BLOCK);
        }
        tally_.handle = handle_;
        const int r = tarvik_subscribe(handle_);
        if (r != TARVIK_OK) {
            tarvik_delete(handle_);
            throw std::runtime_error("tarvik_subscribe failed: " + std::to_string(r));
        }
        if (way == Way::pull || way == Way::into)
            thread_ = std::thread([this] {
                tally_.add_clock(own_cpu_clock());
                if (way_ == Way::pull)
                    pull_way(handle_, &tally_);
                else
                    into_way(handle_, &tally_);
            });
    }
    ~Taker() {
        tally_.gate.close_for_good();
        if (handle_) {
            tarvik_unsubscribe(handle_);
            if (thread_.joinable())
                thread_.join();
            tarvik_delete(handle_);
        }
        if (socket_)
            socket_->stop();
        if (thread_.joinable())
            thread_.join();
        socket_.reset();
    }
    Taker(const Taker &) = delete;
    Taker &operator=(const Taker &) = delete;

    Tally &tally() { return tally_; }
    Way way() const { return way_; }

  private:
    Way way_;
    Tally tally_;
    tarvik_t *handle_ = nullptr;
    std::unique_ptr<ProviderSocket> socket_;
    std::thread thread_;
};

void wait_for_first(Taker &taker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taker.tally().messages.load() == 0 || !taker.tally().has_clock()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(std::string(name_of(taker.way())) +
                                     ": no message within 20 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

struct Sample {
    uint64_t messages;
    int64_t cpu_ns;
};

Sample measure(Taker &taker, std::chrono::milliseconds length) {
    Tally &tally = taker.tally();
    const uint64_t messages = tally.read();
    const int64_t cpu = tally.cpu_ns();
    std::this_thread::sleep_for(length);
    return {tally.read() - messages, tally.cpu_ns() - cpu};
}

double ns_per_message(const Sample &sample) {
    return sample.messages ? double(sample.cpu_ns) / double(sample.messages) : 0.0;
}

const std::vector<uint32_t> all_sizes = {256, 64u << 10, 1u << 20};

// The sizes named after a mode's own arguments, or all of them.
std::vector<uint32_t> sizes_named(int argc, char **argv, int first) {
    std::vector<uint32_t> named;
    for (int i = first; i < argc; ++i)
        named.push_back(uint32_t(std::stoul(argv[i])));
    return named.empty() ? all_sizes : named;
}

// Prints one JSON object per line: the figures of one way at one size.
int run_cpu(double seconds, const std::vector<uint32_t> &sizes, Source &source) {
    for (uint32_t size : sizes)
        for (Way way : {Way::floor, Way::reader, Way::callback, Way::pull, Way::into}) {
            Taker taker(way, size, -1, source);
            wait_for_first(taker);
            const Sample sample =
                measure(taker, std::chrono::milliseconds(int64_t(seconds * 1000)));
            printf("{\"method\":\"cpu\",\"provider\":\"%s\",\"way\":\"%s\",\"size\":%u,"
                   "\"messages\":%llu,\"cpu_ns_per_message\":%.1f}\n",
                   source.name().c_str(), name_of(way), size, (unsigned long long)sample.messages,
                   ns_per_message(sample));
            fflush(stdout);
        }
    return 0;
}

// The pairs: pull and into against the callback, and the callback and the
// reader against the floor. Each line holds the ratios of every turn: the first way's CPU time
// per message over the second's.
int run_pairs(int slices, int slice_ms, const std::vector<uint32_t> &sizes, Source &source) {
    // One core for every thread of the process, those the library starts
    // included, so that the two ways meet the same caches and frequency.
    cpu_set_t one{};
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    const std::pair<Way, Way> pairs[] = {{Way::pull, Way::callback},
                                         {Way::into, Way::callback},
                                         {Way::floor, Way::callback},
                                         {Way::floor, Way::reader}};
    for (uint32_t size : sizes)
        for (const auto &[first_way, second_way] : pairs) {
            // The ways that share the provider take one stream each: the
            // provider's plan is set before each subscription.
            Taker first(first_way, size, -1, source);
            Taker second(second_way, size, -1, source);
            wait_for_first(first);
            wait_for_first(second);
            std::vector<double> ratios;
            for (int slice = 0; slice < slices; ++slice) {
                Sample samples[2];
                Taker *takers[2] = {&first, &second};
                for (int turn = 0; turn < 2; ++turn) {
                    // Alternate which way goes first, so that neither always
                    // follows the other's cache.
                    const int index = (slice + turn) % 2;
                    takers[index]->tally().gate.set(true);
                    takers[1 - index]->tally().gate.set(false);
                    // The first part of a slice is the way waking up and the
                    // other one filling its queue and socket before it stops.
                    std::this_thread::sleep_for(std::chrono::milliseconds(slice_ms / 2));
                    samples[index] = measure(*takers[index], std::chrono::milliseconds(slice_ms));
                }
                if (samples[0].messages > 0 && samples[1].messages > 0)
                    ratios.push_back(ns_per_message(samples[0]) / ns_per_message(samples[1]));
            }
            first.tally().gate.set(true);
            second.tally().gate.set(true);
            printf("{\"method\":\"pairs\",\"provider\":\"%s\",\"first\":\"%s\","
                   "\"second\":\"%s\",\"size\":%u,\"ratios\":[",
                   source.name().c_str(), name_of(first_way), name_of(second_way), size);
            for (std::size_t i = 0; i < ratios.size(); ++i)
                printf("%s%.4f", i ? "," : "", ratios[i]);
            printf("]}\n");
            fflush(stdout);
        }
    return 0;
}

int run_count(Way way, uint32_t size, int64_t frames, Source &source) {
    uint64_t taken = 0;
    {
        Taker taker(way, size, frames, source);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!taker.tally().ended.load() && taker.tally().messages.load() < uint64_t(frames)) {
            if (std::chrono::steady_clock::now() > deadline) {
                fprintf(stderr, "%s: %llu of %lld messages within 5 minutes\n", name_of(way),
                        (unsigned long long)taker.tally().messages.load(), (long long)frames);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        taken = taker.tally().messages.load();
    }
    printf("{\"method\":\"count\",\"way\":\"%s\",\"size\":%u,\"messages\":%llu}\n", name_of(way),
           size, (unsigned long long)taken);
    return taken == uint64_t(frames) ? 0 : 1;
}

int usage() {
    fprintf(stderr, "usage: tarvik_bench_cost [--provider=sim|full|filled] cpu SECONDS [SIZE...]\n"
                    "       tarvik_bench_cost [--provider=...] pairs SLICES SLICE_MS [SIZE...]\n"
                    "       tarvik_bench_cost [--provider=...] count "
                    "callback|pull|into|reader|floor SIZE N\n");
    return 2;
}

int run(int argc, char **argv) {
    std::string provider = "sim";
    const std::string provider_option = "--provider=";
    if (argc > 1 && std::string(argv[1]).rfind(provider_option, 0) == 0) {
        provider = argv[1] + provider_option.size();
        --argc;
        ++argv;
    }
    if (argc < 2 || !Source::known(provider))
        return usage();
    const std::string mode = argv[1];
    std::optional<Way> way;
    if (mode == "count" && (argc != 5 || !(way = way_named(argv[2]))))
        return usage();
    if ((mode == "cpu" && argc < 3) || (mode == "pairs" && argc < 4))
        return usage();
    if (mode != "cpu" && mode != "pairs" && mode != "count")
        return usage();
    harness::PrivateBus bus;
    Source source(provider);
    if (mode == "cpu")
        return run_cpu(std::stod(argv[2]), sizes_named(argc, argv, 3), source);
    if (mode == "pairs")
        return run_pairs(std::stoi(argv[2]), std::stoi(argv[3]), sizes_named(argc, argv, 4),
                         source);
    return run_count(*way, uint32_t(std::stoul(argv[3])), std::stoll(argv[4]), source);
}

} // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &error) {
        fprintf(stderr, "tarvik_bench_cost: %s\n", error.what());
        return 1;
    }
}
