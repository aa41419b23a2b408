// tarvik-bridge: publishes the radar scene stream of this device to an MQTT
// broker or a NATS JetStream cluster. Options are read first (status 2 for bad usage), the password
// from its file, then the stop signals are blocked so that every thread, the library's receivers
// included, inherits the mask and SIGTERM only arrives through the signalfd that the bridge
// watches.
#include "bridge.hpp"

#include "operations.hpp"
#include "tarvik_mqtt/broker_options.hpp"
#include "tarvik_nats/settings.hpp"
#include <tarvik_options/options.hpp>
#include <tarvik_posix/stop_signals.hpp>

#include <tarvik.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Printed as it stands by --help. The defaults and limits named here are literal text that nothing
// ties to the settings or to the ranges checked in parse_options(), so a change there has to be
// repeated here by hand.
constexpr const char *usage_text = R"(Usage: tarvik-bridge --broker URL [OPTION]...
Subscribes to the radar provider on the system bus and publishes every scene
message to an MQTT broker, until SIGTERM or SIGINT.

  --broker URL          mqtt://host[:port] (default port 1883) or
                        mqtts://host[:port] (TLS, default port 8883);
                        repeatable: the first that answers is used, the next
                        when it goes away; nats://host[:port] or
                        tls://host[:port] (default port 4222) publish to a
                        NATS JetStream cluster instead, repeatable as its
                        seed list
  --stream NAME         with nats://, the JetStream stream of the scene
                        messages (default tarvik), made when absent, and
                        NAME-status for the status and the tables
  --stream-replicas N   replicas of a stream that the bridge makes (default 3)
  --stream-max-age D    how long the stream keeps a message: 90s, 30m, 24h,
                        7d (default 24h)
  --stream-max-bytes N  the stream's bound in bytes, the oldest messages
                        dropped beyond it (default 1G; suffixes K, M, G)
  --creds FILE          with nats://, the user's credentials file (.creds)
  --connect-timeout S   seconds a broker has to accept the connection before
                        the next is tried (default 10)
  --keepalive S         seconds of MQTT keep-alive (default 30); a broker that
                        answers nothing for two of them is left for the next
  --mqtt-version V      5 (default) or 3.1.1, for brokers that speak only
                        3.1.1; the metadata then travels in a header before
                        the scene bytes
  --device-id ID        this device's topic level: letters, digits, - and _
                        (default: the machine id)
  --topic-prefix P      first topic levels (default tarvik)
  -c, --channel N       a channel to publish; repeatable (default: every
                        channel that the service lists)
  -f, --format F        data format to subscribe with (default 3)
  --bounding-box        ask for bounding boxes
  --polygon             ask for polygons
  --velocity            ask for velocities
  --raw                 ask for raw data
  --qos 0|1             MQTT quality of service of the scene messages (default 1)
  --queue N             messages held per channel while the broker is slow or
                        away (default 1000); beyond it the oldest are dropped
                        and counted
  --queue-bytes N       the same bound in bytes, counting those on their way
                        to the broker (default 64M; suffixes K, M, G)
  --cafile FILE         CA certificates that sign the broker's certificate
                        (default: the system's); needs mqtts://
  --cert FILE           client certificate, with --key
  --key FILE            the client certificate's private key
  --username NAME       user name at the broker or the NATS server
  --password-file FILE  the password: the file's first line (a password is
                        never taken on the command line)
  --status-interval S   seconds between two status messages (default 10)
  --metrics-listen [ADDR:]PORT
                        serve the metrics for Prometheus on
                        http://ADDR:PORT/metrics (ADDR 127.0.0.1 unless
                        given; an IPv6 address in brackets)
  --metrics-textfile FILE
                        write the metrics to FILE every --status-interval,
                        replaced at once, for the node exporter's textfile
                        collector (a FILE.prom in its folder)
  -h, --help            show this text and exit
  -V, --version         show the version of the bridge and of the library and
                        exit

Topics: P/ID/CHANNEL/scene (each message, its bytes as delivered, with the
user properties data-format, sequence and arrival-ns), P/ID/CHANNEL/classes
(retained JSON) and P/ID/status (retained JSON, refreshed every
--status-interval; the broker publishes it as offline when the bridge is
gone). Over NATS the subjects are the topics with "." for "/", the
metadata in headers of the same names, and the status and the tables are
kept as the last message of their subjects; a status older than three
intervals marks an absent device. The broker's certificate and host name
are always verified. A bad command line exits with status 2, an unusable
password or credentials file with 6, brokers that all refuse the MQTT
version with 4. See tarvik-bridge(1).
)";

