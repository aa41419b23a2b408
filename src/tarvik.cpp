// libtarvik: subscriber handle, provider access over sd-bus, scene stream
// reader and receiver thread.
//
// Every exported function is noexcept and uses only non-throwing allocation,
// so no exception can cross the C boundary.

#pragma GCC visibility push(default)
#include "tarvik.h"
#pragma GCC visibility pop

#include <systemd/sd-bus.h>
#include <tarvik_framing/framing.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------

namespace {

// What waits for the consumer of pull mode, in the order the receiver met
// it: messages and the subscription's events, in one ring guarded by the
// handle's lock. Messages are bounded by the capacity that the client set,
// events by a room of their own beside them, so that events never take a
// message's place; one more slot keeps room for the subscription's last
// event, STOPPED.
class MessageQueue {
  public:
    struct Entry {
        int32_t kind;
        int32_t code;
        void *message;
        size_t size;
        char *reason; // heap, or NULL
        int64_t monotonic_ns;
        int64_t realtime_ns;
    };

    static constexpr size_t least_event_room = 16;

    MessageQueue() noexcept = default;
    MessageQueue(const MessageQueue &) = delete;
    MessageQueue &operator=(const MessageQueue &) = delete;
    ~MessageQueue() { reset(); }

    // Frees what waits and takes a new capacity; 0 turns pull mode off.
    bool reset(size_t capacity = 0) noexcept {
        clear();
        free(ring_);
        ring_ = nullptr;
        capacity_ = event_room_ = slots_ = 0;
        if (capacity == 0)
            return true;
        const size_t event_room = std::max(capacity, least_event_room);
        if (capacity > (SIZE_MAX / sizeof(Entry) - 1) / 2)
            return false;
        ring_ = static_cast<Entry *>(calloc(capacity + event_room + 1, sizeof(Entry)));
        if (!ring_)
            return false;
        capacity_ = capacity;
        event_room_ = event_room;
        slots_ = capacity + event_room + 1;
        return true;
    }
    void clear() noexcept {
        while (!empty())
            release(pop());
    }
    // Frees the messages; the events stay, in their order.
    void clear_messages() noexcept {
        size_t kept = 0;
        const size_t total = count();
        for (size_t i = 0; i < total; ++i) {
            Entry &entry = at(i);
            if (entry.kind == TARVIK_EVENT_MESSAGE)
                free(entry.message);
            else
                at(kept++) = entry;
        }
        messages_.store(0, std::memory_order_relaxed);
        count_.store(kept, std::memory_order_relaxed);
    }
    static void release(const Entry &entry) noexcept {
        free(entry.message);
        free(entry.reason);
    }

    bool enabled() const noexcept { return capacity_ > 0; }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return count() == 0; }
    bool messages_full() const noexcept { return messages() == capacity_; }
    bool events_full() const noexcept { return count() - messages() >= event_room_; }
    size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    size_t messages() const noexcept { return messages_.load(std::memory_order_relaxed); }
    const Entry &front() const noexcept { return ring_[head_]; }

    // The caller has made room: at most `capacity` messages, `event_room`
    // events and one STOPPED.
    void push(const Entry &entry) noexcept {
        ring_[(head_ + count()) % slots_] = entry;
        if (entry.kind == TARVIK_EVENT_MESSAGE)
            messages_.store(messages() + 1, std::memory_order_relaxed);
        count_.store(count() + 1, std::memory_order_relaxed);
    }
    Entry pop() noexcept {
        const Entry entry = ring_[head_];
        head_ = (head_ + 1) % slots_;
        if (entry.kind == TARVIK_EVENT_MESSAGE)
            messages_.store(messages() - 1, std::memory_order_relaxed);
        count_.store(count() - 1, std::memory_order_relaxed);
        return entry;
    }
    // Takes out the oldest message (or, with `message` false, the oldest
    // event); what waited before it moves up by one. Only the events before
    // the first message (or the messages before the first event) move, so
    // the cost is that of the few entries of the other kind ahead of it.
    Entry drop_oldest(bool message) noexcept {
        size_t found = 0;
        while ((at(found).kind == TARVIK_EVENT_MESSAGE) != message)
            ++found;
        const Entry dropped = at(found);
        for (size_t i = found; i > 0; --i)
            at(i) = at(i - 1);
        at(0) = dropped;
        return pop();
    }

  private:
    Entry &at(size_t index) noexcept { return ring_[(head_ + index) % slots_]; }

    Entry *ring_ = nullptr;
    size_t capacity_ = 0;
    size_t event_room_ = 0;
    size_t slots_ = 0;
    size_t head_ = 0;
    // Written under the lock; read without it by tarvik_get_statistics() and
    // by the receiver, to hand over at once what a full queue would hold back.
    std::atomic<size_t> count_ = 0;
    std::atomic<size_t> messages_ = 0;
};

// Message buffers kept for the receiver of pull mode, so that in the steady
// state neither thread calls malloc() or the kernel for a message. A buffer
// fits a message of at least half its room, so that a client is never handed
// much more memory than its message. Bounded in number and in bytes; what
// does not fit stays with whoever holds it, or is freed.
class BufferStack {
  public:
    struct Buffer {
        void *data;
        size_t room;
    };
    static constexpr size_t most_buffers = 256;
    static constexpr size_t most_bytes = size_t{8} << 20;

    BufferStack() noexcept = default;
    BufferStack(const BufferStack &) = delete;
    BufferStack &operator=(const BufferStack &) = delete;
    ~BufferStack() { clear(); }

    bool empty() const noexcept { return count_ == 0; }
    // Whether one more buffer of `room` bytes would be kept.
    bool has_room(size_t room) const noexcept {
        return count_ < most_buffers && (count_ == 0 || bytes_ + room <= most_bytes);
    }
    // Keeps `buffer` when there is room; false leaves it to the caller.
    bool push(Buffer buffer) noexcept {
        if (!has_room(buffer.room))
            return false;
        buffers_[count_++] = buffer;
        bytes_ += buffer.room;
        return true;
    }
    // Moves what `other` holds into this stack, as far as it has room.
    void take_from(BufferStack &other) noexcept {
        while (!other.empty() && push(other.buffers_[other.count_ - 1]))
            other.drop_last();
    }
    // A buffer for `size` bytes: a kept one that fits, or a new one; nullptr
    // without memory. A stack full of buffers that fit nothing gives up its
    // oldest, so that a stream whose sizes change does not keep stale ones.
    void *buffer_for(size_t size) noexcept {
        for (size_t i = count_; i-- > 0;) {
            const Buffer buffer = buffers_[i];
            if (buffer.room >= size && buffer.room / 2 <= size) {
                buffers_[i] = buffers_[count_ - 1];
                drop_last();
                return buffer.data;
            }
        }
        if (count_ == most_buffers) {
            free(buffers_[0].data);
            bytes_ -= buffers_[0].room;
            buffers_[0] = buffers_[count_ - 1];
            --count_;
        }
        return malloc(size);
    }
    void clear() noexcept {
        while (!empty()) {
            free(buffers_[count_ - 1].data);
            drop_last();
        }
    }

  private:
    void drop_last() noexcept {
        --count_;
        bytes_ -= buffers_[count_].room;
    }

    Buffer buffers_[most_buffers];
    size_t count_ = 0;
    size_t bytes_ = 0;
};

// Owns one descriptor and closes it exactly once.
// Not posix/'s owner that the programs share: the library stays self-contained.
class Descriptor {
  public:
    // Empty; reset() hands it a descriptor. Not explicit, since the handle's
    // aggregate initialisation makes its members so.
    Descriptor() noexcept = default;
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Descriptor() { reset(); }

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// The stream's counters: written by the receiver, read from any thread.
struct Counters {
    std::atomic<uint64_t> messages = 0;
    std::atomic<uint64_t> bytes = 0;
    std::atomic<uint64_t> dropped = 0;
    std::atomic<uint64_t> connects = 0;
    std::atomic<uint64_t> losses = 0;
    std::atomic<uint64_t> failed_attempts = 0;
    std::atomic<uint64_t> stops = 0;
    std::atomic<int64_t> last_message_ns = 0;
    std::atomic<int64_t> last_connect_ns = 0;
    std::atomic<int32_t> connected = 0;
    std::atomic<int32_t> last_failure = 0;

    void reset() noexcept {
        for (auto *counter :
             {&messages, &bytes, &dropped, &connects, &losses, &failed_attempts, &stops})
            counter->store(0, std::memory_order_relaxed);
        last_message_ns.store(0, std::memory_order_relaxed);
        last_connect_ns.store(0, std::memory_order_relaxed);
        connected.store(0, std::memory_order_relaxed);
        last_failure.store(0, std::memory_order_relaxed);
    }
    void add(std::atomic<uint64_t> &counter, uint64_t amount = 1) noexcept {
        counter.fetch_add(amount, std::memory_order_relaxed);
    }
    // For the counters of messages, which only the receiver writes: a plain
    // store, without the locked add that other threads' counters need.
    static void advance(std::atomic<uint64_t> &counter, uint64_t amount = 1) noexcept {
        counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
};

constexpr size_t reason_capacity = 512;

// The most messages that the receiver of pull mode reads before it hands
// them over, when the stream comes faster than it reads.
constexpr size_t hand_over_most = 64;

// The most bytes of messages that tarvik_receive_batch() hands out in one
// call, beyond its first message. The client frees them before it calls
// again, and the buffers that the call allocates for the receiver take their
// place: as long as what is freed in between stays below the C library's
// trim threshold (128 KiB by default), the memory stays in the process
// instead of going back to the kernel and faulting in again for the next
// messages.
constexpr size_t batch_bytes_most = size_t{128} << 10;

} // namespace

struct tarvik_handle {
    // Settings.
    int32_t channel = -1;
    int32_t data_format = 0;
    ::endpoint endpoint{};
    bool bounding_box_enabled = false;
    bool polygon_enabled = false;
    bool velocity_enabled = false;
    bool raw_enabled = false;
    bool reconnect = false;
    int first_connection_timeout_ms = 0;
    // The bound of a release in milliseconds; -1: the bus call's own. Set
    // from any thread while the receiver reads it.
    std::atomic<int> release_timeout_ms = -1;

    // Callbacks and the client's pointer.
    message_callback on_message_arrived = nullptr;
    sized_message_callback on_sized_message_arrived = nullptr;
    event_callback on_connect = nullptr;
    event_callback on_disconnect = nullptr;
    failure_callback on_failure = nullptr;
    void *user_data = nullptr;

    // Subscription state. `running` is only touched with `lock` held; the
    // receiver also holds `lock` for each whole delivery.
    bool running = false;
    // From a tarvik_subscribe() that returned 0 to its tarvik_unsubscribe(),
    // under `lock`: what a consumer reads to tell an ended subscription from
    // none.
    bool subscribed = false;
    std::mutex lock;
    pthread_t thread = 0;
    int32_t session_id = -1;
    // Whether `session_id` names a session to release: any id, -1 included,
    // can be the service's.
    bool session_held = false;
    // Each descriptor of the handle is closed by its owner: the scene socket
    // with its stream, the wake-up with the receiver, the others with the
    // handle.
    Descriptor scene_socket;
    Descriptor wakeup_fd;
    // Set for the length of a tarvik_unsubscribe(), so that a second one made
    // meanwhile from another thread is refused instead of joining twice.
    std::atomic<bool> unsubscribing = false;
    // Written by tarvik_interrupt(), which may run in a signal handler: it
    // lives from tarvik_create() to tarvik_delete(), so that such a write
    // never meets a closed or reused number.
    Descriptor interrupt_fd;
    // tarvik_cancel() sets `cancelled` and then writes `cancel_fd`, which
    // lives as `interrupt_fd` does and stays readable until
    // tarvik_clear_cancel(): a wait that watches it ends, and a call that
    // starts later finds the flag. Unlike `interrupt_fd` nothing drains it
    // at the start of a call, and the receiver watches it too.
    std::atomic<bool> cancelled = false;
    Descriptor cancel_fd;

