// The PUBLISH that the MQTT client writes, byte for byte: the layout of each
// version and QoS with and without properties, a buffer used again for a
// smaller packet, and properties past what WireProperties holds inline. The
// reader takes the same bytes back.
#include "packet.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using tarvik_mqtt::WireProperties;
using Bytes = std::vector<uint8_t>;

// Takes ints so that a list can mix numbers and characters. Each value keeps only its low eight
// bits, so the lists stay within 0 to 255.
Bytes bytes_of(std::initializer_list<int> values) {
    Bytes bytes;
    for (const int value : values)
        bytes.push_back(uint8_t(value));
    return bytes;
}

// Comes to 13 bytes on the wire: 6 for the content type (identifier, two length bytes, "x/y") and
// 7 for the user pair (identifier, then "k" and "v", each behind two length bytes). The layout
// test expects that 13 as its property length.
WireProperties content_and_user() {
    WireProperties properties;
    properties.add_content_type("x/y");
    properties.add_user("k", "v");
    return properties;
}

TEST(MqttPacket, PublishLayoutByVersionQosAndProperties) {
    const WireProperties properties = content_and_user();
    struct Case {
        const char *name;
        bool v5;
        int qos;
        bool retain;
        const WireProperties *properties;
        Bytes expected;
    };
    // The second byte counts what follows it. In the first case 0x17 is 23: 5 for the topic with
    // its length, 2 for the packet id, 1 for the property length, 13 of properties and 2 of
    // payload. Without properties v5 still writes a property length of 0, while 3.1.1 has no such
    // byte.
    const Case cases[] = {
        {"v5 QoS 1 with properties", true, 1, false, &properties,
         bytes_of({0x32, 0x17, 0,   3,    't', '/', '1', 0, 7, 13,  0x03, 0,  3,
                   'x',  '/',  'y', 0x26, 0,   1,   'k', 0, 1, 'v', 'h',  'i'})},
        {"v5 QoS 0 retained without properties", true, 0, true, nullptr,
         bytes_of({0x31, 0x08, 0, 3, 't', '/', '1', 0, 'h', 'i'})},
        {"3.1.1 QoS 1 leaves the properties out", false, 1, false, &properties,
         bytes_of({0x32, 0x09, 0, 3, 't', '/', '1', 0, 7, 'h', 'i'})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packet;
        tarvik_mqtt::packet::encode_publish(packet, c.v5, "t/1", "hi", 2, c.qos, c.retain,
                                            c.qos > 0 ? 7 : 0, c.properties);
        EXPECT_EQ(packet, c.expected);
    }
}

TEST(MqttPacket, ReaderTakesBackWhatIsWritten) {
    const WireProperties properties = content_and_user();
    Bytes packet;
    tarvik_mqtt::packet::encode_publish(packet, true, "t/1", "hi", 2, 1, false, 7, &properties);
    // A remaining length of one byte: the body starts at the third.
    const tarvik_mqtt::packet::Publish read = tarvik_mqtt::packet::decode_publish(
        true, packet[0] & 0x0F, packet.data() + 2, packet.size() - 2);
    EXPECT_EQ(read.topic, "t/1");
    EXPECT_EQ(read.qos, 1);
    EXPECT_EQ(read.packet_id, 7);
    EXPECT_EQ(read.properties.content_type(), "x/y");
    EXPECT_EQ(tarvik_mqtt::user_property(read.properties, "k"), "v");
    EXPECT_EQ(std::string(read.payload, read.payload + read.payload_size), "hi");
}

TEST(MqttPacket, ABufferUsedAgainHoldsOnlyTheNewPacket) {
    Bytes packet;
    const std::string large(200, 'p');
    tarvik_mqtt::packet::encode_publish(packet, false, "t/1", large.data(), large.size(), 0, false,
                                        0, nullptr);
    // 205 bytes remaining take two bytes of length.
    ASSERT_EQ(packet.size(), 3 + 205u);
    // Seven bits go into each length byte, lowest first: 205 is 77 + 1 * 128, so 77 with the
    // continuation bit gives 0xCD, and 0x01 follows.
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 3), bytes_of({0x30, 0xCD, 0x01}));
    tarvik_mqtt::packet::encode_publish(packet, true, "t/1", "hi", 2, 0, false, 0, nullptr);
    EXPECT_EQ(packet, bytes_of({0x30, 0x08, 0, 3, 't', '/', '1', 0, 'h', 'i'}));
}

TEST(MqttPacket, PropertiesBeyondTheInlineBytesAndTheirCopies) {
    const std::string value(WireProperties::inline_size + 60, 'v');
    WireProperties properties;
    properties.add_user("k", "v");
    properties.add_user("k", value);
    Bytes expected = bytes_of({0x26, 0, 1, 'k', 0, 1, 'v', 0x26, 0, 1, 'k', 0x01, 0x2C});
    // The 0x01, 0x2C written out above is this length, 300, so a change of inline_size has to stop
    // here first.
    ASSERT_EQ(value.size(), 0x12Cu);
    expected.insert(expected.end(), value.begin(), value.end());
    const WireProperties copy = properties;
    // The copy must hold the same bytes as the list it was made from.
    for (const WireProperties *list : {&std::as_const(properties), &copy})
        EXPECT_EQ(Bytes(list->data(), list->data() + list->size()), expected);

    // One byte more than a two-byte length can tell. The size afterwards shows that the failed
    // call left no partial property behind.
    EXPECT_THROW(properties.add_user("k", std::string(65536, 'v')), std::length_error);
    EXPECT_EQ(properties.size(), expected.size());
    Bytes packet;
    EXPECT_THROW(tarvik_mqtt::packet::encode_publish(packet, true, std::string(65536, 't'), "hi", 2,
                                                     0, false, 0, nullptr),
                 std::length_error);
}

} // namespace
