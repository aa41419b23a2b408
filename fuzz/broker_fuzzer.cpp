// A scripted MQTT broker that feeds mutated and random packets to the real
// tarvik-bridge and the real relay (tarvik-sim --from-mqtt), built with the
// sanitizers, for a bounded time. Each execution starts the program against
// a listener on 127.0.0.1, speaks the protocol up to one stage of the
// handshake, sends the input, closes its side, and then asks of the program
// what a device asks of it: that it gave the connection up (no hang), is
// still running, stops with status 0 on SIGTERM, and printed no sanitizer
// report. One thread fuzzes the bridge and one the relay, each program on a
// private bus of its own, both MQTT versions in turn; the bridge has a
// simulated provider whose scenes it publishes.
//
//   broker_fuzzer --bridge PATH --sim PATH --corpus DIR --artifacts DIR
//                 [--seconds N] [--seed N] [--replay FILE]...
//
// The inputs are taken from the corpus (whole packets as a broker sends
// them), spliced, mutated and reframed, or are random bytes of up to 64 KiB.
// An input that breaks a program is saved in the artifacts folder, named
// after the program, version and stage, and printed in hex with the end of
// the program's log; the run then exits 1. --replay runs files instead, each
// at every stage of both programs in both versions.
#include "private_bus.hpp"
#include "process.hpp"
#include <tarvik_options/options.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace process = harness::process;
using Bytes = std::vector<uint8_t>;
using Fd = tarvik_posix::Descriptor;

// How long a step may take before it counts as a hang: a program under
// AddressSanitizer on a loaded machine starts in well under a second.
constexpr auto step_limit = 30s;
constexpr std::size_t largest_random_input = 64 * 1024;
const std::string scene_topic = "tarvik/dev/1/scene";

// Where the input goes: instead of the CONNACK, after it, after the SUBACKs
// of the relay's three subscriptions, or after some PUBACKs (the broker's of
// the bridge's messages, the relay's of messages the broker sent it).
enum class Stage { accept, connack, suback, puback };

const char *stage_name(Stage stage) {
    switch (stage) {
    case Stage::accept:
        return "accept";
    case Stage::connack:
        return "connack";
    case Stage::suback:
        return "suback";
    case Stage::puback:
        return "puback";
    }
    return "";
}

struct Case {
    Stage stage = Stage::accept;
    bool v5 = true;
    Bytes input;
};

// What broke, for the report; empty when nothing did.
struct Outcome {
    std::string finding;
    std::string log;
};

// MQTT's writing of a length.
void append_length(Bytes &out, std::size_t length) {
    do {
        uint8_t digit = length % 128;
        length /= 128;
        if (length > 0)
            digit |= 128;
        out.push_back(digit);
    } while (length > 0);
}

