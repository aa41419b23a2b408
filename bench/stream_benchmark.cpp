// The whole path: the simulated provider on a private dbus-daemon, the
// library's subscription and receiver thread, the client's callback.
//
//   stream/throughput: messages and bytes per second delivered to callbacks
//     of one or eight handles at once, the provider writing as fast as the
//     sockets take it. Each callback counts and frees its message and checks
//     every 1024th in full.
//   latency/socketpair: a writer thread of the benchmark sends one frame
//     every 5 ms on a socketpair and notes CLOCK_MONOTONIC just before each
//     send; the benchmark thread reads with scene_socket_receive() and notes
//     the clock as soon as the message is returned.
//   latency/end_to_end: the provider at 200 frames per second; the time runs
//     from the provider's send() of a frame (noted by the executable's own
//     send(), which passes the call on unchanged) to the start of the
//     client's callback on the library's receiver thread (way:0), or to the
//     return of tarvik_receive() on a consumer thread of the client's
//     (way:1).
// Latencies are reported in microseconds as the median, the 99th and 99.9th
// percentiles and the largest of the samples; the first frames of a run,
// sent while the connection is still being set up, are left out.
#include "bench_support.hpp"
#include "private_bus.hpp"
#include <tarvik_framing/framing.hpp>
#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/descriptor.hpp>

#include <tarvik.h>
#include <tarvik.hpp>
#include <tarvik_sim/provider.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Used both for the provider's configuration and for every handle, which have to agree for a
// subscription to find its stream.
constexpr int32_t channel = 1;
// At 200 frames a second the period is 5 ms. The 10 warm-up frames and 2000 samples make 2010
// frames, so a latency run takes about 10.05 s.
constexpr double latency_rate = 200;
constexpr int latency_samples = 2000;
constexpr int latency_warmup = 10;
constexpr auto throughput_window = std::chrono::seconds(1);
constexpr uint64_t check_interval = 1024;

// Send times by sequence number, filled by the provider's writer threads
// through send() below while a latency run has armed it.
class SendStamps {
  public:
    // The vector gets its final size here because atomics cannot be moved. Every slot starts at 0,
    // which later means that no send was seen for that sequence number.
    SendStamps(int data_format, uint32_t message_size, std::size_t capacity)
        : data_format_(data_format), message_size_(message_size), times_(capacity) {}

    void record(const void *data, std::size_t size) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        const auto framing = tarvik_framing::Framing::of(data_format_);
        // Called for every send() of the process while armed, so anything that is not exactly one
        // whole frame is ignored. The size test comes first because the reads below depend on it
        // to stay within the buffer.
        if (size != framing.wire_size(message_size_))
            return;
        const uint8_t *message = bytes + framing.front_size();
        // A second filter for data that merely has the right length: the message begins with its
        // own size as a big-endian 32-bit number, followed by the 64-bit sequence number at offset
        // 4.
        if (bench::load_be32(message) != message_size_)
            return;
        const uint64_t sequence = bench::load_be64(message + 4);
        // The provider keeps sending until it is destroyed, so sequence numbers past the end of
        // the table are to be expected and are dropped.
        if (sequence < times_.size())
            times_[sequence].store(tarvik_posix::monotonic_ns(), std::memory_order_release);
    }

    int64_t at(std::size_t sequence) const {
        return times_[sequence].load(std::memory_order_acquire);
    }

  private:
    const int data_format_;
    const uint32_t message_size_;
    std::vector<std::atomic<int64_t>> times_;
};

// Null except during an end-to-end latency run. It points to a local of latency_end_to_end(),
// which must clear it before that object goes away.
std::atomic<SendStamps *> armed_stamps{nullptr};

} // namespace

