// libtarvik's C++ API: a thin, header-only layer over the C ABI of
// tarvik.h, which stays the contract. C++20.
//
//   tarvik::Client client(1);              // channel 1, data format 3
//   client.set_reconnect(true);
//   client.on_message([](tarvik::Message m) { use(m.bytes()); });
//   client.subscribe();                    // throws tarvik::Error
//
// or, in pull mode, on a thread of the client's own:
//
//   client.set_queue(256, tarvik::Overflow::block);
//   client.subscribe();
//   while (auto m = client.receive(std::chrono::seconds(1)))
//       use(m->bytes());
//
// Ownership: a Client owns its handle (move-only; the destructor stops the
// subscription and deletes the handle); a Message owns its buffer and frees
// it once. Errors: every call that the C API lets fail throws tarvik::Error,
// with the result code, its meaning and the library's reason
// (tarvik_get_last_error()). Callbacks run on the receiver thread as in
// tarvik.h; an exception thrown by one is caught before it reaches the
// library, counted (callback_exceptions()) and logged with syslog at LOG_ERR
// as "Callback threw: WHAT".
#ifndef TARVIK_HPP
#define TARVIK_HPP

#include <tarvik.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <syslog.h>

namespace tarvik {

// What a result code means, in the words of tarvik.h.
constexpr std::string_view meaning(int code) noexcept {
    switch (code) {
    case TARVIK_OK:
        return "success";
    case TARVIK_INVALID_SESSION:
        return "invalid session";
    case TARVIK_UNAVAILABLE:
        return "service not available";
    case TARVIK_INVALID_DATA_FORMAT:
        return "invalid data format";
    case TARVIK_INVALID_CHANNEL:
        return "invalid channel";
    case TARVIK_UNAUTHORIZED:
        return "not authorized";
    case TARVIK_INVALID_CONFIGURATION:
        return "invalid configuration";
    default:
        return "general failure";
    }
}

// A failed call: its result code, the code's meaning and the library's
// reason. what() reads "MEANING (CODE): REASON".
class Error : public std::runtime_error {
  public:
    Error(int code, std::string reason)
        : std::runtime_error(describe(code, reason)), code_(code), reason_(std::move(reason)) {}

    int code() const noexcept { return code_; }
    std::string_view meaning() const noexcept { return tarvik::meaning(code_); }
    const std::string &reason() const noexcept { return reason_; }

  private:
    static std::string describe(int code, const std::string &reason) {
        std::string text(tarvik::meaning(code));
        text += " (" + std::to_string(code) + ")";
        if (!reason.empty())
            text += ": " + reason;
        return text;
    }

    int code_;
    std::string reason_;
};

// One scene message; owns its malloc() buffer and frees it once.
class Message {
  public:
    Message() noexcept = default;
    // Takes ownership of `data`.
    Message(void *data, std::size_t size) noexcept : data_(data), size_(size) {}
    Message(Message &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Message &operator=(Message &&other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    ~Message() { std::free(data_); }

    std::span<const std::byte> bytes() const noexcept {
        return {static_cast<const std::byte *>(data_), size_};
    }
    const void *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }
    // Hands the buffer over; the caller frees it with free().
    void *release() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

  private:
    void *data_ = nullptr;
    std::size_t size_ = 0;
};

enum class Overflow { block = TARVIK_QUEUE_BLOCK, drop_oldest = TARVIK_QUEUE_DROP_OLDEST };

struct Class {
    uint32_t id;
    std::string name;
    bool operator==(const Class &) const = default;
};

using Statistics = tarvik_statistics;

inline std::string_view library_version() noexcept {
    return tarvik_version();
}

// The bus name of the provider service (false) or of the
// image-transformation service (true), as the library addresses them.
inline std::string bus_name(bool transformation) {
    endpoint names = transformation ? quastel_endpoint() : plenvora_endpoint();
    std::string name = names.destination ? names.destination : "";
    std::free(names.destination);
    std::free(names.object_path);
    std::free(names.interface);
    if (name.empty())
        throw std::bad_alloc();
    return name;
}

// Whether a handle created now addresses the image-transformation service:
// RADAR_USE_QUASTEL is set to anything but "0", the empty string included.
inline bool transformation_by_environment() noexcept {
    const char *variable = std::getenv("RADAR_USE_QUASTEL");
    return variable && std::string_view(variable) != "0";
}

// The service that a handle created now addresses, with the
// image-transformation service asked for (true) or left to the environment.
inline std::string service_name(bool transformation = false) {
    return bus_name(transformation || transformation_by_environment());
}

// The channel to stream when none is named: the service's only one. Picking
// one of several could stream the wrong radar, so a list of any other length
// throws Error, whose reason names the service and what it lists:
// "com.ostrel.Plenvora1 lists 2 channels (1, 2)".
inline int32_t only_channel(const std::vector<int32_t> &listed, std::string_view service) {
    if (listed.size() == 1)
        return listed.front();
    std::string reason(service);
    reason += " lists " + std::to_string(listed.size()) + " channels";
    for (std::size_t i = 0; i < listed.size(); ++i)
        reason += (i == 0 ? " (" : ", ") + std::to_string(listed[i]);
    if (!listed.empty())
        reason += ")";
    throw Error(TARVIK_ERROR, reason);
}

class Client {
  public:
    // A negative channel lets the library choose the service's only one.
    static constexpr int32_t any_channel = -1;

