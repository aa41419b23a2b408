// The provider: one thread serves the bus connection, one writer thread per
// open session fills its socket. Every record lives under one mutex; the bus
// objects belong to the serving thread until it has been joined.
#include "tarvik_sim/provider.hpp"

#include "message_builder.hpp"
#include "tarvik_sim/feed.hpp"

#include <tarvik_framing/framing.hpp>
#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/descriptor.hpp>
#include <tarvik_posix/error_text.hpp>
#include <tarvik_posix/wakeup.hpp>
#include <tarvik_text/printable.hpp>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace tarvik_sim {

using tarvik_posix::Descriptor;
using tarvik_posix::Wakeup;

namespace {

// A release of an id that is not in `sessions` gets SessionNotFound, while a release of somebody
// else's session gets InvalidSession, the next name.
constexpr const char *session_not_found = "com.ostrel.Plenvora1.SessionNotFound";
constexpr const char *invalid_session = "com.ostrel.Plenvora1.Error.InvalidSession";
constexpr const char *invalid_channel = "com.ostrel.Plenvora1.Error.InvalidChannel";
constexpr const char *limits_exceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
// The value (uid_t)-1 belongs to no user, so it can stand for "not known" in the same field as a
// real uid.
constexpr uid_t unknown_uid = uid_t(-1);
// Sizes `faults` and `call_counts`, which are indexed through index_of() without a bounds check: a
// Method added to the enum needs this raised with it.
constexpr std::size_t method_count = 4;

std::size_t index_of(Method method) {
    return static_cast<std::size_t>(method);
}

// The methods are dispatched here rather than through an sd-bus vtable: with
// a vtable, sd-bus refuses every reply whose signature differs from the
// declared one, and Fault::reply exists to send exactly those.
struct MethodEntry {
    const char *member;
    const char *signature;
    Method method;
};
// The signatures are compared with the whole argument list of a call before its handler runs. They
// are repeated in introspection_xml below and nothing ties the two together, so a change has to be
// made in both.
constexpr MethodEntry scene_methods[] = {
    {"SubscribeSocket", "iia{sb}", Method::subscribe_socket},
    {"UnsubscribeSocket", "i", Method::unsubscribe_socket},
    {"GetSupportedChannels", "", Method::get_supported_channels},
    {"GetObjectClassifications", "i", Method::get_object_classifications},
};

// What Introspect answers at the provider's object, so that busctl and
// d-feet show the interface. sd-bus answers Peer for every object by itself;
// the provider has no properties.
constexpr const char *introspection_xml =
    R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.freedesktop.DBus.Peer">
  <method name="Ping"/>
  <method name="GetMachineId">
   <arg name="machine_uuid" type="s" direction="out"/>
  </method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect">
   <arg name="xml_data" type="s" direction="out"/>
  </method>
 </interface>
 <interface name="com.ostrel.Plenvora1.Scene">
  <method name="SubscribeSocket">
   <arg name="data_format" type="i" direction="in"/>
   <arg name="channel" type="i" direction="in"/>
   <arg name="options" type="a{sb}" direction="in"/>
   <arg name="socket" type="h" direction="out"/>
   <arg name="session_id" type="i" direction="out"/>
  </method>
  <method name="UnsubscribeSocket">
   <arg name="session_id" type="i" direction="in"/>
  </method>
  <method name="GetSupportedChannels">
   <arg name="channels" type="ai" direction="out"/>
  </method>
  <method name="GetObjectClassifications">
   <arg name="channel" type="i" direction="in"/>
   <arg name="classifications" type="a{is}" direction="out"/>
  </method>
 </interface>
</node>
)";

// Flushes before it closes, so that replies still queued on the connection go out first.
struct BusUnref {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
    void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Owns the strings that sd-bus may allocate into the error. Copying is deleted, as two owners
// would free the same strings.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError &) = delete;
    BusError &operator=(const BusError &) = delete;
    ~BusError() { sd_bus_error_free(&error); }
};

// Reads errno, so it has to be called straight after the failed call. on_message() later turns the
// code into the negative errno that sd-bus answers with.
std::system_error errno_error(const char *what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Swaps dots for slashes behind a leading slash: "com.ostrel.Plenvora1" gives
// "/com/ostrel/Plenvora1". The result is checked in State's constructor, not here.
std::string object_path_for(const std::string &bus_name) {
    std::string path = "/" + bus_name;
    std::replace(path.begin(), path.end(), '.', '/');
    return path;
}

// Runs for the plan in the Config and for each one given to set_stream(), so a writer can rely on
// these rules without checking again.
void check_plan(const StreamPlan &plan) {
    if (plan.message_size < message_header_size)
        throw std::invalid_argument("stream message_size below the 16-byte message header");
    // Written as a negated comparison because NaN compares false with everything: a plain `< 0`
    // would let it through.
    if (!(plan.frames_per_second >= 0))
        throw std::invalid_argument("stream frames_per_second negative or not a number");
    if (plan.feed && plan.recording)
        throw std::invalid_argument("a stream plays a feed or a recording, not both");
    if (!plan.recording)
        return;
    // The other two endings write a generated message or a made-up length field, which the replay
    // path has no code for; it knows just idling and returning.
    if (plan.end != StreamEnd::keep_open && plan.end != StreamEnd::close)
        throw std::invalid_argument("a replayed stream ends with keep_open or close");
    // Due times are divided by this speed: at 2 the gaps are halved, at 0.5 doubled. Zero would
    // divide by zero, and NaN fails the first comparison.
    if (!(plan.pace_speed > 0) || !std::isfinite(plan.pace_speed))
        throw std::invalid_argument("a replay's pace_speed is not above 0");
}

// Waits for the deadline to pass, or with POLLOUT in `socket_events` for room
// in the socket: true then. False as soon as the stop event is signalled or
// the client hangs up.
bool wait_for(int stop, int socket, short socket_events,
              std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd fds[2] = {{stop, POLLIN, 0}, {socket, socket_events, 0}};
        timespec timeout{};
        timespec *timeout_ptr = nullptr;
        // time_point::max() means no deadline: the timeout pointer stays null and ppoll waits
        // until a descriptor reports something.
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            // Clamped at zero, since ppoll rejects a negative timeout. A deadline already past
            // still makes one poll, so a stop or a hangup is noticed even by a writer that is
            // running late.
            const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                       std::chrono::steady_clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // With 2.5 s left this gives 2 in tv_sec and 500,000,000 in tv_nsec; the nanoseconds
            // have to stay below one second.
            timeout.tv_sec = ns / 1'000'000'000;
            timeout.tv_nsec = ns % 1'000'000'000;
            timeout_ptr = &timeout;
        }
        const int ready = ppoll(fds, 2, timeout_ptr, nullptr);
        // The time left is worked out afresh in the next round, so signals do not lengthen the
        // wait.
        if (ready < 0 && errno == EINTR)
            continue;
        // Looked at before the success case: when a stop or a hangup coincides with room in the
        // socket, the stop wins. Hangups and errors are reported by poll even when `socket_events`
        // is 0.
        if (ready < 0 || fds[0].revents != 0 ||
            (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return false;
        if (ready == 0 || (fds[1].revents & POLLOUT) != 0)
            return true;
    }
}

// The effective uid of the call's sender, asked of the bus daemon;
// unknown_uid when it cannot say.
uid_t sender_uid(sd_bus_message *call) {
    sd_bus_creds *creds = nullptr;
    // Can take a round trip to the bus daemon, which is why the callers do it while they do not
    // hold the mutex.
    if (sd_bus_query_sender_creds(call, SD_BUS_CREDS_EUID, &creds) < 0)
        return unknown_uid;
    uid_t uid = unknown_uid;
    if (sd_bus_creds_get_euid(creds, &uid) < 0)
        uid = unknown_uid;
    sd_bus_creds_unref(creds);
    return uid;
}

std::string user_text(uid_t uid) {
    return "user " + (uid == unknown_uid ? std::string("unknown") : std::to_string(uid));
}

std::string describe(const Fault &fault) {
    switch (fault.kind) {
    case Fault::Kind::error:
        return "error " + fault.error_name;
    case Fault::Kind::custom_reply:
        return "custom reply";
    case Fault::Kind::no_reply:
        return "no reply";
    }
    return {};
}

} // namespace