// Takes the place of libc's send() for the whole executable, the provider
// included; sendto() without an address is the same call.
extern "C" ssize_t send(int fd, const void *data, size_t size, int flags) {
    // Stamped before the system call, so the time spent in the kernel's send path counts as
    // latency. The acquire load pairs with the release store that arms the stamps, so a writer
    // thread sees a fully built table. When disarmed, the cost is one atomic load.
    if (SendStamps *stamps = armed_stamps.load(std::memory_order_acquire))
        stamps->record(data, size);
    return sendto(fd, data, size, flags, nullptr, 0);
}

namespace {

// One handle with a running subscription; unsubscribed and deleted on
// destruction.
class Subscription {
  public:
    Subscription(int32_t data_format, message_callback callback, void *user_data)
        : handle_(tarvik_create(channel, data_format, user_data)) {
        if (!handle_)
            throw std::runtime_error("tarvik_create failed");
        // Set before subscribing so that the first message already finds its callback.
        tarvik_set_on_message_arrived_callback(handle_, callback);
        const int r = tarvik_subscribe(handle_);
        if (r != TARVIK_OK) {
            // A constructor that throws never gets its destructor run, so the handle has to be
            // deleted by hand here.
            tarvik_delete(handle_);
            throw std::runtime_error("tarvik_subscribe failed: " + std::to_string(r));
        }
    }
    ~Subscription() {
        // Unsubscribing comes before deletion. Whatever user_data points to has to outlive this
        // object, since callbacks may use it until then.
        tarvik_unsubscribe(handle_);
        tarvik_delete(handle_);
    }
    // A copy would hold the same handle and delete it a second time.
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;

