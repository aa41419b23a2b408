// The simulated provider service: a real D-Bus service on the bus that
// DBUS_SYSTEM_BUS_ADDRESS names, standing in for the radar provider in tests,
// benchmarks and demonstrations. Written against sd-bus alone; it does not use
// libtarvik, so the library is checked against an independent peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using sd_bus_message = struct sd_bus_message;

namespace tarvik_sim {

class Feed;

inline constexpr const char *plenvora_name = "com.ostrel.Plenvora1";
inline constexpr const char *plenvora_path = "/com/ostrel/Plenvora1";
inline constexpr const char *quastel_name = "com.ostrel.Quastel1";
inline constexpr const char *quastel_path = "/com/ostrel/Quastel1";
inline constexpr const char *scene_interface = "com.ostrel.Plenvora1.Scene";

enum class Method {
    subscribe_socket,
    unsubscribe_socket,
    get_supported_channels,
    get_object_classifications
};

// How the provider answers one method instead of its normal reply. A call
// that a fault answers has no other effect: SubscribeSocket opens no session,
// UnsubscribeSocket ends none. It is counted and recorded all the same.
struct Fault {
    enum class Kind { error, custom_reply, no_reply };
    Kind kind = Kind::error;
    std::string error_name;    // Kind::error
    std::string error_message; // Kind::error
    // Kind::custom_reply: fills the method return message (already created for
    // the call) with whatever body the test wants, e.g. only an int32 for
    // SubscribeSocket. Returns a negative errno to make the provider answer
    // with that errno instead.
    std::function<int(sd_bus_message *reply)> fill_reply;
    // How many calls the fault answers before normal replies resume; -1: all.
    int remaining = -1;

