/*
 * Turns MQTT 3.1.1 and MQTT 5 packets into bytes and back, for the client's side of a connection.
 * CONNECT, PUBACK and SUBSCRIBE are gathered in a Writer and then framed, because the fixed header
 * needs the finished body's length; PUBLISH works out its length first and goes straight into the
 * caller's buffer. On the way in, remaining_length gives the body's length, and the decoders then
 * walk that body with a bounds-checked Reader. Encoders throw std::length_error for input too long
 * to carry, while malformed broker bytes raise ProtocolError. WireProperties collects encoded
 * properties that encode_publish copies as they stand.
 */
#include "packet.hpp"

#include <cstring>

namespace tarvik_mqtt::packet {
namespace {

constexpr uint8_t protocol_level_v5 = 5;
// MQTT 3.1.1 announces itself as protocol level 4, so the number on the wire is not the 3 of the
// name.
constexpr uint8_t protocol_level_v3 = 4;

// Property identifiers.
constexpr uint32_t content_type_id = 0x03;
constexpr uint32_t session_expiry_id = 0x11;
constexpr uint32_t server_keepalive_id = 0x13;
constexpr uint32_t reason_string_id = 0x1F;
constexpr uint32_t receive_maximum_id = 0x21;
constexpr uint32_t maximum_packet_size_id = 0x27;
constexpr uint32_t user_property_id = 0x26;

// Appends to a vector of its own, or to the caller's.
class Writer {
  public:
    Writer() = default;
    explicit Writer(std::vector<uint8_t> &out) : out_(&out) {}
    // A default Writer points at its own member, so a copied one would go on writing into the
    // vector of the object it was copied from.
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void byte(uint8_t value) { out_->push_back(value); }
    // High byte first, as MQTT orders its integers: 0x1234 goes out as 12 34. four() relies on
    // this by sending its upper half first.
    void two(uint16_t value) {
        byte(uint8_t(value >> 8));
        byte(uint8_t(value));
    }
    void four(uint32_t value) {
        two(uint16_t(value >> 16));
        two(uint16_t(value));
    }
    // Seven bits a byte, lowest first, with the top bit set while more follow. 321 is 2 * 128 +
    // 65, so it goes out as C1 02. The do loop makes 0 still take one byte. No upper limit is
    // checked here; frame() and encode_publish() check the packet length before they call it.
    void variable(std::size_t value) {
        do {
            uint8_t digit = value % 128;
            value /= 128;
            if (value > 0)
                digit |= 128;
            byte(digit);
        } while (value > 0);
    }
    void bytes(const void *data, std::size_t size) {
        const auto *at = static_cast<const uint8_t *>(data);
        out_->insert(out_->end(), at, at + size);
    }
    // The length prefix has two bytes, so a longer string has to be refused: the cast would
    // otherwise cut its length short and the broker would read the rest as other fields.
    void text(const std::string &value) {
        if (value.size() > 65535)
            throw std::length_error("an MQTT string of more than 65535 bytes");
        two(uint16_t(value.size()));
        bytes(value.data(), value.size());
    }
    // Handed out by reference so that an encoder can move the finished body into frame() without
    // copying it. The Writer is not used again after that.
    std::vector<uint8_t> &out() { return *out_; }

