// The HTTP listener that a scrape reaches: GET /metrics and nothing else. A
// different path is answered 404, a different method 405 (with "Allow:
// GET"); neither reaches the program. Connections are bounded in number, in
// the memory a request may take and in how long one may stay idle, so that
// clients that hold connections open cannot hold the program's descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvik_metrics {

struct ListenAddress {
    std::string host; // a numeric IPv4 or IPv6 address
    uint16_t port = 0;
};

// "PORT" (on 127.0.0.1), "ADDRESS:PORT" or "[IPV6]:PORT"; "localhost" is
// 127.0.0.1. Port 0 takes a free one. Throws std::invalid_argument saying
// what is wrong; host names other than localhost are refused, so that what
// is bound never depends on a resolver.
ListenAddress parse_listen_address(std::string_view text);
// "127.0.0.1:9101" or "[::1]:9101".
std::string to_string(const ListenAddress &address);

// Connections served at once; one more is closed at once.
inline constexpr unsigned max_connections = 8;
// Seconds a connection may stay idle before it is closed.
inline constexpr unsigned idle_timeout_s = 10;

class Listener {
  public:
    // Listens on `address` and serves GET /metrics with what `render` returns
    // (answered 500 when it throws). `render` runs on the listener's own
    // thread, one request at a time. Throws std::system_error when the
    // address cannot be bound ("cannot listen on 127.0.0.1:9101: Address
    // already in use"), std::runtime_error when the server cannot start.
    Listener(const ListenAddress &address, std::function<std::string()> render);
    // Stops listening and closes every connection; `render` runs no more
    // once it has returned.
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // The address listened on, with the port that was taken for port 0.
    const ListenAddress &address() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tarvik_metrics
