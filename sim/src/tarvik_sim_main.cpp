// tarvik-sim: the simulated provider as a process of its own, for tests that
// must keep it out of their own preloads (libfaketime) and for trying the
// library by hand, and for replaying a recording of `tarvik stream --output`.
// Serves until SIGINT or SIGTERM.
#include "tarvik_sim/provider.hpp"

#include "mqtt_relay.hpp"
#include "recording.hpp"
#include "tarvik_sim/feed.hpp"
#include "tarvik_sim/unique_fd.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

using tarvik_sim::Method;

constexpr int exit_usage = 2;

constexpr const char *usage_text =
    R"(Usage: tarvik-sim [OPTION]...
Serves the radar scene interface on the system bus (DBUS_SYSTEM_BUS_ADDRESS)
until SIGINT or SIGTERM. Prints "ready" once the bus name is owned; on
standard error it says what it serves, then one line per call received.

  --service plenvora|quastel    bus name to own (default plenvora)
  --channels LIST               supported channels, e.g. 1,2; "" for none
  --classes LIST                classifications, e.g. 0=unknown,1=car; "" for none
  --classes-file FILE           classifications, one id=name a line; names may hold
                                commas and blanks, lines starting with # are skipped
  --fail METHOD=ERROR[:MESSAGE] answer METHOD with the D-Bus error ERROR; repeatable
  --silent METHOD               never answer METHOD; repeatable
  --size N                      scene message size in bytes (at least 16, default 64)
  --rate HZ                     frames per second (default 0: as fast as read)
  --frames N                    frames per session, then the stream closes
  --end close|keep-open|cut-mid-frame|bad-length=N
                                what follows the last frame (default close)
  --pieces N                    write each frame in pieces of N bytes
  --piece-pause-us N            pause between two pieces, in microseconds
  --replay FILE                 stream the messages of a recording of
                                `tarvik stream --output` to each subscriber
                                instead of generated ones, then --end (close
                                or keep-open); --frames limits the count
  --realtime                    with --replay, at the recorded pace (default:
                                as fast as read)
  --from-mqtt URL               serve what tarvik-bridge publishes to the broker
                                at URL (mqtt://host[:port] or mqtts://...) on
                                --topic P/ID/CHANNEL/scene, and its retained
                                classification table; the channel is served
  --topic TOPIC                 the scene topic for --from-mqtt
  --qos 0|1                     QoS of the --from-mqtt subscription (default 1)
  --cafile, --cert, --key FILE  TLS files for --from-mqtt (mqtts:// only)
  --username NAME               user name at the broker
  --password-file FILE          the broker password: the file's first line
  --help                        show this text

METHOD is SubscribeSocket, UnsubscribeSocket, GetSupportedChannels or
GetObjectClassifications.

A replayed message reaches the client as it was recorded, whatever data
format the client asks for: in the header framing (formats 2 and below) it
follows a 12-byte header, in the prefix framing (3 and above) it is the frame,
since every recorded message begins with its own size. Without --channels the
recording's channel is listed. The recording is read into memory at the start;
a truncated or corrupt one is refused with the byte offset of the fault.
)";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename Number>
Number parse_number(std::string_view text, std::string_view what,
                    Number low = std::numeric_limits<Number>::lowest()) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low)
        throw UsageError("invalid " + std::string(what) + ": '" + std::string(text) + "'");
    return value;
}

// Splits on commas; an empty text is an empty list.
std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> items;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        items.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
        if (text.empty())
            items.emplace_back();
    }
    return items;
}

Method parse_method(std::string_view name) {
    if (name == "SubscribeSocket")
        return Method::subscribe_socket;
    if (name == "UnsubscribeSocket")
        return Method::unsubscribe_socket;
    if (name == "GetSupportedChannels")
        return Method::get_supported_channels;
    if (name == "GetObjectClassifications")
        return Method::get_object_classifications;
    throw UsageError("unknown method: '" + std::string(name) + "'");
}

