/*
 * Turns the bridge's Report into Prometheus text and a one-line status, and keeps both flowing to
 * the service manager, an HTTP listener and a textfile. Each output starts from a fresh
 * bridge_.report(): the listener's callback renders one when called, while the watch thread runs
 * tick() periodically for the watchdog, the status line and the textfile. started() may run on
 * another thread than tick(), so mutex_ guards the last status sent as well as the stop flag. The
 * Bridge is held by reference and must outlive the Operations object.
 */
#include "operations.hpp"

#include "tarvik_metrics/exposition.hpp"
#include "tarvik_metrics/textfile.hpp"
#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/error_text.hpp>

#include <systemd/sd-daemon.h>
#include <tarvik.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace tarvik_bridge {
namespace {

using clock = std::chrono::steady_clock;
using tarvik_metrics::Type;

// Beyond this many channels the status line counts them instead.
constexpr std::size_t channels_named = 4;

// Rounds to one decimal, so 19.96 gives "20.0 msg/s". As tick() compares whole status lines, a
// change in rate too small to alter that decimal sends no new status.
std::string rate_text(double per_s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f msg/s", per_s);
    return text;
}

// A socket that has gone fails every later notification too: said once.
void notify(const std::string &state) {
    // Shared by all callers, which may be on different threads; exchange() lets just the first
    // failure through to the log.
    static std::atomic<bool> failed{false};
    // The result is a negative errno on failure, hence the sign change below, and 0 when
    // NOTIFY_SOCKET is not set, which is not logged.
    const int result = sd_notify(0, state.c_str());
    if (result < 0 && !failed.exchange(true))
        syslog(LOG_WARNING, "cannot notify the service manager: %s",
               tarvik_posix::error_text(-result).c_str());
}

} // namespace

std::string metrics_text(const Report &report, int64_t now_wall_ns) {
    tarvik_metrics::Exposition out;
    out.family("tarvik_bridge_build_info", Type::gauge,
               "The bridge's version and that of libtarvik, which it runs with.")
        .sample({{"version", TARVIK_TOOLS_VERSION}, {"library_version", tarvik_version()}},
                uint64_t{1});
    out.family("tarvik_bridge_device_info", Type::gauge,
               "The device id under which the bridge publishes.")
        .sample({{"device", report.device_id}}, uint64_t{1});
    out.family("tarvik_bridge_start_time_seconds", Type::gauge,
               "When the bridge started, in seconds since the epoch.")
        .sample({}, double(report.started_wall_ns) / 1e9);
    out.family("tarvik_bridge_metrics_timestamp_seconds", Type::gauge,
               "When these values were taken, in seconds since the epoch; a textfile that no "
               "longer moves is one of a bridge that is gone.")
        .sample({}, double(now_wall_ns) / 1e9);
    out.family("tarvik_bridge_status_interval_seconds", Type::gauge,
               "Seconds between two status messages, and between two writes of the textfile.")
        .sample({}, double(report.status_interval.count()) / 1e3);
    out.family("tarvik_bridge_broker_connected", Type::gauge,
               "1 while the bridge is connected to a broker, 0 otherwise.")
        .sample({}, uint64_t{report.broker_connected});
    out.family("tarvik_bridge_broker_connects_total", Type::counter,
               "Connections made to a broker, the first one included.")
        .sample({}, report.broker_connects);

    // One row per metric family: the member pointer picks the ChannelReport field to sample, so a
    // further uint64_t field needs just another row in the table.
    struct Counter {
        const char *name;
        const char *help;
        uint64_t ChannelReport::*field;
        Type type;
    };
    static constexpr Counter per_channel[] = {
        {"tarvik_bridge_messages_total", "Scene messages that the library handed over.",
         &ChannelReport::messages, Type::counter},
        {"tarvik_bridge_received_bytes_total", "Bytes of the scene messages handed over.",
         &ChannelReport::bytes, Type::counter},
        {"tarvik_bridge_published_total", "Scene messages that the broker acknowledged.",
         &ChannelReport::published, Type::counter},
        {"tarvik_bridge_published_bytes_total",
         "Bytes of the scene messages that the broker acknowledged.",
         &ChannelReport::published_bytes, Type::counter},
        {"tarvik_bridge_dropped_total",
         "Scene messages dropped: the oldest of a full queue, one too large for it, one the "
         "broker refused.",
         &ChannelReport::dropped, Type::counter},
        {"tarvik_bridge_queued_messages", "Scene messages waiting in the channel's queue.",
         &ChannelReport::queued, Type::gauge},
        {"tarvik_bridge_losses_total", "Streams from the provider that were lost.",
         &ChannelReport::losses, Type::counter},
        {"tarvik_bridge_failed_attempts_total",
         "Attempts to subscribe to the provider that failed.", &ChannelReport::failed_attempts,
         Type::counter},
        {"tarvik_bridge_stream_connects_total",
         "Streams from the provider connected, the first one included.", &ChannelReport::connects,
         Type::counter},
    };
    // Families are the outer loop and channels the inner one because the text format wants all
    // samples of a family together under its one header.
    for (const Counter &counter : per_channel) {
        out.family(counter.name, counter.type, counter.help);
        for (const ChannelReport &channel : report.channels)
            out.sample({{"channel", std::to_string(channel.number)}}, channel.*counter.field);
    }
    out.family("tarvik_bridge_channel_state", Type::gauge,
               "1 for the state that the channel's subscription is in: waiting, subscribed or "
               "lost.");
    // Each channel gets three samples, one per state: a lost channel yields waiting 0, subscribed
    // 0, lost 1. A state text outside this list would yield three zeros, so the list must match
    // the texts that ChannelReport uses.
    for (const ChannelReport &channel : report.channels)
        for (const char *state : {"waiting", "subscribed", "lost"})
            out.sample({{"channel", std::to_string(channel.number)}, {"state", state}},
                       uint64_t{std::string_view(channel.state) == state});
    out.family("tarvik_bridge_last_message_age_seconds", Type::gauge,
               "Seconds since the channel's last scene message; none before the first.");
    // A channel without a message yet gets no sample, since a 0 would read as a message that has
    // just arrived.
    for (const ChannelReport &channel : report.channels)
        if (channel.last_message_age_s)
            out.sample({{"channel", std::to_string(channel.number)}}, *channel.last_message_age_s);
    return out.text();
}

