// A provider with nothing but the stream, for the benchmarks that measure
// what a message costs its reader: it owns the service's name on the system
// bus (a private one in the benchmarks), answers SubscribeSocket with one end
// of a socket pair and UnsubscribeSocket by closing it, and writes one frame
// of the prefix framing, built once, again and again as fast as the socket
// takes it. Nothing is built or checked per message, so the provider's
// threads cost little more than the copy into the socket.
//
// With Start::filled the socket is full before the reply leaves, so that the
// stream is already waiting when the subscription starts and the reader
// never waits for its first frames; the writer then keeps it full. With
// Start::streaming the writer begins after the reply.
#pragma once

#include <systemd/sd-bus.h>
#include <tarvik_posix/descriptor.hpp>
#include <tarvik_posix/wakeup.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class MinimalProvider {
  public:
    enum class Start { streaming, filled };

    // Throws std::runtime_error when the bus cannot be reached or the name is
    // taken.
    explicit MinimalProvider(Start start);
    ~MinimalProvider();
    MinimalProvider(const MinimalProvider &) = delete;
    MinimalProvider &operator=(const MinimalProvider &) = delete;

    // For the streams that the next subscriptions open: frames of
    // `message_size` bytes (at least 4, the length included), `frames` of
    // them and then the socket closed; a negative count for a stream without
    // end.
    void set_stream(uint32_t message_size, int64_t frames);

  private:
    class Writer;
    struct BusCloser {
        void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
    };
    struct SlotReleaser {
        void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
    };

    static int on_subscribe(sd_bus_message *call, void *self, sd_bus_error *error);
    static int on_unsubscribe(sd_bus_message *call, void *self, sd_bus_error *error);
    void serve();

    const Start start_;
    std::mutex lock_;
    uint32_t message_size_ = 64;
    int64_t frames_ = -1;
    int32_t next_session_ = 1;
    std::map<int32_t, std::unique_ptr<Writer>> writers_;
    std::unique_ptr<sd_bus, BusCloser> bus_;
    std::unique_ptr<sd_bus_slot, SlotReleaser> object_;
    tarvik_posix::Wakeup stop_;
    std::thread server_;
};

} // namespace bench
