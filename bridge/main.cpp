// tarvik-bridge: publishes the radar scene stream of this device to an MQTT
// broker. Options are read first (status 2 for bad usage), the password from
// its file, then the stop signals are blocked so that every thread, the
// library's receivers included, inherits the mask and SIGTERM only arrives
// through the signalfd that the bridge watches.
#include "bridge.hpp"

#include "tarvik_mqtt/settings.hpp"

#include <tarvik.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int exit_usage = 2;

constexpr const char *usage_text = R"(Usage: tarvik-bridge --broker URL [OPTION]...
Subscribes to the radar provider on the system bus and publishes every scene
message to an MQTT broker (MQTT v5), until SIGTERM or SIGINT.

  --broker URL          mqtt://host[:port] (default port 1883) or
                        mqtts://host[:port] (TLS, default port 8883)
  --device-id ID        this device's topic level (default: the machine id)
  --topic-prefix P      first topic levels (default tarvik)
  --channel N           a channel to publish; repeatable (default: every
                        channel that the service lists)
  --format F            data format to subscribe with (default 3)
  --bounding-box        ask for bounding boxes
  --polygon             ask for polygons
  --velocity            ask for velocities
  --raw                 ask for raw data
  --qos 0|1             MQTT quality of service of the scene messages (default 1)
  --queue N             messages held per channel while the broker is slow or
                        away (default 1000); beyond it the oldest are dropped
                        and counted
  --cafile FILE         CA certificates that sign the broker's certificate
                        (default: the system's); needs mqtts://
  --cert FILE           client certificate, with --key
  --key FILE            the client certificate's private key
  --username NAME       user name at the broker
  --password-file FILE  the password: the file's first line (a password is
                        never taken on the command line)
  --status-interval S   seconds between two status messages (default 10)
  -h, --help            show this text and exit
  -V, --version         show the version and exit

Topics: P/ID/CHANNEL/scene (each message, its bytes as delivered, with the
user properties data-format, sequence and arrival-ns), P/ID/CHANNEL/classes
(retained JSON) and P/ID/status (retained JSON, refreshed every --status-interval; the
broker publishes it as offline when the bridge is gone). The broker's
certificate and host name are always verified.
)";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename Number>
Number parse_number(std::string_view text, const char *what, Number low, Number high) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
        throw UsageError(std::string("invalid ") + what + ": '" + std::string(text) + "'");
    return value;
}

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

struct Parsed {
    tarvik_bridge::Settings settings;
    std::string password_file;
};

