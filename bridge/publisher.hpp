// What the bridge's queues, accounting and status talk to: a broker protocol
// behind one seam. publish() hands a message over and returns a ticket; the
// publisher reports for every ticket taken, once, whether the broker stored
// it, and says when the link to the broker comes and goes. The MQTT
// publisher is one implementation.
#pragma once

#include "tarvik_mqtt/settings.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvik_bridge {

// What a scene message carries besides its bytes.
struct SceneFields {
    int32_t data_format = 0;
    uint64_t sequence = 0;
    int64_t arrival_ns = 0;
};

struct Outgoing {
    const std::string &topic;
    const void *data;
    std::size_t size;
    bool retain = false;
    const char *content_type = nullptr;    // for a JSON document
    std::optional<SceneFields> scene = {}; // for a scene message
};

class Publisher {
  public:
    // Each runs on the publisher's own thread and must not block; none may
    // destroy the publisher.
    struct Events {
        // The broker took the connection.
        std::function<void()> connected;
        // The connection ended or an attempt failed, and why; it is tried again.
        std::function<void(const std::string &why)> lost;
        // The message of `ticket` is done: stored by the broker (`stored`) or
        // not (refused, or lost with the connection where the broker's
        // acknowledgement is not asked for).
        std::function<void(uint64_t ticket, bool stored)> acknowledged;
        // The publisher gives up for good, and why.
        std::function<void(const std::string &why)> unusable;
        // Lines for the log.
        std::function<void(const std::string &line)> log;
    };

    enum class Outcome {
        taken,  // acknowledged() reports the ticket later
        away,   // not taken: the broker is away and the message would be lost
        failed, // not taken, and `why` says why
    };
    struct Sent {
        Outcome outcome = Outcome::failed;
        uint64_t ticket = 0;
        std::string why;
    };

    virtual ~Publisher() = default;
    // Starts connecting. Throws std::system_error.
    virtual void start() = 0;
    // Ends the connection, leaving `timeout` at most to say goodbye; joins
    // every thread of the publisher. Safe to call twice.
    virtual void stop(std::chrono::milliseconds timeout) = 0;
    // Safe from any thread. acknowledged() may report the ticket before this
    // returns.
    virtual Sent publish(const Outgoing &message) = 0;
    virtual bool connected() const = 0;
    // The broker in use or being tried, for logs and the status.
    virtual std::string endpoint() const = 0;
};

// MQTT 5 (the scene fields as user properties) or 3.1.1 (the scene fields
// as a header before the bytes), at `qos` for the scene messages and QoS 1
// for the rest. Throws as tarvik_mqtt::Connection does.
std::unique_ptr<Publisher> make_mqtt_publisher(tarvik_mqtt::Settings settings, int qos,
                                               Publisher::Events events);

} // namespace tarvik_bridge