  private:
    std::vector<uint8_t> own_;
    std::vector<uint8_t> *out_ = &own_;
};

// The number of bytes Writer::variable takes for the same value: 127 needs one, 128 two and 16384
// three. encode_publish adds this to its length before writing, so the two must stay in step.
std::size_t variable_size(std::size_t value) {
    std::size_t size = 1;
    while (value >= 128) {
        value /= 128;
        ++size;
    }
    return size;
}

// The fixed header before `body`.
std::vector<uint8_t> frame(uint8_t first, std::vector<uint8_t> body) {
    if (body.size() > largest_remaining_length)
        throw std::length_error("an MQTT packet larger than the protocol carries");
    Writer head;
    head.byte(first);
    head.variable(body.size());
    // The header's size depends on the body's length, so it is put in front last, which shifts the
    // body along by those few bytes.
    body.insert(body.begin(), head.out().begin(), head.out().end());
    return body;
}

// The prefix counts the bytes of the list, not its properties, and an empty list still takes its
// single 0 byte.
void append_properties(Writer &out, const std::vector<uint8_t> &list) {
    out.variable(list.size());
    out.bytes(list.data(), list.size());
}

// Whether `text` is UTF-8 as MQTT takes it: well formed, no surrogates, no
// NUL.
bool valid_utf8(const uint8_t *text, std::size_t size) {
    for (std::size_t i = 0; i < size;) {
        const uint8_t lead = text[i];
        std::size_t length;
        uint32_t point;
        if (lead == 0)
            return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The lead byte's high bits give the length of the sequence, and its low bits are the top
        // of the code point. A stray continuation byte (80 to BF) or a lead of F8 and above
        // matches no case and is refused.
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        // Written as a subtraction from `size`, with `i` still below it, so it cannot wrap. It has
        // to come before the loop that reads the continuation bytes.
        if (size - i < length)
            return false;
        // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and ends as
        // 0x20AC, the euro sign.
        for (std::size_t k = 1; k < length; ++k) {
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
            point = point << 6 | (text[i + k] & 0x3F);
        }
        // Indexed by the sequence's length, this is the lowest code point that needs so many
        // bytes. It turns down overlong forms: C0 80 decodes to 0 in two bytes, below 0x80, and
        // would otherwise bring in a NUL that the lead byte test does not see.
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Reads a body from front to back, each step checked against what is left.
class Reader {
  public:
    // Borrows the bytes and the packet's name without copying them, so both must outlive the
    // Reader. The name appears only in error messages.
    Reader(const uint8_t *data, std::size_t size, const char *packet)
        : at_(data), end_(data + size), packet_(packet) {}

    std::size_t left() const { return std::size_t(end_ - at_); }
    const uint8_t *here() const { return at_; }

    // Never returns, which lets callers such as variable() end on it without a return value.
    [[noreturn]] void fail(const std::string &why) const {
        throw ProtocolError(std::string("a malformed ") + packet_ + " from the broker: " + why);
    }
    // Each read calls this before it touches or passes any bytes, so `at_` never goes beyond
    // `end_` and left() cannot go negative. `what` names the field in the error.
    void need(std::size_t size, const char *what) const {
        if (left() < size)
            fail(std::string(what) + " runs past the end of the packet");
    }
    uint8_t byte(const char *what) {
        need(1, what);
        return *at_++;
    }
    uint16_t two(const char *what) {
        need(2, what);
        const uint16_t value = uint16_t(at_[0] << 8 | at_[1]);
        at_ += 2;
        return value;
    }
    uint32_t four(const char *what) {
        need(4, what);
        // The casts come before the shifts because a uint8_t is promoted to int, where a top byte
        // of 0x80 or more shifted by 24 would not fit.
        const uint32_t value =
            uint32_t(at_[0]) << 24 | uint32_t(at_[1]) << 16 | uint32_t(at_[2]) << 8 | at_[3];
        at_ += 4;
        return value;
    }
    std::size_t variable(const char *what) {
        std::size_t value = 0;
        // Shifts of 0, 7, 14 and 21 allow four bytes, so the largest value is 268,435,455. A
        // fourth byte that still has its top bit set drops out of the loop and fails.
        for (int shift = 0; shift < 28; shift += 7) {
            const uint8_t digit = byte(what);
            value |= std::size_t(digit & 127) << shift;
            if ((digit & 128) == 0)
                return value;
        }
        fail(std::string(what) + " is a variable integer of more than four bytes");
    }
    // Returns a pointer into the packet itself, good only as long as the caller's buffer is.
    const uint8_t *skip(std::size_t size, const char *what) {
        need(size, what);
        const uint8_t *begin = at_;
        at_ += size;
        return begin;
    }
    std::string text(const char *what) {
        const std::size_t size = two(what);
        const uint8_t *begin = skip(size, what);
        if (!valid_utf8(begin, size))
            fail(std::string(what) + " is not UTF-8 without NUL");
        return std::string(reinterpret_cast<const char *>(begin), size);
    }
    // Called once a decoder has read all it knows of, so that left-over bytes count as a malformed
    // packet instead of being ignored.
    void end(const char *what) const {
        if (left() != 0)
            fail(std::to_string(left()) + " bytes after " + what);
    }

  private:
    const uint8_t *at_;
    const uint8_t *end_;
    const char *packet_;
};

// What a packet's properties may carry that this client reads; the rest are
// checked for their form and passed over.
struct ReadProperties {
    Properties message;
    uint16_t receive_maximum = 0;
    uint32_t maximum_packet_size = 0;
    std::optional<uint16_t> server_keepalive;
    std::string reason_string;
};

// Moves `body` past the whole list at once and reads the list with a Reader of its own. A property
// that claims too many bytes therefore fails at the end of the list and cannot eat into the
// payload or reason codes behind it.
ReadProperties read_properties(Reader &body) {
    const std::size_t size = body.variable("the property length");
    Reader list(body.skip(size, "the property list"), size, "property list");
    ReadProperties read;
    while (list.left() > 0) {
        const std::size_t id = list.variable("a property identifier");
        switch (id) {
        case 0x01: // payload format indicator
        case 0x17: // request problem information
        case 0x19: // request response information
        case 0x24: // maximum QoS
        case 0x25: // retain available
        case 0x28: // wildcard subscription available
        case 0x29: // subscription identifiers available
        case 0x2A: // shared subscription available
            list.byte("a byte property");
            break;
        case server_keepalive_id:
            read.server_keepalive = list.two("the server keep-alive");
            break;
        case receive_maximum_id:
            read.receive_maximum = list.two("the receive maximum");
            if (read.receive_maximum == 0)
                list.fail("a receive maximum of 0");
            break;
        case 0x22: // topic alias maximum
        case 0x23: // topic alias
            list.two("a two-byte property");
            break;
        case maximum_packet_size_id:
            read.maximum_packet_size = list.four("the maximum packet size");
            if (read.maximum_packet_size == 0)
                list.fail("a maximum packet size of 0");
            break;
        case 0x02: // message expiry interval
        case session_expiry_id:
        case 0x18: // will delay interval
            list.four("a four-byte property");
            break;
        case 0x0B: // subscription identifier
            list.variable("a subscription identifier");
            break;
        case content_type_id: {
            const std::string type = list.text("the content type");
            // text() has already refused any NUL, so c_str() does not cut the string short. The
            // same holds for the user property's name below.
            read.message.add_content_type(type.c_str());
            break;
        }
        case reason_string_id:
            read.reason_string = list.text("the reason string");
            break;
        case 0x08: // response topic
        case 0x12: // assigned client identifier
        case 0x15: // authentication method
        case 0x1A: // response information
        case 0x1C: // server reference
            list.text("a string property");
            break;
        case 0x09: // correlation data
        case 0x16: // authentication data
            // The inner call reads the two-byte length and moves past it before skip() takes that
            // many bytes.
            list.skip(list.two("a binary property"), "a binary property");
            break;
        case user_property_id: {
            // Read into a variable first, because C++ leaves the order of a call's arguments open
            // and the value could otherwise be read before the name.
            std::string name = list.text("a user property's name");
            read.message.add_user(name.c_str(), list.text("a user property's value"));
            break;
        }
        default:
            // A property's length follows from its type, so one of unknown type cannot be stepped
            // over and the rest of the list would be unreadable.
            list.fail("an unknown property " + std::to_string(id));
        }
    }
    return read;
}

// `flags` is the low half of the packet's first byte. MQTT fixes it for the packets checked here;
// PUBLISH carries QoS and retain in it and is not passed through this.
void expect_flags(uint8_t flags, uint8_t expected, const char *packet) {
    if (flags != expected)
        throw ProtocolError(std::string("a malformed ") + packet +
                            " from the broker: reserved flags " + std::to_string(flags));
}

} // namespace

// Takes the bytes after the packet's first one, which may have arrived only in part. `*used` is 0
// when the length is not complete yet and the caller needs more bytes; the returned 0 alone does
// not say so, since an empty body also has length 0. For C1 02 it returns 321 with `*used` at 2.
std::size_t remaining_length(const uint8_t *bytes, std::size_t size, std::size_t *used) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (i == 4)
            throw ProtocolError("a packet from the broker whose length takes more than four bytes");
        value |= std::size_t(bytes[i] & 127) << (7 * i);
        if ((bytes[i] & 128) == 0) {
            *used = i + 1;
            return value;
        }
    }
    // Four bytes that all promise another are already too many, so this fails at once without
    // waiting for a fifth.
    if (size >= 4)
        throw ProtocolError("a packet from the broker whose length takes more than four bytes");
    *used = 0;
    return 0;
}

// The flags byte tells the broker which payload fields follow, so each test made for a flag is
// made again when its field is written. The fields must come in the order client id, will, user
// name, password. An empty user name or password counts as not given.
std::vector<uint8_t> encode_connect(const ConnectFields &fields) {
    Writer body;
    body.text("MQTT");
    body.byte(fields.v5 ? protocol_level_v5 : protocol_level_v3);
    uint8_t flags = 0;
    if (fields.clean_start)
        flags |= 0x02;
    // The will's QoS sits in bits 3 and 4 and its retain flag in bit 5. A retained QoS 1 will
    // gives 0x2C; with a clean start, a user name and a password the whole byte is 0xEE.
    if (fields.will)
        flags |= uint8_t(0x04 | (fields.will->qos & 3) << 3 | (fields.will->retain ? 0x20 : 0));
    if (!fields.password.empty())
        flags |= 0x40;
    if (!fields.username.empty())
        flags |= 0x80;
    body.byte(flags);
    body.two(fields.keepalive_seconds);
    if (fields.v5) {
        Writer list;
        // A 0 here leaves the property out, and so does a maximum packet size of 0 below.
        if (fields.session_expiry_seconds > 0) {
            list.byte(session_expiry_id);
            list.four(fields.session_expiry_seconds);
        }
        if (fields.maximum_packet_size > 0) {
            list.byte(maximum_packet_size_id);
            list.four(fields.maximum_packet_size);
        }
        append_properties(body, list.out());
    }
    body.text(fields.client_id);
    if (fields.will) {
        // An empty list of will properties, which MQTT 5 wants even when there are none.
        if (fields.v5)
            body.variable(0);
        body.text(fields.will->topic);
        body.text(fields.will->payload);
    }
    if (!fields.username.empty())
        body.text(fields.username);
    if (!fields.password.empty())
        body.text(fields.password);
    return frame(connect << 4, std::move(body.out()));
}

// Replaces what `out` holds but keeps its capacity, so a buffer used again need not allocate.
// `data` must not point into `out`, which is cleared before the payload is copied. `packet_id` is
// written only for a QoS above 0, and `properties` may be null and is ignored before MQTT 5.
void encode_publish(std::vector<uint8_t> &out, bool v5, const std::string &topic, const void *data,
                    std::size_t size, int qos, bool retain, uint16_t packet_id,
                    const WireProperties *properties) {
    if (topic.size() > 65535)
        throw std::length_error("an MQTT string of more than 65535 bytes");
    const std::size_t properties_size = properties ? properties->size() : 0;
    // Two bytes of topic length, the topic, the packet id if there is one, the properties with
    // their length, and the payload. Topic "a/b" at QoS 1 in MQTT 5 with no properties and 5 bytes
    // of payload gives 2 + 3 + 2 + 1 + 5 = 13.
    const std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) +
                                  (v5 ? variable_size(properties_size) + properties_size : 0) +
                                  size;
    // `size` is tested by itself too, because a huge one could wrap the sum round to a small
    // number. Both length errors come before `out` is cleared, so a refused message leaves it as
    // it was.
    if (size > largest_remaining_length || remaining > largest_remaining_length)
        throw std::length_error("an MQTT packet larger than the protocol carries");
    // Written in place: the payload is copied once, and nothing is zeroed
    // that is written over.
    out.clear();
    out.reserve(1 + variable_size(remaining) + remaining);
    Writer packet(out);
    packet.byte(uint8_t(publish << 4 | (qos & 3) << 1 | (retain ? 1 : 0)));
    packet.variable(remaining);
    packet.text(topic);
    if (qos > 0)
        packet.two(packet_id);
    if (v5) {
        packet.variable(properties_size);
        if (properties_size > 0)
            packet.bytes(properties->data(), properties_size);
    }
    packet.bytes(data, size);
}

