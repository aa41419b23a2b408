// tarvik-sim: the simulated provider as a process of its own, for tests that
// must keep it out of their own preloads (libfaketime) and for trying the
// library by hand, and for replaying a recording of `tarvik stream --output`.
// Serves until SIGINT or SIGTERM.
#include "tarvik_sim/provider.hpp"

#include "class_names.hpp"
#include "mqtt_relay.hpp"
#include "nats_relay.hpp"
#include "provider_metrics.hpp"
#include "tarvik_metrics/listener.hpp"
#include "tarvik_metrics/textfile.hpp"
#include "tarvik_mqtt/broker_options.hpp"
#include "tarvik_sim/feed.hpp"
#include <tarvik_options/options.hpp>
#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/error_text.hpp>
#include <tarvik_posix/stop_signals.hpp>
#include <tarvik_posix/wakeup.hpp>
#include <tarvik_recording/recording.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

using tarvik_sim::Method;

// The defaults named in this text are set elsewhere: the session bounds in parse_options, the
// textfile interval in main. A change there has to be made here too.
constexpr const char *usage_text =
    R"(Usage: tarvik-sim [OPTION]...
Serves the radar scene interface on the system bus (DBUS_SYSTEM_BUS_ADDRESS)
until SIGINT or SIGTERM, or with status 1 once the bus is lost. Prints
"ready" once the bus name is owned; on standard error it says what it serves,
then one line per call received. Only the listed channels are served.

      --service plenvora|quastel  bus name to own (default plenvora)
  -c, --channels LIST             supported channels, e.g. 1,2; "" for none
      --classes LIST              classifications, e.g. 0=unknown,1=car; "" for none
      --classes-file FILE         classifications, one id=name a line; names may
                                  hold commas and blanks, lines starting with #
                                  are skipped; names are UTF-8 without NUL
      --fail METHOD=ERROR[:MESSAGE]
                                  answer METHOD with the D-Bus error ERROR;
                                  repeatable
      --silent METHOD             never answer METHOD; repeatable
      --fail-times N              answer only the first N calls of each --fail
                                  and --silent METHOD so, the later ones as
                                  usual: a service that comes up in the end
      --size N                    scene message size in bytes (at least 16,
                                  default 64)
      --rate HZ                   frames per second (default 0: as fast as read)
  -n, --frames N                  frames per session, then the stream closes
      --end close|keep-open|cut-mid-frame|bad-length=N
                                  what follows the last frame (default close)
      --pieces N                  write each frame in pieces of N bytes
      --piece-pause-us N          pause between two pieces, in microseconds
      --replay FILE               serve the channel of a recording of
                                  `tarvik stream --output`: its messages to
                                  each subscriber instead of generated ones,
                                  then --end (close or keep-open); --frames
                                  limits the count; repeatable, one recording
                                  a channel
      --salvage                   with --replay, serve the whole records before
                                  a damaged one instead of refusing the file,
                                  and say what was left out
      --realtime                  with --replay or a replay of --from-nats, at
                                  the recorded pace (default:
                                  as fast as read)
      --speed X                   with --realtime, X times the recorded pace
      --loop                      with --replay, begin again at the end, one
                                  mean interval after the last message
      --from-mqtt URL             serve what tarvik-bridge publishes to the
                                  broker at URL (mqtt://host[:port] or
                                  mqtts://...) on --topic P/ID/CHANNEL/scene,
                                  and its retained classification table; the
                                  channel is served while the device's status
                                  is online; repeatable: the next broker is
                                  used when one goes away
      --mqtt-version 5|3.1.1      MQTT version of --from-mqtt, as the bridge's
                                  (default 5)
      --keepalive S               MQTT keep-alive of --from-mqtt in seconds
                                  (default 30); a broker that answers nothing
                                  for two of them is left for the next
      --connect-timeout S         seconds a broker of --from-mqtt has to accept
                                  the connection before the next is tried
                                  (default 10)
      --topic TOPIC               the scene topic for --from-mqtt
      --qos 0|1                   QoS of the --from-mqtt subscription (default 1)
      --cafile, --cert, --key FILE
                                  TLS files for --from-mqtt (mqtts:// only)
      --username NAME             user name at the broker
      --password-file FILE        the broker password: the file's first line; a
                                  file that others may read is refused
      --from-nats URL             serve what tarvik-bridge publishes to the NATS
                                  JetStream stream --stream on the cluster at
                                  URL (nats://host[:port] or tls://...), on
                                  --subject P.ID.CHANNEL.scene, and the device's
                                  table from the stream NAME-status;
                                  repeatable: the cluster's seed list. Live
                                  from the start on, or each session replays
                                  the stream from --since or --start-sequence
                                  to the message last stored, then --end; the
                                  TLS files, user, password file, connect
                                  timeout and --max-message apply as to
                                  --from-mqtt
      --stream NAME               the stream for --from-nats (default tarvik)
      --subject SUBJECT           the scene subject for --from-nats
      --since DURATION            replay from this long ago: 90s, 30m, 24h, 7d
      --start-sequence N          replay from this stream sequence on
      --creds FILE                the NATS user's credentials file; a file that
                                  others may read is refused
      --max-message BYTES         with --from-mqtt, the largest scene or classes
                                  message taken (default 1048576); a larger one
                                  is refused with a line, the last good one kept
      --max-sessions N            sessions served at once, in all (default 256;
                                  0 for no bound)
      --max-sessions-per-user N   sessions one user may hold at once (default
                                  64; 0 for no bound)
      --metrics-listen [ADDR:]PORT
                                  serve the metrics for Prometheus on
                                  http://ADDR:PORT/metrics (ADDR 127.0.0.1
                                  unless given; an IPv6 address in brackets)
      --metrics-textfile FILE     write the metrics to FILE, replaced at once,
                                  for the node exporter's textfile collector
      --metrics-interval S        seconds between two writes of the textfile,
                                  up to 3600 (default 10)
  -h, --help                      show this text
  -V, --version                   show the version

METHOD is SubscribeSocket, UnsubscribeSocket, GetSupportedChannels or
GetObjectClassifications.

A replayed message reaches the client as it was recorded, whatever data
format the client asks for (see tarvik-recording(5)). The replay lists and
serves exactly the recorded channels, each from its own recording; any other
channel is refused with InvalidChannel. It serves the recorded
classification table unless --classes says otherwise. Each recording is
checked through every record header at the start, and a truncated or
corrupt one is refused with the byte offset of the fault (or, with
--salvage, served up to it); each session then reads it anew, one message
at a time.
)";

using tarvik_options::UsageError;

// Turns the whole text into one number or throws a UsageError that names `what`. from_chars skips
// no blanks and takes no plus sign, so " 5", "+5" and "5x" are refused, as is a value that Number
// cannot hold. For an unsigned Number a minus sign is refused as well. Without `low` the type's
// own range is the bound.
template <typename Number>
Number parse_number(std::string_view text, std::string_view what,
                    Number low = std::numeric_limits<Number>::lowest()) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A NaN compares false with `low` and so passes; a caller that parses a double has to test for
    // it, as --rate does.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low)
        throw UsageError("invalid " + std::string(what) + ": '" + std::string(text) + "'");
    return value;
}

