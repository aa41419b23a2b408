// `tarvik stream`: one subscription, the source, feeding small sinks: the
// status line, hex dumps, JSON lines and the recording.
//
// The library runs the callbacks on its receiver thread, the message callback
// with the handle's lock held, so the source only counts and hands each
// message to the sinks' take(), which copy what they need into memory they
// allocated beforehand and wake the main thread. The main thread does all the
// printing, in the sinks' drain() and tick(). SIGINT and SIGTERM are blocked
// from the moment the first thread starts and arrive through a signalfd in
// the main thread's poll.
#include "cli.hpp"
#include "content_options.hpp"
#include "json.hpp"
#include "recording.hpp"
#include "stop_signals.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarvik_cli {
namespace {

constexpr const char *stream_help = R"help(Usage: tarvik stream [OPTION]...
Subscribes to one channel and receives its messages until Ctrl-C (SIGINT or
SIGTERM), --count or --duration, until standard output is closed, or until
the stream ends (without --reconnect). Data (--hex, --json, --output -) goes
to standard output; on a terminal a status line on standard error shows the
messages, messages/s, the data rate, connects, losses and the time since the
last message, and a summary follows there at the end.

  -c, --channel N      the channel (default: the service's only channel)
  -f, --format F       data format (default 3): 2 and below are framed by a
                       12-byte header, 3 and above by a 4-byte length prefix
      --bounding-box   ask for bounding boxes
      --polygon        ask for polygons
      --velocity       ask for velocities
      --raw            ask for raw data
      --reconnect      wait for a service that is not on the bus yet, asking
                       once a second, and re-establish the stream after a
                       loss or a failed attempt
      --transformed    subscribe at the image-transformation service
                       (com.ostrel.Quastel1)
  -n, --count N        stop after N messages
  -t, --duration S     stop after S seconds, e.g. 2.5
  -o, --output FILE    record the messages to FILE, "-" for standard output
                       (see tarvik-recording(5))
      --hex N          print the first N bytes of each message (N up to 65536)
      --json           print one JSON object per message: number, size,
                       monotonic and wall-clock arrival, gap since the one
                       before, and with --hex N the bytes as "hex"; the
                       summary is one JSON object on standard error
  -h, --help           show this text
  -V, --version        show the versions of the tool and the library

Dumps and JSON lines that the output cannot keep up with are skipped and
counted: the stream is not held back for them. Rates are taken from the first
message to the last.

Without --reconnect a service that is not available (-3) is asked again once
a second for up to 180 s; Ctrl-C ends the wait.
)help";

constexpr uint64_t max_dump_bytes = 65536;
// The dumps waiting for the main thread take at most this much memory.
constexpr std::size_t dump_queue_bytes = 8 * 1024 * 1024;
constexpr auto status_period = std::chrono::milliseconds(250);

using Clock = std::chrono::steady_clock;
using tarvik_options::Value;

uint64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

struct Settings {
    int32_t channel = -1;
    int32_t data_format = 3;
    tarvik_options::ContentOptions content;
    bool reconnect = false;
    bool transformed = false;
    bool json = false;
    uint64_t count = 0; // 0: no limit
    std::optional<double> duration;
    std::optional<std::string> output; // "-": standard output
    std::size_t hex = 0;
};

std::optional<Settings> parse_settings(int argc, char **argv) {
    static constexpr tarvik_options::Option options[] = {
        {"channel", 'c', Value::required},
        {"format", 'f', Value::required},
        {"bounding-box"},
        {"polygon"},
        {"velocity"},
        {"raw"},
        {"reconnect"},
        {"transformed"},
        {"count", 'n', Value::required},
        {"duration", 't', Value::required},
        {"output", 'o', Value::required},
        {"hex", 0, Value::required},
        {"json"},
    };
    const tarvik_options::Parsed parsed = tarvik_options::parse(argc, argv, options);
    Settings settings;
    for (const tarvik_options::Given &given : parsed.options) {
        if (answered(given, stream_command))
            return std::nullopt;
        const std::string_view name = given.name;
        if (name == "channel")
            settings.channel = tarvik_options::to_int32(given);
        else if (name == "format")
            settings.data_format = tarvik_options::to_int32(given);
        else if (name == "count")
            settings.count = tarvik_options::to_count(given, 1);
        else if (name == "duration")
            settings.duration = tarvik_options::to_seconds(given);
        else if (name == "hex")
            settings.hex = std::size_t(tarvik_options::to_count(given, 1, max_dump_bytes));
        else if (name == "output" && given.value.empty())
            throw UsageError("option " + given.spelling + " needs a file name");
        else if (name == "output")
            settings.output = given.value;
        settings.content.note(given);
        settings.reconnect |= name == "reconnect";
        settings.transformed |= name == "transformed";
        settings.json |= name == "json";
    }
    tarvik_options::expect_operands(parsed, 0, 0, "");
    if (settings.output == "-" && (settings.hex > 0 || settings.json))
        throw UsageError(std::string("--output - and ") + (settings.json ? "--json" : "--hex") +
                         " would both write to standard output");
    return settings;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

void wake(int fd) noexcept {
    const uint64_t one = 1;
    // Fails only with 2^64 - 2 wake-ups pending, when the main thread is
    // awake anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

enum class Ending {
    interrupted,
    count_reached,
    duration_passed,
    stream_ended,
    write_failed,
    output_closed,
};

std::string ending_text(Ending ending, int signal_number) {
    switch (ending) {
    case Ending::interrupted:
        return std::string("stopped by SIG") + sigabbrev_np(signal_number);
    case Ending::count_reached:
        return "the count was reached";
    case Ending::duration_passed:
        return "the duration passed";
    case Ending::stream_ended:
        return "the stream ended";
    case Ending::write_failed:
        return "the recording could not be written";
    case Ending::output_closed:
        return "standard output was closed";
    }
    return {};
}

// The figures of the stream, written by the receiver thread and read by the
// main thread.
struct Counters {
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> first_size{0};
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> losses{0};
    std::atomic<uint64_t> first_arrival_ns{0};
    std::atomic<uint64_t> last_arrival_ns{0};
};

// One delivered message, as the sinks see it on the receiver thread.
struct Delivery {
    uint64_t number = 0;     // from 1
    uint64_t arrival_ns = 0; // CLOCK_MONOTONIC
    uint64_t wall_ns = 0;    // CLOCK_REALTIME
    uint64_t gap_ns = 0;     // since the previous message; 0 for the first
    const uint8_t *bytes = nullptr;
    std::size_t size = 0;
};

class Sink {
  public:
    virtual ~Sink() = default;
    // Receiver thread, with the handle's lock held: copies what it needs into
    // memory allocated beforehand and blocks on nothing but a short lock.
    virtual void take(const Delivery &) noexcept {}
    // Main thread, after each wake-up and once after the stream stopped:
    // writes out what take() queued. Returns why the stream must end, if it
    // must.
    virtual std::optional<Ending> drain() { return std::nullopt; }
    // Main thread, every status period while the stream runs.
    virtual void tick(const Counters &) {}
};

// The heads of messages for the main thread, in slots allocated up front so
// that take() allocates nothing. A message finding every slot taken is
// counted as skipped.
class HeadQueue {
  public:
    struct Entry {
        Delivery delivery; // its bytes point into the queue's own copy
        std::vector<uint8_t> head;
    };

    explicit HeadQueue(std::size_t bytes)
        : bytes_(bytes), slots_(std::clamp<std::size_t>(
                             dump_queue_bytes / std::max<std::size_t>(bytes, 1), 16, 4096)),
          entries_(slots_), heads_(slots_ * bytes) {}

    void push(const Delivery &delivery) noexcept {
        std::lock_guard lock(mutex_);
        if (pending_ == slots_) {
            ++skipped_;
            return;
        }
        const std::size_t slot = (first_ + pending_) % slots_;
        entries_[slot] = delivery;
        entries_[slot].size = std::min(delivery.size, bytes_);
        entries_[slot].total = delivery.size;
        entries_[slot].bytes = nullptr;
        if (entries_[slot].size > 0)
            std::memcpy(heads_.data() + slot * bytes_, delivery.bytes, entries_[slot].size);
        ++pending_;
    }

    // What is queued, and how many were skipped since the last call.
    std::vector<Entry> take(uint64_t &skipped) {
        std::vector<Entry> taken;
        std::lock_guard lock(mutex_);
        for (; pending_ > 0; --pending_, first_ = (first_ + 1) % slots_) {
            const Slot &slot = entries_[first_];
            const uint8_t *head = heads_.data() + first_ * bytes_;
            Entry entry{slot, {head, head + slot.size}};
            entry.delivery.size = slot.total;
            taken.push_back(std::move(entry));
        }
        skipped = std::exchange(skipped_, 0);
        return taken;
    }

  private:
    struct Slot : Delivery {
        Slot() = default;
        Slot &operator=(const Delivery &delivery) {
            Delivery::operator=(delivery);
            return *this;
        }
        std::size_t total = 0; // the message's size; `size` is the head's
    };

    const std::size_t bytes_;
    const std::size_t slots_;
    std::mutex mutex_;
    std::vector<Slot> entries_;
    std::vector<uint8_t> heads_;
    std::size_t first_ = 0;
    std::size_t pending_ = 0;
    uint64_t skipped_ = 0;
};

// False when standard output can take no more.
bool flush_stdout() {
    return std::fflush(stdout) == 0;
}

// The live status line on standard error, when that is a terminal. It is
// drawn with the cursor left at its start, so that whatever else is printed
// there (the library's log lines included) writes over it.
class StatusLine : public Sink {
  public:
    StatusLine() : shown_(::isatty(STDERR_FILENO) == 1) {}
    bool shown() const { return shown_; }

    void draw(std::string text) {
        if (!shown_)
            return;
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
            text.size() >= size.ws_col)
            text.resize(size.ws_col - 1u);
        std::fprintf(stderr, "\r\033[K%s\r", text.c_str());
        drawn_ = true;
    }

    // Before anything else is printed to the terminal.
    void clear() {
        if (!shown_ || !drawn_)
            return;
        std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

    void tick(const Counters &counters) override {
        const auto now = Clock::now();
        samples_.push_back({now, counters.messages, counters.bytes});
        while (samples_.size() > 2 && now - samples_[1].time >= std::chrono::seconds(1))
            samples_.erase(samples_.begin());
        const uint64_t last = counters.last_arrival_ns;
        char since[32] = "-";
        if (last != 0)
            std::snprintf(since, sizeof since, "%.1f s ago",
                          double(clock_ns(CLOCK_MONOTONIC) - last) / 1e9);
        char text[200];
        std::snprintf(text, sizeof text,
                      "%llu msgs  %.1f msg/s  %s  connects %llu  losses %llu  last %s",
                      static_cast<unsigned long long>(counters.messages.load()),
                      rate(&Sample::messages), format_rate(rate(&Sample::bytes)).c_str(),
                      static_cast<unsigned long long>(counters.connects.load()),
                      static_cast<unsigned long long>(counters.losses.load()), since);
        draw(text);
    }

  private:
    struct Sample {
        Clock::time_point time;
        uint64_t messages;
        uint64_t bytes;
    };
    // Per second over about the last second.
    double rate(uint64_t Sample::*field) const {
        if (samples_.size() < 2)
            return 0;
        const Sample &first = samples_.front();
        const Sample &last = samples_.back();
        const double seconds = std::chrono::duration<double>(last.time - first.time).count();
        return seconds > 0 ? double(last.*field - first.*field) / seconds : 0;
    }

    const bool shown_;
    bool drawn_ = false;
    std::vector<Sample> samples_;
};

// A sink that prints on standard output: the receiver thread queues each
// message's head and wakes the main thread, whose drain() prints what came,
// and what the queue had to skip, and flushes.
class PrintingSink : public Sink {
  public:
    PrintingSink(std::size_t head_bytes, int wake_fd) : queue_(head_bytes), wake_fd_(wake_fd) {}

    void take(const Delivery &delivery) noexcept override {
        queue_.push(delivery);
        wake(wake_fd_);
    }

    std::optional<Ending> drain() override {
        uint64_t skipped = 0;
        const std::vector<HeadQueue::Entry> taken = queue_.take(skipped);
        if (taken.empty() && skipped == 0)
            return std::nullopt;
        print(taken, skipped);
        return flush_stdout() ? std::nullopt : std::optional(Ending::output_closed);
    }

  private:
    virtual void print(const std::vector<HeadQueue::Entry> &taken, uint64_t skipped) = 0;

    HeadQueue queue_;
    const int wake_fd_;
};

// --hex N: the first N bytes of each message on standard output.
class HexSink : public PrintingSink {
  public:
    HexSink(std::size_t bytes, int wake_fd, StatusLine &status)
        : PrintingSink(bytes, wake_fd), status_(status) {}

  private:
    void print(const std::vector<HeadQueue::Entry> &taken, uint64_t skipped) override {
        status_.clear();
        if (skipped > 0)
            std::printf("(%s not dumped: the output did not keep up)\n",
                        plural(skipped, "message", "messages").c_str());
        for (const HeadQueue::Entry &entry : taken) {
            std::printf("message %llu: %zu bytes\n",
                        static_cast<unsigned long long>(entry.delivery.number),
                        entry.delivery.size);
            std::fputs(hex_dump(entry.head.data(), entry.head.size()).c_str(), stdout);
        }
    }

    StatusLine &status_;
};

// --json: one object per message and line on standard output.
class JsonSink : public PrintingSink {
  public:
    JsonSink(std::size_t hex_bytes, int wake_fd)
        : PrintingSink(hex_bytes, wake_fd), hex_(hex_bytes > 0) {}

  private:
    void print(const std::vector<HeadQueue::Entry> &taken, uint64_t skipped) override {
        if (skipped > 0)
            std::printf("{\"skipped\":%llu}\n", static_cast<unsigned long long>(skipped));
        for (const HeadQueue::Entry &entry : taken) {
            const Delivery &d = entry.delivery;
            std::printf("{\"number\":%llu,\"size\":%zu,\"monotonic\":%llu.%09llu,\"time\":\"%s\","
                        "\"gap\":",
                        static_cast<unsigned long long>(d.number), d.size,
                        static_cast<unsigned long long>(d.arrival_ns / 1'000'000'000u),
                        static_cast<unsigned long long>(d.arrival_ns % 1'000'000'000u),
                        iso_time(d.wall_ns).c_str());
            if (d.number == 1)
                std::fputs("null", stdout);
            else
                std::printf("%llu.%09llu",
                            static_cast<unsigned long long>(d.gap_ns / 1'000'000'000u),
                            static_cast<unsigned long long>(d.gap_ns % 1'000'000'000u));
            if (hex_)
                std::printf(",\"hex\":\"%s\"",
                            hex_string(entry.head.data(), entry.head.size()).c_str());
            std::fputs("}\n", stdout);
        }
    }

    const bool hex_;
};

// --output: every message into the recording, through its writer's buffer.
class RecordingSink : public Sink {
  public:
    RecordingSink(tarvik_recording::Writer &writer, bool to_stdout, int wake_fd)
        : writer_(writer), to_stdout_(to_stdout), wake_fd_(wake_fd) {}

    void take(const Delivery &delivery) noexcept override {
        if (failed_.load(std::memory_order_relaxed))
            return;
        if (!writer_.append(delivery.arrival_ns, delivery.bytes, uint32_t(delivery.size))) {
            failed_ = true;
            wake(wake_fd_);
        }
    }

    std::optional<Ending> drain() override {
        if (!failed_)
            return std::nullopt;
        return to_stdout_ && writer_.error() == EPIPE ? Ending::output_closed
                                                      : Ending::write_failed;
    }

  private:
    tarvik_recording::Writer &writer_;
    const bool to_stdout_;
    const int wake_fd_;
    std::atomic<bool> failed_{false};
};

// The subscription: the handle's callbacks count, stop at the limit, and
// hand each message to the sinks.
struct Source {
    uint64_t limit = 0;
    bool reconnect = false;
    int wake_fd = -1;
    std::vector<Sink *> sinks; // set before the subscription, read while it runs
    Counters counters;
    std::atomic<bool> limit_reached{false};
    std::atomic<bool> ended{false};
    // Set before tarvik_unsubscribe(), whose wake-up the library reports as a
    // disconnect.
    std::atomic<bool> stopping{false};
    uint64_t previous_arrival_ns = 0; // receiver thread only

    static void on_message(void *message, size_t size, void *user_data) noexcept {
        const std::unique_ptr<void, decltype(&std::free)> owned(message, &std::free);
        Source &source = *static_cast<Source *>(user_data);
        if (source.limit_reached.load(std::memory_order_relaxed))
            return;
        Counters &counters = source.counters;
        Delivery delivery;
        delivery.arrival_ns = clock_ns(CLOCK_MONOTONIC);
        delivery.wall_ns = clock_ns(CLOCK_REALTIME);
        delivery.number = counters.messages.load(std::memory_order_relaxed) + 1;
        delivery.gap_ns =
            delivery.number == 1 ? 0 : delivery.arrival_ns - source.previous_arrival_ns;
        delivery.bytes = static_cast<const uint8_t *>(message);
        delivery.size = size;
        source.previous_arrival_ns = delivery.arrival_ns;
        for (Sink *sink : source.sinks)
            sink->take(delivery);
        if (delivery.number == 1) {
            counters.first_size.store(size, std::memory_order_relaxed);
            counters.first_arrival_ns.store(delivery.arrival_ns, std::memory_order_relaxed);
        }
        counters.bytes.fetch_add(size, std::memory_order_relaxed);
        counters.last_arrival_ns.store(delivery.arrival_ns, std::memory_order_relaxed);
        counters.messages.store(delivery.number, std::memory_order_relaxed);
        if (delivery.number == source.limit) {
            source.limit_reached = true;
            wake(source.wake_fd);
        }
    }

    static void on_connect(void *user_data) noexcept {
        Source &source = *static_cast<Source *>(user_data);
        source.counters.connects.fetch_add(1, std::memory_order_relaxed);
        wake(source.wake_fd);
    }

    static void on_disconnect(void *user_data) noexcept {
        Source &source = *static_cast<Source *>(user_data);
        if (source.stopping)
            return;
        source.counters.losses.fetch_add(1, std::memory_order_relaxed);
        if (!source.reconnect)
            source.ended = true;
        wake(source.wake_fd);
    }
};

struct HandleDeleter {
    void operator()(tarvik_t *tarvik) const noexcept { tarvik_delete(tarvik); }
};
using Handle = std::unique_ptr<tarvik_t, HandleDeleter>;

void print_summary(const Counters &counters, const std::string &ending, const Settings &settings,
                   std::optional<uint64_t> recorded) {
    const uint64_t messages = counters.messages;
    const uint64_t bytes = counters.bytes;
    const double span =
        messages > 1 ? double(counters.last_arrival_ns - counters.first_arrival_ns) / 1e9 : 0;
    // From the first message to the last: the first one's bytes came before
    // the span began.
    const double message_rate = span > 0 ? double(messages - 1) / span : 0;
    const double byte_rate = span > 0 ? double(bytes - counters.first_size) / span : 0;
    const std::string output = !settings.output          ? ""
                               : *settings.output == "-" ? "standard output"
                                                         : *settings.output;
    if (settings.json) {
        std::string text =
            "{\"messages\":" + std::to_string(messages) + ",\"bytes\":" + std::to_string(bytes);
        char figures[160];
        std::snprintf(figures, sizeof figures,
                      ",\"seconds\":%.9f,\"messages_per_second\":%.3f,\"bytes_per_second\":%.1f",
                      span, message_rate, byte_rate);
        text += figures;
        text += ",\"connects\":" + std::to_string(counters.connects) +
                ",\"losses\":" + std::to_string(counters.losses) +
                ",\"ending\":" + tarvik_json::quoted(ending);
        if (recorded)
            text += ",\"recorded\":" + std::to_string(*recorded) +
                    ",\"output\":" + tarvik_json::quoted(output);
        std::fprintf(stderr, "%s}\n", text.c_str());
        return;
    }
    std::string line =
        plural(messages, "message", "messages") + " (" + plural(bytes, "byte", "bytes") + ")";
    if (messages > 1) {
        char figures[160];
        std::snprintf(figures, sizeof figures,
                      " in %.3f s from the first to the last: %.1f messages/s, %s", span,
                      message_rate, format_rate(byte_rate).c_str());
        line += figures;
    }
    std::fprintf(stderr, "%s\n%s, %s; %s\n", line.c_str(),
                 plural(counters.connects, "connect", "connects").c_str(),
                 plural(counters.losses, "loss", "losses").c_str(), ending.c_str());
    if (recorded)
        std::fprintf(stderr, "recorded %s to %s\n",
                     plural(*recorded, "message", "messages").c_str(), output.c_str());
}

struct Event {
    int signal = 0; // the stop signal that arrived, or 0
    bool woken = false;
};

// Waits for the wake-up descriptor, a stop signal or the deadline.
Event wait_for_event(int signal_fd, int wake_fd, std::optional<Clock::time_point> deadline) {
    int timeout_ms = -1;
    if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout_ms = int(std::clamp<int64_t>(left, 0, 60'000));
    }
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    Event event;
    if (::poll(fds, 2, timeout_ms) <= 0)
        return event;
    uint64_t count = 0;
    event.woken = fds[1].revents != 0 && ::read(wake_fd, &count, sizeof count) == sizeof count;
    if (fds[0].revents != 0)
        event.signal = std::max(0, tarvik_signals::read_stop_signal(signal_fd));
    return event;
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

// What the connector thread tells the status line while it works.
class Progress {
  public:
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Everything up to a running subscription, on the connector thread: the
// channel, the recording's header with the service's answers, and the
// subscription. With --reconnect a service that is not there yet (a general
// failure, the bus's "service unknown" among them) or not available is asked
// again once a second; only the first failure's log lines are shown.
class Connector {
  public:
    Connector(tarvik_t *tarvik, const Settings &settings, Source &source, Progress &progress)
        : tarvik_(tarvik), settings_(settings), source_(source), progress_(progress),
          service_(service_name(settings.transformed)) {}

    // Returns 0 once subscribed, or the failing result after printing it.
    int run(Fd &output, std::optional<tarvik_recording::Writer> &writer,
            std::optional<RecordingSink> &recording) {
        channel_ = settings_.channel;
        progress_.set("connecting to " + service_);
        if (channel_ < 0) {
            const int32_t *channels = nullptr;
            const int count = attempt("the channels of " + service_, [&] {
                return tarvik_get_supported_channels(tarvik_, &channels);
            });
            if (count < 0) {
                print_error("cannot get the channels of " + service_ + ": " +
                            describe_result(count));
                return count;
            }
            if (count != 1) {
                print_error(not_one_channel(service_.c_str(), channels, count));
                return TARVIK_ERROR;
            }
            channel_ = channels[0];
        }
        target_ = service_ + ", channel " + std::to_string(channel_) + ", data format " +
                  std::to_string(settings_.data_format);
        if (output.get() >= 0) {
            try {
                writer.emplace(output.release(),
                               *settings_.output == "-" ? "standard output" : *settings_.output,
                               settings_.data_format, channel_, service_info());
            } catch (const std::exception &error) {
                print_error(error.what());
                return TARVIK_ERROR;
            }
            recording.emplace(*writer, *settings_.output == "-", source_.wake_fd);
            source_.sinks.push_back(&*recording);
        }
        progress_.set("connecting to " + target_);
        const int subscribed = attempt(target_, [&] { return tarvik_subscribe(tarvik_); });
        if (subscribed != TARVIK_OK)
            print_error("cannot subscribe to " + target_ + ": " + describe_result(subscribed));
        return subscribed;
    }

  private:
    // Runs `call` until it succeeds, or once without --reconnect.
    template <typename Call>
    int attempt(const std::string &what, Call call) {
        std::optional<int> shown_mask; // set while the library's repeats are muted
        for (;;) {
            const int result = call();
            if (!settings_.reconnect || (result != TARVIK_ERROR && result != TARVIK_UNAVAILABLE)) {
                if (shown_mask)
                    setlogmask(*shown_mask);
                return result;
            }
            if (!shown_mask)
                shown_mask = setlogmask(LOG_UPTO(LOG_CRIT));
            progress_.set("waiting for " + what + " (" + describe_result(result) +
                          "), asking once a second");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    // What the recording keeps of the service; a question that fails leaves
    // its part unknown, with a warning.
    tarvik_recording::ServiceInfo service_info() {
        tarvik_recording::ServiceInfo info;
        const int32_t *channels = nullptr;
        const int count = tarvik_get_supported_channels(tarvik_, &channels);
        if (count >= 0)
            info.channels.emplace(channels, channels + count);
        else
            print_error("the recording holds no channel list: the service gave none");
        const Service service(settings_.transformed);
        char **table = nullptr;
        int32_t entries = 0;
        const int result = get_object_classifications(service.get(), &table, &entries, channel_);
        if (result >= 0) {
            info.classes.emplace();
            for (int32_t id = 0; id < entries; ++id) {
                if (table[id])
                    info.classes->push_back({id, table[id]});
                std::free(table[id]);
            }
            std::free(entries > 0 ? table : nullptr);
        } else {
            print_error("the recording holds no classification table: " + describe_result(result));
        }
        return info;
    }

    tarvik_t *tarvik_;
    const Settings &settings_;
    Source &source_;
    Progress &progress_;
    const std::string service_;
    int32_t channel_ = -1;
    std::string target_;
};

// Prints what the sinks hold and the status line until something ends the
// stream. Returns the ending and, for a stop signal, its number.
std::pair<Ending, int> receive(Source &source, int signal_fd, StatusLine &status,
                               const Settings &settings) {
    const auto start = Clock::now();
    const std::optional<Clock::time_point> deadline =
        settings.duration
            ? std::optional(start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(*settings.duration)))
            : std::nullopt;
    auto next_status = start;
    for (;;) {
        const int signal =
            wait_for_event(
                signal_fd, source.wake_fd,
                earliest(deadline, status.shown() ? std::optional(next_status) : std::nullopt))
                .signal;
        for (Sink *sink : source.sinks)
            if (const std::optional<Ending> ending = sink->drain())
                return {*ending, 0};
        if (signal != 0)
            return {Ending::interrupted, signal};
        if (source.limit_reached)
            return {Ending::count_reached, 0};
        if (source.ended)
            return {Ending::stream_ended, 0};
        const auto now = Clock::now();
        if (deadline && now >= *deadline)
            return {Ending::duration_passed, 0};
        if (status.shown() && now >= next_status) {
            status.tick(source.counters);
            next_status = now + status_period;
        }
    }
}

void apply_settings(tarvik_t *tarvik, const Settings &settings) {
    tarvik_set_on_sized_message_arrived_callback(tarvik, Source::on_message);
    tarvik_set_on_connect_callback(tarvik, Source::on_connect);
    tarvik_set_on_disconnect_callback(tarvik, Source::on_disconnect);
    tarvik_set_reconnect(tarvik, settings.reconnect);
    settings.content.apply(tarvik);
}

// Opened before anything is asked of the service, so that an output that
// cannot be created stops the command at once.
int open_output(const std::string &output) {
    if (output != "-")
        return tarvik_recording::create_file(output);
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot write standard output");
    return fd;
}

int run_stream(int argc, char **argv) {
    const std::optional<Settings> parsed = parse_settings(argc, argv);
    if (!parsed)
        return 0;
    const Settings &settings = *parsed;

    Fd output(-1);
    if (settings.output) {
        try {
            output.reset(open_output(*settings.output));
        } catch (const std::system_error &error) {
            print_error(error.what());
            return exit_failure;
        }
    }

    Source source;
    source.limit = settings.count;
    source.reconnect = settings.reconnect;
    Handle handle(tarvik_create(settings.channel, settings.data_format, &source));
    if (!handle) {
        print_error("cannot create a handle");
        return exit_failure;
    }
    tarvik_t *tarvik = handle.get();
    apply_settings(tarvik, settings);
    if (settings.transformed && tarvik_set_image_transformation_enabled(tarvik, true) != 0) {
        print_error("cannot switch to the image-transformation service");
        return exit_failure;
    }

    // From here on threads run: the stop signals must reach the signalfd only.
    const tarvik_signals::StopSignals stop_signals;
    const Fd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const Fd connected(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd.get() < 0 || connected.get() < 0) {
        print_error(std::string("cannot create the event descriptors: ") + std::strerror(errno));
        return exit_failure;
    }
    source.wake_fd = wake_fd.get();

    StatusLine status;
    std::optional<HexSink> hex;
    std::optional<JsonSink> json;
    if (settings.json) {
        json.emplace(settings.hex, wake_fd.get());
        source.sinks.push_back(&*json);
    } else if (settings.hex > 0) {
        hex.emplace(settings.hex, wake_fd.get(), status);
        source.sinks.push_back(&*hex);
    }
    std::optional<tarvik_recording::Writer> writer;
    std::optional<RecordingSink> recording;

    // The connection may be retried for minutes and its calls cannot be
    // interrupted, so it runs on a thread of its own while this one watches
    // for a stop signal and keeps the status line going.
    Progress progress;
    Connector connector(tarvik, settings, source, progress);
    std::atomic<int> subscribed{TARVIK_OK};
    std::thread connecting([&] {
        subscribed = connector.run(output, writer, recording);
        wake(connected.get());
    });
    const auto start = Clock::now();
    for (;;) {
        const Event event = wait_for_event(
            stop_signals.fd(), connected.get(),
            status.shown() ? std::optional(Clock::now() + status_period) : std::nullopt);
        if (event.woken)
            break;
        if (event.signal != 0) {
            // The connector may be inside a bus call for as long as the bus
            // timeout: the process ends here, with the recording's header,
            // when it was written, on disk, and no summary of a stream that
            // never began.
            status.clear();
            print_error("interrupted while " + progress.get());
            std::fflush(stderr);
            std::_Exit(exit_failure);
        }
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, " ... %.1f s",
                      std::chrono::duration<double>(Clock::now() - start).count());
        status.draw(progress.get() + elapsed);
    }
    connecting.join();
    if (subscribed != TARVIK_OK) {
        status.clear();
        return exit_failure;
    }

    const auto [ending, signal_number] = receive(source, stop_signals.fd(), status, settings);
    source.stopping = true;
    if (tarvik_unsubscribe(tarvik) != 0)
        print_error("unsubscribing failed");
    if (ending != Ending::output_closed)
        for (Sink *sink : source.sinks)
            sink->drain();
    status.clear();
    handle.reset();

    bool recording_failed = ending == Ending::write_failed;
    std::optional<uint64_t> recorded;
    if (writer) {
        recorded = writer->messages();
        try {
            writer->close();
        } catch (const std::system_error &error) {
            // A reader that went away took what it wanted.
            if (!(ending == Ending::output_closed && error.code().value() == EPIPE)) {
                print_error(error.what());
                recording_failed = true;
            }
        }
    }
    print_summary(source.counters, ending_text(ending, signal_number), settings, recorded);
    return recording_failed ? exit_failure : 0;
}

} // namespace

const Command stream_command{"stream",
                             "subscribe to a channel; count, dump, print as JSON or record its "
                             "messages",
                             stream_help, run_stream};

} // namespace tarvik_cli
