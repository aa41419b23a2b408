// The scene stream's framing on its own: which framing each data format
// chooses, its sizes, the lengths a reader takes or refuses, and the bytes
// its writer puts on the wire. The library's reader over a socket is
// reader_test's.
#include <tarvik_framing/framing.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarvik_framing::Framing;
using Bytes = std::vector<unsigned char>;

constexpr Framing header(Framing::Kind::header);
constexpr Framing prefix(Framing::Kind::prefix);

std::string name_of(Framing framing) {
    return framing.is_prefix() ? "prefix" : "header";
}

TEST(Framing, DataFormatsUpToTwoTakeTheHeaderAndTheRestThePrefix) {
    const struct {
        int32_t data_format;
        Framing framing;
    } cases[] = {{INT32_MIN, header}, {-1, header}, {0, header}, {1, header},
                 {2, header},         {3, prefix},  {4, prefix}, {INT32_MAX, prefix}};
    for (const auto &c : cases)
        EXPECT_EQ(name_of(Framing::of(c.data_format)), name_of(c.framing))
            << "data format " << c.data_format;
}

TEST(Framing, SizesOfEachFraming) {
    // The header is read whole before the payload, none of it delivered; the
    // prefix is the first four bytes of the delivered frame.
    EXPECT_EQ(header.field_size(), 12u);
    EXPECT_EQ(header.field_in_message(), 0u);
    EXPECT_EQ(header.front_size(), 12u);
    EXPECT_EQ(header.min_message_size(), 1u);
    EXPECT_EQ(header.wire_size(40), 52u);
    EXPECT_EQ(prefix.field_size(), 4u);
    EXPECT_EQ(prefix.field_in_message(), 4u);
    EXPECT_EQ(prefix.front_size(), 0u);
    EXPECT_EQ(prefix.min_message_size(), 4u);
    EXPECT_EQ(prefix.wire_size(40), 40u);
}

// --- Lengths a reader takes ---------------------------------------------

struct LengthCase {
    Framing framing;
    uint32_t length;
    bool accepted;
};
void PrintTo(const LengthCase &c, std::ostream *out) {
    *out << name_of(c.framing) << " framing, length " << c.length;
}

class StatedLength : public ::testing::TestWithParam<LengthCase> {};

// The field as it arrives, the header's reserved bytes not zero, so that a
// reader that took them for part of the length would state another one.
TEST_P(StatedLength, IsReadBigEndianAndTakenWithinTheFramingsRange) {
    const LengthCase &c = GetParam();
    Bytes field = {uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8),
                   uint8_t(c.length)};
    if (!c.framing.is_prefix())
        field.insert(field.end(), {0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed, 0xfa, 0xce});
    ASSERT_EQ(field.size(), c.framing.field_size());
    EXPECT_EQ(Framing::stated_length(field.data()), c.length);
    EXPECT_EQ(c.framing.accepts(c.length), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, StatedLength,
    ::testing::Values(
        // A header states the payload's size: none is empty.
        LengthCase{header, 0, false}, LengthCase{header, 1, true}, LengthCase{header, 3, true},
        LengthCase{header, 4, true}, LengthCase{header, 0x01020304, true},
        LengthCase{header, 0x7fffffff, true}, LengthCase{header, 0x80000000u, false},
        LengthCase{header, 0xffffffffu, false},
        // A prefix states the frame's size, itself counted: never below four.
        LengthCase{prefix, 0, false}, LengthCase{prefix, 1, false}, LengthCase{prefix, 2, false},
        LengthCase{prefix, 3, false}, LengthCase{prefix, 4, true}, LengthCase{prefix, 5, true},
        LengthCase{prefix, 0x01020304, true}, LengthCase{prefix, 0x7fffffff, true},
        LengthCase{prefix, 0x80000000u, false}, LengthCase{prefix, 0xffffffffu, false}),
    [](const auto &info) {
        return name_of(info.param.framing) + "_" + std::to_string(info.param.length);
    });

TEST(Framing, AMessageStatesItsSizeOnlyWhenItsFirstFourBytesSayIt) {
    const Bytes frame = {0, 0, 0, 6, 'x', 'y'};
    EXPECT_TRUE(Framing::states_its_size(frame.data(), 6));
    EXPECT_FALSE(Framing::states_its_size(frame.data(), 5));
    EXPECT_FALSE(Framing::states_its_size(frame.data(), 7));
    const Bytes short_one = {0, 0, 0, 3};
    EXPECT_FALSE(Framing::states_its_size(short_one.data(), 3));
}

// --- The writer -------------------------------------------------------------