// MQTT 5 leaves out the reason code "success" and empty properties, so the
// packet is the same in both versions.
std::vector<uint8_t> encode_puback(uint16_t packet_id) {
    Writer body;
    body.two(packet_id);
    return frame(puback << 4, std::move(body.out()));
}

std::vector<uint8_t> encode_subscribe(bool v5, uint16_t packet_id, const std::string &topic,
                                      int qos) {
    Writer body;
    body.two(packet_id);
    if (v5)
        body.variable(0);
    body.text(topic);
    body.byte(uint8_t(qos & 3));
    // MQTT fixes the low four bits of SUBSCRIBE at 2, and a broker must drop a connection that
    // sends anything else.
    return frame(subscribe << 4 | 0x02, std::move(body.out()));
}

std::vector<uint8_t> encode_pingreq() {
    return {pingreq << 4, 0};
}

// MQTT 3.1.1 has no reason code here, and in MQTT 5 a missing one means 0, so both cases share the
// two-byte form. Another reason makes a body of one byte, with the properties left out.
std::vector<uint8_t> encode_disconnect(bool v5, uint8_t reason) {
    if (!v5 || reason == 0)
        return {disconnect << 4, 0};
    return {disconnect << 4, 1, reason};
}

Connack decode_connack(bool v5, uint8_t flags, const uint8_t *data, std::size_t size) {
    expect_flags(flags, 0, "CONNACK");
    Reader body(data, size, "CONNACK");
    Connack connack;
    const uint8_t acknowledge = body.byte("the acknowledge flags");
    if ((acknowledge & 0xFE) != 0)
        body.fail("reserved acknowledge flags " + std::to_string(acknowledge));
    connack.session_present = (acknowledge & 1) != 0;
    connack.reason = body.byte("the reason code");
    // Before MQTT 5 the body ends after two bytes, so anything more is left for end() to refuse.
    if (v5 && body.left() > 0) {
        ReadProperties properties = read_properties(body);
        connack.receive_maximum = properties.receive_maximum;
        connack.maximum_packet_size = properties.maximum_packet_size;
        connack.server_keepalive = properties.server_keepalive;
        connack.reason_string = std::move(properties.reason_string);
    }
    body.end("the CONNACK");
    return connack;
}