Bytes packet(uint8_t first, const Bytes &body) {
    Bytes out{first};
    append_length(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes text(const std::string &value) {
    Bytes out{uint8_t(value.size() >> 8), uint8_t(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes publish(bool v5, const std::string &topic, uint16_t id, const std::string &payload) {
    Bytes body = text(topic);
    body.push_back(uint8_t(id >> 8));
    body.push_back(uint8_t(id));
    if (v5)
        body.push_back(0);
    body.insert(body.end(), payload.begin(), payload.end());
    return packet(0x33, body);
}

Bytes connack(bool v5) {
    return v5 ? Bytes{0x20, 0x03, 0x00, 0x00, 0x00} : Bytes{0x20, 0x02, 0x00, 0x00};
}

// The scene message of a relay over MQTT 3.1.1 begins with the bridge's
// header (magic, version 1, size 28, data format 3, sequence 0, arrival 0).
std::string scene_payload(bool v5) {
    std::string header;
    if (!v5) {
        header = std::string("TVKS\x01\x1c", 6);
        header.append(2, '\0');
        header += std::string("\0\0\0\x03", 4);
        header.append(16, '\0');
    }
    return header + std::string(16, '\x01');
}

// The accepted connection of one execution, without blocking: every wait
// also takes in (and throws away) what the program sends, so that neither
// side stalls on a full socket.
class Peer {
  public:
    explicit Peer(Fd socket) : socket_(std::move(socket)) {
        ::fcntl(socket_.get(), F_SETFL, ::fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
    }

    // The next whole packet from the program; false when it closed the
    // connection, `hung` set when it sent nothing for step_limit.
    bool read_packet(Bytes &out, bool &hung) {
        for (;;) {
            std::size_t used = 0;
            const std::size_t length = framed_length(used);
            if (used > 0 && pending_.size() >= 1 + used + length) {
                out.assign(pending_.begin(), pending_.begin() + long(1 + used + length));
                pending_.erase(pending_.begin(), pending_.begin() + long(1 + used + length));
                return true;
            }
            if (!take_some(hung))
                return false;
        }
    }

    // What the program sends from now on is not looked at.
    void stop_keeping() {
        keeping_ = false;
        pending_.clear();
    }

    // Sends all of `bytes`; false when the program closed the connection
    // first or stopped reading for step_limit (`hung`).
    bool send(const Bytes &bytes, bool &hung) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t put =
                ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (put > 0) {
                sent += std::size_t(put);
                continue;
            }
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd watched{socket_.get(), POLLIN | POLLOUT, 0};
            if (!process::wait_for_event(&watched, 1, process::real_now() + step_limit)) {
                hung = true;
                return false;
            }
            if ((watched.revents & POLLIN) && !take_some(hung))
                return false;
        }
        return true;
    }

    // Closes the broker's side and waits until the program has given the
    // connection up; false when it kept it for step_limit.
    bool wait_until_closed() {
        ::shutdown(socket_.get(), SHUT_WR);
        bool hung = false;
        while (take_some(hung)) {
        }
        return !hung;
    }

  private:
    std::size_t framed_length(std::size_t &used) const {
        std::size_t length = 0;
        for (std::size_t i = 1; i < pending_.size() && i <= 4; ++i) {
            length |= std::size_t(pending_[i] & 127) << (7 * (i - 1));
            if ((pending_[i] & 128) == 0) {
                used = i;
                return length;
            }
        }
        used = 0;
        return 0;
    }

    // Reads what is there, waiting for it; false at the end of the
    // connection or after step_limit of silence.
    bool take_some(bool &hung) {
        uint8_t chunk[64 * 1024];
        for (;;) {
            const ssize_t got = ::recv(socket_.get(), chunk, sizeof chunk, 0);
            if (got > 0) {
                // Only the handshake's packets are kept; after it, what
                // comes is read and dropped.
                if (keeping_)
                    pending_.insert(pending_.end(), chunk, chunk + got);
                return true;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR))
                return false;
            pollfd watched{socket_.get(), POLLIN, 0};
            if (!process::wait_for_event(&watched, 1, process::real_now() + step_limit)) {
                hung = true;
                return false;
            }
        }
    }

    Fd socket_;
    Bytes pending_;
    bool keeping_ = true;
};

class Listener {
  public:
    Listener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(socket_.get(), 16) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr *>(&address), &size) != 0)
            process::fail("listener on 127.0.0.1");
        url_ = "mqtt://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }

    const std::string &url() const { return url_; }

    // The program's connection; none when the program ended first or did not
    // connect within step_limit (`exited` tells which).
    Fd accept(int process_fd, bool &exited) {
        for (;;) {
            Fd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client)
                return client;
            pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {process_fd, POLLIN, 0}};
            if (!process::wait_for_event(watched, 2, process::real_now() + step_limit))
                return Fd();
            if (watched[1].revents != 0) {
                exited = true;
                return Fd();
            }
        }
    }

    // Connections of programs that have ended, which the next execution
    // must not take for its own.
    void drop_backlog() {
        while (Fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC))) {
        }
    }

  private:
    Fd socket_;
    std::string url_;
};

// A program under test: how to start it against the listener, and its
// stages.
struct Target {
    std::string name;
    std::vector<std::string> command; // before the broker's options
    std::vector<Stage> stages;
    std::string log_path;

    std::vector<std::string> argv(const std::string &url, bool v5) const {
        std::vector<std::string> all = command;
        const char *version = v5 ? "5" : "3.1.1";
        if (name == "bridge")
            all.insert(all.end(), {"--broker", url, "--device-id", "dev", "-c", "1",
                                   "--mqtt-version", version});
        else
            all.insert(all.end(),
                       {"--from-mqtt", url, "--topic", scene_topic, "--mqtt-version", version});
        return all;
    }
};