// METHOD=ERROR_NAME[:message]
std::pair<Method, tarvik_sim::Fault> parse_failure(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        throw UsageError("--fail needs METHOD=ERROR_NAME[:message]");
    const Method method = parse_method(text.substr(0, equals));
    std::string_view error = text.substr(equals + 1);
    const std::size_t colon = error.find(':');
    const std::string name(error.substr(0, colon));
    try {
        if (colon == std::string_view::npos)
            return {method, tarvik_sim::Fault::error(name)};
        return {method, tarvik_sim::Fault::error(name, std::string(error.substr(colon + 1)))};
    } catch (const std::invalid_argument &invalid) {
        throw UsageError(invalid.what());
    }
}

void parse_end(std::string_view text, tarvik_sim::StreamPlan &plan) {
    constexpr std::string_view bad_length = "bad-length=";
    if (text == "close") {
        plan.end = tarvik_sim::StreamEnd::close;
    } else if (text == "keep-open") {
        plan.end = tarvik_sim::StreamEnd::keep_open;
    } else if (text == "cut-mid-frame") {
        plan.end = tarvik_sim::StreamEnd::cut_mid_frame;
    } else if (text.starts_with(bad_length)) {
        plan.end = tarvik_sim::StreamEnd::bad_length;
        plan.bad_length = parse_number<uint32_t>(text.substr(bad_length.size()), "bad length");
    } else {
        throw UsageError("invalid --end: '" + std::string(text) + "'");
    }
}

struct Options {
    tarvik_sim::Config config;
    std::optional<std::string> replay;
    bool channels_given = false;
    std::optional<std::string> from_mqtt;
    std::optional<std::string> topic;
    int relay_qos = 1;
    tarvik_mqtt::Settings relay;
    std::string password_file;
};

const char *method_name(Method method) {
    switch (method) {
    case Method::subscribe_socket:
        return "SubscribeSocket";
    case Method::unsubscribe_socket:
        return "UnsubscribeSocket";
    case Method::get_supported_channels:
        return "GetSupportedChannels";
    case Method::get_object_classifications:
        return "GetObjectClassifications";
    }
    return "";
}

std::pair<int32_t, std::string> parse_class(std::string_view item, const char *option) {
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos)
        throw UsageError(std::string(option) + " needs id=name items, not '" + std::string(item) +
                         "'");
    return {parse_number<int32_t>(item.substr(0, equals), "classification id"),
            std::string(item.substr(equals + 1))};
}

std::vector<std::pair<int32_t, std::string>> load_classes(std::string_view path) {
    std::ifstream file{std::string(path)};
    if (!file)
        throw UsageError("cannot read classification file " + std::string(path) + ": " +
                         std::strerror(errno));
    std::vector<std::pair<int32_t, std::string>> classes;
    std::string line;
    while (std::getline(file, line))
        if (!line.empty() && line.front() != '#')
            classes.push_back(parse_class(line, "--classes-file"));
    return classes;
}

// A relayed stream plays what the broker delivers; only the framing and the
// bus name are the simulator's own.
void check_relay_options(Options &options, const std::vector<std::string> &generated_only) {
    if (options.replay || !generated_only.empty())
        throw UsageError("--from-mqtt cannot be combined with " +
                         (options.replay ? std::string("--replay") : generated_only.front()));
    if (!options.topic)
        throw UsageError("--from-mqtt needs --topic P/ID/CHANNEL/scene");
    try {
        options.relay.broker = tarvik_mqtt::parse_broker_url(*options.from_mqtt);
        const tarvik_sim::RelayTopic relayed = tarvik_sim::parse_relay_topic(*options.topic);
        if (!options.channels_given)
            options.config.channels = {relayed.channel};
        options.relay.client_id = "tarvik-sim-" + std::to_string(getpid());
        if (!options.password_file.empty() && options.relay.username.empty())
            throw std::invalid_argument("--password-file needs --username");
        tarvik_mqtt::check(options.relay);
    } catch (const std::invalid_argument &invalid) {
        throw UsageError(invalid.what());
    }
    // The device's table replaces this one once its retained message arrives.
    options.config.classifications.clear();
    options.config.stream.feed = std::make_shared<tarvik_sim::Feed>();
}

