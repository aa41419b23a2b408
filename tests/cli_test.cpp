// The command-line tools end to end: `tarvik` against `tarvik-sim` on a
// private bus, each as a process of its own; recordings made, replayed and
// recorded again, and damaged ones refused.
#include "support/harness.hpp"

#include "recording.hpp"

#include <tarvik_sim/provider.hpp>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tarvik_sim::Method;

struct Result {
    int status = -1; // the exit status; -1 when the program did not exit
    std::string out;
    std::string err;
};

int exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::vector<std::string> command(std::string program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), std::move(program));
    return arguments;
}

Result finish(harness::Child &child) {
    const int status = child.wait();
    return {exit_status(status), child.output(), child.errors()};
}

Result tarvik(std::vector<std::string> arguments) {
    harness::Child child(command(TARVIK_CLI_PATH, std::move(arguments)));
    return finish(child);
}

// A tarvik-sim that has taken its bus name.
class Sim {
  public:
    explicit Sim(std::vector<std::string> arguments)
        : child_(command(harness::sim_program(), std::move(arguments))) {
        ready_ = child_.wait_for_output("ready");
    }
    bool ready() const { return ready_; }
    std::string log() const { return child_.errors(); }
    // SIGTERM, then waits; once it returns the bus name is released.
    int stop() {
        child_.signal(SIGTERM);
        return exit_status(child_.wait());
    }

  private:
    harness::Child child_;
    bool ready_ = false;
};

struct Recording {
    tarvik_recording::Header header;
    std::vector<tarvik_recording::Message> messages;
};

Recording read_recording(const std::string &path) {
    tarvik_recording::Reader reader(path);
    Recording recording{reader.header(), {}};
    while (auto message = reader.next())
        recording.messages.push_back(std::move(*message));
    return recording;
}

std::vector<std::vector<uint8_t>> bytes_of(const Recording &recording) {
    std::vector<std::vector<uint8_t>> all;
    for (const auto &message : recording.messages)
        all.push_back(message.bytes);
    return all;
}

// The sequence numbers of the simulated provider's messages, in order; -1
// for a message whose check value or filler is damaged.
std::vector<int64_t> sequences(const Recording &recording) {
    std::vector<int64_t> found;
    for (const auto &message : recording.messages) {
        const auto sequence = tarvik_sim::verify_message(message.bytes.data());
        found.push_back(sequence ? int64_t(*sequence) : -1);
    }
    return found;
}

std::vector<int64_t> counting(int64_t count) {
    std::vector<int64_t> numbers(std::size_t(count), 0);
    for (int64_t i = 0; i < count; ++i)
        numbers[std::size_t(i)] = i;
    return numbers;
}

// The figures of the stream command's summary.
struct Summary {
    uint64_t messages = 0;
    uint64_t bytes = 0;
    uint64_t connects = 0;
    uint64_t losses = 0;
    bool found = false;
};

Summary summary_of(const std::string &out) {
    static const std::regex counts(R"((\d+) messages? \((\d+) bytes?\) in )");
    static const std::regex events(R"((\d+) connects?, (\d+) loss(es)?; )");
    Summary summary;
    std::smatch count_match;
    std::smatch event_match;
    if (std::regex_search(out, count_match, counts) &&
        std::regex_search(out, event_match, events)) {
        summary.messages = std::stoull(count_match[1]);
        summary.bytes = std::stoull(count_match[2]);
        summary.connects = std::stoull(event_match[1]);
        summary.losses = std::stoull(event_match[2]);
        summary.found = true;
    }
    return summary;
}