// The packet id of a QoS 1 PUBLISH from the program, or 0.
uint16_t publish_id(const Bytes &bytes) {
    if ((bytes[0] >> 4) != 3 || ((bytes[0] >> 1) & 3) != 1)
        return 0;
    std::size_t at = 1;
    while (at < bytes.size() && (bytes[at] & 128))
        ++at;
    ++at;
    if (at + 2 > bytes.size())
        return 0;
    const std::size_t topic = std::size_t(bytes[at]) << 8 | bytes[at + 1];
    at += 2 + topic;
    if (at + 2 > bytes.size())
        return 0;
    return uint16_t(bytes[at] << 8 | bytes[at + 1]);
}

// Speaks the protocol up to the stage; false, with `why`, when the program
// broke off or stalled before the input could be sent.
bool play_stage(Peer &peer, const Target &target, const Case &test, unsigned acks,
                std::string &why) {
    bool hung = false;
    Bytes got;
    const auto broke = [&](const char *during) {
        why = std::string(hung ? "stalled " : "closed the connection ") + during;
        return false;
    };
    if (!peer.read_packet(got, hung))
        return broke("before its CONNECT");
    if (got[0] != 0x10)
        return broke("with a first packet other than CONNECT");
    if (test.stage == Stage::accept)
        return true;
    if (!peer.send(connack(test.v5), hung))
        return broke("at the CONNACK");
    const bool relay = target.name == "relay";
    if (relay && (test.stage == Stage::suback || test.stage == Stage::puback)) {
        for (int answered = 0; answered < 3;) {
            if (!peer.read_packet(got, hung))
                return broke("before its SUBSCRIBEs");
            if (got[0] != 0x82 || got.size() < 4)
                continue;
            Bytes body{got[2], got[3]};
            if (test.v5)
                body.push_back(0);
            body.push_back(1);
            if (!peer.send(packet(0x90, body), hung))
                return broke("at the SUBACKs");
            ++answered;
        }
    }
    if (test.stage != Stage::puback)
        return true;
    if (relay) {
        // The device online, its table and a scene, each acknowledged.
        const Bytes messages[] = {
            publish(test.v5, "tarvik/dev/status", 101, R"({"state":"online"})"),
            publish(test.v5, "tarvik/dev/1/classes", 102,
                    R"({"channel":1,"classes":[{"id":1,"name":"person"}]})"),
            publish(test.v5, scene_topic, 103, scene_payload(test.v5))};
        for (const Bytes &message : messages)
            if (!peer.send(message, hung))
                return broke("at the broker's messages");
        for (unsigned acked = 0; acked < std::size(messages);) {
            if (!peer.read_packet(got, hung))
                return broke("before its PUBACKs");
            acked += (got[0] >> 4) == 4;
        }
        return true;
    }
    // The bridge's status, table and scenes, the first few acknowledged.
    for (unsigned acked = 0; acked < acks;) {
        if (!peer.read_packet(got, hung))
            return broke("before its QoS 1 messages");
        if (const uint16_t id = publish_id(got)) {
            if (!peer.send(packet(0x40, {uint8_t(id >> 8), uint8_t(id)}), hung))
                return broke("at the PUBACKs");
            ++acked;
        }
    }
    return true;
}

