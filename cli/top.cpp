// `tarvik top`: a live table of the service's channels, one subscription
// each. On a terminal the table is redrawn in place and `q` or Ctrl-C quits;
// otherwise a line per channel is printed at every refresh.
#include "cli.hpp"
#include "stop_signals.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <syslog.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarvik_cli {
namespace {

constexpr const char *top_help = R"help(Usage: tarvik top [OPTION]...
Subscribes to every channel that the service lists, or to those given, and
shows one row per channel, refreshed every second: its state, messages/s,
data rate, mean message size, the largest gap between two messages, losses
and connects, all over the last refresh but the last two, which count from
the start. Each channel reconnects after a loss, and a failed subscription is
tried again once a second; the library's log lines are not shown (the state
says what failed).

On a terminal the table is redrawn in place; `q` or Ctrl-C quits. Otherwise
(`tarvik top | cat`) each refresh prints one line per channel, with the
seconds since the start in front.

  -c, --channel LIST   the channels, e.g. 1,2 (default: all the service lists)
  -f, --format F       data format (default 3)
      --transformed    watch the image-transformation service
                       (com.ostrel.Quastel1)
  -d, --interval S     seconds between two refreshes (default 1)
  -n, --count N        quit after N refreshes
  -t, --duration S     quit after S seconds
  -h, --help           show this text
  -V, --version        show the versions of the tool and the library
)help";

using Clock = std::chrono::steady_clock;
using tarvik_options::Value;

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

struct Settings {
    std::vector<int32_t> channels; // empty: those the service lists
    int32_t data_format = 3;
    bool transformed = false;
    double interval = 1;
    uint64_t count = 0; // 0: no limit
    std::optional<double> duration;
};

