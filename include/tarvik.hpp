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
// or every event of the subscription through the queue, for an event loop
// that watches event_fd() and needs no callback:
//
//   while (auto event = client.receive_event(std::chrono::seconds(0)))
//       switch (event->kind()) { case tarvik::EventKind::message: ... }
//
// Ownership: a Client owns its handle (move-only; the destructor stops the
// subscription and deletes the handle); a Message owns its buffer and frees
// it once, and an Event owns its message. A Client that was moved from owns
// nothing: every member then throws Error ("the tarvik::Client was moved
// from"), so that a use after a move is told, not a crash. Errors: every
// call that the C API lets fail throws tarvik::Error, with the result code,
// its meaning and the library's reason (tarvik_get_last_error()): the rules
// and their words are the library's, this layer forwards them. Callbacks run
// on the receiver thread as in tarvik.h; an exception thrown by one is caught
// before it reaches the library, counted (callback_exceptions()) and logged
// with syslog at LOG_ERR as "Callback threw: WHAT".
#ifndef TARVIK_HPP
#define TARVIK_HPP

// Before any standard header: a C++17 compiler would first stumble over
// <span> with a message that does not say why.
#if !defined(__cplusplus) || __cplusplus < 202002L
#error "tarvik.hpp needs C++20 (std::span, defaulted ==): -std=c++20; else use tarvik.h"
#endif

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

// What a pull-mode event tells; see TARVIK_EVENT_* in tarvik.h.
enum class EventKind {
    message = TARVIK_EVENT_MESSAGE,
    connected = TARVIK_EVENT_CONNECTED,
    lost = TARVIK_EVENT_LOST,
    failed = TARVIK_EVENT_FAILED,
    stopped = TARVIK_EVENT_STOPPED,
};

// One event of a subscription, as Client::receive_event() takes it from the
// queue: a message (owned by the event), a connect, a loss, a failed
// attempt, or the stop that ends the subscription. The reason is copied, so
// an Event outlives the next call on its handle.
class Event {
  public:
    // Takes ownership of the message that `event` carries.
    explicit Event(const tarvik_event &event)
        : kind_(EventKind(event.kind)), code_(event.code),
          message_(event.message, event.message_size), reason_(event.reason ? event.reason : ""),
          monotonic_ns_(event.monotonic_ns), realtime_ns_(event.realtime_ns) {}

    EventKind kind() const noexcept { return kind_; }
    // EventKind::message: the message; an empty one for the other kinds.
    Message &message() noexcept { return message_; }
    const Message &message() const noexcept { return message_; }
    // EventKind::lost and failed: the result code and the library's reason;
    // stopped: 0 and empty for the client's own stop, else those of the
    // loss or failure after which the library gave up; else 0 and empty.
    int code() const noexcept { return code_; }
    const std::string &reason() const noexcept { return reason_; }
    // CLOCK_MONOTONIC and CLOCK_REALTIME of the moment the library read the
    // message or saw the event.
    int64_t monotonic_ns() const noexcept { return monotonic_ns_; }
    int64_t realtime_ns() const noexcept { return realtime_ns_; }

  private:
    EventKind kind_;
    int code_;
    Message message_;
    std::string reason_;
    int64_t monotonic_ns_;
    int64_t realtime_ns_;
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

// The reason of the calling thread's last failed call on `handle`, whole
// however long; empty when none failed (see tarvik_get_last_error()), and for
// a NULL handle, which the library refuses.
inline std::string last_error(tarvik_t *handle) {
    char buffer[512];
    const int length = tarvik_get_last_error(handle, buffer, sizeof buffer);
    if (length <= 0)
        return {};
    if (length < int(sizeof buffer))
        return std::string(buffer, std::size_t(length));
    std::string whole(std::size_t(length) + 1, '\0');
    tarvik_get_last_error(handle, whole.data(), whole.size());
    whole.resize(std::size_t(length));
    return whole;
}

class Client {
  public:
    // A negative channel lets the library choose the service's only one.
    static constexpr int32_t any_channel = -1;

