// tarvik-bridge: publishes the radar scene stream of this device to an MQTT
// broker. Options are read first (status 2 for bad usage), the password from
// its file, then the stop signals are blocked so that every thread, the
// library's receivers included, inherits the mask and SIGTERM only arrives
// through the signalfd that the bridge watches.
#include "bridge.hpp"

#include "operations.hpp"
#include "options.hpp"
#include "stop_signals.hpp"
#include "tarvik_mqtt/settings.hpp"

#include <tarvik.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char *usage_text = R"(Usage: tarvik-bridge --broker URL [OPTION]...
Subscribes to the radar provider on the system bus and publishes every scene
message to an MQTT broker, until SIGTERM or SIGINT.

  --broker URL          mqtt://host[:port] (default port 1883) or
                        mqtts://host[:port] (TLS, default port 8883);
                        repeatable: the first that answers is used, the next
                        when it goes away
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
  --username NAME       user name at the broker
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
gone). The broker's certificate and host name are always verified. A bad
command line exits with status 2, an unusable password file with 3, brokers
that all refuse the MQTT version with 4. See tarvik-bridge(1).
)";

using tarvik_options::UsageError;

std::string machine_id() {
    std::ifstream file("/etc/machine-id");
    std::string id;
    std::getline(file, id);
    if (id.empty())
        throw UsageError("no machine id in /etc/machine-id; give --device-id");
    return id;
}

// A password file that others may read is a secret in the clear: refused,
// as ssh refuses a private key that others may read.
std::string read_secret(const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && (info.st_mode & S_IRWXO) != 0)
        throw std::runtime_error("the password file " + path +
                                 " may be read by others; allow only its owner and group");
    return tarvik_mqtt::read_password_file(path);
}

// A number of bytes, with an optional binary suffix K, M or G.
std::size_t to_bytes(const tarvik_options::Given &given) {
    static constexpr std::pair<char, int> suffixes[] = {{'K', 10}, {'M', 20}, {'G', 30}};
    tarvik_options::Given number = given;
    int shift = 0;
    for (const auto &[suffix, bits] : suffixes)
        if (!number.value.empty() && number.value.back() == suffix) {
            number.value.pop_back();
            shift = bits;
        }
    const uint64_t value = tarvik_options::to_count(number, 1, (uint64_t{1} << 40) >> shift);
    if ((value << shift) < 1024)
        throw UsageError("invalid " + given.spelling + " '" + given.value +
                         "': at least 1K is needed");
    return std::size_t(value << shift);
}

struct Parsed {
    tarvik_bridge::Settings settings;
    std::string password_file;
    tarvik_bridge::MetricsOutputs metrics;
};

// An empty file name would quietly mean "none given".
std::string file_name(const tarvik_options::Given &given) {
    if (given.value.empty())
        throw UsageError("option " + given.spelling + " needs a file name");
    return given.value;
}