std::vector<int32_t> parse_channel_list(const tarvik_options::Given &given) {
    std::vector<int32_t> channels;
    std::string_view rest = given.value;
    for (;;) {
        const std::size_t comma = rest.find(',');
        tarvik_options::Given item = given;
        item.value = std::string(rest.substr(0, comma));
        const int32_t channel = tarvik_options::to_int32(item, 0);
        if (std::find(channels.begin(), channels.end(), channel) == channels.end())
            channels.push_back(channel);
        if (comma == std::string_view::npos)
            return channels;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<Settings> parse_settings(int argc, char **argv) {
    static constexpr tarvik_options::Option options[] = {
        {"channel", 'c', Value::required},
        {"format", 'f', Value::required},
        {"transformed"},
        {"interval", 'd', Value::required},
        {"count", 'n', Value::required},
        {"duration", 't', Value::required},
    };
    const tarvik_options::Parsed parsed = tarvik_options::parse(argc, argv, options);
    Settings settings;
    for (const tarvik_options::Given &given : parsed.options) {
        if (answered(given, top_command))
            return std::nullopt;
        if (given.name == "channel")
            settings.channels = parse_channel_list(given);
        else if (given.name == "format")
            settings.data_format = tarvik_options::to_int32(given);
        else if (given.name == "interval")
            settings.interval = tarvik_options::to_seconds(given);
        else if (given.name == "count")
            settings.count = tarvik_options::to_count(given, 1);
        else if (given.name == "duration")
            settings.duration = tarvik_options::to_seconds(given);
        settings.transformed |= given.name == "transformed";
    }
    tarvik_options::expect_operands(parsed, 0, 0, "");
    return settings;
}

struct HandleDeleter {
    void operator()(tarvik_t *tarvik) const noexcept { tarvik_delete(tarvik); }
};

enum class State { connecting, streaming, lost, failed };

// One channel: its handle, what its callbacks count, and the thread that
// subscribes it, again once a second while that fails.
class Monitor {
  public:
    Monitor(int32_t channel, const Settings &settings) : channel_(channel) {
        handle_.reset(tarvik_create(channel, settings.data_format, this));
        if (!handle_)
            throw std::bad_alloc();
        tarvik_set_on_sized_message_arrived_callback(handle_.get(), on_message);
        tarvik_set_on_connect_callback(handle_.get(), on_connect);
        tarvik_set_on_disconnect_callback(handle_.get(), on_disconnect);
        tarvik_set_reconnect(handle_.get(), true);
        if (settings.transformed &&
            tarvik_set_image_transformation_enabled(handle_.get(), true) != 0)
            throw std::bad_alloc();
    }
    ~Monitor() { stop(); }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    void start() { connector_ = std::thread(&Monitor::connect, this); }

    // Ends the retries and the subscription. A subscription attempt under
    // way finishes first.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wakeup_.notify_all();
        if (connector_.joinable())
            connector_.join();
        if (subscribed_) {
            tarvik_unsubscribe(handle_.get());
            subscribed_ = false;
        }
    }

    struct Row {
        int32_t channel;
        std::string state;
        double messages_per_second;
        double bytes_per_second;
        uint64_t mean_size; // 0: no message
        uint64_t largest_gap_ns;
        uint64_t losses;
        uint64_t connects;
    };

    // The figures since the previous call.
    Row sample(double seconds) {
        const uint64_t messages = messages_.load(std::memory_order_relaxed);
        const uint64_t bytes = bytes_.load(std::memory_order_relaxed);
        const uint64_t new_messages = messages - sampled_messages_;
        const uint64_t new_bytes = bytes - sampled_bytes_;
        sampled_messages_ = messages;
        sampled_bytes_ = bytes;
        std::string state;
        switch (state_.load()) {
        case State::connecting:
            state = "connecting";
            break;
        case State::streaming:
            state = new_messages > 0 ? "streaming" : "idle";
            break;
        case State::lost:
            state = "lost";
            break;
        case State::failed:
            state = "failed: " + describe_result(failure_.load());
            break;
        }
        return {channel_,
                state,
                seconds > 0 ? double(new_messages) / seconds : 0,
                seconds > 0 ? double(new_bytes) / seconds : 0,
                new_messages > 0 ? new_bytes / new_messages : 0,
                largest_gap_ns_.exchange(0, std::memory_order_relaxed),
                losses_.load(std::memory_order_relaxed),
                connects_.load(std::memory_order_relaxed)};
    }

  private:
    void connect() {
        for (;;) {
            const int result = tarvik_subscribe(handle_.get());
            std::unique_lock lock(mutex_);
            if (result == TARVIK_OK) {
                subscribed_ = true;
                return;
            }
            failure_ = result;
            state_ = State::failed;
            if (wakeup_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; }))
                return;
        }
    }

    static void on_message(void *message, size_t size, void *user_data) noexcept {
        std::free(message);
        Monitor &monitor = *static_cast<Monitor *>(user_data);
        const uint64_t now = monotonic_ns();
        const uint64_t previous = monitor.last_arrival_ns_;
        monitor.last_arrival_ns_ = now;
        if (previous != 0) {
            const uint64_t gap = now - previous;
            uint64_t largest = monitor.largest_gap_ns_.load(std::memory_order_relaxed);
            while (gap > largest && !monitor.largest_gap_ns_.compare_exchange_weak(
                                        largest, gap, std::memory_order_relaxed)) {
            }
        }
        monitor.bytes_.fetch_add(size, std::memory_order_relaxed);
        monitor.messages_.fetch_add(1, std::memory_order_relaxed);
    }

    static void on_connect(void *user_data) noexcept {
        Monitor &monitor = *static_cast<Monitor *>(user_data);
        monitor.connects_.fetch_add(1, std::memory_order_relaxed);
        monitor.state_ = State::streaming;
    }

    static void on_disconnect(void *user_data) noexcept {
        Monitor &monitor = *static_cast<Monitor *>(user_data);
        std::lock_guard lock(monitor.mutex_);
        if (monitor.stopping_)
            return;
        monitor.losses_.fetch_add(1, std::memory_order_relaxed);
        monitor.state_ = State::lost;
        // The gap across a loss is the reconnection's, not the stream's.
        monitor.last_arrival_ns_ = 0;
    }

    const int32_t channel_;
    std::unique_ptr<tarvik_t, HandleDeleter> handle_;
    std::thread connector_;
    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool stopping_ = false;
    bool subscribed_ = false; // the connector's until it is joined
    std::atomic<State> state_{State::connecting};
    std::atomic<int> failure_{TARVIK_OK};
    std::atomic<uint64_t> messages_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> largest_gap_ns_{0};
    std::atomic<uint64_t> losses_{0};
    std::atomic<uint64_t> connects_{0};
    uint64_t last_arrival_ns_ = 0; // receiver thread
    uint64_t sampled_messages_ = 0;
    uint64_t sampled_bytes_ = 0;
};

std::string gap_text(uint64_t ns) {
    if (ns == 0)
        return "-";
    char text[32];
    if (ns < 1'000'000)
        std::snprintf(text, sizeof text, "%.0f us", double(ns) / 1e3);
    else if (ns < 1'000'000'000)
        std::snprintf(text, sizeof text, "%.1f ms", double(ns) / 1e6);
    else
        std::snprintf(text, sizeof text, "%.2f s", double(ns) / 1e9);
    return text;
}

constexpr const char *columns_format = "%7s  %-12s %9s %12s %9s %9s %7s %9s";

std::string columns() {
    char text[160];
    std::snprintf(text, sizeof text, columns_format, "CHANNEL", "STATE", "MSG/S", "RATE", "MEAN",
                  "MAX GAP", "LOSSES", "CONNECTS");
    return text;
}

std::string row_text(const Monitor::Row &row) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", row.messages_per_second);
    const std::string mean = row.mean_size > 0 ? std::to_string(row.mean_size) + " B" : "-";
    char text[256];
    std::snprintf(text, sizeof text, columns_format, std::to_string(row.channel).c_str(),
                  row.state.c_str(), rate, format_rate(row.bytes_per_second).c_str(), mean.c_str(),
                  gap_text(row.largest_gap_ns).c_str(), std::to_string(row.losses).c_str(),
                  std::to_string(row.connects).c_str());
    return text;
}