    explicit Client(int32_t channel = any_channel, int32_t data_format = 3)
        : state_(std::make_unique<State>()) {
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

    // The handle, for the calls of tarvik.h; it goes with the Client.
    tarvik_t *native() const { return handle(); }

    // Settings; see tarvik.h for when each may be called.
    Client &set_reconnect(bool reconnect) {
        tarvik_set_reconnect(handle(), reconnect);
        return *this;
    }
    Client &enable_bounding_box() {
        tarvik_set_bounding_box_enabled(handle());
        return *this;
    }
    Client &enable_polygon() {
        tarvik_set_polygon_enabled(handle());
        return *this;
    }
    Client &enable_velocity() {
        tarvik_set_velocity_enabled(handle());
        return *this;
    }
    Client &enable_raw() {
        tarvik_set_raw_enabled(handle());
        return *this;
    }
    Client &set_first_connection_timeout(std::chrono::milliseconds timeout) {
        tarvik_set_first_connection_timeout(handle(), clamp(timeout.count()));
        return *this;
    }
    // The bound of the release of a session when a subscription ends (the
    // bus call's 25 s by default); see tarvik_set_release_timeout().
    Client &set_release_timeout(std::chrono::milliseconds timeout) {
        check(tarvik_set_release_timeout(handle(), clamp(timeout.count())));
        return *this;
    }
    // The image-transformation service (true) or the provider (false).
    Client &use_image_transformation(bool enabled) {
        check(tarvik_set_image_transformation_enabled(handle(), enabled));
        return *this;
    }

    // The bus name of the service that the handle addresses.
    std::string service_name() const {
        const char *name = tarvik_get_service_name(handle());
        if (!name)
            throw error(TARVIK_ERROR);
        return name;
    }

    Client &set_queue(std::size_t capacity, Overflow overflow) {
        check(tarvik_set_queue(handle(), capacity, int(overflow)));
        return *this;
    }

    // Callbacks, run on the receiver thread. A message callback is not
    // needed in pull mode. Each setter may be called from inside any of the
    // client's callbacks, its own included: a callable that is running when
    // it is replaced is freed once it returns.
    Client &on_message(std::function<void(Message)> callback) {
        State &state = this->state();
        state.on_message = State::slot(std::move(callback));
        tarvik_set_on_sized_message_arrived_callback(state.handle,
                                                     state.on_message ? &State::message : nullptr);
        return *this;
    }
    Client &on_connect(std::function<void()> callback) {
        State &state = this->state();
        state.on_connect = State::slot(std::move(callback));
        tarvik_set_on_connect_callback(state.handle, state.on_connect ? &State::connect : nullptr);
        return *this;
    }
    // A stream that ended other than by the client's own stop (unsubscribe(),
    // cancel(), tarvik_cancel() on native(), the destructor), which the
    // library tells apart in the statistics (`stops`).
    Client &on_loss(std::function<void()> callback) {
        State &state = this->state();
        state.on_loss = State::slot(std::move(callback));
        tarvik_set_on_disconnect_callback(state.handle, state.on_loss ? &State::loss : nullptr);
        return *this;
    }
    Client &on_failure(std::function<void(int code, std::string_view reason)> callback) {
        State &state = this->state();
        state.on_failure = State::slot(std::move(callback));
        tarvik_set_on_failure_callback(state.handle, state.on_failure ? &State::failure : nullptr);
        return *this;
    }

    // The service's channels, asked once and kept.
    std::vector<int32_t> channels() {
        const int32_t *list = nullptr;
        int count = 0;
        check(tarvik_query_supported_channels(handle(), &list, &count));
        return std::vector<int32_t>(list, list + count);
    }

    // The classification table of the handle's channel (the library chooses
    // the service's only one when the handle has none), the named ids only,
    // in id order; empty when the service names no id above 0.
    std::vector<Class> classes() {
        const char *const *table = nullptr;
        int count = 0;
        check(tarvik_query_object_classifications(handle(), &table, &count));
        std::vector<Class> named;
        for (int id = 0; id < count; ++id)
            if (table[id])
                named.push_back({uint32_t(id), table[id]});
        return named;
    }

    void subscribe() {
        State &state = this->state();
        check(tarvik_subscribe(state.handle));
        state.subscribed = true;
    }
    // Stops the subscription, if one is held; also after it ended by itself.
    void unsubscribe() {
        State &state = this->state();
        if (!state.subscribed)
            return;
        state.subscribed = false;
        check(tarvik_unsubscribe(state.handle));
    }
    bool subscribed() const { return state().subscribed; }

    // Pull mode: the oldest message, or nothing when `timeout` passed
    // (negative: no timeout). Throws Error once the subscription has ended.
    std::optional<Message> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds{
                                       -1}) {
        tarvik_t *const tarvik = handle();
        void *data = nullptr;
        std::size_t size = 0;
        const int r = tarvik_receive(tarvik, clamp(timeout.count()), &data, &size);
        if (r < 0)
            throw error(TARVIK_ERROR);
        if (r == 0)
            return std::nullopt;
        return Message(data, size);
    }

    // Appends up to `max` waiting messages to `out`; returns how many (0
    // when `timeout` passed). Throws Error once the subscription has ended.
    std::size_t receive_batch(std::vector<Message> &out, std::size_t max,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds{-1}) {
        tarvik_t *const tarvik = handle();
        constexpr std::size_t chunk = 64;
        void *data[chunk];
        std::size_t sizes[chunk];
        const int wanted = int(max < chunk ? max : chunk);
        const int r = tarvik_receive_batch(tarvik, clamp(timeout.count()), data, sizes, wanted);
        if (r < 0)
            throw error(TARVIK_ERROR);
        for (int i = 0; i < r; ++i)
            out.emplace_back(data[i], sizes[i]);
        return std::size_t(r);
    }

