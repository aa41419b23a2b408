// `tarvik top`: a live table of the service's channels, one subscription
// each. On a terminal the table is redrawn in place and `q` or Ctrl-C quits;
// otherwise a line per channel is printed at every refresh.
#include "cli.hpp"
#include <tarvik_json/json.hpp>
#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/pacing.hpp>
#include <tarvik_posix/stop_signals.hpp>

#include <tarvik.hpp>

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
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarvik_cli {
namespace {

constexpr const char *top_help = R"help(Usage: tarvik top [OPTION]...
Subscribes to every channel that the service lists, or to those given, and
shows one row per channel, refreshed every second: its state, messages/s,
data rate, mean message size, the largest gap between two messages, losses
and connects, all over the last refresh but the last two, which count from
the start. Each channel reconnects after a loss, and a failed subscription is
tried again once a second; the state says what failed, or what a channel
waits for, with the library's reason.

On a terminal the table is redrawn in place, sized to the window: columns
that do not fit are left out, the least useful first (MEAN, MAX GAP,
CONNECTS, RATE, LOSSES), and a long state is cut with an ellipsis; states
are coloured (green streaming, yellow waiting, red failed or lost) unless
NO_COLOR is set. `q` or Ctrl-C quits. Otherwise, or with --batch, each
refresh prints the header and one line per channel, each value one field of
plain numbers with its unit in the header, "-" for none, the state's reason
last:
  TIME(s) CHANNEL STATE MSG/S RATE(B/s) MEAN(B) MAX_GAP(s) LOSSES CONNECTS REASON

  -c, --channel LIST   the channels, e.g. 1,2 (default: all the service lists)
  -f, --format F       data format (default 3)
      --transformed    watch the image-transformation service
                       (com.ostrel.Quastel1)
  -d, --interval S     seconds between two refreshes (default 1)
  -n, --count N        quit after N refreshes
  -t, --duration S     quit after S seconds
  -s, --sort KEY       order the rows by channel (the default), rate (the
                       highest first), losses (the most first) or state (the
                       worst first: failed, lost, waiting, connecting, idle,
                       streaming)
      --idle-timeout S quit with status 3 once a channel got no message for
                       S seconds, from the start or since its last one
  -b, --batch          plain lines, also on a terminal
      --json           one JSON object per channel and refresh: time (s since
                       the start), channel, state, reason (of a failure),
                       messages_per_second, bytes_per_second, mean_size
                       (bytes), largest_gap (s), losses, connects
      --wall-clock     with --batch or --json, the time of each refresh in UTC
                       as ISO 8601 (2026-12-30T13:05:09.123Z): in the TIME
                       column, and as "wall_clock" beside "time"
  -h, --help           show this text
  -V, --version        show the versions of the tool and the library

Exit status: 0 after --count, --duration, `q`, Ctrl-C or a closed output; 1
when the channels cannot be listed; 2 for bad usage; 3 when --idle-timeout
passed.
)help";

using Clock = std::chrono::steady_clock;
using tarvik_options::Value;

// How long quitting waits for the service to release a channel's session;
// the service frees it anyway once the stream's socket is closed.
constexpr auto release_bound = std::chrono::milliseconds(2000);

enum class SortKey { channel, rate, losses, state };

struct Settings {
    std::vector<int32_t> channels; // empty: those the service lists
    int32_t data_format = 3;
    bool transformed = false;
    double interval = 1;
    uint64_t count = 0; // 0: no limit
    std::optional<double> duration;
    bool batch = false;
    bool json = false;
    bool wall_clock = false;
    SortKey sort = SortKey::channel;
    std::optional<double> idle_timeout;
};

SortKey parse_sort_key(const tarvik_options::Given &given) {
    constexpr std::pair<std::string_view, SortKey> keys[] = {{"channel", SortKey::channel},
                                                             {"rate", SortKey::rate},
                                                             {"losses", SortKey::losses},
                                                             {"state", SortKey::state}};
    for (const auto &[name, key] : keys)
        if (given.value == name)
            return key;
    throw UsageError("invalid " + given.spelling + " '" + given.value +
                     "': channel, rate, losses or state");
}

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
        {"sort", 's', Value::required},
        {"idle-timeout", 0, Value::required},
        {"batch", 'b'},
        {"json"},
        {"wall-clock"},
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
        else if (given.name == "sort")
            settings.sort = parse_sort_key(given);
        else if (given.name == "idle-timeout")
            settings.idle_timeout = tarvik_options::to_seconds(given);
        settings.transformed |= given.name == "transformed";
        settings.wall_clock |= given.name == "wall-clock";
        settings.batch |= given.name == "batch";
        settings.json |= given.name == "json";
    }
    tarvik_options::expect_operands(parsed, 0, 0, "");
    if (settings.batch && settings.json)
        throw UsageError("--batch and --json are two ways of printing: choose one");
    return settings;
}