    // Throws std::invalid_argument when `name` is not a valid D-Bus error name
    // (the bus would drop the provider's connection for sending it).
    static Fault error(std::string name, std::string message = "simulated failure", int times = -1);
    static Fault reply(std::function<int(sd_bus_message *reply)> fill, int times = -1);
    // The call is never answered; the caller runs into its timeout.
    static Fault silence(int times = -1);
};

// How a session's scene stream ends.
enum class StreamEnd {
    keep_open,     // after frame_limit frames write nothing more, keep the socket open
    close,         // after frame_limit frames close the socket between frames
    cut_mid_frame, // after frame_limit frames write half of the next frame, then close
    bad_length,    // after frame_limit frames write a frame start with bad_length, keep open
};

// One message of a recorded stream, as a client received it.
struct RecordedMessage {
    std::chrono::nanoseconds arrival{0}; // since the recording began; never decreasing
    std::vector<uint8_t> bytes;
};

// A recorded stream, read one message at a time; each session replays one of
// its own, so that a replay holds a message per session, not the recording.
class RecordedStream {
  public:
    virtual ~RecordedStream() = default;
    // The next message into `message`, whose buffer may be reused; false at
    // the end. A throw ends the session's stream as if it had been cut.
    virtual bool next(RecordedMessage &message) = 0;
    // Whether every message begins with its own size, four bytes big-endian
    // (recorded in the prefix framing), rather than being a payload of the
    // header framing.
    virtual bool messages_are_frames() const = 0;
};

// What the provider writes into each new session's socket.
struct StreamPlan {
    bool enabled = true;          // false: hand out the socket, write nothing
    uint32_t message_size = 64;   // bytes of the client's buffer, at least message_header_size
    double frames_per_second = 0; // 0: as fast as the socket takes them
    int64_t frame_limit = -1;     // frames before `end` applies; -1: stream without end
    StreamEnd end = StreamEnd::keep_open;
    uint32_t bad_length = 0; // with StreamEnd::bad_length: the length field written
    uint32_t piece_size = 0; // write each frame in pieces of this many bytes; 0: in one write
    std::chrono::microseconds piece_pause{0}; // pause between two pieces of a frame
    // When set, each session calls it with its channel for a stream of its
    // own and replays its messages, in order, instead of generated ones;
    // message_size and frames_per_second do not apply. The client receives
    // each message as recorded in either framing: in the header framing it
    // follows a 12-byte header; in the prefix framing it is the frame itself
    // when the messages are frames, and follows a four-byte length otherwise.
    // frame_limit, piece_size and piece_pause apply; end is keep_open or
    // close. A throw from it ends the session's stream at once.
    std::function<std::unique_ptr<RecordedStream>(int32_t channel)> recording = nullptr;
    // With a recording: each message leaves at its recorded distance from the
    // first one, divided by pace_speed, instead of as fast as the socket takes
    // them.
    bool recorded_pace = false;
    // When set, each session writes what is pushed into the feed from its
    // opening on (see tarvik_sim/feed.hpp) instead of generated messages,
    // until the client hangs up; no other field of the plan applies. Not
    // together with a recording.
    std::shared_ptr<Feed> feed = nullptr;
    double pace_speed = 1.0;
    // With a recording: at its end it begins again, one mean message interval
    // after its last message, without end (frame_limit still applies).
    bool loop = false;
};

// Scene messages as the client receives them. Both framings hand the client a
// buffer that begins with its own size:
//   [0,4)   message size, big-endian (the prefix framing's length field; in the
//           header framing the payload repeats the header's length here)
//   [4,12)  sequence number, big-endian, 0 for a session's first frame
//   [12,16) check value, big-endian, over bytes [0,12) and [16,size)
//   [16,size) filler derived from the sequence number
inline constexpr uint32_t message_header_size = 16;

// Appends the wire bytes of message `sequence` in the framing of
// `data_format` (tarvik_framing/framing.hpp): in the header framing behind a
// 12-byte header. The check value is FNV-1a taken over little-endian
// 64-bit words, in four interleaved lanes over [16,size), then over [0,12),
// avalanched and folded to 32 bits; filler byte i is (sequence * 131 + i)
// mod 256. Throws std::invalid_argument when `message_size` is below
// message_header_size.
void append_frame(std::vector<uint8_t> &out, int32_t data_format, uint64_t sequence,
                  uint32_t message_size);

// Checks a delivered buffer; returns its sequence number when its size field,
// check value and filler are intact.
std::optional<uint64_t> verify_message(const void *message);

// Size of a delivered buffer, as its first four bytes state it.
uint32_t message_size(const void *message);

struct SubscribeCall {
    int32_t data_format = 0;
    int32_t channel = 0;
    // In the order received; none when there were more than max_options or
    // one with a name longer than max_option_name.
    std::vector<std::pair<std::string, bool>> options;
    int32_t session_id = -1; // the session handed out; -1 when the call failed
};

// The options of a SubscribeSocket call that the provider takes: the library
// sends four, none with a name of 20 bytes. A call with more, or with a
// longer name, is answered with org.freedesktop.DBus.Error.LimitsExceeded
// before any of them is kept or logged.
inline constexpr std::size_t max_options = 16;
inline constexpr std::size_t max_option_name = 64;

// The largest message body that a stock bus daemon passes (its
// max_message_size of 32 MiB, less room for the header). A service that
// sends a larger one is disconnected by the daemon.
inline constexpr std::size_t largest_reply_body = (std::size_t{32} << 20) - 4096;

// Bytes of the GetObjectClassifications reply body ("a{is}") for `table`.
std::size_t classifications_reply_size(const std::vector<std::pair<int32_t, std::string>> &table);

struct Config {
    std::string bus_name = plenvora_name; // the object path follows from it
    std::vector<int32_t> channels{1};
    // When set, SubscribeSocket for a channel not in `channels` is answered
    // with com.ostrel.Plenvora1.Error.InvalidChannel, as a real provider
    // does; when clear, every channel is served, for tests of the library
    // that keep the list and the subscribed channel apart.
    bool only_listed_channels = false;
    // (id, name) in the order they are sent; ids may repeat or be negative.
    std::vector<std::pair<int32_t, std::string>> classifications{{0, "unknown"}, {1, "car"}};
    StreamPlan stream;
    // In force before the name is owned, so that no client that is already
    // retrying gets a normal answer first.
    std::vector<std::pair<Method, Fault>> faults;
    // Called on the provider's thread, with no lock of the provider held, with
    // one line for each call received (its arguments and how it was
    // answered) and one for each stream that ended. What a client chose, such
    // as an option's name, is shown through tarvik_text::printable(). The
    // lines of each user (the caller's effective uid, or the opener's for a
    // stream's end) are paced: Provider::log_burst at once, then
    // Provider::log_lines_per_second; the lines beyond are dropped, and a
    // line says so when the dropping begins and another how many were
    // dropped before the user's next line.
    std::function<void(const std::string &line)> log;
    // How many of the newest SubscribeSocket and of the newest
    // UnsubscribeSocket calls subscribe_calls() and unsubscribe_calls() keep;
    // 0 keeps none, as tarvik-sim does, which serves every user of the bus.
    std::size_t calls_recorded = 4096;
    // Bounds on the sessions whose stream is open, in all and per user (the
    // caller's effective uid as the bus daemon knows it); 0: no bound. A
    // SubscribeSocket beyond either is answered with
    // org.freedesktop.DBus.Error.LimitsExceeded.
    std::size_t max_sessions = 0;
    std::size_t max_sessions_per_user = 0;
    // Called once on the provider's thread when the bus connection is lost
    // (the daemon stopped or dropped the provider), with why; the provider
    // serves nothing afterwards.
    std::function<void(const std::string &why)> on_bus_lost;
};

// Owns its bus name from construction to destruction; serves calls on a
// thread of its own. All member functions are thread-safe.
class Provider {
  public:
    // Connects to the system bus, registers the object and requests the name.
    // Throws std::runtime_error when the bus cannot be reached or the name is
    // taken, std::invalid_argument for an invalid bus name or stream plan.
    explicit Provider(Config config = {});
    // Closes every open stream, releases the name and the connection.
    ~Provider();
    Provider(const Provider &) = delete;
    Provider &operator=(const Provider &) = delete;