    // Pull mode: the oldest event of the subscription, messages and
    // connects, losses, failures and the final stop among them, in order; or
    // nothing when `timeout` passed (negative: no timeout). Throws Error once
    // the subscription has ended and its last event was taken.
    std::optional<Event>
    receive_event(std::chrono::milliseconds timeout = std::chrono::milliseconds{-1}) {
        tarvik_t *const tarvik = handle();
        tarvik_event event{};
        event.size = sizeof event;
        const int r = tarvik_receive_event(tarvik, clamp(timeout.count()), &event);
        if (r < 0)
            throw error(TARVIK_ERROR);
        if (r == 0)
            return std::nullopt;
        return Event(event);
    }

    // Readable while messages or events wait, for the client's event loop.
    int event_fd() const {
        const int fd = tarvik_get_event_fd(handle());
        if (fd < 0)
            throw error(TARVIK_ERROR);
        return fd;
    }

    // See tarvik_interrupt(). From a signal handler, call tarvik_interrupt()
    // or tarvik_cancel() on native() taken beforehand.
    void interrupt() const { tarvik_interrupt(handle()); }

    // Every blocking call on the handle fails at once with the reason
    // "cancelled", and a subscription in progress or running ends, until
    // clear_cancel() after unsubscribe(); see tarvik_cancel(). The client's
    // own stop: no loss.
    void cancel() { tarvik_cancel(handle()); }
    void clear_cancel() { check(tarvik_clear_cancel(handle())); }

    Statistics statistics() const {
        Statistics now{};
        now.size = sizeof now;
        tarvik_get_statistics(handle(), &now);
        return now;
    }

    std::string last_error() const { return tarvik::last_error(handle()); }

    // Exceptions thrown by this client's callbacks, caught at the boundary.
    uint64_t callback_exceptions() const {
        return state().exceptions.load(std::memory_order_relaxed);
    }

  private:
    // Kept at one address for the handle's user_data, whatever moves the
    // Client.
    struct State {
        // A callable in a block of its own, which a setter replaces by
        // pointer; the callback that runs it holds a reference of its own
        // for the call, so a setter called from inside it leaves it whole.
        template <typename Signature>
        using Slot = std::shared_ptr<const std::function<Signature>>;

        template <typename Signature>
        static Slot<Signature> slot(std::function<Signature> callback) {
            if (!callback)
                return nullptr;
            return std::make_shared<const std::function<Signature>>(std::move(callback));
        }

        tarvik_t *handle = nullptr;
        bool subscribed = false;
        Slot<void(Message)> on_message;
        Slot<void()> on_connect;
        Slot<void()> on_loss;
        Slot<void(int, std::string_view)> on_failure;
        std::atomic<uint64_t> exceptions = 0;

        // Runs the callable in `slot` of the State, unless it was cleared.
        template <typename Signature, typename... Arguments>
        static void guarded(void *user_data, Slot<Signature> State::*slot,
                            Arguments &&...arguments) noexcept {
            auto *state = static_cast<State *>(user_data);
            try {
                const Slot<Signature> running = state->*slot;
                if (running)
                    (*running)(std::forward<Arguments>(arguments)...);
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
            guarded(user_data, &State::on_message, Message(data, size));
        }
        static void connect(void *user_data) noexcept { guarded(user_data, &State::on_connect); }
        // The wake-up of the client's own stop reaches the disconnect
        // callback too; the library has counted the stop by then.
        static void loss(void *user_data) noexcept {
            auto *state = static_cast<State *>(user_data);
            Statistics now{};
            now.size = sizeof now;
            if (tarvik_get_statistics(state->handle, &now) == 0 && now.stops > 0)
                return;
            guarded(user_data, &State::on_loss);
        }
        static void failure(int code, const char *reason, void *user_data) noexcept {
            guarded(user_data, &State::on_failure, code, std::string_view(reason));
        }
    };

    // Negative (no timeout, or a bound that the library refuses) as -1, at
    // most INT_MAX milliseconds.
    static int clamp(long long milliseconds) noexcept {
        if (milliseconds < 0)
            return -1;
        return milliseconds > 0x7fffffff ? 0x7fffffff : int(milliseconds);
    }

    State &state() const {
        if (!state_)
            throw Error(TARVIK_ERROR, "the tarvik::Client was moved from");
        return *state_;
    }
    tarvik_t *handle() const { return state().handle; }

    Error error(int code) const { return Error(code, last_error()); }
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