    // Pull mode, under `lock`: a receiver that must not drop waits for
    // `room_free`. `event_fd` is made with the queue and kept readable while
    // messages wait or once the subscription has ended; the consumer waits
    // on it and on `cancel_fd` in a poll, which a cancel from a signal
    // handler can end, as it could not end a wait on a condition variable.
    MessageQueue queue;
    int overflow = TARVIK_QUEUE_BLOCK;
    std::condition_variable room_free;
    Descriptor event_fd;
    // The buffers of pull mode: `spares` under `lock`, handed from the
    // consumer to the receiver; each thread keeps its own stack between two
    // holds of the lock. The consumer's are new buffers for those that it
    // handed out (so malloc() and the client's free() meet on one thread)
    // and those whose messages it copied out.
    BufferStack spares;
    BufferStack receiver_spares;
    BufferStack consumer_spares;
    // The sizes of the messages that the last receive handed out, which the
    // next one allocates buffers for; the consumer's alone.
    size_t owed_sizes[BufferStack::most_buffers];
    size_t owed_count = 0;

    Counters counters;

    // The reason of the last failed client call, and the thread that made it.
    std::mutex error_lock;
    char last_error[reason_capacity] = "";
    pthread_t last_error_thread{};

    // The reason of the event that tarvik_receive_event() handed out last;
    // the consumer's alone.
    char *event_reason = nullptr;

    // Capability caches.
    char **classifications = nullptr;
    int32_t classification_count = 0;
    int32_t *channels = nullptr;
    int32_t channel_count = 0;
};

namespace {

constexpr const char *provider_name = "com.ostrel.Plenvora1";

// Keeps errno: a failed read is logged twice, and the second line must name
// the read's error, not whatever the first log call left behind.
[[gnu::format(printf, 1, 2)]] void log_error(const char *format, ...) noexcept {
    const int saved_errno = errno;
    va_list arguments;
    va_start(arguments, format);
    vsyslog(LOG_ERR, format, arguments);
    va_end(arguments);
    errno = saved_errno;
}

// strerror's words for an errno value, written into the caller's buffer:
// strerror may give every thread the same one, and the receiver logs from a
// thread of its own. Keeps errno, as log_error does.
struct ErrorText {
    char text[128];
};
ErrorText error_text(int error) noexcept {
    const int saved_errno = errno;
    ErrorText words;
    // GNU's strerror_r returns the text, which may be a string of its own
    // rather than the buffer.
    const char *text = strerror_r(error, words.text, sizeof words.text);
    if (text != words.text)
        std::snprintf(words.text, sizeof words.text, "%s", text);
    errno = saved_errno;
    return words;
}

// Why a call failed, as one line a person can act on. Texts from the bus or
// the service are only ever arguments of the format.
class Reason {
  public:
    // Only the first byte is written: a reason is made for every read.
    Reason() noexcept { text_[0] = '\0'; }
    [[gnu::format(printf, 2, 3)]] explicit Reason(const char *format, ...) noexcept {
        va_list arguments;
        va_start(arguments, format);
        print(format, arguments);
        va_end(arguments);
    }

    [[gnu::format(printf, 2, 3)]] void set(const char *format, ...) noexcept {
        va_list arguments;
        va_start(arguments, format);
        print(format, arguments);
        va_end(arguments);
    }
    const char *text() const noexcept { return text_; }
    bool empty() const noexcept { return text_[0] == '\0'; }

  private:
    void print(const char *format, va_list arguments) noexcept {
        const int saved_errno = errno;
        vsnprintf(text_, sizeof text_, format, arguments);
        errno = saved_errno;
    }

    char text_[reason_capacity];
};

// The receiver thread of the handle that the current thread serves, so that
// the calls that would deadlock or join themselves can refuse when a callback
// makes them.
thread_local const tarvik_t *receiver_of = nullptr;

bool called_from_callback(const tarvik_t *tarvik) noexcept {
    return receiver_of == tarvik;
}

bool is_running(tarvik_t *tarvik) noexcept {
    std::lock_guard guard(tarvik->lock);
    return tarvik->running;
}

void raise_event(const Descriptor &event_fd) noexcept {
    const uint64_t one = 1;
    if (event_fd.get() >= 0)
        (void)!write(event_fd.get(), &one, sizeof one);
}

// Empties an eventfd (non-blocking); true when it had been written.
bool drain_event(const Descriptor &event_fd) noexcept {
    uint64_t value = 0;
    return event_fd.get() >= 0 && read(event_fd.get(), &value, sizeof value) == sizeof value;
}

// Whether a descriptor is readable now, without waiting.
bool signalled(const Descriptor &fd) noexcept {
    pollfd entry{fd.get(), POLLIN, 0};
    return fd.get() >= 0 && poll(&entry, 1, 0) > 0;
}

// The start of a subscription, and its undoing when the receiver cannot be
// started; every other end is end_subscription()'s.
void set_running(tarvik_t *tarvik, bool running) noexcept {
    std::lock_guard guard(tarvik->lock);
    tarvik->running = running;
    tarvik->subscribed = running;
}

bool is_cancelled(const tarvik_t *tarvik) noexcept {
    return tarvik->cancelled.load();
}

// The descriptors that cut a wait short, and whether a cut is a cancel:
// for a client's call the interrupt and the cancel, for the receiver its
// wake-up and the cancel. A negative descriptor is not watched.
struct Cutters {
    int first = -1;
    int second = -1;
    const std::atomic<bool> *cancelled = nullptr;

