// An MQTT v5 or 3.1.1 connection of the project's own that keeps itself up:
// a thread of its own connects, serves the socket and, whenever the broker is
// away, refuses or drops it, breaks the protocol, stops answering for two
// keep-alive periods, or does not accept the connection within
// Settings::connect_timeout, moves on to the next broker of the list at once;
// a broker's name is one attempt that tries each of its IPv6 and IPv4
// addresses in the resolver's order, the next one as soon as one fails
// (unless the broker refused the connection itself), with TLS verifying the
// certificate against the name;
// once every broker has failed in a row it pauses, for a time that doubles
// from Settings::reconnect_min up to reconnect_max (and starts over once a
// connection has been accepted and has ended without a protocol error). A
// single broker is tried again after the pause. It never spins.
//
// Every packet from the broker is checked before anything of it is taken: a
// malformed one ends the connection with the reason, and a PUBLISH larger
// than Settings::max_packet_size (announced to an MQTT 5 broker as the
// Maximum Packet Size) is skipped as it arrives, never held in memory.
#pragma once

#include "tarvik_mqtt/settings.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik_mqtt {

// The MQTT v5 properties of a message that the project uses: its content
// type and its user properties.
class Properties {
  public:
    void add_user(const char *name, const std::string &value);
    void add_content_type(const char *type);
    const std::optional<std::string> &content_type() const { return content_type_; }
    const std::vector<std::pair<std::string, std::string>> &user() const { return user_; }

  private:
    std::optional<std::string> content_type_;
    std::vector<std::pair<std::string, std::string>> user_;
};

// The value of the first user property `name`, or "" when the list has none.
std::string user_property(const Properties &list, const char *name);

// The MQTT v5 properties of a message to publish, written as they go on the
// wire. A publisher whose messages differ in a few values writes the fixed
// ones once and copies them for each message; while the list fits in
// `inline_size` bytes, neither the copy nor the additions allocate.
class WireProperties {
  public:
    static constexpr std::size_t inline_size = 240;

    // Throw std::length_error for a text beyond 65535 bytes, adding nothing.
    void add_content_type(std::string_view type);
    void add_user(std::string_view name, std::string_view value);

    const uint8_t *data() const { return spilled_.empty() ? inline_.data() : spilled_.data(); }
    std::size_t size() const { return size_; }

  private:
    static void check_text(std::string_view text);
    static uint8_t *put_text(uint8_t *at, std::string_view text);
    // Where `size` more bytes of the list go.
    uint8_t *extend(std::size_t size);

    std::array<uint8_t, inline_size> inline_{};
    std::size_t size_ = 0;
    std::vector<uint8_t> spilled_; // the whole list, once it outgrew inline_
};

// What publish() says; ok is 0.
enum Result : int {
    ok = 0,
    // Not connected, at QoS 0: the message is not taken.
    no_connection = 1,
    // Larger than the broker takes (its Maximum Packet Size) or than MQTT
    // carries.
    too_large = 2,
    // Every packet id is in use by an unacknowledged message.
    too_many = 3,
    no_memory = 4,
};
const char *to_string(Result result);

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
                       const Properties &properties)>
        message;
    // A message of `size` payload bytes on `topic` was larger than
    // Settings::max_packet_size and was skipped unread (acknowledged at QoS
    // 1, so the broker does not send it again).
    std::function<void(const std::string &topic, std::size_t size)> skipped;
    // The publication `mid` is done: acknowledged (QoS 1; a reason code of
    // 0x80 or above means that the broker refused it), written (QoS 0), or,
    // with `lost_reason`, a QoS 0 message that the connection's end left
    // unwritten.
    std::function<void(int mid, int reason_code)> published;
    // The broker answered a subscription (its SUBACK); `granted` is false when
    // it refused a topic of it.
    std::function<void(bool granted)> subscribed;
    // Why a TLS handshake failed, as OpenSSL says it; and an address of the
    // broker's name that failed, with why, when the next one is tried.
    std::function<void(const std::string &line)> log;
    // Every broker of the list refused the MQTT version in a row: the
    // connection gives up and its thread ends.
    std::function<void(const std::string &why)> unusable;
};

// The reason code that published() gives a QoS 0 message that was lost.
inline constexpr int lost_reason = 0x100;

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
    void subscribe(const std::string &topic, int qos);

    // Publishes; the message id goes to *mid (when not null) before
    // published() can report it. In the steady state it allocates nothing:
    // the packet's buffer is one that an earlier message left. A QoS 1 message is taken also while
    // the broker is away: it goes out, and again after every reconnect until the broker
    // acknowledges it. Safe from any thread. Over MQTT 3.1.1 the properties are left out.
    Result publish(const std::string &topic, const void *data, std::size_t size, int qos,
                   bool retain, const WireProperties *properties, int *mid);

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
