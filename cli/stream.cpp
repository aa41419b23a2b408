// `tarvik stream`: one subscription, the source, feeding small sinks: the
// status line, hex dumps, JSON lines and the recording.
//
// The library runs the callbacks on its receiver thread, the message callback
// with the handle's lock held, so the source only counts and hands each
// message to the sinks' take(), which copy what they need into memory they
// allocated beforehand and wake the main thread. The main thread does all the
// printing, in the sinks' drain() and the status line. SIGINT and SIGTERM are blocked
// from the moment the first thread starts and arrive through a signalfd in
// the main thread's poll.
#include "cli.hpp"
#include <tarvik_json/json.hpp>
#include <tarvik_options/content_options.hpp>
#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/descriptor.hpp>
#include <tarvik_posix/stop_signals.hpp>
#include <tarvik_posix/wakeup.hpp>
#include <tarvik_recording/recording.hpp>

#include <tarvik.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
last message, and while no stream runs what it waits for and why; a summary
follows there at the end.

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
      --timeout S      give up when no stream has begun within S seconds
      --idle-timeout S give up when no message came for S seconds, from the
                       start or since the last one (a stream that is open but
                       silent, or lost and waiting with --reconnect)
  -o, --output FILE    record the messages to FILE, "-" for standard output
                       (see tarvik-recording(5))
      --hex N          print the first N bytes of each message (N up to 65536)
      --json           print one JSON object per message: channel, number,
                       size, monotonic and wall-clock (since the epoch)
                       arrival and the gap since the one before, in seconds,
                       and with --hex N the bytes as "hex"; the summary is one
                       JSON object on standard error
  -h, --help           show this text
  -V, --version        show the versions of the tool and the library

Dumps and JSON lines that the output cannot keep up with are skipped and
counted: the stream is not held back for them. Rates are taken from the first
message to the last.

Without --reconnect a service that is not available (-3) is asked again once
a second for up to 180 s, or --timeout; Ctrl-C ends the wait. A failure is
shown with its reason: the service's error, or what could not be reached.

Exit status: 0 when the run did what was asked (--count reached, --duration
over, Ctrl-C, standard output closed); 1 on failure; 2 for bad usage; 3 when
--timeout or --idle-timeout passed, or --duration before a stream began; 5
when the stream ended or was lost (without --reconnect) before that, as when
the service stops or crashes, or a replay reaches the end of its file.
)help";

constexpr uint64_t max_dump_bytes = 65536;
// The dumps waiting for the main thread take at most this much memory.
constexpr std::size_t dump_queue_bytes = std::size_t{8} * 1024 * 1024;
constexpr auto status_period = std::chrono::milliseconds(250);
// How long a stopping stream waits for the service to release its session;
// the service frees it anyway once the stream's socket is closed.
constexpr auto release_bound = std::chrono::milliseconds(2000);

using Clock = std::chrono::steady_clock;
using tarvik_options::Value;
using tarvik_posix::Descriptor;
using tarvik_posix::Wakeup;

