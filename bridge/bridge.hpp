// The bridge: one subscription per radar channel through libtarvik, a
// bounded queue per channel, and one publisher (publisher.hpp, MQTT today)
// that the receivers and a publisher thread feed from the queues.
#pragma once

#include "nats_publisher.hpp"
#include "tarvik_mqtt/settings.hpp"
#include <tarvik_options/content_options.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvik_bridge {

// Exit statuses. A configuration that cannot work ends with one of its own,
// which the unit does not restart on (RestartPreventExitStatus=).
inline constexpr int exit_refused = 1;         // refused for good by the service, or a failure
inline constexpr int exit_usage = 2;           // a bad command line, URL or device id
inline constexpr int exit_version_refused = 4; // every broker refused the MQTT version
inline constexpr int exit_unusable_file = 6;   // a password file unreadable or open to others

struct Settings {
    tarvik_mqtt::Settings mqtt; // its will is set by the bridge
    // Set: the scene stream goes to a NATS JetStream cluster instead, and
    // `mqtt` is not used.
    std::optional<JetStreamSettings> jetstream;
    std::string device_id;
    std::string topic_prefix = "tarvik";
    std::vector<int32_t> channels; // empty: every channel the service lists
    int32_t data_format = 3;
    tarvik_options::ContentOptions content;
    int qos = 1;
    // What a channel holds while the broker is slow or away, in messages and
    // in bytes; the bytes count the messages handed to the MQTT client and
    // not yet acknowledged too. Beyond either the oldest are dropped, and
    // counted; a message larger than the byte bound is dropped on arrival.
    std::size_t queue_limit = 1000;
    std::size_t queue_bytes = std::size_t{64} << 20;
    std::chrono::milliseconds status_interval{10'000};
    // From the stop signal to the end of run(): the sessions released, the
    // queues sent while the broker takes them, the offline status published.
    // A step that overruns is cut short.
    std::chrono::milliseconds stop_timeout{4'000};
};

// "P/ID/status" and "P/ID/CHANNEL/scene", "P/ID/CHANNEL/classes".
std::string status_topic(const Settings &settings);
std::string channel_topic(const Settings &settings, int32_t channel, const char *leaf);

// Throws std::invalid_argument when the prefix would make topics that are
// not plain names (empty levels, wildcards), or the device id is not one
// level of letters, digits, "-" and "_" (clustered brokers refuse "." and
// " " in a topic).
void check_topics(const Settings &settings);

// The bridge's counters and states at one moment, for its metrics and the
// service manager's status line.
struct ChannelReport {
    int32_t number = 0;
    const char *state = "waiting"; // "waiting", "subscribed" or "lost"
    uint64_t messages = 0;         // handed over by the library
    uint64_t bytes = 0;
    uint64_t published = 0; // scene messages the broker acknowledged
    uint64_t published_bytes = 0;
    uint64_t dropped = 0;
    uint64_t queued = 0; // waiting in the channel's queue now
    uint64_t losses = 0; // streams lost, as the library counts them
    uint64_t failed_attempts = 0;
    uint64_t connects = 0;     // streams connected, the first one included
    double messages_per_s = 0; // over the last status interval
    std::optional<double> last_message_age_s;
};

struct Report {
    std::string device_id;
    std::vector<ChannelReport> channels; // empty until the service listed them
    std::string broker;                  // the broker in use, "mqtt://host:port"
    bool broker_connected = false;
    uint64_t broker_connects = 0; // the first one included
    std::chrono::milliseconds status_interval{0};
    int64_t started_wall_ns = 0; // when the bridge began, on CLOCK_REALTIME
};

class Bridge {
  public:
    // Throws std::invalid_argument or std::runtime_error for settings that
    // cannot work. Connects to nothing yet.
    explicit Bridge(Settings settings);
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // Serves until `stop_fd` (a signalfd) turns readable, then stops within
    // Settings::stop_timeout: the sessions released, what the queues hold
    // sent while the broker takes it, the offline status published. Returns
    // an exit status: 0, exit_refused or exit_version_refused. A session
    // whose release does not finish within 1.5 s is left to the provider,
    // which frees it when the stream's socket closes. `started`, when set,
    // is called once the publisher runs and the broker is being reached.
    int run(int stop_fd, const std::function<void()> &started = {});

    // Safe from any thread while run() runs, and before and after it.
    Report report();
    // The first of the bridge's loops (the receiver of each channel, the
    // publisher, the main loop that reaches the service and publishes the
    // status) that has been busy with one step for longer than `interval`
    // (and the step's own bound, such as a bus call's timeout), named: "the
    // publisher"; empty while every loop is waiting or within its step.
    // Takes the lock that the loops share, so a lock that is never given back
    // keeps this call from returning.
    std::string stalled_loop(std::chrono::nanoseconds interval);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tarvik_bridge