// Splits on commas; an empty text is an empty list.
std::vector<std::string_view> split_list(std::string_view text) {
    // The items are views into the caller's text and must not outlive it.
    std::vector<std::string_view> items;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        items.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
        // The loop would stop at an empty rest and lose the item after a trailing comma. So "1,"
        // gives "1" and an empty item, which parse_number then refuses, instead of being taken for
        // "1".
        if (text.empty())
            items.emplace_back();
    }
    return items;
}

// The inverse of method_name. The match is exact, including case.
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
    // Cuts at the first '=' and then at the first ':' after it, so that the message may hold both
    // signs: "UnsubscribeSocket=a.b.C:x: y=z" gives the error a.b.C with the message "x: y=z".
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        throw UsageError("--fail needs METHOD=ERROR_NAME[:message]");
    const Method method = parse_method(text.substr(0, equals));
    std::string_view error = text.substr(equals + 1);
    const std::size_t colon = error.find(':');
    const std::string name(error.substr(0, colon));
    // An error name that Fault::error rejects is a mistake on the command line, so it is reported
    // like the other usage errors.
    try {
        // Without a colon the message is left to Fault::error; a colon with nothing after it
        // passes an empty message.
        if (colon == std::string_view::npos)
            return {method, tarvik_sim::Fault::error(name)};
        return {method, tarvik_sim::Fault::error(name, std::string(error.substr(colon + 1)))};
    } catch (const std::invalid_argument &invalid) {
        throw UsageError(invalid.what());
    }
}

// Sets plan.end and, for bad-length alone, plan.bad_length. "bad-length=7" stores 7, while
// "bad-length=" is refused because parse_number takes no empty text.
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

// What parse_options gathers and main then completes: main adds the recorded channels and classes,
// the passwords and the callbacks before it moves `config` into the provider.
struct Options {
    tarvik_sim::Config config;
    std::vector<std::string> replays;
    tarvik_recording::OnDamage on_damage = tarvik_recording::OnDamage::refuse;
    // Tells an empty --channels from none at all. A topic or subject supplies the channel only
    // when this is false, and a replay refuses the option.
    bool channels_given = false;
    // When set, the recordings' own tables are not consulted, so they need not agree either.
    bool classes_given = false;
    // Takes the broker options off the command line. A NATS relay uses some of them too: TLS
    // files, user, password file, connect timeout and the message bound.
    tarvik_mqtt::BrokerOptions broker{{"from-mqtt", true, true}};
    std::optional<std::string> topic;
    int relay_qos = 1;
    tarvik_mqtt::Settings relay; // of the broker options, once checked
    // Empty means that no listener is started.
    std::optional<tarvik_metrics::ListenAddress> metrics_listen;
    // Empty means that no textfile is written, and main then waits without a timeout.
    std::string metrics_textfile;
    // Stays empty unless given, so that an interval without a textfile can be refused; main fills
    // in the default of 10 seconds.
    std::optional<double> metrics_interval_s;
    std::vector<std::string> from_nats;
    tarvik_sim::NatsSource nats;
    std::optional<std::string> subject;
    // Given only with --from-nats, by name; and the MQTT relay's own.
    std::vector<std::string> nats_only;
    // Both lists hold the spelling of the options, for the error messages.
    std::vector<std::string> mqtt_only;
};

// Has no default case, so that a compiler can warn of an enumerator added without a name. The
// empty text after the switch is for a value outside the enumeration.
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

// Cuts at the first '=', so a name may hold further ones: "3=a=b" is class 3 named "a=b". `option`
// only serves the error messages, since an item from the command line and a line of a file both
// come through here.
std::pair<int32_t, std::string> parse_class(std::string_view item, const char *option) {
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos)
        throw UsageError(std::string(option) + " needs id=name items, not '" + std::string(item) +
                         "'");
    std::pair<int32_t, std::string> parsed{
        parse_number<int32_t>(item.substr(0, equals), "classification id"),
        std::string(item.substr(equals + 1))};
    // class_name_fault answers an empty text for a name that can be served, and otherwise the rest
    // of the error sentence.
    if (const std::string fault = tarvik_sim::class_name_fault(parsed.second); !fault.empty())
        throw UsageError(std::string(option) + ": the name of class " +
                         std::to_string(parsed.first) + " " + fault);
    return parsed;
}

// Reads one class from each line, in file order. The lines are not split on commas as --classes
// is, which is what lets a name hold one.
std::vector<std::pair<int32_t, std::string>> load_classes(std::string_view path) {
    std::ifstream file{std::string(path)};
    if (!file)
        throw UsageError("cannot read classification file " + std::string(path) + ": " +
                         tarvik_posix::error_text(errno));
    std::vector<std::pair<int32_t, std::string>> classes;
    std::string line;
    // Counts the skipped lines too, so that the number in an error is the one that an editor
    // shows.
    for (int number = 1; std::getline(file, line); ++number) {
        // Only a line of no characters, or one with '#' as its very first, is skipped. A line of
        // blanks goes on to parse_class and is refused for its missing '='.
        if (line.empty() || line.front() == '#')
            continue;
        // parse_class knows neither file nor line, so its error is thrown again with both in
        // front, as in "classes.txt:3: ...".
        try {
            classes.push_back(parse_class(line, "--classes-file"));
        } catch (const UsageError &error) {
            throw UsageError(std::string(path) + ":" + std::to_string(number) + ": " +
                             error.what());
        }
    }
    return classes;
}

// The least room that a live relay's Feed gets, 16 MiB. Four times the largest message takes over
// once that is more: with a 1 MiB bound the feed keeps 16 MiB, with an 8 MiB bound it gets 32 MiB.
constexpr std::size_t relay_backlog_bytes = std::size_t{16} << 20;

