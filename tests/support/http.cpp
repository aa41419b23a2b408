#include "http.hpp"

#include "process.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace harness {

HttpReply http_exchange(uint16_t port, const std::string &request,
                        std::chrono::milliseconds timeout) {
    tarvik_posix::Descriptor connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connection ||
        connect(connection.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        throw std::system_error(errno, std::generic_category(),
                                "connect to 127.0.0.1:" + std::to_string(port));
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t wrote =
            send(connection.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A server that refuses early may close before the request is in.
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            break;
        sent += std::size_t(wrote);
    }
    const auto deadline = process::real_now() + timeout;
    std::string text;
    for (;;) {
        pollfd readable{connection.get(), POLLIN, 0};
        if (!process::wait_for_event(&readable, 1, deadline))
            throw std::runtime_error("no complete answer from 127.0.0.1:" + std::to_string(port));
        char buffer[65536];
        const ssize_t got = read(connection.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, std::size_t(got));
    }
    HttpReply reply;
    const std::size_t head_end = text.find("\r\n\r\n");
    if (text.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos)
        return reply;
    reply.status = std::stoi(text.substr(text.find(' ') + 1, 3));
    std::size_t line = text.find("\r\n") + 2;
    while (line < head_end) {
        const std::size_t end = text.find("\r\n", line);
        const std::string header = text.substr(line, end - line);
        const std::size_t colon = header.find(':');
        if (colon != std::string::npos) {
            std::string name = header.substr(0, colon);
            for (char &c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            const std::size_t value = header.find_first_not_of(' ', colon + 1);
            reply.headers[name] = value == std::string::npos ? "" : header.substr(value);
        }
        line = end + 2;
    }
    reply.body = text.substr(head_end + 4);
    return reply;
}

HttpReply http_request(uint16_t port, const std::string &method, const std::string &target,
                       std::chrono::milliseconds timeout) {
    return http_exchange(port,
                         method + " " + target +
                             " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
                         timeout);
}

std::string url_encoded(const std::string &text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace harness