// Lets object_classifications() refuse a table before it builds the reply. For {1, "car"} and {2,
// "person"}: 8 to start, the first entry ends at 8+4+4+3+1 = 20, the second is aligned to 24 and
// ends at 24+4+4+6+1 = 39 bytes.
std::size_t classifications_reply_size(const std::vector<std::pair<int32_t, std::string>> &table) {
    // The array's length, then each entry aligned to 8: the int32 id, the
    // string's uint32 length, its bytes and a NUL.
    std::size_t size = 8;
    for (const auto &entry : table)
        size = (size + 7) / 8 * 8 + 4 + 4 + entry.second.size() + 1;
    return size;
}

// D-Bus error names follow the rules of interface names, hence the check used here. A bad name is
// reported where the fault is made, not when a client's call meets it. `times` is counted down by
// take_fault().
Fault Fault::error(std::string name, std::string message, int times) {
    if (sd_bus_interface_name_is_valid(name.c_str()) <= 0)
        throw std::invalid_argument("invalid D-Bus error name: " + name);
    Fault fault;
    fault.kind = Kind::error;
    fault.error_name = std::move(name);
    fault.error_message = std::move(message);
    fault.remaining = times;
    return fault;
}

// `fill` appends to an empty method return on the serving thread. Left empty, the reply has no
// arguments; a negative errno from it turns the reply into an error.
Fault Fault::reply(std::function<int(sd_bus_message *reply)> fill, int times) {
    Fault fault;
    fault.kind = Kind::custom_reply;
    fault.fill_reply = std::move(fill);
    fault.remaining = times;
    return fault;
}

Fault Fault::silence(int times) {
    Fault fault;
    fault.kind = Kind::no_reply;
    fault.remaining = times;
    return fault;
}

// Holds what the threads share. From `channels` to `unanswered` the members are guarded by
// `mutex`; `frames_written` is atomic, and the const members need no lock. `line_paces`, the bus
// and its slots are used by the serving thread once it runs.
struct Provider::State {
    class Writer;

    explicit State(Config config);
    ~State();