// Empty after --help, which has been answered then.
std::optional<Options> parse_options(int argc, char **argv) {
    enum : int {
        service = 256,
        channels,
        classes,
        classes_file,
        fail,
        silent,
        size,
        rate,
        frames,
        end,
        pieces,
        piece_pause,
        replay,
        realtime,
        from_mqtt,
        topic,
        qos,
        cafile,
        cert,
        key,
        username,
        password_file,
        help
    };
    static const option long_options[] = {
        {"service", required_argument, nullptr, service},
        {"channels", required_argument, nullptr, channels},
        {"classes", required_argument, nullptr, classes},
        {"classes-file", required_argument, nullptr, classes_file},
        {"fail", required_argument, nullptr, fail},
        {"silent", required_argument, nullptr, silent},
        {"size", required_argument, nullptr, size},
        {"rate", required_argument, nullptr, rate},
        {"frames", required_argument, nullptr, frames},
        {"end", required_argument, nullptr, end},
        {"pieces", required_argument, nullptr, pieces},
        {"piece-pause-us", required_argument, nullptr, piece_pause},
        {"replay", required_argument, nullptr, replay},
        {"realtime", no_argument, nullptr, realtime},
        {"from-mqtt", required_argument, nullptr, from_mqtt},
        {"topic", required_argument, nullptr, topic},
        {"qos", required_argument, nullptr, qos},
        {"cafile", required_argument, nullptr, cafile},
        {"cert", required_argument, nullptr, cert},
        {"key", required_argument, nullptr, key},
        {"username", required_argument, nullptr, username},
        {"password-file", required_argument, nullptr, password_file},
        {"help", no_argument, nullptr, help},
        {nullptr, 0, nullptr, 0}};

    Options options;
    tarvik_sim::Config &config = options.config;
    tarvik_sim::StreamPlan &plan = config.stream;
    plan.end = tarvik_sim::StreamEnd::close;
    // Options that a replay cannot follow, by name, when given.
    std::vector<std::string> generated_only;
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        const std::string_view value = optarg ? optarg : "";
        switch (option) {
        case service:
            if (value == "plenvora")
                config.bus_name = tarvik_sim::plenvora_name;
            else if (value == "quastel")
                config.bus_name = tarvik_sim::quastel_name;
            else
                throw UsageError("--service is plenvora or quastel, not '" + std::string(value) +
                                 "'");
            break;
        case channels:
            options.channels_given = true;
            config.channels.clear();
            for (const std::string_view item : split_list(value))
                config.channels.push_back(parse_number<int32_t>(item, "channel"));
            break;
        case classes:
            config.classifications.clear();
            for (const std::string_view item : split_list(value))
                config.classifications.push_back(parse_class(item, "--classes"));
            break;
        case classes_file:
            config.classifications = load_classes(value);
            break;
        case fail:
            options.config.faults.push_back(parse_failure(value));
            break;
        case silent:
            options.config.faults.emplace_back(parse_method(value), tarvik_sim::Fault::silence());
            break;
        case size:
            generated_only.push_back("--size");
            plan.message_size =
                parse_number<uint32_t>(value, "size", tarvik_sim::message_header_size);
            break;
        case rate:
            generated_only.push_back("--rate");
            plan.frames_per_second = parse_number<double>(value, "rate", 0.0);
            if (!std::isfinite(plan.frames_per_second))
                throw UsageError("invalid rate: '" + std::string(value) + "'");
            break;
        case frames:
            plan.frame_limit = parse_number<int64_t>(value, "frame count", 0);
            break;
        case end:
            parse_end(value, plan);
            if (plan.end != tarvik_sim::StreamEnd::close &&
                plan.end != tarvik_sim::StreamEnd::keep_open)
                generated_only.push_back("--end " + std::string(value));
            break;
        case pieces:
            plan.piece_size = parse_number<uint32_t>(value, "piece size");
            break;
        case piece_pause:
            plan.piece_pause =
                std::chrono::microseconds(parse_number<int64_t>(value, "piece pause", 0));
            break;
        case replay:
            if (value.empty())
                throw UsageError("--replay needs a file name");
            options.replay = std::string(value);
            break;
        case realtime:
            plan.recorded_pace = true;
            break;
        case from_mqtt:
            options.from_mqtt = std::string(value);
            break;
        case topic:
            options.topic = std::string(value);
            break;
        case qos:
            options.relay_qos = parse_number<int>(value, "QoS", 0);
            if (options.relay_qos > 1)
                throw UsageError("invalid QoS: '" + std::string(value) + "'");
            break;
        case cafile:
            options.relay.cafile = std::string(value);
            break;
        case cert:
            options.relay.certfile = std::string(value);
            break;
        case key:
            options.relay.keyfile = std::string(value);
            break;
        case username:
            options.relay.username = std::string(value);
            break;
        case password_file:
            options.password_file = std::string(value);
            break;
        case help:
            std::fputs(usage_text, stdout);
            return std::nullopt;
        default:
            throw UsageError(std::string("unknown or incomplete option '") + argv[optind - 1] +
                             "'");
        }
    }
    if (optind < argc)
        throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
    if (options.replay && !generated_only.empty())
        throw UsageError("--replay cannot be combined with " + generated_only.front());
    if (plan.recorded_pace && !options.replay)
        throw UsageError("--realtime needs --replay");
    if (options.from_mqtt)
        check_relay_options(options, generated_only);
    else if (options.topic)
        throw UsageError("--topic needs --from-mqtt");
    return options;
}

