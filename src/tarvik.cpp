// libtarvik: subscriber handle, provider access over sd-bus, scene stream
// reader and receiver thread.
//
// Every exported function is noexcept and uses only non-throwing allocation,
// so no exception can cross the C boundary.

#pragma GCC visibility push(default)
#include "tarvik.h"
#pragma GCC visibility pop

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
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
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------

struct tarvik {
    // Settings.
    int32_t channel = -1;
    int32_t data_format = 0;
    ::endpoint endpoint{};
    bool bounding_box_enabled = false;
    bool polygon_enabled = false;
    bool velocity_enabled = false;
    bool raw_enabled = false;
    bool reconnect = false;

    // Callbacks and the client's pointer.
    message_callback on_message_arrived = nullptr;
    sized_message_callback on_sized_message_arrived = nullptr;
    event_callback on_connect = nullptr;
    event_callback on_disconnect = nullptr;
    void *user_data = nullptr;

    // Subscription state. `running` is only touched with `lock` held; the
    // receiver also holds `lock` for each whole delivery.
    bool running = false;
    std::mutex lock;
    pthread_t thread = 0;
    int32_t session_id = -1;
    // Whether `session_id` names a session to release: any id, -1 included,
    // can be the service's.
    bool session_held = false;
    int32_t scene_socket = -1;
    int32_t wakeup_fd = -1;
    // Set for the length of a tarvik_unsubscribe(), so that a second one made
    // meanwhile from another thread is refused instead of joining twice.
    std::atomic<bool> unsubscribing = false;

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

void set_running(tarvik_t *tarvik, bool running) noexcept {
    std::lock_guard guard(tarvik->lock);
    tarvik->running = running;
}

// Owns one descriptor and closes it exactly once.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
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
    int fd_;
};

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

// Blocks the asynchronous signals on the calling thread for its lifetime.
// sd-bus gives a call up when a signal interrupts its wait (EINTR), and a
// SubscribeSocket cannot simply be sent again: the service may have opened a
// session for it. The client's handlers run once the call has returned.
class SignalBlock {
  public:
    SignalBlock() noexcept {
        sigset_t asynchronous;
        sigfillset(&asynchronous);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
            sigdelset(&asynchronous, fault);
        pthread_sigmask(SIG_BLOCK, &asynchronous, &previous_);
    }
    SignalBlock(const SignalBlock &) = delete;
    SignalBlock &operator=(const SignalBlock &) = delete;
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  private:
    sigset_t previous_;
};

// What one method call owns: a connection of its own, the request when it is
// built by hand, the reply and the error. Members are destroyed in reverse
// order: error, request, reply, then the connection is flushed and closed,
// and last the signal mask is restored.
struct BusCall {
    SignalBlock signals;
    std::unique_ptr<sd_bus, BusCloser> bus;
    BusMessage reply;
    BusMessage request;
    BusError error;

    // Opens the connection; false (nothing logged) when there is no bus.
    // A missing endpoint is logged, since it is the caller's mistake.
    bool open(const endpoint *service) noexcept {
        if (!service || !endpoint_complete(*service)) {
            log_error("Endpoint must not be NULL.");
            return false;
        }
        sd_bus *connection = nullptr;
        if (sd_bus_open_system(&connection) < 0)
            return false;
        bus.reset(connection);
        return true;
    }

    // Logs the method's failure line and maps the error name.
    int fail(const char *method) const noexcept {
        log_error("Failed to %s at %s: [%s] %s", method, provider_name, error.name(),
                  error.message());
        return map_service_error(error.raw_name());
    }

