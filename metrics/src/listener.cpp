/*
 * Serves one metrics page over HTTP with libmicrohttpd. parse_listen_address() turns text into a
 * numeric host and a port; the constructor binds a socket to them itself, reads back the port in
 * use and hands the socket to an MHD daemon. For each request the daemon's thread calls
 * on_request(), which refuses other paths and methods or sends what the render callback returns.
 * The heap-held State links both sides: the daemon keeps a raw pointer to it, so the daemon has to
 * stop before State goes.
 */
#include "tarvik_metrics/listener.hpp"

#include "tarvik_metrics/exposition.hpp"
#include <tarvik_posix/descriptor.hpp>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>

namespace tarvik_metrics {
namespace {

constexpr const char *metrics_path = "/metrics";
// Bytes a connection may take for its request: a scrape's headers are a few
// hundred.
constexpr std::size_t connection_memory = std::size_t{16} * 1024;

bool is_ipv6(const std::string &host) {
    return host.find(':') != std::string::npos;
}

uint16_t parse_port(std::string_view text, std::string_view whole) {
    unsigned port = 0;
    // Parsing into a wider unsigned lets "70000" be read and then refused by the range check
    // instead of wrapping. The end pointer has to reach the end of the text, which refuses "80x";
    // a sign is refused too. Port 0 is accepted and leaves the choice to the kernel.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port > 65535)
        throw std::invalid_argument("'" + std::string(whole) +
                                    "' has no port from 0 to 65535 at its end");
    return uint16_t(port);
}

// MHD_RESPMEM_MUST_COPY: the text goes before the response does.
MHD_Result answer(MHD_Connection *connection, unsigned status, const std::string &body,
                  const char *type, bool allow_get) {
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_Result result = MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (result == MHD_YES && allow_get)
        result = MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, MHD_HTTP_METHOD_GET);
    // Queued only when every header went in; otherwise MHD_NO goes back to MHD, which then closes
    // the connection.
    if (result == MHD_YES)
        result = MHD_queue_response(connection, status, response);
    // Drops only this function's reference. A queued response holds one of its own until it has
    // been sent, so this is right on success and on failure.
    MHD_destroy_response(response);
    return result;
}

} // namespace

ListenAddress parse_listen_address(std::string_view text) {
    ListenAddress address;
    // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:9100" splits
    // into "[::1]" and "9100". Text without a colon, such as "9100", is a port on the IPv4
    // loopback.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        address.host = "127.0.0.1";
        address.port = parse_port(text, text);
        return address;
    }
    std::string_view host = text.substr(0, colon);
    address.port = parse_port(text.substr(colon + 1), text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // The brackets come off here and to_string() puts them back; inet_pton() and is_ipv6()
        // need the bare address.
        host = host.substr(1, host.size() - 2);
        in6_addr parsed{};
        if (!inet_pton(AF_INET6, std::string(host).c_str(), &parsed))
            throw std::invalid_argument("'" + std::string(text) +
                                        "': no IPv6 address between the brackets");
        address.host = host;
        return address;
    }
    in_addr parsed{};
    // No resolver is asked: localhost means the IPv4 loopback alone, and any other name is
    // refused.
    if (host == "localhost")
        address.host = "127.0.0.1";
    else if (inet_pton(AF_INET, std::string(host).c_str(), &parsed))
        address.host = host;
    else
        throw std::invalid_argument("'" + std::string(text) +
                                    "': an IPv4 address, [an IPv6 address] or localhost is "
                                    "needed before the port");
    return address;
}

std::string to_string(const ListenAddress &address) {
    const std::string port = ":" + std::to_string(address.port);
    return is_ipv6(address.host) ? "[" + address.host + "]" + port : address.host + port;
}

struct Listener::State {
    ListenAddress address;
    std::function<std::string()> render;
    MHD_Daemon *daemon = nullptr;

    static MHD_Result on_request(void *self, MHD_Connection *connection, const char *url,
                                 const char *method, const char *, const char *, std::size_t *,
                                 void **) noexcept;
};