  private:
    tarvik_t *handle_;
};

tarvik_sim::Config provider_config(uint32_t message_size, double frames_per_second) {
    tarvik_sim::Config config;
    config.channels = {channel};
    config.stream.message_size = message_size;
    // The throughput and delivery benchmarks pass 0, which leaves the provider unpaced; the
    // latency runs pass 200.
    config.stream.frames_per_second = frames_per_second;
    return config;
}

template <typename Condition>
bool wait_until(Condition condition, std::chrono::steady_clock::duration timeout) {
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // zero. Callers only use this outside the measured stretch or for completion, where a
    // millisecond of polling delay does not matter.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

long process_minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // A running total over all threads since the process started, of page faults served without
    // disk access. Callers need the difference of two readings.
    return usage.ru_minflt;
}

// What one handle's callback has seen; one cache line each, so that eight
// receiver threads do not share one.
struct alignas(64) Tally {
    // Written by one thread only, the one delivering this handle's messages, and read by the
    // benchmark thread.
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> damaged{0};
    // Set before the subscription starts and not changed afterwards, so it needs no atomic.
    uint32_t message_size = 0;
};

// The tally of the one delivery benchmark that runs, for a callback whose
// user data the C++ Client keeps for itself.
std::atomic<Tally *> current_tally{nullptr};

void count_message(void *message, void *user_data) {
    auto *tally = static_cast<Tally *>(user_data);
    // With a single writer, a relaxed load and a later store are enough and avoid the locked
    // instruction that fetch_add() would cost for every message.
    const uint64_t seen = tally->messages.load(std::memory_order_relaxed);
    // The count before this message is tested, so messages 0, 1024, 2048 and so on are checked.
    // The very first one is included, so even a short run has checked something.
    if (seen % check_interval == 0 && (tarvik_sim::message_size(message) != tally->message_size ||
                                       !tarvik_sim::verify_message(message)))
        tally->damaged.fetch_add(1, std::memory_order_relaxed);
    tally->messages.store(seen + 1, std::memory_order_relaxed);
    // The message belongs to this function, whichever way it was delivered, so callers must give
    // up ownership before passing it in.
    free(message);
}

void throughput(benchmark::State &state) {
    const auto handles = std::size_t(state.range(0));
    const auto data_format = int32_t(state.range(1));
    const auto message_size = uint32_t(state.range(2));
    // The order of these locals matters on every way out, early return included: subscriptions are
    // destroyed first, then the tallies their callbacks write to, then the provider.
    tarvik_sim::Provider provider(provider_config(message_size, 0));
    std::vector<std::unique_ptr<Tally>> tallies;
    std::vector<std::unique_ptr<Subscription>> subscriptions;
    for (std::size_t i = 0; i < handles; ++i) {
        // Each tally is allocated on its own so that its address stays the same when the vector
        // grows; the handle keeps that pointer as user data.
        tallies.push_back(std::make_unique<Tally>());
        tallies.back()->message_size = message_size;
        subscriptions.push_back(
            std::make_unique<Subscription>(data_format, count_message, tallies.back().get()));
    }
    // The tallies are read one after another while messages keep arriving, so the sum is not an
    // exact snapshot. Over a window of a second the difference is negligible.
    auto delivered = [&] {
        uint64_t sum = 0;
        for (const auto &tally : tallies)
            sum += tally->messages.load(std::memory_order_relaxed);
        return sum;
    };
    // Waits until every handle has delivered something, so connection setup stays out of the
    // window and a silent handle fails the run instead of lowering its figure.
    const bool flowing = wait_until(
        [&] {
            return std::all_of(tallies.begin(), tallies.end(), [](const auto &tally) {
                return tally->messages.load(std::memory_order_relaxed) > 0;
            });
        },
        std::chrono::seconds(10));
    if (!flowing) {
        state.SkipWithError("not every subscription delivered a message within 10 s");
        return;
    }

    uint64_t counted = 0;
    long faults = 0;
    for (auto _ : state) {
        const uint64_t before = delivered();
        const long faults_before = process_minor_faults();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(throughput_window);
        const uint64_t after = delivered();
        const auto end = std::chrono::steady_clock::now();
        faults += process_minor_faults() - faults_before;
        // The real length of the window is reported, since the sleep may overrun. The library
        // divides the item and byte totals by it.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        counted += after - before;
    }
    // Ends the subscriptions before the damage counts are read, so these are final and also cover
    // messages that arrived after the window.
    subscriptions.clear();

    uint64_t damaged = 0;
    for (const auto &tally : tallies)
        damaged += tally->damaged.load(std::memory_order_relaxed);
    if (damaged > 0)
        state.SkipWithError("a checked message was damaged");
    state.SetItemsProcessed(int64_t(counted));
    // Counts message bytes only, without the framing around them: 100,000 messages of 256 bytes
    // are 25.6 MB in either format.
    state.SetBytesProcessed(int64_t(counted * message_size));
    // Of the whole process, the provider's writers included.
    state.counters["faults_per_msg"] = counted > 0 ? double(faults) / double(counted) : 0.0;
}

// One handle, as fast as the socket takes it, delivered in each of the ways
// a client can take messages: the C callback, C pull mode in batches, and
// both through the C++ API. Same provider, same check as stream/throughput.
enum class Delivery { c_callback, c_pull, cpp_callback, cpp_pull };

void delivery(benchmark::State &state) {
    const auto way = Delivery(state.range(0));
    const auto data_format = int32_t(state.range(1));
    const auto message_size = uint32_t(state.range(2));
    // Used by the two pull ways only. The queue holds four full batches, and when it is full the
    // blocking overflow mode holds the receiver back instead of dropping messages.
    constexpr std::size_t queue_capacity = 256;
    constexpr int batch = 64;
    tarvik_sim::Provider provider(provider_config(message_size, 0));
    Tally tally;
    tally.message_size = message_size;
    std::atomic<bool> done{false};
    std::thread consumer;

    // Has to be set before subscribe(), because the C callback reads it for every message.
    current_tally.store(&tally, std::memory_order_relaxed);
    tarvik::Client client(channel, data_format);
    // The C callback ignores its user data and takes the tally from current_tally; a lambda
    // without captures is also what converts to a C function pointer. The C++ callback can capture
    // the tally directly, and releases the message so that count_message() alone frees it.
    if (way == Delivery::c_callback)
        tarvik_set_on_message_arrived_callback(client.native(), [](void *message, void *) {
            count_message(message, current_tally.load(std::memory_order_relaxed));
        });
    else if (way == Delivery::cpp_callback)
        client.on_message(
            [&](tarvik::Message message) { count_message(message.release(), &tally); });
    else
        client.set_queue(queue_capacity, tarvik::Overflow::block);
    // Follows the choice of callback or queue, so the first message already takes the way under
    // test. The consumer thread is only started after this.
    client.subscribe();
    if (way == Delivery::c_pull)
        consumer = std::thread([&] {
            void *messages[batch];
            while (!done.load(std::memory_order_relaxed)) {
                // The 100 ms timeout makes the loop look at done again even when no message comes.
                // A result of 0 just goes round once more, while a negative one ends the thread.
                const int n = tarvik_receive_batch(client.native(), 100, messages, nullptr, batch);
                if (n < 0)
                    return;
                for (int i = 0; i < n; ++i)
                    count_message(messages[i], &tally);
            }
        });
    else if (way == Delivery::cpp_pull)
        consumer = std::thread([&] {
            std::vector<tarvik::Message> messages;
            messages.reserve(batch);
            // An exception leaving a thread's function would terminate the process, so an error
            // from the client simply ends the consumer, as a negative result does in the C
            // variant.
            try {
                while (!done.load(std::memory_order_relaxed)) {
                    // The vector is reused with its reserved space. The messages left in it have
                    // already been released, so clearing it frees nothing twice.
                    messages.clear();
                    client.receive_batch(messages, batch, std::chrono::milliseconds(100));
                    for (tarvik::Message &message : messages)
                        count_message(message.release(), &tally);
                }
            } catch (const tarvik::Error &) {
            }
        });

    const bool flowing =
        wait_until([&] { return tally.messages.load(std::memory_order_relaxed) > 0; },
                   std::chrono::seconds(10));
    uint64_t counted = 0;
    for (auto _ : state) {
        if (!flowing)
            break;
        const uint64_t before = tally.messages.load(std::memory_order_relaxed);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(throughput_window);
        const uint64_t after = tally.messages.load(std::memory_order_relaxed);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        counted += after - before;
    }
    // The flag is set first so that the consumer stops at its next look, then the subscription
    // ends, then the thread is joined. The join must come before the tally is read for the last
    // time and before client is destroyed. In the callback ways no thread was started, hence the
    // joinable() test.
    done = true;
    client.unsubscribe();
    if (consumer.joinable())
        consumer.join();
    if (!flowing)
        state.SkipWithError("no message within 10 s");
    else if (tally.damaged.load(std::memory_order_relaxed) > 0)
        state.SkipWithError("a checked message was damaged");
    state.SetItemsProcessed(int64_t(counted));
    state.SetBytesProcessed(int64_t(counted * message_size));
}

struct LatencyFigures {
    double median_us = 0;
    double p99_us = 0;
    double p999_us = 0;
    double max_us = 0;
    std::size_t samples = 0;
};

LatencyFigures figures(std::vector<int64_t> latencies_ns) {
    LatencyFigures result;
    // Without this, size() - 1 would wrap around and back() would read from an empty vector. All
    // figures are then 0, with 0 samples.
    if (latencies_ns.empty())
        return result;
    std::sort(latencies_ns.begin(), latencies_ns.end());
    // Takes an existing sample by rounding the index down, without interpolation. With 2000
    // samples the median is index 999, p99 is index 1979, p99.9 is index 1997 and the maximum is
    // index 1999. Dividing by 1e3 turns nanoseconds into microseconds.
    auto at = [&](double fraction) {
        return double(latencies_ns[std::size_t(fraction * double(latencies_ns.size() - 1))]) / 1e3;
    };
    result.median_us = at(0.5);
    result.p99_us = at(0.99);
    result.p999_us = at(0.999);
    result.max_us = double(latencies_ns.back()) / 1e3;
    result.samples = latencies_ns.size();
    return result;
}

void report(benchmark::State &state, const LatencyFigures &result) {
    state.counters["p50_us"] = result.median_us;
    state.counters["p99_us"] = result.p99_us;
    state.counters["p999_us"] = result.p999_us;
    state.counters["max_us"] = result.max_us;
    state.counters["samples"] = double(result.samples);
}

void send_all(int fd, const uint8_t *data, std::size_t size) {
    while (size > 0) {
        // A stream socket may take only part of a frame, so the loop goes on with the rest.
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would kill
        // the process. Errors other than EINTR end the call silently; the reader then notices the
        // missing frame.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += sent;
        size -= std::size_t(sent);
    }
}

void latency_socketpair(benchmark::State &state) {
    const auto data_format = int32_t(state.range(0));
    const auto message_size = uint32_t(state.range(1));
    const std::size_t wire = tarvik_framing::Framing::of(data_format).wire_size(message_size);
    const int frames = latency_warmup + latency_samples;
    // All frames are built ahead of time, one after another, so that the sender's timed path
    // contains no work but the send. They are equally long, so frame i starts at i * wire.
    std::vector<uint8_t> block;
    for (int sequence = 0; sequence < frames; ++sequence)
        tarvik_sim::append_frame(block, data_format, uint64_t(sequence), message_size);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    tarvik_posix::Descriptor reader(pair[0]);
    tarvik_posix::Descriptor writer(pair[1]);
    // scene_socket_receive() takes a wake-up descriptor as well; nothing here ever signals it.
    tarvik_posix::Descriptor wakeup(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

    // Each vector is written by one thread, and they are compared only after the sender has been
    // joined, so plain integers are enough.
    std::vector<int64_t> sent(std::size_t(frames), 0);
    std::vector<int64_t> received(std::size_t(frames), 0);
    bool complete = true;
    for (auto _ : state) {
        const int64_t period_ns = int64_t(1e9 / latency_rate);
        // The first frame is due one period, 5 ms, from now, which gives the sender thread time to
        // start.
        const int64_t start_ns = tarvik_posix::monotonic_ns() + period_ns;
        std::thread sender([&] {
            for (int i = 0; i < frames; ++i) {
                // Due times are counted from the start and not from the previous send, so delays
                // do not add up: frame 3 is due 15 ms after the start however late frame 2 was.
                const int64_t due = start_ns + i * period_ns;
                // Splits nanoseconds into the two fields: 12,345,000,000 becomes 12 s and
                // 345,000,000 ns.
                const timespec due_at{time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
                // The deadline is absolute, so after a signal the same call can be repeated
                // without lengthening the wait.
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due_at, nullptr) == EINTR) {
                }
                sent[std::size_t(i)] = tarvik_posix::monotonic_ns();
                send_all(writer.get(), block.data() + std::size_t(i) * wire, wire);
            }
        });
        for (int i = 0; i < frames; ++i) {
            void *message = scene_socket_receive(reader.get(), wakeup.get(), data_format);
            // Frames carry their index as sequence number, so a lost, repeated or misaligned frame
            // shows up at once. The message may be null here, which free() accepts.
            if (!message || bench::load_be64(static_cast<uint8_t *>(message) + 4) != uint64_t(i)) {
                complete = false;
                free(message);
                break;
            }
            received[std::size_t(i)] = tarvik_posix::monotonic_ns();
            free(message);
        }
        // After an early stop nobody reads any more and the sender could block on a full socket.
        // The shutdown makes its sends fail, so that the join can return.
        if (!complete)
            shutdown(writer.get(), SHUT_RDWR);
        sender.join();
        // The nominal duration, 10.05 s for 2010 frames, and not a measurement. The results of
        // this benchmark are in the counters.
        state.SetIterationTime(double(frames) / latency_rate);
    }
    if (!complete) {
        state.SkipWithError("a frame did not arrive in order");
        return;
    }
    std::vector<int64_t> latencies;
    for (int i = latency_warmup; i < frames; ++i)
        latencies.push_back(received[std::size_t(i)] - sent[std::size_t(i)]);
    report(state, figures(std::move(latencies)));
}

// Stamps callback arrivals by sequence number and counts them.
struct Arrivals {
    // As in SendStamps, the size is final and a slot of 0 means that no arrival was noted.
    explicit Arrivals(std::size_t capacity) : times(capacity) {}
    std::vector<std::atomic<int64_t>> times;
    std::atomic<uint64_t> count{0};
};

void stamp_arrival(void *message, void *user_data) {
    // The clock is read before anything else, so that the bookkeeping below is not counted as
    // latency.
    const int64_t now = tarvik_posix::monotonic_ns();
    auto *arrivals = static_cast<Arrivals *>(user_data);
    const uint64_t sequence = bench::load_be64(static_cast<uint8_t *>(message) + 4);
    if (sequence < arrivals->times.size())
        arrivals->times[sequence].store(now, std::memory_order_relaxed);
    // The release pairs with the acquire load in latency_end_to_end(): once that sees the full
    // count, the relaxed time stores made before it are visible too.
    arrivals->count.fetch_add(1, std::memory_order_release);
    free(message);
}

// A handle in pull mode whose consumer thread stamps each message as soon as
// tarvik_receive() returns it; stopped and deleted on destruction.
class PullSubscription {
  public:
    PullSubscription(int32_t data_format, Arrivals *arrivals)
        : handle_(tarvik_create(channel, data_format, nullptr)) {
        if (!handle_)
            throw std::runtime_error("tarvik_create failed");
        // The queue is set up before subscribing so that the handle is in pull mode from the first
        // message. No user data is needed, since the consumer captures its Arrivals directly.
        tarvik_set_queue(handle_, 64, TARVIK_QUEUE_BLOCK);
        const int r = tarvik_subscribe(handle_);
        if (r != TARVIK_OK) {
            tarvik_delete(handle_);
            throw std::runtime_error("tarvik_subscribe failed: " + std::to_string(r));
        }
        // Started last, once nothing in the constructor can fail any more. A running thread at the
        // time of a throw would terminate the process.
        consumer_ = std::thread([this, arrivals] {
            void *message = nullptr;
            // Waits without a time limit and leaves the loop on any result other than 1, so there
            // is no stop flag.
            while (tarvik_receive(handle_, -1, &message, nullptr) == 1)
                stamp_arrival(message, arrivals);
        });
    }
    ~PullSubscription() {
        // Unsubscribing has to come first, as it is what ends the consumer's open-ended wait. The
        // handle may only be deleted after the join, because the consumer uses it until then.
        tarvik_unsubscribe(handle_);
        consumer_.join();
        tarvik_delete(handle_);
    }
    PullSubscription(const PullSubscription &) = delete;
    PullSubscription &operator=(const PullSubscription &) = delete;