// Expects the whole body. The payload is not copied: `message.payload` points into `data`, which
// must stay in place and unchanged while the message is in use.
Publish decode_publish(bool v5, uint8_t flags, const uint8_t *data, std::size_t size) {
    Reader body(data, size, "PUBLISH");
    Publish message;
    // Bit 0 is retain and bits 1 and 2 are the QoS; bit 3, the duplicate flag, is not looked at.
    // Flags of 0x0B give QoS 1 with retain set.
    message.qos = (flags >> 1) & 3;
    message.retain = (flags & 1) != 0;
    if (message.qos > 1)
        body.fail("QoS " + std::to_string(message.qos) + ", above the QoS subscribed with");
    message.topic = body.text("the topic");
    // Holds for MQTT 5 as well, where a topic alias could replace the name: encode_connect sends
    // no topic alias maximum, so the broker has no leave to use aliases.
    if (message.topic.empty())
        body.fail("an empty topic");
    if (message.topic.find_first_of("+#") != std::string::npos)
        body.fail("a wildcard in the topic");
    if (message.qos > 0) {
        message.packet_id = body.two("the packet id");
        if (message.packet_id == 0)
            body.fail("packet id 0");
    }
    if (v5)
        message.properties = read_properties(body).message;
    // No field gives the payload's length; it is whatever remains, and may be empty.
    message.payload = body.here();
    message.payload_size = body.left();
    return message;
}