    void start();
    void serve() noexcept;
    static int on_message(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    int handle(Method method, sd_bus_message *call);
    int subscribe(sd_bus_message *call);
    // Reads the options into `record`; a refusal when they are beyond the
    // bounds, empty when they fit. Negative errno results are thrown.
    std::string read_options(sd_bus_message *call, SubscribeCall &record);
    // Under the mutex: a socket pair and its writer; returns the client's end.
    Descriptor open_session(SubscribeCall &record, const std::string &owner, uid_t uid);
    int unsubscribe(sd_bus_message *call);
    int supported_channels(sd_bus_message *call);
    int object_classifications(sd_bus_message *call);
    std::optional<Fault> take_fault(Method method);
    void count_call(Method method);
    int answer(sd_bus_message *call, const Fault &fault);
    // Under the mutex: the newest calls_recorded of each kept.
    void keep_call(const SubscribeCall &call);
    void keep_call(int32_t released);
    // On the serving thread: a line of the provider's own, and a line that
    // `uid` caused, paced per user.
    void log(const std::string &line) const;
    void log(uid_t uid, const std::string &line);
    // Moves the writers out of their sessions under the mutex and hands them to the caller, who
    // destroys them after the lock is gone. The join needs this, because a writer's thread takes
    // the same mutex on its way out.
    std::vector<std::unique_ptr<Writer>> take_writers();
    // Called by a writer's thread as its last step.
    void stream_ended(int32_t session_id, uid_t uid);
    // On the serving thread: joins the writers whose streams ended and
    // forgets the oldest ended sessions beyond ended_sessions_kept.
    void reap();
    static int on_name_owner_changed(sd_bus_message *signal, void *userdata,
                                     sd_bus_error *error) noexcept;
    // Acts on each session that this connection opened: an ended one is erased at once, a
    // streaming one is marked and left to reap() or a later release.
    void forget_connection(const std::string &unique_name);
    // Why `sender` (of `uid`) may not release `session`; empty when it may.
    std::string release_refusal(int32_t session_id, const std::string &sender, uid_t uid);
    // Why a new session for `uid` would exceed a bound; empty when it fits.
    std::string bound_refusal(uid_t uid) const;
    bool on_bus(const std::string &unique_name);

    // One session: its writer while the stream is open, and who opened it.
    struct Session {
        std::unique_ptr<Writer> writer; // null once taken by close_streams()
        std::string owner;              // the unique bus name that opened it
        uid_t uid = unknown_uid;
        bool streaming = true; // false once its writer's thread ended
        bool owner_gone = false;
        // Its connection went and its client's end was closed: nobody is
        // left to release it.
        bool forget_at_end = false;
    };

    const std::string bus_name;
    const std::string object_path;
    // Both handlers are called on the serving thread with the mutex free, so they may call the
    // Provider's getters and setters. They must not destroy the Provider, since that joins the
    // thread they run on.
    const std::function<void(const std::string &)> log_line;
    const std::function<void(const std::string &)> bus_lost;
    const bool only_listed_channels;
    const std::size_t max_sessions;
    const std::size_t max_sessions_per_user;
    const std::size_t calls_recorded;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<int32_t> channels;
    std::vector<std::pair<int32_t, std::string>> classifications;
    StreamPlan plan;
    // One fault at most per method, at index_of(method); a new one replaces the old.
    std::array<std::optional<Fault>, method_count> faults;
    std::array<int, method_count> call_counts{};
    std::deque<SubscribeCall> subscribe_calls;
    std::deque<int32_t> unsubscribe_calls;
    // By session id. An entry outlives its stream, so that a client can still release a session
    // that has ended; `streaming` tells the two states apart.
    std::map<int32_t, Session> sessions;
    // A stream that ended, and the user who opened it.
    struct Ended {
        int32_t session_id;
        uid_t uid;
    };
    // Sessions whose stream ended, in the order they ended: those whose
    // writer may not be freed yet (each leaves once reap() has joined its
    // thread and closed its descriptors), and the ids kept for a late
    // release.
    std::vector<Ended> ended_unreaped;
    std::deque<int32_t> ended;
    // Goes up by one for each session opened and is not set back, so a late release cannot hit a
    // newer session by its id.
    int32_t next_session_id = 1;
    // Counts the streams whose thread has not reached stream_ended(). It can differ from
    // sessions.size() both ways: ended sessions stay in the map, and a session being released
    // leaves it before its thread is done.
    std::size_t open_streams = 0;
    Counts counts;
    std::vector<MessagePtr> unanswered;
    // Raised by the writer threads without the mutex. Relaxed order is enough, because no other
    // data is published through it.
    std::atomic<uint64_t> frames_written{0};

    // How many lines a user may still write now, and how many were dropped
    // since the last one written. On the serving thread only.
    struct LinePace {
        double lines = double(log_burst);
        std::chrono::steady_clock::time_point counted;
        uint64_t dropped = 0;
    };
    std::map<uid_t, LinePace> line_paces;

    // Declared before its slots, so that they would go first in member destruction too, as the
    // destructor does by hand.
    BusPtr bus;
    SlotPtr object;
    SlotPtr name_watch;
    std::optional<Wakeup> wake;
    std::optional<Wakeup> reap_event;
    std::thread server;
};

// Writes one session's stream on a thread of its own. The thread owns the
// provider's end of the socket and closes it when the stream ends; destroying
// the writer stops the thread, wherever it waits, and joins it.
class Provider::State::Writer {
  public:
    // The plan is a copy taken when the session opens: set_stream() changes what later sessions
    // play, not this one.
    Writer(State &state, int32_t session_id, uid_t uid, Descriptor socket, int32_t data_format,
           int32_t channel, StreamPlan plan)
        : state_(state), session_id_(session_id), uid_(uid), socket_(std::move(socket)),
          data_format_(data_format), channel_(channel), plan_(std::move(plan)),
          thread_(&Writer::run, this) {}
    // Must not run under the state's mutex while the stream is open: the thread locks that mutex
    // to close its socket and again in stream_ended(), and the join would wait for ever.
    ~Writer() {
        stop_.wake();
        thread_.join();
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Under the state's mutex: whether the client's end is closed already,
    // whether or not the thread has noticed.
    bool client_gone() const {
        if (!socket_)
            return true;
        pollfd end{socket_.get(), 0, 0};
        // Asks for no events and does not wait, so the result is 0 while the peer is there and 1
        // after a hangup. A failed poll (-1) counts as gone as well.
        return poll(&end, 1, 0) != 0;
    }

  private:
    void run() noexcept {
        try {
            stream();
        } catch (const std::exception &) {
            // An allocation or a recording that cannot be read on; the
            // stream ends as if cut.
        }
        {
            // Under the mutex, so that client_gone() never polls a number
            // that is being given to another descriptor.
            std::lock_guard lock(state_.mutex);
            socket_.reset();
        }
        // After the block, because it locks the mutex itself. By then the socket is closed, so a
        // session that is no longer `streaming` has no open end here.
        state_.stream_ended(session_id_, uid_);
    }

    // Picks the source in a fixed order: a disabled plan sends nothing and holds the socket open,
    // then a recording, then a feed, and without any of these generated messages. Each way out
    // leads back to run(), which closes the socket.
    void stream() {
        if (!plan_.enabled) {
            idle();
            return;
        }
        if (plan_.recording) {
            replay();
            return;
        }
        if (plan_.feed) {
            relay(*plan_.feed);
            return;
        }
        using clock = std::chrono::steady_clock;
        // 10 frames a second give a period of 100 ms. A rate of 0 gives zero, which the loop takes
        // as no pacing: it then writes as fast as the client reads.
        const auto period = plan_.frames_per_second > 0
                                ? std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(1 / plan_.frames_per_second))
                                : clock::duration::zero();
        auto next_frame = clock::now();
        MessageBuilder builder(plan_.message_size);
        const auto framing = tarvik_framing::Framing::of(data_format_);
        std::vector<uint8_t> frame(framing.wire_size(plan_.message_size));
        // The framing's front is written once, since every generated message has the same size.
        // `message` points behind it, and each round overwrites just the message's own bytes.
        uint8_t *message = frame.data() + framing.write_front(frame.data(), plan_.message_size);
        for (int64_t sequence = 0; plan_.frame_limit < 0 || sequence < plan_.frame_limit;
             ++sequence) {
            if (period > clock::duration::zero()) {
                if (!pause_until(next_frame))
                    return;
                // Steps from the planned time, not from now, so the average rate survives a
                // hold-up. At 100 ms a frame, if a write stalls for 250 ms, the next two frames go
                // out at once and the third waits the remaining 50 ms.
                next_frame += period;
            }
            builder.write(message, uint64_t(sequence));
            if (!write_frame(frame.data(), frame.size()))
                return;
            state_.frames_written.fetch_add(1, std::memory_order_relaxed);
        }
        // Reached when `frame_limit` frames have gone out; with a negative limit the loop above
        // ends just by a stop, a hangup or a failed write.
        switch (plan_.end) {
        case StreamEnd::keep_open:
            idle();
            return;
        case StreamEnd::close:
            return;
        case StreamEnd::cut_mid_frame:
            // The message after the last whole one, so the numbering runs on: with a limit of 5,
            // messages 0 to 4 go out whole and number 5 is cut at half of its wire size. The
            // return then closes the socket.
            builder.write(message, uint64_t(plan_.frame_limit));
            write_frame(frame.data(), frame.size() / 2);
            return;
        case StreamEnd::bad_length: {
            uint8_t start[12];
            // Just the length field goes out, with no message behind it. The socket then stays
            // open, so that the client has to deal with the length itself and not with an end of
            // stream.
            if (write_frame(start, framing.write_field(start, plan_.bad_length)))
                idle();
            return;
        }
        }
    }

    // Plays the recording pass by pass, opening it anew for each one. All passes share one clock,
    // `start` plus the time on `timeline`, so that errors of single waits do not add up.
    void replay() {
        using clock = std::chrono::steady_clock;
        // Paced from the moment the first message went out, so that a slow
        // first write (a client not reading yet, an emulator warming up)
        // does not make every later message early. `timeline` is where the
        // current pass begins, on the recording's clock.
        clock::time_point start;
        std::chrono::nanoseconds timeline{0};
        RecordedMessage message;
        std::vector<uint8_t> framed;
        // Counts over all passes and is what `frame_limit` bounds; `pass` starts again with each
        // opening of the recording.
        int64_t sent = 0;
        for (;;) {
            const std::unique_ptr<RecordedStream> source = plan_.recording(channel_);
            std::chrono::nanoseconds first{0};
            std::chrono::nanoseconds last{0};
            int64_t pass = 0;
            while (source->next(message)) {
                // Checked once a further message has been read and before it is sent, so a limit
                // of 0 sends nothing.
                if (plan_.frame_limit >= 0 && sent == plan_.frame_limit)
                    return end_replay();
                if (pass == 0)
                    first = message.arrival;
                last = message.arrival;
                // The time since the recording began, scaled by the speed. With the first arrival
                // at 5 s, this one at 7 s, a `timeline` of 0 and a speed of 2, the message is due
                // 1 s after `start`.
                const auto due = std::chrono::duration<double, std::nano>(
                    double((timeline + message.arrival - first).count()) / plan_.pace_speed);
                // The first message of all goes out unpaced, as `start` has no value until it is
                // written.
                if (plan_.recorded_pace && sent > 0 &&
                    !pause_until(start + std::chrono::duration_cast<clock::duration>(due)))
                    return;
                const auto [wire, length] =
                    wire_of(message.bytes, source->messages_are_frames(), framed);
                if (!write_frame(wire, length))
                    return;
                if (sent == 0)
                    start = clock::now();
                ++sent;
                ++pass;
                state_.frames_written.fetch_add(1, std::memory_order_relaxed);
            }
            // A pass without a message ends the replay even when looping, or an empty recording
            // would be opened over and over without a pause.
            if (!plan_.loop || pass == 0)
                break;
            const auto span = last - first;
            // Adds one average gap between the last message and the first of the next pass.
            // Arrivals at 0, 100 and 200 ms have a span of 200 and an average gap of 200 / 2 =
            // 100, so the next pass begins at 300 ms. One message alone has no gap, and the test
            // also avoids a division by zero.
            timeline += span + (pass > 1 ? span / (pass - 1) : std::chrono::nanoseconds(0));
        }
        end_replay();
    }