std::string described(const Result &run) {
    return "exit " + std::to_string(run.status) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

class CliTest : public harness::BusTest {
  protected:
    std::string file(const std::string &name) const { return bus->folder() + "/" + name; }
    // The daemon releases a name of a peer that has gone at a time of its
    // own; a new daemon has no names, and the folder with its files stays.
    void restart_bus() {
        bus->stop();
        bus->start();
    }
};

TEST_F(CliTest, ChannelsAndClassesPrintTheServiceAnswers) {
    Sim sim({"--channels", "1,2", "--classes", "0=unknown,1=car,4=say \"hi\"\t\\o/"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"channels"}, "CHANNEL\n      1\n      2\n"},
        {{"channels", "--json"}, "{\"service\":\"com.ostrel.Plenvora1\",\"channels\":[1,2]}\n"},
        {{"classes", "--channel", "2"},
         "ID  NAME\n 0  unknown\n 1  car\n 2  (none)\n 3  (none)\n 4  say \"hi\"\\x09\\\\o/\n"},
        {{"classes", "--channel=2", "--json"},
         "{\"service\":\"com.ostrel.Plenvora1\",\"channel\":2,\"classes\":["
         "{\"id\":0,\"name\":\"unknown\"},{\"id\":1,\"name\":\"car\"},{\"id\":2,\"name\":null},"
         "{\"id\":3,\"name\":null},{\"id\":4,\"name\":\"say \\\"hi\\\"\\t\\\\o/\"}]}\n"},
    };
    for (const auto &c : cases) {
        const Result run = tarvik(c.arguments);
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        EXPECT_EQ(run.status, 0) << described(run);
        EXPECT_EQ(run.out, c.out);
    }
    EXPECT_NE(sim.log().find("GetObjectClassifications channel=2"), std::string::npos);
    const Result unchosen = tarvik({"classes"});
    EXPECT_EQ(unchosen.status, 1);
    EXPECT_NE(unchosen.err.find("com.ostrel.Plenvora1 lists 2 channels (1, 2); choose one with "
                                "--channel"),
              std::string::npos)
        << unchosen.err;
}

TEST_F(CliTest, ClassificationFileKeepsCommasAndSkipsComments) {
    const std::string table = file("classes.txt");
    {
        std::ofstream out(table);
        out << "# the provider's table\n0=unknown\n\n2=truck, heavy\n";
    }
    Sim sim({"--channels", "1", "--classes-file", table});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const Result run = tarvik({"classes"});
    EXPECT_EQ(run.status, 0) << described(run);
    EXPECT_EQ(run.out, "ID  NAME\n 0  unknown\n 1  (none)\n 2  truck, heavy\n");
}

TEST_F(CliTest, EmptyAnswersAndTheTransformationService) {
    Sim sim({"--service", "quastel", "--channels", "", "--classes", "0=unknown"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"channels", "--transformed"}, "CHANNEL\n(none)\n"},
        {{"channels", "--transformed", "--json"},
         "{\"service\":\"com.ostrel.Quastel1\",\"channels\":[]}\n"},
        // A table that names no id above 0 is no table.
        {{"classes", "--transformed", "--channel", "3", "--json"},
         "{\"service\":\"com.ostrel.Quastel1\",\"channel\":3,\"classes\":[]}\n"},
    };
    for (const auto &c : cases) {
        const Result run = tarvik(c.arguments);
        EXPECT_EQ(run.status, 0) << described(run);
        EXPECT_EQ(run.out, c.out);
    }
    // Without --transformed the provider is asked, and it is not on the bus.
    EXPECT_EQ(tarvik({"channels"}).status, 1);
}