// Reads the whole recording; every record is checked on the way.
std::shared_ptr<const std::vector<tarvik_sim::RecordedMessage>>
load_recording(const std::string &path, tarvik_recording::Header &header) {
    tarvik_recording::Reader reader(path);
    header = reader.header();
    auto messages = std::make_shared<std::vector<tarvik_sim::RecordedMessage>>();
    while (std::optional<tarvik_recording::Message> message = reader.next())
        messages->push_back(
            {std::chrono::nanoseconds(message->arrival_ns), std::move(message->bytes)});
    return messages;
}

std::string list_text(const std::vector<int32_t> &channels) {
    std::string text;
    for (const int32_t channel : channels) {
        if (!text.empty())
            text += ',';
        text += std::to_string(channel);
    }
    return text.empty() ? "none" : text;
}

std::string classes_text(const std::vector<std::pair<int32_t, std::string>> &classes) {
    std::string text;
    for (const auto &[id, name] : classes) {
        if (!text.empty())
            text += ',';
        text += std::to_string(id) + "=" + name;
    }
    return text.empty() ? "none" : text;
}

std::string end_text(const tarvik_sim::StreamPlan &plan) {
    switch (plan.end) {
    case tarvik_sim::StreamEnd::keep_open:
        return "then the socket stays open";
    case tarvik_sim::StreamEnd::close:
        return "then the socket closes";
    case tarvik_sim::StreamEnd::cut_mid_frame:
        return "then half a frame and the socket closes";
    case tarvik_sim::StreamEnd::bad_length:
        return "then a frame of length " + std::to_string(plan.bad_length);
    }
    return {};
}

