// An MQTT v5 or 3.1.1 connection over libmosquitto that keeps itself up: a
// thread of its own connects, serves the socket and, whenever the broker is
// away, refuses or drops it, or does not accept it within
// Settings::connect_timeout, moves on to the next broker of the list at once;
// a broker's name is one attempt that tries each of its IPv6 and IPv4
// addresses in the resolver's order, the next one as soon as one fails
// (unless the broker refused the connection itself), with TLS verifying the
// certificate against the name;
// once every broker has failed in a row it pauses, for a time that doubles
// from Settings::reconnect_min up to reconnect_max (and starts over once a
// connection has been accepted). A single broker is tried again after the
// pause. It never spins.
#pragma once

#include "tarvik_mqtt/settings.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct mqtt5__property mosquitto_property;

namespace tarvik_mqtt {

// An owned list of MQTT v5 properties.
class Properties {
  public:
    Properties() = default;
    ~Properties();
    Properties(const Properties &) = delete;
    Properties &operator=(const Properties &) = delete;

    // Throws std::runtime_error when libmosquitto refuses the property.
    void add_user(const char *name, const std::string &value);
    void add_content_type(const char *type);
    const mosquitto_property *get() const { return list_; }

  private:
    mosquitto_property *list_ = nullptr;
};

// The value of the user property `name`, or "" when the list has none.
std::string user_property(const mosquitto_property *list, const char *name);

// What the connection reports. Each handler runs on the connection's thread
// and must not block; none of them may destroy the connection.
struct Handlers {
    // The broker accepted the connection; `session_present` tells whether it
    // kept the session of an earlier one.
    std::function<void(bool session_present)> connected;
    // A connection attempt failed or a connection ended; `why` says how, in
    // words fit for a log (never with a secret in it).
    std::function<void(const std::string &why)> disconnected;
    // A message arrived on a subscribed topic.
    std::function<void(const std::string &topic, const uint8_t *data, std::size_t size,
                       const mosquitto_property *properties)>
        message;
    // The publication `mid` is done: acknowledged (QoS 1; a reason code of
    // 0x80 or above means that the broker refused it) or written (QoS 0).
    std::function<void(int mid, int reason_code)> published;
    // The broker answered a subscription (its SUBACK); `granted` is false when
    // it refused a topic of it.
    std::function<void(bool granted)> subscribed;
    // libmosquitto's own errors and warnings, e.g. why a TLS handshake failed;
    // and an address of the broker's name that failed, with why, when the
    // next one is tried.
    std::function<void(const std::string &line)> log;
    // Every broker of the list refused the MQTT version in a row: the
    // connection gives up and its thread ends.
    std::function<void(const std::string &why)> unusable;
};

class Connection {
  public:
    // Checks the settings (see check()) and sets up the client; throws
    // std::invalid_argument or std::runtime_error. Does not connect yet.
    Connection(Settings settings, Handlers handlers);
    // stop(), then releases the client.
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Starts the connection's thread. Throws std::system_error.
    void start();
    // Sends DISCONNECT when connected (the will is then not published), lets
    // it be written out for `disconnect_timeout` at most, ends the thread and
    // joins it. A connect in progress is abandoned at once. Safe to call twice.
    void stop(std::chrono::milliseconds disconnect_timeout = std::chrono::seconds(2));

    // Subscriptions are made again after every connect without a kept
    // session. May be called before start().
    void subscribe(std::string topic, int qos);

    // Publishes; returns libmosquitto's result (MOSQ_ERR_SUCCESS is 0) and
    // the message id in *mid. Safe from any thread. Over MQTT 3.1.1 the
    // properties are left out.
    int publish(const std::string &topic, const void *data, std::size_t size, int qos, bool retain,
                const Properties *properties, int *mid);

    bool connected() const;
    // Connections the broker accepted so far.
    uint64_t connects() const;
    const Settings &settings() const;
    // The broker connected to, or being tried now.
    BrokerUrl broker_in_use() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tarvik_mqtt