    const char *reason() const noexcept {
        return cancelled && cancelled->load() ? "cancelled" : "interrupted";
    }
};

Cutters client_cutters(const tarvik_t *tarvik) noexcept {
    return {tarvik->interrupt_fd.get(), tarvik->cancel_fd.get(), &tarvik->cancelled};
}

// The first check of every call on a handle. A NULL handle has nowhere to
// keep a reason: the log line is all of its refusal.
bool handle_missing(const tarvik_t *tarvik) noexcept {
    if (tarvik)
        return false;
    log_error("Tarvik must not be NULL.");
    return true;
}

// Every refused or failed call on a handle ends here and returns `code`:
// the reason is kept for tarvik_get_last_error() on the calling thread. A
// failure's log line, where it has one, was written where the failure was
// found (the bus call, the channel's choice, the library's own system call)
// or by the refusal below; an ended subscription or a cancel that a receive
// tells is not logged.
int refuse(tarvik_t *tarvik, int code, const Reason &reason) noexcept {
    std::lock_guard guard(tarvik->error_lock);
    snprintf(tarvik->last_error, sizeof tarvik->last_error, "%s", reason.text());
    tarvik->last_error_thread = pthread_self();
    return code;
}

// A refusal whose fixed text is both the log line and the reason.
int refuse(tarvik_t *tarvik, int code, const char *text) noexcept {
    log_error("%s", text);
    return refuse(tarvik, code, Reason("%s", text));
}

int64_t monotonic_ns() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// ---------------------------------------------------------------------------
// Endpoints and result codes
// ---------------------------------------------------------------------------

endpoint make_endpoint(const char *destination, const char *object_path) noexcept {
    return endpoint{strdup(destination), strdup(object_path), strdup("com.ostrel.Plenvora1.Scene")};
}

bool endpoint_complete(const endpoint &service) noexcept {
    return service.destination && service.object_path && service.interface;
}

void free_endpoint(endpoint &service) noexcept {
    free(service.destination);
    free(service.object_path);
    free(service.interface);
    service = {};
}

int map_service_error(const char *name) noexcept {
    static constexpr struct {
        const char *name;
        int code;
    } known[] = {
        {"com.ostrel.Plenvora1.Error.InvalidChannel", TARVIK_INVALID_CHANNEL},
        {"com.ostrel.Plenvora1.Error.InvalidDataFormat", TARVIK_INVALID_DATA_FORMAT},
        {"com.ostrel.Plenvora1.Error.InvalidSession", TARVIK_INVALID_SESSION},
        {"com.ostrel.Plenvora1.Error.UnknownService", TARVIK_UNAVAILABLE},
        {"com.ostrel.Plenvora1.Error.Unauthorized", TARVIK_UNAUTHORIZED},
        {"com.ostrel.Plenvora1.Error.InvalidConfiguration", TARVIK_INVALID_CONFIGURATION},
        {"com.ostrel.Plenvora1.Error.Timeout", TARVIK_UNAVAILABLE},
        // The provider is started by systemd on demand; while an
        // administrator has masked its unit, systemd answers for it, and the
        // unit may be unmasked again: unavailable for now, not refused.
        {"org.freedesktop.systemd1.UnitMasked", TARVIK_UNAVAILABLE},
    };
    if (!name)
        return TARVIK_ERROR;
    for (const auto &entry : known)
        if (strcmp(name, entry.name) == 0)
            return entry.code;
    return TARVIK_ERROR;
}

// ---------------------------------------------------------------------------
// Bus calls
// ---------------------------------------------------------------------------

struct BusCloser {
    void operator()(sd_bus *bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageReleaser {
    void operator()(sd_bus_message *message) const noexcept { sd_bus_message_unref(message); }
};
struct SlotReleaser {
    void operator()(sd_bus_slot *slot) const noexcept { sd_bus_slot_unref(slot); }
};
using BusMessage = std::unique_ptr<sd_bus_message, MessageReleaser>;

class BusError {
  public:
    BusError() noexcept = default;
    BusError(const BusError &) = delete;
    BusError &operator=(const BusError &) = delete;
    ~BusError() { sd_bus_error_free(&error_); }

    sd_bus_error *get() noexcept { return &error_; }
    const char *raw_name() const noexcept { return error_.name; }
    const char *name() const noexcept { return error_.name ? error_.name : ""; }
    const char *message() const noexcept { return error_.message ? error_.message : ""; }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Read on the thread that opens the bus, right after sd_bus_open_system()
// read the same variable there: the environment is the program's, which
// sd-bus reads on whichever thread connects.
const char *system_bus_address() noexcept {
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS"); // NOLINT(concurrency-mt-unsafe)
    return address && *address ? address : "unix:path=/run/dbus/system_bus_socket";
}

// The milliseconds left until an absolute CLOCK_MONOTONIC time in
// microseconds, rounded up, as poll() takes them; -1 for none.
int milliseconds_until(uint64_t deadline_us) noexcept {
    if (deadline_us == UINT64_MAX)
        return -1;
    const int64_t now_us = monotonic_ns() / 1000;
    if (int64_t(deadline_us) <= now_us)
        return 0;
    const int64_t left = (int64_t(deadline_us) - now_us + 999) / 1000;
    return int(std::min<int64_t>(left, INT_MAX));
}

// What one method call owns: a connection of its own, the request, the
// pending reply's slot, the reply and the error. Members are destroyed in
// reverse order, so the slot goes before the connection is flushed and
// closed.
//
// The call waits for its reply in a poll of its own, on the connection and on
// its cutters: a descriptor that becomes readable abandons the call at once.
// A signal that interrupts that poll only makes it wait on.
struct BusCall {
    Reason &reason;
    const Cutters cutters;
    bool cancelled = false;
    std::unique_ptr<sd_bus, BusCloser> bus;
    std::unique_ptr<sd_bus_slot, SlotReleaser> pending;
    BusMessage reply;
    BusMessage request;
    BusError error;

    BusCall(Reason &why, Cutters cut) noexcept : reason(why), cutters(cut) {}

    // Opens the connection and builds the method call; false when there is
    // no bus (not logged: a client without a bus is told by the reason) or
    // no memory. A missing endpoint is logged, since it is the caller's
    // mistake.
    bool open(const endpoint *service, const char *method) noexcept {
        if (!service || !endpoint_complete(*service)) {
            log_error("Endpoint must not be NULL.");
            reason.set("endpoint must not be NULL");
            return false;
        }
        sd_bus *connection = nullptr;
        int r = sd_bus_open_system(&connection);
        if (r < 0) {
            reason.set("no system bus at %s: %s", system_bus_address(), error_text(-r).text);
            return false;
        }
        bus.reset(connection);
        sd_bus_message *message = nullptr;
        r = sd_bus_message_new_method_call(bus.get(), &message, service->destination,
                                           service->object_path, service->interface, method);
        request.reset(message);
        if (r < 0) {
            log_error("Failed to create message: %s", error_text(-r).text);
            reason.set("could not build %s: %s", method, error_text(-r).text);
            return false;
        }
        return true;
    }

    // Sends the request and waits for its answer. Returns >= 0 for a method
    // return, in `reply`; negative when the service answered with an error,
    // the default timeout passed, or the connection failed (then `error`
    // holds the name and text, as sd_bus_call() would give them), or when
    // the call was abandoned (`cancelled`). `timeout_ms` bounds the wait
    // instead of the bus library's default method timeout when it is not
    // negative.
    int send(int timeout_ms = -1) noexcept {
        // The deadline is kept here rather than by the bus library, whose
        // own timeout would name the failure differently from a blocking
        // call's ("org.freedesktop.DBus.Error.Timeout").
        uint64_t timeout_us = uint64_t(timeout_ms) * 1000;
        int r = timeout_ms >= 0 ? 0 : sd_bus_get_method_call_timeout(bus.get(), &timeout_us);
        if (r < 0)
            return sd_bus_error_set_errno(error.get(), r);
        const uint64_t deadline_us = uint64_t(monotonic_ns() / 1000) + timeout_us;
        sd_bus_slot *slot = nullptr;
        r = sd_bus_call_async(bus.get(), &slot, request.get(), take_reply, this, UINT64_MAX);
        pending.reset(slot);
        if (r < 0)
            return sd_bus_error_set_errno(error.get(), r);
        while (!reply) {
            r = sd_bus_process(bus.get(), nullptr);
            if (r < 0)
                return sd_bus_error_set_errno(error.get(), r);
            if (r > 0 || reply)
                continue;
            if (uint64_t(monotonic_ns() / 1000) >= deadline_us)
                return timeout_ms >= 0 ? sd_bus_error_setf(error.get(), SD_BUS_ERROR_TIMEOUT,
                                                           "no answer within %d ms", timeout_ms)
                                       : sd_bus_error_set_errno(error.get(), -ETIMEDOUT);
            if ((r = wait(deadline_us)) < 0)
                return r;
        }
        if (!sd_bus_message_is_method_error(reply.get(), nullptr))
            return 0;
        r = sd_bus_error_copy(error.get(), sd_bus_message_get_error(reply.get()));
        return r < 0 ? r : -EIO;
    }

    // Logs the method's failure line, tells the reason and maps the error
    // name. An abandoned call is the caller's to report.
    int fail(const char *method, const endpoint *service) noexcept {
        if (cancelled) {
            reason.set("%s", cutters.reason());
            return TARVIK_ERROR;
        }
        log_error("Failed to %s at %s: [%s] %s", method, provider_name, error.name(),
                  error.message());
        const char *name = error.name();
        if (strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0 ||
            strcmp(name, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0)
            reason.set("%s is not on the bus (%s)", service->destination, name);
        else if (strcmp(name, "org.freedesktop.DBus.Error.Timeout") == 0 ||
                 strcmp(name, "org.freedesktop.DBus.Error.NoReply") == 0)
            reason.set("%s did not answer %s (%s: %s)", service->destination, method, name,
                       error.message());
        else if (strcmp(name, "System.Error.EXFULL") == 0)
            reason.set("could not take the reply to %s from %s: the process is at its "
                       "descriptor limit (%s)",
                       method, service->destination, name);
        else if (strncmp(name, "System.Error.", strlen("System.Error.")) == 0)
            reason.set("%s at %s failed: %s (%s)", method, service->destination, error.message(),
                       name);
        else if (*error.message())
            reason.set("%s: %s", name, error.message());
        else
            reason.set("%s", name);
        return map_service_error(error.raw_name());
    }

    // A reply that is not of the method's shape.
    int malformed(const char *method, int r) noexcept {
        log_error("Failed to parse response message: %s", error_text(-r).text);
        reason.set("malformed reply to %s from %s: %s", method, request_destination(),
                   error_text(-r).text);
        return TARVIK_ERROR;
    }

  private:
    static int take_reply(sd_bus_message *message, void *user_data, sd_bus_error *) noexcept {
        static_cast<BusCall *>(user_data)->reply.reset(sd_bus_message_ref(message));
        return 0;
    }

    const char *request_destination() const noexcept {
        const char *destination = sd_bus_message_get_destination(request.get());
        return destination ? destination : "";
    }

    // One wait on the connection and the cutters, until the call's deadline
    // at the latest; 0 to process the bus again.
    int wait(uint64_t deadline_us) noexcept {
        const int fd = sd_bus_get_fd(bus.get());
        const int events = sd_bus_get_events(bus.get());
        if (fd < 0 || events < 0)
            return sd_bus_error_set_errno(error.get(), fd < 0 ? fd : events);
        uint64_t bus_deadline_us = UINT64_MAX;
        sd_bus_get_timeout(bus.get(), &bus_deadline_us);
        // poll() passes over the negative descriptors of cutters not in use.
        pollfd entries[3] = {
            {fd, short(events), 0}, {cutters.first, POLLIN, 0}, {cutters.second, POLLIN, 0}};
        const int ready =
            poll(entries, 3, milliseconds_until(std::min(deadline_us, bus_deadline_us)));
        if (ready < 0 && errno != EINTR)
            return sd_bus_error_set_errno(error.get(), -errno);
        if (ready > 0 && (entries[1].revents != 0 || entries[2].revents != 0)) {
            cancelled = true;
            // Nothing more is to be written: a flush could only wait.
            sd_bus_close(bus.get());
            return -ECANCELED;
        }
        return 0;
    }
};

bool outputs_present(const void *first, const void *second) noexcept {
    if (first && second)
        return true;
    log_error("Output must not be NULL.");
    return false;
}

} // namespace

extern "C" {

endpoint plenvora_endpoint(void) noexcept {
    return make_endpoint("com.ostrel.Plenvora1", "/com/ostrel/Plenvora1");
}

endpoint quastel_endpoint(void) noexcept {
    return make_endpoint("com.ostrel.Quastel1", "/com/ostrel/Quastel1");
}

} // extern "C"

namespace {

// What a subscription asks of the service, where, what cuts the wait for
// the answer short, and how long the release that undoes it may take (-1:
// the bus call's own bound).
struct SubscribeRequest {
    const endpoint *service = nullptr;
    int data_format = 0;
    int channel = -1;
    bool bounding_box = false;
    bool polygon = false;
    bool velocity = false;
    bool raw = false;
    Cutters cutters{};
    int release_timeout_ms = -1;
};

// The SubscribeSocket exchange on a connection of its own. On TARVIK_OK
// `session` holds the service's session and `scene` our duplicate of the
// passed descriptor, or nothing when the duplication failed: the caller then
// releases the session once this call's connection and the reply's
// descriptor are gone, since at the descriptor limit the release needs both.
int request_scene_socket(const SubscribeRequest &subscription, Descriptor &scene, int32_t &session,
                         Reason &reason) noexcept {
    const endpoint *service = subscription.service;
    BusCall call(reason, subscription.cutters);
    if (!call.open(service, "SubscribeSocket"))
        return TARVIK_ERROR;

    sd_bus_message *request = call.request.get();
    const struct {
        const char *key;
        bool enabled;
    } options[] = {
        {"BOUNDINGBOX_ENABLED", subscription.bounding_box},
        {"POLYGON_ENABLED", subscription.polygon},
        {"VELOCITY_ENABLED", subscription.velocity},
        {"RAW_ENABLED", subscription.raw},
    };
    // A failed append leaves the message unsealable, so the send reports it.
    sd_bus_message_append(request, "ii", subscription.data_format, subscription.channel);
    sd_bus_message_open_container(request, 'a', "{sb}");
    for (const auto &option : options) {
        sd_bus_message_open_container(request, 'e', "sb");
        sd_bus_message_append(request, "sb", option.key, option.enabled);
        sd_bus_message_close_container(request);
    }
    sd_bus_message_close_container(request);

    if (call.send() < 0)
        return call.fail("SubscribeSocket", service);

    int passed_fd = -1;
    const int r = sd_bus_message_read(call.reply.get(), "hi", &passed_fd, &session);
    if (r < 0)
        return call.malformed("SubscribeSocket", r);
    // The passed descriptor belongs to the reply; ours must outlive it and
    // must not leak into the client's child processes.
    scene.reset(fcntl(passed_fd, F_DUPFD_CLOEXEC, 3));
    if (scene.get() < 0) {
        log_error("Could not duplicate scene socket: %s", error_text(errno).text);
        reason.set("could not duplicate the scene socket: %s", error_text(errno).text);
    }
    return TARVIK_OK;
}

// Bounded by `timeout_ms` when it is not negative, else by the bus call's
// default.
int release_session(const endpoint *service, int session_id, Reason &reason,
                    int timeout_ms = -1) noexcept {
    // A held session is released whatever the client does meanwhile: the
    // release is never abandoned, only bounded.
    BusCall call(reason, {});
    if (!call.open(service, "UnsubscribeSocket"))
        return TARVIK_ERROR;
    sd_bus_message_append(call.request.get(), "i", session_id);
    if (call.send(timeout_ms) >= 0)
        return TARVIK_OK;
    // The session-gone answer stands directly under the service's name, not
    // under its ".Error." names: it tells that nothing is left to release.
    const char *name = call.error.raw_name();
    if (!name || strcmp(name, "org.freedesktop.systemd1.ShuttingDown") == 0 ||
        strcmp(name, "com.ostrel.Plenvora1.SessionNotFound") == 0)
        return TARVIK_OK;
    return call.fail("UnsubscribeSocket", service);
}

// A scene socket and its session; on failure neither changes, and nothing
// that the service handed out is kept.
int subscribe_with_reason(const SubscribeRequest &subscription, Descriptor &socket,
                          int32_t &session_id, Reason &reason) noexcept {
    Descriptor scene;
    int32_t session = -1;
    const int r = request_scene_socket(subscription, scene, session, reason);
    if (r != TARVIK_OK)
        return r;
    if (scene.get() < 0) {
        Reason release_reason;
        release_session(subscription.service, session, release_reason,
                        subscription.release_timeout_ms);
        return TARVIK_ERROR;
    }
    socket = std::move(scene);
    session_id = session;
    return TARVIK_OK;
}

int query_channels(const endpoint *service, int32_t **channels, int32_t *count, Reason &reason,
                   Cutters cutters) noexcept {
    if (!outputs_present(channels, count))
        return TARVIK_ERROR;
    BusCall call(reason, cutters);
    if (!call.open(service, "GetSupportedChannels"))
        return TARVIK_ERROR;
    if (call.send() < 0)
        return call.fail("GetSupportedChannels", service);

    const void *elements = nullptr;
    size_t size = 0;
    const int r = sd_bus_message_read_array(call.reply.get(), 'i', &elements, &size);
    if (r < 0) {
        reason.set("malformed reply to GetSupportedChannels from %s: %s", service->destination,
                   error_text(-r).text);
        return TARVIK_ERROR;
    }
    auto *copy = static_cast<int32_t *>(malloc(size));
    if (!copy && size > 0) {
        reason.set("out of memory");
        return TARVIK_ERROR;
    }
    if (size > 0)
        memcpy(copy, elements, size);
    *channels = copy;
    *count = static_cast<int32_t>(size >> 2);
    return TARVIK_OK;
}

constexpr int32_t max_classification_id = 65535;

// Reads the next (id, name) entry of an a{is} array. Returns 1 for an entry,
// 0 at the end of the array or for an entry that cannot be entered, and the
// negative errno of a read that failed inside an entry.
int read_classification(sd_bus_message *reply, int32_t &id, const char *&name) noexcept {
    if (sd_bus_message_enter_container(reply, 'e', "is") <= 0)
        return 0;
    int r = sd_bus_message_read(reply, "is", &id, &name);
    sd_bus_message_exit_container(reply);
    return r < 0 ? r : 1;
}

int query_classifications(const endpoint *service, char ***table, int32_t *count, int32_t channel,
                          Reason &reason, Cutters cutters) noexcept {
    if (!outputs_present(table, count))
        return TARVIK_ERROR;
    BusCall call(reason, cutters);
    if (!call.open(service, "GetObjectClassifications"))
        return TARVIK_ERROR;
    sd_bus_message_append(call.request.get(), "i", channel);
    if (call.send() < 0)
        return call.fail("GetObjectClassifications", service);

    *count = 0;
    sd_bus_message *reply = call.reply.get();
    int r = sd_bus_message_enter_container(reply, 'a', "{is}");
    if (r <= 0) {
        log_error("Failed to enter container: %s", error_text(r < 0 ? -r : ENXIO).text);
        reason.set("malformed reply to GetObjectClassifications from %s: %s", service->destination,
                   error_text(r < 0 ? -r : ENXIO).text);
        return TARVIK_ERROR;
    }

    // An id sizes the table, so one large id from the service would cost
    // gigabytes; ids beyond any real classification are dropped instead.
    int32_t id = 0;
    const char *name = nullptr;
    int32_t largest_id = 0;
    bool out_of_range_logged = false;
    while (read_classification(reply, id, name) > 0) {
        if (id > max_classification_id) {
            if (!out_of_range_logged)
                log_error("Classification id %d out of range", id);
            out_of_range_logged = true;
        } else if (id > largest_id) {
            largest_id = id;
        }
    }

    r = sd_bus_message_rewind(reply, 0);
    if (r < 0) {
        log_error("Failed to rewind message: %s", error_text(-r).text);
        reason.set("could not read the reply to GetObjectClassifications again: %s",
                   error_text(-r).text);
        return TARVIK_ERROR;
    }
    if (largest_id == 0) {
        log_error("Failed to get classifications");
        return TARVIK_OK;
    }

    const int32_t entries = largest_id + 1;
    auto *names = static_cast<char **>(calloc(static_cast<size_t>(entries), sizeof(char *)));
    if (!names) {
        reason.set("out of memory");
        return TARVIK_ERROR;
    }
    *table = names;
    *count = entries;

    while ((r = read_classification(reply, id, name)) > 0) {
        if (id < 0 || id > max_classification_id)
            continue;
        free(names[id]);
        names[id] = strdup(name);
    }
    sd_bus_message_exit_container(reply);
    if (r < 0) {
        reason.set("malformed entry in the reply to GetObjectClassifications from %s: %s",
                   service->destination, error_text(-r).text);
        return TARVIK_ERROR;
    }
    return TARVIK_OK;
}

} // namespace

extern "C" {

int subscribe_socket(const endpoint *service, int *socket_fd, int *session_id, int data_format,
                     int channel, int bounding_box_enabled, int polygon_enabled,
                     int velocity_enabled, int raw_enabled) noexcept {
    if (!outputs_present(socket_fd, session_id))
        return TARVIK_ERROR;
    const SubscribeRequest subscription{.service = service,
                                        .data_format = data_format,
                                        .channel = channel,
                                        .bounding_box = bounding_box_enabled != 0,
                                        .polygon = polygon_enabled != 0,
                                        .velocity = velocity_enabled != 0,
                                        .raw = raw_enabled != 0};
    Descriptor socket;
    int32_t session = -1;
    Reason reason;
    const int r = subscribe_with_reason(subscription, socket, session, reason);
    if (r != TARVIK_OK)
        return r;
    *socket_fd = socket.release();
    *session_id = session;
    return TARVIK_OK;
}

int unsubscribe_socket(const endpoint *service, int session_id) noexcept {
    Reason reason;
    return release_session(service, session_id, reason);
}

int get_supported_channels(const endpoint *service, int32_t **channels, int32_t *count) noexcept {
    Reason reason;
    return query_channels(service, channels, count, reason, {});
}

int get_object_classifications(const endpoint *service, char ***table, int32_t *count,
                               int32_t channel) noexcept {
    Reason reason;
    return query_classifications(service, table, count, channel, reason, {});
}

} // extern "C"

// ---------------------------------------------------------------------------
// Scene stream reader
// ---------------------------------------------------------------------------

namespace {

using tarvik_framing::Framing;

// What the receiver of pull mode does before the reader waits for more of the
// stream: it hands over the messages that it has read.
class BeforeWait {
  public:
    virtual bool pending() const noexcept = 0;
    virtual void hand_over() noexcept = 0;

  protected:
    ~BeforeWait() = default;
};

// How one message is read: the descriptors that end the wait, where its
// buffer comes from (malloc() without spares), and what runs before a wait.
struct Reading {
    Cutters wakeups;
    BufferStack *spares = nullptr;
    BeforeWait *before_wait = nullptr;

    void *buffer_for(size_t size) const noexcept {
        return spares ? spares->buffer_for(size) : malloc(size);
    }
};

// A recv that failed, logged and told.
ssize_t receive_failed(Reason &reason) noexcept {
    log_error("Receive failed: %s", error_text(errno).text);
    reason.set("reading the scene socket failed: %s", error_text(errno).text);
    return -1;
}

// Waits on the socket and the wake-up descriptors together until the first
// `count` bytes of `buffer` have come, of which `received` are there already.
// Returns `count`; 0 when the count is not positive, a wake-up descriptor
// reports an event or the peer closed; -1 after logging a failed poll or
// recv. Every recv asks only for the missing bytes and never blocks, so the
// poll is the one place that waits. `reason` tells why a stream ended, and
// stays empty for the wake-up. With messages pending for a hand-over, a poll
// that finds nothing to read hands them over before the wait.
ssize_t wait_and_receive(int socket_fd, const Reading &reading, void *buffer, int count,
                         Reason &reason, int received = 0) noexcept {
    if (count <= 0)
        return 0;
    const Cutters wakeups = reading.wakeups;
    auto *bytes = static_cast<char *>(buffer);
    for (;;) {
        pollfd entries[3] = {
            {socket_fd, POLLIN, 0}, {wakeups.first, POLLIN, 0}, {wakeups.second, POLLIN, 0}};
        const bool hand_over_first = reading.before_wait && reading.before_wait->pending();
        int ready = poll(entries, 3, hand_over_first ? 0 : INT_MAX);
        if (ready == 0) {
            if (hand_over_first)
                reading.before_wait->hand_over();
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log_error("poll: %s", error_text(errno).text);
            reason.set("waiting on the scene socket failed: %s", error_text(errno).text);
            return -1;
        }
        if (entries[1].revents != 0 || entries[2].revents != 0)
            return 0;
        ssize_t n =
            recv(socket_fd, bytes + received, static_cast<size_t>(count - received), MSG_DONTWAIT);
        if (n < 0)
            return receive_failed(reason);
        if (n == 0) {
            reason.set(received == 0 ? "the service closed the stream"
                                     : "the service closed the stream inside a message");
            return 0;
        }
        received += static_cast<int>(n);
        if (received == count)
            return count;
    }
}

// Receives the `count` bytes of a frame that follow its start, as
// wait_and_receive() does. They are most likely in the socket already, as
// the service writes a frame in one go: a recv comes first and saves the
// poll, and only what it does not bring is waited for.
[[gnu::always_inline]] inline ssize_t receive_rest(int socket_fd, const Reading &reading,
                                                   void *buffer, int count,
                                                   Reason &reason) noexcept {
    if (count <= 0)
        return 0;
    const ssize_t n = recv(socket_fd, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
    if (n == count)
        return count;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return receive_failed(reason);
    return wait_and_receive(socket_fd, reading, buffer, count, reason, n > 0 ? int(n) : 0);
}

void *refuse_length(uint32_t length, Reason &reason) noexcept {
    log_error("Bad data length %u", length);
    reason.set("the service sent a bad data length: %u", length);
    return nullptr;
}

void *out_of_memory(uint32_t length, Reason &reason) noexcept {
    log_error("Could not allocate memory");
    reason.set("no memory for a message of %u bytes", length);
    return nullptr;
}

// A 12-byte header whose first four bytes give the payload length; the
// message is the payload alone.
void *receive_header_framed(int socket_fd, const Reading &reading, size_t &size,
                            Reason &reason) noexcept {
    constexpr Framing framing(Framing::Kind::header);
    unsigned char header[framing.field_size()];
    ssize_t r = wait_and_receive(socket_fd, reading, header, sizeof header, reason);
    if (r == 0)
        return nullptr;
    if (r != sizeof header) {
        log_error("Could not read socket %s", error_text(errno).text);
        return nullptr;
    }
    const uint32_t length = Framing::stated_length(header);
    if (!framing.accepts(length))
        return refuse_length(length, reason);
    void *payload = reading.buffer_for(length);
    if (!payload)
        return out_of_memory(length, reason);
    r = receive_rest(socket_fd, reading, payload, static_cast<int>(length), reason);
    if (r == static_cast<ssize_t>(length)) {
        size = length;
        return payload;
    }
    if (r < 0)
        log_error("Could not read socket for data %s", error_text(errno).text);
    free(payload);
    return nullptr;
}

// A frame whose first four bytes give its whole length, these four included;
// the message is the whole frame. The length is read once, not peeked: a
// peek on a stream socket walks the whole queue behind it and restarts at
// the front when the prefix arrives in pieces.
void *receive_prefix_framed(int socket_fd, const Reading &reading, size_t &size,
                            Reason &reason) noexcept {
    constexpr Framing framing(Framing::Kind::prefix);
    unsigned char prefix[framing.field_size()];
    ssize_t r = wait_and_receive(socket_fd, reading, prefix, sizeof prefix, reason);
    if (r == 0)
        return nullptr;
    if (r != sizeof prefix) {
        log_error("Could not peek socket %s", error_text(errno).text);
        return nullptr;
    }
    const uint32_t length = Framing::stated_length(prefix);
    if (!framing.accepts(length))
        return refuse_length(length, reason);
    auto *frame = static_cast<unsigned char *>(reading.buffer_for(length));
    if (!frame)
        return out_of_memory(length, reason);
    memcpy(frame, prefix, sizeof prefix);
    const int rest = static_cast<int>(length - sizeof prefix);
    r = receive_rest(socket_fd, reading, frame + sizeof prefix, rest, reason);
    if (r == rest) {
        size = length;
        return frame;
    }
    if (r < 0)
        log_error("Could not read socket %s", error_text(errno).text);
    free(frame);
    return nullptr;
}

// One message and its size; nullptr as scene_socket_receive() documents.
void *receive_message(int socket_fd, const Reading &reading, int data_format, size_t &size,
                      Reason &reason) noexcept {
    if (socket_fd < 0)
        return nullptr;
    return Framing::of(data_format).is_prefix()
               ? receive_prefix_framed(socket_fd, reading, size, reason)
               : receive_header_framed(socket_fd, reading, size, reason);
}

} // namespace

extern "C" void *scene_socket_receive(int socket_fd, int wakeup_fd, int data_format) noexcept {
    size_t size = 0;
    Reason reason;
    return receive_message(socket_fd, {{wakeup_fd, -1, nullptr}}, data_format, size, reason);
}

// ---------------------------------------------------------------------------
// Receiver thread
// ---------------------------------------------------------------------------

namespace {

using std::chrono::milliseconds;

// Every pause of the library, in one place.
//
// The first connection waits out a service that is not available yet (as at
// boot) for `first_connection_window`, asking once every
// `first_connection_pause`. Afterwards the receiver paces its retries: only
// the loss of an established stream is followed by the next attempt at once;
// a failed attempt, a stream that ended soon after it began, and a bus that
// cannot be reached bring a pause that starts at `first` and doubles up to
// `longest`. Retrying at once would hold a core, load the bus daemon and fill
// the log while the service refuses, is gone or drops every stream; starting
// short brings a stream lost once back almost at once. TARVIK_UNAVAILABLE is
// the service's own word that it is not there for now: one `longest` pause,
// outside the doubling.
class RetryPacing {
  public:
    static constexpr milliseconds first_connection_window{180000};
    static constexpr milliseconds first_connection_pause{1000};
    static constexpr milliseconds first{50};
    static constexpr milliseconds longest{1000};
    // A stream that lasted this long from its on_connect counts as established.
    static constexpr milliseconds established{1000};

    milliseconds after_failure(int code) noexcept {
        return code == TARVIK_UNAVAILABLE ? longest : next();
    }
    milliseconds after_stream(milliseconds lasted) noexcept {
        if (lasted < established)
            return next();
        pause_ = milliseconds{0};
        return pause_;
    }

  private:
    milliseconds next() noexcept {
        pause_ = pause_.count() == 0 ? first : std::min(pause_ * 2, longest);
        return pause_;
    }

    milliseconds pause_{0};
};

// Waits up to `pause` unless a cutter becomes readable first; true when one
// did. A signal that interrupts the wait only shortens the time left.
bool pause_unless_signalled(Cutters cutters, milliseconds pause) noexcept {
    const int64_t deadline = monotonic_ns() + pause.count() * 1000000;
    for (;;) {
        const int64_t left = deadline - monotonic_ns();
        if (left <= 0)
            return false;
        pollfd entries[2] = {{cutters.first, POLLIN, 0}, {cutters.second, POLLIN, 0}};
        const int ready = poll(entries, 2, int((left + 999999) / 1000000));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

milliseconds since(int64_t start_ns) noexcept {
    return milliseconds{(monotonic_ns() - start_ns) / 1000000};
}

Cutters receiver_cutters(const tarvik_t *tarvik) noexcept {
    return {tarvik->wakeup_fd.get(), tarvik->cancel_fd.get(), &tarvik->cancelled};
}

// A scene socket for the handle's subscription, in `socket`; the session is
// the handle's.
int connect_handle(tarvik_t *tarvik, Descriptor &socket, Reason &reason, Cutters cutters) noexcept {
    const SubscribeRequest subscription{.service = &tarvik->endpoint,
                                        .data_format = tarvik->data_format,
                                        .channel = tarvik->channel,
                                        .bounding_box = tarvik->bounding_box_enabled,
                                        .polygon = tarvik->polygon_enabled,
                                        .velocity = tarvik->velocity_enabled,
                                        .raw = tarvik->raw_enabled,
                                        .cutters = cutters,
                                        .release_timeout_ms = tarvik->release_timeout_ms.load()};
    const int r = subscribe_with_reason(subscription, socket, tarvik->session_id, reason);
    if (r == TARVIK_OK)
        tarvik->session_held = true;
    else
        tarvik->counters.add(tarvik->counters.failed_attempts);
    return r;
}

// Closes the scene socket and releases its session, whatever state the
// stream ended in; a stream cut off inside a frame cannot be taken up again.
void release_stream(tarvik_t *tarvik) noexcept {
    tarvik->counters.connected.store(0, std::memory_order_relaxed);
    // The socket goes before the release: at the descriptor limit its number
    // is the one that the release's connection can take.
    tarvik->scene_socket.reset();
    if (tarvik->session_held) {
        Reason reason;
        release_session(&tarvik->endpoint, tarvik->session_id, reason,
                        tarvik->release_timeout_ms.load());
        tarvik->session_held = false;
        tarvik->session_id = -1;
    }
}

// When the library read a message or saw an event; the wall clock's time
// only where an event is queued.
struct Instant {
    int64_t monotonic_ns;
    int64_t realtime_ns;
};

Instant now(const tarvik_t *tarvik) noexcept {
    Instant instant{monotonic_ns(), 0};
    if (tarvik->queue.enabled()) {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        instant.realtime_ns = int64_t{wall.tv_sec} * 1000000000 + wall.tv_nsec;
    }
    return instant;
}

MessageQueue::Entry event_entry(int32_t kind, int32_t code, const char *reason,
                                Instant instant) noexcept {
    // Without memory for the reason the event still comes, without it.
    return {kind,
            code,
            nullptr,
            0,
            reason ? strdup(reason) : nullptr,
            instant.monotonic_ns,
            instant.realtime_ns};
}

// Puts an event into the queue of pull mode while the subscription runs. A
// full event room drops its oldest event or holds the receiver back, as a
// full queue does with messages.
void post_event(tarvik_t *tarvik, int32_t kind, int32_t code, const char *reason,
                Instant instant) noexcept {
    std::unique_lock guard(tarvik->lock);
    MessageQueue &queue = tarvik->queue;
    if (!queue.enabled() || !tarvik->running)
        return;
    if (queue.events_full()) {
        if (tarvik->overflow == TARVIK_QUEUE_DROP_OLDEST)
            MessageQueue::release(queue.drop_oldest(false));
        else
            tarvik->room_free.wait(guard, [&] { return !queue.events_full() || !tarvik->running; });
        if (!tarvik->running)
            return;
    }
    const bool was_empty = queue.empty();
    queue.push(event_entry(kind, code, reason, instant));
    if (was_empty)
        raise_event(tarvik->event_fd);
}

// Ends the subscription: by the client's own stop (tarvik_unsubscribe(), or
// a cancel; `code` 0), or when the receiver gives up after a loss or a
// failure (its code and reason). Only the first end of a subscription
// counts: it clears `running`, counts an own stop, and puts STOPPED last in
// the queue, in the one hold of the lock, so that a consumer that finds the
// subscription ended has had every event.
void end_subscription(tarvik_t *tarvik, int code = 0, const char *reason = nullptr) noexcept {
    const Instant instant = now(tarvik);
    std::lock_guard guard(tarvik->lock);
    if (!tarvik->running)
        return;
    tarvik->running = false;
    if (code == 0)
        tarvik->counters.add(tarvik->counters.stops);
    if (tarvik->queue.enabled())
        tarvik->queue.push(event_entry(TARVIK_EVENT_STOPPED, code, reason, instant));
    // Consumers and a receiver waiting for room must learn of the end at
    // once.
    tarvik->room_free.notify_all();
    raise_event(tarvik->event_fd);
}

void report_failure(tarvik_t *tarvik, int code, const Reason &reason) noexcept {
    tarvik->counters.last_failure.store(code, std::memory_order_relaxed);
    if (tarvik->on_failure)
        tarvik->on_failure(code, reason.text(), tarvik->user_data);
}

void count_deliveries(Counters &counters, uint64_t messages, uint64_t bytes,
                      int64_t last_read_ns) noexcept {
    Counters::advance(counters.messages, messages);
    Counters::advance(counters.bytes, bytes);
    counters.last_message_ns.store(last_read_ns, std::memory_order_relaxed);
}

// Hands one message to the message callback, with the lock held for the whole
// delivery and for the look at `running` after it; false once the
// subscription has stopped.
bool deliver(tarvik_t *tarvik, void *message, size_t size, int64_t read_ns) noexcept {
    std::lock_guard guard(tarvik->lock);
    if (!tarvik->running) {
        free(message);
        return false;
    }
    count_deliveries(tarvik->counters, 1, size, read_ns);
    if (tarvik->on_sized_message_arrived)
        tarvik->on_sized_message_arrived(message, size, tarvik->user_data);
    else if (tarvik->on_message_arrived)
        tarvik->on_message_arrived(message, tarvik->user_data);
    else
        free(message);
    return tarvik->running;
}

// The messages that the receiver of pull mode has read and not yet queued.
// They go into the queue together, in one hold of the lock: when the reader
// is about to wait, when `hand_over_most` (or the queue's capacity) wait,
// and before the stream's end is told. The consumer is woken only when the
// queue was empty. A full queue drops its oldest message or holds the
// receiver (and so the service) back until the consumer takes one or the
// subscription stops.
class HandOver final : public BeforeWait {
  public:
    explicit HandOver(tarvik_t *tarvik) noexcept
        : tarvik_(tarvik), limit_(std::min(hand_over_most, tarvik->queue.capacity())) {}
    HandOver(const HandOver &) = delete;
    HandOver &operator=(const HandOver &) = delete;
    ~HandOver() {
        for (size_t i = 0; i < count_; ++i)
            free(waiting_[i].message);
    }

    bool pending() const noexcept override { return count_ > 0; }
    void hand_over() noexcept override { running_ = put_in_queue(); }

    // Takes a message read at `read_ns`; false once the subscription has
    // stopped, as the last hand-over found it. Once what it holds would fill
    // the queue, each message goes over at once, so that the receiver holds
    // no more than the queue's capacity and the one message that a full
    // queue holds back.
    bool add(void *message, size_t size, int64_t read_ns) noexcept {
        waiting_[count_++] = {message, size, read_ns};
        if (count_ == limit_ || count_ + tarvik_->queue.messages() >= tarvik_->queue.capacity())
            hand_over();
        return running_;
    }

  private:
    struct Read {
        void *message;
        size_t size;
        int64_t monotonic_ns;
    };

    bool put_in_queue() noexcept;

    tarvik_t *tarvik_;
    size_t limit_;
    size_t count_ = 0;
    bool running_ = true;
    Read waiting_[hand_over_most];
};

bool HandOver::put_in_queue() noexcept {
    tarvik_t *tarvik = tarvik_;
    MessageQueue &queue = tarvik->queue;
    Counters &counters = tarvik->counters;
    std::unique_lock guard(tarvik->lock);
    size_t put = 0;
    if (tarvik->running) {
        // One look at the wall clock for all of them: each message's wall
        // time is its monotonic time moved by the clocks' present distance.
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const int64_t wall_offset =
            int64_t{wall.tv_sec} * 1000000000 + wall.tv_nsec - monotonic_ns();
        uint64_t counted = 0, bytes = 0;
        // The consumer is woken as the last step before the lock goes: woken
        // earlier, it would only meet the lock still held and sleep once
        // more on it.
        bool wake = false;
        for (; put < count_; ++put) {
            const Read &read = waiting_[put];
            if (queue.messages_full()) {
                if (tarvik->overflow == TARVIK_QUEUE_DROP_OLDEST) {
                    const MessageQueue::Entry dropped = queue.drop_oldest(true);
                    if (!tarvik->receiver_spares.push({dropped.message, dropped.size}))
                        free(dropped.message);
                    Counters::advance(counters.dropped);
                } else {
                    // Counted before the lock goes, so that a consumer never
                    // takes a message that the counters do not show yet.
                    if (counted > 0)
                        count_deliveries(counters, counted, bytes, waiting_[put - 1].monotonic_ns);
                    counted = bytes = 0;
                    if (std::exchange(wake, false))
                        raise_event(tarvik->event_fd);
                    tarvik->room_free.wait(
                        guard, [&] { return !queue.messages_full() || !tarvik->running; });
                    if (!tarvik->running)
                        break;
                }
            }
            wake |= queue.empty();
            queue.push({TARVIK_EVENT_MESSAGE, 0, read.message, read.size, nullptr,
                        read.monotonic_ns, read.monotonic_ns + wall_offset});
            ++counted;
            bytes += read.size;
        }
        if (counted > 0)
            count_deliveries(counters, counted, bytes, waiting_[put - 1].monotonic_ns);
        tarvik->receiver_spares.take_from(tarvik->spares);
        if (wake)
            raise_event(tarvik->event_fd);
    }
    const bool running = tarvik->running;
    guard.unlock();
    for (size_t i = put; i < count_; ++i)
        free(waiting_[i].message);
    count_ = 0;
    return running;
}

// One connection: on_connect, deliveries until the stream ends or the stop
// is noticed after a delivery, then the socket and session are released.
// Returns how long the stream lasted from its on_connect; `loss` tells why
// the stream was lost, and stays empty after the client's stop.
milliseconds serve_stream(tarvik_t *tarvik, Reason &loss) noexcept {
    const Instant connected = now(tarvik);
    Counters &counters = tarvik->counters;
    counters.add(counters.connects);
    counters.last_connect_ns.store(connected.monotonic_ns, std::memory_order_relaxed);
    counters.connected.store(1, std::memory_order_relaxed);
    post_event(tarvik, TARVIK_EVENT_CONNECTED, 0, nullptr, connected);
    if (tarvik->on_connect)
        tarvik->on_connect(tarvik->user_data);
    const bool pulled = tarvik->queue.enabled();
    HandOver hand_over(tarvik);
    Reading reading{receiver_cutters(tarvik)};
    if (pulled) {
        reading.spares = &tarvik->receiver_spares;
        reading.before_wait = &hand_over;
    }
    for (;;) {
        size_t size = 0;
        void *message =
            receive_message(tarvik->scene_socket.get(), reading, tarvik->data_format, size, loss);
        if (!message) {
            // What was read before the end is queued before the end is told.
            if (hand_over.pending())
                hand_over.hand_over();
            // The wake-up of a stop or a cancel leaves no reason: it is no
            // loss.
            if (loss.empty() && is_cancelled(tarvik))
                end_subscription(tarvik);
            counters.connected.store(0, std::memory_order_relaxed);
            const Instant ended = now(tarvik);
            // The loss is counted once the session is released, so that a
            // client that sees it counted finds the stream's end right after.
            release_stream(tarvik);
            if (!loss.empty()) {
                counters.add(counters.losses);
                post_event(tarvik, TARVIK_EVENT_LOST, TARVIK_ERROR, loss.text(), ended);
                report_failure(tarvik, TARVIK_ERROR, loss);
            }
            if (tarvik->on_disconnect)
                tarvik->on_disconnect(tarvik->user_data);
            return since(connected.monotonic_ns);
        }
        // The one clock read of a message: the statistics' time of the last
        // message, and in pull mode the message's own.
        const int64_t read_ns = monotonic_ns();
        if (!(pulled ? hand_over.add(message, size, read_ns)
                     : deliver(tarvik, message, size, read_ns))) {
            release_stream(tarvik);
            return since(connected.monotonic_ns);
        }
    }
}

void *receiver_loop(void *argument) noexcept {
    auto *tarvik = static_cast<tarvik_t *>(argument);
    receiver_of = tarvik;
    pthread_setname_np(pthread_self(), "tarvik-rx");
    RetryPacing pacing;
    bool stopped_before_first_pass = true;
    while (is_running(tarvik)) {
        if (is_cancelled(tarvik)) {
            end_subscription(tarvik);
            break;
        }
        stopped_before_first_pass = false;
        milliseconds pause{0};
        if (tarvik->scene_socket.get() < 0) {
            Reason reason;
            const int r =
                connect_handle(tarvik, tarvik->scene_socket, reason, receiver_cutters(tarvik));
            if (r < 0) {
                // A stop or a cancel abandons the attempt; that is no failure.
                if (!is_running(tarvik) || is_cancelled(tarvik)) {
                    end_subscription(tarvik);
                    break;
                }
                post_event(tarvik, TARVIK_EVENT_FAILED, r, reason.text(), now(tarvik));
                report_failure(tarvik, r, reason);
                if (!tarvik->reconnect)
                    end_subscription(tarvik, r, reason.text());
                else
                    pause_unless_signalled(receiver_cutters(tarvik), pacing.after_failure(r));
                continue;
            }
        }
        Reason loss;
        const milliseconds lasted = serve_stream(tarvik, loss);
        if (!tarvik->reconnect)
            end_subscription(tarvik, TARVIK_ERROR, loss.text());
        else if ((pause = pacing.after_stream(lasted)).count() > 0)
            pause_unless_signalled(receiver_cutters(tarvik), pause);
    }
    // Stopped before the first pass: the connection that tarvik_subscribe
    // made is still ours to release.
    if (stopped_before_first_pass)
        release_stream(tarvik);
    tarvik->receiver_spares.clear();
    return nullptr;
}

// Undoes what tarvik_subscribe obtained when a later step fails.
void abandon_subscription(tarvik_t *tarvik) noexcept {
    release_stream(tarvik);
    tarvik->wakeup_fd.reset();
}

// Joins the receiver thread and closes the wake-up descriptor; the handle is
// idle afterwards, and the messages that the queue still held are freed (its
// events stay for tarvik_receive_event()). Returns the join's error number.
int end_receiver(tarvik_t *tarvik) noexcept {
    int join_error = 0;
    if (tarvik->thread != 0)
        join_error = pthread_join(tarvik->thread, nullptr);
    tarvik->thread = 0;
    tarvik->wakeup_fd.reset();
    std::lock_guard guard(tarvik->lock);
    tarvik->subscribed = false;
    tarvik->queue.clear_messages();
    tarvik->spares.clear();
    return join_error;
}

// Clears `running`, wakes the receiver wherever it waits and joins it.
int stop_receiver(tarvik_t *tarvik) noexcept {
    end_subscription(tarvik);
    const uint64_t wake = 1;
    if (write(tarvik->wakeup_fd.get(), &wake, sizeof wake) < 0) {
        log_error("eventfd write: %s", error_text(errno).text);
        return refuse(tarvik, -1, Reason("not subscribed"));
    }
    const int join_error = end_receiver(tarvik);
    if (join_error != 0) {
        log_error("Error joining subscriber thread %s", error_text(join_error).text);
        return refuse(
            tarvik, -1,
            Reason("could not join the receiver thread: %s", error_text(join_error).text));
    }
    return 0;
}

// Waits for the consumer of pull mode, with the lock held on entry and on
// return, until `ready()`, the timeout (0: no wait; negative: none) or a
// cancel. Returns 1 when ready, 0 on timeout, -1 when cancelled.
//
// The wait is a poll on the event descriptor, readable while something
// waits in the queue or once the subscription has ended, and on the cancel
// descriptor, which a signal handler can write.
template <typename Ready>
int wait_in_queue(tarvik_t *tarvik, std::unique_lock<std::mutex> &guard, int timeout_ms,
                  Ready ready) noexcept {
    if (is_cancelled(tarvik))
        return -1;
    if (ready())
        return 1;
    if (timeout_ms == 0)
        return 0;
    // No spinning: the receiver hands over what it has read in one go and
    // writes the event descriptor only when the queue was empty, so one
    // sleep and one wake-up serve a whole batch.
    const int64_t deadline =
        timeout_ms < 0 ? INT64_MAX : monotonic_ns() + int64_t{timeout_ms} * 1000000;
    for (;;) {
        if (is_cancelled(tarvik))
            return -1;
        if (ready())
            return 1;
        int wait_ms = -1;
        if (timeout_ms > 0) {
            const int64_t left = deadline - monotonic_ns();
            if (left <= 0)
                return 0;
            wait_ms = int(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
        }
        guard.unlock();
        pollfd entries[2] = {{tarvik->event_fd.get(), POLLIN, 0},
                             {tarvik->cancel_fd.get(), POLLIN, 0}};
        const int woken = poll(entries, 2, wait_ms);
        guard.lock();
        // Readable with nothing to take only for a moment, between the
        // receiver's raise and this thread's drain; never spin on it.
        if (woken > 0 && entries[0].revents != 0 && !ready() && !is_cancelled(tarvik))
            drain_event(tarvik->event_fd);
    }
}

// The events before the oldest message, which tarvik_receive() and
// tarvik_receive_batch() pass over; with the lock held.
void pass_over_events(tarvik_t *tarvik) noexcept {
    MessageQueue &queue = tarvik->queue;
    const bool was_full = queue.events_full();
    bool passed = false;
    while (!queue.empty() && queue.front().kind != TARVIK_EVENT_MESSAGE) {
        MessageQueue::release(queue.pop());
        passed = true;
    }
    if (passed && was_full)
        tarvik->room_free.notify_one();
    if (passed && queue.empty() && tarvik->running)
        drain_event(tarvik->event_fd);
}

// The end of a subscription, told to a consumer that found nothing left;
// not a fault: told, not logged.
int ended_receive(tarvik_t *tarvik, std::unique_lock<std::mutex> &guard) noexcept {
    const Reason reason(tarvik->subscribed ? "the subscription has ended" : "not subscribed");
    guard.unlock();
    return refuse(tarvik, -1, reason);
}

// The consumer's side of the buffers: at the start of a receive, with the
// lock held, what it kept for the receiver goes to the handle's spares.
void hand_in_spares(tarvik_t *tarvik) noexcept {
    tarvik->spares.take_from(tarvik->consumer_spares);
}

// Notes a message that a receive hands out, for which the consumer's next
// receive allocates a new buffer (see repay_handed_out()).
void owe_buffer(tarvik_t *tarvik, size_t size) noexcept {
    if (tarvik->owed_count < BufferStack::most_buffers)
        tarvik->owed_sizes[tarvik->owed_count++] = size;
}

// New buffers, without the lock, for the messages that the last receive
// handed out. Allocated on the consumer's thread, after the client has
// freed those messages on it, they take the memory that the client gave
// back; and made at the start of the next receive, they are not in the way
// of the message that the last one handed out.
void repay_handed_out(tarvik_t *tarvik) noexcept {
    BufferStack &kept = tarvik->consumer_spares;
    const size_t owed = std::exchange(tarvik->owed_count, 0);
    for (size_t i = 0; i < owed; ++i) {
        const size_t room = tarvik->owed_sizes[i];
        if (!kept.has_room(room))
            return;
        void *buffer = malloc(room);
        if (!buffer || !kept.push({buffer, room})) {
            free(buffer);
            return;
        }
    }
}

// A receive on a cancelled handle ends the subscription, whose receiver may
// be held back by a full queue, and tells why.
int cancelled_receive(tarvik_t *tarvik) noexcept {
    end_subscription(tarvik);
    return refuse(tarvik, -1, Reason("cancelled"));
}

// The start that the receives of pull mode share: the refusal without a
// queue, the consumer's spares handed in, the wait until `ready()`, and the
// ends of a wait that leaves nothing to take. Returns 1 with `guard` holding
// the lock and something in the queue; otherwise the call's result, 0 after
// the timeout or -1, with the lock released.
template <typename Ready>
int wait_to_take(tarvik_t *tarvik, std::unique_lock<std::mutex> &guard, int timeout_ms,
                 Ready ready) noexcept {
    repay_handed_out(tarvik);
    guard = std::unique_lock(tarvik->lock);
    if (!tarvik->queue.enabled()) {
        guard.unlock();
        return refuse(tarvik, -1, "No queue is set: call tarvik_set_queue() before subscribing.");
    }
    hand_in_spares(tarvik);
    const int waited = wait_in_queue(tarvik, guard, timeout_ms, ready);
    if (waited < 0) {
        guard.unlock();
        return cancelled_receive(tarvik);
    }
    if (waited == 0) {
        guard.unlock();
        return 0;
    }
    if (tarvik->queue.empty())
        return ended_receive(tarvik, guard);
    return 1;
}

// Whether a take may let a receiver go on that a full queue holds back;
// asked before the take.
bool queue_full(const tarvik_t *tarvik) noexcept {
    return tarvik->queue.messages_full() || tarvik->queue.events_full();
}

// The end of a take, with the lock held: a receiver that the full queue held
// back goes on, and the event descriptor stays readable only while something
// waits or once the subscription has ended.
void after_take(tarvik_t *tarvik, bool freed_room) noexcept {
    if (freed_room)
        tarvik->room_free.notify_one();
    if (tarvik->queue.empty() && tarvik->running)
        drain_event(tarvik->event_fd);
}

} // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------

extern "C" {

tarvik_t *tarvik_create(int32_t channel, int32_t data_format, void *user_data) noexcept {
    auto *tarvik = new (std::nothrow) tarvik_t{};
    // Once for the handle, on the thread that creates it.
    const char *use_quastel = getenv("RADAR_USE_QUASTEL"); // NOLINT(concurrency-mt-unsafe)
    if (tarvik) {
        tarvik->endpoint = (!use_quastel || strcmp(use_quastel, "0") == 0) ? plenvora_endpoint()
                                                                           : quastel_endpoint();
        tarvik->interrupt_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        tarvik->cancel_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!endpoint_complete(tarvik->endpoint) || tarvik->interrupt_fd.get() < 0 ||
            tarvik->cancel_fd.get() < 0) {
            free_endpoint(tarvik->endpoint);
            delete tarvik;
            tarvik = nullptr;
        }
    }
    if (!tarvik) {
        log_error("Tarvik could not be created.");
        return nullptr;
    }
    tarvik->channel = channel;
    tarvik->data_format = data_format;
    tarvik->user_data = user_data;
    tarvik->first_connection_timeout_ms = int(RetryPacing::first_connection_window.count());
    return tarvik;
}

int tarvik_delete(tarvik_t *tarvik) noexcept {
    if (!tarvik) {
        log_error("Tarvik already freed.");
        return -1;
    }
    if (called_from_callback(tarvik)) {
        log_error("Tarvik cannot be deleted from its own callback.");
        return -2;
    }
    if (is_running(tarvik)) {
        log_error("Tarvik is still active and cannot be deleted.");
        return -2;
    }
    // A receiver that ended by itself may still be on its way out.
    end_receiver(tarvik);
    free_endpoint(tarvik->endpoint);
    for (int32_t i = 0; i < tarvik->classification_count; ++i)
        free(tarvik->classifications[i]);
    free(tarvik->classifications);
    free(tarvik->channels);
    free(tarvik->event_reason);
    delete tarvik;
    return 0;
}

} // extern "C"

namespace {

template <typename Store>
int set_field(tarvik_t *tarvik, Store store) noexcept {
    if (handle_missing(tarvik))
        return -1;
    store(*tarvik);
    return 0;
}

} // namespace

extern "C" {

int tarvik_set_on_connect_callback(tarvik_t *tarvik, event_callback callback) noexcept {
    return set_field(tarvik, [=](tarvik_t &t) { t.on_connect = callback; });
}

int tarvik_set_on_disconnect_callback(tarvik_t *tarvik, event_callback callback) noexcept {
    return set_field(tarvik, [=](tarvik_t &t) { t.on_disconnect = callback; });
}

int tarvik_set_on_message_arrived_callback(tarvik_t *tarvik, message_callback callback) noexcept {
    return set_field(tarvik, [=](tarvik_t &t) { t.on_message_arrived = callback; });
}

int tarvik_set_on_sized_message_arrived_callback(tarvik_t *tarvik,
                                                 sized_message_callback callback) noexcept {
    return set_field(tarvik, [=](tarvik_t &t) { t.on_sized_message_arrived = callback; });
}

int tarvik_set_on_failure_callback(tarvik_t *tarvik, failure_callback callback) noexcept {
    return set_field(tarvik, [=](tarvik_t &t) { t.on_failure = callback; });
}

int tarvik_set_bounding_box_enabled(tarvik_t *tarvik) noexcept {
    return set_field(tarvik, [](tarvik_t &t) { t.bounding_box_enabled = true; });
}

int tarvik_set_polygon_enabled(tarvik_t *tarvik) noexcept {
    return set_field(tarvik, [](tarvik_t &t) { t.polygon_enabled = true; });
}

int tarvik_set_velocity_enabled(tarvik_t *tarvik) noexcept {
    return set_field(tarvik, [](tarvik_t &t) { t.velocity_enabled = true; });
}

int tarvik_set_raw_enabled(tarvik_t *tarvik) noexcept {
    return set_field(tarvik, [](tarvik_t &t) { t.raw_enabled = true; });
}

int tarvik_set_reconnect(tarvik_t *tarvik, bool reconnect) noexcept {
    return set_field(tarvik, [=](tarvik_t &t) { t.reconnect = reconnect; });
}

int tarvik_set_first_connection_timeout(tarvik_t *tarvik, int milliseconds) noexcept {
    return set_field(
        tarvik, [=](tarvik_t &t) { t.first_connection_timeout_ms = std::max(milliseconds, 0); });
}

int tarvik_set_release_timeout(tarvik_t *tarvik, int milliseconds) noexcept {
    if (handle_missing(tarvik))
        return -1;
    if (milliseconds < 0)
        return refuse(tarvik, -1, "Release timeout must not be negative.");
    tarvik->release_timeout_ms.store(milliseconds);
    return 0;
}

const char *tarvik_get_service_name(tarvik_t *tarvik) noexcept {
    if (handle_missing(tarvik))
        return nullptr;
    // Static, unlike the endpoint's strings, which a switch frees.
    static constexpr const char *quastel_name = "com.ostrel.Quastel1";
    return strcmp(tarvik->endpoint.destination, quastel_name) == 0 ? quastel_name : provider_name;
}

int tarvik_set_image_transformation_enabled(tarvik_t *tarvik, bool enabled) noexcept {
    if (handle_missing(tarvik))
        return -1;
    // The receiver reads the endpoint's strings without a lock.
    if (called_from_callback(tarvik) || tarvik->thread != 0)
        return refuse(tarvik, -1, "Tarvik is subscribed: the service cannot be switched.");
    endpoint service = enabled ? quastel_endpoint() : plenvora_endpoint();
    if (!endpoint_complete(service)) {
        free_endpoint(service);
        return refuse(tarvik, -1, "Could not switch the service: out of memory.");
    }
    free_endpoint(tarvik->endpoint);
    tarvik->endpoint = service;
    return 0;
}

int tarvik_set_queue(tarvik_t *tarvik, size_t capacity, int overflow) noexcept {
    if (handle_missing(tarvik))
        return -1;
    if (overflow != TARVIK_QUEUE_BLOCK && overflow != TARVIK_QUEUE_DROP_OLDEST)
        return refuse(tarvik, -1, "Queue overflow must be TARVIK_QUEUE_BLOCK or DROP_OLDEST.");
    if (called_from_callback(tarvik) || tarvik->thread != 0)
        return refuse(tarvik, -1, "Tarvik is subscribed: the queue cannot be changed.");
    std::lock_guard guard(tarvik->lock);
    if (capacity > 0 && tarvik->event_fd.get() < 0) {
        tarvik->event_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (tarvik->event_fd.get() < 0) {
            log_error("eventfd failed: %s", error_text(errno).text);
            return refuse(
                tarvik, -1,
                Reason("could not make the queue's event descriptor: %s", error_text(errno).text));
        }
    }
    if (!tarvik->queue.reset(capacity)) {
        log_error("Could not allocate the queue: %s", error_text(ENOMEM).text);
        return refuse(tarvik, -1, Reason("no memory for a queue of %zu messages", capacity));
    }
    tarvik->overflow = overflow;
    return 0;
}

} // extern "C"

namespace {

int select_channel(tarvik_t *tarvik, Reason &reason) noexcept;

} // namespace

extern "C" {

int tarvik_subscribe(tarvik_t *tarvik) noexcept {
    if (handle_missing(tarvik))
        return -1;
    // A callback asking is the receiver itself: `thread` may not even be
    // stored yet, so its own thread-local mark is what tells.
    if (called_from_callback(tarvik) || tarvik->thread != 0)
        return refuse(tarvik, -1, "Tarvik is already subscribed.");
    if (!tarvik->queue.enabled() && !tarvik->on_message_arrived &&
        !tarvik->on_sized_message_arrived)
        return refuse(tarvik, -1, "Message arrived callback must not be NULL.");
    // Interrupts meant for an earlier call are forgotten; a cancel is not.
    drain_event(tarvik->interrupt_fd);
    Reason reason;
    const auto end_cut_short = [&] {
        if (is_cancelled(tarvik)) {
            log_error("Subscription cancelled.");
            reason.set("cancelled");
        } else {
            log_error("Subscription interrupted.");
            reason.set("interrupted");
        }
        return refuse(tarvik, -1, reason);
    };
    const auto was_cut_short = [&] {
        return is_cancelled(tarvik) || signalled(tarvik->interrupt_fd);
    };
    if (is_cancelled(tarvik))
        return end_cut_short();
    tarvik->counters.reset();
    {
        // What an earlier subscription left for the consumer goes.
        std::lock_guard guard(tarvik->lock);
        tarvik->queue.clear();
        drain_event(tarvik->event_fd);
    }

    if (tarvik->channel < 0 && select_channel(tarvik, reason) < 0)
        return was_cut_short() ? end_cut_short() : refuse(tarvik, -1, reason);

    // The service may still be starting (as at boot, when the wall clock can
    // also step), so the window is measured on the monotonic clock.
    const int64_t deadline =
        monotonic_ns() + int64_t{tarvik->first_connection_timeout_ms} * 1000000;
    Descriptor scene;
    for (;;) {
        const int r = connect_handle(tarvik, scene, reason, client_cutters(tarvik));
        if (r == TARVIK_OK)
            break;
        if (was_cut_short())
            return end_cut_short();
        if (r == TARVIK_UNAVAILABLE) {
            if (tarvik->reconnect)
                break;
            // A pause follows every attempt, and the window is checked
            // after it; a window already over (or none) ends at once.
            if (monotonic_ns() < deadline) {
                if (pause_unless_signalled(client_cutters(tarvik),
                                           RetryPacing::first_connection_pause))
                    return end_cut_short();
                if (monotonic_ns() < deadline)
                    continue;
            }
        }
        log_error("Error connecting to scene socket: %d", r);
        return refuse(tarvik, r, reason);
    }

    tarvik->scene_socket = std::move(scene);
    // A cancel that came while the connection was being made ends the call
    // here rather than in the receiver, so that a cancelled subscribe never
    // returns 0.
    if (is_cancelled(tarvik)) {
        release_stream(tarvik);
        return end_cut_short();
    }
    tarvik->wakeup_fd.reset(eventfd(0, EFD_CLOEXEC));
    if (tarvik->wakeup_fd.get() < 0) {
        log_error("eventfd failed: %s", error_text(errno).text);
        reason.set("could not make the wake-up descriptor: %s", error_text(errno).text);
        abandon_subscription(tarvik);
        return refuse(tarvik, -1, reason);
    }

    set_running(tarvik, true);
    pthread_t thread;
    int start_error;
    {
        // The receiver starts with the asynchronous signals blocked: the
        // client's signals go to the client's own threads.
        sigset_t asynchronous, previous;
        sigfillset(&asynchronous);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
            sigdelset(&asynchronous, fault);
        pthread_sigmask(SIG_BLOCK, &asynchronous, &previous);
        start_error = pthread_create(&thread, nullptr, receiver_loop, tarvik);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (start_error != 0) {
        set_running(tarvik, false);
        log_error("Error creating subscriber thread");
        reason.set("could not start the receiver thread: %s", error_text(start_error).text);
        abandon_subscription(tarvik);
        return refuse(tarvik, -1, reason);
    }
    tarvik->thread = thread;
    return 0;
}

int tarvik_unsubscribe(tarvik_t *tarvik) noexcept {
    if (handle_missing(tarvik))
        return -1;
    if (called_from_callback(tarvik))
        return refuse(tarvik, -1, "Tarvik cannot be unsubscribed from its own callback.");
    if (tarvik->unsubscribing.exchange(true))
        return refuse(tarvik, -1, "Tarvik is already being unsubscribed by another thread.");
    const int r = stop_receiver(tarvik);
    tarvik->unsubscribing = false;
    return r;
}

int tarvik_interrupt(tarvik_t *tarvik) noexcept {
    // Async-signal-safe: no log line, no lock, one write.
    if (!tarvik)
        return -1;
    raise_event(tarvik->interrupt_fd);
    return 0;
}

static_assert(std::atomic<bool>::is_always_lock_free,
              "tarvik_cancel() sets the flag from a signal handler");

int tarvik_cancel(tarvik_t *tarvik) noexcept {
    // Async-signal-safe: no log line, no lock; the flag first, so that a
    // wait that the write ends finds it.
    if (!tarvik)
        return -1;
    tarvik->cancelled.store(true);
    raise_event(tarvik->cancel_fd);
    return 0;
}

int tarvik_clear_cancel(tarvik_t *tarvik) noexcept {
    if (handle_missing(tarvik))
        return -1;
    if (called_from_callback(tarvik) || tarvik->thread != 0)
        return refuse(tarvik, -1, "Tarvik is subscribed: unsubscribe before clearing the cancel.");
    tarvik->cancelled.store(false);
    drain_event(tarvik->cancel_fd);
    return 0;
}

int tarvik_get_last_error(tarvik_t *tarvik, char *buffer, size_t size) noexcept {
    if (handle_missing(tarvik))
        return -1;
    std::lock_guard guard(tarvik->error_lock);
    const char *text =
        pthread_equal(tarvik->last_error_thread, pthread_self()) ? tarvik->last_error : "";
    if (buffer && size > 0)
        snprintf(buffer, size, "%s", text);
    return int(strlen(text));
}

int tarvik_receive_batch(tarvik_t *tarvik, int timeout_ms, void **messages, size_t *sizes,
                         int max) noexcept {
    if (handle_missing(tarvik))
        return -1;
    if (!messages)
        return refuse(tarvik, -1, "Output must not be NULL.");
    if (max <= 0)
        return refuse(tarvik, -1, "A batch takes at least one message.");
    MessageQueue &queue = tarvik->queue;
    std::unique_lock<std::mutex> guard;
    const int waited = wait_to_take(tarvik, guard, timeout_ms, [&] {
        pass_over_events(tarvik);
        return !queue.empty() || !tarvik->running;
    });
    if (waited <= 0)
        return waited;
    const bool was_full = queue_full(tarvik);
    int taken = 0;
    size_t bytes = 0;
    while (taken < max && !queue.empty()) {
        const MessageQueue::Entry &next = queue.front();
        if (taken > 0 && next.kind == TARVIK_EVENT_MESSAGE && bytes + next.size > batch_bytes_most)
            break;
        const MessageQueue::Entry entry = queue.pop();
        bytes += entry.size;
        if (entry.kind != TARVIK_EVENT_MESSAGE) {
            MessageQueue::release(entry);
            continue;
        }
        messages[taken] = entry.message;
        if (sizes)
            sizes[taken] = entry.size;
        owe_buffer(tarvik, entry.size);
        ++taken;
    }
    after_take(tarvik, was_full);
    return taken;
}

int tarvik_receive_event(tarvik_t *tarvik, int timeout_ms, struct tarvik_event *event) noexcept {
    if (handle_missing(tarvik))
        return -1;
    // The fields of 0.4 are the least a caller's struct holds, so that a
    // message is never handed to a struct without room for it.
    if (!event || event->size < sizeof(tarvik_event))
        return refuse(tarvik, -1, "Event must not be NULL and must carry its size.");
    free(tarvik->event_reason);
    tarvik->event_reason = nullptr;
    MessageQueue &queue = tarvik->queue;
    std::unique_lock<std::mutex> guard;
    const int waited =
        wait_to_take(tarvik, guard, timeout_ms, [&] { return !queue.empty() || !tarvik->running; });
    if (waited <= 0)
        return waited;
    const bool was_full = queue_full(tarvik);
    const MessageQueue::Entry entry = queue.pop();
    after_take(tarvik, was_full);
    guard.unlock();
    if (entry.message)
        owe_buffer(tarvik, entry.size);

    tarvik->event_reason = entry.reason;
    tarvik_event taken{};
    taken.size = std::min(event->size, sizeof taken);
    taken.kind = entry.kind;
    taken.code = entry.code;
    taken.message = entry.message;
    taken.message_size = entry.size;
    taken.reason = entry.reason;
    taken.monotonic_ns = entry.monotonic_ns;
    taken.realtime_ns = entry.realtime_ns;
    memcpy(event, &taken, taken.size);
    return 1;
}

int tarvik_receive_into(tarvik_t *tarvik, int timeout_ms, void *buffer, size_t capacity,
                        struct tarvik_event *events, int max, size_t *needed) noexcept {
    if (handle_missing(tarvik))
        return -1;
    if (needed)
        *needed = 0;
    if (!events || max <= 0 || events->size < sizeof(tarvik_event) || (!buffer && capacity > 0))
        return refuse(tarvik, -1,
                      "Events must not be NULL and must carry their size, and the buffer its "
                      "capacity.");
    // The caller's struct may be larger than this library's: its size is the
    // distance between two events.
    const size_t stride = events->size;
    auto *slots = reinterpret_cast<unsigned char *>(events);
    free(tarvik->event_reason);
    tarvik->event_reason = nullptr;
    MessageQueue &queue = tarvik->queue;
    std::unique_lock<std::mutex> guard;
    const int waited =
        wait_to_take(tarvik, guard, timeout_ms, [&] { return !queue.empty() || !tarvik->running; });
    if (waited <= 0)
        return waited;
    // Under the lock only the places are chosen; the copies are made after
    // it, and meanwhile each event holds the queue's own buffer.
    constexpr size_t alignment = 16;
    const auto place_of = [](size_t used) { return (used + alignment - 1) & ~(alignment - 1); };
    const bool was_full = queue_full(tarvik);
    size_t used = 0;
    int taken = 0;
    while (taken < max && !queue.empty()) {
        const MessageQueue::Entry &next = queue.front();
        if (next.kind == TARVIK_EVENT_MESSAGE) {
            const size_t place = place_of(used);
            if (place > capacity || next.size > capacity - place) {
                if (taken == 0 && needed)
                    *needed = next.size;
                break;
            }
            used = place + next.size;
        }
        const MessageQueue::Entry entry = queue.pop();
        tarvik_event event{};
        event.size = std::min(stride, sizeof event);
        event.kind = entry.kind;
        event.code = entry.code;
        event.message = entry.message;
        event.message_size = entry.size;
        event.reason = entry.reason;
        event.monotonic_ns = entry.monotonic_ns;
        event.realtime_ns = entry.realtime_ns;
        memcpy(slots + size_t(taken) * stride, &event, event.size);
        ++taken;
        // One reason at a time is the handle's, until the next call.
        if (entry.reason) {
            tarvik->event_reason = entry.reason;
            break;
        }
    }
    after_take(tarvik, taken > 0 && was_full);
    guard.unlock();

    auto *bytes = static_cast<unsigned char *>(buffer);
    used = 0;
    for (int i = 0; i < taken; ++i) {
        tarvik_event event{};
        unsigned char *slot = slots + size_t(i) * stride;
        memcpy(&event, slot, std::min(stride, sizeof event));
        if (event.kind != TARVIK_EVENT_MESSAGE)
            continue;
        const size_t place = place_of(used);
        used = place + event.message_size;
        memcpy(bytes + place, event.message, event.message_size);
        // The queue's buffer never left the library: it goes back to the
        // receiver.
        if (!tarvik->consumer_spares.push({event.message, event.message_size}))
            free(event.message);
        event.message = bytes + place;
        memcpy(slot + offsetof(tarvik_event, message), &event.message, sizeof event.message);
    }
    return taken;
}

int tarvik_receive(tarvik_t *tarvik, int timeout_ms, void **message, size_t *size) noexcept {
    return tarvik_receive_batch(tarvik, timeout_ms, message, size, 1);
}

int tarvik_get_event_fd(tarvik_t *tarvik) noexcept {
    if (handle_missing(tarvik))
        return -1;
    std::unique_lock guard(tarvik->lock);
    if (!tarvik->queue.enabled()) {
        guard.unlock();
        return refuse(tarvik, -1, "No queue is set: call tarvik_set_queue() before subscribing.");
    }
    return tarvik->event_fd.get();
}

int tarvik_get_statistics(tarvik_t *tarvik, struct tarvik_statistics *statistics) noexcept {
    if (handle_missing(tarvik))
        return -1;
    if (!statistics || statistics->size < sizeof statistics->size)
        return refuse(tarvik, -1, "Statistics must not be NULL and must carry their size.");
    const Counters &counters = tarvik->counters;
    constexpr auto relaxed = std::memory_order_relaxed;
    tarvik_statistics now{};
    now.size = std::min(statistics->size, sizeof now);
    now.messages = counters.messages.load(relaxed);
    now.bytes = counters.bytes.load(relaxed);
    now.dropped = counters.dropped.load(relaxed);
    now.connects = counters.connects.load(relaxed);
    now.losses = counters.losses.load(relaxed);
    now.failed_attempts = counters.failed_attempts.load(relaxed);
    now.last_message_ns = counters.last_message_ns.load(relaxed);
    now.last_connect_ns = counters.last_connect_ns.load(relaxed);
    now.queued = uint32_t(std::min<size_t>(tarvik->queue.messages(), UINT32_MAX));
    now.connected = counters.connected.load(relaxed);
    now.last_failure = counters.last_failure.load(relaxed);
    now.stops = counters.stops.load(relaxed);
    memcpy(statistics, &now, now.size);
    return 0;
}

} // extern "C"

namespace {

// The channel list, asked once and kept. Returns the number of channels, or
// the failure's code with `reason` telling why.
int cached_channels(tarvik_t *tarvik, const int32_t **channels, Reason &reason) noexcept {
    if (is_cancelled(tarvik)) {
        log_error("Error getting supported channels: %d", TARVIK_ERROR);
        reason.set("cancelled");
        return TARVIK_ERROR;
    }
    if (tarvik->channel_count <= 0) {
        int32_t *fresh = nullptr;
        int32_t count = 0;
        const int r =
            query_channels(&tarvik->endpoint, &fresh, &count, reason, client_cutters(tarvik));
        if (r < 0) {
            log_error("Error getting supported channels: %d", r);
            return r;
        }
        free(tarvik->channels);
        tarvik->channels = fresh;
        tarvik->channel_count = count;
    }
    if (channels)
        *channels = tarvik->channels;
    return tarvik->channel_count;
}

// Only a service with a single channel lets the library choose: picking one
// of several could stream the wrong radar. Returns 0, the channel query's
// code, or TARVIK_ERROR for a list of another length.
int select_channel(tarvik_t *tarvik, Reason &reason) noexcept {
    const int32_t *channels = nullptr;
    const int count = cached_channels(tarvik, &channels, reason);
    if (count < 0) {
        log_error("Can't get supported channel");
        return count;
    }
    if (count != 1) {
        log_error("Cannot choose a channel: the service lists %d channels; name one at creation.",
                  count);
        char listed[reason_capacity / 2] = "";
        std::size_t used = 0;
        for (int i = 0; i < count && used < sizeof listed; ++i)
            used += static_cast<std::size_t>(snprintf(listed + used, sizeof listed - used, "%s%d",
                                                      i == 0 ? " (" : ", ", channels[i]));
        if (count > 0 && used < sizeof listed)
            snprintf(listed + used, sizeof listed - used, ")");
        reason.set("cannot choose a channel: %s lists %d channels%s; name one",
                   tarvik->endpoint.destination, count, listed);
        return TARVIK_ERROR;
    }
    tarvik->channel = channels[0];
    return 0;
}

// The classification table, asked once and kept. Returns 0 or the failure's
// code with `reason` telling why; `choosing` tells whether the failure was
// the choice of the channel.
int cached_classifications(tarvik_t *tarvik, Reason &reason, bool &choosing) noexcept {
    choosing = false;
    if (is_cancelled(tarvik)) {
        log_error("Error getting object classifications: %d", TARVIK_ERROR);
        reason.set("cancelled");
        return TARVIK_ERROR;
    }
    if (tarvik->classification_count > 0)
        return 0;
    if (tarvik->channel < 0) {
        const int r = select_channel(tarvik, reason);
        if (r < 0) {
            choosing = true;
            return r;
        }
    }
    const int r = query_classifications(&tarvik->endpoint, &tarvik->classifications,
                                        &tarvik->classification_count, tarvik->channel, reason,
                                        client_cutters(tarvik));
    if (r < 0) {
        log_error("Error getting object classifications: %d", r);
        return r;
    }
    return 0;
}

} // namespace

extern "C" {

int tarvik_get_supported_channels(tarvik_t *tarvik, const int32_t **channels) noexcept {
    if (handle_missing(tarvik))
        return -1;
    drain_event(tarvik->interrupt_fd);
    Reason reason;
    const int count = cached_channels(tarvik, channels, reason);
    if (count >= 0)
        return count;
    return refuse(tarvik, -1, reason);
}

int tarvik_query_supported_channels(tarvik_t *tarvik, const int32_t **channels,
                                    int *count) noexcept {
    if (handle_missing(tarvik))
        return TARVIK_ERROR;
    drain_event(tarvik->interrupt_fd);
    Reason reason;
    const int32_t *list = nullptr;
    const int r = cached_channels(tarvik, &list, reason);
    if (r < 0)
        return refuse(tarvik, r, reason);
    if (channels)
        *channels = list;
    if (count)
        *count = r;
    return TARVIK_OK;
}

int tarvik_get_object_classifications(tarvik_t *tarvik, const char *const **table) noexcept {
    if (handle_missing(tarvik))
        return 0;
    drain_event(tarvik->interrupt_fd);
    Reason reason;
    bool choosing = false;
    if (cached_classifications(tarvik, reason, choosing) < 0)
        return refuse(tarvik, choosing ? -1 : 0, reason);
    if (table)
        *table = tarvik->classifications;
    return tarvik->classification_count;
}

int tarvik_query_object_classifications(tarvik_t *tarvik, const char *const **table,
                                        int *count) noexcept {
    if (handle_missing(tarvik))
        return TARVIK_ERROR;
    drain_event(tarvik->interrupt_fd);
    Reason reason;
    bool choosing = false;
    const int r = cached_classifications(tarvik, reason, choosing);
    if (r < 0)
        return refuse(tarvik, r, reason);
    if (table)
        *table = tarvik->classifications;
    if (count)
        *count = tarvik->classification_count;
    return TARVIK_OK;
}

const char *tarvik_get_object_classification(tarvik_t *tarvik, uint32_t id) noexcept {
    if (handle_missing(tarvik))
        return nullptr;
    if (!tarvik->classifications || tarvik->classification_count <= 0 ||
        id >= static_cast<uint32_t>(tarvik->classification_count))
        return nullptr;
    return tarvik->classifications[id];
}

} // extern "C"

// ---------------------------------------------------------------------------
// Version
// ---------------------------------------------------------------------------

#define TARVIK_STRINGIFY(value) #value
#define TARVIK_VERSION_STRING(major, minor, patch)                                                 \
    TARVIK_STRINGIFY(major) "." TARVIK_STRINGIFY(minor) "." TARVIK_STRINGIFY(patch)

extern "C" const char *tarvik_version(void) noexcept {
    return TARVIK_VERSION_STRING(TARVIK_VERSION_MAJOR, TARVIK_VERSION_MINOR, TARVIK_VERSION_PATCH);
}