// A relayed stream plays what the broker delivers; only the framing and the
// bus name are the simulator's own.
void check_relay_options(Options &options, const std::vector<std::string> &generated_only) {
    // Runs after the last option is read, so the order on the command line does not matter. The
    // message names --replay first, else the first option given that shapes generated frames.
    if (!options.replays.empty() || !generated_only.empty())
        throw UsageError("--from-mqtt cannot be combined with " + (!options.replays.empty()
                                                                       ? std::string("--replay")
                                                                       : generated_only.front()));
    if (!options.topic)
        throw UsageError("--from-mqtt needs --topic P/ID/CHANNEL/scene");
    // The process id keeps two simulators on one host from using the same name at the broker.
    options.relay = options.broker.settings("tarvik-sim-" + std::to_string(getpid()));
    // Parsed here to refuse a bad topic as a usage error and to learn its channel; main parses it
    // again for the relay itself. With p/7/2/scene, channel 2 is listed unless --channels was
    // given.
    try {
        const tarvik_sim::RelayTopic relayed = tarvik_sim::parse_relay_topic(*options.topic);
        if (!options.channels_given)
            options.config.channels = {relayed.channel};
    } catch (const std::invalid_argument &invalid) {
        throw UsageError(invalid.what());
    }
    // The device's table replaces this one once its retained message arrives.
    options.config.classifications.clear();
    // A slow session keeps at most a few of the largest messages waiting.
    options.config.stream.feed = std::make_shared<tarvik_sim::Feed>(
        1024, std::max(relay_backlog_bytes, 4 * options.broker.max_message()));
}

// A relay from a NATS cluster: the same limits as one from MQTT, and the
// broker options that the two protocols share.
void check_nats_options(Options &options, const std::vector<std::string> &generated_only) {
    // The same refusal as for --from-mqtt: a relayed stream takes its messages from elsewhere, so
    // an option that shapes generated ones has nothing to act on.
    if (!options.replays.empty() || !generated_only.empty())
        throw UsageError("--from-nats cannot be combined with " + (!options.replays.empty()
                                                                       ? std::string("--replay")
                                                                       : generated_only.front()));
    // The broker options as given, before settings() has checked them. That call is made for an
    // MQTT relay; here the shared values are copied and checked as NATS settings instead.
    const tarvik_mqtt::Settings &given = options.broker.given();
    // The version and the keep-alive leave no trace of having been given, so they are compared
    // with their defaults. Naming the default value is therefore accepted.
    if (!options.broker.urls().empty() || !options.mqtt_only.empty() ||
        given.version != tarvik_mqtt::Version::v5 ||
        given.keepalive_seconds != tarvik_mqtt::Settings{}.keepalive_seconds)
        throw UsageError("--from-nats cannot be combined with --from-mqtt or its options");
    if (!options.subject)
        throw UsageError("--from-nats needs --subject P.ID.CHANNEL.scene");
    // Each of them sets where a replay begins, and there can be one beginning.
    if (options.nats.since_ns && options.nats.start_sequence)
        throw UsageError("--since and --start-sequence exclude each other");
    if (options.config.stream.loop)
        throw UsageError("--loop needs --replay");
    tarvik_nats::Settings &nats = options.nats.nats;
    // Bad URLs, a bad subject and settings that do not fit together all arrive as invalid_argument
    // and leave as one UsageError, before any connection is tried.
    try {
        for (const std::string &url : options.from_nats)
            nats.servers.push_back(tarvik_nats::parse_server_url(url));
        options.nats.topic = tarvik_sim::parse_relay_subject(*options.subject);
        // As with a topic, the subject's channel is the default and --channels has the last word.
        if (!options.channels_given)
            options.config.channels = {options.nats.topic.channel};
        nats.cafile = given.cafile;
        nats.certfile = given.certfile;
        nats.keyfile = given.keyfile;
        nats.username = given.username;
        nats.connect_timeout = given.connect_timeout;
        nats.name = "tarvik-sim-" + std::to_string(getpid());
        // Only the file's name is looked at here. main reads the password itself, once the options
        // are known to be good.
        if (!options.broker.password_file().empty() && nats.username.empty())
            throw std::invalid_argument("--password-file needs --username");
        tarvik_nats::check(nats);
    } catch (const std::invalid_argument &invalid) {
        throw UsageError(invalid.what());
    }
    // The bound on a message comes from the shared broker options, so --max-message has one
    // meaning and one default for both relays.
    options.nats.max_message = options.broker.max_message();
    options.config.classifications.clear();
    // A live relay needs one Feed for all sessions. A replay leaves it null, since main then gives
    // each session a pass of its own through the stream.
    if (!options.nats.replay())
        options.config.stream.feed = std::make_shared<tarvik_sim::Feed>(
            1024, std::max(relay_backlog_bytes, 4 * options.broker.max_message()));
}

