// Fuzzes the MQTT client's packet reader with what a broker may send: the
// input is the byte stream from the broker, cut into packets by their fixed
// headers as the connection cuts it, each packet decoded by its type, once
// as MQTT 5 and once as MQTT 3.1.1. A malformed packet must be a
// ProtocolError and end that stream, nothing else; what decodes must hold
// together: a payload inside its packet, a PUBLISH that comes out the same
// when written again and read back, and the front of a PUBLISH that the
// connection reads for a message too large to take naming the same topic and
// packet id as the whole.
#include "fuzz_support.hpp"
#include "packet.hpp"

#include <cstdint>
#include <cstring>
#include <exception>

namespace {

namespace packet = tarvik_mqtt::packet;

bool same_properties(const tarvik_mqtt::Properties &a, const tarvik_mqtt::Properties &b) {
    return a.content_type() == b.content_type() && a.user() == b.user();
}

void check_front(uint8_t flags, const uint8_t *body, std::size_t size,
                 const packet::Publish &whole) {
    // Its front as the connection reads it: a byte at a time until the
    // topic and packet id are in.
    packet::PublishFront front = packet::decode_publish_front(flags, body, 0);
    for (std::size_t taken = 1; taken <= front.needed; ++taken) {
        FUZZ_CHECK(front.needed <= size, "a front of %zu bytes in a PUBLISH of %zu", front.needed,
                   size);
        front = packet::decode_publish_front(flags, body, taken);
    }
    FUZZ_CHECK(front.topic == whole.topic, "the front's topic differs from the whole's");
    FUZZ_CHECK(front.qos == whole.qos && front.packet_id == whole.packet_id,
               "the front has QoS %d id %u, the whole QoS %d id %u", front.qos, front.packet_id,
               whole.qos, whole.packet_id);
}

void check_written_again(bool v5, const packet::Publish &message) {
    // Written again, it reads back the same. Its properties are only those
    // that the client writes, so a list that held others is compared after
    // its first reading, not with the bytes that came.
    tarvik_mqtt::WireProperties properties;
    if (message.properties.content_type())
        properties.add_content_type(*message.properties.content_type());
    for (const auto &[name, value] : message.properties.user())
        properties.add_user(name, value);
    std::vector<uint8_t> again;
    packet::encode_publish(again, v5, message.topic, message.payload, message.payload_size,
                           message.qos, message.retain, message.packet_id, &properties);
    std::size_t used = 0;
    const std::size_t length = packet::remaining_length(again.data() + 1, again.size() - 1, &used);
    FUZZ_CHECK(used > 0 && 1 + used + length == again.size(), "a written PUBLISH of %zu bytes",
               again.size());
    const packet::Publish read =
        packet::decode_publish(v5, again[0] & 0x0F, again.data() + 1 + used, length);
    FUZZ_CHECK(read.topic == message.topic && read.qos == message.qos &&
                   read.retain == message.retain && read.packet_id == message.packet_id,
               "a PUBLISH written again reads back other fields");
    FUZZ_CHECK(read.payload_size == message.payload_size &&
                   std::memcmp(read.payload, message.payload, read.payload_size) == 0,
               "a PUBLISH written again reads back another payload");
    FUZZ_CHECK(!v5 || same_properties(read.properties, message.properties),
               "a PUBLISH written again reads back other properties");
}

void check_publish(bool v5, uint8_t flags, const uint8_t *body, std::size_t size) {
    const packet::Publish message = packet::decode_publish(v5, flags, body, size);
    FUZZ_CHECK(message.payload >= body && message.payload + message.payload_size == body + size,
               "the payload is not the end of the packet");
    FUZZ_CHECK(!message.topic.empty() && message.qos <= 1, "an empty topic or QoS %d taken",
               message.qos);
    FUZZ_CHECK((message.qos == 0) == (message.packet_id == 0), "QoS %d with packet id %u",
               message.qos, message.packet_id);
    try {
        check_front(flags, body, size, message);
        check_written_again(v5, message);
    } catch (const packet::ProtocolError &error) {
        FUZZ_CHECK(false, "a PUBLISH taken whole is refused read again: %s", error.what());
    }
}

// One packet of the stream; a ProtocolError ends the stream.
void decode(bool v5, uint8_t first, const uint8_t *body, std::size_t size) {
    const uint8_t flags = first & 0x0F;
    switch (first >> 4) {
    case packet::connack: {
        const packet::Connack connack = packet::decode_connack(v5, flags, body, size);
        FUZZ_CHECK(size >= 2 && connack.reason <= 0xFF, "a CONNACK of %zu bytes, reason %d", size,
                   connack.reason);
        FUZZ_CHECK(v5 || size == 2, "an MQTT 3.1.1 CONNACK of %zu bytes", size);
        packet::connack_reason(v5, connack.reason);
        break;
    }
    case packet::publish:
        check_publish(v5, flags, body, size);
        break;
    case packet::puback: {
        const packet::Ack ack = packet::decode_puback(v5, flags, body, size);
        FUZZ_CHECK(v5 ? size >= 2 : size == 2, "a PUBACK of %zu bytes", size);
        FUZZ_CHECK(ack.reason == 0 || (v5 && size >= 3), "reason %d from %zu bytes", ack.reason,
                   size);
        break;
    }
    case packet::suback: {
        const packet::Suback suback = packet::decode_suback(v5, flags, body, size);
        FUZZ_CHECK(!suback.reasons.empty() && suback.reasons.size() <= size - 2,
                   "%zu reason codes in a SUBACK of %zu bytes", suback.reasons.size(), size);
        FUZZ_CHECK(std::memcmp(suback.reasons.data(), body + size - suback.reasons.size(),
                               suback.reasons.size()) == 0,
                   "the reason codes are not the end of the SUBACK");
        break;
    }
    case packet::pingresp:
        packet::decode_pingresp(flags, size);
        FUZZ_CHECK(size == 0, "a PINGRESP of %zu bytes", size);
        break;
    case packet::disconnect: {
        const packet::Disconnect disconnect = packet::decode_disconnect(v5, flags, body, size);
        FUZZ_CHECK(v5, "a DISCONNECT taken over MQTT 3.1.1");
        packet::reason_text(disconnect.reason);
        break;
    }
    default:
        throw packet::ProtocolError("a packet that a client does not take");
    }
}

void read_stream(bool v5, const uint8_t *data, std::size_t size) {
    while (size >= 2) {
        std::size_t used = 0;
        std::size_t length;
        try {
            length = packet::remaining_length(data + 1, std::min<std::size_t>(size - 1, 4), &used);
        } catch (const packet::ProtocolError &) {
            FUZZ_CHECK(size >= 5, "a length refused after %zu bytes", size - 1);
            return;
        }
        if (used == 0)
            return;
        FUZZ_CHECK(used <= 4 && length <= packet::largest_remaining_length,
                   "a length of %zu in %zu bytes", length, used);
        if (length > size - 1 - used)
            return;
        try {
            decode(v5, data[0], data + 1 + used, length);
        } catch (const packet::ProtocolError &error) {
            FUZZ_CHECK(std::strncmp(error.what(), "a ", 2) == 0, "an error text \"%s\"",
                       error.what());
            return;
        }
        data += 1 + used + length;
        size -= 1 + used + length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    try {
        read_stream(true, data, size);
        read_stream(false, data, size);
    } catch (const std::exception &error) {
        FUZZ_CHECK(false, "an exception other than a protocol error: %s", error.what());
    }
    return 0;
}