    void end_replay() {
        if (plan_.end == StreamEnd::keep_open)
            idle();
    }

    // Each session has a reader of its own on the shared feed and frames the messages itself,
    // since sessions may have asked for different data formats.
    void relay(Feed &feed) {
        Feed::Reader reader(feed);
        std::vector<uint8_t> framed;
        for (;;) {
            const std::shared_ptr<const std::vector<uint8_t>> message = reader.next();
            // Null means that nothing is waiting yet, not that the feed has ended: the writer
            // sleeps on the reader's event and asks again.
            if (!message) {
                if (!wait_for_feed(reader.event_fd()))
                    return;
                continue;
            }
            frame_message(framed, data_format_, *message);
            if (!write_frame(framed.data(), framed.size()))
                return;
            state_.frames_written.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // False once the writer is stopped or the client hung up.
    bool wait_for_feed(int feed_event) {
        for (;;) {
            // The socket is polled for no events, which still reports a hangup: without it a
            // client that leaves while the feed is quiet would go unnoticed until the next
            // message.
            pollfd fds[3] = {
                {stop_.fd(), POLLIN, 0}, {socket_.get(), 0, 0}, {feed_event, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (fds[0].revents != 0 || fds[1].revents != 0)
                return false;
            if (fds[2].revents != 0)
                return true;
        }
    }

    // The wire bytes of a recorded message in this session's framing: the
    // message itself, or a copy in `framed` behind the framing's header or
    // a length of its own.
    std::pair<const uint8_t *, std::size_t> wire_of(const std::vector<uint8_t> &message,
                                                    bool recorded_frame,
                                                    std::vector<uint8_t> &framed) {
        const auto framing = tarvik_framing::Framing::of(data_format_);
        // The bytes can go out as they were recorded, without a copy. In both cases the pointer
        // returned lives in a buffer of the caller's, so it holds until the next message is read
        // or framed.
        if (framing.is_prefix() && recorded_frame)
            return {message.data(), message.size()};
        framing.write_message(framed, message.data(), message.size(), recorded_frame);
        return {framed.data(), framed.size()};
    }

    // Keeps the socket open until the writer is stopped or the client hangs up.
    void idle() { pause_until(std::chrono::steady_clock::time_point::max()); }

    // True when the deadline has passed, false when the writer should give up. With
    // time_point::max() it can return nothing but false.
    bool pause_until(std::chrono::steady_clock::time_point deadline) {
        return wait_for(stop_.fd(), socket_.get(), 0, deadline);
    }

    bool write_frame(const uint8_t *data, std::size_t size) {
        // A piece size of 0 means the whole frame in one piece. 2500 bytes in pieces of 1000 go
        // out as 1000, 1000 and 500, with the pause before the second and the third.
        const std::size_t piece = plan_.piece_size > 0 ? plan_.piece_size : size;
        for (std::size_t offset = 0; offset < size; offset += piece) {
            if (offset > 0 && plan_.piece_pause.count() > 0 &&
                !pause_until(std::chrono::steady_clock::now() + plan_.piece_pause))
                return false;
            if (!write_all(data + offset, std::min(piece, size - offset)))
                return false;
        }
        return true;
    }

    // Non-blocking writes, waiting for room in between, so that a stop ends a
    // write that a slow client holds up.
    bool write_all(const uint8_t *data, std::size_t size) {
        while (size > 0) {
            // MSG_DONTWAIT makes this one call non-blocking, as the socket pair itself is a
            // blocking one. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which
            // ends the stream, where a SIGPIPE would by default end the process.
            const ssize_t sent = send(socket_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                // The kernel may take part of the data; the next round goes on from there.
                data += sent;
                size -= std::size_t(sent);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_for(stop_.fd(), socket_.get(), POLLOUT,
                              std::chrono::steady_clock::time_point::max()))
                    return false;
            } else if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    State &state_;
    const int32_t session_id_;
    const uid_t uid_;
    Descriptor socket_;
    const int32_t data_format_;
    const int32_t channel_;
    const StreamPlan plan_;
    const Wakeup stop_;
    // The last member on purpose: members are initialised in the order of declaration, and the
    // thread uses all of the others as soon as it is started.
    std::thread thread_;
};

// `object_path` is built from the member `bus_name`, not from the config whose string has been
// moved out, and so relies on `bus_name` being declared first.
Provider::State::State(Config config)
    : bus_name(std::move(config.bus_name)), object_path(object_path_for(bus_name)),
      log_line(std::move(config.log)), bus_lost(std::move(config.on_bus_lost)),
      only_listed_channels(config.only_listed_channels), max_sessions(config.max_sessions),
      max_sessions_per_user(config.max_sessions_per_user), calls_recorded(config.calls_recorded),
      channels(std::move(config.channels)), classifications(std::move(config.classifications)),
      plan(config.stream) {
    // Everything that can be refused is refused here, before start() touches the bus.
    if (sd_bus_service_name_is_valid(bus_name.c_str()) <= 0 ||
        sd_bus_object_path_is_valid(object_path.c_str()) <= 0)
        throw std::invalid_argument("invalid bus name: " + bus_name);
    check_plan(plan);
    for (auto &[method, fault] : config.faults)
        faults[index_of(method)] = std::move(fault);
}

// The serving thread goes first, so that no call can open another session. Then the writers are
// stopped and joined while the mutex and `reap_event`, which their last steps use, still exist.
// Messages and slots are released before the connection they belong to. It also runs after a
// start() that threw, when there is no thread to join.
Provider::State::~State() {
    if (server.joinable()) {
        wake->wake();
        server.join();
    }
    take_writers();
    unanswered.clear();
    name_watch.reset();
    object.reset();
    bus.reset();
}

void Provider::State::start() {
    const auto fail = [](const std::string &what, int r) {
        throw std::runtime_error(what + ": " + tarvik_posix::error_text(-r));
    };
    sd_bus *raw_bus = nullptr;
    // Opens a connection of its own, not the default one that sd-bus shares within a thread. The
    // constructing thread uses it until the server starts and not after that.
    int r = sd_bus_open_system(&raw_bus);
    if (r < 0)
        fail("Cannot connect to the system bus", r);
    bus.reset(raw_bus);
    sd_bus_slot *raw_slot = nullptr;
    r = sd_bus_add_object(bus.get(), &raw_slot, object_path.c_str(), on_message, this);
    if (r < 0)
        fail("Cannot register " + object_path, r);
    object.reset(raw_slot);
    // Before the name, so that no client is served whose leaving is missed.
    r = sd_bus_match_signal(bus.get(), &raw_slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", on_name_owner_changed,
                            this);
    if (r < 0)
        fail("Cannot watch clients leaving the bus", r);
    name_watch.reset(raw_slot);
    // Without flags the request does not queue behind another owner: a name already taken is an
    // error here and the provider does not start.
    r = sd_bus_request_name(bus.get(), bus_name.c_str(), 0);
    if (r < 0)
        fail("Cannot own " + bus_name, r);
    // Both events have to exist before the thread starts, as its first poll uses them; the
    // destructor relies on `wake` being there whenever the thread is.
    wake.emplace();
    reap_event.emplace();
    server = std::thread(&State::serve, this);
}

void Provider::State::serve() noexcept {
    const auto lost = [this](int r) {
        if (bus_lost)
            bus_lost("the bus connection is lost: " + tarvik_posix::error_text(-r));
    };
    for (;;) {
        // Handles one step at a time and goes on until nothing is left. sd-bus may hold messages
        // it has already read from the socket, and a poll would not report those.
        const int processed = sd_bus_process(bus.get(), nullptr);
        if (processed < 0)
            return lost(processed);
        if (processed > 0)
            continue;
        const int events = sd_bus_get_events(bus.get());
        uint64_t deadline_usec = UINT64_MAX;
        if (events < 0)
            return lost(events);
        if (const int r = sd_bus_get_timeout(bus.get(), &deadline_usec); r < 0)
            return lost(r);
        timespec timeout{};
        timespec *timeout_ptr = nullptr;
        if (deadline_usec != UINT64_MAX) {
            // sd_bus_get_timeout() gives an absolute time on the monotonic clock in microseconds,
            // so the time left has to be computed. 1,500,000 left become 1 s and 500,000,000 ns; a
            // deadline already past becomes 0.
            const auto now_usec = uint64_t(tarvik_posix::monotonic_ns() / 1000);
            const uint64_t left = deadline_usec > now_usec ? deadline_usec - now_usec : 0;
            timeout.tv_sec = time_t(left / 1'000'000);
            timeout.tv_nsec = long(left % 1'000'000) * 1000;
            timeout_ptr = &timeout;
        }
        pollfd fds[3] = {{sd_bus_get_fd(bus.get()), short(events), 0},
                         {wake->fd(), POLLIN, 0},
                         {reap_event->fd(), POLLIN, 0}};
        // An interrupted wait leaves `revents` at the zeros set above, so the loop just goes round
        // again.
        if (ppoll(fds, 3, timeout_ptr, nullptr) < 0 && errno != EINTR)
            return lost(-errno);
        // An asked-for stop: it returns without calling `bus_lost`, which is kept for failures.
        if (fds[1].revents != 0)
            return;
        if (fds[2].revents != 0)
            reap();
    }
}

void Provider::State::stream_ended(int32_t session_id, uid_t uid) {
    {
        std::lock_guard lock(mutex);
        --open_streams;
        // The session may be gone by now, since unsubscribe() erases it before it joins the
        // writer. The stream still counts as ended and unreaped in that case, so that both numbers
        // stay right.
        if (const auto session = sessions.find(session_id); session != sessions.end())
            session->second.streaming = false;
        ended_unreaped.push_back({session_id, uid});
    }
    // Freeing the writer is left to the serving thread, because a thread cannot join itself.
    reap_event->wake();
    changed.notify_all();
}

void Provider::State::reap() {
    // Drained before the list is read: a stream that ends after the copy below wakes the loop
    // again, while a drain at the end could swallow that wakeup.
    reap_event->drain();
    std::vector<std::unique_ptr<Writer>> finished;
    std::vector<Ended> reaped;
    {
        std::lock_guard lock(mutex);
        // A copy, with the entries left in place: wait_for_open_streams() goes by this list and
        // must not see it empty before the threads are joined.
        reaped = ended_unreaped;
        for (const auto &[session_id, uid] : reaped) {
            const auto session = sessions.find(session_id);
            if (session == sessions.end())
                continue;
            // Moved out under the mutex, to be joined without it. There is no writer if
            // close_streams() has taken it.
            if (session->second.writer)
                finished.push_back(std::move(session->second.writer));
            // Kept even when its connection is gone: the library releases
            // every session from a connection of its own, after the end.
            if (session->second.forget_at_end)
                sessions.erase(session);
            else
                ended.push_back(session_id);
        }
        while (ended.size() > ended_sessions_kept) {
            // The oldest ended session goes first; a release of its id is answered with
            // SessionNotFound from then on.
            sessions.erase(ended.front());
            ended.pop_front();
        }
    }
    // Each thread has returned or is about to: the joins do not wait. Only
    // reap() takes ids out, so those it took are still the first ones.
    finished.clear();
    {
        std::lock_guard lock(mutex);
        ended_unreaped.erase(ended_unreaped.begin(),
                             ended_unreaped.begin() + std::ptrdiff_t(reaped.size()));
    }
    changed.notify_all();
    for (const auto &[session_id, uid] : reaped)
        log(uid, "session " + std::to_string(session_id) + ": the stream ended");
}

int Provider::State::on_name_owner_changed(sd_bus_message *signal, void *userdata,
                                           sd_bus_error *) noexcept {
    const char *name = nullptr;
    const char *old_owner = nullptr;
    const char *new_owner = nullptr;
    // Unique names begin with ":", and an empty new owner means that the connection has left.
    // Well-known names changing hands and connections arriving are passed over.
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0 || name[0] != ':' ||
        new_owner[0] != '\0')
        return 0;
    // The caller is C code in sd-bus, which no exception may pass through.
    try {
        static_cast<State *>(userdata)->forget_connection(name);
    } catch (const std::exception &) {
        // No memory for a copy of the name: its sessions are forgotten once
        // later ended sessions push them out.
    }
    return 0;
}

void Provider::State::forget_connection(const std::string &unique_name) {
    {
        std::lock_guard lock(mutex);
        for (auto session = sessions.begin(); session != sessions.end();) {
            if (session->second.owner != unique_name) {
                ++session;
                continue;
            }
            session->second.owner_gone = true;
            // A stream may outlive the bus connection that asked for it, as the socket is separate
            // from the bus. It runs on while the client's end is open, and the note made here
            // tells reap() whether anybody is left to release it.
            if (session->second.streaming) {
                session->second.forget_at_end =
                    session->second.writer && session->second.writer->client_gone();
                ++session;
                continue;
            }
            // The two containers have to stay in step. If reap() has not seen this session yet,
            // its id is not in `ended` and this does nothing.
            std::erase(ended, session->first);
            // This may join a writer under the mutex. That can finish, because `streaming` is
            // false: the thread has already unlocked the mutex for the last time.
            session = sessions.erase(session);
        }
    }
    changed.notify_all();
}

// A positive result tells sd-bus that the call is dealt with, a negative errno makes it send an
// error reply, and 0 leaves the call to its own answers. The handlers follow the same rule.
int Provider::State::on_message(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    if (sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Introspectable", "Introspect") >
        0)
        return sd_bus_reply_method_return(call, "s", introspection_xml);
    for (const MethodEntry &entry : scene_methods) {
        if (sd_bus_message_is_method_call(call, scene_interface, entry.member) <= 0)
            continue;
        // Refused before the handler runs, so a call with the wrong arguments is not counted, not
        // recorded and uses up no fault.
        if (sd_bus_message_has_signature(call, entry.signature) <= 0)
            return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS,
                                              "%s takes the arguments \"%s\"", entry.member,
                                              entry.signature);
        try {
            return static_cast<State *>(userdata)->handle(entry.method, call);
        } catch (const std::bad_alloc &) {
            return -ENOMEM;
        } catch (const std::system_error &error) {
            return -error.code().value();
        } catch (const std::exception &) {
            return -EIO;
        }
    }
    // Not ours: sd-bus answers with UnknownMethod or UnknownObject.
    return 0;
}

int Provider::State::handle(Method method, sd_bus_message *call) {
    switch (method) {
    case Method::subscribe_socket:
        return subscribe(call);
    case Method::unsubscribe_socket:
        return unsubscribe(call);
    case Method::get_supported_channels:
        return supported_channels(call);
    case Method::get_object_classifications:
        return object_classifications(call);
    }
    return -EINVAL;
}

// Under the mutex. With `remaining` at 2, the first call gets the fault and leaves 1, the second
// gets it and clears the slot, the third finds none. A negative count is not touched, so that
// fault stays until it is cleared or replaced.
std::optional<Fault> Provider::State::take_fault(Method method) {
    std::optional<Fault> &slot = faults[index_of(method)];
    std::optional<Fault> fault = slot;
    if (slot && slot->remaining > 0 && --slot->remaining == 0)
        slot.reset();
    return fault;
}

// Locks the mutex itself, so the caller must have let go of it. The handlers that record calls do
// so before this, so that whoever wait_for_calls() wakes finds the call in the list.
void Provider::State::count_call(Method method) {
    {
        std::lock_guard lock(mutex);
        ++call_counts[index_of(method)];
    }
    changed.notify_all();
}

// Called without the mutex, since the silent case takes it and `fill_reply` is code from outside.
int Provider::State::answer(sd_bus_message *call, const Fault &fault) {
    switch (fault.kind) {
    case Fault::Kind::error: {
        // sd_bus_error_set returns the errno it maps the name to; the error is
        // set all the same.
        BusError error;
        sd_bus_error_set(&error.error, fault.error_name.c_str(), fault.error_message.c_str());
        return sd_bus_reply_method_error(call, &error.error);
    }
    case Fault::Kind::custom_reply: {
        sd_bus_message *raw = nullptr;
        int r = sd_bus_message_new_method_return(call, &raw);
        if (r < 0)
            return r;
        MessagePtr reply(raw);
        r = fault.fill_reply ? fault.fill_reply(reply.get()) : 0;
        if (r < 0)
            return sd_bus_reply_method_errno(call, -r, nullptr);
        // A null bus makes sd-bus send over the connection that the message was made for.
        return sd_bus_send(nullptr, reply.get(), nullptr);
    }
    case Fault::Kind::no_reply: {
        std::lock_guard lock(mutex);
        // Holds a reference to the call until the provider is destroyed. The 1 returned next tells
        // sd-bus that it is handled, so it sends no reply of its own and the client is left
        // waiting.
        unanswered.emplace_back(sd_bus_message_ref(call));
        return 1;
    }
    }
    return -EINVAL;
}

void Provider::State::keep_call(const SubscribeCall &call) {
    if (calls_recorded == 0)
        return;
    if (subscribe_calls.size() == calls_recorded)
        subscribe_calls.pop_front();
    subscribe_calls.push_back(call);
}

void Provider::State::keep_call(int32_t released) {
    if (calls_recorded == 0)
        return;
    if (unsubscribe_calls.size() == calls_recorded)
        unsubscribe_calls.pop_front();
    unsubscribe_calls.push_back(released);
}

void Provider::State::log(const std::string &line) const {
    if (log_line)
        log_line(line);
}

// Each user has an allowance of lines that starts at `log_burst`, loses one per line and refills
// with time. For example, with a burst of 10 and 2 lines a second, a user who has used up all of
// them may write 3 more after 1.5 s. The notices themselves go through the other log() and cost
// nothing.
void Provider::State::log(uid_t uid, const std::string &line) {
    if (!log_line)
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto [entry, added] = line_paces.try_emplace(uid);
    LinePace &pace = entry->second;
    if (!added)
        pace.lines =
            std::min(double(log_burst),
                     pace.lines + std::chrono::duration<double>(now - pace.counted).count() *
                                      log_lines_per_second);
    pace.counted = now;
    // Less than one whole line left: the line is dropped. The first drop is announced; the
    // following ones are just counted, until a line passes again and reports their number.
    if (pace.lines < 1) {
        if (pace.dropped++ == 0)
            log(user_text(uid) + ": more than " + std::to_string(log_burst) + " lines at once, " +
                std::to_string(int(log_lines_per_second)) +
                " a second after them; its further lines are suppressed");
        return;
    }
    pace.lines -= 1;
    if (pace.dropped > 0) {
        log(user_text(uid) + ": " + std::to_string(pace.dropped) + " lines suppressed");
        pace.dropped = 0;
    }
    log(line);
    // Users whose pace is back at the full burst start afresh when they come
    // again: the map holds those who wrote lately.
    if (line_paces.size() > 64)
        std::erase_if(line_paces, [&](const auto &other) {
            const LinePace &paced = other.second;
            // An entry with drops not yet reported is kept, or their number would be lost.
            return paced.dropped == 0 &&
                   paced.lines + std::chrono::duration<double>(now - paced.counted).count() *
                                     log_lines_per_second >=
                       double(log_burst);
        });
}

std::vector<std::unique_ptr<Provider::State::Writer>> Provider::State::take_writers() {
    std::vector<std::unique_ptr<Writer>> writers;
    std::lock_guard lock(mutex);
    // The sessions stay in the map with an empty writer, so their clients can still release them.
    for (auto &session : sessions)
        if (session.second.writer)
            writers.push_back(std::move(session.second.writer));
    return writers;
}

std::string Provider::State::read_options(sd_bus_message *call, SubscribeCall &record) {
    int r = sd_bus_message_enter_container(call, 'a', "{sb}");
    if (r < 0)
        throw std::system_error(-r, std::generic_category(), "SubscribeSocket options");
    // Positive while there is another entry, 0 at the end of the array, negative for an error; the
    // errors inside the loop leave by `break` and share the throw below.
    while ((r = sd_bus_message_enter_container(call, 'e', "sb")) > 0) {
        const char *key = nullptr;
        // An int, not a bool: sd-bus stores a "b" as a full int, and a bool would be too small for
        // what it writes.
        int value = 0;
        r = sd_bus_message_read(call, "sb", &key, &value);
        if (r < 0 || (r = sd_bus_message_exit_container(call)) < 0)
            break;
        const std::size_t length = std::strlen(key);
        // Tested before the entry is added: exactly `max_options` fit, and the next one is
        // refused.
        if (record.options.size() == max_options || length > max_option_name) {
            std::string refusal = length > max_option_name
                                      ? "an option name of " + std::to_string(length) +
                                            " bytes, more than " + std::to_string(max_option_name)
                                      : "more than " + std::to_string(max_options) + " options";
            // A refused call is still recorded and logged, but without its options, so what goes
            // into the records stays bounded.
            record.options.clear();
            return refusal;
        }
        record.options.emplace_back(std::string(key, length), value != 0);
    }
    if (r < 0 || (r = sd_bus_message_exit_container(call)) < 0)
        throw std::system_error(-r, std::generic_category(), "SubscribeSocket options");
    return {};
}

// Reads the message and asks for the sender's uid first, decides under one hold of the mutex, then
// logs and replies without it. The bounds are thus checked and the session added in one step,
// while no writer waits on the bus or the log.
int Provider::State::subscribe(sd_bus_message *call) {
    SubscribeCall record;
    const int r = sd_bus_message_read(call, "ii", &record.data_format, &record.channel);
    if (r < 0)
        return r;
    const std::string options_refusal = read_options(call, record);

    const char *sender = sd_bus_message_get_sender(call);
    const std::string owner = sender ? sender : "";
    const uid_t uid = sender_uid(call);
    std::optional<Fault> fault;
    Descriptor client_end;
    int open_error = 0;
    const char *refusal_name = nullptr;
    std::string refusal;
    {
        std::lock_guard lock(mutex);
        // A call refused for its options does not use up a fault. A fault comes before the channel
        // check and the bounds, so it is served even to a call that those would have refused.
        fault = options_refusal.empty() ? take_fault(Method::subscribe_socket) : std::nullopt;
        if (!options_refusal.empty()) {
            refusal_name = limits_exceeded;
            refusal = options_refusal;
        } else if (!fault && only_listed_channels &&
                   std::find(channels.begin(), channels.end(), record.channel) == channels.end()) {
            refusal_name = invalid_channel;
            refusal = "channel " + std::to_string(record.channel) + " is not served";
            ++counts.refused_channel;
        } else if (!fault && !(refusal = bound_refusal(uid)).empty()) {
            refusal_name = limits_exceeded;
            ++counts.refused_limits;
        } else if (fault) {
            ++counts.refused_fault;
        } else {
            // Catches a failed socketpair or thread start, so that the call is still recorded and
            // counted before the error goes back.
            try {
                client_end = open_session(record, owner, uid);
            } catch (const std::system_error &error) {
                open_error = error.code().value();
            }
        }
        // Recorded whichever way it went; open_session() fills in the session id just for a call
        // that was served.
        keep_call(record);
    }
    count_call(Method::subscribe_socket);

    if (open_error != 0) {
        log(uid, "SubscribeSocket -> failed: " + tarvik_posix::error_text(open_error));
        return -open_error;
    }
    std::string line = "SubscribeSocket data_format=" + std::to_string(record.data_format) +
                       " channel=" + std::to_string(record.channel);
    // The option names are the client's own text, hence the pass through printable() before they
    // reach the log.
    for (const auto &[name, enabled] : record.options)
        line += " " + tarvik_text::printable(name) + (enabled ? "=true" : "=false");
    if (refusal_name) {
        log(uid, line + " -> error " + refusal_name + ": " + refusal);
        return sd_bus_reply_method_errorf(call, refusal_name, "%s", refusal.c_str());
    }
    log(uid, line + " -> " +
                 (fault ? describe(*fault) : "session " + std::to_string(record.session_id)));
    if (fault)
        return answer(call, *fault);
    // sd-bus duplicates the descriptor into the reply, so `client_end` closes the provider's own
    // copy on return. If that copy stayed open, the writer would not notice the client hanging up.
    return sd_bus_reply_method_return(call, "hi", client_end.get(), record.session_id);
}

// Under the mutex. A bound of 0 means no limit. The user's count covers sessions still streaming,
// so ended ones kept for a late release take no place; senders whose uid is unknown are counted
// together as one user.
std::string Provider::State::bound_refusal(uid_t uid) const {
    if (max_sessions > 0 && open_streams >= max_sessions)
        return "the service serves at most " + std::to_string(max_sessions) + " sessions at once";
    if (max_sessions_per_user == 0)
        return {};
    std::size_t of_user = 0;
    for (const auto &entry : sessions)
        if (entry.second.streaming && entry.second.uid == uid)
            ++of_user;
    if (of_user < max_sessions_per_user)
        return {};
    return user_text(uid) + " holds " + std::to_string(of_user) +
           " sessions, the most one user may";
}

Descriptor Provider::State::open_session(SubscribeCall &record, const std::string &owner,
                                         uid_t uid) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        throw errno_error("socketpair");
    // Both ends get an owner at once, so that a failure to start the writer closes them.
    Descriptor provider_end(pair[0]);
    Descriptor client_end(pair[1]);
    const int32_t session_id = next_session_id;
    Session session;
    session.owner = owner;
    session.uid = uid;
    // The thread starts here, while the caller holds the mutex. However short its stream,
    // stream_ended() has to wait until the session is in the map and counted.
    session.writer = std::make_unique<Writer>(*this, session_id, uid, std::move(provider_end),
                                              record.data_format, record.channel, plan);
    // Advanced after the writer exists, so a failed start uses up no id.
    ++next_session_id;
    record.session_id = session_id;
    sessions.emplace(session_id, std::move(session));
    ++open_streams;
    ++counts.sessions_opened;
    return client_end;
}

int Provider::State::unsubscribe(sd_bus_message *call) {
    int32_t session_id = 0;
    const int r = sd_bus_message_read(call, "i", &session_id);
    if (r < 0)
        return r;

    const char *sender = sd_bus_message_get_sender(call);
    const std::string caller = sender ? sender : "";
    const uid_t uid = sender_uid(call);
    std::optional<Fault> fault;
    bool found = false;
    std::string refusal;
    std::unique_ptr<Writer> writer;
    {
        std::unique_lock lock(mutex);
        fault = take_fault(Method::unsubscribe_socket);
        // A fault leaves the session as it is: its stream runs on, and the client can try the
        // release again.
        if (!fault) {
            auto session = sessions.find(session_id);
            found = session != sessions.end();
            if (found && session->second.owner != caller) {
                lock.unlock();
                refusal = release_refusal(session_id, caller, uid);
                lock.lock();
                // Looked up again because the mutex was free in between: the session may have been
                // erased and the old iterator with it. It then counts as not found, whatever the
                // refusal says.
                session = sessions.find(session_id);
                found = session != sessions.end();
            }
            if (found && refusal.empty()) {
                writer = std::move(session->second.writer);
                std::erase(ended, session_id);
                sessions.erase(session);
            }
        }
    }
    // Stops and joins the thread without the mutex, and before the reply: when the client hears of
    // the release, the provider's end of the socket is closed. Nothing happens if reap() has
    // already taken the writer.
    writer.reset();
    {
        std::lock_guard lock(mutex);
        keep_call(session_id);
    }
    count_call(Method::unsubscribe_socket);

    const std::string line = "UnsubscribeSocket session=" + std::to_string(session_id) + " -> ";
    if (fault) {
        log(uid, line + describe(*fault));
        return answer(call, *fault);
    }
    // Comes before the refusal, so a session that vanished during the check is reported as
    // missing, not as somebody else's.
    if (!found) {
        log(uid, line + "error " + session_not_found);
        return sd_bus_reply_method_errorf(call, session_not_found, "No session %d", session_id);
    }
    if (!refusal.empty()) {
        log(uid, line + "error " + invalid_session + ": " + refusal);
        return sd_bus_reply_method_errorf(call, invalid_session, "%s", refusal.c_str());
    }
    log(uid, line + "released");
    return sd_bus_reply_method_return(call, "");
}

// Off the mutex: asking the bus daemon waits for its answer, and the
// provider's writers must not.
std::string Provider::State::release_refusal(int32_t session_id, const std::string &sender,
                                             uid_t uid) {
    std::string owner;
    uid_t owner_uid = unknown_uid;
    bool open = false;
    {
        std::lock_guard lock(mutex);
        const auto session = sessions.find(session_id);
        // Empty here does not permit anything: the caller looks the session up again and finds out
        // for itself.
        if (session == sessions.end())
            return {};
        owner = session->second.owner;
        owner_uid = session->second.uid;
        open = session->second.streaming && !session->second.owner_gone;
    }
    std::string refusal = "session " + std::to_string(session_id) + " belongs to another client";
    if (sender == owner)
        return {};
    // An unknown uid matches nobody, not even an owner whose uid is unknown too.
    if (uid == unknown_uid || uid != owner_uid)
        return refusal;
    // Another connection of the same user may release the session once its stream has ended or its
    // owner has left the bus. The bus is asked as well, because the signal of the owner's leaving
    // may not have been handled yet.
    if (open && on_bus(owner))
        return refusal;
    return {};
}

// Whether `unique_name` is still connected; a daemon that cannot say counts
// as yes, so that nothing is released on a guess.
bool Provider::State::on_bus(const std::string &unique_name) {
    BusError error;
    sd_bus_message *raw = nullptr;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error.error, &raw, "s",
                           unique_name.c_str()) < 0)
        return true;
    MessagePtr reply(raw);
    int has_owner = 1;
    if (sd_bus_message_read(reply.get(), "b", &has_owner) < 0)
        return true;
    return has_owner != 0;
}

int Provider::State::supported_channels(sd_bus_message *call) {
    std::optional<Fault> fault;
    std::vector<int32_t> reply_channels;
    {
        std::lock_guard lock(mutex);
        fault = take_fault(Method::get_supported_channels);
        // A copy, so that the reply and the log line are made without the mutex and show the same
        // list, whatever set_channels() does meanwhile.
        reply_channels = channels;
    }
    count_call(Method::get_supported_channels);

    const uid_t uid = sender_uid(call);
    if (fault) {
        log(uid, "GetSupportedChannels -> " + describe(*fault));
        return answer(call, *fault);
    }
    std::string list;
    for (const int32_t channel : reply_channels) {
        if (!list.empty())
            list += ',';
        list += std::to_string(channel);
    }
    log(uid, "GetSupportedChannels -> [" + list + "]");
    sd_bus_message *raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0)
        return r;
    MessagePtr reply(raw);
    // Takes the size in bytes, not in elements; an empty list gives an empty array.
    r = sd_bus_message_append_array(reply.get(), 'i', reply_channels.data(),
                                    reply_channels.size() * sizeof(int32_t));
    if (r < 0)
        return r;
    return sd_bus_send(nullptr, reply.get(), nullptr);
}