// Up to four channels are named one by one, as in "channel 1 subscribed, 20.0 msg/s; channel 2
// lost"; from five on they are counted and their rates summed. The broker part follows in every
// case, even with no channels.
std::string status_line(const Report &report) {
    std::string line;
    if (report.channels.empty()) {
        line = "waiting for the service's channels";
    } else if (report.channels.size() <= channels_named) {
        for (const ChannelReport &channel : report.channels) {
            if (!line.empty())
                line += "; ";
            line += "channel " + std::to_string(channel.number) + " " + channel.state;
            if (std::string_view(channel.state) == "subscribed")
                line += ", " + rate_text(channel.messages_per_s);
        }
    } else {
        double per_s = 0;
        std::size_t subscribed = 0;
        for (const ChannelReport &channel : report.channels) {
            per_s += channel.messages_per_s;
            // The comparison adds 1 or 0. The rate above is summed over all channels, whatever
            // their state.
            subscribed += std::string_view(channel.state) == "subscribed";
        }
        line = std::to_string(report.channels.size()) + " channels, " + std::to_string(subscribed) +
               " subscribed, " + rate_text(per_s);
    }
    return line + "; broker " + report.broker +
           (report.broker_connected ? " connected" : " not connected");
}

// Whatever can fail on configuration comes before the thread starts, so an exception from the
// listener or the first textfile leaves no running thread behind.
Operations::Operations(Bridge &bridge, MetricsOutputs outputs)
    : bridge_(bridge), outputs_(std::move(outputs)),
      status_interval_(bridge.report().status_interval) {
    // The first argument 0 leaves the watchdog's environment variables in place. Without a
    // positive result watchdog_ stays 0, which turns the feeding in tick() off.
    uint64_t watchdog_usec = 0;
    if (sd_watchdog_enabled(0, &watchdog_usec) > 0)
        watchdog_ = std::chrono::microseconds(watchdog_usec);
    if (outputs_.listen) {
        listener_ = std::make_unique<tarvik_metrics::Listener>(*outputs_.listen, [this] {
            return metrics_text(bridge_.report(), tarvik_posix::wall_clock_ns());
        });
        syslog(LOG_INFO, "metrics on http://%s/metrics",
               tarvik_metrics::to_string(listener_->address()).c_str());
    }
    if (!outputs_.textfile.empty()) {
        // Calls the library function directly, because the member write_textfile() catches the
        // exception that has to fail the start here.
        tarvik_metrics::write_textfile(
            outputs_.textfile, metrics_text(bridge_.report(), tarvik_posix::wall_clock_ns()));
        next_textfile_ = clock::now() + status_interval_;
    }
    // Last, because watch() reads watchdog_, next_textfile_ and the outputs at once, and nothing
    // but the order of these steps protects them.
    thread_ = std::thread(&Operations::watch, this);
}