// Reads the topic and packet id of a PUBLISH whose body may still be arriving. These come before
// the properties and lie the same way in both versions, so no version is asked for. If too few
// bytes are there, it returns without a topic, and once the topic's length is known `needed` says
// how many bytes to have before calling again.
PublishFront decode_publish_front(uint8_t flags, const uint8_t *data, std::size_t size) {
    PublishFront front;
    front.qos = (flags >> 1) & 3;
    if (front.qos > 1)
        throw ProtocolError("a malformed PUBLISH from the broker: QoS " +
                            std::to_string(front.qos) + ", above the QoS subscribed with");
    if (size < 2)
        return front;
    const std::size_t topic_size = std::size_t(data[0]) << 8 | data[1];
    // A topic of 3 bytes at QoS 1 needs 2 + 3 + 2 = 7 bytes.
    front.needed = 2 + topic_size + (front.qos > 0 ? 2 : 0);
    if (size < front.needed)
        return front;
    // Limited to the front, so bytes of properties or payload that have already arrived are not
    // touched.
    Reader body(data, front.needed, "PUBLISH");
    front.topic = body.text("the topic");
    if (front.qos > 0)
        front.packet_id = body.two("the packet id");
    if (front.topic.empty() || (front.qos > 0 && front.packet_id == 0))
        body.fail("an empty topic or packet id 0");
    return front;
}