int Provider::State::object_classifications(sd_bus_message *call) {
    int32_t channel = 0;
    int r = sd_bus_message_read(call, "i", &channel);
    if (r < 0)
        return r;
    std::optional<Fault> fault;
    std::vector<std::pair<int32_t, std::string>> reply_classes;
    bool served = true;
    {
        std::lock_guard lock(mutex);
        fault = take_fault(Method::get_object_classifications);
        reply_classes = classifications;
        served = !only_listed_channels ||
                 std::find(channels.begin(), channels.end(), channel) != channels.end();
    }
    count_call(Method::get_object_classifications);

    const uid_t uid = sender_uid(call);
    const std::string line = "GetObjectClassifications channel=" + std::to_string(channel) + " -> ";
    if (fault) {
        log(uid, line + describe(*fault));
        return answer(call, *fault);
    }
    // A channel that it does not serve has no table, as at SubscribeSocket.
    if (!served) {
        const std::string refusal = "channel " + std::to_string(channel) + " is not served";
        log(uid, line + "error " + invalid_channel + ": " + refusal);
        return sd_bus_reply_method_errorf(call, invalid_channel, "%s", refusal.c_str());
    }
    // Checked before any of the reply is built, so the client gets a clear error in place of a
    // message too large to send.
    if (const std::size_t size = classifications_reply_size(reply_classes);
        size > largest_reply_body) {
        log(uid, line + "error " + limits_exceeded + ": the table takes " + std::to_string(size) +
                     " bytes");
        return sd_bus_reply_method_errorf(
            call, limits_exceeded, "the table takes %zu bytes, more than a reply carries", size);
    }
    log(uid, line + std::to_string(reply_classes.size()) + " classifications");
    sd_bus_message *raw = nullptr;
    r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0)
        return r;
    MessagePtr reply(raw);
    r = sd_bus_message_open_container(reply.get(), 'a', "{is}");
    for (const auto &[id, name] : reply_classes) {
        // Catches a failure from opening the array or from the entry before; the check after the
        // loop covers the last entry and an empty table.
        if (r < 0)
            return r;
        r = sd_bus_message_append(reply.get(), "{is}", id, name.c_str());
    }
    if (r < 0 || (r = sd_bus_message_close_container(reply.get())) < 0)
        return r;
    return sd_bus_send(nullptr, reply.get(), nullptr);
}