enum class State { connecting, waiting, streaming, lost, failed };

enum class Tint { none, green, yellow, red };

Tint tint_of(State state, bool idle) {
    switch (state) {
    case State::streaming:
        return idle ? Tint::yellow : Tint::green;
    case State::connecting:
    case State::waiting:
        return Tint::yellow;
    case State::lost:
    case State::failed:
        return Tint::red;
    }
    return Tint::none;
}

// One channel: its client, its state as the callbacks tell it, and the
// thread that subscribes it, again once a second while that fails. The
// counts come from the library; only the largest gap is measured here.
class Monitor {
  public:
    Monitor(int32_t channel, const Settings &settings)
        : channel_(channel), client_(channel, settings.data_format) {
        client_.on_message([this](tarvik::Message) { note_arrival(); });
        client_.on_connect([this] {
            std::lock_guard lock(mutex_);
            state_ = State::streaming;
            reason_.clear();
        });
        client_.on_loss([this] {
            std::lock_guard lock(mutex_);
            state_ = State::lost;
            // The gap across a loss is the reconnection's, not the stream's.
            last_arrival_ns_ = 0;
        });
        // Before the loss it explains, or for an attempt that failed.
        client_.on_failure([this](int code, std::string_view reason) {
            std::lock_guard lock(mutex_);
            reason_ = printable(reason);
            if (state_ != State::streaming)
                state_ = code == TARVIK_UNAVAILABLE ? State::waiting : State::failed;
        });
        client_.set_reconnect(true);
        if (settings.transformed)
            client_.use_image_transformation(true);
    }
    ~Monitor() { stop(); }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    void start() { connector_ = std::thread(&Monitor::connect, this); }

    std::string service_name() const { return client_.service_name(); }
    int32_t channel() const { return channel_; }