Ack decode_puback(bool v5, uint8_t flags, const uint8_t *data, std::size_t size) {
    expect_flags(flags, 0, "PUBACK");
    Reader body(data, size, "PUBACK");
    Ack ack;
    ack.packet_id = body.two("the packet id");
    // MQTT 5 lets the broker stop after the packet id, or after the reason code, so each part is
    // read only if bytes are left. The properties are read just to check their form and to move
    // past them.
    if (v5 && body.left() > 0) {
        ack.reason = body.byte("the reason code");
        if (body.left() > 0)
            read_properties(body);
    }
    body.end("the PUBACK");
    return ack;
}

// Returns the reason codes as the broker sent them, refusals included; telling a granted QoS from
// a refusal is up to the caller.
Suback decode_suback(bool v5, uint8_t flags, const uint8_t *data, std::size_t size) {
    expect_flags(flags, 0, "SUBACK");
    Reader body(data, size, "SUBACK");
    Suback suback;
    suback.packet_id = body.two("the packet id");
    if (v5)
        read_properties(body);
    if (body.left() == 0)
        body.fail("no reason code");
    // Takes all that is left, so no end() check is needed and the range copied below runs to the
    // end of the body.
    const uint8_t *codes = body.skip(body.left(), "the reason codes");
    suback.reasons.assign(codes, codes + (data + size - codes));
    return suback;
}

void decode_pingresp(uint8_t flags, std::size_t size) {
    expect_flags(flags, 0, "PINGRESP");
    if (size != 0)
        throw ProtocolError("a malformed PINGRESP from the broker: " + std::to_string(size) +
                            " bytes after it");
}

Disconnect decode_disconnect(bool v5, uint8_t flags, const uint8_t *data, std::size_t size) {
    // In MQTT 3.1.1 only the client sends DISCONNECT, so one from the broker is an error whatever
    // it holds.
    if (!v5)
        throw ProtocolError("a DISCONNECT from an MQTT 3.1.1 broker");
    expect_flags(flags, 0, "DISCONNECT");
    Reader body(data, size, "DISCONNECT");
    Disconnect disconnect;
    // An empty body is allowed, and `disconnect.reason` then keeps its initial value.
    if (body.left() > 0)
        disconnect.reason = body.byte("the reason code");
    if (body.left() > 0)
        disconnect.reason_string = read_properties(body).reason_string;
    body.end("the DISCONNECT");
    return disconnect;
}

// The two versions number their refusals differently: bad credentials are 4 in MQTT 3.1.1 but 0x86
// in MQTT 5, so the version picks the table.
std::string connack_reason(bool v5, int reason) {
    if (v5)
        return reason_text(reason);
    switch (reason) {
    case 1:
        return "Connection Refused: unacceptable protocol version.";
    case 2:
        return "Connection Refused: identifier rejected.";
    case 3:
        return "Connection Refused: broker unavailable.";
    case 4:
        return "Connection Refused: bad user name or password.";
    case 5:
        return "Connection Refused: not authorised.";
    default:
        return "Connection Refused: unknown reason " + std::to_string(reason) + ".";
    }
}

