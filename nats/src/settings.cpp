/*
 * Turns server URLs, durations and topic prefixes given as text into checked values, and a filled
 * Settings into the options of a NATS connection. parse_server_url() makes each ServerUrl, and
 * make_options() writes them back with to_string() for the client. check() has to pass before
 * make_options(), which needs at least one server and takes the first one's scheme for all. Bad
 * settings end in std::invalid_argument, trouble with the client or the credentials file in
 * std::runtime_error.
 */
#include "tarvik_nats/settings.hpp"

#include "tarvik_mqtt/settings.hpp"

#include <charconv>
#include <stdexcept>
#include <sys/stat.h>

namespace tarvik_nats {
namespace {

// Where Debian keeps the system's CA bundle: the client loads no default of
// its own.
constexpr const char *system_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

[[noreturn]] void refuse(std::string_view url, const std::string &why) {
    // The URL is shown only when it holds no user information.
    const bool secret = url.find('@') != std::string_view::npos;
    throw std::invalid_argument(
        "bad server URL" + (secret ? std::string() : " '" + std::string(url) + "'") + ": " + why);
}

// The text has to be fetched right after the failing call and on the same thread, as the client
// keeps its last error per thread.
void require(natsStatus status, const char *what) {
    if (status != NATS_OK)
        throw std::runtime_error(std::string(what) + ": " + last_error(status));
}

} // namespace

bool is_nats_url(std::string_view url) {
    return url.starts_with("nats://") || url.starts_with("tls://");
}

ServerUrl parse_server_url(std::string_view url) {
    if (!is_nats_url(url))
        refuse(url, "it begins with nats:// or tls://");
    if (url.find('@') != std::string_view::npos)
        refuse(url, "credentials do not belong in the URL; use --creds or --username and "
                    "--password-file");
    const bool tls = url.starts_with("tls://");
    std::string_view authority = url.substr(url.find("://") + 3);
    if (authority.ends_with('/'))
        authority.remove_suffix(1);
    // The same shape as a broker URL: only the scheme and the port differ.
    const std::string as_broker =
        std::string(tls ? "mqtts://" : "mqtt://") + std::string(authority);
    tarvik_mqtt::BrokerUrl parsed;
    try {
        parsed = tarvik_mqtt::parse_broker_url(as_broker);
    } catch (const std::invalid_argument &error) {
        // The broker parser's text is about the mqtt form of the URL. What follows "': " is taken
        // as the reason alone, and refuse() words it for the URL as given.
        const std::string text = error.what();
        refuse(url, text.substr(text.find("': ") + 3));
    }
    // Without a port the NATS default applies, not what the broker parser filled in. A colon alone
    // proves no port, as an IPv6 host has its own: "[::1]" ends in a bracket and has none,
    // "[::1]:4333" has one.
    const bool port_given =
        authority.find(':') != std::string_view::npos && !authority.ends_with(']');
    return {tls, parsed.host, port_given ? parsed.port : default_port};
}

std::string to_string(const ServerUrl &url) {
    const bool ipv6 = url.host.find(':') != std::string::npos;
    return std::string(url.tls ? "tls://" : "nats://") + (ipv6 ? "[" : "") + url.host +
           (ipv6 ? "]" : "") + ":" + std::to_string(url.port);
}

std::chrono::seconds parse_duration(std::string_view text) {
    static constexpr std::pair<char, int64_t> units[] = {
        {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    int64_t unit = 1;
    std::string_view number = text;
    for (const auto &[suffix, seconds] : units)
        if (!number.empty() && number.back() == suffix) {
            number.remove_suffix(1);
            unit = seconds;
        }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The test of `end` refuses trailing text such as "5x", and the upper bound keeps the span,
    // counted in nanoseconds, within int64_t. For days it is INT64_MAX / 86400 / 10^9 = 106751, so
    // "106751d" passes and "106752d" does not.
    if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
        value < 1 || value > INT64_MAX / unit / 1'000'000'000)
        throw std::invalid_argument("invalid duration '" + std::string(text) +
                                    "': a whole number of s, m, h or d (90s, 30m, 24h, 7d)");
    return std::chrono::seconds(value * unit);
}

// Swaps byte for byte, so "a/b" becomes "a.b". An empty level as in "a//b" becomes an empty token,
// which check_subject_prefix() refuses.
std::string subject_of(std::string_view topic) {
    std::string subject(topic);
    for (char &c : subject)
        if (c == '/')
            c = '.';
    return subject;
}

void check_subject_prefix(std::string_view prefix) {
    const std::string subject = subject_of(prefix);
    bool plain = !subject.empty() && subject.front() != '.' && subject.back() != '.' &&
                 subject.find("..") == std::string::npos;
    // The cast lets UTF-8 bytes above 127 pass; as signed chars they would be negative and
    // refused. Control characters are refused along with the blank.
    for (const char c : subject)
        plain = plain && c != '*' && c != '>' && static_cast<unsigned char>(c) > ' ';
    if (!plain)
        throw std::invalid_argument("the topic prefix '" + std::string(prefix) +
                                    "' makes no plain NATS subject (no empty tokens, *, > or "
                                    "blanks)");
}

std::string status_stream_name(const std::string &stream) {
    return stream + "-status";
}

void check(const Settings &settings) {
    if (settings.servers.empty())
        throw std::invalid_argument("no NATS server is given");
    const bool tls = settings.servers.front().tls;
    for (const ServerUrl &server : settings.servers)
        if (server.tls != tls)
            throw std::invalid_argument("the servers are all nats:// or all tls://");
    if (!tls && (!settings.cafile.empty() || !settings.certfile.empty()))
        throw std::invalid_argument("--cafile, --cert and --key need tls://");
    if (settings.certfile.empty() != settings.keyfile.empty())
        throw std::invalid_argument("--cert and --key go together");
    if (!settings.password.empty() && settings.username.empty())
        throw std::invalid_argument("--password-file needs --username");
    if (!settings.credentials_file.empty() && !settings.username.empty())
        throw std::invalid_argument("--creds and --username exclude each other");
}

// Any permission bit for others refuses the file: 0640 passes, 0644 and 0641 do not. Neither
// check() nor make_options() calls this, so it is a step of its own.
void check_credentials_file(const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        throw std::runtime_error("cannot read the credentials file " + path);
    if ((info.st_mode & S_IRWXO) != 0)
        throw std::runtime_error("the credentials file " + path +
                                 " may be read by others; allow only its owner and group");
}

std::string last_error(natsStatus status) {
    natsStatus last = NATS_OK;
    const char *text = nats_GetLastError(&last);
    if (text && *text)
        return text;
    return natsStatus_GetText(status);
}

OptionsOwner make_options(const Settings &settings) {
    natsOptions *made = nullptr;
    require(natsOptions_Create(&made), "cannot make the NATS options");
    // Owned before the next call, so that a throw from a later require() does not leak the handle.
    OptionsOwner options(made);
    std::vector<std::string> urls;
    for (const ServerUrl &server : settings.servers)
        urls.push_back(to_string(server));
    // The pointers are taken only once `urls` is complete: growing that vector could move its
    // strings and leave earlier pointers dangling.
    std::vector<const char *> pointers;
    pointers.reserve(urls.size());
    for (const std::string &url : urls)
        pointers.push_back(url.c_str());
    require(natsOptions_SetServers(options.get(), pointers.data(), int(pointers.size())),
            "bad server list");
    // The seed list is tried in its order, as --broker's list is.
    require(natsOptions_SetNoRandomize(options.get(), true), "cannot keep the server order");
    // The client takes milliseconds here and count() converts nothing, so connect_timeout has to
    // count milliseconds.
    require(natsOptions_SetTimeout(options.get(), settings.connect_timeout.count()),
            "bad connect timeout");
    require(natsOptions_SetAllowReconnect(options.get(), true), "cannot allow reconnects");
    require(natsOptions_SetMaxReconnect(options.get(), -1), "cannot reconnect without end");
    require(natsOptions_SetReconnectWait(options.get(), 250), "bad reconnect wait");
    // Random time on top of the 250 ms, up to 100 ms without TLS and 500 ms with it, spreads out
    // clients that were cut off together.
    require(natsOptions_SetReconnectJitter(options.get(), 100, 500), "bad reconnect jitter");
    // Two pings unanswered, 2 s apart, take a frozen node for dead.
    require(natsOptions_SetPingInterval(options.get(), 2'000), "bad ping interval");
    require(natsOptions_SetMaxPingsOut(options.get(), 2), "bad ping count");
    if (!settings.name.empty())
        require(natsOptions_SetName(options.get(), settings.name.c_str()), "bad client name");
    if (settings.servers.front().tls) {
        require(natsOptions_SetSecure(options.get(), true), "cannot ask for TLS");
        // The two branches differ in type, so the conditional makes a new string, which this
        // reference keeps alive to the end of the block.
        const std::string &cafile = settings.cafile.empty() ? system_ca_bundle : settings.cafile;
        require(natsOptions_LoadCATrustedCertificates(options.get(), cafile.c_str()),
                ("cannot load the CA certificates of " + cafile).c_str());
        if (!settings.certfile.empty())
            require(natsOptions_LoadCertificatesChain(options.get(), settings.certfile.c_str(),
                                                      settings.keyfile.c_str()),
                    "cannot load the client certificate");
    }
    // With nullptr for the seed file, the client reads both the user JWT and the seed from the one
    // credentials file.
    if (!settings.credentials_file.empty())
        require(natsOptions_SetUserCredentialsFromFiles(options.get(),
                                                        settings.credentials_file.c_str(), nullptr),
                "cannot use the credentials file");
    if (!settings.username.empty())
        require(natsOptions_SetUserInfo(options.get(), settings.username.c_str(),
                                        settings.password.c_str()),
                "cannot set the user");
    return options;
}

} // namespace tarvik_nats