    // A method whose arguments are plain values, in one step.
    template <typename... Arguments>
    int call(const endpoint *service, const char *method, const char *signature,
             Arguments... arguments) noexcept {
        sd_bus_message *answer = nullptr;
        int r = sd_bus_call_method(bus.get(), service->destination, service->object_path,
                                   service->interface, method, error.get(), &answer, signature,
                                   arguments...);
        reply.reset(answer);
        return r;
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

// The SubscribeSocket exchange on a connection of its own. On TARVIK_OK
// `session` holds the service's session and `scene` our duplicate of the
// passed descriptor, or nothing when the duplication failed: the caller then
// releases the session once this call's connection and the reply's
// descriptor are gone, since at the descriptor limit the release needs both.
int request_scene_socket(const endpoint *service, Descriptor &scene, int32_t &session,
                         int data_format, int channel, int bounding_box_enabled,
                         int polygon_enabled, int velocity_enabled, int raw_enabled) noexcept {
    BusCall call;
    if (!call.open(service))
        return TARVIK_ERROR;

    sd_bus_message *request = nullptr;
    int r =
        sd_bus_message_new_method_call(call.bus.get(), &request, service->destination,
                                       service->object_path, service->interface, "SubscribeSocket");
    call.request.reset(request);
    if (r >= 0)
        r = sd_bus_message_append(request, "ii", data_format, channel);
    if (r < 0) {
        log_error("Failed to create message: %s", strerror(-r));
        return TARVIK_ERROR;
    }
    const struct {
        const char *key;
        int enabled;
    } options[] = {
        {"BOUNDINGBOX_ENABLED", bounding_box_enabled},
        {"POLYGON_ENABLED", polygon_enabled},
        {"VELOCITY_ENABLED", velocity_enabled},
        {"RAW_ENABLED", raw_enabled},
    };
    // A failed append leaves the message unsealable, so sd_bus_call reports it.
    sd_bus_message_open_container(request, 'a', "{sb}");
    for (const auto &option : options) {
        sd_bus_message_open_container(request, 'e', "sb");
        sd_bus_message_append(request, "sb", option.key, option.enabled != 0);
        sd_bus_message_close_container(request);
    }
    sd_bus_message_close_container(request);

    sd_bus_message *answer = nullptr;
    r = sd_bus_call(call.bus.get(), request, 0, call.error.get(), &answer);
    call.reply.reset(answer);
    if (r < 0)
        return call.fail("SubscribeSocket");

    int passed_fd = -1;
    r = sd_bus_message_read(answer, "hi", &passed_fd, &session);
    if (r < 0) {
        log_error("Failed to parse response message: %s", strerror(-r));
        return TARVIK_ERROR;
    }
    // The passed descriptor belongs to the reply; ours must outlive it and
    // must not leak into the client's child processes.
    scene.reset(fcntl(passed_fd, F_DUPFD_CLOEXEC, 3));
    if (scene.get() < 0)
        log_error("Could not duplicate scene socket: %s", strerror(errno));
    return TARVIK_OK;
}

} // namespace

extern "C" {

int subscribe_socket(const endpoint *service, int *socket_fd, int *session_id, int data_format,
                     int channel, int bounding_box_enabled, int polygon_enabled,
                     int velocity_enabled, int raw_enabled) noexcept {
    if (!outputs_present(socket_fd, session_id))
        return TARVIK_ERROR;
    Descriptor scene;
    int32_t session = -1;
    const int r =
        request_scene_socket(service, scene, session, data_format, channel, bounding_box_enabled,
                             polygon_enabled, velocity_enabled, raw_enabled);
    if (r != TARVIK_OK)
        return r;
    if (scene.get() < 0) {
        unsubscribe_socket(service, session);
        return TARVIK_ERROR;
    }
    *socket_fd = scene.release();
    *session_id = session;
    return TARVIK_OK;
}

int unsubscribe_socket(const endpoint *service, int session_id) noexcept {
    BusCall call;
    if (!call.open(service))
        return TARVIK_ERROR;
    if (call.call(service, "UnsubscribeSocket", "i", session_id) >= 0)
        return TARVIK_OK;
    const char *name = call.error.raw_name();
    if (!name || strcmp(name, "org.freedesktop.systemd1.ShuttingDown") == 0 ||
        strcmp(name, "com.ostrel.Plenvora1.SessionNotFound") == 0)
        return TARVIK_OK;
    return call.fail("UnsubscribeSocket");
}

int get_supported_channels(const endpoint *service, int32_t **channels, int32_t *count) noexcept {
    if (!outputs_present(channels, count))
        return TARVIK_ERROR;
    BusCall call;
    if (!call.open(service))
        return TARVIK_ERROR;
    if (call.call(service, "GetSupportedChannels", nullptr) < 0)
        return call.fail("GetSupportedChannels");

    const void *elements = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(call.reply.get(), 'i', &elements, &size) < 0)
        return TARVIK_ERROR;
    auto *copy = static_cast<int32_t *>(malloc(size));
    if (!copy && size > 0)
        return TARVIK_ERROR;
    if (size > 0)
        memcpy(copy, elements, size);
    *channels = copy;
    *count = static_cast<int32_t>(size >> 2);
    return TARVIK_OK;
}

} // extern "C"

