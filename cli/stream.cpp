// `tarvik stream`: subscribes, counts, dumps and records.
//
// The library runs the callbacks on its receiver thread, the message callback
// with the handle's lock held, so they only count, copy the head of a message
// for --hex, append to the recording's buffer and wake the main thread, which
// does all the printing. SIGINT and SIGTERM are blocked from the moment the
// first thread starts and arrive through a signalfd in the main thread's poll.
#include "cli.hpp"
#include "recording.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tarvik_cli {
namespace {

constexpr const char *stream_help = R"help(Usage: tarvik stream [OPTION]...
Subscribes to one channel and receives its messages until Ctrl-C (SIGINT or
SIGTERM), --count or --duration, or until the stream ends (without
--reconnect). On a terminal a status line shows the messages, messages/s,
MB/s, connects, losses and the time since the last message; a summary
follows at the end in any case.

  --channel N      the channel (default: the service's only channel)
  --format F       data format (default 3): 2 and below are framed by a
                   12-byte header, 3 and above by a 4-byte length prefix
  --bounding-box   ask for bounding boxes
  --polygon        ask for polygons
  --velocity       ask for velocities
  --raw            ask for raw data
  --reconnect      re-establish the stream after a loss or a failed attempt
  --transformed    subscribe at the image-transformation service
                   (com.ostrel.Quastel1)
  --count N        stop after N messages
  --duration S     stop after S seconds, e.g. 2.5
  --output FILE    record the messages to FILE (docs/recording-format.md)
  --hex N          print the first N bytes of each message (N up to 65536);
                   dumps that the output cannot keep up with are skipped and
                   counted
  --help           show this text

Message sizes: in the prefix framing a message begins with its own size,
4 bytes big-endian. In the header framing the library hands over the payload
without its size; this tool assumes that the payload, too, begins with its
own size as 4 bytes big-endian (as the simulated provider's payloads do).
A message that does not is counted as malformed: its bytes are not counted
and it is not recorded.

Without --reconnect a service that is not available (-3) is asked again once
a second for up to 180 s; Ctrl-C ends the wait.
)help";

constexpr uint64_t max_dump_bytes = 65536;
// The dumps waiting for the main thread take at most this much memory.
constexpr std::size_t dump_queue_bytes = 8 * 1024 * 1024;
constexpr auto status_period = std::chrono::milliseconds(250);

using Clock = std::chrono::steady_clock;

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

struct Settings {
    int32_t channel = -1;
    int32_t data_format = 3;
    bool bounding_box = false;
    bool polygon = false;
    bool velocity = false;
    bool raw = false;
    bool reconnect = false;
    bool transformed = false;
    uint64_t count = 0; // 0: no limit
    std::optional<double> duration;
    std::optional<std::string> output;
    std::size_t hex = 0;
};

// Returns nothing after printing the help.
std::optional<Settings> parse_settings(int argc, char **argv) {
    Settings settings;
    for (const Option &option : parse_options(argc, argv,
                                              {{"channel", true},
                                               {"format", true},
                                               {"bounding-box"},
                                               {"polygon"},
                                               {"velocity"},
                                               {"raw"},
                                               {"reconnect"},
                                               {"transformed"},
                                               {"count", true},
                                               {"duration", true},
                                               {"output", true},
                                               {"hex", true},
                                               {"help"}})) {
        const std::string_view name = option.name;
        if (name == "help") {
            std::fputs(stream_help, stdout);
            return std::nullopt;
        }
        if (name == "channel")
            settings.channel = parse_int32(option);
        else if (name == "format")
            settings.data_format = parse_int32(option);
        else if (name == "count")
            settings.count = parse_count(option, 1);
        else if (name == "duration")
            settings.duration = parse_seconds(option);
        else if (name == "hex")
            settings.hex = std::size_t(parse_count(option, 1, max_dump_bytes));
        else if (name == "output" && option.value.empty())
            throw UsageError("option --output needs a file name");
        else if (name == "output")
            settings.output = std::string(option.value);
        settings.bounding_box |= name == "bounding-box";
        settings.polygon |= name == "polygon";
        settings.velocity |= name == "velocity";
        settings.raw |= name == "raw";
        settings.reconnect |= name == "reconnect";
        settings.transformed |= name == "transformed";
    }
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

  private:
    int fd_;
};

// The heads of messages for --hex, from the receiver thread to the main
// thread, in slots allocated up front so that the callback allocates nothing.
class DumpQueue {
  public:
    struct Dump {
        uint64_t number = 0;
        uint32_t size = 0; // 0: the message does not state its size
        std::vector<uint8_t> head;
    };

    explicit DumpQueue(std::size_t bytes)
        : bytes_(bytes), slots_(std::clamp<std::size_t>(dump_queue_bytes / bytes, 16, 4096)),
          entries_(slots_), heads_(slots_ * bytes) {}

    // Receiver thread. Copies min(size, bytes) bytes; nothing for size 0.
    void push(uint64_t number, uint32_t size, const uint8_t *message) noexcept {
        std::lock_guard lock(mutex_);
        if (pending_ == slots_) {
            ++skipped_;
            return;
        }
        const std::size_t slot = (first_ + pending_) % slots_;
        const std::size_t length = std::min<std::size_t>(size, bytes_);
        entries_[slot] = {number, size, length};
        std::memcpy(heads_.data() + slot * bytes_, message, length);
        ++pending_;
    }

    // Main thread: the dumps so far, and how many were skipped since the last call.
    std::vector<Dump> take(uint64_t &skipped) {
        std::vector<Dump> dumps;
        std::lock_guard lock(mutex_);
        for (; pending_ > 0; --pending_, first_ = (first_ + 1) % slots_) {
            const Entry &entry = entries_[first_];
            const uint8_t *head = heads_.data() + first_ * bytes_;
            dumps.push_back({entry.number, entry.size, {head, head + entry.length}});
        }
        skipped = std::exchange(skipped_, 0);
        return dumps;
    }

  private:
    struct Entry {
        uint64_t number = 0;
        uint32_t size = 0;
        std::size_t length = 0;
    };

    const std::size_t bytes_;
    const std::size_t slots_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<uint8_t> heads_;
    std::size_t first_ = 0;
    std::size_t pending_ = 0;
    uint64_t skipped_ = 0;
};

// What the callbacks share with the main thread. The fields above the
// counters are set before the subscription and only read while it runs.
struct Shared {
    uint64_t limit = 0;
    bool reconnect = false;
    int wake_fd = -1;
    tarvik_recording::Writer *writer = nullptr;
    DumpQueue *dumps = nullptr;

    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> losses{0};
    std::atomic<uint64_t> last_arrival_ns{0};
    // The stream's time counts from here: the first message may arrive before
    // tarvik_subscribe() has returned.
    std::atomic<uint64_t> first_connect_ns{0};
    std::atomic<bool> limit_reached{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> write_failed{false};
    // Set before tarvik_unsubscribe(), whose wake-up the library reports as a
    // disconnect.
    std::atomic<bool> stopping{false};

    void wake() const noexcept {
        const uint64_t one = 1;
        // Fails only with 2^64 - 2 wake-ups pending, when the main thread is
        // awake anyway.
        [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
    }
};

struct FreeMessage {
    void operator()(void *message) const noexcept { std::free(message); }
};

// The size that a delivered message states in its first four bytes, or 0
// when it cannot be its size: below the four bytes themselves, or beyond the
// buffer that holds it (the library allocates each message with malloc()).
uint32_t message_size(void *message) noexcept {
    const std::size_t usable = malloc_usable_size(message);
    if (usable < tarvik_recording::min_message_size)
        return 0;
    const uint32_t size = tarvik_recording::stated_size(static_cast<const uint8_t *>(message));
    return size >= tarvik_recording::min_message_size && size <= usable ? size : 0;
}

void on_message(void *message, void *user_data) noexcept {
    const std::unique_ptr<void, FreeMessage> owned(message);
    Shared &shared = *static_cast<Shared *>(user_data);
    if (shared.limit_reached.load(std::memory_order_relaxed))
        return;
    const uint64_t arrival = monotonic_ns();
    const uint64_t number = shared.messages.load(std::memory_order_relaxed) + 1;
    const uint32_t size = message_size(message);
    const auto *bytes = static_cast<const uint8_t *>(message);
    if (size == 0) {
        shared.malformed.fetch_add(1, std::memory_order_relaxed);
    } else {
        shared.bytes.fetch_add(size, std::memory_order_relaxed);
        if (shared.writer && !shared.write_failed.load(std::memory_order_relaxed) &&
            !shared.writer->append(arrival, bytes, size)) {
            shared.write_failed = true;
            shared.wake();
        }
    }
    if (shared.dumps) {
        shared.dumps->push(number, size, bytes);
        shared.wake();
    }
    shared.last_arrival_ns.store(arrival, std::memory_order_relaxed);
    shared.messages.store(number, std::memory_order_relaxed);
    if (number == shared.limit) {
        shared.limit_reached = true;
        shared.wake();
    }
}

void on_connect(void *user_data) noexcept {
    Shared &shared = *static_cast<Shared *>(user_data);
    if (shared.connects.fetch_add(1, std::memory_order_relaxed) == 0)
        shared.first_connect_ns = monotonic_ns();
    shared.wake();
}

void on_disconnect(void *user_data) noexcept {
    Shared &shared = *static_cast<Shared *>(user_data);
    if (shared.stopping)
        return;
    shared.losses.fetch_add(1, std::memory_order_relaxed);
    if (!shared.reconnect)
        shared.ended = true;
    shared.wake();
}

struct HandleDeleter {
    void operator()(tarvik_t *tarvik) const noexcept { tarvik_delete(tarvik); }
};
using Handle = std::unique_ptr<tarvik_t, HandleDeleter>;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string plural(uint64_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The live status line, on a terminal only: stderr when it is one, else
// stdout. It is drawn with the cursor left at its start, so that whatever
// else is printed (the library's log lines included) writes over it.
class StatusLine {
  public:
    StatusLine() {
        if (::isatty(STDERR_FILENO))
            out_ = stderr;
        else if (::isatty(STDOUT_FILENO))
            out_ = stdout;
    }
    bool shown() const { return out_ != nullptr; }

    void draw(std::string text) {
        if (!out_)
            return;
        winsize size{};
        if (::ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
            text.size() >= size.ws_col)
            text.resize(size.ws_col - 1u);
        std::fprintf(out_, "\r\033[K%s\r", text.c_str());
        std::fflush(out_);
        drawn_ = true;
    }

    // Before anything else is printed to the terminal.
    void clear() {
        if (!out_ || !drawn_)
            return;
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
        drawn_ = false;
    }

  private:
    std::FILE *out_ = nullptr;
    bool drawn_ = false;
};

// Messages and bytes per second over about the last second.
class RateMeter {
  public:
    void sample(Clock::time_point now, uint64_t messages, uint64_t bytes) {
        samples_.push_back({now, messages, bytes});
        while (samples_.size() > 2 && now - samples_[1].time >= std::chrono::seconds(1))
            samples_.erase(samples_.begin());
    }
    double messages_per_second() const { return rate(&Sample::messages); }
    double bytes_per_second() const { return rate(&Sample::bytes); }

  private:
    struct Sample {
        Clock::time_point time;
        uint64_t messages;
        uint64_t bytes;
    };
    double rate(uint64_t Sample::*field) const {
        if (samples_.size() < 2)
            return 0;
        const Sample &first = samples_.front();
        const Sample &last = samples_.back();
        const double seconds = seconds_between(first.time, last.time);
        return seconds > 0 ? double(last.*field - first.*field) / seconds : 0;
    }
    std::vector<Sample> samples_;
};

void print_dump(const DumpQueue::Dump &dump) {
    if (dump.size == 0) {
        std::printf("message %llu: does not begin with its size\n",
                    static_cast<unsigned long long>(dump.number));
        return;
    }
    std::printf("message %llu: %u bytes\n", static_cast<unsigned long long>(dump.number),
                dump.size);
    for (std::size_t row = 0; row < dump.head.size(); row += 16) {
        char hex[16 * 3 + 2] = {};
        char text[17] = {};
        std::size_t used = 0;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8)
                hex[used++] = ' ';
            if (row + i < dump.head.size()) {
                const uint8_t byte = dump.head[row + i];
                used += std::size_t(std::snprintf(hex + used, sizeof hex - used, "%02x ", byte));
                text[i] = byte >= 0x20 && byte < 0x7f ? char(byte) : '.';
            } else {
                used += std::size_t(std::snprintf(hex + used, sizeof hex - used, "   "));
            }
        }
        std::printf("  %08zx  %s |%s|\n", row, hex, text);
    }
}

// Prints what the queue holds; false when stdout can no longer be written.
bool print_dumps(DumpQueue *dumps, StatusLine &status) {
    if (!dumps)
        return true;
    uint64_t skipped = 0;
    const std::vector<DumpQueue::Dump> taken = dumps->take(skipped);
    if (taken.empty() && skipped == 0)
        return true;
    status.clear();
    if (skipped > 0)
        std::printf("(%s not dumped: the output did not keep up)\n",
                    plural(skipped, "message", "messages").c_str());
    for (const DumpQueue::Dump &dump : taken)
        print_dump(dump);
    return std::fflush(stdout) == 0;
}

enum class Ending {
    interrupted,
    count_reached,
    duration_passed,
    stream_ended,
    write_failed,
    output_closed,
    subscribe_failed,
};

std::string signal_name(int signo) {
    return std::string("SIG") + sigabbrev_np(signo);
}

std::string ending_text(Ending ending, int signal_number, int subscribe_result) {
    switch (ending) {
    case Ending::interrupted:
        return "stopped by " + signal_name(signal_number);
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
    case Ending::subscribe_failed:
        return "the subscription failed: " + describe_result(subscribe_result);
    }
    return {};
}

void print_summary(const Shared &shared, double seconds, const std::string &ending,
                   const Settings &settings, uint64_t recorded) {
    const uint64_t messages = shared.messages;
    const uint64_t bytes = shared.bytes;
    std::printf("%s (%s) in %.3f s: %.1f messages/s, %.2f MB/s\n",
                plural(messages, "message", "messages").c_str(),
                plural(bytes, "byte", "bytes").c_str(), seconds,
                seconds > 0 ? double(messages) / seconds : 0.0,
                seconds > 0 ? double(bytes) / seconds / 1e6 : 0.0);
    std::printf("%s, %s; %s\n", plural(shared.connects, "connect", "connects").c_str(),
                plural(shared.losses, "loss", "losses").c_str(), ending.c_str());
    if (shared.malformed > 0)
        std::printf("%s without a valid size: not counted in bytes%s\n",
                    plural(shared.malformed, "message", "messages").c_str(),
                    settings.output ? ", not recorded" : "");
    if (settings.output)
        std::printf("recorded %s to %s\n", plural(recorded, "message", "messages").c_str(),
                    settings.output->c_str());
    std::fflush(stdout);
}

std::string status_text(const Shared &shared, const RateMeter &rates) {
    const uint64_t last = shared.last_arrival_ns;
    char since[32] = "-";
    if (last != 0)
        std::snprintf(since, sizeof since, "%.1f s ago", double(monotonic_ns() - last) / 1e9);
    char text[160];
    std::snprintf(
        text, sizeof text, "%llu msgs  %.1f msg/s  %.2f MB/s  connects %llu  losses %llu  last %s",
        static_cast<unsigned long long>(shared.messages.load()), rates.messages_per_second(),
        rates.bytes_per_second() / 1e6, static_cast<unsigned long long>(shared.connects.load()),
        static_cast<unsigned long long>(shared.losses.load()), since);
    return text;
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
    signalfd_siginfo info{};
    if (fds[0].revents != 0 && ::read(signal_fd, &info, sizeof info) == sizeof info)
        event.signal = int(info.ssi_signo);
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

// tarvik_subscribe() may retry for minutes and cannot be interrupted, so it
// runs on a thread of its own while this one watches for a stop signal and
// keeps the status line going. Returns its result; on a stop signal the
// process ends here, with the recording's header already on disk.
int subscribe_interruptibly(tarvik_t *tarvik, int signal_fd, const std::string &target,
                            StatusLine &status, const Shared &shared, const Settings &settings) {
    const Fd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (done.get() < 0) {
        print_error(std::string("cannot create an eventfd: ") + std::strerror(errno));
        return TARVIK_ERROR;
    }
    std::atomic<int> result{TARVIK_OK};
    std::thread connector([&] {
        result = tarvik_subscribe(tarvik);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(done.get(), &one, sizeof one);
    });
    const auto start = Clock::now();
    for (;;) {
        const Event event = wait_for_event(
            signal_fd, done.get(),
            status.shown() ? std::optional(Clock::now() + status_period) : std::nullopt);
        if (event.woken)
            break;
        if (event.signal != 0) {
            status.clear();
            print_error("interrupted while connecting to " + target);
            print_summary(shared, 0, "stopped by " + signal_name(event.signal), settings, 0);
            std::fflush(stderr);
            std::_Exit(exit_failure);
        }
        char text[200];
        std::snprintf(text, sizeof text, "connecting to %s ... %.1f s", target.c_str(),
                      seconds_between(start, Clock::now()));
        status.draw(text);
    }
    connector.join();
    return result;
}

struct Outcome {
    Ending ending = Ending::interrupted;
    int signal = 0;
};

// Prints dumps and the status line until something ends the stream.
Outcome receive(const Shared &shared, int signal_fd, StatusLine &status, const Settings &settings) {
    const auto start = Clock::now();
    const std::optional<Clock::time_point> deadline =
        settings.duration
            ? std::optional(start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(*settings.duration)))
            : std::nullopt;
    RateMeter rates;
    auto next_status = start;
    for (;;) {
        const int signal =
            wait_for_event(
                signal_fd, shared.wake_fd,
                earliest(deadline, status.shown() ? std::optional(next_status) : std::nullopt))
                .signal;
        if (!print_dumps(shared.dumps, status))
            return {Ending::output_closed};
        if (signal != 0)
            return {Ending::interrupted, signal};
        if (shared.write_failed)
            return {Ending::write_failed};
        if (shared.limit_reached)
            return {Ending::count_reached};
        if (shared.ended)
            return {Ending::stream_ended};
        const auto now = Clock::now();
        if (deadline && now >= *deadline)
            return {Ending::duration_passed};
        if (status.shown() && now >= next_status) {
            rates.sample(now, shared.messages, shared.bytes);
            status.draw(status_text(shared, rates));
            next_status = now + status_period;
        }
    }
}

void apply_settings(tarvik_t *tarvik, const Settings &settings) {
    tarvik_set_on_message_arrived_callback(tarvik, on_message);
    tarvik_set_on_connect_callback(tarvik, on_connect);
    tarvik_set_on_disconnect_callback(tarvik, on_disconnect);
    tarvik_set_reconnect(tarvik, settings.reconnect);
    if (settings.bounding_box)
        tarvik_set_bounding_box_enabled(tarvik);
    if (settings.polygon)
        tarvik_set_polygon_enabled(tarvik);
    if (settings.velocity)
        tarvik_set_velocity_enabled(tarvik);
    if (settings.raw)
        tarvik_set_raw_enabled(tarvik);
}

// The library would choose the only channel from this same cached list;
// asking first names the channel in the recording and words the refusal.
std::optional<int32_t> only_channel(tarvik_t *tarvik, const char *service) {
    const int32_t *channels = nullptr;
    const int count = tarvik_get_supported_channels(tarvik, &channels);
    if (count < 0) {
        print_error("cannot get the channels of " + std::string(service) + ": " +
                    describe_result(count));
        return std::nullopt;
    }
    if (count != 1) {
        print_error(not_one_channel(service, channels, count));
        return std::nullopt;
    }
    return channels[0];
}

} // namespace

int run_stream(int argc, char **argv) {
    const std::optional<Settings> parsed = parse_settings(argc, argv);
    if (!parsed)
        return 0;
    const Settings &settings = *parsed;
    const char *service = service_name(settings.transformed);

    Shared shared;
    shared.limit = settings.count;
    shared.reconnect = settings.reconnect;
    Handle handle(tarvik_create(settings.channel, settings.data_format, &shared));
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
    std::optional<int32_t> channel = settings.channel;
    if (settings.channel < 0 && !(channel = only_channel(tarvik, service)))
        return exit_failure;

    // From here on threads run: the stop signals must reach the signalfd only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        print_error("cannot block SIGINT and SIGTERM");
        return exit_failure;
    }
    const Fd signal_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    const Fd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (signal_fd.get() < 0 || wake_fd.get() < 0) {
        print_error(std::string("cannot create the event descriptors: ") + std::strerror(errno));
        return exit_failure;
    }
    shared.wake_fd = wake_fd.get();

    std::optional<tarvik_recording::Writer> writer;
    if (settings.output) {
        try {
            writer.emplace(*settings.output, settings.data_format, *channel);
        } catch (const std::system_error &error) {
            print_error(error.what());
            return exit_failure;
        }
        shared.writer = &*writer;
    }
    std::optional<DumpQueue> dumps;
    if (settings.hex > 0) {
        dumps.emplace(settings.hex);
        shared.dumps = &*dumps;
    }

    StatusLine status;
    const std::string target = std::string(service) + ", channel " + std::to_string(*channel) +
                               ", data format " + std::to_string(settings.data_format);
    const int subscribed =
        subscribe_interruptibly(tarvik, signal_fd.get(), target, status, shared, settings);
    Outcome outcome{Ending::subscribe_failed};
    double seconds = 0;
    if (subscribed == TARVIK_OK) {
        outcome = receive(shared, signal_fd.get(), status, settings);
        const uint64_t first_connect = shared.first_connect_ns;
        if (first_connect != 0)
            seconds = double(monotonic_ns() - first_connect) / 1e9;
        shared.stopping = true;
        if (tarvik_unsubscribe(tarvik) != 0)
            print_error("unsubscribing failed");
        if (outcome.ending != Ending::output_closed)
            print_dumps(shared.dumps, status);
    } else {
        print_error("cannot subscribe to " + target + ": " + describe_result(subscribed));
    }
    status.clear();
    handle.reset();

    bool recording_failed = false;
    uint64_t recorded = 0;
    if (writer) {
        recorded = writer->messages();
        try {
            writer->close();
        } catch (const std::system_error &error) {
            print_error(error.what());
            recording_failed = true;
        }
    }
    print_summary(shared, seconds, ending_text(outcome.ending, outcome.signal, subscribed),
                  settings, recorded);
    const bool complete =
        subscribed == TARVIK_OK && !recording_failed && outcome.ending != Ending::output_closed &&
        outcome.ending != Ending::write_failed && !(writer && shared.malformed > 0);
    return complete ? 0 : exit_failure;
}

} // namespace tarvik_cli