    // Ends the retries and the subscription, the attempt under way and the
    // release of the session within the release bound; says what failed.
    // Monitors stop on threads of their own at once, so that the bounds do
    // not add up.
    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wakeup_.notify_all();
        try {
            client_.set_release_timeout(release_bound);
        } catch (const tarvik::Error &error) {
            report(error);
        }
        client_.cancel();
        if (connector_.joinable())
            connector_.join();
        try {
            client_.unsubscribe();
        } catch (const tarvik::Error &error) {
            report(error);
        }
    }

    struct Row {
        int32_t channel;
        std::string state;      // as shown: "failed: com.ostrel.Plenvora1.Error..."
        std::string state_name; // "failed"
        std::string reason;     // why it failed or waits, or empty
        Tint tint;
        double messages_per_second;
        double bytes_per_second;
        uint64_t mean_size; // 0: no message
        uint64_t largest_gap_ns;
        uint64_t losses;
        uint64_t connects;
    };

    // The figures since the previous call.
    Row sample(double seconds) {
        const tarvik::Statistics counters = client_.statistics();
        const uint64_t new_messages = counters.messages - sampled_messages_;
        const uint64_t new_bytes = counters.bytes - sampled_bytes_;
        sampled_messages_ = counters.messages;
        sampled_bytes_ = counters.bytes;
        const Standing now = standing(new_messages > 0);
        return {channel_,
                now.reason.empty() ? now.name : now.name + ": " + now.reason,
                now.name,
                now.reason,
                tint_of(now.state, new_messages == 0),
                seconds > 0 ? double(new_messages) / seconds : 0,
                seconds > 0 ? double(new_bytes) / seconds : 0,
                new_messages > 0 ? new_bytes / new_messages : 0,
                largest_gap_ns_.exchange(0, std::memory_order_relaxed),
                counters.losses,
                counters.connects};
    }

    // When the last message came, on CLOCK_MONOTONIC; 0 before the first.
    uint64_t last_message_ns() const { return last_message_ns_.load(std::memory_order_relaxed); }

    // "failed: REASON", or "idle" for a stream that sends nothing, for the
    // line that says why the run ended.
    std::string describe() {
        const Standing now = standing(false);
        return now.reason.empty() ? now.name : now.name + ": " + now.reason;
    }

  private:
    struct Standing {
        State state;
        std::string name; // "failed"
        std::string reason;
    };

    // A stream that runs is "streaming" when `flowing`, else "idle".
    Standing standing(bool flowing) {
        Standing now;
        {
            std::lock_guard lock(mutex_);
            now.state = state_;
            now.reason = reason_;
        }
        switch (now.state) {
        case State::connecting:
            now.name = "connecting";
            break;
        case State::waiting:
            now.name = "waiting";
            break;
        case State::streaming:
            now.name = flowing ? "streaming" : "idle";
            now.reason.clear();
            break;
        case State::lost:
            now.name = "lost";
            break;
        case State::failed:
            now.name = "failed";
            break;
        }
        return now;
    }

    void report(const tarvik::Error &error) const noexcept {
        try {
            print_error("channel " + std::to_string(channel_) + ": " + printable(error.reason()));
        } catch (const std::bad_alloc &) {
        }
    }

    void connect() {
        // A subscription that failed is tried again a second later, as the
        // help says.
        tarvik_posix::Pacing pacing(std::chrono::seconds(1), std::chrono::seconds(1));
        for (;;) {
            std::string failure;
            int code = TARVIK_OK;
            try {
                client_.subscribe();
            } catch (const tarvik::Error &error) {
                code = error.code();
                failure = printable(error.reason());
            }
            std::unique_lock lock(mutex_);
            if (code == TARVIK_OK || stopping_)
                return;
            state_ = code == TARVIK_UNAVAILABLE ? State::waiting : State::failed;
            reason_ = failure.empty() ? describe_result(code) : failure;
            if (wakeup_.wait_for(lock, pacing.next(), [this] { return stopping_; }))
                return;
        }
    }

    // Receiver thread.
    void note_arrival() noexcept {
        const auto now = uint64_t(tarvik_posix::monotonic_ns());
        last_message_ns_.store(now, std::memory_order_relaxed);
        const uint64_t previous = last_arrival_ns_.exchange(now, std::memory_order_relaxed);
        if (previous == 0)
            return;
        const uint64_t gap = now - previous;
        uint64_t largest = largest_gap_ns_.load(std::memory_order_relaxed);
        while (gap > largest &&
               !largest_gap_ns_.compare_exchange_weak(largest, gap, std::memory_order_relaxed)) {
        }
    }

    const int32_t channel_;
    tarvik::Client client_;
    std::thread connector_;
    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool stopping_ = false;
    State state_ = State::connecting;
    std::string reason_;
    std::atomic<uint64_t> largest_gap_ns_{0};
    std::atomic<uint64_t> last_arrival_ns_{0}; // 0 again after a loss
    std::atomic<uint64_t> last_message_ns_{0};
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

std::string padded(const std::string &text, std::size_t width, bool right) {
    const std::string fill(width - std::min(width, columns_of(text)), ' ');
    return right ? fill + text : text + fill;
}