namespace {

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

} // namespace

extern "C" int get_object_classifications(const endpoint *service, char ***table, int32_t *count,
                                          int32_t channel) noexcept {
    if (!outputs_present(table, count))
        return TARVIK_ERROR;
    BusCall call;
    if (!call.open(service))
        return TARVIK_ERROR;
    if (call.call(service, "GetObjectClassifications", "i", channel) < 0)
        return call.fail("GetObjectClassifications");

    *count = 0;
    sd_bus_message *reply = call.reply.get();
    int r = sd_bus_message_enter_container(reply, 'a', "{is}");
    if (r <= 0) {
        log_error("Failed to enter container: %s", strerror(r < 0 ? -r : ENXIO));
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
        log_error("Failed to rewind message: %s", strerror(-r));
        return TARVIK_ERROR;
    }
    if (largest_id == 0) {
        log_error("Failed to get classifications");
        return r;
    }

    const int32_t entries = largest_id + 1;
    auto *names = static_cast<char **>(calloc(static_cast<size_t>(entries), sizeof(char *)));
    if (!names)
        return TARVIK_ERROR;
    *table = names;
    *count = entries;

    while ((r = read_classification(reply, id, name)) > 0) {
        if (id < 0 || id > max_classification_id)
            continue;
        free(names[id]);
        names[id] = strdup(name);
    }
    sd_bus_message_exit_container(reply);
    return r < 0 ? TARVIK_ERROR : TARVIK_OK;
}

// ---------------------------------------------------------------------------
// Scene stream reader
// ---------------------------------------------------------------------------

namespace {

// Waits on the socket and the wake-up descriptor together and receives
// exactly `count` bytes. Returns `count`; 0 when the count is not positive,
// the wake-up descriptor reports an event or the peer closed; -1 after
// logging a failed poll or recv. Every recv asks only for the missing bytes
// and never blocks, so the poll is the one place that waits.
ssize_t wait_and_receive(int socket_fd, int wakeup_fd, void *buffer, int count) noexcept {
    if (count <= 0)
        return 0;
    auto *bytes = static_cast<char *>(buffer);
    int received = 0;
    for (;;) {
        pollfd entries[2] = {{socket_fd, POLLIN, 0}, {wakeup_fd, POLLIN, 0}};
        int ready = poll(entries, 2, INT_MAX);
        if (ready == 0)
            continue;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log_error("poll: %s", strerror(errno));
            return -1;
        }
        if (entries[1].revents != 0)
            return 0;
        ssize_t n =
            recv(socket_fd, bytes + received, static_cast<size_t>(count - received), MSG_DONTWAIT);
        if (n < 0) {
            log_error("Receive failed: %s", strerror(errno));
            return -1;
        }
        if (n == 0)
            return 0;
        received += static_cast<int>(n);
        if (received == count)
            return count;
    }
}