// A refusal comes before any request body is read: MHD then closes the
// connection instead of reading it.
MHD_Result Listener::State::on_request(void *self, MHD_Connection *connection, const char *url,
                                       const char *method, const char *, const char *,
                                       std::size_t *, void **) noexcept {
    // The pointer given to MHD_start_daemon() comes back here. The path is checked before the
    // method, so a POST to another path gets 404, not 405.
    State &state = *static_cast<State *>(self);
    try {
        if (std::strcmp(url, metrics_path) != 0)
            return answer(connection, MHD_HTTP_NOT_FOUND, "only /metrics is served here\n",
                          "text/plain; charset=utf-8", false);
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
            return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET is served here\n",
                          "text/plain; charset=utf-8", true);
        // render() runs anew for each accepted GET, on the daemon's thread, so whatever it reads
        // must tolerate being read from there.
        return answer(connection, MHD_HTTP_OK, state.render(), content_type, false);
    } catch (const std::exception &error) {
        // The function is noexcept and called from C, so no exception may leave it. Building the
        // error reply allocates and can throw again; then the connection is given up without a
        // reply.
        try {
            return answer(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                          std::string(error.what()) + "\n", "text/plain; charset=utf-8", false);
        } catch (const std::exception &) {
            return MHD_NO;
        }
    }
}

Listener::Listener(const ListenAddress &address, std::function<std::string()> render)
    : state_(std::make_unique<State>()) {
    state_->address = address;
    state_->render = std::move(render);
    // Made from the address as asked for, so an error with port 0 shows 0.
    const std::string where = to_string(address);
    sockaddr_storage storage{};
    socklen_t length = 0;
    const bool v6 = is_ipv6(address.host);
    if (v6) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(address.port);
        if (!inet_pton(AF_INET6, address.host.c_str(), &in6.sin6_addr))
            throw std::invalid_argument("cannot listen on " + where + ": not an IPv6 address");
        length = sizeof in6;
    } else {
        auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(address.port);
        if (!inet_pton(AF_INET, address.host.c_str(), &in4.sin_addr))
            throw std::invalid_argument("cannot listen on " + where + ": not an IPv4 address");
        length = sizeof in4;
    }
    tarvik_posix::Descriptor socket_fd(
        socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    // The chain stops at the first call that fails, so errno belongs to that call. IPV6_V6ONLY
    // keeps an IPv6 listener from taking IPv4 connections as well. getsockname() overwrites the
    // address passed to bind() with the one in use.
    if (!socket_fd || setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        (v6 && setsockopt(socket_fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) ||
        bind(socket_fd.get(), reinterpret_cast<sockaddr *>(&storage), length) < 0 ||
        listen(socket_fd.get(), int(max_connections)) < 0 ||
        getsockname(socket_fd.get(), reinterpret_cast<sockaddr *>(&storage), &length) < 0)
        throw std::system_error(errno, std::generic_category(), "cannot listen on " + where);
    // Asked for port 0, address() thereby reports the port that the kernel picked.
    state_->address.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 &>(storage).sin6_port
                                    : reinterpret_cast<sockaddr_in &>(storage).sin_port);
    // One thread of its own serves every connection, so renders never run
    // at once. MHD closes the listening socket when it stops.
    state_->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | (v6 ? MHD_USE_IPv6 : 0), 0, nullptr,
        nullptr, &State::on_request, state_.get(), MHD_OPTION_LISTEN_SOCKET, socket_fd.get(),
        MHD_OPTION_CONNECTION_LIMIT, max_connections, MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory, MHD_OPTION_END);
    if (!state_->daemon)
        throw std::runtime_error("cannot serve metrics on " + where +
                                 ": the HTTP server does not start");
    // Only a started daemon owns the socket. Until this line a throw leaves the descriptor to
    // socket_fd, which closes it; without the release it would be closed under the running daemon.
    socket_fd.release();
}

Listener::~Listener() {
    // Returns once the daemon's thread has ended. It runs before state_ is destroyed, so no
    // request can reach a freed State or render callback.
    MHD_stop_daemon(state_->daemon);
}

const ListenAddress &Listener::address() const {
    return state_->address;
}

} // namespace tarvik_metrics