TEST(Framing, AFieldStatesAnyLengthAndZerosTheReservedBytes) {
    for (const uint32_t length : {0u, 3u, 0x01020304u, 0xffffffffu}) {
        Bytes header_field(13, 0xaa);
        EXPECT_EQ(header.write_field(header_field.data(), length), 12u);
        Bytes expected = {uint8_t(length >> 24),
                          uint8_t(length >> 16),
                          uint8_t(length >> 8),
                          uint8_t(length),
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0xaa};
        EXPECT_EQ(header_field, expected) << length;

        Bytes prefix_field(5, 0xaa);
        EXPECT_EQ(prefix.write_field(prefix_field.data(), length), 4u);
        expected.resize(4);
        expected.push_back(0xaa);
        EXPECT_EQ(prefix_field, expected) << length;
    }
}

TEST(Framing, TheFrontOfAMessageIsTheHeaderOrNothing) {
    Bytes out(12, 0xaa);
    EXPECT_EQ(header.write_front(out.data(), 40), 12u);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 0}));
    Bytes untouched(12, 0xaa);
    EXPECT_EQ(prefix.write_front(untouched.data(), 40), 0u);
    EXPECT_EQ(untouched, Bytes(12, 0xaa));
}

struct WriteCase {
    const char *name;
    Framing framing;
    Bytes message;
    bool is_frame;
    Bytes wire;
};
void PrintTo(const WriteCase &c, std::ostream *out) {
    *out << c.name;
}

class WrittenMessage : public ::testing::TestWithParam<WriteCase> {};

// What the writer puts on the wire is cut back by the reader's own rules
// into the message that the reader hands out.
TEST_P(WrittenMessage, IsTheWireBytesThatTheReaderCutsBack) {
    const WriteCase &c = GetParam();
    Bytes wire = {0x55, 0x55};
    c.framing.write_message(wire, c.message.data(), c.message.size(), c.is_frame);
    EXPECT_EQ(wire, c.wire);

    const uint32_t length = Framing::stated_length(wire.data());
    ASSERT_TRUE(c.framing.accepts(length));
    EXPECT_EQ(c.framing.wire_size(length), wire.size());
    const Bytes delivered(wire.begin() + std::ptrdiff_t(c.framing.front_size()), wire.end());
    EXPECT_TRUE(!c.framing.is_prefix() || Framing::states_its_size(delivered.data(), length));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrittenMessage,
    ::testing::Values(
        WriteCase{"header_payload",
                  header,
                  {'a', 'b', 'c'},
                  false,
                  {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}},
        // In the header framing a frame is a payload like any other.
        WriteCase{"header_frame",
                  header,
                  {0, 0, 0, 5, 'z'},
                  true,
                  {0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 'z'}},
        WriteCase{
            "header_one_byte", header, {0x42}, false, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}},
        WriteCase{
            "prefix_frame_as_it_is", prefix, {0, 0, 0, 6, 'x', 'y'}, true, {0, 0, 0, 6, 'x', 'y'}},
        WriteCase{"prefix_frame_of_its_length_alone", prefix, {0, 0, 0, 4}, true, {0, 0, 0, 4}},
        WriteCase{"prefix_payload_behind_a_length",
                  prefix,
                  {'a', 'b', 'c'},
                  false,
                  {0, 0, 0, 7, 'a', 'b', 'c'}},
        // A payload that happens to state its size is still no frame when
        // its writer says so.
        WriteCase{
            "prefix_self_sized_payload", prefix, {0, 0, 0, 4}, false, {0, 0, 0, 8, 0, 0, 0, 4}},
        WriteCase{"prefix_empty_payload", prefix, {}, false, {0, 0, 0, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Framing, TheWriterRefusesWhatNoReaderTakes) {
    const Bytes bytes = {0, 0, 0, 9, 1, 2, 3, 4};
    Bytes out = {0x55};
    // The lengths are refused before the message is read: the sizes below
    // are far beyond `bytes`.
    EXPECT_THROW(header.write_message(out, bytes.data(), 0, false), std::length_error);
    EXPECT_THROW(header.write_message(out, bytes.data(), 0x80000000u, false), std::length_error);
    EXPECT_THROW(prefix.write_message(out, bytes.data(), 0x7ffffffcu, false), std::length_error);
    EXPECT_THROW(prefix.write_message(out, bytes.data(), 0x80000000u, true), std::length_error);
    EXPECT_THROW(prefix.write_message(out, bytes.data(), 3, true), std::length_error);
    // A frame that states another size than its own.
    EXPECT_THROW(prefix.write_message(out, bytes.data(), bytes.size(), true),
                 std::invalid_argument);
    EXPECT_EQ(out, Bytes{0x55});
}

} // namespace