bool sanitizer_report(const std::string &log) {
    for (const char *marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:", "SUMMARY: ", "WARNING: AddressSanitizer"})
        if (log.find(marker) != std::string::npos)
            return true;
    return false;
}

Outcome execute(const Target &target, Listener &listener, const Case &test, unsigned acks) {
    Outcome outcome;
    Fd log(::open(target.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!log || !null)
        process::fail(target.log_path);
    const pid_t pid = process::spawn(target.argv(listener.url(), test.v5), null.get(), log.get());
    const Fd process_fd = process::open_process(pid);
    {
        bool exited = false;
        Fd client = listener.accept(process_fd.get(), exited);
        if (!client) {
            outcome.finding = exited ? "it ended before it connected" : "it did not connect";
        } else {
            Peer peer(std::move(client));
            std::string why;
            if (!play_stage(peer, target, test, acks, why)) {
                outcome.finding = "it " + why;
            } else {
                bool hung = false;
                peer.stop_keeping();
                peer.send(test.input, hung);
                if (hung || !peer.wait_until_closed())
                    outcome.finding = "it kept the connection after the input and the broker's end";
            }
        }
    }
    const bool ended_early = process::has_exited(pid);
    ::kill(pid, SIGTERM);
    if (!process::wait_for_exit(pid, step_limit)) {
        if (outcome.finding.empty())
            outcome.finding = "it did not stop on SIGTERM";
        ::kill(pid, SIGKILL);
    }
    const int status = process::reap(pid);
    listener.drop_backlog();
    outcome.log = process::read_file(target.log_path);
    // The one end that a broker may bring about: the bridge gives up, with
    // status 4, on brokers that all refuse its MQTT version.
    const bool version_refused = target.name == "bridge" && WIFEXITED(status) &&
                                 WEXITSTATUS(status) == 4 &&
                                 outcome.log.find("every broker refuses MQTT") != std::string::npos;
    if (outcome.finding.empty() && ended_early && !version_refused)
        outcome.finding = "it ended after the input";
    if (outcome.finding.empty() && !version_refused &&
        !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        outcome.finding = WIFSIGNALED(status)
                              ? "it ended on signal " + std::to_string(WTERMSIG(status))
                              : "it exited with status " + std::to_string(WEXITSTATUS(status));
    if (outcome.finding.empty() && sanitizer_report(outcome.log))
        outcome.finding = "a sanitizer report";
    return outcome;
}

class Mutator {
  public:
    Mutator(uint64_t seed, const std::vector<Bytes> &corpus) : random_(seed), corpus_(corpus) {}

    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : random_() % bound; }

    Bytes next() {
        if (below(8) == 0 || corpus_.empty()) {
            Bytes bytes(1 + below(largest_random_input));
            for (uint8_t &byte : bytes)
                byte = uint8_t(random_());
            return bytes;
        }
        const std::size_t pieces = 1 + below(3);
        Bytes bytes;
        for (std::size_t i = 0; i < pieces; ++i) {
            const Bytes &entry = corpus_[below(corpus_.size())];
            bytes.insert(bytes.end(), entry.begin(), entry.end());
        }
        const std::size_t mutations = below(9);
        for (std::size_t i = 0; i < mutations; ++i)
            mutate(bytes);
        // Most mutations break the first packet's length; a packet whose
        // length fits again reaches the checks of its fields.
        if (pieces == 1 && below(2) == 0)
            reframe(bytes);
        return bytes;
    }

  private:
    void mutate(Bytes &bytes) {
        static constexpr uint8_t interesting[] = {0x00, 0x01, 0x02, 0x7f, 0x80, 0xff, 0x03, 0x06};
        if (bytes.empty()) {
            bytes.push_back(uint8_t(random_()));
            return;
        }
        const std::size_t at = below(bytes.size());
        switch (below(8)) {
        case 0:
            bytes[at] ^= uint8_t(1u << below(8));
            break;
        case 1:
            bytes[at] = uint8_t(random_());
            break;
        case 2:
            bytes[at] = interesting[below(std::size(interesting))];
            break;
        case 3: {
            Bytes inserted(1 + below(16));
            for (uint8_t &byte : inserted)
                byte = uint8_t(random_());
            bytes.insert(bytes.begin() + long(at), inserted.begin(), inserted.end());
            break;
        }
        case 4:
            bytes.erase(bytes.begin() + long(at),
                        bytes.begin() + long(std::min(bytes.size(), at + 1 + below(16))));
            break;
        case 5: {
            const std::size_t size = std::min(bytes.size() - at, 1 + below(64));
            const Bytes copy(bytes.begin() + long(at), bytes.begin() + long(at + size));
            bytes.insert(bytes.begin() + long(below(bytes.size())), copy.begin(), copy.end());
            break;
        }
        case 6: {
            // A two-byte length or packet id.
            static constexpr uint16_t words[] = {0x0000, 0x0001, 0x7fff, 0x8000, 0xffff};
            const uint16_t word = words[below(std::size(words))];
            bytes[at] = uint8_t(word >> 8);
            if (at + 1 < bytes.size())
                bytes[at + 1] = uint8_t(word);
            break;
        }
        default:
            bytes.resize(at);
            break;
        }
    }

    static void reframe(Bytes &bytes) {
        if (bytes.size() < 2)
            return;
        std::size_t body = 1;
        while (body < bytes.size() && body < 5 && (bytes[body] & 128))
            ++body;
        ++body;
        if (body > bytes.size())
            return;
        Bytes framed{bytes[0]};
        append_length(framed, bytes.size() - body);
        framed.insert(framed.end(), bytes.begin() + long(body), bytes.end());
        bytes = std::move(framed);
    }

    std::mt19937_64 random_;
    const std::vector<Bytes> &corpus_;
};

std::vector<Bytes> read_folder(const std::string &folder) {
    std::vector<Bytes> entries;
    std::vector<std::filesystem::path> paths;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file())
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto &path : paths) {
        std::ifstream file(path, std::ios::binary);
        entries.emplace_back(std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>());
    }
    return entries;
}