  private:
    tarvik_t *handle_;
    std::thread consumer_;
};

void latency_end_to_end(benchmark::State &state) {
    const bool pulled = state.range(0) == 1;
    const auto data_format = int32_t(state.range(1));
    const auto message_size = uint32_t(state.range(2));
    const std::size_t frames = latency_warmup + latency_samples;
    // Both tables live outside the inner block, so they outlast the provider's writers and the
    // client's threads that fill them.
    SendStamps stamps(data_format, message_size, frames);
    Arrivals arrivals(frames);
    bool complete = false;
    for (auto _ : state) {
        // Armed before the provider exists, so that even its first frame is stamped.
        armed_stamps.store(&stamps, std::memory_order_release);
        {
            tarvik_sim::Provider provider(provider_config(message_size, latency_rate));
            // Only one of the two is constructed. Both are declared after the provider and
            // therefore destroyed before it.
            std::optional<Subscription> callback;
            std::optional<PullSubscription> pull;
            if (pulled)
                pull.emplace(data_format, &arrivals);
            else
                callback.emplace(data_format, stamp_arrival, &arrivals);
            // Allows the nominal length of the run and 10 s more for setup: 10,050 ms + 10 s, so
            // 20.05 s altogether.
            complete = wait_until(
                [&] { return arrivals.count.load(std::memory_order_acquire) >= frames; },
                std::chrono::seconds(10) +
                    std::chrono::milliseconds(int64_t(1e3 * double(frames) / latency_rate)));
        }
        // Disarmed only after the block has destroyed the provider, so that no writer thread of it
        // can still be using the stamps.
        armed_stamps.store(nullptr, std::memory_order_release);
        state.SetIterationTime(double(frames) / latency_rate);
    }
    if (!complete) {
        state.SkipWithError("the frames did not all arrive in time");
        return;
    }
    std::vector<int64_t> latencies;
    for (std::size_t i = latency_warmup; i < frames; ++i) {
        const int64_t sent = stamps.at(i);
        const int64_t arrived = arrivals.times[i].load(std::memory_order_relaxed);
        // A slot left at 0 would turn the subtraction into a huge or negative latency, so a single
        // missing stamp rejects the whole run.
        if (sent == 0 || arrived == 0) {
            state.SkipWithError("a frame was not stamped on both sides");
            return;
        }
        // Both times come from the same monotonic clock in the same process, so they can be
        // subtracted directly.
        latencies.push_back(arrived - sent);
    }
    report(state, figures(std::move(latencies)));
}

void register_benchmarks() {
    // Gives 8 throughput runs. The order within Args() is the order in which the function reads
    // state.range(), and ArgNames() only labels them. One iteration is enough because each
    // benchmark fills its own window and reports its own time.
    for (int64_t handles : {1, 8})
        for (int64_t data_format : {0, 3})
            for (int64_t size : {256, 64 << 10})
                benchmark::RegisterBenchmark("stream/throughput", throughput)
                    ->Args({handles, data_format, size})
                    ->ArgNames({"handles", "format", "size"})
                    ->UseManualTime()
                    ->Iterations(1);
    const struct {
        const char *name;
        Delivery way;
    } ways[] = {{"delivery/c_callback", Delivery::c_callback},
                {"delivery/c_pull", Delivery::c_pull},
                {"delivery/cpp_callback", Delivery::cpp_callback},
                {"delivery/cpp_pull", Delivery::cpp_pull}};
    // Two formats, three sizes and four ways make 24 runs. The ways are innermost, so results for
    // the same format and size appear side by side.
    for (int64_t data_format : {0, 3})
        for (int64_t size : {256, 64 << 10, 1 << 20})
            for (const auto &way : ways)
                benchmark::RegisterBenchmark(way.name, delivery)
                    ->Args({int64_t(way.way), data_format, size})
                    ->ArgNames({"way", "format", "size"})
                    ->UseManualTime()
                    ->Iterations(1);
    // The latency benchmarks run with format 3 only. For each size the bare socketpair comes just
    // before the two end-to-end ways, as the figure to compare them with.
    for (int64_t size : {256, 64 << 10}) {
        benchmark::RegisterBenchmark("latency/socketpair", latency_socketpair)
            ->Args({3, size})
            ->ArgNames({"format", "size"})
            ->UseManualTime()
            ->Iterations(1);
        for (int64_t way : {0, 1})
            benchmark::RegisterBenchmark("latency/end_to_end", latency_end_to_end)
                ->Args({way, 3, size})
                ->ArgNames({"way", "format", "size"})
                ->UseManualTime()
                ->Iterations(1);
    }
}

} // namespace

int main(int argc, char **argv) {
    register_benchmarks();
    // Removes the options it knows from argv, so whatever is left is a mistake and ends the
    // program before a bus daemon is started.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // An optional lets the bus be built inside the try block and still live until main() returns,
    // after the last benchmark. If it cannot be started nothing is run, not even the socketpair
    // benchmark, which does not use it.
    std::optional<harness::PrivateBus> bus;
    try {
        bus.emplace();
    } catch (const std::exception &error) {
        fprintf(stderr, "no private bus: %s\n", error.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
