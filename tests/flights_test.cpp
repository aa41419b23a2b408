// The bridge's record of its messages in flight: what a broker acknowledges
// late, early, or never.
#include "flights.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using tarvik_bridge::Flight;
using tarvik_bridge::Flights;

// A steady stream with a few tickets outstanding at once, each acknowledged
// `lag` tickets after it left, and some acknowledgements that come before
// publish() returned their ticket.
TEST(Flights, ASteadyStreamKeepsTheRingAsItIs) {
    Flights flights;
    const std::size_t slots = flights.ring_slots();
    constexpr uint64_t lag = 200;
    for (uint64_t ticket = 0; ticket < 100'000; ++ticket) {
        if (ticket % 7 == 0) {
            ASSERT_EQ(flights.arrive(ticket, ticket % 2 == 0), std::nullopt);
            ASSERT_EQ(flights.depart(ticket, {1, 10}), std::optional<bool>(ticket % 2 == 0));
        } else {
            ASSERT_EQ(flights.depart(ticket, {1, std::size_t(ticket)}), std::nullopt);
        }
        if (ticket >= lag && (ticket - lag) % 7 != 0) {
            const std::optional<Flight> flight = flights.arrive(ticket - lag, true);
            ASSERT_TRUE(flight);
            EXPECT_EQ(flight->size, std::size_t(ticket - lag));
        }
    }
    EXPECT_EQ(flights.ring_slots(), slots);
    EXPECT_EQ(flights.set_aside(), 0u);
}

// A broker that acknowledges every message but one: before, the ring doubled
// at every turn past the one left (32 bytes a message since it left).
TEST(Flights, OneNeverAcknowledgedIsSetAsideAndTheRingStays) {
    Flights flights;
    const std::size_t slots = flights.ring_slots();
    ASSERT_EQ(flights.depart(0, {3, 4242}), std::nullopt);
    for (uint64_t ticket = 1; ticket < 1'000'000; ++ticket) {
        ASSERT_EQ(flights.depart(ticket, {1, 1}), std::nullopt);
        ASSERT_TRUE(flights.arrive(ticket, true));
    }
    EXPECT_EQ(flights.ring_slots(), slots);
    EXPECT_EQ(flights.set_aside(), 1u);
    EXPECT_EQ(flights.size(), 1u);
    const std::optional<Flight> last = flights.arrive(0, true);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->channel, 3);
    EXPECT_EQ(last->size, 4242u);
    EXPECT_TRUE(flights.empty());
    EXPECT_EQ(flights.set_aside(), 0u);
}

// An acknowledgement that came early, for a ticket whose departure is late
// by more than a turn, is kept aside until it departs.
TEST(Flights, AnEarlyAcknowledgementSetAsideMeetsItsTicket) {
    Flights flights;
    ASSERT_EQ(flights.arrive(5, false), std::nullopt);
    const uint64_t turn = flights.ring_slots();
    ASSERT_EQ(flights.depart(5 + turn, {1, 1}), std::nullopt);
    EXPECT_EQ(flights.set_aside(), 1u);
    EXPECT_EQ(flights.depart(5, {1, 1}), std::optional<bool>(false));
    EXPECT_EQ(flights.set_aside(), 0u);
    EXPECT_TRUE(flights.arrive(5 + turn, true));
    EXPECT_TRUE(flights.empty());
}

// Many outstanding at once: the ring grows to hold them, none is lost.
TEST(Flights, ManyOutstandingAtOnceGrowTheRing) {
    Flights flights;
    const std::size_t slots = flights.ring_slots();
    const uint64_t outstanding = 4 * slots;
    for (uint64_t ticket = 0; ticket < outstanding; ++ticket)
        ASSERT_EQ(flights.depart(ticket, {1, std::size_t(ticket)}), std::nullopt);
    EXPECT_EQ(flights.size(), outstanding);
    EXPECT_GT(flights.ring_slots(), slots);
    for (uint64_t ticket = outstanding; ticket-- > 0;) {
        const std::optional<Flight> flight = flights.arrive(ticket, true);
        ASSERT_TRUE(flight) << ticket;
        EXPECT_EQ(flight->size, std::size_t(ticket));
    }
    EXPECT_TRUE(flights.empty());
}

} // namespace