// Returns once the name is owned and the serving thread runs. If start() throws, `state_` is
// already complete and its destructor undoes what had been set up.
Provider::Provider(Config config) : state_(std::make_unique<State>(std::move(config))) {
    state_->start();
}

// Defined here and not in the class, because unique_ptr needs the whole of State to destroy it.
Provider::~Provider() = default;

const std::string &Provider::bus_name() const {
    return state_->bus_name;
}

void Provider::set_channels(std::vector<int32_t> channels) {
    std::lock_guard lock(state_->mutex);
    state_->channels = std::move(channels);
}

void Provider::set_classifications(std::vector<std::pair<int32_t, std::string>> classifications) {
    std::lock_guard lock(state_->mutex);
    state_->classifications = std::move(classifications);
}

void Provider::set_stream(StreamPlan plan) {
    // Before the lock and the assignment: a plan that is refused leaves the old one in force.
    check_plan(plan);
    std::lock_guard lock(state_->mutex);
    state_->plan = std::move(plan);
}

void Provider::set_fault(Method method, Fault fault) {
    std::lock_guard lock(state_->mutex);
    // A fault for 0 calls is no fault and clears the one that was set.
    if (fault.remaining == 0)
        state_->faults[index_of(method)].reset();
    else
        state_->faults[index_of(method)] = std::move(fault);
}

