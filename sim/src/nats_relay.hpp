// The way back from a NATS JetStream cluster: a device's scene subject, as
// tarvik-bridge publishes it into a stream, served by the simulated provider.
// Live, the messages stored from the start on go into the feed, and the
// device's table and status follow the status stream; as a replay, each
// session reads the stream for itself from a point (a time or a stream
// sequence) to the message last stored when it gets there, through a
// consumer of its own, at the pace the provider asks for.
#pragma once

#include "mqtt_relay.hpp"
#include "tarvik_nats/settings.hpp"
#include "tarvik_sim/feed.hpp"
#include "tarvik_sim/provider.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik_sim {

// Takes "P.ID.CHANNEL.scene" (P may have tokens of its own); throws
// std::invalid_argument for wildcards, empty tokens or another shape. The
// topics come back MQTT-style, with "/" for ".".
RelayTopic parse_relay_subject(std::string_view subject);

struct NatsSource {
    tarvik_nats::Settings nats;
    std::string stream = "tarvik";
    RelayTopic topic;
    // Either: a replay from the first message stored at or after this
    // wall-clock time (ns since 1970), or from this stream sequence.
    std::optional<int64_t> since_ns;
    std::optional<uint64_t> start_sequence;
    std::size_t max_message = std::size_t{1} << 20;

    bool replay() const { return since_ns || start_sequence; }
};

class NatsRelay {
  public:
    using ClassesHandler = MqttRelay::ClassesHandler;
    using DeviceHandler = MqttRelay::DeviceHandler;
    using LogHandler = MqttRelay::LogHandler;

    // Live, scene messages go into `feed`. Connects to nothing yet. Throws
    // std::invalid_argument for settings that cannot work and
    // std::runtime_error for TLS files that do not load.
    NatsRelay(NatsSource source, std::shared_ptr<Feed> feed, LogHandler log);
    ~NatsRelay();
    NatsRelay(const NatsRelay &) = delete;
    NatsRelay &operator=(const NatsRelay &) = delete;

    // Connects on a thread of its own, paced, and then serves: the device's
    // table to `on_classes` (at the connect and when it changes), changes of
    // its status to `on_device` (live only).
    void start(ClassesHandler on_classes, DeviceHandler on_device);
    // Ends the connection and joins the relay's thread: no handler runs
    // afterwards. The destructor also waits for every thread of the NATS
    // client (one relay a process), once the replays' sessions are gone.
    void stop();
    uint64_t received() const;

    // A session's replay from the point given: what StreamPlan::recording
    // returns. Its next() waits up to 10 s for the connection and for each
    // message, and throws (cutting the session's stream) when the cluster
    // does not answer; it ends after the message last stored when it gets
    // there.
    std::unique_ptr<RecordedStream> open_replay();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

} // namespace tarvik_sim