struct Settings {
    int32_t channel = -1;
    int32_t data_format = 3;
    tarvik_options::ContentOptions content;
    bool reconnect = false;
    bool transformed = false;
    bool json = false;
    uint64_t count = 0; // 0: no limit
    std::optional<double> duration;
    std::optional<double> timeout;      // for the first connection
    std::optional<double> idle_timeout; // for each wait for a message
    std::optional<std::string> output;  // "-": standard output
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
        {"timeout", 0, Value::required},
        {"idle-timeout", 0, Value::required},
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
        else if (name == "timeout")
            settings.timeout = tarvik_options::to_seconds(given);
        else if (name == "idle-timeout")
            settings.idle_timeout = tarvik_options::to_seconds(given);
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

enum class Ending {
    interrupted,
    count_reached,
    duration_passed,
    no_stream, // --timeout or --duration passed without a connection
    idle,      // --idle-timeout passed without a message
    stream_ended,
    write_failed,
    output_closed,
};

// What ended the stream; `detail` is the library's reason for a stream that
// ended, or where things stood when the idle timeout passed.
struct Outcome {
    Ending ending;
    int signal = 0; // of Ending::interrupted
    std::string detail;
};

std::string ending_text(const Outcome &outcome, const Settings &settings) {
    const std::string detail = outcome.detail.empty() ? "" : ": " + outcome.detail;
    switch (outcome.ending) {
    case Ending::interrupted:
        return std::string("stopped by SIG") + sigabbrev_np(outcome.signal);
    case Ending::count_reached:
        return "the count was reached";
    case Ending::duration_passed:
        return "the duration passed";
    case Ending::no_stream:
        return "no stream began in time";
    case Ending::idle:
        return "no message for " + seconds_given(*settings.idle_timeout) + " s" + detail;
    case Ending::stream_ended:
        return std::string("the stream ended") +
               (settings.count > 0  ? " before the count was reached"
                : settings.duration ? " before the duration passed"
                                    : "") +
               detail;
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

// Where a stream stands while none runs, for the status line: the whole
// text ("waiting for com.ostrel.Plenvora1, channel 1, data format 3:
// REASON") and a brief one for a narrow terminal ("waiting: REASON").
struct Standing {
    std::string full;
    std::string brief;
};

// A figure of the status line; those with the lowest `keep` stay longest
// on a narrow terminal.
struct Figure {
    std::string text;
    int keep;
};

constexpr const char *figure_gap = "  ";

// The status line in `width` columns: the standing whole if it fits, else
// its brief form, cut with an ellipsis only when even that is too wide;
// then the figures that fit in the columns left, in their order.
std::string status_text(const std::optional<Standing> &standing, const std::vector<Figure> &figures,
                        std::size_t width) {
    std::string head;
    if (standing)
        head = columns_of(standing->full) <= width    ? standing->full
               : columns_of(standing->brief) <= width ? standing->brief
                                                      : fitted(standing->brief, width);
    std::vector<bool> shown(figures.size(), false);
    std::vector<std::size_t> order(figures.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return figures[a].keep < figures[b].keep;
    });
    std::size_t used = columns_of(head);
    for (const std::size_t i : order) {
        const std::size_t needed =
            columns_of(figures[i].text) + (used > 0 ? std::strlen(figure_gap) : 0);
        if (used + needed <= width) {
            shown[i] = true;
            used += needed;
        }
    }
    std::string text = head;
    for (std::size_t i = 0; i < figures.size(); ++i)
        if (shown[i])
            text += (text.empty() ? "" : figure_gap) + figures[i].text;
    return text;
}

// The live status line on standard error, when that is a terminal. It is
// drawn with the cursor left at its start, so that whatever else is printed
// there (the library's log lines included) writes over it.
class StatusLine {
  public:
    StatusLine() : shown_(::isatty(STDERR_FILENO) == 1) {}
    bool shown() const { return shown_; }

    // Sized to the terminal as it is now; one column stays free, so that
    // the cursor never wraps to a new line.
    void draw(const std::optional<Standing> &standing, const std::vector<Figure> &figures) {
        if (!shown_)
            return;
        winsize size{};
        const std::size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1
                                      ? size.ws_col - 1u
                                      : std::numeric_limits<std::size_t>::max();
        std::fprintf(stderr, "\r\033[K%s\r", status_text(standing, figures, width).c_str());
        drawn_ = true;
    }

    // Before anything else is printed to the terminal.
    void clear() {
        if (!shown_ || !drawn_)
            return;
        std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

    // Every status period while the stream runs, with the library's
    // counters and, while no stream runs, where it stands.
    void tick(const tarvik_statistics &counters, const std::optional<Standing> &standing) {
        const auto now = Clock::now();
        samples_.push_back({now, counters.messages, counters.bytes});
        while (samples_.size() > 2 && now - samples_[1].time >= std::chrono::seconds(1))
            samples_.erase(samples_.begin());
        char since[32] = "-";
        if (counters.last_message_ns != 0)
            std::snprintf(since, sizeof since, "%.1f s ago",
                          double(tarvik_posix::monotonic_ns() - counters.last_message_ns) / 1e9);
        char per_second[32];
        std::snprintf(per_second, sizeof per_second, "%.1f msg/s", rate(&Sample::messages));
        draw(standing, {{std::to_string(counters.messages) + " msgs", 0},
                        {per_second, 1},
                        {format_rate(rate(&Sample::bytes)), 4},
                        {"connects " + std::to_string(counters.connects), 5},
                        {"losses " + std::to_string(counters.losses), 2},
                        {std::string("last ") + since, 3}});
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
    PrintingSink(std::size_t head_bytes, const Wakeup &wakeup)
        : queue_(head_bytes), wakeup_(wakeup) {}

    void take(const Delivery &delivery) noexcept override {
        queue_.push(delivery);
        wakeup_.wake();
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
    const Wakeup &wakeup_;
};

// --hex N: the first N bytes of each message on standard output.
class HexSink : public PrintingSink {
  public:
    HexSink(std::size_t bytes, const Wakeup &wakeup, StatusLine &status)
        : PrintingSink(bytes, wakeup), status_(status) {}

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

// --json: one object per message and line on standard output; every time
// in seconds.
class JsonSink : public PrintingSink {
  public:
    JsonSink(std::size_t hex_bytes, const Wakeup &wakeup, const std::atomic<int32_t> &channel)
        : PrintingSink(hex_bytes, wakeup), hex_(hex_bytes > 0), channel_(channel) {}

  private:
    void print(const std::vector<HeadQueue::Entry> &taken, uint64_t skipped) override {
        const int channel = channel_.load(std::memory_order_relaxed);
        if (skipped > 0) {
            line_.clear();
            line_.object().key("channel").number(channel).key("skipped").number(skipped);
            std::printf("%s\n", line_.end_object().text().c_str());
        }
        for (const HeadQueue::Entry &entry : taken) {
            const Delivery &d = entry.delivery;
            line_.clear();
            line_.object()
                .key("channel")
                .number(channel)
                .key("number")
                .number(d.number)
                .key("size")
                .number(d.size)
                .key("monotonic")
                .json(tarvik_posix::seconds_text(d.arrival_ns))
                .key("time")
                .json(tarvik_posix::seconds_text(d.wall_ns))
                .key("gap");
            if (d.number == 1)
                line_.null();
            else
                line_.json(tarvik_posix::seconds_text(d.gap_ns));
            if (hex_)
                line_.key("hex").string(hex_string(entry.head.data(), entry.head.size()));
            std::printf("%s\n", line_.end_object().text().c_str());
        }
    }

    const bool hex_;
    const std::atomic<int32_t> &channel_;
    tarvik_json::Writer line_; // kept, with its buffer, from one line to the next
};

// Where --output FILE writes. A regular file, or one that is not there yet,
// is written as a temporary file beside it, which keep() renames into place:
// a run that fails before its first message leaves what was there. Anything
// else (a device, a pipe) is written as it is.
class OutputFile {
  public:
    explicit OutputFile(const std::string &path) : path_(path) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            fd_.reset(tarvik_recording::create_file(path));
            return;
        }
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string name = folder + "." + base + ".XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "cannot create " + path);
        fd_.reset(fd);
        temporary_ = std::move(name);
        // As a new file of create_file() would be, not mkostemp()'s 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0644 & ~mask);
    }
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    int release() { return fd_.release(); }
    bool kept() const { return temporary_.empty(); }

    // The recording replaces what was at the path. Throws std::system_error.
    void keep() {
        if (kept())
            return;
        if (::rename(temporary_.c_str(), path_.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot put the recording in place as " + path_);
        temporary_.clear();
    }
    // Removes the temporary file unless it was kept.
    void discard() noexcept {
        if (!kept())
            ::unlink(temporary_.c_str());
        temporary_.clear();
    }

  private:
    const std::string path_;
    Descriptor fd_;
    std::string temporary_; // empty once kept, or when written in place
};

// --output: every message into the recording, through its writer's buffer.
// The first message recorded wakes the main thread, which puts a file in
// place.
class RecordingSink : public Sink {
  public:
    RecordingSink(tarvik_recording::Writer &writer, OutputFile *file, const Wakeup &wakeup)
        : writer_(writer), file_(file), wakeup_(wakeup) {}

    void take(const Delivery &delivery) noexcept override {
        if (failed_.load(std::memory_order_relaxed))
            return;
        if (!writer_.append(delivery.arrival_ns, delivery.bytes, uint32_t(delivery.size))) {
            failed_ = true;
            wakeup_.wake();
        } else if (!recorded_.exchange(true, std::memory_order_release)) {
            wakeup_.wake();
        }
    }

    std::optional<Ending> drain() override {
        if (failed_)
            return !file_ && writer_.error() == EPIPE ? Ending::output_closed
                                                      : Ending::write_failed;
        if (file_ && recorded_.load(std::memory_order_acquire) && !file_->kept()) {
            try {
                file_->keep();
            } catch (const std::system_error &error) {
                print_error(error.what());
                failed_ = true;
                return Ending::write_failed;
            }
        }
        return std::nullopt;
    }

  private:
    tarvik_recording::Writer &writer_;
    OutputFile *const file_; // null for standard output
    const Wakeup &wakeup_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> recorded_{false};
};

// The subscription: the handle's callbacks count, stop at the limit, hand
// each message to the sinks, and keep whether a stream runs and the
// library's last reason for one that does not.
struct Source {
    // The channel subscribed to, once the connector knows it.
    std::atomic<int32_t> channel{-1};
    // "com.ostrel.Plenvora1, channel 1, data format 3": set by the connector
    // before the subscription, read by the main thread after it.
    std::string target;
    uint64_t limit = 0;
    bool reconnect = false;
    const Wakeup *wakeup = nullptr;
    std::vector<Sink *> sinks; // set before the subscription, read while it runs
    Counters counters;
    std::atomic<bool> limit_reached{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> connected{false};
    uint64_t previous_arrival_ns = 0; // receiver thread only
    mutable std::mutex failure_mutex;
    std::string failure; // the last failure's reason, made printable

    void on_message(const tarvik::Message &message) noexcept {
        Source &source = *this;
        if (source.limit_reached.load(std::memory_order_relaxed))
            return;
        const std::size_t size = message.size();
        Counters &counters = source.counters;
        Delivery delivery;
        delivery.arrival_ns = uint64_t(tarvik_posix::monotonic_ns());
        delivery.wall_ns = uint64_t(tarvik_posix::wall_clock_ns());
        delivery.number = counters.messages.load(std::memory_order_relaxed) + 1;
        delivery.gap_ns =
            delivery.number == 1 ? 0 : delivery.arrival_ns - source.previous_arrival_ns;
        delivery.bytes = static_cast<const uint8_t *>(message.data());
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
            source.wakeup->wake();
        }
    }

    void on_connect() noexcept {
        connected = true;
        wakeup->wake();
    }

    void on_loss() noexcept {
        connected = false;
        if (!reconnect)
            ended = true;
        wakeup->wake();
    }

    // Before the loss that it explains, and for each attempt that failed.
    void on_failure(std::string_view reason) noexcept {
        try {
            std::string text = printable(reason);
            std::lock_guard lock(failure_mutex);
            failure = std::move(text);
        } catch (const std::bad_alloc &) {
        }
    }

    std::string last_failure() const {
        std::lock_guard lock(failure_mutex);
        return failure;
    }

    // Where things stand while no stream runs; nothing while one does.
    std::optional<Standing> standing() const {
        if (connected)
            return std::nullopt;
        const std::string reason = last_failure();
        if (reason.empty())
            return Standing{"connecting to " + target, "connecting"};
        return Standing{"waiting for " + target + ": " + reason, "waiting: " + reason};
    }
};

tarvik_statistics statistics_of(tarvik_t *tarvik) {
    tarvik_statistics statistics{};
    statistics.size = sizeof statistics;
    tarvik_get_statistics(tarvik, &statistics);
    return statistics;
}

// The messages and bytes that the run took (up to --count), and from the
// library its connects and losses: the service closing the stream counts as
// a loss, since nothing tells it from a service that crashed.
void print_summary(const Counters &counters, const tarvik_statistics &library, int32_t channel,
                   const std::string &ending, const Settings &settings,
                   std::optional<uint64_t> recorded) {
    const uint64_t messages = counters.messages;
    const uint64_t bytes = counters.bytes;
    const uint64_t connects = library.connects;
    const uint64_t losses = library.losses;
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
        tarvik_json::Writer json;
        json.object()
            .key("channel")
            .number(channel)
            .key("messages")
            .number(messages)
            .key("bytes")
            .number(bytes)
            .key("seconds")
            .fixed(span, 9)
            .key("messages_per_second")
            .fixed(message_rate, 3)
            .key("bytes_per_second")
            .fixed(byte_rate, 1)
            .key("connects")
            .number(connects)
            .key("losses")
            .number(losses)
            .key("ending")
            .string(ending);
        if (recorded)
            json.key("recorded").number(*recorded).key("output").string(output);
        std::fprintf(stderr, "%s\n", json.end_object().text().c_str());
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
                 plural(connects, "connect", "connects").c_str(),
                 plural(losses, "loss", "losses").c_str(), ending.c_str());
    if (recorded && (*recorded > 0 || *settings.output == "-"))
        std::fprintf(stderr, "recorded %s to %s\n",
                     plural(*recorded, "message", "messages").c_str(), output.c_str());
    else if (recorded)
        std::fprintf(stderr, "nothing recorded: %s is left as it was\n", output.c_str());
}

struct Event {
    int signal = 0; // the stop signal that arrived, or 0
    bool woken = false;
};

// Waits for the wake-up descriptor, a stop signal or the deadline.
Event wait_for_event(int signal_fd, const Wakeup &wakeup,
                     std::optional<Clock::time_point> deadline) {
    int timeout_ms = -1;
    if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout_ms = int(std::clamp<int64_t>(left, 0, 60'000));
    }
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
    Event event;
    if (::poll(fds, 2, timeout_ms) <= 0)
        return event;
    event.woken = fds[1].revents != 0 && wakeup.drain();
    if (fds[0].revents != 0)
        event.signal = std::max(0, tarvik_posix::read_stop_signal(signal_fd));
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
    void set(std::string full, std::string brief) {
        std::lock_guard lock(mutex_);
        standing_ = {std::move(full), std::move(brief)};
    }
    Standing get() const {
        std::lock_guard lock(mutex_);
        return standing_;
    }

  private:
    mutable std::mutex mutex_;
    Standing standing_;
};

// Everything up to a running subscription, on the connector thread: the
// channel, the recording's header with the service's answers, and the
// subscription. With --reconnect a service that is not there yet (a general
// failure, the bus's "service unknown" among them) or not available is asked
// again once a second. stop(), from the main thread, cuts every wait short:
// the pause, and through tarvik_cancel() the library's calls.
class Connector {
  public:
    Connector(tarvik::Client &client, const Settings &settings, Source &source, Progress &progress)
        : client_(client), tarvik_(client.native()), settings_(settings), source_(source),
          progress_(progress), service_(client.service_name()) {}

    // Returns 0 once subscribed, or the failing result after printing it
    // (nothing when stopped).
    int run(Descriptor &output, OutputFile *file, std::optional<tarvik_recording::Writer> &writer,
            std::optional<RecordingSink> &recording) {
        channel_ = settings_.channel;
        progress_.set("connecting to " + service_, "connecting");
        if (channel_ < 0) {
            const int32_t *channels = nullptr;
            int count = 0;
            const int listed = attempt("the channels of " + service_, [&] {
                return tarvik_query_supported_channels(tarvik_, &channels, &count);
            });
            if (listed != TARVIK_OK) {
                failed("cannot get the channels of " + service_);
                return listed;
            }
            // The library chooses the service's only channel, and says why
            // it cannot when the list names none or several; the status
            // line and the recording need the choice before the stream.
            if (count != 1) {
                const char *const *table = nullptr;
                int entries = 0;
                const int chosen = tarvik_query_object_classifications(tarvik_, &table, &entries);
                if (chosen != TARVIK_OK) {
                    failed("cannot subscribe to " + service_);
                    return chosen;
                }
                tarvik_query_supported_channels(tarvik_, &channels, &count);
            }
            channel_ = channels[0];
        }
        source_.channel = channel_;
        target_ = service_ + ", channel " + std::to_string(channel_) + ", data format " +
                  std::to_string(settings_.data_format);
        source_.target = target_;
        progress_.set("connecting to " + target_, "connecting");
        if (output.get() >= 0) {
            try {
                writer.emplace(output.release(),
                               *settings_.output == "-" ? "standard output" : *settings_.output,
                               settings_.data_format, channel_, service_info());
            } catch (const std::exception &error) {
                print_error(error.what());
                return TARVIK_ERROR;
            }
            recording.emplace(*writer, file, *source_.wakeup);
            source_.sinks.push_back(&*recording);
        }
        if (stopping())
            return TARVIK_ERROR;
        const int subscribed = attempt(target_, [&]() -> int {
            try {
                client_.subscribe();
                return TARVIK_OK;
            } catch (const tarvik::Error &error) {
                return error.code();
            }
        });
        if (subscribed != TARVIK_OK)
            failed("cannot subscribe to " + target_);
        return subscribed;
    }

    // From another thread: ends the attempts and the call in progress, and
    // every later call, since a cancel stays until it is cleared.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        pause_.notify_all();
        client_.cancel();
    }

    // What the connector was doing, for the line that says why it ended.
    std::string doing() const { return progress_.get().full; }

  private:
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void failed(const std::string &what) {
        if (!stopping())
            print_error(what + ": " + last_error(tarvik_));
    }

    // Runs `call` until it succeeds, or once without --reconnect.
    template <typename Call>
    int attempt(const std::string &what, Call call) {
        for (;;) {
            const int result = call();
            if (!settings_.reconnect || (result != TARVIK_ERROR && result != TARVIK_UNAVAILABLE) ||
                result >= 0)
                return result;
            const std::string reason = last_error(tarvik_);
            std::string waiting = "waiting for " + what;
            waiting.append(": ").append(reason);
            progress_.set(waiting, "waiting: " + reason);
            std::unique_lock lock(mutex_);
            if (pause_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; }))
                return result;
        }
    }

    // What the recording keeps of the service; a question that fails leaves
    // its part unknown, with a warning.
    tarvik_recording::ServiceInfo service_info() {
        tarvik_recording::ServiceInfo info;
        const int32_t *channels = nullptr;
        int count = 0;
        const int listed = tarvik_query_supported_channels(tarvik_, &channels, &count);
        if (listed == TARVIK_OK)
            info.channels.emplace(channels, channels + count);
        if (stopping())
            return info;
        if (listed != TARVIK_OK)
            print_error("the recording holds no channel list: " + last_error(tarvik_));
        const char *const *table = nullptr;
        int entries = 0;
        if (tarvik_query_object_classifications(tarvik_, &table, &entries) == TARVIK_OK) {
            info.classes.emplace();
            for (int32_t id = 0; id < entries; ++id)
                if (table[id])
                    info.classes->push_back({id, table[id]});
        } else if (!stopping()) {
            print_error("the recording holds no classification table: " + last_error(tarvik_));
        }
        return info;
    }

    tarvik::Client &client_;
    tarvik_t *const tarvik_;
    const Settings &settings_;
    Source &source_;
    Progress &progress_;
    const std::string service_;
    int32_t channel_ = -1;
    std::string target_;
    std::mutex mutex_;
    std::condition_variable pause_;
    bool stopping_ = false;
};

// The run's deadlines: --timeout for the first stream, --duration, and
// --idle-timeout, which every message moves on.
struct Deadlines {
    Clock::time_point start;
    std::optional<Clock::time_point> connect_by;
    std::optional<Clock::time_point> end;
    std::optional<Clock::duration> idle;

    // The idle bound after the start or the last message. Arrivals are
    // taken on CLOCK_MONOTONIC, the clock that steady_clock reads.
    std::optional<Clock::time_point> idle_by(const Counters &counters) const {
        if (!idle)
            return std::nullopt;
        const Clock::time_point last(std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(counters.last_arrival_ns.load(std::memory_order_relaxed))));
        return std::max(start, last) + *idle;
    }
};

// Prints what the sinks hold and the status line until something ends the
// stream.
Outcome receive(tarvik_t *tarvik, Source &source, int signal_fd, StatusLine &status,
                const Deadlines &deadlines) {
    auto next_status = Clock::now();
    for (;;) {
        std::optional<Clock::time_point> wake =
            earliest(deadlines.end, deadlines.idle_by(source.counters));
        if (statistics_of(tarvik).connects == 0)
            wake = earliest(wake, deadlines.connect_by);
        if (status.shown())
            wake = earliest(wake, next_status);
        const int signal = wait_for_event(signal_fd, *source.wakeup, wake).signal;
        for (Sink *sink : source.sinks)
            if (const std::optional<Ending> ending = sink->drain())
                return {*ending, 0, {}};
        if (signal != 0)
            return {Ending::interrupted, signal, {}};
        if (source.limit_reached)
            return {Ending::count_reached, 0, {}};
        if (source.ended)
            return {Ending::stream_ended, 0, source.last_failure()};
        const auto now = Clock::now();
        const auto passed = [now](std::optional<Clock::time_point> deadline) {
            return deadline && now >= *deadline;
        };
        const bool never_connected = statistics_of(tarvik).connects == 0;
        if (passed(deadlines.end) || (never_connected && passed(deadlines.connect_by)))
            return {never_connected ? Ending::no_stream : Ending::duration_passed, 0, {}};
        if (passed(deadlines.idle_by(source.counters))) {
            const std::optional<Standing> standing = source.standing();
            return {Ending::idle, 0,
                    standing ? standing->full : "the stream from " + source.target + " is open"};
        }
        if (status.shown() && now >= next_status) {
            status.tick(statistics_of(tarvik), source.standing());
            next_status = now + status_period;
        }
    }
}

std::optional<Clock::time_point> deadline_after(Clock::time_point start,
                                                std::optional<double> seconds) {
    if (!seconds)
        return std::nullopt;
    return start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

// Ends the subscription, if one is held, waiting at most the release bound
// for the service to release the session; the library logs a release that
// ran out.
void stop(tarvik::Client &client) {
    try {
        client.set_release_timeout(release_bound);
        client.unsubscribe();
    } catch (const tarvik::Error &error) {
        print_error("unsubscribing failed: " + printable(error.reason()));
    }
}

void apply_settings(tarvik::Client &client, Source &source, const Settings &settings) {
    client.on_message([&source](tarvik::Message message) { source.on_message(message); });
    client.on_connect([&source] { source.on_connect(); });
    client.on_loss([&source] { source.on_loss(); });
    client.on_failure([&source](int, std::string_view reason) { source.on_failure(reason); });
    client.set_reconnect(settings.reconnect);
    if (settings.timeout)
        client.set_first_connection_timeout(
            std::chrono::milliseconds(int64_t(*settings.timeout * 1000)));
    settings.content.apply(client.native());
    if (settings.transformed)
        client.use_image_transformation(true);
}

int run_stream(int argc, char **argv) {
    const std::optional<Settings> parsed = parse_settings(argc, argv);
    if (!parsed)
        return 0;
    const Settings &settings = *parsed;

    // Opened before anything is asked of the service, so that an output that
    // cannot be created stops the command at once.
    Descriptor output;
    std::optional<OutputFile> file;
    if (settings.output) {
        try {
            if (*settings.output == "-") {
                output.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
                if (output.get() < 0)
                    throw std::system_error(errno, std::generic_category(),
                                            "cannot write standard output");
            } else {
                output.reset(file.emplace(*settings.output).release());
            }
        } catch (const std::system_error &error) {
            print_error(error.what());
            return exit_failure;
        }
    }

    Source source;
    source.limit = settings.count;
    source.reconnect = settings.reconnect;
    std::optional<tarvik::Client> client;
    try {
        client.emplace(settings.channel, settings.data_format);
        apply_settings(*client, source, settings);
    } catch (const tarvik::Error &error) {
        print_error(std::string("cannot set up the subscription: ") + error.what());
        return exit_failure;
    }
    tarvik_t *tarvik = client->native();

    // From here on threads run: the stop signals must reach the signalfd only.
    const tarvik_posix::StopSignals stop_signals;
    std::optional<Wakeup> wakeup;
    std::optional<Wakeup> connected;
    try {
        wakeup.emplace();
        connected.emplace();
    } catch (const std::system_error &error) {
        print_error("cannot create the event descriptors: " + error.code().message());
        return exit_failure;
    }
    source.wakeup = &*wakeup;

    StatusLine status;
    std::optional<HexSink> hex;
    std::optional<JsonSink> json;
    if (settings.json) {
        json.emplace(settings.hex, *wakeup, source.channel);
        source.sinks.push_back(&*json);
    } else if (settings.hex > 0) {
        hex.emplace(settings.hex, *wakeup, status);
        source.sinks.push_back(&*hex);
    }
    std::optional<tarvik_recording::Writer> writer;
    std::optional<RecordingSink> recording;

    // The connection may be retried for minutes, so it runs on a thread of
    // its own while this one watches for a stop signal and the deadlines,
    // which cancel it, and keeps the status line going.
    Progress progress;
    Connector connector(*client, settings, source, progress);
    std::atomic<int> subscribed{TARVIK_OK};
    std::thread connecting([&] {
        subscribed = connector.run(output, file ? &*file : nullptr, writer, recording);
        connected->wake();
    });
    Deadlines deadlines;
    deadlines.start = Clock::now();
    deadlines.connect_by = deadline_after(deadlines.start, settings.timeout);
    deadlines.end = deadline_after(deadlines.start, settings.duration);
    if (settings.idle_timeout)
        deadlines.idle = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(*settings.idle_timeout));
    const std::optional<Clock::time_point> idle_by = deadlines.idle_by(source.counters);
    std::string ended_early;
    int early_status = exit_timeout;
    for (;;) {
        const Event event = wait_for_event(
            stop_signals.fd(), *connected,
            earliest(earliest(earliest(deadlines.connect_by, deadlines.end), idle_by),
                     status.shown() ? std::optional(Clock::now() + status_period) : std::nullopt));
        if (event.woken)
            break;
        const auto now = Clock::now();
        const auto passed = [now](std::optional<Clock::time_point> deadline) {
            return deadline && now >= *deadline;
        };
        if (event.signal != 0) {
            ended_early = "interrupted while " + connector.doing();
            early_status = 0;
        } else if (passed(deadlines.connect_by) || passed(deadlines.end)) {
            ended_early = "no stream within " +
                          seconds_given(passed(deadlines.connect_by) ? *settings.timeout
                                                                     : *settings.duration) +
                          " s: " + connector.doing();
        } else if (passed(idle_by)) {
            ended_early = "no message for " + seconds_given(*settings.idle_timeout) +
                          " s: " + connector.doing();
        } else {
            char elapsed[32];
            std::snprintf(elapsed, sizeof elapsed, "%.1f s",
                          std::chrono::duration<double>(now - deadlines.start).count());
            status.draw(progress.get(), {{elapsed, 0}});
            continue;
        }
        connector.stop();
        break;
    }
    connecting.join();
    if (!ended_early.empty()) {
        status.clear();
        stop(*client);
        // No summary of a stream that never began.
        print_error(ended_early);
        return early_status;
    }
    if (subscribed != TARVIK_OK) {
        status.clear();
        return exit_failure;
    }

    const Outcome outcome = receive(tarvik, source, stop_signals.fd(), status, deadlines);
    const Ending ending = outcome.ending;
    stop(*client);
    if (ending != Ending::output_closed)
        for (Sink *sink : source.sinks)
            sink->drain();
    status.clear();
    const tarvik_statistics library = statistics_of(tarvik);
    client.reset();

    bool recording_failed = ending == Ending::write_failed;
    std::optional<uint64_t> recorded;
    if (writer) {
        recorded = writer->messages();
        try {
            writer->close();
            if (file && *recorded > 0)
                file->keep();
        } catch (const std::system_error &error) {
            // A reader that went away took what it wanted.
            if (!(ending == Ending::output_closed && error.code().value() == EPIPE)) {
                print_error(error.what());
                recording_failed = true;
            }
        }
    }
    print_summary(source.counters, library, source.channel, ending_text(outcome, settings),
                  settings, recorded);
    if (recording_failed)
        return exit_failure;
    switch (ending) {
    case Ending::no_stream:
    case Ending::idle:
        return exit_timeout;
    case Ending::stream_ended:
        return exit_stream_ended;
    default:
        return 0;
    }
}

} // namespace

const Command stream_command{"stream",
                             "subscribe to a channel; count, dump, print as JSON or record its "
                             "messages",
                             stream_help, run_stream};

} // namespace tarvik_cli
