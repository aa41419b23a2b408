// The bridge's messages handed to the publisher and not yet acknowledged,
// by ticket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tarvik_bridge {

// What a ticket in flight carries.
struct Flight {
    int channel; // -1: not a scene message
    std::size_t size;
};

// The tickets in flight, and the acknowledgements that came before
// publish() returned their ticket, in a ring indexed by ticket: a steady
// stream takes no allocation. The publisher hands tickets out in turn, so
// those outstanding at once lie close together. One still outstanding when
// the ring has turned once, as a message that a broker never acknowledges
// while it acknowledges the others, is set aside, so that the ring stays at
// the size that the tickets in flight need instead of doubling with every
// turn; it doubles only when they fill half of it.
class Flights {
  public:
    // Records `ticket` as in flight; when its acknowledgement came first,
    // takes that instead and returns whether the broker stored it.
    std::optional<bool> depart(uint64_t ticket, const Flight &flight) {
        if (const auto aside = set_aside_.find(ticket); aside != set_aside_.end()) {
            const bool stored = aside->second.stored;
            set_aside_.erase(aside);
            return stored;
        }
        Slot &slot = slot_for(ticket);
        if (slot.state == Slot::early) {
            slot.state = Slot::free;
            return slot.stored;
        }
        slot = {ticket, Slot::flying, false, flight};
        ++flying_;
        return std::nullopt;
    }
    // Takes `ticket` out of flight; when it is not in flight yet, records
    // the acknowledgement for depart().
    std::optional<Flight> arrive(uint64_t ticket, bool stored) {
        if (const auto aside = set_aside_.find(ticket); aside != set_aside_.end()) {
            const Flight flight = aside->second.flight;
            set_aside_.erase(aside);
            --flying_;
            return flight;
        }
        Slot &slot = slot_for(ticket);
        if (slot.state == Slot::flying) {
            slot.state = Slot::free;
            --flying_;
            return slot.flight;
        }
        slot = {ticket, Slot::early, stored, {}};
        return std::nullopt;
    }
    std::size_t size() const { return flying_; }
    bool empty() const { return flying_ == 0; }
    // The slots of the ring, and the tickets set aside.
    std::size_t ring_slots() const { return slots_.size(); }
    std::size_t set_aside() const { return set_aside_.size(); }

  private:
    struct Slot {
        enum State : uint8_t { free, flying, early };
        uint64_t ticket = 0;
        State state = free;
        bool stored = false;
        Flight flight{};
    };

    // The slot of `ticket`: its own, or a free one for it.
    Slot &slot_for(uint64_t ticket) {
        for (;;) {
            Slot &slot = slots_[ticket & (slots_.size() - 1)];
            if (slot.state == Slot::free || slot.ticket == ticket)
                return slot;
            if (flying_ < slots_.size() / 2) {
                set_aside_.emplace(slot.ticket, slot);
                slot.state = Slot::free;
                return slot;
            }
            grow();
        }
    }
    void grow() {
        std::vector<Slot> wider(slots_.size() * 2);
        for (const Slot &slot : slots_)
            if (slot.state != Slot::free)
                wider[slot.ticket & (wider.size() - 1)] = slot;
        slots_ = std::move(wider);
    }

    std::vector<Slot> slots_ = std::vector<Slot>(1024);
    std::map<uint64_t, Slot> set_aside_;
    std::size_t flying_ = 0;
};

} // namespace tarvik_bridge
