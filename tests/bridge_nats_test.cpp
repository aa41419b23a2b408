// tarvik-bridge on a 3-node nats-server cluster with JetStream that each test
// starts on loopback ports, through the cluster's own protocol: the streams
// it makes, what each stored message carries, a node killed or frozen under
// the bridge, the byte bound with the whole cluster paused, and the refusals
// of wrong credentials and certificates.
#include "harness.hpp"
#include "mosquitto.hpp"
#include "nats.hpp"
#include "private_bus.hpp"
#include <tarvik_json/json.hpp>
#include <tarvik_posix/clock.hpp>

#include "tarvik_nats/settings.hpp"

#include <tarvik.hpp>
#include <tarvik_sim/provider.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using harness::Child;
using harness::NatsCluster;

constexpr const char *device = "dev-7";
const std::string scene_subject = std::string("tarvik.") + device + ".1.scene";
const std::string status_subject = std::string("tarvik.") + device + ".status";
const std::string classes_subject = std::string("tarvik.") + device + ".1.classes";

uint64_t number(const std::string &text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(error == std::errc() && end == text.data() + text.size()) << "'" << text << "'";
    return value;
}

struct Stored {
    uint64_t stream_sequence = 0;
    std::string subject;
    std::map<std::string, std::string> headers;
    std::vector<uint8_t> data;

    std::string text() const { return std::string(data.begin(), data.end()); }
};

// A plain client of the cluster, through the same NATS C client the bridge
// uses, that reads the streams as they are stored.
class StreamReader {
  public:
    explicit StreamReader(const std::vector<std::string> &urls,
                          const NatsCluster *cluster = nullptr) {
        natsOptions *options = nullptr;
        EXPECT_EQ(natsOptions_Create(&options), NATS_OK);
        options_.reset(options);
        std::vector<const char *> pointers;
        pointers.reserve(urls.size());
        for (const std::string &url : urls)
            pointers.push_back(url.c_str());
        natsOptions_SetServers(options, pointers.data(), int(pointers.size()));
        natsOptions_SetMaxReconnect(options, -1);
        if (cluster && !cluster->certificates().ca.empty()) {
            natsOptions_SetSecure(options, true);
            natsOptions_LoadCATrustedCertificates(options, cluster->certificates().ca.c_str());
        }
        natsConnection *connection = nullptr;
        const natsStatus status = natsConnection_Connect(&connection, options);
        if (status != NATS_OK)
            throw std::runtime_error("cannot connect: " + tarvik_nats::last_error(status));
        connection_.reset(connection);
        jsOptions js_options;
        jsOptions_Init(&js_options);
        // A question that the stream's leader, gone, leaves unanswered is
        // asked again soon.
        js_options.Wait = 1000;
        jsCtx *context = nullptr;
        EXPECT_EQ(natsConnection_JetStream(&context, connection, &js_options), NATS_OK);
        context_.reset(context);
    }

    tarvik_nats::StreamInfoOwner info(const std::string &stream) {
        jsStreamInfo *info = nullptr;
        jsErrCode code = jsErrCode(0);
        js_GetStreamInfo(&info, context_.get(), stream.c_str(), nullptr, &code);
        return tarvik_nats::StreamInfoOwner(info);
    }

    uint64_t count(const std::string &stream) {
        const auto found = info(stream);
        return found ? found->State.Msgs : 0;
    }

    static Stored stored_of(natsMsg *message) {
        Stored stored;
        stored.subject = natsMsg_GetSubject(message);
        const char *data = natsMsg_GetData(message);
        stored.data.assign(data, data + natsMsg_GetDataLength(message));
        const char **keys = nullptr;
        int count = 0;
        if (natsMsgHeader_Keys(message, &keys, &count) == NATS_OK) {
            for (int i = 0; i < count; ++i) {
                const char *value = nullptr;
                if (natsMsgHeader_Get(message, keys[i], &value) == NATS_OK)
                    stored.headers[keys[i]] = value;
            }
            free(static_cast<void *>(keys));
        }
        return stored;
    }

    std::vector<Stored> all(const std::string &stream) {
        std::vector<Stored> messages;
        const auto found = info(stream);
        if (!found)
            return messages;
        for (uint64_t at = found->State.FirstSeq; at <= found->State.LastSeq && at > 0; ++at) {
            natsMsg *message = nullptr;
            jsErrCode code = jsErrCode(0);
            natsStatus status = NATS_OK;
            // A question that a node busy catching up leaves unanswered is
            // asked again; only a sequence that the stream does not hold is
            // passed over, so that a message not read is never counted as
            // one that the bridge lost.
            const bool answered = harness::eventually(
                [&] {
                    code = jsErrCode(0);
                    status =
                        js_GetMsg(&message, context_.get(), stream.c_str(), at, nullptr, &code);
                    return status == NATS_OK || code == JSNoMessageFoundErr;
                },
                30s);
            if (!answered) {
                ADD_FAILURE() << "stream message " << at << " of " << stream
                              << " could not be read: " << tarvik_nats::last_error(status);
                return messages;
            }
            if (status != NATS_OK)
                continue;
            tarvik_nats::MessageOwner owner(message);
            messages.push_back(stored_of(message));
            messages.back().stream_sequence = at;
        }
        return messages;
    }

