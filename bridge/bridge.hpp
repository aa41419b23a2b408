// The bridge: one subscription per radar channel through libtarvik, a
// bounded queue per channel, and one publisher (publisher.hpp, MQTT today)
// that the receivers and a publisher thread feed from the queues.
#pragma once

#include "content_options.hpp"
#include "tarvik_mqtt/settings.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvik_bridge {

// Exit statuses. A configuration that cannot work ends with one of its own,
// which the unit does not restart on (RestartPreventExitStatus=).
inline constexpr int exit_refused = 1;         // refused for good by the service, or a failure
inline constexpr int exit_usage = 2;           // a bad command line, URL or device id
inline constexpr int exit_unusable_file = 3;   // a password file unreadable or open to others
inline constexpr int exit_version_refused = 4; // every broker refused the MQTT version

struct Settings {
    tarvik_mqtt::Settings mqtt; // its will is set by the bridge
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
    // which frees it when the stream's socket closes.
    int run(int stop_fd);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tarvik_bridge
