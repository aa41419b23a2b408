// Replays through tarvik-sim as a process of its own, with the library as
// its client: the channels served are exactly those recorded, each with its
// own messages in its own framing; damaged recordings salvaged by the replay
// and by `tarvik dump`.
#include "support/harness.hpp"

#include <tarvik_recording/recording.hpp>

#include <tarvik_sim/provider.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome finish(harness::Child &child) {
    const int status = child.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.output(), child.errors()};
}

std::vector<std::string> sim_command(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), harness::sim_program());
    return arguments;
}

// Frames of the simulated provider, in the prefix framing: each begins with
// its size.
std::vector<Bytes> frames(uint64_t first, const std::vector<uint32_t> &sizes) {
    std::vector<Bytes> made;
    for (const uint32_t size : sizes) {
        made.emplace_back();
        tarvik_sim::append_frame(made.back(), 3, first + made.size() - 1, size);
    }
    return made;
}

// Payloads of the header framing, which need not begin with their size.
std::vector<Bytes> payloads(const std::vector<std::string> &texts) {
    std::vector<Bytes> made;
    made.reserve(texts.size());
    for (const std::string &text : texts)
        made.emplace_back(text.begin(), text.end());
    return made;
}

// The bytes that a prefix-framed subscriber receives for a payload recorded
// in the header framing: a length in front that counts itself.
Bytes prefixed(const Bytes &payload) {
    const auto size = uint32_t(payload.size() + 4);
    Bytes frame = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

class ReplayTest : public harness::BusTest {
  protected:
    std::string file(const std::string &name) const { return bus->folder() + "/" + name; }

    // A recording as `tarvik stream` makes one, from a service that listed
    // `listed`.
    std::string record(const std::string &name, int32_t data_format, int32_t channel,
                       const std::vector<Bytes> &messages, std::vector<int32_t> listed = {1, 2},
                       std::vector<tarvik_recording::Class> classes = {{0, "unknown"},
                                                                       {1, "car"}}) const {
        std::string path = file(name);
        tarvik_recording::Writer writer(tarvik_recording::create_file(path), path, data_format,
                                        channel, {std::move(listed), std::move(classes)});
        for (const Bytes &message : messages)
            EXPECT_TRUE(writer.append(0, message.data(), uint32_t(message.size())));
        writer.close();
        return path;
    }
};

// Subscribes to `channel` in `data_format` and collects `count` messages,
// then waits for the end of the stream, which a replay closes after its last
// message: nothing more than what was recorded arrives.
std::vector<Bytes> received(int32_t channel, int32_t data_format, std::size_t count) {
    harness::Collector collector(channel, data_format);
    std::atomic<bool> ended{false};
    collector.client.on_loss([&ended] { ended = true; });
    collector.client.subscribe();
    EXPECT_TRUE(collector.wait_for(count)) << collector.messages().size() << " arrived";
    EXPECT_TRUE(harness::eventually([&] { return ended.load(); })) << "the stream did not end";
    collector.client.unsubscribe();
    return collector.messages();
}

void expect_refused(int32_t channel) {
    tarvik::Client client(channel, 3);
    client.on_message([](tarvik::Message) {});
    try {
        client.subscribe();
        ADD_FAILURE() << "channel " << channel << " is served";
    } catch (const tarvik::Error &error) {
        EXPECT_EQ(error.code(), TARVIK_INVALID_CHANNEL);
        EXPECT_NE(error.reason().find("com.ostrel.Plenvora1.Error.InvalidChannel"),
                  std::string::npos)
            << error.reason();
    }
}

// A channel-1 recording of a service that listed channels 1 and 2 was
// listed as both, channel 2 getting channel 1's messages.
TEST_F(ReplayTest, ARecordingOfOneChannelServesThatChannelAlone) {
    const std::vector<Bytes> recorded = frames(0, {64, 16, 300, 64});
    const std::string path = record("one.tvr", 3, 1, recorded);
    harness::Child sim(sim_command({"--replay", path}));
    ASSERT_TRUE(sim.wait_for_output("ready")) << sim.errors();

    EXPECT_EQ(tarvik::Client(1, 3).channels(), std::vector<int32_t>{1});
    EXPECT_EQ(received(1, 3, recorded.size()), recorded);
    expect_refused(2);
}

// Each channel from its own recording, in the framing it was recorded in:
// channel 7's frames and channel 2's payloads of the header framing, to
// subscribers of either framing.
TEST_F(ReplayTest, RecordingsOfTwoChannelsServeEachChannelAsRecorded) {
    const std::vector<Bytes> seventh = frames(100, {64, 128, 64});
    const std::vector<Bytes> second = payloads({"alpha", "b", "the third payload", "d"});
    const std::string seventh_path = record("seven.tvr", 3, 7, seventh, {2, 7});
    const std::string second_path = record("two.tvr", 2, 2, second, {2, 7});
    harness::Child sim(sim_command({"--replay", seventh_path, "--replay", second_path}));
    ASSERT_TRUE(sim.wait_for_output("ready")) << sim.errors();
    EXPECT_NE(sim.errors().find("; channels 7,2; "), std::string::npos) << sim.errors();

    EXPECT_EQ(tarvik::Client(7, 3).channels(), (std::vector<int32_t>{7, 2}));
    std::vector<Bytes> second_prefixed;
    second_prefixed.reserve(second.size());
    for (const Bytes &payload : second)
        second_prefixed.push_back(prefixed(payload));
    const struct {
        int32_t channel;
        int32_t data_format;
        std::vector<Bytes> expected;
    } cases[] = {
        {7, 3, seventh},
        {7, 2, seventh},
        {2, 2, second},
        {2, 3, second_prefixed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + ", data format " +
                     std::to_string(c.data_format));
        EXPECT_EQ(received(c.channel, c.data_format, c.expected.size()), c.expected);
    }
    for (const int32_t other : {1, 3})
        expect_refused(other);
}

TEST_F(ReplayTest, RecordingsThatCannotBeServedTogetherAreRefused) {
    const std::vector<Bytes> messages = frames(0, {64});
    const std::string first = record("first.tvr", 3, 1, messages);
    const std::string again = record("again.tvr", 3, 1, messages);
    const std::string other_table =
        record("other.tvr", 3, 2, messages, {1, 2}, {{0, "unknown"}, {1, "truck"}});
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    } cases[] = {
        {{"--replay", first, "--replay", again},
         1,
         "tarvik-sim: " + again + ": a recording of channel 1, as " + first +
             " is; a channel is served from one recording\n"},
        {{"--replay", first, "--replay", other_table},
         1,
         "tarvik-sim: " + other_table + ": its classification table differs from " + first +
             "'s, and one table is served for every channel; choose it with --classes\n"},
        {{"--replay", first, "--channels", "1,2"},
         2,
         "tarvik-sim: --replay serves the recorded channels and cannot be combined with "
         "--channels\n"},
        {{"--salvage"}, 2, "tarvik-sim: --salvage needs --replay\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        harness::Child sim(sim_command(c.arguments));
        const Outcome run = finish(sim);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    }
    // Told which table to serve, the two are served together.
    harness::Child sim(
        sim_command({"--replay", first, "--replay", other_table, "--classes", "0=unknown"}));
    ASSERT_TRUE(sim.wait_for_output("ready")) << sim.errors();
    EXPECT_NE(sim.errors().find("; channels 1,2; classes 0=unknown; "), std::string::npos)
        << sim.errors();
}

void write_file(const std::string &path, const Bytes &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Where each record of a recording begins, and where the file ends.
std::vector<std::size_t> record_starts(const std::string &path) {
    tarvik_recording::Reader reader(path);
    std::vector<std::size_t> starts;
    while (const auto record = reader.skip())
        starts.push_back(record->offset);
    starts.push_back(read_file(path).size());
    return starts;
}

TEST_F(ReplayTest, ASalvagedReplayServesTheWholeRecordsBeforeTheDamage) {
    const std::vector<Bytes> recorded = frames(0, {64, 80, 64});
    const std::string whole = record("whole.tvr", 3, 1, recorded);
    const std::vector<std::size_t> starts = record_starts(whole);
    const std::string path = file("cut.tvr");
    Bytes content = read_file(whole);
    content.resize(starts[2] + 30); // inside the third message
    write_file(path, content);

    harness::Child refused(sim_command({"--replay", path}));
    EXPECT_EQ(finish(refused).status, 1);

    harness::Child sim(sim_command({"--replay", path, "--salvage"}));
    ASSERT_TRUE(sim.wait_for_output("ready")) << sim.errors();
    EXPECT_NE(
        sim.errors().find(
            "tarvik-sim: warning: " + path + ": salvaged 2 records; the 30 bytes from byte " +
            std::to_string(starts[2]) + " on are left out: truncated: the file ends at byte " +
            std::to_string(content.size()) + ", inside the 64-byte message of the record at byte " +
            std::to_string(starts[2]) + "\n"),
        std::string::npos)
        << sim.errors();
    EXPECT_NE(sim.errors().find("(version 2, 2 messages of data format 3, channel 1"),
              std::string::npos)
        << sim.errors();
    // Every session ends its stream at the damage, as at the end of a file.
    for (int session = 0; session < 2; ++session)
        EXPECT_EQ(received(1, 3, 2), std::vector<Bytes>(recorded.begin(), recorded.begin() + 2));
}

Outcome dump(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {TARVIK_CLI_PATH, "dump"});
    harness::Child child(arguments);
    return finish(child);
}

// The last line of a text dump, the totals of what it showed.
std::string totals_line(const std::string &out) {
    return out.substr(out.rfind('\n', out.size() - 2) + 1);
}

TEST_F(ReplayTest, DumpSalvagesACutAtEachRecordBoundaryAndInsideRecords) {
    const std::vector<Bytes> recorded = frames(0, {64, 100, 64});
    const std::string whole = record("whole.tvr", 3, 1, recorded);
    const std::vector<std::size_t> starts = record_starts(whole);
    const Bytes content = read_file(whole);
    const std::string path = file("cut.tvr");
    const auto at = [](std::size_t offset) { return std::to_string(offset); };
    const struct {
        const char *where;
        std::size_t size;
        std::size_t kept;
        std::string problem; // empty for a cut at a record boundary
    } cases[] = {
        {"before the first record", starts[0], 0, ""},
        {"after the first record", starts[1], 1, ""},
        {"after the second record", starts[2], 2, ""},
        {"at the end", starts[3], 3, ""},
        {"inside the first record's header", starts[0] + 5, 0,
         "truncated: the file ends at byte " + at(starts[0] + 5) +
             ", inside the header of the record at byte " + at(starts[0])},
        {"inside the second message", starts[1] + 16 + 2, 1,
         "truncated: the file ends at byte " + at(starts[1] + 18) +
             ", inside the 100-byte message of the record at byte " + at(starts[1])},
        {"a byte short of the end", starts[3] - 1, 2,
         "truncated: the file ends at byte " + at(starts[3] - 1) +
             ", inside the 64-byte message of the record at byte " + at(starts[2])},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        write_file(path, Bytes(content.begin(), content.begin() + std::ptrdiff_t(c.size)));
        const Outcome salvaged = dump({"--salvage", path});
        EXPECT_EQ(salvaged.status, 0) << salvaged.err;
        uint64_t bytes = 0;
        for (std::size_t i = 0; i < c.kept; ++i)
            bytes += recorded[i].size();
        EXPECT_TRUE(totals_line(salvaged.out)
                        .starts_with(std::to_string(c.kept) +
                                     (c.kept == 1 ? " record, " : " records, ") +
                                     std::to_string(bytes) + " bytes"))
            << salvaged.out;
        EXPECT_EQ(salvaged.out.find("record " + std::to_string(c.kept + 1) + " at"),
                  std::string::npos)
            << salvaged.out;
        const Outcome refused = dump({path});
        if (c.problem.empty()) {
            EXPECT_EQ(salvaged.err, "");
            EXPECT_EQ(refused.status, 0) << refused.err;
            EXPECT_EQ(refused.out, salvaged.out);
            continue;
        }
        const std::size_t left = c.size - starts[c.kept];
        EXPECT_EQ(salvaged.err, "tarvik: warning: " + path + ": salvaged " +
                                    std::to_string(c.kept) +
                                    (c.kept == 1 ? " record; the " : " records; the ") +
                                    std::to_string(left) + " bytes from byte " +
                                    at(starts[c.kept]) + " on are left out: " + c.problem + "\n");
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "tarvik: " + path + ": " + c.problem + "\n");
        // JSON lines: the header and the kept records, nothing for the rest.
        const Outcome json = dump({"--salvage", "--json", path});
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), std::ptrdiff_t(c.kept + 1))
            << json.out;
        EXPECT_EQ(json.err, salvaged.err);
    }
}

} // namespace