// Empty after --help or --version, which have been answered then.
std::optional<Parsed> parse_options(int argc, char **argv) {
    enum : int {
        broker = 256,
        device_id,
        topic_prefix,
        channel,
        format,
        bounding_box,
        polygon,
        velocity,
        raw,
        qos,
        queue,
        cafile,
        cert,
        key,
        username,
        password_file,
        password,
        status_interval,
    };
    static const option long_options[] = {
        {"broker", required_argument, nullptr, broker},
        {"device-id", required_argument, nullptr, device_id},
        {"topic-prefix", required_argument, nullptr, topic_prefix},
        {"channel", required_argument, nullptr, channel},
        {"format", required_argument, nullptr, format},
        {"bounding-box", no_argument, nullptr, bounding_box},
        {"polygon", no_argument, nullptr, polygon},
        {"velocity", no_argument, nullptr, velocity},
        {"raw", no_argument, nullptr, raw},
        {"qos", required_argument, nullptr, qos},
        {"queue", required_argument, nullptr, queue},
        {"cafile", required_argument, nullptr, cafile},
        {"cert", required_argument, nullptr, cert},
        {"key", required_argument, nullptr, key},
        {"username", required_argument, nullptr, username},
        {"password-file", required_argument, nullptr, password_file},
        {"status-interval", required_argument, nullptr, status_interval},
        // Only to say why it is refused.
        {"password", required_argument, nullptr, password},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};

    Parsed parsed;
    tarvik_bridge::Settings &settings = parsed.settings;
    std::optional<std::string> broker_url;
    opterr = 0;
    optind = 1;
    int option;
    while ((option = getopt_long(argc, argv, "+hV", long_options, nullptr)) != -1) {
        const std::string value = optarg ? optarg : "";
        switch (option) {
        case broker:
            broker_url = value;
            break;
        case device_id:
            settings.device_id = value;
            break;
        case topic_prefix:
            settings.topic_prefix = value;
            break;
        case channel:
            settings.channels.push_back(parse_number<int32_t>(value, "channel", 0, INT32_MAX));
            break;
        case format:
            settings.data_format = parse_number<int32_t>(value, "data format", 0, INT32_MAX);
            break;
        case bounding_box:
            settings.bounding_box = true;
            break;
        case polygon:
            settings.polygon = true;
            break;
        case velocity:
            settings.velocity = true;
            break;
        case raw:
            settings.raw = true;
            break;
        case qos:
            settings.qos = parse_number<int>(value, "QoS (0 or 1)", 0, 1);
            break;
        case queue:
            settings.queue_limit =
                parse_number<std::size_t>(value, "queue length", 1, std::size_t{1} << 24);
            break;
        case cafile:
            settings.mqtt.cafile = value;
            break;
        case cert:
            settings.mqtt.certfile = value;
            break;
        case key:
            settings.mqtt.keyfile = value;
            break;
        case username:
            settings.mqtt.username = value;
            break;
        case password_file:
            parsed.password_file = value;
            break;
        case status_interval:
            settings.status_interval = std::chrono::milliseconds(
                parse_number<int64_t>(value, "status interval", 1, 3600) * 1000);
            break;
        case password:
            throw UsageError("a password is never given on the command line, where every user "
                             "can read it; use --password-file");
        case 'h':
            std::fputs(usage_text, stdout);
            return std::nullopt;
        case 'V':
            std::printf("tarvik-bridge %s\n", tarvik_version());
            return std::nullopt;
        default:
            throw UsageError(std::string("unknown or incomplete option '") + argv[optind - 1] +
                             "'");
        }
    }
    if (optind < argc)
        throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
    if (!broker_url)
        throw UsageError("--broker is required");
    try {
        settings.mqtt.broker = tarvik_mqtt::parse_broker_url(*broker_url);
    } catch (const std::invalid_argument &error) {
        throw UsageError(error.what());
    }
    if (!parsed.password_file.empty() && settings.mqtt.username.empty())
        throw UsageError("--password-file needs --username");
    if ((!settings.mqtt.cafile.empty() || !settings.mqtt.certfile.empty() ||
         !settings.mqtt.keyfile.empty()) &&
        !settings.mqtt.broker.tls)
        throw UsageError("--cafile, --cert and --key need a TLS broker URL (mqtts://)");
    if (settings.mqtt.certfile.empty() != settings.mqtt.keyfile.empty())
        throw UsageError("--cert and --key go together");
    if (settings.device_id.empty())
        settings.device_id = machine_id();
    try {
        tarvik_bridge::check_topics(settings);
    } catch (const std::invalid_argument &error) {
        throw UsageError(error.what());
    }
    settings.mqtt.client_id = "tarvik-bridge-" + settings.device_id;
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
        std::fprintf(stderr, "tarvik-bridge: %s\nTry 'tarvik-bridge --help'.\n", error.what());
        return exit_usage;
    }
    if (!parsed)
        return 0;

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) < 0) {
        syslog(LOG_ERR, "sigprocmask: %m");
        return 1;
    }
    const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signals < 0) {
        syslog(LOG_ERR, "signalfd: %m");
        return 1;
    }

    int status = 1;
    try {
        if (!parsed->password_file.empty())
            parsed->settings.mqtt.password = read_secret(parsed->password_file);
        tarvik_bridge::Bridge bridge(std::move(parsed->settings));
        status = bridge.run(signals);
    } catch (const std::exception &error) {
        syslog(LOG_ERR, "%s", error.what());
    }
    close(signals);
    return status;
}