using tarvik_options::UsageError;

// The fallback for the device id. Only the first line is read, and a file that cannot be opened
// leaves `id` empty just as an empty one does, so both end in the same usage error. The result
// gets no check of its own here: check_topics() sees it later together with an id given by option.
std::string machine_id() {
    std::ifstream file("/etc/machine-id");
    std::string id;
    std::getline(file, id);
    if (id.empty())
        throw UsageError("no machine id in /etc/machine-id; give --device-id");
    return id;
}

// A number of bytes, with an optional binary suffix K, M or G.
std::size_t to_bytes(const tarvik_options::Given &given) {
    // The suffix is cut from a copy, so that the error below can still quote the value as it was
    // typed. The second number of each pair is the shift: 64M becomes 64 << 20, which is 67108864.
    static constexpr std::pair<char, int> suffixes[] = {{'K', 10}, {'M', 20}, {'G', 30}};
    tarvik_options::Given number = given;
    int shift = 0;
    for (const auto &[suffix, bits] : suffixes)
        if (!number.value.empty() && number.value.back() == suffix) {
            number.value.pop_back();
            shift = bits;
        }
    // The upper bound is shifted down by the same amount as the value is shifted up afterwards, so
    // the result stays within 2^40 whatever the suffix and the shift cannot overflow. With G, for
    // example, the largest number taken is 2^40 >> 30 = 1024.
    const uint64_t value = tarvik_options::to_count(number, 1, (uint64_t{1} << 40) >> shift);
    // The minimum is tested on the shifted value, as the count itself may be small: 1K gives 1024
    // and passes, a plain 1000 does not.
    if ((value << shift) < 1024)
        throw UsageError("invalid " + given.spelling + " '" + given.value +
                         "': at least 1K is needed");
    return std::size_t(value << shift);
}

// What parse_options() hands to main(): `settings` is moved into the Bridge and `metrics` into the
// Operations, while `broker` is kept because it still knows the password file, which main() reads
// only once the whole command line has been accepted.
struct Parsed {
    tarvik_bridge::Settings settings;
    tarvik_bridge::MetricsOutputs metrics;
    tarvik_mqtt::BrokerOptions broker{{"broker"}};
};

// The broker options as a NATS cluster takes them: the URLs its seed list,
// the TLS files, the user and the timeout as given; the MQTT-only ones are
// refused by name.
void use_nats(Parsed &parsed, tarvik_bridge::JetStreamSettings jetstream) {
    // The version and the keep-alive were taken by the broker options, which leave only values to
    // look at here. They are therefore compared with the defaults, and an option that merely
    // repeats its default goes through. This differs from --qos, whose spelling parse_options()
    // records and refuses whatever its value.
    const tarvik_mqtt::Settings &given = parsed.broker.given();
    if (given.version != tarvik_mqtt::Version::v5)
        throw UsageError("--mqtt-version is for MQTT brokers, not nats:// or tls://");
    if (given.keepalive_seconds != tarvik_mqtt::Settings{}.keepalive_seconds)
        throw UsageError("--keepalive is for MQTT brokers, not nats:// or tls://");
    tarvik_bridge::Settings &settings = parsed.settings;
    tarvik_nats::Settings &nats = jetstream.nats;
    const std::vector<std::string> &urls = parsed.broker.urls();
    // The parsers and checks in this block report by std::invalid_argument. Turning that into a
    // UsageError makes main() treat it as a bad command line instead of letting it escape, since
    // only UsageError is caught around the parsing.
    try {
        for (const std::string &url : urls) {
            if (!tarvik_nats::is_nats_url(url))
                throw std::invalid_argument("the brokers are all MQTT or all NATS, not '" + url +
                                            "' beside " + urls.front());
            nats.servers.push_back(tarvik_nats::parse_server_url(url));
        }
        nats.cafile = given.cafile;
        nats.certfile = given.certfile;
        nats.keyfile = given.keyfile;
        nats.username = given.username;
        nats.connect_timeout = given.connect_timeout;
        // Needs the final device id, so parse_options() fills in the machine id before it calls
        // this function.
        nats.name = "tarvik-bridge-" + settings.device_id;
        // Only the presence of the file name is looked at. The password itself is read by main()
        // after parsing, so that an unreadable file gets its own exit status rather than that of
        // bad usage.
        if (!parsed.broker.password_file().empty() && nats.username.empty())
            throw std::invalid_argument("--password-file needs --username");
        // Has to come before check(), which examines the subject prefix along with the stream name
        // and the replicas.
        jetstream.subject_prefix = settings.topic_prefix;
        tarvik_bridge::check(jetstream);
        tarvik_bridge::check_topics(settings);
    } catch (const std::invalid_argument &error) {
        throw UsageError(error.what());
    }
    // Set last, once nothing can be refused any more. main() tells a NATS run from an MQTT one by
    // whether this optional holds a value; `settings.mqtt` is left untouched on this path.
    settings.jetstream = std::move(jetstream);
}

