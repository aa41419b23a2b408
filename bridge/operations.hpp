// What the service manager and Prometheus see of a running bridge: readiness,
// a status line and the watchdog through sd_notify(3), and the bridge's
// metrics on an HTTP listener and in a textfile.
#pragma once

#include "bridge.hpp"
#include "tarvik_metrics/listener.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvik_bridge {

// The metrics of `report` in the Prometheus text format; `now_wall_ns` (of
// CLOCK_REALTIME) is when it was taken.
std::string metrics_text(const Report &report, int64_t now_wall_ns);

// One line for `systemctl status`: "channel 1 subscribed, 20.0 msg/s; broker
// mqtt://host:1883 connected". The broker is named as in the log, which never
// holds user information.
std::string status_line(const Report &report);

struct MetricsOutputs {
    std::optional<tarvik_metrics::ListenAddress> listen;
    std::string textfile; // empty: none
};

class Operations {
  public:
    // Starts the metrics listener and writes the textfile once, so that an
    // address that cannot be bound or a folder that cannot be written fails
    // the start (std::system_error, std::runtime_error); then watches the
    // bridge on a thread of its own. Under systemd with a watchdog
    // (WATCHDOG_USEC) it sends WATCHDOG=1 a few times an interval while
    // Bridge::stalled_loop() names no loop, and logs the loop when it stops.
    // Without NOTIFY_SOCKET nothing is sent.
    Operations(Bridge &bridge, MetricsOutputs outputs);
    // Stops the thread; the listener answers no more.
    ~Operations();
    Operations(const Operations &) = delete;
    Operations &operator=(const Operations &) = delete;

    // READY=1, with the first status line: the configuration is checked and
    // the publisher runs.
    void started();

  private:
    void watch() noexcept;
    void tick(std::chrono::steady_clock::time_point now);
    void write_textfile();

    Bridge &bridge_;
    const MetricsOutputs outputs_;
    const std::chrono::milliseconds status_interval_;
    std::chrono::microseconds watchdog_{0}; // 0: no watchdog
    std::chrono::steady_clock::time_point next_textfile_;
    std::string last_status_;    // under mutex_: started() sends one too
    std::string stalled_;        // the loop last logged as stalled
    std::string textfile_error_; // the failure last logged
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unique_ptr<tarvik_metrics::Listener> listener_;
    std::thread thread_;
};

} // namespace tarvik_bridge