// What the stream of each session holds, for the start line.
std::string stream_text(const tarvik_sim::StreamPlan &plan,
                        const std::optional<std::string> &replay,
                        const tarvik_recording::Header &header) {
    std::string text;
    const std::string limit =
        plan.frame_limit >= 0 ? ", at most " + std::to_string(plan.frame_limit) : "";
    if (plan.feed)
        return "serving what arrives from the broker";
    if (plan.recording) {
        const auto &messages = *plan.recording;
        const double seconds =
            messages.empty()
                ? 0.0
                : std::chrono::duration<double>(messages.back().arrival - messages.front().arrival)
                      .count();
        char span[32];
        std::snprintf(span, sizeof span, "%.3f", seconds);
        text = "replaying " + *replay + " (" + std::to_string(messages.size()) +
               " messages of data format " + std::to_string(header.data_format) + ", channel " +
               std::to_string(header.channel) + ", over " + span + " s)" + limit + ", " +
               (plan.recorded_pace ? "at the recorded pace" : "as fast as read");
    } else {
        char rate[48] = "as fast as read";
        if (plan.frames_per_second > 0)
            std::snprintf(rate, sizeof rate, "%g per second", plan.frames_per_second);
        text = std::to_string(plan.message_size) + "-byte messages, " + rate +
               (plan.frame_limit >= 0 ? ", " + std::to_string(plan.frame_limit) + " per session"
                                      : ", without end");
    }
    if (plan.piece_size > 0)
        text += ", in pieces of " + std::to_string(plan.piece_size) + " bytes";
    if (plan.frame_limit >= 0 || plan.recording)
        text += ", " + end_text(plan);
    return text;
}

std::string faults_text(const std::vector<std::pair<Method, tarvik_sim::Fault>> &faults) {
    std::string text;
    for (const auto &[method, fault] : faults)
        text +=
            std::string("; ") + method_name(method) +
            (fault.kind == tarvik_sim::Fault::Kind::no_reply ? " never answers"
                                                             : " fails with " + fault.error_name);
    return text;
}

} // namespace

int main(int argc, char **argv) {
    std::optional<Options> parsed;
    try {
        parsed = parse_options(argc, argv);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "tarvik-sim: %s\nTry 'tarvik-sim --help'.\n", error.what());
        return exit_usage;
    }
    if (!parsed)
        return 0;
    Options &options = *parsed;
    tarvik_recording::Header recorded;
    if (options.replay) {
        try {
            options.config.stream.recording = load_recording(*options.replay, recorded);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "tarvik-sim: %s\n", error.what());
            return 1;
        }
        if (!options.channels_given && recorded.channel >= 0)
            options.config.channels = {recorded.channel};
    }
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string start_line = "tarvik-sim: serving " + options.config.bus_name + " on " +
                                   (address ? address : "the system bus") + "; channels " +
                                   list_text(options.config.channels) + "; classes " +
                                   classes_text(options.config.classifications) + "; " +
                                   stream_text(options.config.stream, options.replay, recorded) +
                                   faults_text(options.config.faults);
    options.config.log = [](const std::string &line) {
        std::fprintf(stderr, "%s\n", line.c_str());
    };

    // Blocked before the provider starts its threads, so that they inherit
    // the mask and the signals only ever arrive through the signalfd.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) < 0) {
        std::perror("tarvik-sim: sigprocmask");
        return 1;
    }
    tarvik_sim::UniqueFd signals(signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!signals) {
        std::perror("tarvik-sim: signalfd");
        return 1;
    }

    try {
        if (!options.password_file.empty())
            options.relay.password = tarvik_mqtt::read_password_file(options.password_file);
        const std::shared_ptr<tarvik_sim::Feed> feed = options.config.stream.feed;
        tarvik_sim::Provider provider(std::move(options.config));
        std::optional<tarvik_sim::MqttRelay> relay;
        if (options.from_mqtt) {
            relay.emplace(
                options.relay, tarvik_sim::parse_relay_topic(*options.topic), options.relay_qos,
                feed, [&provider](auto table) { provider.set_classifications(std::move(table)); },
                [](const std::string &line) {
                    std::fprintf(stderr, "tarvik-sim: %s\n", line.c_str());
                });
            relay->start();
        }
        std::fprintf(stderr, "%s\n", start_line.c_str());
        std::fputs("ready\n", stdout);
        std::fflush(stdout);

        signalfd_siginfo info{};
        ssize_t got;
        while ((got = read(signals.get(), &info, sizeof info)) < 0 && errno == EINTR) {
        }
        if (got != sizeof info) {
            std::perror("tarvik-sim: signalfd");
            return 1;
        }
        std::fprintf(stderr, "tarvik-sim: %s, stopping\n", strsignal(int(info.ssi_signo)));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "tarvik-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