// Empty after --help or --version, which have been answered then.
std::optional<Parsed> parse_options(int argc, char **argv) {
    using tarvik_options::Value;
    // Joined below with the options that the broker part brings. A name added here also needs a
    // branch in the loop, unless settings.content takes it: bounding-box, polygon, velocity and
    // raw have no branch and go to note() alone.
    static constexpr tarvik_options::Option own[] = {
        {"queue-bytes", 0, Value::required},
        {"device-id", 0, Value::required},
        {"topic-prefix", 0, Value::required},
        {"channel", 'c', Value::required, true},
        {"format", 'f', Value::required},
        {"bounding-box"},
        {"polygon"},
        {"velocity"},
        {"raw"},
        {"qos", 0, Value::required},
        {"queue", 0, Value::required},
        {"status-interval", 0, Value::required},
        {"metrics-listen", 0, Value::required},
        {"metrics-textfile", 0, Value::required},
        {"stream", 0, Value::required},
        {"stream-replicas", 0, Value::required},
        {"stream-max-age", 0, Value::required},
        {"stream-max-bytes", 0, Value::required},
        {"creds", 0, Value::required},
    };
    Parsed parsed;
    const tarvik_options::Parsed given_options =
        tarvik_options::parse(argc, argv, parsed.broker.with(own));
    tarvik_options::expect_operands(given_options, 0, 0, "");

    tarvik_bridge::Settings &settings = parsed.settings;
    tarvik_bridge::JetStreamSettings jetstream;
    // The spellings of options that fit only one kind of broker. They are judged after the loop,
    // because --stream or --qos may stand before the --broker that decides the kind.
    std::vector<std::string> nats_only;
    std::vector<std::string> mqtt_only;
    for (const tarvik_options::Given &given : given_options.options) {
        const std::string_view name = given.name;
        // Returns at once, before the checks after the loop, so --help works without a broker or a
        // machine id. Values of options that come later in the list are not converted any more,
        // and so not complained about.
        if (name == "help") {
            std::fputs(usage_text, stdout);
            return std::nullopt;
        }
        if (name == "version") {
            tarvik_options::print_version("tarvik-bridge", TARVIK_TOOLS_VERSION, tarvik_version());
            return std::nullopt;
        }
        // An option that the broker part takes ends here: it reaches neither the chain below nor
        // settings.content.
        if (parsed.broker.take(given))
            continue;
        if (name == "queue-bytes")
            settings.queue_bytes = to_bytes(given);
        else if (name == "device-id")
            settings.device_id = given.value;
        else if (name == "topic-prefix")
            settings.topic_prefix = given.value;
        else if (name == "channel")
            settings.channels.push_back(tarvik_options::to_int32(given, 0));
        else if (name == "format")
            settings.data_format = tarvik_options::to_int32(given, 0);
        else if (name == "qos") {
            // Recorded even when the value equals the default, so that a NATS run refuses --qos 1
            // as well as --qos 0.
            mqtt_only.push_back(given.spelling);
            settings.qos = int(tarvik_options::to_count(given, 0, 1));
        } else if (name == "stream" || name == "stream-replicas" || name == "stream-max-age" ||
                   name == "stream-max-bytes" || name == "creds") {
            // The five names share this branch to be recorded once. In the inner chain the last
            // `else` stands for stream-max-age, the one name left, so a sixth name added to the
            // condition needs its own test before it.
            nats_only.push_back(given.spelling);
            if (name == "stream")
                jetstream.stream = given.value;
            else if (name == "stream-replicas")
                jetstream.replicas = int(tarvik_options::to_count(given, 1, 5));
            else if (name == "stream-max-bytes")
                jetstream.max_bytes = int64_t(to_bytes(given));
            else if (name == "creds") {
                if (given.value.empty())
                    throw UsageError("option " + given.spelling + " needs a file name");
                // Just the path is kept. main() checks the file after parsing, and a failure there
                // ends with exit_unusable_file.
                jetstream.nats.credentials_file = given.value;
            } else
                try {
                    jetstream.max_age = tarvik_nats::parse_duration(given.value);
                } catch (const std::invalid_argument &error) {
                    throw UsageError(error.what());
                }
        } else if (name == "queue")
            settings.queue_limit = tarvik_options::to_count(given, 1, uint64_t{1} << 24);
        else if (name == "status-interval")
            settings.status_interval =
                std::chrono::seconds(tarvik_options::to_count(given, 1, 3600));
        else if (name == "metrics-listen")
            try {
                parsed.metrics.listen = tarvik_metrics::parse_listen_address(given.value);
            } catch (const std::invalid_argument &error) {
                throw UsageError("invalid " + given.spelling + " " + error.what());
            }
        else if (name == "metrics-textfile") {
            if (given.value.empty())
                throw UsageError("option " + given.spelling + " needs a file name");
            parsed.metrics.textfile = given.value;
        }
        // Reached by every option that the broker part did not take, including those already
        // handled above; --help and --version have returned before.
        settings.content.note(given);
    }
    // Waits until the loop is over, so /etc/machine-id is read only when it is needed. An
    // explicitly empty --device-id falls back to it too.
    if (settings.device_id.empty())
        settings.device_id = machine_id();
    // The first URL decides the kind for the whole run. The test for an empty list guards front();
    // without any --broker the code goes on along the MQTT path.
    if (!parsed.broker.urls().empty() && tarvik_nats::is_nats_url(parsed.broker.urls().front())) {
        if (!mqtt_only.empty())
            throw UsageError(mqtt_only.front() + " is for MQTT brokers, not nats:// or tls://");
        use_nats(parsed, std::move(jetstream));
        return parsed;
    }
    if (!nats_only.empty())
        throw UsageError(nats_only.front() + " needs a nats:// or tls:// --broker");
    // The client id contains the device id, so this too has to follow the fallback to the machine
    // id.
    settings.mqtt = parsed.broker.settings("tarvik-bridge-" + settings.device_id);
    try {
        tarvik_bridge::check_topics(settings);
    } catch (const std::invalid_argument &error) {
        throw UsageError(error.what());
    }
    return parsed;
}

} // namespace