std::string reason_text(int reason) {
    static const struct {
        int code;
        const char *text;
    } known[] = {
        {0x00, "Success"},
        {0x04, "Disconnect with will message"},
        {0x10, "No matching subscribers"},
        {0x80, "Unspecified error"},
        {0x81, "Malformed packet"},
        {0x82, "Protocol error"},
        {0x83, "Implementation specific error"},
        {0x84, "Unsupported protocol version"},
        {0x85, "Client identifier not valid"},
        {0x86, "Bad username or password"},
        {0x87, "Not authorized"},
        {0x88, "Server unavailable"},
        {0x89, "Server busy"},
        {0x8A, "Banned"},
        {0x8B, "Server shutting down"},
        {0x8C, "Bad authentication method"},
        {0x8D, "Keep alive timeout"},
        {0x8E, "Session taken over"},
        {0x8F, "Topic filter invalid"},
        {0x90, "Topic name invalid"},
        {0x91, "Packet identifier in use"},
        {0x93, "Receive maximum exceeded"},
        {0x94, "Topic alias invalid"},
        {0x95, "Packet too large"},
        {0x96, "Message rate too high"},
        {0x97, "Quota exceeded"},
        {0x98, "Administrative action"},
        {0x99, "Payload format invalid"},
        {0x9A, "Retain not supported"},
        {0x9B, "QoS not supported"},
        {0x9C, "Use another server"},
        {0x9D, "Server moved"},
        {0x9E, "Shared subscriptions not supported"},
        {0x9F, "Connection rate exceeded"},
        {0xA0, "Maximum connect time"},
        {0xA1, "Subscription identifiers not supported"},
        {0xA2, "Wildcard subscriptions not supported"},
    };
    // Searched from the front, so the entries need no order and may have gaps. A code that is not
    // listed still gets a text: 0x92 becomes "reason code 146".
    for (const auto &entry : known)
        if (entry.code == reason)
            return entry.text;
    return "reason code " + std::to_string(reason);
}

} // namespace tarvik_mqtt::packet

namespace tarvik_mqtt {

void WireProperties::add_content_type(std::string_view type) {
    check_text(type);
    // One byte of identifier, two of length, then the text. "text/plain" takes 13 bytes, beginning
    // 03 00 0A.
    uint8_t *at = extend(1 + 2 + type.size());
    *at++ = uint8_t(packet::content_type_id);
    put_text(at, type);
}

void WireProperties::add_user(std::string_view name, std::string_view value) {
    check_text(name);
    check_text(value);
    uint8_t *at = extend(1 + 2 + name.size() + 2 + value.size());
    *at++ = uint8_t(packet::user_property_id);
    // The inner call writes the name and returns the place just behind it, where the value goes.
    // Name "a" with value "bc" becomes 26 00 01 61 00 02 62 63, the 8 bytes asked of extend().
    put_text(put_text(at, name), value);
}

// Before anything is added, so that a refused property leaves the list as it
// was.
void WireProperties::check_text(std::string_view text) {
    if (text.size() > 65535)
        throw std::length_error("an MQTT string of more than 65535 bytes");
}

// Writes the two-byte length and the text, and returns the end of what it wrote. The caller must
// have made room for text.size() + 2 bytes and checked the length.
uint8_t *WireProperties::put_text(uint8_t *at, std::string_view text) {
    *at++ = uint8_t(text.size() >> 8);
    *at++ = uint8_t(text.size());
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// Makes room for `size` more bytes and returns where they start; the caller has to fill them all.
// The pointer holds only until the next call, since growing `spilled_` may move it.
uint8_t *WireProperties::extend(std::size_t size) {
    const std::size_t end = size_;
    // A non-empty `spilled_` marks that the list has outgrown the inline array, and from then on
    // everything goes there, so the bytes stay in one piece.
    if (spilled_.empty() && end + size <= inline_size) {
        size_ += size;
        return inline_.data() + end;
    }
    // The first time the array is too small, what it holds is copied over so that the earlier
    // properties stay in front.
    if (spilled_.empty())
        spilled_.assign(inline_.begin(), inline_.begin() + std::ptrdiff_t(end));
    spilled_.resize(end + size);
    size_ += size;
    return spilled_.data() + end;
}

} // namespace tarvik_mqtt
