/*
 * Turns broker URLs and a password file into plain values and refuses settings that cannot work
 * together, each time with an exception that says why. A URL is cut from the outside in: the
 * scheme, one closing slash, then host and port. The final check of the settings stops at the
 * first rule broken and looks only at values, so it opens none of the files they name.
 */
#include "tarvik_mqtt/settings.hpp"

#include <tarvik_posix/error_text.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/stat.h>

namespace tarvik_mqtt {
namespace {

// MQTT caps a client id at 65535 bytes; brokers that only take the 23 the
// standard guarantees say so in their CONNACK.
constexpr std::size_t longest_client_id = 65535;

// The URL as a log may show it: "user:password@" left out of the authority.
std::string without_user_information(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // Without a path, query or fragment the search gives npos, which min turns into the URL's end.
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const std::size_t at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority)
        return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

[[noreturn]] void refuse(std::string_view url, const std::string &why) {
    throw std::invalid_argument("bad broker URL '" + without_user_information(url) + "': " + why);
}

} // namespace

BrokerUrl parse_broker_url(std::string_view url) {
    BrokerUrl parsed;
    std::string_view rest = url;
    if (rest.starts_with("mqtt://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("mqtts://")) {
        rest.remove_prefix(8);
        parsed.tls = true;
        // Set before the port is read, so that a port written in the URL still replaces it.
        parsed.port = default_tls_port;
    } else {
        refuse(url, "it begins with mqtt:// or mqtts://");
    }
    if (rest.ends_with('/'))
        rest.remove_suffix(1);
    if (rest.find_first_of("/?#") != std::string_view::npos)
        refuse(url, "a broker URL has no path, query or fragment");
    if (rest.find('@') != std::string_view::npos)
        refuse(url, "credentials do not belong in the URL; use --username and --password-file");

    std::string_view host = rest;
    std::string_view port;
    // "[::1]:1884" gives the host "::1", without its brackets, and the port "1884".
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            refuse(url, "an IPv6 address needs its closing ']'");
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':'))
                refuse(url, "only ':port' may follow the address");
            port = after.substr(1);
            if (port.empty())
                refuse(url, "the port after ':' is missing");
        }
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        // The split is at the last colon, so a bare "::1" leaves ":" as the host, and that
        // remaining colon gives the missing brackets away.
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty())
            refuse(url, "the port after ':' is missing");
        if (host.find(':') != std::string_view::npos)
            refuse(url, "an IPv6 address is written in brackets");
    }
    if (host.empty())
        refuse(url, "the host is missing");
    // The cast keeps bytes above 127 from comparing as negative, so they pass. Refusing '%' also
    // rules out an IPv6 zone such as "fe80::1%eth0".
    for (const char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '\\')
            refuse(url, "the host holds a character that no host name has");
    // An empty port here means that none was written, and the scheme's default stays.
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The number must use up the whole text: "1884x" stops early and is refused, as are a
        // sign, a blank and a value too large for unsigned.
        if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
            refuse(url, "the port is a number from 1 to 65535");
        parsed.port = static_cast<uint16_t>(value);
    }
    parsed.host = std::string(host);
    return parsed;
}

bool is_address(const std::string &host) {
    // Sized for IPv6, the larger of the two forms that inet_pton writes here; the bytes themselves
    // are not used.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string to_string(const BrokerUrl &url) {
    // A parsed host holds a colon only if it is an IPv6 address, so "::1" gets its brackets back
    // and the result can be parsed again.
    const bool ipv6 = url.host.find(':') != std::string::npos;
    return std::string(url.tls ? "mqtts://" : "mqtt://") + (ipv6 ? "[" : "") + url.host +
           (ipv6 ? "]" : "") + ":" + std::to_string(url.port);
}

const char *to_string(Version version) {
    return version == Version::v5 ? "5" : "3.1.1";
}

std::string read_password_file(const std::string &path) {
    // A password that others may read is a secret in the clear: refused, as
    // ssh refuses a private key that others may read.
    struct stat info {};
    // Any permission for others is enough to refuse: 0640 passes, 0644 and 0601 do not. When stat
    // fails, opening the file below is left to report it.
    if (stat(path.c_str(), &info) == 0 && (info.st_mode & S_IRWXO) != 0)
        throw std::runtime_error("the password file " + path +
                                 " may be read by others; allow only its owner and group");
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot read the password file " + path + ": " +
                                 tarvik_posix::error_text(errno));
    std::string password;
    // Only the first line counts. A carriage return from a CRLF file is taken off, but blanks stay
    // part of the password.
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        throw std::runtime_error("the password file " + path + " holds no password");
    return password;
}

void check(const Settings &settings) {
    if (settings.broker.host.empty())
        throw std::invalid_argument("no broker given");
    const bool tls_files =
        !settings.cafile.empty() || !settings.certfile.empty() || !settings.keyfile.empty();
    // Every alternate must use TLS too, since the files apply to whichever broker is connected to.
    // With no alternates all_of is true and the main broker decides.
    const bool all_tls =
        settings.broker.tls && std::all_of(settings.alternates.begin(), settings.alternates.end(),
                                           [](const BrokerUrl &url) { return url.tls; });
    if (tls_files && !all_tls)
        throw std::invalid_argument("--cafile, --cert and --key need a TLS broker URL (mqtts://)");
    for (const BrokerUrl &url : settings.alternates)
        if (url.host.empty())
            throw std::invalid_argument("a broker without a host");
    // Both empty or both set passes.
    if (settings.certfile.empty() != settings.keyfile.empty())
        throw std::invalid_argument("--cert and --key go together");
    // A user name without a password is allowed.
    if (!settings.password.empty() && settings.username.empty())
        throw std::invalid_argument("a password needs --username");
    if (settings.client_id.empty() || settings.client_id.size() > longest_client_id)
        throw std::invalid_argument("the MQTT client id is empty or too long");
    if (settings.keepalive_seconds < 1 || settings.keepalive_seconds > 65535)
        throw std::invalid_argument("the keep-alive is 1 to 65535 s");
    if (settings.connect_timeout.count() <= 0)
        throw std::invalid_argument("the connect timeout is above 0");
    // Equal bounds are allowed and give a constant pause; the second test also keeps the maximum
    // above 0.
    if (settings.reconnect_min.count() <= 0 || settings.reconnect_max < settings.reconnect_min)
        throw std::invalid_argument("the reconnect pauses are not a range above 0");
}

} // namespace tarvik_mqtt