uint32_t read_big_endian(const unsigned char *bytes) noexcept {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

// A 12-byte header whose first four bytes give the payload length; the
// message is the payload alone.
void *receive_header_framed(int socket_fd, int wakeup_fd, size_t &size) noexcept {
    unsigned char header[12] = {};
    ssize_t r = wait_and_receive(socket_fd, wakeup_fd, header, sizeof header);
    if (r == 0)
        return nullptr;
    if (r != sizeof header) {
        log_error("Could not read socket %s", strerror(errno));
        return nullptr;
    }
    const uint32_t length = read_big_endian(header);
    if (length == 0 || length > INT32_MAX) {
        log_error("Bad data length %u", length);
        return nullptr;
    }
    void *payload = malloc(length);
    if (!payload) {
        log_error("Could not allocate memory");
        return nullptr;
    }
    r = wait_and_receive(socket_fd, wakeup_fd, payload, static_cast<int>(length));
    if (r == static_cast<ssize_t>(length)) {
        size = length;
        return payload;
    }
    if (r < 0)
        log_error("Could not read socket for data %s", strerror(errno));
    free(payload);
    return nullptr;
}

// A frame whose first four bytes give its whole length, these four included;
// the message is the whole frame. The length is read once, not peeked: a
// peek on a stream socket walks the whole queue behind it and restarts at
// the front when the prefix arrives in pieces.
void *receive_prefix_framed(int socket_fd, int wakeup_fd, size_t &size) noexcept {
    unsigned char prefix[4];
    ssize_t r = wait_and_receive(socket_fd, wakeup_fd, prefix, sizeof prefix);
    if (r == 0)
        return nullptr;
    if (r != sizeof prefix) {
        log_error("Could not peek socket %s", strerror(errno));
        return nullptr;
    }
    const uint32_t length = read_big_endian(prefix);
    if (length < sizeof prefix || length > INT32_MAX) {
        log_error("Bad data length %u", length);
        return nullptr;
    }
    auto *frame = static_cast<unsigned char *>(malloc(length));
    if (!frame) {
        log_error("Could not allocate memory");
        return nullptr;
    }
    memcpy(frame, prefix, sizeof prefix);
    const int rest = static_cast<int>(length - sizeof prefix);
    r = rest == 0 ? 0 : wait_and_receive(socket_fd, wakeup_fd, frame + sizeof prefix, rest);
    if (r == rest) {
        size = length;
        return frame;
    }
    if (r < 0)
        log_error("Could not read socket %s", strerror(errno));
    free(frame);
    return nullptr;
}

// One message and its size; nullptr as scene_socket_receive() documents.
void *receive_message(int socket_fd, int wakeup_fd, int data_format, size_t &size) noexcept {
    if (socket_fd < 0)
        return nullptr;
    return data_format > 2 ? receive_prefix_framed(socket_fd, wakeup_fd, size)
                           : receive_header_framed(socket_fd, wakeup_fd, size);
}

} // namespace

extern "C" void *scene_socket_receive(int socket_fd, int wakeup_fd, int data_format) noexcept {
    size_t size = 0;
    return receive_message(socket_fd, wakeup_fd, data_format, size);
}

// ---------------------------------------------------------------------------
// Receiver thread
// ---------------------------------------------------------------------------