// Empty after --help or --version, which have been answered then.
std::optional<Options> parse_options(int argc, char **argv) {
    using tarvik_options::Value;
    // An option added here also needs a branch in the loop below. The trailing true marks the ones
    // that the usage text calls repeatable. The broker's options are not in this table; they are
    // joined to it for the parse.
    static constexpr tarvik_options::Option known[] = {
        {"service", 0, Value::required},
        {"channels", 'c', Value::required},
        {"classes", 0, Value::required},
        {"classes-file", 0, Value::required},
        {"fail", 0, Value::required, true},
        {"silent", 0, Value::required, true},
        {"fail-times", 0, Value::required},
        {"size", 0, Value::required},
        {"rate", 0, Value::required},
        {"frames", 'n', Value::required},
        {"end", 0, Value::required},
        {"pieces", 0, Value::required},
        {"piece-pause-us", 0, Value::required},
        {"replay", 0, Value::required, true},
        {"salvage"},
        {"realtime"},
        {"speed", 0, Value::required},
        {"loop"},
        {"topic", 0, Value::required},
        {"qos", 0, Value::required},
        {"from-nats", 0, Value::required, true},
        {"stream", 0, Value::required},
        {"subject", 0, Value::required},
        {"since", 0, Value::required},
        {"start-sequence", 0, Value::required},
        {"creds", 0, Value::required},
        {"max-sessions", 0, Value::required},
        {"max-sessions-per-user", 0, Value::required},
        {"metrics-listen", 0, Value::required},
        {"metrics-textfile", 0, Value::required},
        {"metrics-interval", 0, Value::required},
    };
    Options options;
    const tarvik_options::Parsed parsed =
        tarvik_options::parse(argc, argv, options.broker.with(known));

    // The simulator's own defaults go in before the options are read, so that an option replaces
    // them. These are the values that the usage text promises.
    tarvik_sim::Config &config = options.config;
    config.only_listed_channels = true;
    config.max_sessions = 256;
    config.max_sessions_per_user = 64;
    config.calls_recorded = 0;
    tarvik_sim::StreamPlan &plan = config.stream;
    plan.end = tarvik_sim::StreamEnd::close;
    // Options that a replay cannot follow, by name, when given.
    std::vector<std::string> generated_only;
    // The plan's speed alone cannot tell whether --speed was given, and without --realtime it has
    // to be refused.
    bool speed_given = false;
    bool classes_option = false;
    // Held back until the loop is over, because it applies to each fault, including those that
    // follow it on the command line.
    std::optional<int> fault_times;
    for (const tarvik_options::Given &given : parsed.options) {
        const std::string_view name = given.name;
        const std::string_view value = given.value;
        if (name == "help") {
            std::fputs(usage_text, stdout);
            return std::nullopt;
        }
        if (name == "version") {
            tarvik_options::print_version("tarvik-sim", TARVIK_TOOLS_VERSION);
            return std::nullopt;
        }
        // take() answers true for an option of the broker's and has stored it then, so these names
        // need no branch below.
        if (options.broker.take(given))
            continue;
        if (name == "service") {
            if (value == "plenvora")
                config.bus_name = tarvik_sim::plenvora_name;
            else if (value == "quastel")
                config.bus_name = tarvik_sim::quastel_name;
            else
                throw UsageError("--service is plenvora or quastel, not '" + std::string(value) +
                                 "'");
        } else if (name == "channels") {
            // The list replaces the default channels instead of adding to them. An empty value
            // leaves it empty, and with only_listed_channels set no channel is served then.
            options.channels_given = true;
            config.channels.clear();
            for (const std::string_view item : split_list(value))
                config.channels.push_back(parse_number<int32_t>(item, "channel"));
        } else if (name == "classes" || name == "classes-file") {
            // std::exchange sets the flag and hands back its old value: the first of the two
            // options finds false and goes on, the second finds true and is refused.
            if (std::exchange(classes_option, true))
                throw UsageError("--classes and --classes-file exclude each other");
            options.classes_given = true;
            config.classifications.clear();
            if (name == "classes-file")
                config.classifications = load_classes(value);
            else
                for (const std::string_view item : split_list(value))
                    config.classifications.push_back(parse_class(item, "--classes"));
        } else if (name == "fail") {
            options.config.faults.push_back(parse_failure(value));
        } else if (name == "silent") {
            // A silenced method is a fault like a failing one, so --fail-times and the start line
            // cover both.
            options.config.faults.emplace_back(parse_method(value), tarvik_sim::Fault::silence());
        } else if (name == "fail-times") {
            // At least 1, which leaves -1 free to mean without limit.
            fault_times = parse_number<int>(value, "count of calls", 1);
        } else if (name == "size") {
            // Noted by name, so that a replay or a relay can refuse it after the loop. The size
            // has to leave room for the message header.
            generated_only.emplace_back("--size");
            plan.message_size =
                parse_number<uint32_t>(value, "size", tarvik_sim::message_header_size);
        } else if (name == "rate") {
            generated_only.emplace_back("--rate");
            plan.frames_per_second = parse_number<double>(value, "rate", 0.0);
            // from_chars reads "inf" and "nan" as numbers, and the lower bound stops neither. A
            // rate of 0 is fine and means as fast as read.
            if (!std::isfinite(plan.frames_per_second))
                throw UsageError("invalid rate: '" + std::string(value) + "'");
        } else if (name == "frames") {
            // 0 is a limit like any other and gives sessions without frames; no limit is a
            // negative count, which cannot be given here.
            plan.frame_limit = parse_number<int64_t>(value, "frame count", 0);
        } else if (name == "end") {
            parse_end(value, plan);
            // A recorded or relayed stream can be closed or left open at its end, but the other
            // two endings belong to generated frames. The whole option is noted, so the error
            // reads for instance "--end bad-length=7".
            if (plan.end != tarvik_sim::StreamEnd::close &&
                plan.end != tarvik_sim::StreamEnd::keep_open)
                generated_only.push_back("--end " + std::string(value));
        } else if (name == "pieces") {
            plan.piece_size = parse_number<uint32_t>(value, "piece size");
        } else if (name == "piece-pause-us") {
            plan.piece_pause =
                std::chrono::microseconds(parse_number<int64_t>(value, "piece pause", 0));
        } else if (name == "replay") {
            if (value.empty())
                throw UsageError("--replay needs a file name");
            options.replays.emplace_back(value);
        } else if (name == "salvage") {
            options.on_damage = tarvik_recording::OnDamage::salvage;
        } else if (name == "realtime") {
            // Whether there is a recorded pace to follow is checked after the loop, when all
            // sources are known.
            plan.recorded_pace = true;
        } else if (name == "speed") {
            speed_given = true;
            plan.pace_speed = tarvik_options::to_number(given, 0);
        } else if (name == "loop") {
            plan.loop = true;
        } else if (name == "topic") {
            // The topic is noted as well as stored, because check_nats_options refuses whatever is
            // in this list.
            options.mqtt_only.push_back(given.spelling);
            options.topic = std::string(value);
        } else if (name == "from-nats") {
            options.from_nats.emplace_back(value);
        } else if (name == "stream" || name == "subject" || name == "since" ||
                   name == "start-sequence" || name == "creds") {
            // These five mean nothing without a NATS cluster, so they are noted for the check
            // after the loop.
            options.nats_only.push_back(given.spelling);
            if (name == "stream")
                options.nats.stream = std::string(value);
            else if (name == "subject")
                options.subject = std::string(value);
            else if (name == "creds")
                options.nats.nats.credentials_file = std::string(value);
            else if (name == "start-sequence")
                options.nats.start_sequence = tarvik_options::to_count(given, 1);
            else
                try {
                    // The duration becomes a fixed instant now, at the parse: with 90s it is the
                    // present time less 90000000000 ns. Sessions that open hours later still
                    // replay from that instant and not from 90 seconds before themselves.
                    const auto ago = tarvik_nats::parse_duration(value);
                    options.nats.since_ns =
                        tarvik_posix::wall_clock_ns() -
                        std::chrono::duration_cast<std::chrono::nanoseconds>(ago).count();
                } catch (const std::invalid_argument &error) {
                    throw UsageError(error.what());
                }
        } else if (name == "qos") {
            options.mqtt_only.push_back(given.spelling);
            // The lower bound refuses negative values and the next test anything above 1.
            options.relay_qos = parse_number<int>(value, "QoS", 0);
            if (options.relay_qos > 1)
                throw UsageError("invalid QoS: '" + std::string(value) + "'");
        } else if (name == "max-sessions") {
            // An unsigned type, so a minus sign is refused. 0 passes and stands for no bound,
            // which fit_descriptor_limit relies on as well.
            config.max_sessions = parse_number<std::size_t>(value, "session count");
        } else if (name == "max-sessions-per-user") {
            config.max_sessions_per_user = parse_number<std::size_t>(value, "session count");
        } else if (name == "metrics-listen") {
            try {
                options.metrics_listen = tarvik_metrics::parse_listen_address(value);
            } catch (const std::invalid_argument &invalid) {
                // The parser's text lacks the option, so it is put in front.
                throw UsageError("invalid " + given.spelling + " " + invalid.what());
            }
        } else if (name == "metrics-textfile") {
            if (value.empty())
                throw UsageError("--metrics-textfile needs a file name");
            options.metrics_textfile = std::string(value);
        } else if (name == "metrics-interval") {
            options.metrics_interval_s = tarvik_options::to_seconds(given);
            // The cap also keeps the interval within an int once main has turned it into
            // milliseconds: 3600 s is 3600000 ms.
            if (*options.metrics_interval_s > 3600)
                throw UsageError("invalid " + given.spelling + " '" + given.value +
                                 "': at most 3600 seconds");
        }
    }
    // After the options, so that --help is answered whatever else was given.
    tarvik_options::expect_operands(parsed, 0, 0, "");
    // From here on the options are checked against each other. This has to follow the loop, as any
    // of them may come before the one it depends on.
    const bool from_nats = !options.from_nats.empty();
    // False when both sources are given, so that check_nats_options gets to refuse the pair.
    const bool relaying = !options.broker.urls().empty() && !from_nats;
    // Without a source the broker options would have no effect, so the first one is refused by
    // name. With --from-nats they pass here, and check_nats_options sorts out which of them apply.
    if (!relaying && !from_nats && !options.broker.first_other().empty())
        throw UsageError(options.broker.first_other() + " needs --from-mqtt");
    if (!from_nats && !options.nats_only.empty())
        throw UsageError(options.nats_only.front() + " needs --from-nats");
    // A count with no fault to apply it to would go unnoticed.
    if (fault_times && config.faults.empty())
        throw UsageError("--fail-times needs --fail or --silent");
    // Each fault gets its own counter with the same start value: after --fail-times 2, two failing
    // methods fail twice each. -1 means without limit.
    for (auto &[method, fault] : config.faults)
        fault.remaining = fault_times.value_or(-1);
    if (from_nats)
        check_nats_options(options, generated_only);
    else if (relaying)
        check_relay_options(options, generated_only);
    else if (options.topic)
        throw UsageError("--topic needs --from-mqtt");
    const bool replay = !options.replays.empty();
    if (replay && !generated_only.empty())
        throw UsageError("--replay cannot be combined with " + generated_only.front());
    // A replay serves what was recorded; another channel would get another
    // channel's messages.
    if (replay && options.channels_given)
        throw UsageError("--replay serves the recorded channels and cannot be combined with "
                         "--channels");
    // True for --from-nats with a starting point. Such a stream has recorded times to follow,
    // which a live one has not.
    const bool nats_replay = from_nats && options.nats.replay();
    if (plan.recorded_pace && !replay && !nats_replay)
        throw UsageError("--realtime needs --replay, or --from-nats with --since or "
                         "--start-sequence");
    if (plan.loop && !replay)
        throw UsageError("--loop needs --replay");
    // Checked against the value, since --salvage is what changes it from the default.
    if (options.on_damage == tarvik_recording::OnDamage::salvage && !replay)
        throw UsageError("--salvage needs --replay");
    if (speed_given && !plan.recorded_pace)
        throw UsageError("--speed needs --realtime");
    if (options.metrics_interval_s && options.metrics_textfile.empty())
        throw UsageError("--metrics-interval needs --metrics-textfile");
    return options;
}

