// MQTT 3.1.1 and 5 packets as a client writes and reads them. Reading checks
// every length against the bytes that are there and every field against what
// the protocol allows before it takes anything, so a broker's malformed packet
// is a ProtocolError that says what is wrong, never a read past the packet.
#pragma once

#include "tarvik_mqtt/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik_mqtt::packet {

// A packet that breaks the protocol; what() says how.
class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum Type : uint8_t {
    connect = 1,
    connack = 2,
    publish = 3,
    puback = 4,
    subscribe = 8,
    suback = 9,
    pingreq = 12,
    pingresp = 13,
    disconnect = 14,
};

// The largest remaining length that four bytes of it encode.
inline constexpr std::size_t largest_remaining_length = 268'435'455;

// The fixed header's remaining length: the bytes read so far of it in
// `bytes[0, size)`; how many it took in *used, or 0 when more are needed.
// Throws ProtocolError for a fifth byte.
std::size_t remaining_length(const uint8_t *bytes, std::size_t size, std::size_t *used);

struct ConnectFields {
    bool v5 = true;
    std::string client_id;
    bool clean_start = true;
    uint16_t keepalive_seconds = 0;
    uint32_t session_expiry_seconds = 0;
    uint32_t maximum_packet_size = 0; // 0: not announced
    std::optional<Will> will;
    std::string username;
    std::string password;
};
std::vector<uint8_t> encode_connect(const ConnectFields &fields);

// A whole PUBLISH into `out`, which takes its size (and keeps its capacity);
// `packet_id` is 0 at QoS 0. Throws std::length_error for a topic beyond
// 65535 bytes or a packet beyond what MQTT carries.
void encode_publish(std::vector<uint8_t> &out, bool v5, const std::string &topic, const void *data,
                    std::size_t size, int qos, bool retain, uint16_t packet_id,
                    const WireProperties *properties);
std::vector<uint8_t> encode_puback(uint16_t packet_id);
std::vector<uint8_t> encode_subscribe(bool v5, uint16_t packet_id, const std::string &topic,
                                      int qos);
std::vector<uint8_t> encode_pingreq();
std::vector<uint8_t> encode_disconnect(bool v5, uint8_t reason);

struct Connack {
    bool session_present = false;
    int reason = 0;
    // From the broker's properties; 0 when it sent none.
    uint16_t receive_maximum = 0;
    uint32_t maximum_packet_size = 0;
    std::optional<uint16_t> server_keepalive;
    std::string reason_string;
};
Connack decode_connack(bool v5, uint8_t flags, const uint8_t *body, std::size_t size);

struct Publish {
    std::string topic;
    int qos = 0;
    bool retain = false;
    uint16_t packet_id = 0;
    Properties properties;
    const uint8_t *payload = nullptr; // into the body
    std::size_t payload_size = 0;
};
Publish decode_publish(bool v5, uint8_t flags, const uint8_t *body, std::size_t size);

// The front of a PUBLISH too large to be read, as far as `size` bytes of its
// body go: its topic and packet id once they are in, so that it can be
// acknowledged and named while the rest is skipped. `needed` says how many
// bytes of the front are needed in all (at most 65539); the fields are set
// once size >= needed. Throws ProtocolError.
struct PublishFront {
    std::size_t needed = 2;
    std::string topic;
    int qos = 0;
    uint16_t packet_id = 0;
};
PublishFront decode_publish_front(uint8_t flags, const uint8_t *body, std::size_t size);

struct Ack {
    uint16_t packet_id = 0;
    int reason = 0; // PUBACK's reason
};
Ack decode_puback(bool v5, uint8_t flags, const uint8_t *body, std::size_t size);

struct Suback {
    uint16_t packet_id = 0;
    std::vector<uint8_t> reasons;
};
Suback decode_suback(bool v5, uint8_t flags, const uint8_t *body, std::size_t size);

void decode_pingresp(uint8_t flags, std::size_t size);

// A DISCONNECT from the broker (MQTT 5 only): its reason code and string.
struct Disconnect {
    int reason = 0;
    std::string reason_string;
};
Disconnect decode_disconnect(bool v5, uint8_t flags, const uint8_t *body, std::size_t size);

// The words of a CONNACK's reason code in either version.
std::string connack_reason(bool v5, int reason);
// The words of an MQTT 5 reason code of a PUBACK, a SUBACK or a DISCONNECT.
std::string reason_text(int reason);

} // namespace tarvik_mqtt::packet