// The terminal in full-screen mode while the table is shown: the alternate
// screen, no cursor, and keys read one at a time without echo. Everything is
// restored on destruction.
class Screen {
  public:
    Screen() {
        if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            keys_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
        std::fputs("\033[?1049h\033[?25l", stdout);
        std::fflush(stdout);
    }
    ~Screen() {
        std::fputs("\033[?25h\033[?1049l", stdout);
        std::fflush(stdout);
        if (keys_)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    bool reads_keys() const { return keys_; }

    void draw(const std::string &title, const std::vector<Monitor::Row> &rows) {
        std::string text = "\033[H\033[2J" + title + "\n\n" + columns() + "\n";
        for (const Monitor::Row &row : rows)
            text += row_text(row) + "\n";
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

  private:
    termios saved_{};
    bool keys_ = false;
};

// The channels to watch, or nothing after printing why there are none.
std::optional<std::vector<int32_t>> channels_to_watch(const Settings &settings) {
    if (!settings.channels.empty())
        return settings.channels;
    const Service service(settings.transformed);
    int32_t *channels = nullptr;
    int32_t count = 0;
    const int result = get_supported_channels(service.get(), &channels, &count);
    if (result != TARVIK_OK) {
        print_error("cannot get the channels of " + std::string(service.name()) + ": " +
                    describe_result(result));
        return std::nullopt;
    }
    std::vector<int32_t> list(channels, channels + count);
    std::free(channels);
    if (list.empty())
        print_error(std::string(service.name()) + " lists no channel; name some with --channel");
    return list.empty() ? std::nullopt : std::optional(list);
}

int run_top(int argc, char **argv) {
    const std::optional<Settings> parsed = parse_settings(argc, argv);
    if (!parsed)
        return 0;
    const Settings &settings = *parsed;
    const std::optional<std::vector<int32_t>> channels = channels_to_watch(settings);
    if (!channels)
        return exit_failure;

    // Before the monitors start their threads, which inherit the mask.
    const tarvik_signals::StopSignals stop_signals;
    // Each channel's state says what failed; the library's lines would
    // scroll through the table once a second.
    setlogmask(LOG_UPTO(LOG_CRIT));

    std::vector<std::unique_ptr<Monitor>> monitors;
    for (const int32_t channel : *channels)
        monitors.push_back(std::make_unique<Monitor>(channel, settings));
    for (const auto &monitor : monitors)
        monitor->start();

    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::optional<Screen> screen;
    if (terminal)
        screen.emplace();
    char title[200];
    std::snprintf(title, sizeof title, "tarvik top: %s, data format %d, every %g s%s",
                  service_name(settings.transformed), settings.data_format, settings.interval,
                  screen && screen->reads_keys() ? "; q quits" : "; Ctrl-C quits");
    if (!terminal)
        std::printf("%8s  %s\n", "TIME", columns().c_str());

    const auto start = Clock::now();
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings.interval));
    const Clock::time_point end =
        settings.duration ? start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(*settings.duration))
                          : Clock::time_point::max();
    auto previous = start;
    auto next = start + period;
    bool output_open = true;
    for (uint64_t refreshes = 0; output_open;) {
        const auto deadline = std::min(next, end);
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{stop_signals.fd(), POLLIN, 0},
                         {screen && screen->reads_keys() ? STDIN_FILENO : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, int(std::clamp<int64_t>(left, 0, 60'000)));
        if (ready > 0 && fds[0].revents != 0)
            break;
        if (ready > 0 && fds[1].revents != 0) {
            char key = 0;
            if (::read(STDIN_FILENO, &key, 1) == 1 && (key == 'q' || key == 'Q'))
                break;
            continue;
        }
        const auto now = Clock::now();
        if (now < deadline)
            continue;
        const double seconds = std::chrono::duration<double>(now - previous).count();
        previous = now;
        next += period;
        std::vector<Monitor::Row> rows;
        for (const auto &monitor : monitors)
            rows.push_back(monitor->sample(seconds));
        if (screen) {
            screen->draw(title, rows);
        } else {
            const double elapsed = std::chrono::duration<double>(now - start).count();
            for (const Monitor::Row &row : rows)
                std::printf("%8.3f  %s\n", elapsed, row_text(row).c_str());
            output_open = std::fflush(stdout) == 0;
        }
        if (++refreshes == settings.count || now >= end)
            break;
    }
    screen.reset();
    for (const auto &monitor : monitors)
        monitor->stop();
    return 0;
}

} // namespace

const Command top_command{"top", "a live table of the channels: rates, sizes, gaps, losses",
                          top_help, run_top};

} // namespace tarvik_cli