// One session's pass through a recording, a message at a time. Salvaging,
// it ends at the damage, as the check at the start found it.
class RecordingStream : public tarvik_sim::RecordedStream {
  public:
    // Each stream opens a reader of its own, so sessions on one recording advance independently.
    // frames_ is worked out from the header of reader_, which therefore has to be declared before
    // it.
    RecordingStream(const std::string &path, tarvik_recording::OnDamage on_damage)
        : reader_(path, on_damage),
          frames_(tarvik_recording::message_framing(reader_.header()).is_prefix()) {}
    // Returns false at the end of the recording and leaves `message` as it was.
    bool next(tarvik_sim::RecordedMessage &message) override {
        if (!reader_.next(read_))
            return false;
        // Both fields have to be handed over before the next read, which overwrites read_. The
        // swap means that the caller must be done with the bytes of one message before it asks for
        // the next.
        message.arrival = std::chrono::nanoseconds(read_.arrival_ns);
        // Two buffers take turns, each as large as the largest message yet.
        message.bytes.swap(read_.bytes);
        return true;
    }
    bool messages_are_frames() const override { return frames_; }

  private:
    // Holds the position in the file, which is why a stream belongs to one session and is not
    // shared.
    tarvik_recording::Reader reader_;
    const bool frames_;
    tarvik_recording::Message read_;
};

// A recording that the replay serves, on the channel that it recorded.
struct Replay {
    // What main needs for the channel list, the warnings and the start line. The messages are not
    // held; a session opens the file at `path` again.
    std::string path;
    tarvik_recording::Header header;
    // What the scan found: the number of records, the first and last arrival, and the damage if
    // there was any.
    tarvik_recording::Extent extent;
};

