// The bridge's JetStream publisher: each scene message into a stream that
// the cluster keeps on `replicas` nodes, acknowledged only by the cluster's
// PubAck, with its metadata in headers and a Nats-Msg-Id that makes a
// re-sent message stored once. The status and the classification tables go
// into a second stream, NAME-status, that keeps the last message of each
// subject.
#pragma once

#include "publisher.hpp"
#include "tarvik_nats/settings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvik_bridge {

struct JetStreamSettings {
    tarvik_nats::Settings nats;
    std::string stream = "tarvik";
    // Made when absent, with these limits; a stream that exists is used as
    // the cluster keeps it.
    int replicas = 3;
    std::chrono::seconds max_age{std::chrono::hours(24)};
    int64_t max_bytes = int64_t{1} << 30;
    // The first subject tokens ("tarvik"): the stream takes
    // PREFIX.*.*.scene, the status stream PREFIX.*.status and
    // PREFIX.*.*.classes, so that one stream serves a fleet.
    std::string subject_prefix = "tarvik";
    // A message without its PubAck this long is sent again, with the same
    // Nats-Msg-Id, until the cluster acknowledges it or the bridge stops.
    std::chrono::milliseconds ack_wait{2'000};
};

// Headers of a scene message: data-format, sequence and arrival-ns as the
// MQTT user properties, and Nats-Msg-Id.
inline constexpr const char *message_id_header = "Nats-Msg-Id";

// Throws std::invalid_argument for a stream name that is not letters,
// digits, "-" and "_", replicas outside 1 to 5, a topic prefix that makes
// no plain subject, or NATS settings that cannot work.
void check(const JetStreamSettings &settings);

// At most one per process: stop() tears the NATS client down and waits
// until every thread of it has ended, so that no callback runs afterwards.
// Throws std::invalid_argument for a stream name the cluster cannot take and
// std::runtime_error for TLS files that do not load.
std::unique_ptr<Publisher> make_nats_publisher(JetStreamSettings settings,
                                               Publisher::Events events);

} // namespace tarvik_bridge