// Empty after --help or --version, which have been answered then.
std::optional<Parsed> parse_options(int argc, char **argv) {
    using tarvik_options::Value;
    static constexpr tarvik_options::Option known[] = {
        {"broker", 0, Value::required, true},
        {"connect-timeout", 0, Value::required},
        {"keepalive", 0, Value::required},
        {"mqtt-version", 0, Value::required},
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
        {"cafile", 0, Value::required},
        {"cert", 0, Value::required},
        {"key", 0, Value::required},
        {"username", 0, Value::required},
        {"password-file", 0, Value::required},
        {"status-interval", 0, Value::required},
        {"metrics-listen", 0, Value::required},
        {"metrics-textfile", 0, Value::required},
        // Known only to say why it is refused.
        {"password", 0, Value::required},
    };
    const tarvik_options::Parsed given_options = tarvik_options::parse(argc, argv, known);
    tarvik_options::expect_operands(given_options, 0, 0, "");

    Parsed parsed;
    tarvik_bridge::Settings &settings = parsed.settings;
    std::vector<std::string> broker_urls;
    for (const tarvik_options::Given &given : given_options.options) {
        const std::string_view name = given.name;
        if (name == "help") {
            std::fputs(usage_text, stdout);
            return std::nullopt;
        }
        if (name == "version") {
            tarvik_options::print_version("tarvik-bridge", TARVIK_TOOLS_VERSION, tarvik_version());
            return std::nullopt;
        }
        if (name == "broker")
            broker_urls.push_back(given.value);
        else if (name == "connect-timeout")
            settings.mqtt.connect_timeout =
                std::chrono::seconds(tarvik_options::to_count(given, 1, 3600));
        else if (name == "keepalive") {
            try {
                settings.mqtt.keepalive_seconds = tarvik_mqtt::parse_keepalive(given.value);
            } catch (const std::invalid_argument &error) {
                throw UsageError(error.what());
            }
        } else if (name == "mqtt-version") {
            if (given.value == "5")
                settings.mqtt.version = tarvik_mqtt::Version::v5;
            else if (given.value == "3.1.1")
                settings.mqtt.version = tarvik_mqtt::Version::v3_1_1;
            else
                throw UsageError("invalid " + given.spelling + " '" + given.value +
                                 "': 5 or 3.1.1 is needed");
        } else if (name == "queue-bytes")
            settings.queue_bytes = to_bytes(given);
        else if (name == "device-id")
            settings.device_id = given.value;
        else if (name == "topic-prefix")
            settings.topic_prefix = given.value;
        else if (name == "channel")
            settings.channels.push_back(tarvik_options::to_int32(given, 0));
        else if (name == "format")
            settings.data_format = tarvik_options::to_int32(given, 0);
        else if (name == "qos")
            settings.qos = int(tarvik_options::to_count(given, 0, 1));
        else if (name == "queue")
            settings.queue_limit = tarvik_options::to_count(given, 1, uint64_t{1} << 24);
        else if (name == "cafile")
            settings.mqtt.cafile = file_name(given);
        else if (name == "cert")
            settings.mqtt.certfile = file_name(given);
        else if (name == "key")
            settings.mqtt.keyfile = file_name(given);
        else if (name == "username")
            settings.mqtt.username = given.value;
        else if (name == "password-file")
            parsed.password_file = file_name(given);
        else if (name == "status-interval")
            settings.status_interval =
                std::chrono::seconds(tarvik_options::to_count(given, 1, 3600));
        else if (name == "metrics-listen")
            try {
                parsed.metrics.listen = tarvik_metrics::parse_listen_address(given.value);
            } catch (const std::invalid_argument &error) {
                throw UsageError("invalid " + given.spelling + " " + error.what());
            }
        else if (name == "metrics-textfile")
            parsed.metrics.textfile = file_name(given);
        else if (name == "password")
            throw UsageError("a password is never given on the command line, where every user "
                             "can read it; use --password-file");
        settings.content.note(given);
    }
    if (broker_urls.empty())
        throw UsageError("--broker is required");
    if (!parsed.password_file.empty() && settings.mqtt.username.empty())
        throw UsageError("--password-file needs --username");
    if (settings.device_id.empty())
        settings.device_id = machine_id();
    settings.mqtt.client_id = "tarvik-bridge-" + settings.device_id;
    try {
        settings.mqtt.broker = tarvik_mqtt::parse_broker_url(broker_urls.front());
        for (std::size_t i = 1; i < broker_urls.size(); ++i)
            settings.mqtt.alternates.push_back(tarvik_mqtt::parse_broker_url(broker_urls[i]));
        tarvik_bridge::check_topics(settings);
        tarvik_mqtt::check(settings.mqtt);
    } catch (const std::invalid_argument &error) {
        throw UsageError(error.what());
    }
    return parsed;
}

} // namespace

int main(int argc, char **argv) {
    // Under systemd, stderr is the journal already and syslog reaches it too;
    // elsewhere the log goes to stderr as well.
    openlog("tarvik-bridge", std::getenv("JOURNAL_STREAM") ? 0 : LOG_PERROR, LOG_DAEMON);

    std::optional<Parsed> parsed;
    try {
        parsed = parse_options(argc, argv);
    } catch (const UsageError &error) {
        return tarvik_options::report(error, "tarvik-bridge");
    }
    if (!parsed)
        return 0;

    if (!parsed->password_file.empty()) {
        try {
            parsed->settings.mqtt.password = read_secret(parsed->password_file);
        } catch (const std::exception &error) {
            syslog(LOG_ERR, "%s", error.what());
            return tarvik_bridge::exit_unusable_file;
        }
    }
    int status = tarvik_bridge::exit_refused;
    try {
        const tarvik_posix::StopSignals stop_signals;
        tarvik_bridge::Bridge bridge(std::move(parsed->settings));
        tarvik_bridge::Operations operations(bridge, std::move(parsed->metrics));
        status = bridge.run(stop_signals.fd(), [&operations] { operations.started(); });
    } catch (const std::exception &error) {
        syslog(LOG_ERR, "%s", error.what());
    }
    return status;
}
