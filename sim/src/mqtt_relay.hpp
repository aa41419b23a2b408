// The way back from a broker: a device's scene topic, as tarvik-bridge
// publishes it, fed into the simulated provider, and the device's retained
// classification table made the provider's own, so that a client runs
// against the device's live stream unchanged.
#pragma once

#include "tarvik_mqtt/connection.hpp"
#include "tarvik_sim/feed.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik_sim {

struct RelayTopic {
    std::string scene;   // P/ID/CHANNEL/scene
    std::string classes; // P/ID/CHANNEL/classes
    std::string status;  // P/ID/status
    int32_t channel = 0;
};

// Takes "P/ID/CHANNEL/scene" with a whole number for CHANNEL; throws
// std::invalid_argument for wildcards, empty levels or another shape.
RelayTopic parse_relay_topic(std::string_view topic);

// The classification table of a classes message:
// {"channel":N,"classes":[{"id":0,"name":"unknown"},...]}. Throws
// tarvik_json::ParseError for text that is not JSON, std::invalid_argument
// for JSON that is not such a table, for a name that the bus cannot carry
// (NUL, not UTF-8), and for a table too large for a bus reply; either says
// why.
std::vector<std::pair<int32_t, std::string>> parse_classes_json(std::string_view json);

class MqttRelay {
  public:
    using ClassesHandler = std::function<void(std::vector<std::pair<int32_t, std::string>>)>;
    using LogHandler = std::function<void(const std::string &)>;
    // The device's status went offline (false: its bridge stopped or died)
    // or online again (true).
    using DeviceHandler = std::function<void(bool online)>;

    // Subscribes to the scene, classes and status topics with `qos` once
    // started; scene messages go into `feed` (over MQTT 3.1.1 without the
    // header that carries their metadata), tables to `on_classes`, changes of
    // the device's state to `on_device`; a message of more than `max_message`
    // bytes on any of them is logged and dropped. Throws as
    // tarvik_mqtt::Connection does.
    MqttRelay(tarvik_mqtt::Settings settings, RelayTopic topic, int qos, std::shared_ptr<Feed> feed,
              ClassesHandler on_classes, DeviceHandler on_device, LogHandler log,
              std::size_t max_message);
    void start();
    void stop();
    uint64_t received() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<tarvik_mqtt::Connection> connection_;
};

} // namespace tarvik_sim