    const std::string &bus_name() const;

    void set_channels(std::vector<int32_t> channels);
    void set_classifications(std::vector<std::pair<int32_t, std::string>> classifications);
    // Counts for sessions opened afterwards. Throws std::invalid_argument when
    // message_size is below message_header_size, frames_per_second is
    // negative or not a number, or a recording's pace_speed is not above 0.
    void set_stream(StreamPlan plan);
    void set_fault(Method method, Fault fault);
    void clear_fault(Method method);

    // Calls received so far (answered or not).
    int calls(Method method) const;
    // The newest Config::calls_recorded calls, oldest first.
    std::vector<SubscribeCall> subscribe_calls() const;
    std::vector<int32_t> unsubscribe_calls() const;

    // Sessions whose stream socket the provider still holds open. A stream
    // ends when the plan closes it, when the client closes its end, on
    // UnsubscribeSocket (before its reply is sent) and on close_streams();
    // its thread and descriptors are given back then.
    //
    // A session belongs to the bus connection that opened it. Only that
    // connection may release it while it is on the bus and the stream is
    // open; once the connection is gone (the library opens one per call) or
    // the stream has ended, so may any connection of the same user. Any
    // other UnsubscribeSocket is answered with
    // com.ostrel.Plenvora1.Error.InvalidSession and changes nothing.
    //
    // A session whose stream ended stays known, and releasable, until
    // UnsubscribeSocket, until more than ended_sessions_kept later ones
    // ended, or until its connection leaves the bus, if that comes after
    // the client's end was closed. One whose connection left while the
    // client still held its end is kept for a release from another
    // connection, the way the library releases. Ids never handed out or
    // forgotten get com.ostrel.Plenvora1.SessionNotFound.
    std::size_t open_streams() const;
    // Sessions known: streaming, or ended and not yet forgotten.
    std::size_t sessions() const;
    static constexpr std::size_t ended_sessions_kept = 1024;
    // The pace of each user's log lines (see Config::log).
    static constexpr std::size_t log_burst = 200;
    static constexpr double log_lines_per_second = 20;
    // Frames written so far, over all sessions.
    uint64_t frames_written() const;
    // What the provider served and refused so far, for its metrics.
    struct Counts {
        std::size_t open_streams = 0;
        // Users (by uid) holding an open stream: a client's calls each come
        // on a bus connection of their own, so its user is what stays.
        std::size_t clients = 0;
        uint64_t sessions_opened = 0;
        uint64_t refused_channel = 0; // SubscribeSocket for a channel not served
        uint64_t refused_limits = 0;  // beyond max_sessions or max_sessions_per_user
        uint64_t refused_fault = 0;   // answered by a fault instead
    };
    Counts counts() const;
    // Closes every open stream at once, as a crashing pipeline would.
    void close_streams();

    // Block until the condition holds or the timeout passes; true when it holds.
    // wait_for_calls: at least `count` calls, each handled in full but for the
    // sending of its reply (its record made, its session opened or ended).
    // wait_for_open_streams: exactly `count` open streams, and the thread and
    // descriptors of every stream that ended given back.
    bool wait_for_calls(Method method, int count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_open_streams(std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tarvik_sim