// Runs in stages that each have their own exit status: 0 after --help or --version, the one from
// report() for bad usage, exit_unusable_file for the password or credentials, and otherwise what
// run() returns, or exit_refused when the bridge throws.
int main(int argc, char **argv) {
    // Under systemd, stderr is the journal already and syslog reaches it too;
    // elsewhere the log goes to stderr as well.
    // Read first thing in main, before any thread starts.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    openlog("tarvik-bridge", std::getenv("JOURNAL_STREAM") ? 0 : LOG_PERROR, LOG_DAEMON);

    std::optional<Parsed> parsed;
    try {
        parsed = parse_options(argc, argv);
    } catch (const UsageError &error) {
        return tarvik_options::report(error, "tarvik-bridge");
    }
    if (!parsed)
        return 0;

    // Refers into `parsed`, and is not to be read after the move into the Bridge below.
    tarvik_bridge::Settings &settings = parsed->settings;
    try {
        // Files are touched only now that the command line as a whole has proved valid, so a usage
        // error is told before a file error when there are both.
        if (settings.jetstream) {
            tarvik_nats::Settings &nats = settings.jetstream->nats;
            if (!parsed->broker.password_file().empty())
                nats.password = tarvik_mqtt::read_password_file(parsed->broker.password_file());
            if (!nats.credentials_file.empty())
                tarvik_nats::check_credentials_file(nats.credentials_file);
        } else {
            parsed->broker.read_password(settings.mqtt);
        }
    } catch (const std::exception &error) {
        syslog(LOG_ERR, "%s", error.what());
        return tarvik_bridge::exit_unusable_file;
    }
    // Stands when a constructor or run() throws, since the assignment below is then never reached.
    int status = tarvik_bridge::exit_refused;
    try {
        // These three are destroyed in reverse order: the Operations, which was given the bridge,
        // goes first, then the Bridge, and the stop signals last. Reordering the declarations
        // would change both the signal mask that the threads inherit and this teardown.
        const tarvik_posix::StopSignals stop_signals;
        // Moves just the `settings` member; `parsed->metrics` is a separate one and still whole
        // for the next line.
        tarvik_bridge::Bridge bridge(std::move(parsed->settings));
        tarvik_bridge::Operations operations(bridge, std::move(parsed->metrics));
        // The callback refers to the local `operations`, which outlives the call to run().
        status = bridge.run(stop_signals.fd(), [&operations] { operations.started(); });
    } catch (const std::exception &error) {
        syslog(LOG_ERR, "%s", error.what());
    }
    return status;
}