namespace {

timespec monotonic_now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool before(const timespec &a, const timespec &b) noexcept {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void pause_one_second() noexcept {
    timespec remaining{1, 0};
    while (nanosleep(&remaining, &remaining) < 0 && errno == EINTR) {
    }
}

using std::chrono::milliseconds;

milliseconds since(const timespec &start) noexcept {
    const timespec now = monotonic_now();
    return milliseconds{(now.tv_sec - start.tv_sec) * 1000 +
                        (now.tv_nsec - start.tv_nsec) / 1000000};
}

// A pause of the receiver between attempts, cut short by the wake-up
// descriptor so that tarvik_unsubscribe need not wait it out. The receiver
// blocks signals, so no EINTR shortens it.
void pause_unless_woken(int wakeup_fd, milliseconds pause) noexcept {
    pollfd wakeup{wakeup_fd, POLLIN, 0};
    poll(&wakeup, 1, static_cast<int>(pause.count()));
}

// The pause after a failed attempt or a stream that ended soon after it
// began: retrying at once would hold a core, load the bus daemon and fill the
// log while the service refuses, is gone or drops every stream. It starts
// short, so that a stream lost once comes back almost at once.
class RetryPacing {
  public:
    static constexpr milliseconds first{50};
    static constexpr milliseconds longest{1000};
    // A stream that lasted this long counts as established.
    static constexpr milliseconds established{1000};

    milliseconds next() noexcept {
        pause_ = pause_.count() == 0 ? first : std::min(pause_ * 2, longest);
        return pause_;
    }
    void reset() noexcept { pause_ = milliseconds{0}; }

  private:
    milliseconds pause_{0};
};

constexpr milliseconds unavailable_pause{1000};

int connect_handle(tarvik_t *tarvik, int &socket_fd) noexcept {
    const int r =
        subscribe_socket(&tarvik->endpoint, &socket_fd, &tarvik->session_id, tarvik->data_format,
                         tarvik->channel, tarvik->bounding_box_enabled, tarvik->polygon_enabled,
                         tarvik->velocity_enabled, tarvik->raw_enabled);
    if (r == TARVIK_OK)
        tarvik->session_held = true;
    return r;
}

// Closes the scene socket and releases its session, whatever state the
// stream ended in; a stream cut off inside a frame cannot be taken up again.
void release_stream(tarvik_t *tarvik) noexcept {
    if (tarvik->scene_socket >= 0) {
        close(tarvik->scene_socket);
        tarvik->scene_socket = -1;
    }
    if (tarvik->session_held) {
        unsubscribe_socket(&tarvik->endpoint, tarvik->session_id);
        tarvik->session_held = false;
        tarvik->session_id = -1;
    }
}

// One connection: on_connect, deliveries until the stream ends or the stop
// is noticed after a delivery, then the socket and session are released.
// Returns how long the stream lasted from its on_connect.
milliseconds serve_stream(tarvik_t *tarvik) noexcept {
    const timespec connected = monotonic_now();
    if (tarvik->on_connect)
        tarvik->on_connect(tarvik->user_data);
    for (;;) {
        size_t size = 0;
        void *message =
            receive_message(tarvik->scene_socket, tarvik->wakeup_fd, tarvik->data_format, size);
        if (!message) {
            release_stream(tarvik);
            if (tarvik->on_disconnect)
                tarvik->on_disconnect(tarvik->user_data);
            return since(connected);
        }
        {
            std::lock_guard guard(tarvik->lock);
            if (!tarvik->running)
                free(message);
            else if (tarvik->on_sized_message_arrived)
                tarvik->on_sized_message_arrived(message, size, tarvik->user_data);
            else if (tarvik->on_message_arrived)
                tarvik->on_message_arrived(message, tarvik->user_data);
            else
                free(message);
        }
        if (!is_running(tarvik)) {
            release_stream(tarvik);
            return since(connected);
        }
    }
}

void *receiver_loop(void *argument) noexcept {
    auto *tarvik = static_cast<tarvik_t *>(argument);
    receiver_of = tarvik;
    pthread_setname_np(pthread_self(), "tarvik-rx");
    RetryPacing pacing;
    bool first_check = true;
    while (is_running(tarvik)) {
        first_check = false;
        if (tarvik->scene_socket < 0) {
            int socket_fd = -1;
            const int r = connect_handle(tarvik, socket_fd);
            if (r < 0) {
                if (!tarvik->reconnect)
                    set_running(tarvik, false);
                else
                    pause_unless_woken(tarvik->wakeup_fd,
                                       r == TARVIK_UNAVAILABLE ? unavailable_pause : pacing.next());
                continue;
            }
            if (socket_fd < 0)
                log_error("Scene socket is invalid");
            tarvik->scene_socket = socket_fd;
        }
        const milliseconds lasted = serve_stream(tarvik);
        if (!tarvik->reconnect)
            set_running(tarvik, false);
        else if (lasted >= RetryPacing::established)
            pacing.reset();
        else
            pause_unless_woken(tarvik->wakeup_fd, pacing.next());
    }
    // Stopped before the first pass: the connection that tarvik_subscribe
    // made is still ours to release.
    if (first_check)
        release_stream(tarvik);
    return nullptr;
}

// Undoes what tarvik_subscribe obtained when a later step fails.
void abandon_subscription(tarvik_t *tarvik) noexcept {
    release_stream(tarvik);
    if (tarvik->wakeup_fd >= 0)
        close(tarvik->wakeup_fd);
    tarvik->wakeup_fd = -1;
}

// Joins the receiver thread and closes the wake-up descriptor; the handle is
// idle afterwards. Returns the join's error number.
int end_receiver(tarvik_t *tarvik) noexcept {
    int join_error = 0;
    if (tarvik->thread != 0)
        join_error = pthread_join(tarvik->thread, nullptr);
    tarvik->thread = 0;
    if (tarvik->wakeup_fd >= 0)
        close(tarvik->wakeup_fd);
    tarvik->wakeup_fd = -1;
    return join_error;
}

// Clears `running`, wakes the receiver wherever it waits and joins it.
int stop_receiver(tarvik_t *tarvik) noexcept {
    set_running(tarvik, false);
    const uint64_t wake = 1;
    if (write(tarvik->wakeup_fd, &wake, sizeof wake) < 0) {
        log_error("eventfd write: %s", strerror(errno));
        return -1;
    }
    const int join_error = end_receiver(tarvik);
    if (join_error != 0) {
        log_error("Error joining subscriber thread %s", strerror(join_error));
        return -1;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------

extern "C" {

tarvik_t *tarvik_create(int32_t channel, int32_t data_format, void *user_data) noexcept {
    auto *tarvik = new (std::nothrow) tarvik_t{};
    const char *use_quastel = getenv("RADAR_USE_QUASTEL");
    if (tarvik) {
        tarvik->endpoint = (!use_quastel || strcmp(use_quastel, "0") == 0) ? plenvora_endpoint()
                                                                           : quastel_endpoint();
        if (!endpoint_complete(tarvik->endpoint)) {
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
    set_running(tarvik, false);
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
    delete tarvik;
    return 0;
}

} // extern "C"

namespace {

template <typename Store>
int set_field(tarvik_t *tarvik, Store store) noexcept {
    if (!tarvik) {
        log_error("Tarvik must not be NULL.");
        return -1;
    }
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

int tarvik_set_image_transformation_enabled(tarvik_t *tarvik, bool enabled) noexcept {
    if (!tarvik) {
        log_error("Tarvik must not be NULL.");
        return -1;
    }
    // The receiver reads the endpoint's strings without a lock.
    if (called_from_callback(tarvik) || tarvik->thread != 0) {
        log_error("Tarvik is subscribed: the service cannot be switched.");
        return -1;
    }
    endpoint service = enabled ? quastel_endpoint() : plenvora_endpoint();
    if (!endpoint_complete(service)) {
        free_endpoint(service);
        log_error("Could not switch the service: out of memory.");
        return -1;
    }
    free_endpoint(tarvik->endpoint);
    tarvik->endpoint = service;
    return 0;
}

} // extern "C"

namespace {

int select_channel(tarvik_t *tarvik) noexcept;

} // namespace

extern "C" {

int tarvik_subscribe(tarvik_t *tarvik) noexcept {
    if (!tarvik) {
        log_error("Tarvik must not be NULL.");
        return -1;
    }
    // A callback asking is the receiver itself: `thread` may not even be
    // stored yet, so its own thread-local mark is what tells.
    if (called_from_callback(tarvik) || tarvik->thread != 0) {
        log_error("Tarvik is already subscribed.");
        return -1;
    }
    if (!tarvik->on_message_arrived && !tarvik->on_sized_message_arrived) {
        log_error("Message arrived callback must not be NULL.");
        return -1;
    }
    if (tarvik->channel < 0 && select_channel(tarvik) == -1)
        return -1;

    // The service may still be starting (as at boot, when the wall clock can
    // also step), so the window is measured on the monotonic clock.
    timespec deadline = monotonic_now();
    deadline.tv_sec += 180;
    int socket_fd = -1;
    for (;;) {
        const int r = connect_handle(tarvik, socket_fd);
        if (r == TARVIK_OK)
            break;
        if (r == TARVIK_UNAVAILABLE) {
            if (tarvik->reconnect) {
                socket_fd = -1;
                break;
            }
            pause_one_second();
            if (before(monotonic_now(), deadline))
                continue;
        }
        log_error("Error connecting to scene socket: %d", r);
        return r;
    }

    tarvik->scene_socket = socket_fd;
    tarvik->wakeup_fd = eventfd(0, EFD_CLOEXEC);
    if (tarvik->wakeup_fd < 0) {
        log_error("eventfd failed: %s", strerror(errno));
        abandon_subscription(tarvik);
        return -1;
    }

    set_running(tarvik, true);
    pthread_t thread;
    int start_error;
    {
        // The receiver inherits the mask: the client's signals go to the
        // client's own threads.
        SignalBlock inherited;
        start_error = pthread_create(&thread, nullptr, receiver_loop, tarvik);
    }
    if (start_error != 0) {
        set_running(tarvik, false);
        log_error("Error creating subscriber thread");
        abandon_subscription(tarvik);
        return -1;
    }
    tarvik->thread = thread;
    return 0;
}

int tarvik_unsubscribe(tarvik_t *tarvik) noexcept {
    if (!tarvik) {
        log_error("Tarvik must not be NULL.");
        return -1;
    }
    if (called_from_callback(tarvik)) {
        log_error("Tarvik cannot be unsubscribed from its own callback.");
        return -1;
    }
    if (tarvik->unsubscribing.exchange(true)) {
        log_error("Tarvik is already being unsubscribed by another thread.");
        return -1;
    }
    const int r = stop_receiver(tarvik);
    tarvik->unsubscribing = false;
    return r;
}

int tarvik_get_supported_channels(tarvik_t *tarvik, const int32_t **channels) noexcept {
    if (!tarvik) {
        log_error("Tarvik must not be NULL.");
        return -1;
    }
    if (tarvik->channel_count <= 0) {
        int32_t *fresh = nullptr;
        int32_t count = 0;
        const int r = get_supported_channels(&tarvik->endpoint, &fresh, &count);
        if (r < 0) {
            log_error("Error getting supported channels: %d", r);
            return -1;
        }
        free(tarvik->channels);
        tarvik->channels = fresh;
        tarvik->channel_count = count;
    }
    if (channels)
        *channels = tarvik->channels;
    return tarvik->channel_count;
}

int tarvik_get_object_classifications(tarvik_t *tarvik, const char *const **table) noexcept {
    if (!tarvik) {
        log_error("Tarvik must not be NULL.");
        return 0;
    }
    if (tarvik->classification_count <= 0) {
        if (tarvik->channel < 0 && select_channel(tarvik) == -1)
            return -1;
        const int r = get_object_classifications(&tarvik->endpoint, &tarvik->classifications,
                                                 &tarvik->classification_count, tarvik->channel);
        if (r < 0) {
            log_error("Error getting object classifications: %d", r);
            return 0;
        }
    }
    if (table)
        *table = tarvik->classifications;
    return tarvik->classification_count;
}

const char *tarvik_get_object_classification(tarvik_t *tarvik, uint32_t id) noexcept {
    if (!tarvik) {
        log_error("Tarvik must not be NULL.");
        return nullptr;
    }
    if (!tarvik->classifications || tarvik->classification_count <= 0 ||
        id >= static_cast<uint32_t>(tarvik->classification_count))
        return nullptr;
    return tarvik->classifications[id];
}

} // extern "C"

namespace {

// Only a service with a single channel lets the library choose: picking one
// of several could stream the wrong radar.
int select_channel(tarvik_t *tarvik) noexcept {
    const int32_t *channels = nullptr;
    const int count = tarvik_get_supported_channels(tarvik, &channels);
    if (count < 0) {
        log_error("Can't get supported channel");
        return -1;
    }
    if (count != 1) {
        log_error("Cannot choose a channel: the service lists %d channels; name one at creation.",
                  count);
        return -1;
    }
    tarvik->channel = channels[0];
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Version
// ---------------------------------------------------------------------------

#define TARVIK_STRINGIFY(value) #value
#define TARVIK_VERSION_STRING(major, minor, patch)                                                 \
    TARVIK_STRINGIFY(major) "." TARVIK_STRINGIFY(minor) "." TARVIK_STRINGIFY(patch)

extern "C" const char *tarvik_version(void) noexcept {
    return TARVIK_VERSION_STRING(TARVIK_VERSION_MAJOR, TARVIK_VERSION_MINOR, TARVIK_VERSION_PATCH);
}