TEST_F(CliTest, StreamCountsPassesItsOptionsAndSummarizes) {
    Sim sim({"--size", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const struct {
        std::vector<std::string> arguments;
        std::string subscription; // as the provider logs the call
        std::string ending;
    } cases[] = {
        {{"--count", "5", "--bounding-box", "--velocity"},
         "data_format=3 channel=1 BOUNDINGBOX_ENABLED=true POLYGON_ENABLED=false "
         "VELOCITY_ENABLED=true RAW_ENABLED=false",
         "the count was reached"},
        // Header framing: the payload's own size counts the bytes.
        {{"--count", "5", "--format", "2", "--channel", "1", "--polygon", "--raw"},
         "data_format=2 channel=1 BOUNDINGBOX_ENABLED=false POLYGON_ENABLED=true "
         "VELOCITY_ENABLED=false RAW_ENABLED=true",
         "the count was reached"},
    };
    for (const auto &c : cases) {
        auto arguments = c.arguments;
        arguments.insert(arguments.begin(), "stream");
        const Result run = tarvik(arguments);
        SCOPED_TRACE(c.subscription);
        EXPECT_EQ(run.status, 0) << described(run);
        const Summary summary = summary_of(run.out);
        ASSERT_TRUE(summary.found) << run.out;
        EXPECT_EQ(summary.messages, 5u);
        EXPECT_EQ(summary.bytes, 500u);
        // Its own stop is not counted as a loss.
        EXPECT_EQ(summary.connects, 1u);
        EXPECT_EQ(summary.losses, 0u);
        EXPECT_NE(run.out.find(c.ending), std::string::npos) << run.out;
        EXPECT_NE(sim.log().find("SubscribeSocket " + c.subscription), std::string::npos)
            << sim.log();
    }

    const Result timed = tarvik({"stream", "--duration", "0.2"});
    EXPECT_EQ(timed.status, 0) << described(timed);
    EXPECT_NE(timed.out.find("; the duration passed"), std::string::npos) << timed.out;
    EXPECT_GT(summary_of(timed.out).messages, 0u) << timed.out;
}

TEST_F(CliTest, HexDumpsTheHeadOfEachMessage) {
    Sim sim({"--size", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const Result run = tarvik({"stream", "--count", "2", "--hex", "20"});
    EXPECT_EQ(run.status, 0) << described(run);
    // Size, sequence number, then the check value and the filler.
    const std::regex dumps(
        "^message 1: 100 bytes\n"
        "  00000000  00 00 00 64 00 00 00 00  00 00 00 00 (.. ){4} \\|...d.........{4}\\|\n"
        "  00000010  10 11 12 13 +\\|....\\|\n"
        "message 2: 100 bytes\n"
        "  00000000  00 00 00 64 00 00 00 00  00 00 00 01 (.. ){4} \\|...d.........{4}\\|\n"
        "  00000010  93 94 95 96 +\\|....\\|\n"
        "2 messages ");
    EXPECT_TRUE(std::regex_search(run.out, dumps)) << run.out;
}

TEST_F(CliTest, StreamEndsWithTheServiceOrReconnects) {
    Sim sim({"--frames", "3", "--end", "close"});
    ASSERT_TRUE(sim.ready()) << sim.log();

    const Result ended = tarvik({"stream"});
    EXPECT_EQ(ended.status, 0) << described(ended);
    EXPECT_NE(ended.out.find("3 messages (192 bytes) in "), std::string::npos) << ended.out;
    EXPECT_NE(ended.out.find("1 connect, 1 loss; the stream ended"), std::string::npos)
        << ended.out;

    const Result reconnected = tarvik({"stream", "--reconnect", "--count", "7"});
    EXPECT_EQ(reconnected.status, 0) << described(reconnected);
    const Summary summary = summary_of(reconnected.out);
    ASSERT_TRUE(summary.found) << reconnected.out;
    EXPECT_EQ(summary.messages, 7u);
    // Three frames per connection: the seventh message needs a third one. The
    // third stream may end before the stop is noticed, and a fourth begin.
    EXPECT_GE(summary.connects, 3u);
    EXPECT_GE(summary.losses, summary.connects - 1);
    EXPECT_LE(summary.losses, summary.connects);
}

TEST_F(CliTest, RecordingReplayedAndRecordedAgainHoldsTheSameMessages) {
    const std::string prefix_framed = file("prefix.tvr");
    const std::string header_framed = file("header.tvr");
    {
        Sim generated({"--channels", "4", "--size", "200", "--frames", "40"});
        ASSERT_TRUE(generated.ready()) << generated.log();
        for (const auto &[format, path] : {std::pair{"3", prefix_framed}, {"2", header_framed}}) {
            const Result run = tarvik({"stream", "--format", format, "--output", path});
            EXPECT_EQ(run.status, 0) << described(run);
            EXPECT_NE(run.out.find("recorded 40 messages to " + path), std::string::npos)
                << run.out;
        }
        EXPECT_EQ(generated.stop(), 0);
    }
    restart_bus();
    const Recording original = read_recording(prefix_framed);
    EXPECT_EQ(original.header.data_format, 3);
    EXPECT_EQ(original.header.channel, 4);
    EXPECT_EQ(sequences(original), counting(40));
    // The payloads of the header framing are the frames of the prefix framing.
    EXPECT_EQ(read_recording(header_framed).header.data_format, 2);
    EXPECT_EQ(bytes_of(read_recording(header_framed)), bytes_of(original));

    // The replay lists the recording's channel, and serves every subscriber
    // from the first message, whatever its framing.
    Sim replay({"--replay", prefix_framed});
    ASSERT_TRUE(replay.ready()) << replay.log();
    EXPECT_NE(replay.log().find("channels 4; "), std::string::npos) << replay.log();
    for (const char *format : {"3", "2", "1"}) {
        SCOPED_TRACE(std::string("data format ") + format);
        const std::string again = file(std::string("again-") + format + ".tvr");
        const Result run = tarvik({"stream", "--format", format, "--output", again});
        EXPECT_EQ(run.status, 0) << described(run);
        EXPECT_NE(run.out.find("; the stream ended"), std::string::npos) << run.out;
        const Recording replayed = read_recording(again);
        EXPECT_EQ(replayed.header.channel, 4);
        EXPECT_EQ(bytes_of(replayed), bytes_of(original));
    }
}

TEST_F(CliTest, RealtimeReplayKeepsTheRecordedPace) {
    const std::string paced = file("paced.tvr");
    {
        Sim generated({"--rate", "40", "--frames", "9"});
        ASSERT_TRUE(generated.ready()) << generated.log();
        const Result run = tarvik({"stream", "--output", paced});
        ASSERT_EQ(run.status, 0) << described(run);
        EXPECT_EQ(generated.stop(), 0);
    }
    restart_bus();
    // From the second message on: the first one also carries the client's
    // warm-up (slow under an emulator), which would shorten every span.
    const auto span = [](const Recording &recording) {
        return recording.messages.back().arrival_ns - recording.messages[1].arrival_ns;
    };
    const Recording original = read_recording(paced);
    ASSERT_EQ(original.messages.size(), 9u);
    EXPECT_GE(span(original), 125'000'000u);

    Sim replay({"--replay", paced, "--realtime"});
    ASSERT_TRUE(replay.ready()) << replay.log();
    const std::string again = file("again.tvr");
    ASSERT_EQ(tarvik({"stream", "--output", again}).status, 0);
    const Recording replayed = read_recording(again);
    EXPECT_EQ(bytes_of(replayed), bytes_of(original));
    // The replay takes as long as the recording, within one period.
    EXPECT_GE(span(replayed) + 25'000'000, span(original));
}

// A valid recording of two 64-byte messages: the file header [0,28), the
// records at 28 and 104, each a 12-byte record header and the message.
std::vector<uint8_t> two_message_recording(const std::string &path) {
    {
        tarvik_recording::Writer writer(path, 3, 1);
        std::vector<uint8_t> frames;
        tarvik_sim::append_frame(frames, 3, 0, 64);
        tarvik_sim::append_frame(frames, 3, 1, 64);
        writer.append(0, frames.data(), 64);
        writer.append(0, frames.data() + 64, 64);
        writer.close();
    }
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(CliTest, DamagedRecordingsAreRefusedAtTheirOffset) {
    const std::string path = file("damaged.tvr");
    const std::vector<uint8_t> intact = two_message_recording(path);
    ASSERT_EQ(intact.size(), 28u + 2 * (12 + 64));
    const auto truncated = [&](std::size_t size) {
        return std::vector<uint8_t>(intact.begin(), intact.begin() + std::ptrdiff_t(size));
    };
    const auto changed = [&](std::size_t offset, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> copy = intact;
        std::copy(bytes.begin(), bytes.end(), copy.begin() + std::ptrdiff_t(offset));
        return copy;
    };
    const struct {
        const char *damage;
        std::vector<uint8_t> content;
        std::string message;
    } cases[] = {
        {"empty", {}, "truncated: the file ends at byte 0, inside its 28-byte header"},
        {"cut in the file header", truncated(20),
         "truncated: the file ends at byte 20, inside its 28-byte header"},
        {"cut in a record header", truncated(28 + 76 + 5),
         "truncated: the file ends at byte 109, inside the header of the record at byte 104"},
        {"cut in a message", truncated(28 + 12 + 10),
         "truncated: the file ends at byte 50, inside the 64-byte message of the record at "
         "byte 28"},
        {"not a recording", changed(0, {'R'}),
         "not a tarvik recording: no \"TARVIKR\" magic at byte 0"},
        {"another version", changed(8, {2}),
         "unsupported: recording version 2 at byte 8; this program reads version 1"},
        {"length off by one", changed(28 + 8, {63}),
         "corrupt: the message at byte 40 states its size as 64 bytes, the record at byte 28 "
         "as 63"},
        {"length below the size field", changed(28 + 8, {3}),
         "corrupt: the record at byte 28 holds a message of 3 bytes"},
        {"length beyond the file", changed(28 + 8, {0, 0, 0, 0x7f}),
         "truncated: the file ends at byte 180, inside the 2130706432-byte message of the "
         "record at byte 28"},
        {"length of 2^31", changed(28 + 8, {0, 0, 0, 0x80}),
         "corrupt: the record at byte 28 holds a message of 2147483648 bytes"},
        {"time going back", changed(28, {1}),
         "corrupt: the record at byte 104 arrived before the one preceding it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(c.content.data()),
                   std::streamsize(c.content.size()));
        harness::Child sim(command(harness::sim_program(), {"--replay", path}));
        const Result run = finish(sim);
        EXPECT_EQ(run.status, 1) << described(run);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("tarvik-sim: " + path + ": " + c.message), std::string::npos)
            << run.err;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(intact.data()), std::streamsize(intact.size()));
    Sim sim({"--replay", path});
    EXPECT_TRUE(sim.ready()) << sim.log();
}

TEST_F(CliTest, AbsentServiceIsAGeneralFailure) {
    for (const std::vector<std::string> &arguments : {std::vector<std::string>{"channels"},
                                                      {"classes", "--channel", "1"},
                                                      {"stream", "--channel", "1"},
                                                      {"stream"}}) {
        const Result run = tarvik(arguments);
        SCOPED_TRACE(arguments.back());
        EXPECT_EQ(run.status, 1) << described(run);
        EXPECT_NE(run.err.find(": general failure (-1)\n"), std::string::npos) << run.err;
        // The library's own log line reaches stderr too.
        EXPECT_NE(run.err.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
            << run.err;
    }
}

TEST_F(CliTest, ServiceErrorsAreShownInWords) {
    Sim sim({"--fail", "SubscribeSocket=com.ostrel.Plenvora1.Error.InvalidChannel", "--fail",
             "GetObjectClassifications=com.ostrel.Plenvora1.Error.Unauthorized", "--fail",
             "GetSupportedChannels=com.ostrel.Plenvora1.Error.InvalidConfiguration"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"stream", "--channel", "1", "--output", file("refused.tvr")},
         "tarvik: cannot subscribe to com.ostrel.Plenvora1, channel 1, data format 3: invalid "
         "channel (-5)\n"},
        {{"classes", "--channel", "1"},
         "tarvik: cannot get the classifications of channel 1 from com.ostrel.Plenvora1: not "
         "authorized (-6)\n"},
        {{"channels"},
         "tarvik: cannot get the channels of com.ostrel.Plenvora1: invalid configuration (-7)\n"},
        // The handle's cached getter reports every failure as -1.
        {{"stream"},
         "tarvik: cannot get the channels of com.ostrel.Plenvora1: general failure "
         "(-1)\n"},
    };
    for (const auto &c : cases) {
        const Result run = tarvik(c.arguments);
        SCOPED_TRACE(c.error);
        EXPECT_EQ(run.status, 1) << described(run);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    // The refused subscription leaves a valid recording without messages.
    const Recording refused = read_recording(file("refused.tvr"));
    EXPECT_EQ(refused.header.channel, 1);
    EXPECT_TRUE(refused.messages.empty());
}

TEST_F(CliTest, BadArgumentsAreRefusedWithStatus2) {
    const std::string sim = harness::sim_program();
    const struct {
        std::vector<std::string> command;
        std::string error;
    } cases[] = {
        {{TARVIK_CLI_PATH}, "tarvik: a command is needed\n"},
        {{TARVIK_CLI_PATH, "bogus"}, "tarvik: unknown command 'bogus'\n"},
        {{TARVIK_CLI_PATH, "stream", "--count", "x"}, "invalid --count 'x': a whole number"},
        {{TARVIK_CLI_PATH, "stream", "--count", "0"}, "invalid --count '0': a whole number from 1"},
        {{TARVIK_CLI_PATH, "stream", "--count", "-3"}, "invalid --count '-3'"},
        {{TARVIK_CLI_PATH, "stream", "--duration", "-1"}, "invalid --duration '-1': seconds"},
        {{TARVIK_CLI_PATH, "stream", "--duration", "nan"}, "invalid --duration 'nan'"},
        {{TARVIK_CLI_PATH, "stream", "--format", "3x"}, "invalid --format '3x'"},
        {{TARVIK_CLI_PATH, "stream", "--hex", "65537"}, "invalid --hex '65537'"},
        {{TARVIK_CLI_PATH, "stream", "--hex"}, "option --hex needs a value"},
        {{TARVIK_CLI_PATH, "stream", "--output="}, "option --output needs a file name"},
        {{TARVIK_CLI_PATH, "classes", "--channel", "2147483648"}, "invalid --channel"},
        {{TARVIK_CLI_PATH, "channels", "--nope"}, "unknown option '--nope'"},
        {{TARVIK_CLI_PATH, "channels", "--json=yes"}, "option --json takes no value"},
        {{TARVIK_CLI_PATH, "channels", "extra"}, "unexpected argument 'extra'"},
        {{sim, "--realtime"}, "--realtime needs --replay"},
        {{sim, "--replay", "x.tvr", "--rate", "5"}, "--replay cannot be combined with --rate"},
        {{sim, "--replay", "x.tvr", "--end", "cut-mid-frame"},
         "--replay cannot be combined with --end cut-mid-frame"},
    };
    for (const auto &c : cases) {
        harness::Child child(c.command);
        const Result run = finish(child);
        SCOPED_TRACE(c.error);
        EXPECT_EQ(run.status, 2) << described(run);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("--help'"), std::string::npos) << run.err;
    }
    // Options are taken in order: a bad one before --help is still refused.
    const struct {
        std::vector<std::string> arguments;
        int status;
    } help_cases[] = {
        {{"--help"}, 0},
        {{"channels", "--help"}, 0},
        {{"classes", "-h"}, 0},
        {{"stream", "--count", "x", "--help"}, 2},
    };
    for (const auto &c : help_cases) {
        const Result run = tarvik(c.arguments);
        EXPECT_EQ(run.status, c.status) << described(run);
        EXPECT_EQ(run.out.rfind("Usage: tarvik", 0), c.status == 0 ? 0u : std::string::npos);
    }
    const Result help = tarvik({"stream", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: tarvik stream [OPTION]...\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("begins with its\nown size as 4 bytes big-endian"), std::string::npos);
}

TEST_F(CliTest, OutputThatCannotBeWrittenStopsBeforeSubscribing) {
    Sim sim({});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"/nonexistent/x.tvr",
         "tarvik: cannot create /nonexistent/x.tvr: No such file or directory\n"},
        {"/dev/full", "tarvik: cannot write /dev/full: No space left on device\n"},
    };
    for (const auto &c : cases) {
        const Result run = tarvik({"stream", "--output", c.path});
        EXPECT_EQ(run.status, 1) << described(run);
        EXPECT_EQ(run.err, c.error);
    }
    EXPECT_EQ(sim.log().find("SubscribeSocket"), std::string::npos) << sim.log();
}

TEST_F(CliTest, StopSignalLeavesACompleteRecordingAndTheSummary) {
    Sim sim({"--size", "100", "--rate", "500"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    for (const int signo : {SIGINT, SIGTERM}) {
        const std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        const std::string path = file(name + ".tvr");
        harness::Child stream(command(TARVIK_CLI_PATH, {"stream", "--output", path, "--hex", "4"}));
        ASSERT_TRUE(stream.wait_for_output("message 3:")) << stream.output() << stream.errors();
        stream.signal(signo);
        const Result run = finish(stream);
        EXPECT_EQ(run.status, 0) << described(run);
        EXPECT_NE(run.out.find("; stopped by " + name + "\n"), std::string::npos) << run.out;
        const Summary summary = summary_of(run.out);
        ASSERT_TRUE(summary.found) << run.out;
        EXPECT_EQ(summary.losses, 0u);
        const Recording recording = read_recording(path);
        EXPECT_GE(recording.messages.size(), 3u);
        EXPECT_EQ(recording.messages.size(), summary.messages);
        EXPECT_NE(run.out.find("recorded " + std::to_string(summary.messages) + " messages to " +
                               path + "\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(sequences(recording), counting(int64_t(summary.messages)));
    }
    // Each stop released its session.
    const std::string log = sim.log();
    EXPECT_NE(log.find("UnsubscribeSocket session=1 -> released"), std::string::npos) << log;
    EXPECT_NE(log.find("UnsubscribeSocket session=2 -> released"), std::string::npos) << log;
}

TEST_F(CliTest, PayloadWithoutItsSizeIsCountedButNotRecorded) {
    // A provider in this process whose one stream the test writes by hand: a
    // header-framed payload whose first four bytes are not its size.
    struct Pair {
        int fds[2] = {-1, -1};
        ~Pair() {
            for (const int fd : fds)
                if (fd >= 0)
                    close(fd);
        }
    } pair;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.fds), 0);
    tarvik_sim::Provider provider;
    provider.set_fault(Method::subscribe_socket,
                       tarvik_sim::Fault::reply([client = pair.fds[1]](sd_bus_message *reply) {
                           return sd_bus_message_append(reply, "hi", client, 7);
                       }));
    const uint8_t frame[] = {0, 0, 0,    8,    0,    0,    0, 0, 0, 0,
                             0, 0, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4};
    ASSERT_EQ(write(pair.fds[0], frame, sizeof frame), ssize_t(sizeof frame));

    const std::string path = file("unsized.tvr");
    const Result run =
        tarvik({"stream", "--format", "2", "--count", "1", "--hex", "8", "--output", path});
    EXPECT_EQ(run.status, 1) << described(run);
    EXPECT_NE(run.out.find("message 1: does not begin with its size\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("1 message (0 bytes) in "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1 message without a valid size: not counted in bytes, not recorded\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(read_recording(path).messages.empty());
}

TEST_F(CliTest, StopSignalEndsTheWaitForAnUnavailableService) {
    // Unavailable (-3): without --reconnect the library asks again once a
    // second for 180 s, and the signal must not wait for that.
    tarvik_sim::Provider provider;
    provider.set_fault(Method::subscribe_socket,
                       tarvik_sim::Fault::error("com.ostrel.Plenvora1.Error.UnknownService"));
    const std::string path = file("unavailable.tvr");
    harness::Child stream(command(TARVIK_CLI_PATH, {"stream", "--output", path}));
    ASSERT_TRUE(provider.wait_for_calls(Method::subscribe_socket, 1));
    stream.signal(SIGINT);
    const Result run = finish(stream);
    EXPECT_EQ(run.status, 1) << described(run);
    EXPECT_NE(run.err.find("tarvik: interrupted while connecting to com.ostrel.Plenvora1, "
                           "channel 1, data format 3\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("; stopped by SIGINT\n"), std::string::npos) << run.out;
    const Recording recording = read_recording(path);
    EXPECT_EQ(recording.header.data_format, 3);
    EXPECT_TRUE(recording.messages.empty());
}

} // namespace