    explicit Client(int32_t channel = any_channel, int32_t data_format = 3)
        : state_(std::make_unique<State>()) {
        state_->channel = channel;
        state_->service = tarvik::service_name();
        state_->handle = tarvik_create(channel, data_format, state_.get());
        if (!state_->handle)
            throw Error(TARVIK_ERROR, "the handle could not be created");
    }
    Client(Client &&) noexcept = default;
    Client &operator=(Client &&other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() { close(); }

    tarvik_t *native() const noexcept { return state_ ? state_->handle : nullptr; }

    // Settings; see tarvik.h for when each may be called.
    Client &set_reconnect(bool reconnect) noexcept {
        tarvik_set_reconnect(native(), reconnect);
        return *this;
    }
    Client &enable_bounding_box() noexcept {
        tarvik_set_bounding_box_enabled(native());
        return *this;
    }
    Client &enable_polygon() noexcept {
        tarvik_set_polygon_enabled(native());
        return *this;
    }
    Client &enable_velocity() noexcept {
        tarvik_set_velocity_enabled(native());
        return *this;
    }
    Client &enable_raw() noexcept {
        tarvik_set_raw_enabled(native());
        return *this;
    }
    Client &set_first_connection_timeout(std::chrono::milliseconds timeout) noexcept {
        tarvik_set_first_connection_timeout(native(), clamp(timeout.count()));
        return *this;
    }
    // The image-transformation service (true) or the provider (false).
    Client &use_image_transformation(bool enabled) {
        std::string service = bus_name(enabled);
        check(tarvik_set_image_transformation_enabled(native(), enabled));
        state_->service = std::move(service);
        return *this;
    }

    // The bus name of the service that the handle addresses; empty for a
    // Client moved from.
    const std::string &service_name() const noexcept {
        static const std::string none;
        return state_ ? state_->service : none;
    }

    // The channel the handle was made for, or the service's only one when
    // none was named (see only_channel()). Throws Error when the service
    // cannot be asked or lists no single channel.
    int32_t choose_channel() {
        if (state_ && state_->channel >= 0)
            return state_->channel;
        return only_channel(channels(), service_name());
    }
    Client &set_queue(std::size_t capacity, Overflow overflow) {
        check(tarvik_set_queue(native(), capacity, int(overflow)));
        return *this;
    }

    // Callbacks, run on the receiver thread. A message callback is not
    // needed in pull mode.
    Client &on_message(std::function<void(Message)> callback) noexcept {
        state_->on_message = std::move(callback);
        tarvik_set_on_sized_message_arrived_callback(native(), state_->on_message ? &State::message
                                                                                  : nullptr);
        return *this;
    }
    Client &on_connect(std::function<void()> callback) noexcept {
        state_->on_connect = std::move(callback);
        tarvik_set_on_connect_callback(native(), state_->on_connect ? &State::connect : nullptr);
        return *this;
    }
    Client &on_loss(std::function<void()> callback) noexcept {
        state_->on_loss = std::move(callback);
        tarvik_set_on_disconnect_callback(native(), state_->on_loss ? &State::loss : nullptr);
        return *this;
    }
    Client &on_failure(std::function<void(int code, std::string_view reason)> callback) noexcept {
        state_->on_failure = std::move(callback);
        tarvik_set_on_failure_callback(native(), state_->on_failure ? &State::failure : nullptr);
        return *this;
    }

    // The service's channels, asked once and kept.
    std::vector<int32_t> channels() {
        const int32_t *list = nullptr;
        const int count = tarvik_get_supported_channels(native(), &list);
        if (count < 0)
            throw error(TARVIK_ERROR);
        return std::vector<int32_t>(list, list + count);
    }

    // The classification table of the handle's channel, the named ids only,
    // in id order; empty when the service names no id above 0.
    std::vector<Class> classes() {
        // A failed query leaves the pointer as it was; a table without named
        // ids sets it to NULL.
        static const char *const unanswered[1] = {nullptr};
        const char *const *table = unanswered;
        const int count = tarvik_get_object_classifications(native(), &table);
        if (count < 0 || table == unanswered)
            throw error(TARVIK_ERROR);
        std::vector<Class> named;
        for (int id = 0; id < count && table; ++id)
            if (table[id])
                named.push_back({uint32_t(id), table[id]});
        return named;
    }

    void subscribe() {
        check(tarvik_subscribe(native()));
        state_->subscribed = true;
    }
    // Stops the subscription, if one is held; also after it ended by itself.
    void unsubscribe() {
        if (!state_ || !state_->subscribed)
            return;
        state_->subscribed = false;
        check(tarvik_unsubscribe(native()));
    }
    bool subscribed() const noexcept { return state_ && state_->subscribed; }

    // Pull mode: the oldest message, or nothing when `timeout` passed
    // (negative: no timeout). Throws Error once the subscription has ended.
    std::optional<Message> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds{
                                       -1}) {
        void *data = nullptr;
        std::size_t size = 0;
        const int r = tarvik_receive(native(), clamp(timeout.count()), &data, &size);
        if (r < 0)
            throw ended();
        if (r == 0)
            return std::nullopt;
        return Message(data, size);
    }