// Checks every record header of each recording once, so that a damaged file
// is refused before any session is served, and lets each session read the
// recording of its channel for itself. Throws what the reader throws, and
// std::runtime_error for two recordings of one channel.
std::vector<Replay> prepare_replays(const std::vector<std::string> &paths,
                                    tarvik_recording::OnDamage on_damage,
                                    tarvik_sim::StreamPlan &plan) {
    std::vector<Replay> replays;
    // Serves twice: it finds a second recording of a channel, and a copy of it tells the sessions
    // which file to open.
    std::map<int32_t, std::string> path_of_channel;
    for (const std::string &path : paths) {
        // This reader is for the check alone and is closed at the end of the round. The sessions
        // do not continue from it.
        tarvik_recording::Reader reader(path, on_damage);
        replays.push_back({path, reader.header(), tarvik_recording::scan(reader)});
        const int32_t channel = reader.header().channel;
        // emplace leaves an existing entry untouched, so `entry` still names the earlier recording
        // and the message can give both paths.
        if (const auto [entry, added] = path_of_channel.emplace(channel, path); !added)
            throw std::runtime_error(path + ": a recording of channel " + std::to_string(channel) +
                                     ", as " + entry->second +
                                     " is; a channel is served from one recording");
    }
    // Outlives this function inside the plan, so it holds copies. A call opens the file anew,
    // which means that the recording has to stay in place while the simulator runs. A channel
    // without a recording throws instead of getting another channel's messages.
    plan.recording = [path_of_channel, on_damage](int32_t channel) {
        const auto found = path_of_channel.find(channel);
        if (found == path_of_channel.end())
            throw std::invalid_argument("no recording of channel " + std::to_string(channel));
        return std::make_unique<RecordingStream>(found->second, on_damage);
    };
    return replays;
}

// The classification table of the recordings, when one of them knows it;
// they must agree, since the service answers one table for every channel.
std::optional<std::vector<tarvik_recording::Class>>
recorded_classes(const std::vector<Replay> &replays) {
    // Points at the first recording that knows its table. The pointer stays good because `replays`
    // is not changed here, and the table is copied on return.
    const Replay *known = nullptr;
    for (const Replay &replay : replays) {
        const auto &classes = replay.header.service.classes;
        // A recording without a table neither supplies one nor conflicts with another. A table
        // that is present but empty counts as known.
        if (!classes)
            continue;
        // Comparing with the first known table is enough: if each equals that one, they equal each
        // other.
        if (known && *classes != *known->header.service.classes)
            throw std::runtime_error(replay.path + ": its classification table differs from " +
                                     known->path +
                                     "'s, and one table is served for every channel; choose it "
                                     "with --classes");
        known = known ? known : &replay;
    }
    // No recording knows a table, so main keeps the classifications that are already configured.
    if (!known)
        return std::nullopt;
    return known->header.service.classes;
}

// For the start line: channels 1 and 2 give "1,2", and an empty list gives "none" so that the line
// has no gap.
std::string list_text(const std::vector<int32_t> &channels) {
    std::string text;
    for (const int32_t channel : channels) {
        if (!text.empty())
            text += ',';
        text += std::to_string(channel);
    }
    return text.empty() ? "none" : text;
}

// Writes the form that --classes takes, such as "0=unknown,1=car". A name from a file may hold
// commas, so the text is meant for reading and cannot be split back reliably.
std::string classes_text(const std::vector<std::pair<int32_t, std::string>> &classes) {
    std::string text;
    for (const auto &[id, name] : classes) {
        if (!text.empty())
            text += ',';
        text += std::to_string(id) + "=" + name;
    }
    return text.empty() ? "none" : text;
}

// Worded to follow a comma in stream_text. The value after the switch is for an ending outside the
// enumeration.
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
std::string stream_text(const tarvik_sim::StreamPlan &plan, const std::vector<Replay> &replays) {
    std::string text;
    // Used for replays, where a limit caps what the file holds; generated frames have a wording of
    // their own below.
    const std::string limit =
        plan.frame_limit >= 0 ? ", at most " + std::to_string(plan.frame_limit) : "";
    // A live relay is the one source that sets the feed, so this covers MQTT and NATS alike.
    if (plan.feed)
        return "serving what arrives from the broker";
    if (plan.recording) {
        text = "replaying ";
        for (const Replay &recorded : replays) {
            // The time between the first and the last message: arrivals 1500000000 ns apart give
            // "1.500". A recording of one message gives "0.000".
            const double seconds =
                double(recorded.extent.last_arrival_ns - recorded.extent.first_arrival_ns) / 1e9;
            char span[32];
            std::snprintf(span, sizeof span, "%.3f", seconds);
            // The first element is told by its address, which works because the loop takes
            // references into `replays`. It keeps the comma off the front.
            text += (&recorded == &replays.front() ? "" : ", ") + recorded.path + " (version " +
                    std::to_string(recorded.header.version) + ", " +
                    std::to_string(recorded.extent.records) + " messages of data format " +
                    std::to_string(recorded.header.data_format) + ", channel " +
                    std::to_string(recorded.header.channel) + ", over " + span + " s)";
        }
        // Holds the unpaced wording unless the recorded pace is asked for; snprintf keeps within
        // the buffer.
        char pace[48] = "as fast as read";
        if (plan.recorded_pace)
            std::snprintf(pace, sizeof pace, "at %g times the recorded pace", plan.pace_speed);
        text += limit + ", " + pace + (plan.loop ? ", in a loop" : "");
    } else {
        char rate[48] = "as fast as read";
        // A rate of 0 is not printed as a number, since it means no pacing.
        if (plan.frames_per_second > 0)
            std::snprintf(rate, sizeof rate, "%g per second", plan.frames_per_second);
        text = std::to_string(plan.message_size) + "-byte messages, " + rate +
               (plan.frame_limit >= 0 ? ", " + std::to_string(plan.frame_limit) + " per session"
                                      : ", without end");
    }
    if (plan.piece_size > 0)
        text += ", in pieces of " + std::to_string(plan.piece_size) + " bytes";
    // An endless generated stream has no last frame, so nothing is said of its end. With --frames
    // 5 the line becomes "64-byte messages, as fast as read, 5 per session, then the socket
    // closes".
    if ((plan.frame_limit >= 0 || plan.recording) && !plan.loop)
        text += ", " + end_text(plan);
    return text;
}