std::string tinted(const std::string &text, Tint tint) {
    switch (tint) {
    case Tint::none:
        return text;
    case Tint::green:
        return "\033[32m" + text + "\033[0m";
    case Tint::yellow:
        return "\033[33m" + text + "\033[0m";
    case Tint::red:
        return "\033[31m" + text + "\033[0m";
    }
    return text;
}

// A service error's name without the prefix that every one has: the
// service is in the title, and the columns are narrow.
std::string shown_state(const std::string &state) {
    constexpr std::string_view prefix = "com.ostrel.Plenvora1.Error.";
    const std::size_t at = state.find(prefix);
    return at == std::string::npos ? state : state.substr(0, at) + state.substr(at + prefix.size());
}

// The cells of a row as shown, in the order of `table_columns`.
std::vector<std::string> cells(const Monitor::Row &row) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", row.messages_per_second);
    return {std::to_string(row.channel),
            shown_state(row.state),
            rate,
            format_rate(row.bytes_per_second),
            row.mean_size > 0 ? std::to_string(row.mean_size) + " B" : "-",
            gap_text(row.largest_gap_ns),
            std::to_string(row.losses),
            std::to_string(row.connects)};
}

struct Column {
    const char *title;
    bool right;
    // Columns go, highest first, until the table fits the terminal.
    int drop_order;
    // Wide enough for the usual figures, so that columns keep their places
    // from one refresh to the next.
    std::size_t width;
};

// MSG/S and LOSSES say whether a channel is healthy; the mean size and the
// largest gap only say more about one that is.
constexpr Column table_columns[] = {
    {"CHANNEL", true, 0, 7}, {"STATE", false, 0, 10},  {"MSG/S", true, 1, 7},
    {"RATE", true, 3, 10},   {"MEAN", true, 6, 8},     {"MAX GAP", true, 5, 8},
    {"LOSSES", true, 2, 6},  {"CONNECTS", true, 4, 8},
};
constexpr int last_drop_order = 6;
constexpr std::size_t state_column = 1;
constexpr const char *column_gap = "  ";
// Columns are left out before a long state is cut below this.
constexpr std::size_t state_room = 20;