    std::optional<Stored> last(const std::string &stream, const std::string &subject) {
        natsMsg *message = nullptr;
        jsErrCode code = jsErrCode(0);
        if (js_GetLastMsg(&message, context_.get(), stream.c_str(), subject.c_str(), nullptr,
                          &code) != NATS_OK)
            return std::nullopt;
        tarvik_nats::MessageOwner owner(message);
        return stored_of(message);
    }

    std::optional<tarvik_json::Value> status(const std::string &stream) {
        const std::optional<Stored> found = last(stream + "-status", status_subject);
        if (!found)
            return std::nullopt;
        return tarvik_json::parse(found->text());
    }

    jsCtx *context() { return context_.get(); }

  private:
    tarvik_nats::OptionsOwner options_;
    tarvik_nats::ConnectionOwner connection_;
    tarvik_nats::ContextOwner context_;
};

std::vector<std::string> bridge_argv(const NatsCluster &cluster, const std::vector<int> &nodes,
                                     std::vector<std::string> more = {}) {
    // Each node stores 1 GB at most: room for the streams of a test.
    std::vector<std::string> argv{harness::bridge_program(),
                                  "--device-id",
                                  device,
                                  "--status-interval",
                                  "1",
                                  "--connect-timeout",
                                  "2"};
    if (std::find(more.begin(), more.end(), "--stream-max-bytes") == more.end())
        argv.insert(argv.end(), {"--stream-max-bytes", "256M"});
    for (const int node : nodes)
        argv.insert(argv.end(), {"--broker", cluster.nats_url(node)});
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// What a stream's scene messages say about the bridge's sequence: each seen
// how often, and the numbers missing up to `sent`.
struct Tally {
    std::map<uint64_t, int> seen;
    uint64_t duplicates = 0;
    uint64_t missing = 0;
};

Tally tally(const std::vector<Stored> &messages, uint64_t sent) {
    Tally result;
    for (const Stored &message : messages)
        if (++result.seen[number(message.headers.at("sequence"))] > 1)
            ++result.duplicates;
    for (uint64_t sequence = 0; sequence < sent; ++sequence)
        if (!result.seen.contains(sequence))
            ++result.missing;
    return result;
}

// The node the bridge said it connected to (last), from its log.
int node_in_use(const Child &bridge, const NatsCluster &cluster) {
    const std::string errors = bridge.errors();
    std::size_t best = std::string::npos;
    int found = -1;
    for (int node = 0; node < cluster.size(); ++node) {
        const std::size_t at = errors.rfind("connected to " + cluster.nats_url(node));
        const std::size_t again = errors.rfind("connected again to " + cluster.nats_url(node));
        const std::size_t last = again != std::string::npos ? again : at;
        if (last != std::string::npos && (best == std::string::npos || last > best)) {
            best = last;
            found = node;
        }
    }
    return found;
}

// Under the sanitizers the bridge's stop with the cluster frozen can hang and
// LeakSanitizer can report libnats' objects at its exit: both still open, so
// these suites run in the plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

class BridgeNats : public harness::BusTest {
  protected:
    void SetUp() override {
        if (sanitized)
            GTEST_SKIP() << "open under the sanitizers";
        harness::BusTest::SetUp();
    }
};

// The streams made with the settings given, each scene message with its
// headers and bytes, the classes and the status kept as the last message of
// their subjects; a stream that exists is used as it is.
TEST_F(BridgeNats, StreamsAreMadeWithTheirSettingsAndEachMessageCarriesItsHeaders) {
    NatsCluster cluster(3);
    static constexpr int frames = 300;
    tarvik_sim::Config config;
    config.classifications = {{0, "unknown"}, {3, "cyclist"}};
    config.stream.message_size = 2000;
    config.stream.frames_per_second = 200;
    config.stream.frame_limit = frames;
    tarvik_sim::Provider provider(config);
    StreamReader reader({cluster.nats_url(2)});

    Child bridge(
        bridge_argv(cluster, {0, 1},
                    {"--stream", "scenes", "--stream-max-age", "1h", "--stream-max-bytes", "64M"}));
    ASSERT_TRUE(harness::eventually([&] { return reader.count("scenes") >= frames; }, 30s))
        << bridge.errors();

    const auto scenes = reader.info("scenes");
    ASSERT_TRUE(scenes);
    const jsStreamConfig &made = *scenes->Config;
    ASSERT_EQ(made.SubjectsLen, 1);
    EXPECT_STREQ(made.Subjects[0], "tarvik.*.*.scene");
    EXPECT_EQ(made.Replicas, 3);
    EXPECT_EQ(made.MaxAge, int64_t{3600} * 1'000'000'000);
    EXPECT_EQ(made.MaxBytes, int64_t{64} << 20);
    EXPECT_EQ(made.Duplicates, int64_t{120} * 1'000'000'000);
    EXPECT_EQ(made.Storage, js_FileStorage);
    EXPECT_EQ(made.Discard, js_DiscardOld);
    const auto statuses = reader.info("scenes-status");
    ASSERT_TRUE(statuses);
    ASSERT_EQ(statuses->Config->SubjectsLen, 2);
    EXPECT_STREQ(statuses->Config->Subjects[0], "tarvik.*.status");
    EXPECT_STREQ(statuses->Config->Subjects[1], "tarvik.*.*.classes");
    EXPECT_EQ(statuses->Config->MaxMsgsPerSubject, 1);
    EXPECT_EQ(statuses->Config->Replicas, 3);

    const std::vector<Stored> stored = reader.all("scenes");
    ASSERT_EQ(stored.size(), std::size_t(frames));
    std::set<std::string> ids;
    int64_t arrival = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const Stored &message = stored[i];
        SCOPED_TRACE("message " + std::to_string(i));
        ASSERT_EQ(message.subject, scene_subject);
        ASSERT_EQ(message.headers.at("data-format"), "3");
        ASSERT_EQ(number(message.headers.at("sequence")), i);
        const int64_t arrived = int64_t(number(message.headers.at("arrival-ns")));
        ASSERT_GE(arrived, arrival);
        arrival = arrived;
        ASSERT_TRUE(ids.insert(message.headers.at("Nats-Msg-Id")).second);
        ASSERT_EQ(message.data.size(), 2000u);
        ASSERT_EQ(tarvik_sim::verify_message(message.data.data()), std::optional<uint64_t>(i));
    }
    const std::optional<Stored> classes = reader.last("scenes-status", classes_subject);
    ASSERT_TRUE(classes);
    EXPECT_EQ(classes->text(),
              R"({"channel":1,"classes":[{"id":0,"name":"unknown"},{"id":3,"name":"cyclist"}]})");
    EXPECT_EQ(classes->headers.at("content-type"), "application/json");

    bridge.signal(SIGTERM);
    EXPECT_EQ(exit_code(bridge), 0) << bridge.errors();
    const auto status = reader.status("scenes");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["state"].text, "offline");
    EXPECT_EQ((*status)["published"].whole(), frames);
    EXPECT_EQ((*status)["dropped"].whole(), 0);
    // One message a subject: the last status and the one table.
    EXPECT_EQ(reader.count("scenes-status"), 2u);

    // A stream of the operator's is taken as it is, replicas and all.
    ASSERT_EQ(js_DeleteStream(reader.context(), "scenes", nullptr, nullptr), NATS_OK);
    ASSERT_EQ(js_DeleteStream(reader.context(), "scenes-status", nullptr, nullptr), NATS_OK);
    const char *subjects[] = {"tarvik.*.*.scene"};
    jsStreamConfig own;
    jsStreamConfig_Init(&own);
    own.Name = "kept";
    own.Subjects = subjects;
    own.SubjectsLen = 1;
    own.Replicas = 1;
    own.MaxAge = int64_t{600} * 1'000'000'000;
    jsStreamInfo *added = nullptr;
    ASSERT_EQ(js_AddStream(&added, reader.context(), &own, nullptr, nullptr), NATS_OK);
    tarvik_nats::StreamInfoOwner added_owner(added);
    const uint64_t before = provider.frames_written();
    Child again(bridge_argv(cluster, {1}, {"--stream", "kept"}));
    ASSERT_TRUE(harness::eventually([&] { return reader.count("kept") >= 10; }, 30s))
        << again.errors() << " (" << before << " frames before)";
    again.signal(SIGTERM);
    EXPECT_EQ(exit_code(again), 0) << again.errors();
    const auto kept = reader.info("kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Config->Replicas, 1);
    EXPECT_EQ(kept->Config->MaxAge, int64_t{600} * 1'000'000'000);
    EXPECT_EQ(kept->Config->MaxBytes, -1);
    EXPECT_TRUE(reader.info("kept-status"));
}

// A node killed mid-stream, and the stream holds every message of the
// provider once, sequences checked end to end: the node that the bridge
// publishes to, which the bridge leaves for another within 5 s, or the one
// that leads the stream, whose followers elect a new leader.
class BridgeNatsKill : public harness::BusTest {
  protected:
    void SetUp() override {
        if (sanitized)
            GTEST_SKIP() << "open under the sanitizers";
        harness::BusTest::SetUp();
    }

    void kill_mid_stream(bool the_leader) {
        NatsCluster cluster(3);
        static constexpr int frames = 1500;
        tarvik_sim::Config config;
        config.stream.message_size = 4000;
        config.stream.frames_per_second = 200;
        config.stream.frame_limit = frames;
        tarvik_sim::Provider provider(config);
        Child bridge(bridge_argv(cluster, {0, 1, 2}, {"--queue", "10000"}));
        std::optional<StreamReader> reader;
        reader.emplace(std::vector<std::string>{cluster.nats_url(0), cluster.nats_url(1),
                                                cluster.nats_url(2)});
        ASSERT_TRUE(harness::eventually([&] { return reader->count("tarvik") >= 300; }, 30s))
            << bridge.errors();
        const int in_use = node_in_use(bridge, cluster);
        ASSERT_GE(in_use, 0) << bridge.errors();
        int target = in_use;
        if (the_leader) {
            const auto info = reader->info("tarvik");
            ASSERT_TRUE(info && info->Cluster && info->Cluster->Leader);
            // The nodes are named n0, n1, n2.
            target = info->Cluster->Leader[1] - '0';
            ASSERT_TRUE(target >= 0 && target < cluster.size()) << info->Cluster->Leader;
        }
        // The reader on the nodes that stay.
        std::vector<std::string> others;
        for (int node = 0; node < cluster.size(); ++node)
            if (node != target)
                others.push_back(cluster.nats_url(node));
        reader.emplace(others);
        // Counted before the kill: a question to the stream waits for its
        // leader, which may be the node killed.
        const uint64_t stored_at_kill = reader->count("tarvik");
        const double killed_at = harness::real_seconds();
        cluster.kill(target);
        double moved_after = 0;
        if (target == in_use) {
            ASSERT_TRUE(bridge.wait_for_errors("connected again to", 30s)) << bridge.errors();
            moved_after = harness::real_seconds() - killed_at;
            EXPECT_NE(node_in_use(bridge, cluster), in_use);
            EXPECT_LT(moved_after, 5.0) << bridge.errors();
        }
        ASSERT_TRUE(
            harness::eventually([&] { return reader->count("tarvik") > stored_at_kill + 20; }, 30s))
            << bridge.errors();
        const double storing_after = harness::real_seconds() - killed_at;

        std::optional<tarvik_json::Value> done;
        ASSERT_TRUE(harness::eventually(
            [&] {
                done = reader->status("tarvik");
                return done && (*done)["messages"].whole() == frames &&
                       *(*done)["published"].whole() + *(*done)["dropped"].whole() == frames;
            },
            60s))
            << bridge.errors();
        EXPECT_EQ((*done)["dropped"].whole(), 0) << bridge.errors();
        const std::vector<Stored> stored = reader->all("tarvik");
        const Tally counted = tally(stored, frames);
        EXPECT_EQ(stored.size(), std::size_t(frames));
        EXPECT_EQ(counted.duplicates, 0u);
        EXPECT_EQ(counted.missing, 0u);
        for (const Stored &message : stored)
            ASSERT_EQ(tarvik_sim::verify_message(message.data.data()),
                      std::optional<uint64_t>(number(message.headers.at("sequence"))))
                << "a scene message was stored damaged";
        std::printf("%s killed%s: %d sent, %zu stored, %llu duplicates, %llu missing; the bridge "
                    "on another node %.2f s after the kill, the stream storing again after "
                    "%.2f s\n",
                    the_leader ? "the stream's leader" : "the bridge's node",
                    target == in_use && the_leader ? " (the bridge's node too)" : "", frames,
                    stored.size(), (unsigned long long)counted.duplicates,
                    (unsigned long long)counted.missing, moved_after, storing_after);
        bridge.signal(SIGTERM);
        EXPECT_EQ(exit_code(bridge), 0) << bridge.errors();
    }
};

TEST_F(BridgeNatsKill, TheBridgesNodeKilledLosesNothingAndStoresNothingTwice) {
    kill_mid_stream(false);
}

TEST_F(BridgeNatsKill, TheStreamsLeaderKilledLosesNothingAndStoresNothingTwice) {
    kill_mid_stream(true);
}

// A node that freezes under the bridge holds the PubAcks of what it already
// passed on: the bridge moves to another node and sends again whatever was
// not acknowledged, and the stream's de-duplication keeps each message once.
TEST_F(BridgeNats, MessagesSentAgainAfterAReconnectAreStoredOnce) {
    NatsCluster cluster(3);
    static constexpr int frames = 4000;
    tarvik_sim::Config config;
    config.stream.message_size = 1000;
    config.stream.frames_per_second = 1000;
    config.stream.frame_limit = frames;
    tarvik_sim::Provider provider(config);
    Child bridge(bridge_argv(cluster, {0, 1, 2}, {"--queue", "10000"}));
    std::optional<StreamReader> reader;
    reader.emplace(
        std::vector<std::string>{cluster.nats_url(0), cluster.nats_url(1), cluster.nats_url(2)});
    ASSERT_TRUE(harness::eventually([&] { return reader->count("tarvik") >= 500; }, 30s))
        << bridge.errors();
    const int in_use = node_in_use(bridge, cluster);
    ASSERT_GE(in_use, 0) << bridge.errors();
    std::vector<std::string> others;
    for (int node = 0; node < cluster.size(); ++node)
        if (node != in_use)
            others.push_back(cluster.nats_url(node));
    reader.emplace(others);
    cluster.pause(in_use);
    const bool moved = bridge.wait_for_errors("connected again to", 30s);
    cluster.resume(in_use);
    ASSERT_TRUE(moved) << bridge.errors();

    std::optional<tarvik_json::Value> done;
    ASSERT_TRUE(harness::eventually(
        [&] {
            done = reader->status("tarvik");
            return done && (*done)["messages"].whole() == frames &&
                   *(*done)["published"].whole() + *(*done)["dropped"].whole() == frames;
        },
        60s))
        << bridge.errors();
    EXPECT_EQ((*done)["dropped"].whole(), 0) << bridge.errors();
    // A node that resumes after a freeze may answer for the stream before it
    // has caught up: the count is awaited, and then every message is read.
    ASSERT_TRUE(harness::eventually([&] { return reader->count("tarvik") >= frames; }, 30s))
        << reader->count("tarvik") << " stored\n"
        << bridge.errors();
    const std::vector<Stored> stored = reader->all("tarvik");
    const Tally counted = tally(stored, frames);
    EXPECT_EQ(counted.duplicates, 0u);
    EXPECT_EQ(counted.missing, 0u);
    EXPECT_EQ(stored.size(), std::size_t(frames));
    bridge.signal(SIGTERM);
    EXPECT_EQ(exit_code(bridge), 0) << bridge.errors();
}

// With every node paused, the messages on their way to the cluster and those
// queued together keep within --queue-bytes: the oldest are dropped and
// counted, and what the bridge held goes out once the cluster is back.
TEST_F(BridgeNats, APausedClusterKeepsTheBridgeWithinItsByteBound) {
    NatsCluster cluster(3);
    static constexpr uint32_t size = 4000;
    static constexpr std::size_t bound = std::size_t{256} * 1024;
    tarvik_sim::Config config;
    config.stream.message_size = size;
    config.stream.frames_per_second = 500;
    tarvik_sim::Provider provider(config);
    Child bridge(bridge_argv(cluster, {0, 1, 2}, {"--queue-bytes", "256K", "--queue", "100000"}));
    std::optional<StreamReader> reader;
    reader.emplace(
        std::vector<std::string>{cluster.nats_url(0), cluster.nats_url(1), cluster.nats_url(2)});
    ASSERT_TRUE(harness::eventually([&] { return reader->count("tarvik") >= 200; }, 30s))
        << bridge.errors();
    reader.reset();

    const int64_t paused_ns = tarvik_posix::wall_clock_ns();
    for (int node = 0; node < cluster.size(); ++node)
        cluster.pause(node);
    // The bridge finds the link dead, and meanwhile many times the bound
    // arrives from the provider.
    const uint64_t at_pause = provider.frames_written();
    const bool noticed = bridge.wait_for_errors("the connection was lost", 30s);
    const bool filled = harness::eventually(
        [&] { return provider.frames_written() > at_pause + 4 * bound / size; }, 30s);
    const int64_t resumed_ns = tarvik_posix::wall_clock_ns();
    for (int node = 0; node < cluster.size(); ++node)
        cluster.resume(node);
    ASSERT_TRUE(noticed && filled) << bridge.errors();

    reader.emplace(
        std::vector<std::string>{cluster.nats_url(0), cluster.nats_url(1), cluster.nats_url(2)});
    std::optional<tarvik_json::Value> after;
    ASSERT_TRUE(harness::eventually(
        [&] {
            after = reader->status("tarvik");
            return after && (*after)["state"].text == "online" &&
                   (*after)["dropped"].whole().value_or(0) > 0 &&
                   (*after)["channels"].items.at(0)["queued"].whole() == 0;
        },
        60s))
        << bridge.errors();
    bridge.signal(SIGTERM);
    EXPECT_EQ(exit_code(bridge), 0) << bridge.errors();
    // The bridge's last word, rather than the last status that the stream
    // holds: on a loaded machine the offline status may miss the stop's
    // bound, and the one before it still counts the queue's last messages
    // as waiting.
    const std::string errors = bridge.errors();
    const std::size_t said = errors.rfind("stopped: ");
    ASSERT_NE(said, std::string::npos) << errors;
    const std::size_t line_end = errors.find('\n', said);
    const tarvik_json::Value summary =
        tarvik_json::parse(errors.substr(said + 9, line_end - said - 9));
    const uint64_t messages = uint64_t(*summary["messages"].whole());
    const uint64_t published = uint64_t(*summary["published"].whole());
    const uint64_t dropped = uint64_t(*summary["dropped"].whole());
    ASSERT_EQ(published + dropped, messages) << errors;
    ASSERT_TRUE(harness::eventually([&] { return reader->count("tarvik") >= published; }, 30s))
        << reader->count("tarvik") << " stored\n"
        << errors;
    const std::vector<Stored> stored = reader->all("tarvik");
    const Tally counted = tally(stored, messages);
    EXPECT_EQ(counted.duplicates, 0u);
    // Nothing lost that was not counted as dropped. A message on its way
    // when the stop came counts as dropped, yet the cluster may have kept it.
    EXPECT_LE(counted.missing, dropped);
    EXPECT_GE(stored.size(), published);
    // What arrived while the cluster was away and still got through is at
    // most what the bound held at the end of the pause. How much of it is
    // left depends on how soon the link came back, since the queue drops its
    // oldest for what arrives meanwhile: on a loaded machine none may be.
    std::size_t held = 0;
    for (const Stored &message : stored) {
        const int64_t arrived = int64_t(number(message.headers.at("arrival-ns")));
        if (arrived > paused_ns && arrived < resumed_ns)
            ++held;
    }
    EXPECT_LE(held, bound / size + 2);
}

// The stop keeps its bound while large messages wait for a cluster that
// froze, or that goes away at the same moment.
TEST_F(BridgeNats, TheStopKeepsItsBoundWithTheClusterFrozenOrGone) {
    NatsCluster cluster(3);
    tarvik_sim::Config config;
    config.stream.message_size = 64 * 1024;
    config.stream.frames_per_second = 200;
    tarvik_sim::Provider provider(config);
    for (const bool frozen : {true, false}) {
        SCOPED_TRACE(frozen ? "frozen" : "gone");
        Child bridge(bridge_argv(cluster, {0, 1, 2}));
        ASSERT_TRUE(bridge.wait_for_errors("connected to", 30s)) << bridge.errors();
        const uint64_t written = provider.frames_written();
        ASSERT_TRUE(harness::eventually([&] { return provider.frames_written() > written + 200; }));
        for (int node = 0; node < cluster.size(); ++node)
            if (frozen)
                cluster.pause(node);
            else
                cluster.kill(node);
        const auto [seconds, code] = timed_stop(bridge);
        EXPECT_LT(seconds, 5.0) << bridge.errors();
        EXPECT_EQ(code, 0) << bridge.errors();
        EXPECT_NE(bridge.errors().find("stopped: "), std::string::npos) << bridge.errors();
        for (int node = 0; node < cluster.size(); ++node)
            if (frozen)
                cluster.resume(node);
    }
}

std::string file_with(const std::string &folder, const std::string &name, const std::string &text,
                      mode_t mode) {
    std::string path = folder + "/" + name;
    std::ofstream(path) << text << "\n";
    chmod(path.c_str(), mode);
    return path;
}

// A wrong password is said in the server's words and tried again paced; the
// bridge stops as usual. A password or credentials file that others may
// read, or that is missing, ends it with status 6.
TEST_F(BridgeNats, WrongCredentialsAreReportedClearlyAndUnsafeFilesRefused) {
    NatsCluster cluster(harness::NatsClusterOptions{1, "device", "s3cret-for-tests", false});
    tarvik_sim::Config config;
    config.stream.frames_per_second = 100;
    tarvik_sim::Provider provider(config);
    const std::string right = file_with(cluster.folder(), "right", "s3cret-for-tests", 0600);
    const std::string wrong = file_with(cluster.folder(), "wrong", "not-the-password", 0600);
    const std::string open = file_with(cluster.folder(), "open", "s3cret-for-tests", 0644);
    const std::string creds = file_with(cluster.folder(), "user.creds", "-----", 0644);
    const std::vector<std::string> single = {"--stream-replicas", "1", "--username", "device",
                                             "--password-file"};

    auto argv = bridge_argv(cluster, {0}, single);
    argv.push_back(right);
    Child accepted(argv);
    EXPECT_TRUE(accepted.wait_for_errors("connected to " + cluster.nats_url(0), 30s))
        << accepted.errors();
    accepted.signal(SIGTERM);
    EXPECT_EQ(exit_code(accepted), 0) << accepted.errors();

    argv.back() = wrong;
    Child refused(argv);
    EXPECT_TRUE(refused.wait_for_errors("Authorization Violation", 30s)) << refused.errors();
    // Tried again, and said again.
    EXPECT_TRUE(harness::eventually(
        [&] {
            const std::string errors = refused.errors();
            const std::size_t first = errors.find("Authorization Violation");
            return errors.find("Authorization Violation", first + 1) != std::string::npos;
        },
        30s))
        << refused.errors();
    refused.signal(SIGTERM);
    EXPECT_EQ(exit_code(refused), 0) << refused.errors();
    EXPECT_EQ(refused.errors().find("connected to"), std::string::npos) << refused.errors();
    EXPECT_EQ(refused.errors().find("not-the-password"), std::string::npos);

    const struct {
        std::vector<std::string> options;
        std::string said;
    } unusable[] = {
        {{"--username", "device", "--password-file", open}, open + " may be read by others"},
        {{"--creds", creds}, creds + " may be read by others"},
        {{"--creds", cluster.folder() + "/missing.creds"}, cluster.folder() + "/missing.creds"},
    };
    for (const auto &test : unusable) {
        SCOPED_TRACE(test.said);
        Child bridge(bridge_argv(cluster, {0}, test.options));
        EXPECT_EQ(exit_code(bridge), 6) << bridge.errors();
        EXPECT_NE(bridge.errors().find(test.said), std::string::npos) << bridge.errors();
    }
}

// The server's certificate is checked against the CA given and its name
// against the host of the URL; the certificate names 127.0.0.1 only.
TEST_F(BridgeNats, TlsVerifiesTheCertificateAndTheHostName) {
    NatsCluster cluster(harness::NatsClusterOptions{1, "", "", true});
    tarvik_sim::Config config;
    config.stream.frames_per_second = 100;
    tarvik_sim::Provider provider(config);
    const struct {
        const char *name;
        std::string url;
        std::string cafile;
        const char *refusal; // null: accepted
    } cases[] = {
        {"right CA", cluster.nats_url(0), cluster.certificates().ca, nullptr},
        {"wrong CA", cluster.nats_url(0), cluster.certificates().other_ca,
         "SSL handshake error: 20:unable to get local issuer certificate"},
        {"wrong host name", cluster.nats_url(0, "localhost"), cluster.certificates().ca,
         "SSL handshake error: 62:hostname mismatch:expected=localhost"},
        {"system CAs", cluster.nats_url(0), "",
         "SSL handshake error: 20:unable to get local issuer certificate"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> argv{harness::bridge_program(),
                                      "--broker",
                                      test.url,
                                      "--device-id",
                                      device,
                                      "--stream-replicas",
                                      "1",
                                      "--stream-max-bytes",
                                      "256M"};
        if (!test.cafile.empty())
            argv.insert(argv.end(), {"--cafile", test.cafile});
        Child bridge(argv);
        if (!test.refusal) {
            EXPECT_TRUE(bridge.wait_for_errors("connected to tls://", 30s)) << bridge.errors();
        } else {
            EXPECT_TRUE(
                bridge.wait_for_errors("cannot connect to " + test.url + ": " + test.refusal, 30s))
                << bridge.errors();
            EXPECT_EQ(bridge.errors().find("connected to"), std::string::npos) << bridge.errors();
        }
        bridge.signal(SIGTERM);
        EXPECT_EQ(exit_code(bridge), 0) << bridge.errors();
    }
}

TEST(BridgeNatsUsage, BadOptionsExitWithStatusTwo) {
    const struct {
        std::vector<std::string> arguments;
        const char *said;
    } bad[] = {
        {{"--broker", "nats://h", "--broker", "mqtt://h"}, "all MQTT or all NATS"},
        {{"--broker", "nats://h", "--broker", "tls://h"}, "all nats:// or all tls://"},
        {{"--broker", "nats://user:pw@h"}, "credentials do not belong in the URL"},
        {{"--broker", "nats://h:0"}, "the port is a number from 1 to 65535"},
        {{"--broker", "nats://h/path"}, "no path"},
        {{"--broker", "nats://h", "--qos", "0"}, "--qos is for MQTT brokers"},
        {{"--broker", "nats://h", "--mqtt-version", "3.1.1"}, "--mqtt-version is for MQTT"},
        {{"--broker", "mqtt://h", "--stream", "s"}, "--stream needs a nats:// or tls://"},
        {{"--broker", "mqtt://h", "--creds", "f"}, "--creds needs a nats:// or tls://"},
        {{"--broker", "nats://h", "--stream", "a.b"}, "the stream name 'a.b'"},
        {{"--broker", "nats://h", "--stream-replicas", "6"}, "--stream-replicas"},
        {{"--broker", "nats://h", "--stream-max-age", "5x"}, "invalid duration '5x'"},
        {{"--broker", "nats://h", "--cafile", "ca.pem"}, "need tls://"},
        {{"--broker", "nats://h", "--creds", "f", "--username", "u"}, "exclude each other"},
        {{"--broker", "nats://h", "--topic-prefix", "a*"}, "no plain NATS subject"},
    };
    for (const auto &test : bad) {
        std::vector<std::string> argv{harness::bridge_program(), "--device-id", "d"};
        argv.insert(argv.end(), test.arguments.begin(), test.arguments.end());
        SCOPED_TRACE(test.said);
        Child bridge(argv);
        EXPECT_EQ(exit_code(bridge), 2) << bridge.errors();
        EXPECT_NE(bridge.errors().find(test.said), std::string::npos) << bridge.errors();
    }
}

// The device's stream into the cluster, then back out through tarvik-sim
// --from-nats on a workstation bus of its own into clients of the library.
class NatsRoundTrip : public ::testing::Test {
  protected:
    static constexpr int channel = 5;
    const std::string subject = std::string("tarvik.") + device + ".5.scene";

    // The device's provider and bridge, until `count` messages are stored.
    void publish(int count) {
        device_bus.emplace();
        const std::string classes = device_bus->folder() + "/classes";
        std::ofstream(classes) << "0=unknown\n4=truck, long\n";
        Child device_provider({harness::sim_program(), "--channels", "5", "--classes-file", classes,
                               "--size", "300", "--rate", "200"});
        ASSERT_TRUE(device_provider.wait_for_output("ready"));
        Child bridge(bridge_argv(cluster, {0, 1}, {"--format", "3"}));
        StreamReader reader({cluster.nats_url(2)});
        ASSERT_TRUE(
            harness::eventually([&] { return reader.count("tarvik") >= uint64_t(count); }, 30s))
            << bridge.errors();
        bridge.signal(SIGTERM);
        EXPECT_EQ(exit_code(bridge), 0) << bridge.errors();
        stored = reader.all("tarvik");
        workstation_bus.emplace(); // the library now talks to this one
    }

    std::unique_ptr<Child> relay(std::vector<std::string> more) {
        std::vector<std::string> argv{harness::sim_program(),
                                      "--from-nats",
                                      cluster.nats_url(1),
                                      "--from-nats",
                                      cluster.nats_url(2),
                                      "--subject",
                                      subject};
        argv.insert(argv.end(), more.begin(), more.end());
        auto child = std::make_unique<Child>(argv);
        EXPECT_TRUE(child->wait_for_output("ready")) << child->errors();
        return child;
    }

    // A client in `format` gets exactly the stored messages from `first` on,
    // byte for byte and in order, and the device's table.
    void expect_replayed(Child &relay, std::size_t first, int32_t format) {
        SCOPED_TRACE("data format " + std::to_string(format) + ", from message " +
                     std::to_string(first));
        harness::Collector client(channel, format);
        const char *const *table = nullptr;
        ASSERT_TRUE(harness::eventually(
            [&] { return tarvik_get_object_classifications(client.client.native(), &table) == 5; },
            10s))
            << relay.errors();
        EXPECT_STREQ(table[4], "truck, long");
        ASSERT_NO_THROW(client.client.subscribe());
        const std::size_t expected = stored.size() - first;
        ASSERT_TRUE(client.wait_for(expected)) << relay.errors();
        const std::vector<std::vector<uint8_t>> got = client.messages();
        ASSERT_EQ(got.size(), expected);
        for (std::size_t i = 0; i < expected; ++i)
            ASSERT_EQ(got[i], stored[first + i].data) << "message " << first + i;
        client.client.unsubscribe();
    }

    NatsCluster cluster{3};
    std::optional<harness::PrivateBus> device_bus;
    std::vector<Stored> stored;
    std::optional<harness::PrivateBus> workstation_bus;
};

// Each session replays the stream for itself from the point given to the
// message last stored, as fast as read or at the recorded pace.
TEST_F(NatsRoundTrip, ReplaysBySequenceAndByTimeReachClientsByteForByte) {
    ASSERT_NO_FATAL_FAILURE(publish(300));
    ASSERT_GE(stored.size(), 300u);

    auto by_sequence = relay({"--start-sequence", "101", "--end", "keep-open"});
    expect_replayed(*by_sequence, 100, 3);
    // A second session has a replay of its own, in the other framing.
    expect_replayed(*by_sequence, 100, 1);
    by_sequence->signal(SIGTERM);
    EXPECT_EQ(exit_code(*by_sequence), 0) << by_sequence->errors();

    auto by_time = relay({"--since", "1h", "--end", "keep-open", "--realtime", "--speed", "20"});
    expect_replayed(*by_time, 0, 3);
    by_time->signal(SIGTERM);
    EXPECT_EQ(exit_code(*by_time), 0) << by_time->errors();
}

// Live, the relay serves what the bridge stores from the relay's start on,
// while the device's status says it is online.
TEST_F(NatsRoundTrip, TheLiveStreamReachesClientsByteForByte) {
    ASSERT_NO_FATAL_FAILURE(publish(10));
    auto live = relay({});
    // The bridge's last word said offline.
    ASSERT_TRUE(live->wait_for_errors("the device is offline")) << live->errors();

    // The device publishes again while the relay is up.
    harness::PrivateBus device_again;
    Child device_provider({harness::sim_program(), "--channels", "5", "--classes-file",
                           device_bus->folder() + "/classes", "--size", "300", "--rate", "200"});
    ASSERT_TRUE(device_provider.wait_for_output("ready"));
    Child bridge(bridge_argv(cluster, {0}, {"--format", "3"}));
    ASSERT_TRUE(live->wait_for_errors("the device is online", 30s)) << live->errors();
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before the client's threads start
    setenv("DBUS_SYSTEM_BUS_ADDRESS", workstation_bus->address().c_str(), 1);

    harness::Collector client(channel, 3);
    const char *const *table = nullptr;
    ASSERT_TRUE(harness::eventually(
        [&] { return tarvik_get_object_classifications(client.client.native(), &table) == 5; },
        10s))
        << live->errors();
    ASSERT_NO_THROW(client.client.subscribe());
    ASSERT_TRUE(client.wait_for(100)) << live->errors() << bridge.errors();
    client.client.unsubscribe();
    bridge.signal(SIGTERM);
    EXPECT_EQ(exit_code(bridge), 0) << bridge.errors();

    StreamReader reader({cluster.nats_url(2)});
    std::map<std::vector<uint8_t>, int> in_stream;
    for (const Stored &message : reader.all("tarvik"))
        ++in_stream[message.data];
    const std::vector<std::vector<uint8_t>> got = client.messages();
    ASSERT_GE(got.size(), 100u);
    std::optional<uint64_t> previous;
    for (const std::vector<uint8_t> &message : got) {
        ASSERT_TRUE(in_stream.count(message)) << "a message that the stream does not hold";
        const std::optional<uint64_t> sequence = tarvik_sim::verify_message(message.data());
        ASSERT_TRUE(sequence);
        if (previous) {
            ASSERT_EQ(*sequence, *previous + 1);
        }
        previous = sequence;
    }
    live->signal(SIGTERM);
    EXPECT_EQ(exit_code(*live), 0) << live->errors();
}

TEST(NatsRelayUsage, BadOptionsExitWithStatusTwo) {
    const struct {
        std::vector<std::string> arguments;
        const char *said;
    } bad[] = {
        {{"--from-nats", "nats://h"}, "--from-nats needs --subject"},
        {{"--from-nats", "nats://h", "--subject", "tarvik.d.*.scene"}, "bad scene subject"},
        {{"--from-nats", "nats://h", "--subject", "tarvik.d.x.scene"}, "channel number"},
        {{"--from-nats", "mqtt://h", "--subject", "tarvik.d.1.scene"}, "nats:// or tls://"},
        {{"--from-nats", "nats://h", "--subject", "tarvik.d.1.scene", "--since", "1h",
          "--start-sequence", "4"},
         "exclude each other"},
        {{"--from-nats", "nats://h", "--subject", "tarvik.d.1.scene", "--qos", "0"},
         "cannot be combined with --from-mqtt or its options"},
        {{"--from-nats", "nats://h", "--subject", "tarvik.d.1.scene", "--realtime"},
         "--realtime needs"},
        {{"--since", "1h"}, "--since needs --from-nats"},
        {{"--from-nats", "nats://h", "--subject", "tarvik.d.1.scene", "--since", "soon"},
         "invalid duration"},
    };
    for (const auto &test : bad) {
        SCOPED_TRACE(test.said);
        std::vector<std::string> argv{harness::sim_program()};
        argv.insert(argv.end(), test.arguments.begin(), test.arguments.end());
        Child relay(argv);
        EXPECT_EQ(exit_code(relay), 2) << relay.errors();
        EXPECT_NE(relay.errors().find(test.said), std::string::npos) << relay.errors();
    }
}

} // namespace