    // Appends up to `max` waiting messages to `out`; returns how many (0
    // when `timeout` passed). Throws Error once the subscription has ended.
    std::size_t receive_batch(std::vector<Message> &out, std::size_t max,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds{-1}) {
        constexpr std::size_t chunk = 64;
        void *data[chunk];
        std::size_t sizes[chunk];
        const int wanted = int(max < chunk ? max : chunk);
        const int r = tarvik_receive_batch(native(), clamp(timeout.count()), data, sizes, wanted);
        if (r < 0)
            throw ended();
        for (int i = 0; i < r; ++i)
            out.emplace_back(data[i], sizes[i]);
        return std::size_t(r);
    }

    // Readable while messages wait, for the client's event loop.
    int event_fd() const {
        const int fd = tarvik_get_event_fd(native());
        if (fd < 0)
            throw Error(TARVIK_ERROR, "no queue is set");
        return fd;
    }

    // Async-signal-safe; see tarvik_interrupt().
    void interrupt() const noexcept { tarvik_interrupt(native()); }

    Statistics statistics() const noexcept {
        Statistics now{};
        now.size = sizeof now;
        tarvik_get_statistics(native(), &now);
        return now;
    }

    std::string last_error() const {
        char buffer[512];
        const int length = tarvik_get_last_error(native(), buffer, sizeof buffer);
        if (length < int(sizeof buffer))
            return std::string(buffer, length > 0 ? std::size_t(length) : 0);
        std::string whole(std::size_t(length) + 1, '\0');
        tarvik_get_last_error(native(), whole.data(), whole.size());
        whole.resize(std::size_t(length));
        return whole;
    }

    // Exceptions thrown by this client's callbacks, caught at the boundary.
    uint64_t callback_exceptions() const noexcept {
        return state_ ? state_->exceptions.load(std::memory_order_relaxed) : 0;
    }

  private:
    // Kept at one address for the handle's user_data, whatever moves the
    // Client.
    struct State {
        tarvik_t *handle = nullptr;
        int32_t channel = any_channel;
        std::string service;
        bool subscribed = false;
        std::function<void(Message)> on_message;
        std::function<void()> on_connect;
        std::function<void()> on_loss;
        std::function<void(int, std::string_view)> on_failure;
        std::atomic<uint64_t> exceptions = 0;

        template <typename Call>
        static void guarded(void *user_data, Call call) noexcept {
            auto *state = static_cast<State *>(user_data);
            try {
                call(*state);
            } catch (const std::exception &thrown) {
                state->caught(thrown.what());
            } catch (...) {
                state->caught("an exception that is not a std::exception");
            }
        }
        void caught(const char *what) noexcept {
            exceptions.fetch_add(1, std::memory_order_relaxed);
            syslog(LOG_ERR, "Callback threw: %s", what);
        }

        static void message(void *data, std::size_t size, void *user_data) noexcept {
            Message owned(data, size);
            guarded(user_data, [&](State &state) { state.on_message(std::move(owned)); });
        }
        static void connect(void *user_data) noexcept {
            guarded(user_data, [](State &state) { state.on_connect(); });
        }
        static void loss(void *user_data) noexcept {
            guarded(user_data, [](State &state) { state.on_loss(); });
        }
        static void failure(int code, const char *reason, void *user_data) noexcept {
            guarded(user_data, [&](State &state) { state.on_failure(code, reason); });
        }
    };

    static int clamp(long long milliseconds) noexcept {
        if (milliseconds < 0)
            return -1;
        return milliseconds > 0x7fffffff ? 0x7fffffff : int(milliseconds);
    }

    Error error(int code) const { return Error(code, last_error()); }
    Error ended() const { return Error(TARVIK_ERROR, last_error()); }
    void check(int result) const {
        if (result < 0)
            throw error(result);
    }

    void close() noexcept {
        if (!state_ || !state_->handle)
            return;
        if (state_->subscribed)
            tarvik_unsubscribe(state_->handle);
        tarvik_delete(state_->handle);
        state_->handle = nullptr;
    }

    std::unique_ptr<State> state_;
};

} // namespace tarvik

#endif