// Each fault brings its own "; " in front, so the text can be put straight after the stream's, and
// with no faults it is empty. A silenced method with --fail-times 2 gives "; SubscribeSocket never
// answers for its first 2 calls".
std::string faults_text(const std::vector<std::pair<Method, tarvik_sim::Fault>> &faults) {
    std::string text;
    for (const auto &[method, fault] : faults)
        text +=
            std::string("; ") + method_name(method) +
            (fault.kind == tarvik_sim::Fault::Kind::no_reply ? " never answers"
                                                             : " fails with " + fault.error_name) +
            (fault.remaining > 0 ? " for its first " + std::to_string(fault.remaining) + " calls"
                                 : "");
    return text;
}

// Up to four descriptors a session (see tarvik-sim.service), and the
// simulator's own. The soft limit is raised as far as the hard one allows;
// short of that, a line says what to change.
void fit_descriptor_limit(std::size_t max_sessions) {
    // Without a bound on the sessions there is no number to aim for, and the limit stays as it is.
    if (max_sessions == 0)
        return;
    // For the default 256 sessions this is 256 * 4 + 64 = 1088. The cast comes first so that the
    // product is formed in rlim_t.
    const rlim_t needed = rlim_t(max_sessions) * 4 + 64;
    rlimit limit{};
    // Nothing to do when the limit already suffices, and nothing to be said when it cannot be
    // read.
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur >= needed)
        return;
    // Kept for the message, as the field is overwritten before setrlimit is known to succeed.
    const rlim_t current = limit.rlim_cur;
    // Asks for exactly what is needed, which takes no privilege while the hard limit covers it. If
    // the call fails, the message below is printed.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) {
        limit.rlim_cur = needed;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
            return;
    }
    // A warning and not an error: the simulator starts and may well do with fewer sessions.
    std::fprintf(stderr,
                 "tarvik-sim: a descriptor limit of %llu is below the %llu that %zu sessions may "
                 "need; raise it (LimitNOFILE=) or lower --max-sessions\n",
                 static_cast<unsigned long long>(current), static_cast<unsigned long long>(needed),
                 max_sessions);
}

} // namespace

