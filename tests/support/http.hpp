// A small HTTP/1.0 client over a loopback TCP connection, for the tests of
// the metrics listener and of Prometheus' query API: one request, the whole
// answer read until the server closes. No test framework, on real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace harness {

struct HttpReply {
    int status = 0;                             // 0: no answer
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// Sends `request` (the whole text, from the request line to the blank line
// and any body) to 127.0.0.1:`port` and reads the answer. Throws
// std::system_error when the connection cannot be made, std::runtime_error
// when no complete answer comes within `timeout`.
HttpReply http_exchange(uint16_t port, const std::string &request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// "METHOD TARGET HTTP/1.0" with a Host header and nothing else.
HttpReply http_request(uint16_t port, const std::string &method, const std::string &target,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Percent-encodes a query parameter's value.
std::string url_encoded(const std::string &text);

} // namespace harness