// The flag is set under the mutex so that watch() cannot miss the wake-up between testing it and
// going to sleep. join() then waits for a round in progress to finish before any member is
// destroyed.
Operations::~Operations() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    listener_.reset();
}

// The lock covers both the notification and last_status_, so that a STATUS from tick() cannot fall
// between them. Recording the text keeps the next round from sending the same line again.
void Operations::started() {
    const std::string status = status_line(bridge_.report());
    std::lock_guard lock(mutex_);
    notify("READY=1\nSTATUS=" + status);
    last_status_ = status;
}

void Operations::write_textfile() {
    try {
        tarvik_metrics::write_textfile(
            outputs_.textfile, metrics_text(bridge_.report(), tarvik_posix::wall_clock_ns()));
        // A non-empty textfile_error_ means that the previous write failed, so the recovery is
        // logged once and ordinary writes stay silent.
        if (!textfile_error_.empty())
            syslog(LOG_INFO, "%s written again", outputs_.textfile.c_str());
        textfile_error_.clear();
    } catch (const std::exception &error) {
        // Said once, not at every interval while the folder stays unwritable.
        if (textfile_error_ != error.what())
            syslog(LOG_WARNING, "%s", error.what());
        textfile_error_ = error.what();
    }
}

// One round: the watchdog fed while no loop is stalled, the status line
// when it changed, the textfile when it is due.
void Operations::tick(clock::time_point now) {
    if (watchdog_.count() > 0) {
        // The whole watchdog interval is the limit for a stall. Without a feed the service
        // manager's own timeout runs on, and feeding resumes if the loop moves again.
        const std::string stalled = bridge_.stalled_loop(watchdog_);
        if (stalled.empty())
            notify("WATCHDOG=1");
        else if (stalled != stalled_)
            syslog(LOG_ERR, "%s has made no progress for %lld s: the watchdog is no longer fed",
                   stalled.c_str(),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::seconds>(watchdog_).count()));
        // Stored even when empty, so that a loop that recovers and stalls again is logged again.
        stalled_ = stalled;
    }
    // The report is taken before locking, which keeps the mutex held just for the comparison and
    // the notification.
    const std::string status = status_line(bridge_.report());
    {
        std::lock_guard lock(mutex_);
        if (status != last_status_) {
            notify("STATUS=" + status);
            last_status_ = status;
        }
    }
    if (!outputs_.textfile.empty() && now >= next_textfile_) {
        write_textfile();
        // Counted from this round, not from the missed due time, so a late round shifts the
        // schedule instead of causing several writes in a row.
        next_textfile_ = now + status_interval_;
    }
}

void Operations::watch() noexcept {
    // A few times a watchdog interval, so that one late round does not
    // miss it; the status line within a second of a change.
    clock::duration period = std::chrono::seconds(1);
    // A watchdog of 2 s gives a period of 500 ms; one of 20 s would give 5 s, so the 1 s above
    // stays.
    if (watchdog_.count() > 0)
        period = std::min(period, clock::duration(watchdog_ / 4));
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate is tested before sleeping too, so a stop requested during a round ends the
        // loop without another wait.
        if (wake_.wait_for(lock, period, [&] { return stopping_; }))
            return;
        // tick() locks mutex_ itself and would deadlock if it were still held here.
        lock.unlock();
        try {
            tick(clock::now());
        } catch (const std::exception &error) {
            // watch() is noexcept, so an exception leaving it would end the process; a failed
            // round is logged and the next one runs as usual.
            syslog(LOG_WARNING, "status: %s", error.what());
        }
        lock.lock();
    }
}

} // namespace tarvik_bridge