struct Run {
    std::string artifacts;
    std::mutex print;
    std::atomic<bool> found{false};
};

void report_finding(Run &run, const Target &target, const Case &test, const Outcome &outcome) {
    const std::string name =
        target.name + "-v" + (test.v5 ? "5" : "3.1.1") + "-" + stage_name(test.stage) + "-" +
        std::to_string(std::hash<std::string>()(std::string(test.input.begin(), test.input.end())));
    const std::string path = run.artifacts + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(test.input.data()), long(test.input.size()));
    std::lock_guard lock(run.print);
    std::printf("broker_fuzzer: FINDING in the %s, MQTT %s, input after %s: %s\n",
                target.name.c_str(), test.v5 ? "5" : "3.1.1", stage_name(test.stage),
                outcome.finding.c_str());
    std::printf("--- the input, %zu bytes, saved as %s (first 1 KiB):\n", test.input.size(),
                path.c_str());
    for (std::size_t i = 0; i < test.input.size() && i < 1024; ++i)
        std::printf("%02x%s", test.input[i], i % 16 == 15 ? "\n" : " ");
    // A sanitizer's report from its start, or else the end of the log.
    const std::size_t report = outcome.log.find("==ERROR: ");
    const std::size_t from = report != std::string::npos
                                 ? outcome.log.rfind('\n', report) + 1
                                 : (outcome.log.size() > 8000 ? outcome.log.size() - 8000 : 0);
    std::printf("\n--- its log:\n%s\n", outcome.log.substr(from, 8000).c_str());
    std::fflush(stdout);
    run.found = true;
}

struct Tally {
    uint64_t executions = 0;
    uint64_t by_stage[4] = {};
    uint64_t findings = 0;
};

void print_tally(Run &run, const Target &target, const Tally &tally) {
    std::string stages;
    for (const Stage stage : target.stages)
        stages += std::string(stages.empty() ? "" : ", ") + stage_name(stage) + " " +
                  std::to_string(tally.by_stage[int(stage)]);
    std::lock_guard lock(run.print);
    std::printf("broker_fuzzer: %s: %llu executions (%s), %llu findings\n", target.name.c_str(),
                static_cast<unsigned long long>(tally.executions), stages.c_str(),
                static_cast<unsigned long long>(tally.findings));
    std::fflush(stdout);
}

// Executions until the time is up or a finding.
void fuzz(Run &run, const Target &target, Mutator mutator, std::chrono::nanoseconds until,
          Tally &tally) {
    Listener listener;
    while (process::real_now() < until && !run.found) {
        Case test;
        test.stage = target.stages[mutator.below(target.stages.size())];
        test.v5 = tally.executions % 2 == 0;
        test.input = mutator.next();
        const Outcome outcome = execute(target, listener, test, 1 + unsigned(mutator.below(3)));
        ++tally.executions;
        ++tally.by_stage[int(test.stage)];
        if (!outcome.finding.empty()) {
            ++tally.findings;
            report_finding(run, target, test, outcome);
        }
    }
}

void replay(Run &run, const Target &target, const std::vector<Bytes> &inputs, Tally &tally) {
    Listener listener;
    for (const Bytes &input : inputs)
        for (const Stage stage : target.stages)
            for (const bool v5 : {true, false}) {
                const Case test{stage, v5, input};
                const Outcome outcome = execute(target, listener, test, 2);
                ++tally.executions;
                ++tally.by_stage[int(stage)];
                if (!outcome.finding.empty()) {
                    ++tally.findings;
                    report_finding(run, target, test, outcome);
                }
            }
}