// Reads the options, checks the recordings, sets up relay, provider and metrics in that order of
// dependence, says "ready" and waits. The status is 0 after a stop signal, --help or --version,
// and 1 for a failure or a lost bus; a usage error gets the status that report() chooses.
int main(int argc, char **argv) {
    std::optional<Options> parsed;
    try {
        parsed = parse_options(argc, argv);
    } catch (const UsageError &error) {
        return tarvik_options::report(error, "tarvik-sim");
    }
    if (!parsed)
        return 0;
    Options &options = *parsed;
    // Done before sockets or threads exist, so the raised limit holds from the first session on.
    fit_descriptor_limit(options.config.max_sessions);
    std::vector<Replay> replays;
    if (!options.replays.empty()) {
        std::optional<std::vector<tarvik_recording::Class>> classes;
        // A damaged or conflicting recording ends the start here, before the bus is touched.
        try {
            replays = prepare_replays(options.replays, options.on_damage, options.config.stream);
            // With --classes the recorded tables are not compared, which is how that option
            // settles the conflict that recorded_classes complains about.
            if (!options.classes_given)
                classes = recorded_classes(replays);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "tarvik-sim: %s\n", error.what());
            return 1;
        }
        // The defaults go, and what is listed is exactly what prepare_replays can open, in the
        // order of the command line.
        options.config.channels.clear();
        for (const Replay &replay : replays) {
            options.config.channels.push_back(replay.header.channel);
            if (replay.extent.damage)
                std::fprintf(
                    stderr, "tarvik-sim: warning: %s: %s\n", replay.path.c_str(),
                    tarvik_recording::salvage_text(*replay.extent.damage, replay.extent.records)
                        .c_str());
        }
        // Left alone when --classes was given or no recording knows its table.
        if (classes) {
            options.config.classifications.clear();
            for (const tarvik_recording::Class &entry : *classes)
                options.config.classifications.emplace_back(entry.id, entry.name);
        }
    }
    // Read before the provider starts its threads.
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); // NOLINT(concurrency-mt-unsafe)
    // Put together now because the config is moved into the provider below and is empty of use
    // after that. It is printed much later, once everything runs.
    const std::string start_line = "tarvik-sim: serving " + options.config.bus_name + " on " +
                                   (address ? address : "the system bus") + "; channels " +
                                   list_text(options.config.channels) + "; classes " +
                                   classes_text(options.config.classifications) + "; " +
                                   stream_text(options.config.stream, replays) +
                                   faults_text(options.config.faults);
    // The line goes out in a single fprintf call, which locks the stream, so lines logged by
    // different threads do not mix.
    options.config.log = [](const std::string &line) {
        std::fprintf(stderr, "%s\n", line.c_str());
    };
    try {
        // Declared ahead of the provider, whose callback refers to it, so that it is destroyed
        // after it.
        const tarvik_posix::Wakeup bus_lost;
        // Does no more than report and wake. The loop at the end sees the descriptor become
        // readable and does the stopping, so the provider is not torn down from inside its own
        // callback.
        options.config.on_bus_lost = [&bus_lost](const std::string &why) {
            std::fprintf(stderr, "tarvik-sim: %s, stopping\n", why.c_str());
            bus_lost.wake();
        };
        // Blocked before the provider starts its threads, so that they
        // inherit the mask and the signals only ever arrive through the
        // signalfd.
        const tarvik_posix::StopSignals stop_signals;
        const bool from_nats = !options.from_nats.empty();
        if (from_nats) {
            // The password and credentials files are looked at before anything connects, so a file
            // that is refused ends the start with its own message.
            if (!options.broker.password_file().empty())
                options.nats.nats.password =
                    tarvik_mqtt::read_password_file(options.broker.password_file());
            if (!options.nats.nats.credentials_file.empty())
                tarvik_nats::check_credentials_file(options.nats.nats.credentials_file);
        } else {
            options.broker.read_password(options.relay);
        }
        // Taken before the config is moved away. Relay and provider have to share this one object:
        // what the relay puts in is what the sessions get. It is null unless a live relay was
        // asked for.
        const std::shared_ptr<tarvik_sim::Feed> feed = options.config.stream.feed;
        const auto log_line = [](const std::string &line) {
            std::fprintf(stderr, "tarvik-sim: %s\n", line.c_str());
        };
        // Before the provider, which ends the replays' sessions before it goes.
        std::optional<tarvik_sim::NatsRelay> nats_relay;
        if (from_nats) {
            nats_relay.emplace(options.nats, feed, log_line);
            if (options.nats.replay())
                options.config.stream.recording = [relay = &*nats_relay](int32_t) {
                    // Called for each session, which gets its own pass from the configured start.
                    // The channel is not needed to choose the stream. The relay is held by plain
                    // pointer, so it must stay in place for as long as the provider lives.
                    return relay->open_replay();
                };
        }
        // From here on options.config is moved from and must not be read; the other members of
        // `options` are still used below.
        tarvik_sim::Provider provider(std::move(options.config));
        // Declared after the provider and so destroyed before it, since its handlers call into the
        // provider.
        std::optional<tarvik_sim::MqttRelay> relay;
        // While the device is offline its streams end and new ones are
        // refused as a service that is away, so that clients see the loss
        // and take the stream again once the device is back.
        const auto on_device = [&provider](bool online) {
            if (online) {
                provider.clear_fault(tarvik_sim::Method::subscribe_socket);
                return;
            }
            // The fault is set before the streams are closed. The other way round, a client that
            // subscribes again the moment its stream ends could still be given a new one.
            provider.set_fault(tarvik_sim::Method::subscribe_socket,
                               tarvik_sim::Fault::error("com.ostrel.Plenvora1.Error.UnknownService",
                                                        "the device is offline"));
            provider.close_streams();
        };
        // Takes the table by value and moves it on, so the provider gets it without a further
        // copy. Both relays use this handler.
        const auto on_classes = [&provider](auto table) {
            provider.set_classifications(std::move(table));
        };
        // Its handlers reach the provider: it stops first.
        struct RelayStop {
            // A reference to the optional and not to the relay, which may be absent. This object
            // is destroyed before the provider on each way out, exceptions included, while the
            // relay itself is destroyed after it: first the handlers cease, then the sessions end,
            // then the relay goes.
            std::optional<tarvik_sim::NatsRelay> &relay;
            ~RelayStop() {
                if (relay)
                    relay->stop();
            }
        } relay_stop{nats_relay};
        // Started only now that relay_stop exists, so a failure further down still stops it ahead
        // of the provider.
        if (nats_relay)
            nats_relay->start(on_classes, on_device);
        // The MQTT relay gets its handlers when it is built, so provider and handlers have to
        // exist by then.
        if (!from_nats && !options.broker.urls().empty()) {
            relay.emplace(options.relay, tarvik_sim::parse_relay_topic(*options.topic),
                          options.relay_qos, feed, on_classes, on_device, log_line,
                          options.broker.max_message());
            relay->start();
        }
        // Read once, so that the reported start time stays the same in each output.
        const int64_t started_wall_ns = tarvik_posix::wall_clock_ns();
        // Run for each scrape and each textfile write, so the values are current. It refers to the
        // provider; the listener that uses it is declared later and therefore destroyed earlier.
        const auto metrics = [&provider, started_wall_ns] {
            return tarvik_sim::provider_metrics_text(provider, started_wall_ns,
                                                     tarvik_posix::wall_clock_ns());
        };
        std::optional<tarvik_metrics::Listener> listener;
        if (options.metrics_listen) {
            listener.emplace(*options.metrics_listen, metrics);
            std::fprintf(stderr, "tarvik-sim: metrics on http://%s/metrics\n",
                         tarvik_metrics::to_string(listener->address()).c_str());
        }
        // The first write fails the start, so that a folder that cannot be
        // written is found at once; a later failure is said once.
        if (!options.metrics_textfile.empty())
            tarvik_metrics::write_textfile(options.metrics_textfile, metrics());
        std::string textfile_error;
        // -1 makes poll wait without a timeout when there is no textfile. Otherwise seconds become
        // whole milliseconds: 2.5 gives 2500, and no --metrics-interval gives 10000.
        const int textfile_interval_ms =
            options.metrics_textfile.empty()
                ? -1
                : int(std::lround(options.metrics_interval_s.value_or(10) * 1000));
        // The start line comes before "ready", and both come after all of the setup has succeeded.
        // stdout is buffered when it is a pipe, so without the flush a test waiting for "ready"
        // would not see it.
        std::fprintf(stderr, "%s\n", start_line.c_str());
        std::fputs("ready\n", stdout);
        std::fflush(stdout);

        // Neither descriptor is read in the loop. It leaves at the first event, and the code after
        // it looks up which one it was.
        pollfd waits[2] = {{stop_signals.fd(), POLLIN, 0}, {bus_lost.fd(), POLLIN, 0}};
        for (;;) {
            // More than 0 means a signal or the lost bus, 0 means that the interval is over, which
            // can only happen with a textfile, and less than 0 is an error or an interruption.
            const int ready = poll(waits, 2, textfile_interval_ms);
            if (ready > 0)
                break;
            if (ready < 0 && errno != EINTR) {
                std::perror("tarvik-sim: poll");
                return 1;
            }
            // An interrupted wait starts anew with the full interval, so one write may come late.
            if (ready < 0)
                continue;
            // A failed write does not stop the service, since the next interval tries again.
            // Exceptions other than system_error go to the outer handler and end the process.
            try {
                tarvik_metrics::write_textfile(options.metrics_textfile, metrics());
                textfile_error.clear();
            } catch (const std::system_error &error) {
                // A disk that stays full is reported once and not at each interval. A different
                // error is reported again, and so is the same one after a write has succeeded,
                // because that clears the text.
                if (textfile_error != error.what())
                    std::fprintf(stderr, "tarvik-sim: %s\n", error.what());
                textfile_error = error.what();
            }
        }
        // Off the bus, no client reaches the simulator again: its unit
        // restarts it on a failure status.
        if (waits[1].revents != 0)
            return 1;
        // The bus was ruled out just above, so the signal descriptor is the one that woke poll,
        // and this read returns at once with the number for the message below.
        const int signal_number = tarvik_posix::read_stop_signal(stop_signals.fd());
        if (signal_number < 0) {
            std::perror("tarvik-sim: signalfd");
            return 1;
        }
        // Names the signal in words, such as "Terminated" for SIGTERM. Leaving the block then
        // destroys the listener, the relays and the provider in the order arranged above.
        std::fprintf(stderr, "tarvik-sim: %s, stopping\n", sigdescr_np(signal_number));
    } catch (const std::exception &error) {
        // Covers the whole setup, from the password files to the first textfile. What had been
        // started is already destroyed when this line is printed.
        std::fprintf(stderr, "tarvik-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