// The table's lines, header first: each column as wide as its widest cell;
// with a `width`, columns are left out from the least needed one and the
// state is cut to make every line fit it, so that no line wraps.
std::vector<std::string> table_lines(const std::vector<Monitor::Row> &rows,
                                     std::optional<std::size_t> width, bool colour) {
    constexpr std::size_t count = std::size(table_columns);
    std::vector<std::vector<std::string>> table;
    table.reserve(rows.size());
    for (const Monitor::Row &row : rows)
        table.push_back(cells(row));
    std::size_t widths[count];
    bool shown[count];
    for (std::size_t c = 0; c < count; ++c) {
        widths[c] = std::max(table_columns[c].width, std::strlen(table_columns[c].title));
        for (const auto &line : table)
            widths[c] = std::max(widths[c], columns_of(line[c]));
        shown[c] = true;
    }
    if (width) {
        const auto total = [&] {
            std::size_t sum = 0;
            for (std::size_t c = 0; c < count; ++c)
                sum += shown[c] ? widths[c] + (sum > 0 ? std::strlen(column_gap) : 0) : 0;
            return sum;
        };
        const std::size_t state_wanted = widths[state_column];
        widths[state_column] = std::min(state_wanted, state_room);
        for (int order = last_drop_order; order > 0 && total() > *width; --order)
            for (std::size_t c = 0; c < count; ++c)
                shown[c] = shown[c] && table_columns[c].drop_order != order;
        const std::size_t others = total() - widths[state_column];
        widths[state_column] = *width > others ? std::min(state_wanted, *width - others)
                                               : table_columns[state_column].width;
    }
    const auto line_of = [&](const std::vector<std::string> &line, Tint tint) {
        std::string text;
        for (std::size_t c = 0; c < count; ++c) {
            if (!shown[c])
                continue;
            if (!text.empty())
                text += column_gap;
            const std::string cell = fitted(line[c], widths[c]);
            if (c == state_column)
                text += tinted(cell, tint) + std::string(widths[c] - columns_of(cell), ' ');
            else
                text += padded(cell, widths[c], table_columns[c].right);
        }
        // No trailing blanks for a state column at the end.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    };
    std::vector<std::string> header;
    for (const Column &column : table_columns)
        header.emplace_back(column.title);
    std::vector<std::string> lines = {line_of(header, Tint::none)};
    for (std::size_t r = 0; r < rows.size(); ++r)
        lines.push_back(line_of(table[r], colour ? rows[r].tint : Tint::none));
    return lines;
}

// When a refresh was taken: seconds since the start, and with --wall-clock
// the date in UTC as ISO 8601.
struct Moment {
    double elapsed;
    std::optional<std::string> wall_clock;
};

// --json: one object per channel and refresh; times in seconds.
std::string json_line(const Moment &moment, const Monitor::Row &row) {
    tarvik_json::Writer json;
    json.object().key("time").fixed(moment.elapsed, 6);
    if (moment.wall_clock)
        json.key("wall_clock").string(*moment.wall_clock);
    json.key("channel")
        .number(row.channel)
        .key("state")
        .string(row.state_name)
        .key("messages_per_second")
        .fixed(row.messages_per_second, 3)
        .key("bytes_per_second")
        .fixed(row.bytes_per_second, 1);
    if (!row.reason.empty())
        json.key("reason").string(row.reason);
    json.key("mean_size");
    if (row.mean_size > 0)
        json.number(row.mean_size);
    else
        json.null();
    json.key("largest_gap");
    if (row.largest_gap_ns > 0)
        json.fixed(double(row.largest_gap_ns) / 1e9, 9);
    else
        json.null();
    json.key("losses").number(row.losses).key("connects").number(row.connects).end_object();
    return json.take();
}

// The width of the terminal on `fd`, if it is one that knows it.
std::optional<std::size_t> terminal_width(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return std::size_t(size.ws_col);
    return std::nullopt;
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

    // Sized to the terminal as it is now, so that a resized window is
    // filled at the next refresh.
    void draw(const std::string &title, const std::vector<Monitor::Row> &rows, bool colour) {
        const std::optional<std::size_t> width = terminal_width(STDOUT_FILENO);
        std::string text = "\033[H\033[2J" + (width ? fitted(title, *width) : title) + "\n\n";
        for (const std::string &line : table_lines(rows, width, colour))
            text += line + "\n";
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

  private:
    termios saved_{};
    bool keys_ = false;
};

// Where each refresh of the monitors' rows goes.
class Sink {
  public:
    virtual ~Sink() = default;
    // Returns false once the output is closed.
    virtual bool refresh(const Moment &moment, const std::vector<Monitor::Row> &rows) = 0;
};

// The full-screen table of a terminal.
class ScreenSink : public Sink {
  public:
    ScreenSink(Screen &screen, std::string title, bool colour)
        : screen_(screen), title_(std::move(title)), colour_(colour) {}
    bool refresh(const Moment &, const std::vector<Monitor::Row> &rows) override {
        screen_.draw(title_, rows, colour_);
        return true;
    }

  private:
    Screen &screen_;
    const std::string title_;
    const bool colour_;
};

// --json: one object per channel and refresh.
class JsonLines : public Sink {
  public:
    bool refresh(const Moment &moment, const std::vector<Monitor::Row> &rows) override {
        for (const Monitor::Row &row : rows)
            std::printf("%s\n", json_line(moment, row).c_str());
        return std::fflush(stdout) == 0;
    }
};

// --batch, or output that is no terminal: a header and a line per channel
// at every refresh, as `pw-top -b` prints them. Each value is one field for
// awk, a plain number with its unit in the header or "-" for none, and the
// state's reason, which has blanks, comes last.
class BatchLines : public Sink {
  public:
    explicit BatchLines(bool colour) : colour_(colour) {}
    bool refresh(const Moment &moment, const std::vector<Monitor::Row> &rows) override {
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.3f", moment.elapsed);
        const std::string time = moment.wall_clock ? *moment.wall_clock : elapsed;
        std::vector<std::vector<std::string>> table = {
            {moment.wall_clock ? "TIME(UTC)" : "TIME(s)", "CHANNEL", "STATE", "MSG/S", "RATE(B/s)",
             "MEAN(B)", "MAX_GAP(s)", "LOSSES", "CONNECTS", "REASON"}};
        for (const Monitor::Row &row : rows) {
            char rate[32];
            char bytes[32];
            char gap[32] = "-";
            std::snprintf(rate, sizeof rate, "%.1f", row.messages_per_second);
            std::snprintf(bytes, sizeof bytes, "%.0f", row.bytes_per_second);
            if (row.largest_gap_ns > 0)
                std::snprintf(gap, sizeof gap, "%.6f", double(row.largest_gap_ns) / 1e9);
            table.push_back({time, std::to_string(row.channel), row.state_name, rate, bytes,
                             row.mean_size > 0 ? std::to_string(row.mean_size) : "-", gap,
                             std::to_string(row.losses), std::to_string(row.connects),
                             row.reason.empty() ? "-" : row.reason});
        }
        // Columns as wide as their widest cell; the time, the figures and
        // the channel flush right.
        std::vector<std::size_t> widths(table.front().size(), 0);
        for (const auto &line : table)
            for (std::size_t c = 0; c < line.size(); ++c)
                widths[c] = std::max(widths[c], columns_of(line[c]));
        for (std::size_t r = 0; r < table.size(); ++r) {
            std::string text;
            for (std::size_t c = 0; c < table[r].size(); ++c) {
                const bool last = c + 1 == table[r].size();
                const bool state = c == 2;
                std::string cell =
                    last || state ? table[r][c] : padded(table[r][c], widths[c], true);
                if (state)
                    cell = tinted(cell, colour_ && r > 0 ? rows[r - 1].tint : Tint::none) +
                           std::string(widths[c] - columns_of(table[r][c]), ' ');
                text += (c > 0 ? column_gap : "") + cell;
            }
            std::printf("%s\n", text.c_str());
        }
        return std::fflush(stdout) == 0;
    }

  private:
    const bool colour_;
};

// The rows in the order that --sort asks for; the channel's order among
// equals.
void sort_rows(std::vector<Monitor::Row> &rows, SortKey key) {
    // The worst first.
    const auto rank = [](const std::string &state) {
        constexpr std::string_view order[] = {"failed",     "lost", "waiting",
                                              "connecting", "idle", "streaming"};
        return std::size_t(std::find(std::begin(order), std::end(order), state) -
                           std::begin(order));
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const Monitor::Row &a, const Monitor::Row &b) {
        switch (key) {
        case SortKey::channel:
            break;
        case SortKey::rate:
            if (a.bytes_per_second != b.bytes_per_second)
                return a.bytes_per_second > b.bytes_per_second;
            break;
        case SortKey::losses:
            if (a.losses != b.losses)
                return a.losses > b.losses;
            break;
        case SortKey::state:
            if (rank(a.state_name) != rank(b.state_name))
                return rank(a.state_name) < rank(b.state_name);
            break;
        }
        return a.channel < b.channel;
    });
}

// The channels to watch, or nothing after printing why there are none.
std::optional<std::vector<int32_t>> channels_to_watch(const Settings &settings) {
    if (!settings.channels.empty())
        return settings.channels;
    tarvik::Client client;
    if (settings.transformed)
        client.use_image_transformation(true);
    const std::string service = client.service_name();
    std::vector<int32_t> list;
    try {
        list = client.channels();
    } catch (const tarvik::Error &error) {
        print_error("cannot get the channels of " + service + ": " + printable(error.reason()));
        return std::nullopt;
    }
    if (list.empty())
        print_error(service + " lists no channel; name some with --channel");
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
    const tarvik_posix::StopSignals stop_signals;

    // Read before the monitors' threads start, which is when getenv is safe.
    const char *no_colour = std::getenv("NO_COLOR"); // NOLINT(concurrency-mt-unsafe)
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const bool colour = terminal && !settings.json && !(no_colour && *no_colour);

    std::vector<std::unique_ptr<Monitor>> monitors;
    for (const int32_t channel : *channels)
        monitors.push_back(std::make_unique<Monitor>(channel, settings));
    for (const auto &monitor : monitors)
        monitor->start();

    std::optional<Screen> screen;
    if (terminal && !settings.batch && !settings.json)
        screen.emplace();
    char title[200];
    std::snprintf(title, sizeof title, "tarvik top: %s, data format %d, every %g s%s",
                  monitors.front()->service_name().c_str(), settings.data_format, settings.interval,
                  screen && screen->reads_keys() ? "; q quits" : "; Ctrl-C quits");

    std::unique_ptr<Sink> sink;
    if (screen)
        sink = std::make_unique<ScreenSink>(*screen, title, colour);
    else if (settings.json)
        sink = std::make_unique<JsonLines>();
    else
        sink = std::make_unique<BatchLines>(colour);

    const auto start = Clock::now();
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings.interval));
    const Clock::time_point end =
        settings.duration ? start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(*settings.duration))
                          : Clock::time_point::max();
    // The first channel to pass the idle bound, and when it does: arrivals
    // are taken on CLOCK_MONOTONIC, the clock that steady_clock reads.
    const auto quietest = [&]() -> std::pair<Monitor *, Clock::time_point> {
        if (!settings.idle_timeout)
            return {nullptr, Clock::time_point::max()};
        const auto idle = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(*settings.idle_timeout));
        std::pair<Monitor *, Clock::time_point> first{nullptr, Clock::time_point::max()};
        for (const auto &monitor : monitors) {
            const Clock::time_point last(std::chrono::duration_cast<Clock::duration>(
                std::chrono::nanoseconds(monitor->last_message_ns())));
            const Clock::time_point bound = std::max(start, last) + idle;
            if (bound < first.second)
                first = {monitor.get(), bound};
        }
        return first;
    };
    auto previous = start;
    auto next = start + period;
    bool output_open = true;
    std::string idle_failure;
    for (uint64_t refreshes = 0; output_open;) {
        const auto [silent, idle_by] = quietest();
        if (Clock::now() >= idle_by) {
            idle_failure = "channel " + std::to_string(silent->channel()) + ": no message for " +
                           seconds_given(*settings.idle_timeout) + " s: " + silent->describe();
            break;
        }
        const auto deadline = std::min({next, end, idle_by});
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
        if (now < std::min(next, end))
            continue;
        const double seconds = std::chrono::duration<double>(now - previous).count();
        previous = now;
        next += period;
        std::vector<Monitor::Row> rows;
        rows.reserve(monitors.size());
        for (const auto &monitor : monitors)
            rows.push_back(monitor->sample(seconds));
        sort_rows(rows, settings.sort);
        Moment moment{std::chrono::duration<double>(now - start).count(), std::nullopt};
        if (settings.wall_clock)
            moment.wall_clock = tarvik_posix::utc_time_text(tarvik_posix::wall_clock_ns(),
                                                            tarvik_posix::Fraction::milliseconds);
        output_open = sink->refresh(moment, rows);
        if (++refreshes == settings.count || now >= end)
            break;
    }
    screen.reset();
    if (!idle_failure.empty())
        print_error(idle_failure);
    std::vector<std::thread> stopping;
    stopping.reserve(monitors.size());
    for (const auto &monitor : monitors)
        stopping.emplace_back([&monitor] { monitor->stop(); });
    for (std::thread &thread : stopping)
        thread.join();
    return idle_failure.empty() ? 0 : exit_timeout;
}

} // namespace

const Command top_command{"top", "a live table of the channels: rates, sizes, gaps, losses",
                          top_help, run_top};

} // namespace tarvik_cli
