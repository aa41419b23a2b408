// The bridge: one subscription per radar channel through libtarvik, a
// bounded queue per channel, and one MQTT connection that a publisher thread
// feeds from the queues.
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

struct Settings {
    tarvik_mqtt::Settings mqtt; // its will is set by the bridge
    std::string device_id;
    std::string topic_prefix = "tarvik";
    std::vector<int32_t> channels; // empty: every channel the service lists
    int32_t data_format = 3;
    tarvik_options::ContentOptions content;
    int qos = 1;
    // Messages held per channel while the broker is slow or away; beyond it
    // the oldest are dropped, and counted.
    std::size_t queue_limit = 1000;
    std::chrono::milliseconds status_interval{10'000};
    // How long a stop waits for the queues to empty and for the broker to
    // acknowledge the offline status.
    std::chrono::milliseconds drain_timeout{3'000};
};

// "P/ID/status" and "P/ID/CHANNEL/scene", "P/ID/CHANNEL/classes".
std::string status_topic(const Settings &settings);
std::string channel_topic(const Settings &settings, int32_t channel, const char *leaf);

// Throws std::invalid_argument when the prefix or the device id would make
// topics that are not plain names: empty levels, wildcards, a '/' in the id.
void check_topics(const Settings &settings);

class Bridge {
  public:
    // Throws std::invalid_argument or std::runtime_error for settings that
    // cannot work. Connects to nothing yet.
    explicit Bridge(Settings settings);
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // Serves until `stop_fd` (a signalfd) turns readable, then stops cleanly:
    // the sessions released, what the queues hold sent while the broker
    // takes it, the offline status published. Returns the exit status: 0, or
    // 1 when the service refuses the subscription for good (an invalid
    // channel, data format or configuration, or no authorisation).
    int run(int stop_fd);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tarvik_bridge