void Provider::clear_fault(Method method) {
    std::lock_guard lock(state_->mutex);
    state_->faults[index_of(method)].reset();
}

int Provider::calls(Method method) const {
    std::lock_guard lock(state_->mutex);
    return state_->call_counts[index_of(method)];
}

std::vector<SubscribeCall> Provider::subscribe_calls() const {
    std::lock_guard lock(state_->mutex);
    return {state_->subscribe_calls.begin(), state_->subscribe_calls.end()};
}

std::vector<int32_t> Provider::unsubscribe_calls() const {
    std::lock_guard lock(state_->mutex);
    return {state_->unsubscribe_calls.begin(), state_->unsubscribe_calls.end()};
}

// Includes sessions whose stream has ended and which are kept for a late release; open_streams()
// leaves those out.
std::size_t Provider::sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}

std::size_t Provider::open_streams() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_streams;
}

uint64_t Provider::frames_written() const {
    return state_->frames_written.load(std::memory_order_relaxed);
}

Provider::Counts Provider::counts() const {
    std::lock_guard lock(state_->mutex);
    Counts counts = state_->counts;
    counts.open_streams = state_->open_streams;
    // A set, so that a user counts once: two streams of uid 1000 and one of uid 1001 make two
    // clients.
    std::set<uid_t> clients;
    for (const auto &entry : state_->sessions)
        if (entry.second.streaming)
            clients.insert(entry.second.uid);
    counts.clients = clients.size();
    return counts;
}

void Provider::close_streams() {
    // The returned vector is dropped at the end of the statement, when the mutex is free again.
    // Destroying the writers stops and joins them, so the provider's ends of those streams are
    // closed when this returns.
    state_->take_writers();
}

bool Provider::wait_for_calls(Method method, int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The counter runs from the provider's start and is not reset, so `count` is a total, and
    // calls made before the wait count towards it.
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->call_counts[index_of(method)] >= count; });
}

bool Provider::wait_for_open_streams(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // A writer whose stream ended is freed on the serving thread: until
    // then its thread runs and its stop descriptor is open.
    return state_->changed.wait_for(lock, timeout, [&] {
        return state_->open_streams == count && state_->ended_unreaped.empty();
    });
}

} // namespace tarvik_sim