std::vector<std::string> on_bus(const harness::PrivateBus &bus, const std::string &program) {
    return {"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), program};
}

int main_guarded(int argc, char **argv) {
    using tarvik_options::Value;
    static constexpr tarvik_options::Option known[] = {
        {"bridge", 0, Value::required},       {"sim", 0, Value::required},
        {"corpus", 0, Value::required},       {"artifacts", 0, Value::required},
        {"seconds", 0, Value::required},      {"seed", 0, Value::required},
        {"replay", 0, Value::required, true},
    };
    std::string bridge, sim, corpus, artifacts;
    uint64_t seconds = 60;
    uint64_t seed = std::random_device()();
    std::vector<std::string> replays;
    try {
        const tarvik_options::Parsed parsed = tarvik_options::parse(argc, argv, known);
        tarvik_options::expect_operands(parsed, 0, 0, "");
        for (const tarvik_options::Given &given : parsed.options) {
            if (given.name == "help" || given.name == "version") {
                std::puts("Usage: broker_fuzzer --bridge PATH --sim PATH --corpus DIR "
                          "--artifacts DIR [--seconds N] [--seed N] [--replay FILE]...");
                return 0;
            }
            if (given.name == "bridge")
                bridge = given.value;
            else if (given.name == "sim")
                sim = given.value;
            else if (given.name == "corpus")
                corpus = given.value;
            else if (given.name == "artifacts")
                artifacts = given.value;
            else if (given.name == "seconds")
                seconds = tarvik_options::to_count(given, 1, 86400);
            else if (given.name == "seed")
                seed = tarvik_options::to_count(given, 0);
            else
                replays.push_back(given.value);
        }
        if (bridge.empty() || sim.empty() || artifacts.empty() ||
            (corpus.empty() && replays.empty()))
            throw tarvik_options::UsageError(
                "--bridge, --sim, --artifacts and --corpus are needed");
    } catch (const tarvik_options::UsageError &error) {
        return tarvik_options::report(error, "broker_fuzzer");
    }

    const std::string folder = process::make_scratch_folder("broker");
    const harness::PrivateBus bridge_bus;
    const harness::PrivateBus relay_bus;
    Target targets[] = {
        {"bridge",
         on_bus(bridge_bus, bridge),
         {Stage::accept, Stage::connack, Stage::puback},
         folder + "/bridge.log"},
        {"relay",
         on_bus(relay_bus, sim),
         {Stage::accept, Stage::connack, Stage::suback, Stage::puback},
         folder + "/relay.log"},
    };
    // The scenes that the bridge publishes.
    std::vector<std::string> provider_command = on_bus(bridge_bus, sim);
    provider_command.insert(provider_command.end(), {"--channels", "1", "--rate", "100"});
    Fd provider_log(
        ::open((folder + "/provider.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const pid_t provider = process::spawn(provider_command, null.get(), provider_log.get());

    Run run;
    run.artifacts = artifacts;
    std::filesystem::create_directories(artifacts);
    Tally tallies[2];
    const std::vector<Bytes> seeds = corpus.empty() ? std::vector<Bytes>() : read_folder(corpus);
    std::vector<Bytes> replayed;
    for (const std::string &path : replays) {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            throw std::runtime_error("cannot read " + path);
        replayed.emplace_back(std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>());
    }
    if (replayed.empty())
        std::printf("broker_fuzzer: %zu corpus entries, seed %llu, %llu s\n", seeds.size(),
                    static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(seconds));
    std::fflush(stdout);
    const auto until = process::real_now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(targets); ++i)
        threads.emplace_back([&, i] {
            try {
                if (replayed.empty())
                    fuzz(run, targets[i], Mutator(seed + i, seeds), until, tallies[i]);
                else
                    replay(run, targets[i], replayed, tallies[i]);
            } catch (const std::exception &error) {
                std::lock_guard lock(run.print);
                std::printf("broker_fuzzer: the %s's executions failed: %s\n",
                            targets[i].name.c_str(), error.what());
                run.found = true;
            }
        });
    for (std::thread &thread : threads)
        thread.join();

    const bool provider_up = !process::has_exited(provider);
    ::kill(provider, SIGTERM);
    process::wait_for_exit(provider, step_limit);
    process::reap(provider);
    for (std::size_t i = 0; i < std::size(targets); ++i)
        print_tally(run, targets[i], tallies[i]);
    std::filesystem::remove_all(folder);
    if (!provider_up)
        std::printf("broker_fuzzer: the bridge's provider ended during the run\n");
    const uint64_t executions = tallies[0].executions + tallies[1].executions;
    std::printf("broker_fuzzer: %llu executions, %s\n", static_cast<unsigned long long>(executions),
                run.found ? "FINDINGS" : "no findings");
    return run.found || !provider_up ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        return main_guarded(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "broker_fuzzer: %s\n", error.what());
        return 1;
    }
}
