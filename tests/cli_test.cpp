// The command-line tools end to end: `tarvik` against `tarvik-sim` on a
// private bus, each as a process of its own; recordings made, replayed and
// recorded again, and damaged ones refused.
#include "support/harness.hpp"

#include <tarvik_json/json.hpp>
#include <tarvik_posix/descriptor.hpp>
#include <tarvik_recording/recording.hpp>

#include <tarvik_sim/provider.hpp>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tarvik_sim::Method;

// The exit status of a stream that the service closed before a count, a
// duration or a stop ended it: a replay at the end of its file, --frames N.
constexpr int stream_ended = 5;

// One process run from start to end, as finish() gathers it. A status of -1 equals none of the
// expected statuses 0, 1, 2, 3 and 5, so a tool killed by a signal fails each comparison of its
// status instead of passing for a clean exit.
struct Result {
    int status = -1; // the exit status; -1 when the program did not exit
    std::string out;
    std::string err;
};

// Takes the raw status as waitpid() gives it, where the exit code is valid only if the process
// exited by itself. An exit(5) comes out as 5; a death by SIGKILL comes out as -1. The
// pseudo-terminal tests, which fork by hand, pass their waitpid() status here too.
int exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Builds the full argument vector that harness::Child takes, the program first: "tarvik" with
// {"dump", "a.tvr"} becomes {"tarvik", "dump", "a.tvr"}. Both parameters are taken by value, so
// that the strings can be moved rather than copied.
std::vector<std::string> command(std::string program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), std::move(program));
    return arguments;
}

// Waits for the child to end before its two outputs are taken. The wait has no time limit of its
// own here, so a tool that runs until it is stopped must be sent its signal first.
Result finish(harness::Child &child) {
    const int status = child.wait();
    return {exit_status(status), child.output(), child.errors()};
}

// One value per line, as `--json` prints them: every line ends with a
// newline, and none is empty.
std::vector<tarvik_json::Value> json_lines(std::string_view text) {
    // Cuts one line at a time off the front of the view and parses it. Empty text gives an empty
    // vector and no error, so the tests assert the number of values before they index into them.
    std::vector<tarvik_json::Value> values;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Besides holding the tool to its final newline, the throw keeps the loop finite: npos + 1
        // wraps to 0, so remove_prefix() would take nothing off and the same text would be parsed
        // again and again.
        if (end == std::string_view::npos)
            throw std::runtime_error("JSON lines: the last line has no newline");
        values.push_back(tarvik_json::parse(text.substr(0, end)));
        text.remove_prefix(end + 1);
    }
    return values;
}

// Runs the tool under test to its own end and returns what it left. It blocks, so it suits
// commands that end by themselves: a listing, a refused option, or a stream with a count, a
// duration or a service that closes it. Tests that send a signal hold a harness::Child instead.
Result tarvik(std::vector<std::string> arguments) {
    harness::Child child(command(TARVIK_CLI_PATH, std::move(arguments)));
    return finish(child);
}

// A tarvik-sim that has taken its bus name.
class Sim {
  public:
    // Starts the simulator and returns once it has printed "ready" or the wait for that has
    // failed. A failure is not thrown: it is kept in ready_, and each test asserts ready() before
    // it relies on the service, with log() as the explanation.
    explicit Sim(std::vector<std::string> arguments)
        : child_(command(harness::sim_program(), std::move(arguments))) {
        ready_ = child_.wait_for_output("ready");
    }
    bool ready() const { return ready_; }
    // The simulator logs the calls it serves on standard error, and this can be read while it
    // runs. Tests look here for what the tool really asked of the service: the channel, the
    // options of a subscription, the release of a session.
    std::string log() const { return child_.errors(); }
    pid_t pid() const { return child_.pid(); }
    // SIGTERM, then waits; once it returns the bus name is released.
    int stop() {
        // The simulator ends on SIGTERM with status 0, which the callers check. The child is
        // reaped here, so nothing more can be asked of the service afterwards, while log() can
        // still be read.
        child_.signal(SIGTERM);
        return exit_status(child_.wait());
    }

  private:
    harness::Child child_;
    bool ready_ = false;
};

// A recording read whole into memory, so that its header and messages can be compared after the
// file has been replaced by a later run.
struct Recording {
    tarvik_recording::Header header;
    std::vector<tarvik_recording::Message> messages;
};

// Reads with the library's own Reader rather than with the tool, so a recording that the tool
// wrote is judged independently of its `dump` command. The header is there as soon as the Reader
// is built; next() then gives the messages one by one until it has none left.
Recording read_recording(const std::string &path) {
    tarvik_recording::Reader reader(path);
    Recording recording{reader.header(), {}};
    while (auto message = reader.next())
        recording.messages.push_back(std::move(*message));
    return recording;
}

// Leaves out the arrival times, which differ from run to run. Two recordings of the same stream
// made at different moments therefore compare equal when their messages hold the same bytes in the
// same order.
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
        // The check is handed the start of the message and no length, so it suits frames that the
        // simulator generated and not arbitrary payloads.
        const auto sequence = tarvik_sim::verify_message(message.bytes.data());
        // A sequence number is 0 or more, and counting() holds no negative number. One damaged
        // message thus makes the whole comparison fail, and its -1 shows the position.
        found.push_back(sequence ? int64_t(*sequence) : -1);
    }
    return found;
}

// The sequence numbers of an unbroken stream: counting(3) is {0, 1, 2} and counting(0) is empty.
// Compared with sequences(), it shows a lost, repeated or reordered message at once.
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
    // Tells a summary of zeros, as a stream without messages prints it, from output without any
    // summary. Tests that rely on the figures assert this first.
    bool found = false;
};

// Pulls the figures out of the human-readable summary by two searches, since they stand on two
// lines. From "3 messages (192 bytes) in ..." and "1 connect, 1 loss; the stream ended" it takes
// 3, 192, 1 and 1.
Summary summary_of(const std::string &out) {
    // Both patterns allow the singular, because the tool writes "1 message" and "1 connect, 1
    // loss" but "0 connects, 0 losses". They are static so that they are compiled once and not at
    // each call.
    static const std::regex counts(R"((\d+) messages? \((\d+) bytes?\))");
    static const std::regex events(R"((\d+) connects?, (\d+) loss(es)?; )");
    Summary summary;
    std::smatch count_match;
    std::smatch event_match;
    // Both lines must be there before any figure is taken; otherwise the summary stays at zero
    // with `found` false. The matches point into `out`, which outlives them here.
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

// The text added to a failed expectation. A wrong status alone says little, so it carries both
// outputs of the run as well.
std::string described(const Result &run) {
    return "exit " + std::to_string(run.status) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

// The fixture of the tests below: a private bus from BusTest, to which both the tools and the
// simulators connect. Its folder also takes the files that the tests make.
class CliTest : public harness::BusTest {
  protected:
    // Places a test's file in the folder of its private bus, away from the files of other tests.
    // The path stays valid over restart_bus().
    std::string file(const std::string &name) const { return bus->folder() + "/" + name; }
    // The daemon releases a name of a peer that has gone at a time of its
    // own; a new daemon has no names, and the folder with its files stays.
    void restart_bus() {
        // The old daemon is stopped before the new one starts, so whatever is still connected
        // loses its bus. Tests therefore stop their simulator, or are done with it, before they
        // call this.
        bus->stop();
        bus->start();
    }
};

TEST_F(CliTest, ChannelsAndClassesPrintTheServiceAnswers) {
    // Class 4 carries a quote, a tab and a backslash to tell the two ways of escaping apart. The
    // plain table leaves the quotes, writes the tab as \x09 and doubles the backslash; JSON
    // escapes all three in its own way. Ids 2 and 3 are not in the table and must still show up,
    // as "(none)" and as null.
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
    // The printed table could be the same for either channel, so the simulator's log is what
    // proves that channel 2 from the command line reached the call.
    EXPECT_NE(sim.log().find("GetObjectClassifications channel=2"), std::string::npos);
    // Of two channels the library chooses none, and says why.
    const std::string unchosen =
        "cannot choose a channel: com.ostrel.Plenvora1 lists 2 channels (1, 2); name one\n";
    // Both commands need a channel when none is given, and the service lists two. The reason is
    // the same text in both; what differs is the front part, which names what the command was
    // trying to do.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } unchosen_cases[] = {
        {{"classes"},
         "tarvik: cannot get the classifications from com.ostrel.Plenvora1: " + unchosen},
        {{"stream"}, "tarvik: cannot subscribe to com.ostrel.Plenvora1: " + unchosen},
    };
    for (const auto &c : unchosen_cases) {
        SCOPED_TRACE(c.arguments.front());
        const Result run = tarvik(c.arguments);
        EXPECT_EQ(run.status, 1) << described(run);
        // The whole of standard error is compared, not searched: a second line, from the library
        // for instance, would fail the test.
        EXPECT_EQ(run.err, c.error);
    }
}

TEST_F(CliTest, ClassificationFileKeepsCommasAndSkipsComments) {
    const std::string table = file("classes.txt");
    {
        // The stream lives in a block of its own, so that it is flushed and closed before the
        // simulator opens the file.
        std::ofstream out(table);
        out << "# the provider's table\n0=unknown\n\n2=truck, heavy\n";
    }
    Sim sim({"--channels", "1", "--classes-file", table});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const Result run = tarvik({"classes"});
    EXPECT_EQ(run.status, 0) << described(run);
    // The comma in "truck, heavy" stays part of the name, where the --classes option takes a comma
    // as the end of an entry. The comment and the blank line give no row, and the missing id 1 is
    // filled in.
    EXPECT_EQ(run.out, "ID  NAME\n 0  unknown\n 1  (none)\n 2  truck, heavy\n");
}

TEST_F(CliTest, EmptyAnswersAndTheTransformationService) {
    // An empty --channels is a list without entries, not a missing option. The service answers
    // with it, and the tool has to show an empty answer as "(none)" or [] with status 0, not as a
    // failure.
    Sim sim({"--service", "quastel", "--channels", "", "--classes", "0=unknown"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"channels", "--transformed"}, "CHANNEL\n(none)\n"},
        {{"channels", "--transformed", "--json"},
         "{\"service\":\"com.ostrel.Quastel1\",\"channels\":[]}\n"},
    };
    for (const auto &c : cases) {
        const Result run = tarvik(c.arguments);
        EXPECT_EQ(run.status, 0) << described(run);
        EXPECT_EQ(run.out, c.out);
    }
    // Without --transformed the provider is asked, and it is not on the bus.
    EXPECT_EQ(tarvik({"channels"}).status, 1);

    // The second simulator takes the same bus name as the first. The first has to be gone and the
    // bus renewed, or the new one could find its name still held.
    EXPECT_EQ(sim.stop(), 0);
    restart_bus();
    Sim one({"--service", "quastel", "--channels", "3", "--classes", "0=unknown"});
    ASSERT_TRUE(one.ready()) << one.log();
    // A table that names no id above 0 is no table.
    const Result run = tarvik({"classes", "--transformed", "--channel", "3", "--json"});
    // The channel is named and the service answers, so the run succeeds. The table holds id 0
    // alone, and what is printed is an empty list rather than that one class.
    EXPECT_EQ(run.status, 0) << described(run);
    EXPECT_EQ(run.out, "{\"service\":\"com.ostrel.Quastel1\",\"channel\":3,\"classes\":[]}\n");
}

TEST_F(CliTest, StreamCountsPassesItsOptionsAndSummarizes) {
    // Without --frames the stream has no end of its own, so each run below ends by the count or
    // the duration that it was given.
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
        {{"-n", "5", "-f2", "-c", "1", "--polygon", "--raw"},
         "data_format=2 channel=1 BOUNDINGBOX_ENABLED=false POLYGON_ENABLED=true "
         "VELOCITY_ENABLED=false RAW_ENABLED=true",
         "the count was reached"},
    };
    for (const auto &c : cases) {
        // The table's entries are const, so the command name is put in front of a copy.
        auto arguments = c.arguments;
        arguments.insert(arguments.begin(), "stream");
        const Result run = tarvik(arguments);
        SCOPED_TRACE(c.subscription);
        EXPECT_EQ(run.status, 0) << described(run);
        // Data only on standard output; the summary on standard error.
        EXPECT_EQ(run.out, "");
        const Summary summary = summary_of(run.err);
        ASSERT_TRUE(summary.found) << run.err;
        EXPECT_EQ(summary.messages, 5u);
        // Five messages of 100 bytes each. In data format 2 the 12-byte header before each payload
        // is left out of the sum; with it the figure would be 560.
        EXPECT_EQ(summary.bytes, 500u);
        // Its own stop is not counted as a loss.
        EXPECT_EQ(summary.connects, 1u);
        EXPECT_EQ(summary.losses, 0u);
        EXPECT_NE(run.err.find(c.ending), std::string::npos) << run.err;
        // The simulator writes the whole subscription on one line, so one search covers the
        // format, the channel and all four flags, including those that must stay false. In both
        // cases the channel is 1; the first run names none and leaves it to the service's list.
        EXPECT_NE(sim.log().find("SubscribeSocket " + c.subscription), std::string::npos)
            << sim.log();
    }

    // How many messages fit into 0.2 s depends on the machine, so the test asks for more than none
    // and for the form of the rate line, not for its figures.
    const Result timed = tarvik({"stream", "-t", "0.2"});
    EXPECT_EQ(timed.status, 0) << described(timed);
    EXPECT_NE(timed.err.find("; the duration passed"), std::string::npos) << timed.err;
    EXPECT_GT(summary_of(timed.err).messages, 0u) << timed.err;
    // The rate is taken from the first message to the last, in the unit that fits.
    const std::regex rates(R"( in \d+\.\d{3} s from the first to the last: \d+\.\d messages/s, )"
                           R"(\d+(\.\d)? (B|kB|MB|GB)/s\n)");
    EXPECT_TRUE(std::regex_search(timed.err, rates)) << timed.err;
}

TEST_F(CliTest, HexDumpsTheHeadOfEachMessage) {
    Sim sim({"--size", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    // The limit of 20 bytes is chosen to give one full row of 16 and a short row of 4, so the
    // padding before the text column is tested too. The messages are longer, and the title line
    // still states their full 100 bytes.
    const Result run = tarvik({"stream", "--count", "2", "--hex", "20"});
    EXPECT_EQ(run.status, 0) << described(run);
    // Size, sequence number, then the check value and the filler.
    const std::regex dumps(
        "^message 1: 100 bytes\n"
        "  00000000  00 00 00 64 00 00 00 00  00 00 00 00 (.. ){4} \\|...d.........{4}\\|\n"
        "  00000010  10 11 12 13 +\\|....\\|\n"
        "message 2: 100 bytes\n"
        "  00000000  00 00 00 64 00 00 00 00  00 00 00 01 (.. ){4} \\|...d.........{4}\\|\n"
        "  00000010  93 94 95 96 +\\|....\\|\n$");
    EXPECT_TRUE(std::regex_search(run.out, dumps)) << run.out;
}

TEST_F(CliTest, StreamEndsWithTheServiceOrReconnects) {
    // Each subscriber gets three frames of its own, after which the simulator closes the stream.
    // The frames have the default size of 64 bytes, hence the 3 * 64 = 192 bytes below.
    Sim sim({"--frames", "3", "--end", "close"});
    ASSERT_TRUE(sim.ready()) << sim.log();

    const Result ended = tarvik({"stream"});
    // The service ended the stream and no limit of the user's did, so the status is 5 although
    // everything that was sent arrived.
    EXPECT_EQ(ended.status, stream_ended) << described(ended);
    EXPECT_NE(ended.err.find("3 messages (192 bytes) in "), std::string::npos) << ended.err;
    EXPECT_NE(
        ended.err.find("1 connect, 1 loss; the stream ended: the service closed the stream\n"),
        std::string::npos)
        << ended.err;

    const Result reconnected = tarvik({"stream", "--reconnect", "--count", "7"});
    EXPECT_EQ(reconnected.status, 0) << described(reconnected);
    const Summary summary = summary_of(reconnected.err);
    ASSERT_TRUE(summary.found) << reconnected.err;
    EXPECT_EQ(summary.messages, 7u);
    // Three frames per connection: the seventh message needs a third one. The
    // third stream may end before the stop is noticed, and a fourth begin.
    EXPECT_GE(summary.connects, 3u);
    // Each stream before the last one was lost. The last one counts as a loss only if it closed
    // before the tool noticed that its count was reached: with 3 connects, 2 or 3 losses are
    // right.
    EXPECT_GE(summary.losses, summary.connects - 1);
    EXPECT_LE(summary.losses, summary.connects);
}

TEST_F(CliTest, RecordingReplayedAndRecordedAgainHoldsTheSameMessages) {
    const std::string prefix_framed = file("prefix.tvr");
    const std::string header_framed = file("header.tvr");
    {
        Sim generated(
            {"--channels", "4", "--classes", "0=unknown,3=bus", "--size", "200", "--frames", "40"});
        ASSERT_TRUE(generated.ready()) << generated.log();
        // One simulator serves both runs, and each subscriber gets the frames from number 0 on.
        // That is why two recordings made one after the other can be compared byte for byte
        // further down.
        for (const auto &[format, path] : {std::pair{"3", prefix_framed}, {"2", header_framed}}) {
            const Result run = tarvik({"stream", "--format", format, "--output", path});
            EXPECT_EQ(run.status, stream_ended) << described(run);
            EXPECT_NE(run.err.find("recorded 40 messages to " + path), std::string::npos)
                << run.err;
        }
        // The generator has to give up its name before a replay can take the same one; the
        // recordings stay in the folder of the bus.
        EXPECT_EQ(generated.stop(), 0);
    }
    restart_bus();
    const Recording original = read_recording(prefix_framed);
    EXPECT_EQ(original.header.data_format, 3);
    EXPECT_EQ(original.header.channel, 4);
    EXPECT_EQ(original.header.service.channels, std::vector<int32_t>{4});
    // The recording carries the service's table as it was listed, id 0 and id 3, without entries
    // for the gap between them. The gap is filled when the classes are printed.
    EXPECT_EQ(original.header.service.classes,
              (std::vector<tarvik_recording::Class>{{0, "unknown"}, {3, "bus"}}));
    // Forty unbroken numbers, each with an intact check value, show that the recording is complete
    // before it serves as the model for the replays.
    EXPECT_EQ(sequences(original), counting(40));
    // The payloads of the header framing are the frames of the prefix framing.
    EXPECT_EQ(read_recording(header_framed).header.data_format, 2);
    EXPECT_EQ(bytes_of(read_recording(header_framed)), bytes_of(original));

    // The replay serves the recorded channel list and classification table,
    // and every subscriber from the first message, whatever its framing.
    Sim replay({"--replay", prefix_framed});
    ASSERT_TRUE(replay.ready()) << replay.log();
    EXPECT_NE(replay.log().find("channels 4; classes 0=unknown,3=bus; "), std::string::npos)
        << replay.log();
    EXPECT_EQ(tarvik({"classes"}).out, "ID  NAME\n 0  unknown\n 1  (none)\n 2  (none)\n 3  bus\n");
    for (const char *format : {"3", "2", "1"}) {
        SCOPED_TRACE(std::string("data format ") + format);
        // A file for each format, so that the recording being replayed is not touched and a
        // failure leaves all of them to look at.
        const std::string again = file(std::string("again-") + format + ".tvr");
        const Result run = tarvik({"stream", "--format", format, "--output", again});
        EXPECT_EQ(run.status, stream_ended) << described(run);
        // The end of the file ends the stream, as any loss without --reconnect.
        EXPECT_NE(
            run.err.find("1 connect, 1 loss; the stream ended: the service closed the stream\n"),
            std::string::npos)
            << run.err;
        const Recording replayed = read_recording(again);
        EXPECT_EQ(replayed.header.channel, 4);
        // The recording is in data format 3, yet it is asked for in 3, 2 and 1. The framing is
        // taken off again before a message is recorded, so the bytes must be the same each time.
        EXPECT_EQ(bytes_of(replayed), bytes_of(original));
    }
}

TEST_F(CliTest, RealtimeReplayKeepsTheRecordedPace) {
    const std::string paced = file("paced.tvr");
    {
        // A rate of 40 a second is one message every 25 ms. Nine messages keep the test short and
        // still leave seven gaps to measure after the first message is left out.
        Sim generated({"--rate", "40", "--frames", "9"});
        ASSERT_TRUE(generated.ready()) << generated.log();
        const Result run = tarvik({"stream", "--output", paced});
        ASSERT_EQ(run.status, stream_ended) << described(run);
        EXPECT_EQ(generated.stop(), 0);
    }
    restart_bus();
    // From the second message on: the first one also carries the client's
    // warm-up (slow under an emulator), which would shorten every span.
    const auto span = [](const Recording &recording) {
        // Needs at least two messages, which is why the size is asserted before the first use. The
        // difference cannot turn negative, since the reader refuses a record that arrived before
        // the one preceding it.
        return recording.messages.back().arrival_ns - recording.messages[1].arrival_ns;
    };
    const Recording original = read_recording(paced);
    ASSERT_EQ(original.messages.size(), 9u);
    // From the second message to the ninth there are seven periods of 25 ms, nominally 175 ms. The
    // bound of 125 ms leaves two periods for a client that received the early messages late.
    EXPECT_GE(span(original), 125'000'000u);

    Sim replay({"--replay", paced, "--realtime"});
    ASSERT_TRUE(replay.ready()) << replay.log();
    const std::string again = file("again.tvr");
    ASSERT_EQ(tarvik({"stream", "--output", again}).status, stream_ended);
    const Recording replayed = read_recording(again);
    EXPECT_EQ(bytes_of(replayed), bytes_of(original));
    // The replay takes as long as the recording, within one period.
    EXPECT_GE(span(replayed) + 25'000'000, span(original));
    EXPECT_EQ(replay.stop(), 0);

    restart_bus();
    // At four times the pace the nominal 175 ms shrink to about 44 ms. The two bounds below ask
    // for less than half of the original and for no less than a quarter, with one period of slack.
    Sim faster({"--replay", paced, "--realtime", "--speed", "4"});
    ASSERT_TRUE(faster.ready()) << faster.log();
    // This run replaces the recording of the first replay, which by now has been read into memory
    // and compared.
    ASSERT_EQ(tarvik({"stream", "--output", again}).status, stream_ended);
    const Recording quick = read_recording(again);
    EXPECT_EQ(bytes_of(quick), bytes_of(original));
    EXPECT_LT(span(quick), span(original) / 2);
    EXPECT_GE(span(quick) + 25'000'000, span(original) / 4);
}

// Writes the lowest byte first by shifting, so the result does not depend on the byte order of the
// machine: le32(0x01020304) gives 04 03 02 01. The tests build files from this rather than from
// the library's writer, which keeps them an independent description of the format.
std::vector<uint8_t> le32(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// The low half comes first and then the high half, each in the order of le32(), which makes eight
// bytes with the lowest first.
std::vector<uint8_t> le64(uint64_t value) {
    std::vector<uint8_t> bytes = le32(uint32_t(value));
    const std::vector<uint8_t> high = le32(uint32_t(value >> 32));
    bytes.insert(bytes.end(), high.begin(), high.end());
    return bytes;
}

// `bytes` must not be `out` itself: inserting a vector's own range into it is undefined, as the
// insertion may move the storage.
void append(std::vector<uint8_t> &out, const std::vector<uint8_t> &bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Adds the CRC-32 of everything from `from` to the present end. The value is computed before the
// vector grows, so it does not cover itself. The file header passes 0 and covers its magic; a
// record passes its own start and covers its arrival time and length, not the message that
// follows.
void append_check(std::vector<uint8_t> &out, std::size_t from) {
    append(out, le32(tarvik_recording::crc32(out.data() + from, out.size() - from)));
}

// Two simulated 64-byte frames of data format 3.
std::vector<std::vector<uint8_t>> two_frames() {
    // Both frames go into one buffer, which is then cut after 64 bytes. The size given to
    // append_frame() includes the length in front, so each half is a whole frame, with the
    // sequence numbers 0 and 1.
    std::vector<uint8_t> frames;
    tarvik_sim::append_frame(frames, 3, 0, 64);
    tarvik_sim::append_frame(frames, 3, 1, 64);
    return {{frames.begin(), frames.begin() + 64}, {frames.begin() + 64, frames.end()}};
}

// A version 2 recording built byte by byte as the format describes it: data
// format 3, channel 1, channel list [1], an empty known table; the header is
// [0,52), the records are at 52 and 132, each a 16-byte record header and
// the message.
std::vector<uint8_t>
version2_file(const std::vector<std::pair<uint64_t, std::vector<uint8_t>>> &records) {
    // Byte offsets of what follows: magic at 0, version at 8, data format at 12, channel at 16,
    // start time at 20, size of the service section at 28, the 16 bytes of that section from 32,
    // and the check at 48. The tests on damaged files change single bytes by these offsets.
    std::vector<uint8_t> file = {'T', 'A', 'R', 'V', 'I', 'K', 'R', 0};
    for (const auto &part : {le32(2), le32(3), le32(1), le64(1'700'000'000'000'000'000u), le32(16),
                             le32(3), le32(1), le32(1), le32(0)})
        append(file, part);
    append_check(file, 0);
    // Writes the records as they are given, without looking at their order or lengths. Each gets a
    // valid check all the same, so a test can build a file that passes its checks and still breaks
    // a rule, such as a time going back.
    for (const auto &[arrival, message] : records) {
        const std::size_t start = file.size();
        append(file, le64(arrival));
        append(file, le32(uint32_t(message.size())));
        // The check covers the 12 bytes of arrival and length and stands before the message: 8 + 4
        // + 4 = 16 bytes of record header.
        append_check(file, start);
        append(file, message);
    }
    return file;
}

// The same two messages in version 1: a 28-byte header, records at 28 and
// 104 of 12 header bytes each. Every version 1 message is a frame, whatever
// data format the header names.
std::vector<uint8_t> version1_file(const std::vector<std::vector<uint8_t>> &messages,
                                   int32_t channel, int32_t data_format = 3) {
    // Magic 8, version 4, data format 4, channel 4 and start time 8 make the 28 bytes. This
    // version has neither a service section nor checks, so damage shows only where a length does
    // not fit.
    std::vector<uint8_t> file = {'T', 'A', 'R', 'V', 'I', 'K', 'R', 0};
    for (const auto &part :
         {le32(1), le32(uint32_t(data_format)), le32(uint32_t(channel)), le64(0)})
        append(file, part);
    uint64_t arrival = 0;
    for (const auto &message : messages) {
        // Arrivals rise by 1 ms from the first record on, 1,000,000 ns and then 2,000,000 ns,
        // because the times in a recording must not go back.
        append(file, le64(arrival += 1'000'000));
        append(file, le32(uint32_t(message.size())));
        append(file, message);
    }
    return file;
}

// Replaces whatever the path held before. The stream is a temporary, closed at the end of the
// statement, so the file is complete when the function returns. Empty content leaves an empty
// file, which is itself one of the damaged cases.
void write_file(const std::string &path, const std::vector<uint8_t> &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
}

TEST_F(CliTest, DamagedRecordingsAreRefusedAtTheirOffset) {
    const auto frames = two_frames();
    const std::vector<uint8_t> intact = version2_file({{0, frames[0]}, {0, frames[1]}});
    // Pins the layout that the offsets below rest on: 52 bytes of header and two records of 80,
    // which is 212 in all, with the records at 52 and 132.
    ASSERT_EQ(intact.size(), 52u + 2 * (16 + 64));
    const auto truncated = [&](std::size_t size) {
        return std::vector<uint8_t>(intact.begin(), intact.begin() + std::ptrdiff_t(size));
    };
    // Overwrites bytes in place and leaves the size as it was, so the reader meets a wrong value
    // and not a shifted file. For instance, {0, 0, 0, 2} at byte 28 turns the size of the service
    // section into 0x02000000, which is 33554432.
    const auto changed = [&](std::size_t offset, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> copy = intact;
        std::copy(bytes.begin(), bytes.end(), copy.begin() + std::ptrdiff_t(offset));
        return copy;
    };
    // A frame states its own size in its first four bytes, highest byte first. Changing the last
    // of them from 64 to 63 leaves a message of 64 bytes that contradicts itself, while the length
    // in its record stays right.
    std::vector<uint8_t> unsized = frames[1];
    unsized[3] = 63;
    // Two records of 12 + 64 bytes after a header of 28 make 180 bytes, with the second record at
    // 104 and its message at 116. The expected messages of the version 1 cases count from these.
    const std::vector<uint8_t> version1 = version1_file(frames, 1);
    const struct {
        const char *damage;
        std::vector<uint8_t> content;
        std::string message;
    } cases[] = {
        {"empty", {}, "truncated: the file ends at byte 0, inside its header"},
        {"cut in the file header", truncated(20),
         "truncated: the file ends at byte 20, inside its header"},
        {"cut in the service section", truncated(40),
         "truncated: the file ends at byte 40, inside the 16-byte service section at byte 32"},
        {"cut in a record header", truncated(132 + 5),
         "truncated: the file ends at byte 137, inside the header of the record at byte 132"},
        {"cut in a message", truncated(52 + 16 + 10),
         "truncated: the file ends at byte 78, inside the 64-byte message of the record at "
         "byte 52"},
        {"not a recording", changed(0, {'R'}),
         "not a tarvik recording: no \"TARVIKR\" magic at byte 0"},
        {"another version", changed(8, {3}),
         "unsupported: recording version 3 at byte 8; this program reads versions 1 and 2"},
        {"header changed", changed(16, {2}), "corrupt: the file header fails its check"},
        {"service section too large", changed(28, {0, 0, 0, 2}),
         "corrupt: a service section of 33554432 bytes (at most 16777216 allowed)"},
        {"record length changed", changed(52 + 8, {63}),
         "corrupt: the record at byte 52 fails its check"},
        {"record arrival changed", changed(132, {1}),
         "corrupt: the record at byte 132 fails its check"},
        // Checked records whose contents break the rules.
        {"time going back", version2_file({{5, frames[0]}, {4, frames[1]}}),
         "corrupt: the record at byte 132 arrived before the one preceding it"},
        {"length 0", version2_file({{0, {}}}),
         "corrupt: the record at byte 52 holds a message of 0 bytes (4 to 2147483647 allowed)"},
        {"frame stating another size", version2_file({{0, frames[0]}, {0, unsized}}),
         "corrupt: the message at byte 148 states its size as 63 bytes, the record at byte 132 "
         "as 64"},
        {"version 1 cut in a message",
         {version1.begin(), version1.end() - 1},
         "truncated: the file ends at byte 179, inside the 64-byte message of the record at "
         "byte 104"},
        {"version 1 length beyond the file",
         [&] {
             // The length of the record at 28 lies at bytes 36 to 39, lowest first. Setting the
             // highest to 0x7f and clearing the lowest, which held 64, gives 0x7f000000, or
             // 2130706432: within the allowed range, yet far more than the 180 bytes of the file.
             std::vector<uint8_t> copy = version1;
             copy[28 + 11] = 0x7f;
             copy[28 + 8] = 0;
             return copy;
         }(),
         "truncated: the file ends at byte 180, inside the 2130706432-byte message of the "
         "record at byte 28"},
        // A version 1 file of the header framing holds frames all the same.
        {"version 1 of data format 2 with a 3-byte message", version1_file({{0, 0, 3}}, 1, 2),
         "corrupt: the record at byte 28 holds a message of 3 bytes (4 to 2147483647 allowed)"},
        {"version 1 of data format 2 with a frame stating another size",
         version1_file({frames[0], unsized}, 1, 2),
         "corrupt: the message at byte 116 states its size as 63 bytes, the record at byte 104 "
         "as 64"},
    };
    const std::string path = file("damaged.tvr");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        write_file(path, c.content);
        // The process is held directly and not as a Sim, because here the expected outcome is that
        // it exits with an error before it is ready.
        harness::Child sim(command(harness::sim_program(), {"--replay", path}));
        // A file taken for sound is served until a stop, not refused.
        if (sim.wait_for_output("ready")) {
            // A replay that did start would run until it is stopped, and finish() below would wait
            // for it without end. The failure is noted and the loop goes on to the next case.
            ADD_FAILURE() << "the damaged file is served";
            sim.signal(SIGTERM);
        }
        const Result run = finish(sim);
        EXPECT_EQ(run.status, 1) << described(run);
        EXPECT_EQ(run.out, "");
        // The message is looked for with the tool's name and the path in front, and with the exact
        // byte offset. A refusal for another reason, or at another place, does not pass.
        EXPECT_NE(run.err.find("tarvik-sim: " + path + ": " + c.message), std::string::npos)
            << run.err;
        // dump shows the records before the damage, then the same fault.
        const Result dumped = tarvik({"dump", path});
        EXPECT_EQ(dumped.status, 1) << described(dumped);
        EXPECT_NE(dumped.err.find("tarvik: " + path + ": " + c.message), std::string::npos)
            << dumped.err;
    }
    // The counterpart of the cases above: the untouched file is served. Without this, a fault in
    // the byte-by-byte construction could pass for the damage that each case meant to test.
    write_file(path, intact);
    Sim sim({"--replay", path});
    EXPECT_TRUE(sim.ready()) << sim.log();
}

TEST_F(CliTest, ARecordFromAPipeIsBoundedByWhatArrives) {
    // 84 bytes: the header, and one record whose length claims 2^31 - 1
    // bytes but holds 16.
    std::vector<uint8_t> claim = version2_file({});
    // The header of a file without records is 52 bytes, so the record begins there. It is put
    // together by hand because version2_file() writes the true length of the message it is given.
    const std::size_t record = claim.size();
    append(claim, le64(0));
    append(claim, le32(0x7fffffff));
    // The check is valid, so the reader has no reason to refuse the record before it acts on the
    // length. The length, 2147483647, is also the largest that the format allows, so only the end
    // of the input can stop it.
    append_check(claim, record);
    append(claim, std::vector<uint8_t>(16, 0));
    ASSERT_EQ(claim.size(), 84u);
    const std::string path = file("claim.tvr");
    write_file(path, claim);
    // Refusing the record must not take its claimed length in memory, from a
    // pipe or from the file: the largest of this test's children (the shell,
    // cat and tarvik) stays far below the claim.
    for (const std::string input : {"cat \"$1\" | \"$0\" dump -", "\"$0\" dump - < \"$1\""}) {
        SCOPED_TRACE(input);
        // With `sh -c`, the first argument after the script is $0 and the next is $1: the tool and
        // the file. Neither path is pasted into the script, so neither needs quoting. The status
        // of a pipeline is that of its last command, which is the tool.
        harness::Child dump({"/bin/sh", "-c", input, TARVIK_CLI_PATH, path});
        const Result run = finish(dump);
        EXPECT_EQ(run.status, 1) << described(run);
        EXPECT_NE(run.err.find("truncated: the file ends at byte 84, inside the 2147483647-byte "
                               "message of the record at byte 52"),
                  std::string::npos)
            << run.err;
        // The kernel counts a child here once it has been waited for, which finish() has done, and
        // reports the largest single one so far and not a sum. That includes children of earlier
        // tests in the same process. On Linux the unit is KiB, so the limit is 256 MiB against a
        // claim of nearly 2 GiB.
        rusage children{};
        ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
        EXPECT_LT(children.ru_maxrss, 256 * 1024)
            << "largest child: " << children.ru_maxrss << " KiB";
    }
}

TEST_F(CliTest, DumpShowsHeaderTableAndRecords) {
    const auto frames = two_frames();
    const std::string path = file("dump.tvr");
    {
        // Written with the library's Writer and a fuller service section than version2_file() has:
        // two channels and two classes, one name with a letter beyond ASCII and a control
        // character. The section is 49 bytes long, so the first record lies at 32 + 49 + 4 = 85
        // and the second at 85 + 16 + 64 = 165.
        tarvik_recording::Writer writer(
            tarvik_recording::create_file(path), path, 3, 7,
            {std::vector<int32_t>{7, 9},
             std::vector<tarvik_recording::Class>{{0, "unknown"}, {2, "vélo\x01"}}});
        writer.append(0, frames[0].data(), 64);
        writer.append(0, frames[1].data(), 64);
        writer.close();
    }
    // Six bytes are the four of the frame's size, 0x40 for 64, and the first two of the sequence
    // number. They are the same in both frames, so both dump rows look alike.
    const Result text = tarvik({"dump", "--hex", "6", path});
    EXPECT_EQ(text.status, 0) << described(text);
    // The times are matched by their form and not by value, since the start is the moment at which
    // the file was made. The control character must come out as \x01, while the accented letter is
    // printed as it is.
    const std::regex layout("^recording " + path +
                            ": version 2, data format 3, channel 7, started "
                            "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{9}Z\n"
                            "channels: 7, 9\n"
                            "classes:\n  0  unknown\n  2  vélo\\\\x01\n"
                            "record 1 at byte 85: \\+0\\.\\d{9} s, 64 bytes\n"
                            "  00000000  00 00 00 40 00 00 +\\|...@..\\|\n"
                            "record 2 at byte 165: \\+0\\.\\d{9} s, 64 bytes\n"
                            "  00000000  00 00 00 40 00 00 +\\|...@..\\|\n"
                            "2 records, 128 bytes, the last at \\+0\\.\\d{9} s\n$");
    EXPECT_TRUE(std::regex_search(text.out, layout)) << text.out;

    const Result json = tarvik({"dump", "--json", "--hex", "4", path});
    EXPECT_EQ(json.status, 0) << described(json);
    // Options after the operand count as well, as GNU tools permute them.
    for (const std::vector<std::string> &permuted :
         {std::vector<std::string>{"dump", path, "--json", "--hex", "4"},
          {"dump", "--json", path, "--hex", "4"}}) {
        // The result depends on nothing but the file and the options, so the output must be
        // identical to the first run's, whichever order the arguments come in.
        const Result run = tarvik(permuted);
        EXPECT_EQ(run.status, 0) << described(run);
        EXPECT_EQ(run.out, json.out);
    }
    const std::vector<tarvik_json::Value> lines = json_lines(json.out);
    // One object for the header and one for each of the two records. Nothing corresponds to the
    // closing line of the plain output.
    ASSERT_EQ(lines.size(), 3u) << json.out;
    EXPECT_EQ(lines[0]["version"].number, 2);
    EXPECT_EQ(lines[0]["channel"].number, 7);
    ASSERT_EQ(lines[0]["channels"].items.size(), 2u);
    EXPECT_EQ(lines[0]["channels"].items[1].number, 9);
    ASSERT_EQ(lines[0]["classes"].items.size(), 2u);
    EXPECT_EQ(lines[0]["classes"].items[1]["id"].number, 2);
    // In JSON the name comes back with its control character after parsing, where the plain output
    // shows an escape for the reader's eye.
    EXPECT_EQ(lines[0]["classes"].items[1]["name"].text, "vélo\x01");
    // The start in seconds since the epoch, as every time is.
    const double now = double(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    // The recording was made a moment ago in this test. A minute of tolerance is wide enough for a
    // slow machine and still narrow enough to reveal a value in another unit or counted from
    // another origin.
    EXPECT_NEAR(lines[0]["start"].number, now, 60);
    for (std::size_t i = 1; i < 3; ++i) {
        // Each object names its channel.
        EXPECT_EQ(lines[i]["channel"].number, 7);
        EXPECT_EQ(lines[i]["record"].number, double(i));
        // The same offsets as in the plain output, which lets a reader go from either form to the
        // bytes in the file.
        EXPECT_EQ(lines[i]["offset"].number, i == 1 ? 85 : 165);
        EXPECT_EQ(lines[i]["size"].number, 64);
        EXPECT_EQ(lines[i]["hex"].text, "00000040");
    }
}

// Whatever data format its header names, a version 1 file holds frames: each
// reaches a prefix-framed subscriber as it is, with no length put in front.
TEST_F(CliTest, VersionOneRecordingIsStillReplayed) {
    // The same two frames go through each combination of recorded and requested format. A replay
    // that trusted the header's data format 2 would take the frames for bare payloads and put a
    // second length before them.
    const auto frames = two_frames();
    for (const int32_t recorded_format : {3, 2}) {
        SCOPED_TRACE("recorded in data format " + std::to_string(recorded_format));
        const std::string path = file("old-" + std::to_string(recorded_format) + ".tvr");
        write_file(path, version1_file(frames, 5, recorded_format));
        // The reader alone must already return the frames unchanged. With that known, a difference
        // further down can come only from the replay or the new recording.
        EXPECT_EQ(bytes_of(read_recording(path)), frames);
        Sim replay({"--replay", path});
        ASSERT_TRUE(replay.ready()) << replay.log();
        // A version 1 file names its channel only, and no table.
        EXPECT_NE(replay.log().find("channels 5; classes 0=unknown,1=car; "), std::string::npos)
            << replay.log();
        for (const char *format : {"3", "2"}) {
            SCOPED_TRACE(std::string("data format ") + format);
            const std::string again = file(std::string("again-") + format + ".tvr");
            const Result run = tarvik({"stream", "-f", format, "-o", again});
            EXPECT_EQ(run.status, stream_ended) << described(run);
            const Recording replayed = read_recording(again);
            // A version 1 file is read, while a new recording is written in version 2, also when
            // its source was the older kind.
            EXPECT_EQ(replayed.header.version, 2u);
            EXPECT_EQ(bytes_of(replayed), frames);
        }
        EXPECT_EQ(replay.stop(), 0);
    }
}

TEST_F(CliTest, AbsentServiceOrBusIsNamedInTheReason) {
    // An address whose socket does not exist, inside the test's own folder so that nothing else
    // can be listening there.
    const std::string no_bus = "unix:path=" + bus->folder() + "/no-such-bus";
    // The commands take different first calls: with a channel, `stream` subscribes at once;
    // without one, it asks for the channel list first. The reason must read the same wherever the
    // absence is noticed.
    for (const std::vector<std::string> &arguments : {std::vector<std::string>{"channels"},
                                                      {"classes", "--channel", "1"},
                                                      {"stream", "--channel", "1"},
                                                      {"stream"}}) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        const Result absent = tarvik(arguments);
        EXPECT_EQ(absent.status, 1) << described(absent);
        EXPECT_NE(absent.err.find(": com.ostrel.Plenvora1 is not on the bus "
                                  "(org.freedesktop.DBus.Error.ServiceUnknown)\n"),
                  std::string::npos)
            << absent.err;
        // One line says it: the library's own lines go to the system log.
        EXPECT_EQ(std::count(absent.err.begin(), absent.err.end(), '\n'), 1) << absent.err;
        // The address is changed through env for this one process. Setting it in the test's own
        // environment would cut the following runs off from the private bus too.
        std::vector<std::string> without_bus = {"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + no_bus,
                                                TARVIK_CLI_PATH};
        without_bus.insert(without_bus.end(), arguments.begin(), arguments.end());
        harness::Child child(without_bus);
        const Result run = finish(child);
        EXPECT_EQ(run.status, 1) << described(run);
        EXPECT_NE(run.err.find(": no system bus at " + no_bus + ": No such file or directory\n"),
                  std::string::npos)
            << run.err;
    }
}

TEST_F(CliTest, ServiceErrorsAreShownInWords) {
    // Each of the three methods fails with a different error name, so the message shows which call
    // the command had reached when it gave up.
    Sim sim({"--fail", "SubscribeSocket=com.ostrel.Plenvora1.Error.InvalidChannel", "--fail",
             "GetObjectClassifications=com.ostrel.Plenvora1.Error.Unauthorized", "--fail",
             "GetSupportedChannels=com.ostrel.Plenvora1.Error.InvalidConfiguration"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"stream", "--channel", "1", "--output", file("refused.tvr")},
         "tarvik: cannot subscribe to com.ostrel.Plenvora1, channel 1, data format 3: "
         "com.ostrel.Plenvora1.Error.InvalidChannel: simulated failure\n"},
        {{"classes", "--channel", "1"},
         "tarvik: cannot get the classifications of channel 1 from com.ostrel.Plenvora1: "
         "com.ostrel.Plenvora1.Error.Unauthorized: simulated failure\n"},
        {{"channels"},
         "tarvik: cannot get the channels of com.ostrel.Plenvora1: "
         "com.ostrel.Plenvora1.Error.InvalidConfiguration: simulated failure\n"},
        {{"stream"},
         "tarvik: cannot get the channels of com.ostrel.Plenvora1: "
         "com.ostrel.Plenvora1.Error.InvalidConfiguration: simulated failure\n"},
    };
    // The last two cases share one error: `stream` without a channel has to ask for the list first
    // and fails there, before it subscribes. With a channel it gets as far as the subscription and
    // reports that error instead.
    for (const auto &c : cases) {
        const Result run = tarvik(c.arguments);
        SCOPED_TRACE(c.error);
        EXPECT_EQ(run.status, 1) << described(run);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    // The refused subscription leaves no recording, and no summary.
    EXPECT_FALSE(std::filesystem::exists(file("refused.tvr")));
    // No stream began here, so a line that counts connects and losses would only hide the reason.
    const Result failed = tarvik({"stream", "--channel", "1"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.find("loss"), std::string::npos) << failed.err;
}

TEST_F(CliTest, OptionConventionsOfEveryCommand) {
    const std::string cli = TARVIK_CLI_PATH;
    const std::string sim = harness::sim_program();
    // Each command with each kind of bad command line: status 2 and a line
    // that names the option, then the hint to --help.
    const struct {
        // The program is part of the entry, since the table covers both tools; `tarvik` below
        // would run just the one.
        std::vector<std::string> command;
        std::string error;
    } refused[] = {
        {{cli}, "tarvik: a command is needed\n"},
        {{cli, "bogus"}, "tarvik: unknown command 'bogus'\n"},
        {{cli, "help", "bogus"}, "tarvik: no command 'bogus'\n"},
        {{cli, "--bogus"}, "tarvik: unknown command '--bogus'\n"},
        {{cli, "channels", "--nope"}, "tarvik channels: unknown option '--nope'\n"},
        {{cli, "channels", "-x"}, "tarvik channels: unknown option '-x'\n"},
        {{cli, "channels", "--json=yes"}, "tarvik channels: option --json takes no value\n"},
        {{cli, "channels", "--json", "--json"}, "tarvik channels: option --json given twice\n"},
        {{cli, "channels", "extra"}, "tarvik channels: unexpected argument 'extra'\n"},
        {{cli, "channels", "--timeout", "0"}, "tarvik channels: invalid --timeout '0': seconds"},
        {{cli, "classes", "-c"}, "tarvik classes: option -c needs a value\n"},
        {{cli, "classes", "--channel", "2147483648"}, "tarvik classes: invalid --channel"},
        {{cli, "classes", "-c", "1", "--channel", "2"},
         "tarvik classes: option --channel given twice\n"},
        {{cli, "classes", "--timeout"}, "tarvik classes: option --timeout needs a value\n"},
        {{cli, "stream", "-n", "x"}, "tarvik stream: invalid -n 'x': a whole number from 1 up"},
        {{cli, "stream", "--count", "0"}, "invalid --count '0': a whole number from 1"},
        {{cli, "stream", "--count", "-3"}, "invalid --count '-3'"},
        {{cli, "stream", "-t", "-1"}, "invalid -t '-1': seconds"},
        {{cli, "stream", "--duration", "nan"}, "invalid --duration 'nan'"},
        {{cli, "stream", "-f", "3x"}, "invalid -f '3x'"},
        {{cli, "stream", "--hex", "65537"}, "invalid --hex '65537'"},
        {{cli, "stream", "--hex"}, "tarvik stream: option --hex needs a value\n"},
        {{cli, "stream", "--output="}, "option --output needs a file name"},
        {{cli, "stream", "-o", "-", "--json"},
         "--output - and --json would both write to standard output"},
        {{cli, "stream", "--r"}, "tarvik stream: ambiguous option '--r': --raw, --reconnect\n"},
        {{cli, "stream", "-o", "a", "-o", "b"}, "tarvik stream: option -o given twice\n"},
        {{cli, "stream", "--", "--json"}, "tarvik stream: unexpected argument '--json'\n"},
        {{cli, "top", "-c", "1,x"}, "tarvik top: invalid -c 'x'"},
        {{cli, "top", "--interval", "0"}, "tarvik top: invalid --interval '0'"},
        {{cli, "top", "-n"}, "tarvik top: option -n needs a value\n"},
        {{cli, "dump"}, "tarvik dump: a recording to dump is needed\n"},
        {{cli, "dump", "a", "b"}, "tarvik dump: unexpected argument 'b'\n"},
        {{cli, "dump", "--hex", "0", "a"}, "tarvik dump: invalid --hex '0'"},
        {{sim, "--bogus"}, "tarvik-sim: unknown option '--bogus'\n"},
        {{sim, "-n"}, "tarvik-sim: option -n needs a value\n"},
        {{sim, "--rate", "1", "--rate", "2"}, "tarvik-sim: option --rate given twice\n"},
        {{sim, "extra"}, "tarvik-sim: unexpected argument 'extra'\n"},
        {{sim, "--realtime"}, "--realtime needs --replay"},
        {{sim, "--replay", "x.tvr", "--speed", "2"}, "--speed needs --realtime"},
        {{sim, "--replay", "x.tvr", "--realtime", "--speed", "0"}, "invalid --speed '0'"},
        {{sim, "--loop"}, "--loop needs --replay"},
        {{sim, "--replay", "x.tvr", "--rate", "5"}, "--replay cannot be combined with --rate"},
        {{sim, "--replay", "x.tvr", "--end", "cut-mid-frame"},
         "--replay cannot be combined with --end cut-mid-frame"},
    };
    // No service is on the bus in this test. A command line that got past the parser would fail
    // with status 1 for want of one, so a status of 2 shows that it was refused before anything
    // was asked.
    for (const auto &c : refused) {
        harness::Child child(c.command);
        const Result run = finish(child);
        SCOPED_TRACE(c.error);
        EXPECT_EQ(run.status, 2) << described(run);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        // The hint is the end of the output, whichever command was refused. Usage errors go to
        // standard error and leave standard output empty, so a script that reads the output gets
        // nothing wrong into its data.
        EXPECT_NE(run.err.find("--help'.\n"), std::string::npos) << run.err;
    }
    // Help and versions go to standard output with status 0; a bad value
    // before --help is still refused, an unknown option anywhere too.
    const std::string versions =
        std::string("tarvik ") + tarvik_version() + "\nlibtarvik " + tarvik_version() + "\n";
    // A table of its own for what is answered rather than refused. The shortened "--hel" is
    // accepted because no other option of `stream` begins that way, whereas "--r" above is
    // ambiguous between two.
    const struct {
        std::vector<std::string> command;
        int status;
        std::string out_start;
    } answered[] = {
        {{cli, "--help"}, 0, "Usage: tarvik COMMAND"},
        {{cli, "help"}, 0, "Usage: tarvik COMMAND"},
        {{cli, "help", "top"}, 0, "Usage: tarvik top [OPTION]..."},
        {{cli, "dump", "-h"}, 0, "Usage: tarvik dump [OPTION]... FILE"},
        {{cli, "channels", "--help"}, 0, "Usage: tarvik channels"},
        {{cli, "classes", "-h"}, 0, "Usage: tarvik classes"},
        {{cli, "stream", "--hel"}, 0, "Usage: tarvik stream [OPTION]...\n"},
        {{cli, "--version"}, 0, versions},
        {{cli, "-V"}, 0, versions},
        {{cli, "stream", "-V"}, 0, versions},
        {{sim, "-h"}, 0, "Usage: tarvik-sim [OPTION]..."},
        // Help first, whatever operands come with it.
        {{sim, "extra", "--help"}, 0, "Usage: tarvik-sim [OPTION]..."},
        {{cli, "dump", "a.tvr", "b.tvr", "-h"}, 0, "Usage: tarvik dump [OPTION]... FILE"},
        {{sim, "--version"}, 0, std::string("tarvik-sim ") + tarvik_version() + "\n"},
        {{cli, "stream", "--count", "x", "--help"}, 2, ""},
        {{cli, "stream", "--help", "--bogus"}, 2, ""},
    };
    for (const auto &c : answered) {
        harness::Child child(c.command);
        const Result run = finish(child);
        SCOPED_TRACE(c.command.back());
        EXPECT_EQ(run.status, c.status) << described(run);
        // Only the beginning is compared, so the list of options can grow without a change here.
        // If the output is shorter than expected, substr() gives what there is and the comparison
        // fails.
        EXPECT_EQ(run.out.substr(0, c.out_start.size()), c.out_start);
    }
    // Two ways to the same page, compared in full.
    EXPECT_EQ(tarvik({"help", "stream"}).out, tarvik({"stream", "--help"}).out);
}

TEST_F(CliTest, OutputThatCannotBeWrittenStopsBeforeSubscribing) {
    Sim sim({});
    ASSERT_TRUE(sim.ready()) << sim.log();
    // Two different moments of failure. The first path cannot be created at all; /dev/full opens,
    // but the kernel refuses each write to it with "No space left on device", so the error appears
    // at the first write.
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
    // The file is tried before the service is asked, so a run that could not have recorded
    // anything leaves no trace of a subscription at the provider.
    EXPECT_EQ(sim.log().find("SubscribeSocket"), std::string::npos) << sim.log();
}

TEST_F(CliTest, ARunWithoutMessagesKeepsTheRecordingThatWasThere) {
    const std::string path = file("keep.tvr");
    // The names in the folder, for comparing before and after. A directory is listed in no
    // particular order, so they are sorted.
    const auto folder_entries = [&] {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(bus->folder()))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const struct {
        const char *what;
        std::vector<std::string> sim;
        std::vector<std::string> stream;
        int status;
        std::string said;
    } failures[] = {
        {"refused",
         {"--fail", "SubscribeSocket=com.ostrel.Plenvora1.Error.Unauthorized"},
         {"-c", "1"},
         1,
         "com.ostrel.Plenvora1.Error.Unauthorized: simulated failure"},
        {"ended at once",
         {"--frames", "0"},
         {},
         stream_ended,
         "nothing recorded: " + path + " is left as it was"},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.what);
        // The old content is not even a recording. The tool must leave the file alone whatever it
        // holds, and three known bytes are easy to compare.
        write_file(path, {'o', 'l', 'd'});
        // Taken after the old file is written and before the tool runs, and anew for each case, so
        // that what the restarted bus keeps in the folder does not count as a leftover.
        const std::vector<std::string> before = folder_entries();
        Sim sim(c.sim);
        ASSERT_TRUE(sim.ready()) << sim.log();
        std::vector<std::string> arguments = {"stream", "-o", path};
        arguments.insert(arguments.end(), c.stream.begin(), c.stream.end());
        const Result run = tarvik(arguments);
        EXPECT_EQ(run.status, c.status) << described(run);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        std::ifstream kept(path, std::ios::binary);
        // The whole file is read and compared, so a file that was emptied or opened for writing
        // too early would show.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
        // No temporary file is left beside it.
        EXPECT_EQ(folder_entries(), before);
        EXPECT_EQ(sim.stop(), 0);
        restart_bus();
    }
    // A run with messages replaces it, with the permissions of a new file.
    Sim sim({"--size", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const Result run = tarvik({"stream", "-n", "3", "-o", path});
    EXPECT_EQ(run.status, 0) << described(run);
    EXPECT_EQ(sequences(read_recording(path)), counting(3));
    // The mask can be read only by setting it, so it is set to any value and put back at once on
    // the next line.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // A new file has 0644 less the bits of the mask: 0644 under 022, 0600 under 077. The
    // replacement must look like a file created in the ordinary way and not keep narrower
    // permissions from a temporary one.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644 & ~mask));
}

TEST_F(CliTest, StopSignalLeavesACompleteRecordingAndTheSummary) {
    // Endless at 500 messages a second, so a signal is what ends each run, and it falls into the
    // middle of a stream.
    Sim sim({"--size", "100", "--rate", "500"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    for (const int signo : {SIGINT, SIGTERM}) {
        const std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        const std::string path = file(name + ".tvr");
        // The option --hex is there for the test's sake: `stream` is otherwise silent on standard
        // output, and the dumps show how far it has come. Once "message 3:" is out, the stream is
        // running and the signal meets the state that the test is about.
        harness::Child stream(command(TARVIK_CLI_PATH, {"stream", "--output", path, "--hex", "4"}));
        ASSERT_TRUE(stream.wait_for_output("message 3:")) << stream.output() << stream.errors();
        stream.signal(signo);
        const Result run = finish(stream);
        EXPECT_EQ(run.status, 0) << described(run);
        EXPECT_NE(run.err.find("; stopped by " + name + "\n"), std::string::npos) << run.err;
        const Summary summary = summary_of(run.err);
        ASSERT_TRUE(summary.found) << run.err;
        EXPECT_EQ(summary.losses, 0u);
        const Recording recording = read_recording(path);
        EXPECT_GE(recording.messages.size(), 3u);
        // The summary, the line about the recording and the file itself must agree on one number.
        // How many messages arrived before the stop is not known in advance, so the count is taken
        // from the summary.
        EXPECT_EQ(recording.messages.size(), summary.messages);
        EXPECT_NE(run.err.find("recorded " + std::to_string(summary.messages) + " messages to " +
                               path + "\n"),
                  std::string::npos)
            << run.err;
        // Numbers without a gap up to the last one show that the stop did not drop messages that
        // had been counted, nor leave a half-written one at the end.
        EXPECT_EQ(sequences(recording), counting(int64_t(summary.messages)));
    }
    // Each stop released its session.
    const std::string log = sim.log();
    EXPECT_NE(log.find("UnsubscribeSocket session=1 -> released"), std::string::npos) << log;
    EXPECT_NE(log.find("UnsubscribeSocket session=2 -> released"), std::string::npos) << log;
}

TEST_F(CliTest, AnyHeaderFramedPayloadIsRecordedAndReplayed) {
    // A provider in this process whose one stream the test writes by hand: a
    // header-framed payload whose first four bytes are not its size.
    int ends[2];
    // A connected pair of sockets takes the place of the stream that a provider would create: the
    // test writes into one end, and the other is handed to the client.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // From here on both ends have an owner that closes them, also when an ASSERT leaves the test
    // early.
    const tarvik_posix::Descriptor provider_end(ends[0]);
    const tarvik_posix::Descriptor client_end(ends[1]);
    const std::vector<uint8_t> payload = {0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5};
    const std::string path = file("unsized.tvr");
    {
        tarvik_sim::Provider provider;
        // The subscription is answered by this function instead of the provider's own: the
        // client's end of the pair and the session number 7. sd-bus duplicates the descriptor that
        // is appended, so client_end keeps its own. The function holds the bare number, and
        // client_end is declared outside the block so that it outlives the provider.
        provider.set_fault(
            Method::subscribe_socket,
            tarvik_sim::Fault::reply([client = client_end.get()](sd_bus_message *reply) {
                return sd_bus_message_append(reply, "hi", client, 7);
            }));
        // The 12-byte header of data format 2: the payload's size in the first four bytes, highest
        // first, then eight bytes left at zero. The payload follows directly, 21 bytes in all.
        std::vector<uint8_t> frame = {0, 0, 0, uint8_t(payload.size()), 0, 0, 0, 0, 0, 0, 0, 0};
        frame.insert(frame.end(), payload.begin(), payload.end());
        // Written before the tool is even started; the socket buffer keeps it until the client
        // reads. The writing end stays open, so the stream does not end by itself and --count 1 is
        // what ends the run.
        ASSERT_EQ(write(provider_end.get(), frame.data(), frame.size()), ssize_t(frame.size()));

        const Result run =
            tarvik({"stream", "--format", "2", "--count", "1", "--hex", "8", "--output", path});
        EXPECT_EQ(run.status, 0) << described(run);
        EXPECT_NE(run.out.find("message 1: 9 bytes\n"), std::string::npos) << run.out;
        // Nine bytes without the header. With a single message there is no span from a first to a
        // last, so the line ends here and shows no rate.
        EXPECT_NE(run.err.find("1 message (9 bytes)\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("recorded 1 message to " + path), std::string::npos) << run.err;
    }
    restart_bus();
    const Recording recording = read_recording(path);
    EXPECT_EQ(recording.header.data_format, 2);
    // Asserted, because the replay below would prove nothing if the recording had already altered
    // the payload. Its first four bytes, 0xffffffff, would be refused as a size in a recording of
    // data format 3; in format 2 they are plain content.
    ASSERT_EQ(bytes_of(recording), std::vector<std::vector<uint8_t>>{payload});

    // In the header framing the payload comes back as it was; in the prefix
    // framing behind its length.
    Sim replay({"--replay", path});
    ASSERT_TRUE(replay.ready()) << replay.log();
    // The length in front counts its own four bytes: 9 + 4 = 13.
    std::vector<uint8_t> framed = {0, 0, 0, uint8_t(payload.size() + 4)};
    framed.insert(framed.end(), payload.begin(), payload.end());
    for (const auto &[format, expected] : {std::pair{"2", payload}, {"3", framed}}) {
        SCOPED_TRACE(std::string("data format ") + format);
        const std::string again = file(std::string("again-") + format + ".tvr");
        ASSERT_EQ(tarvik({"stream", "-f", format, "-o", again}).status, stream_ended);
        EXPECT_EQ(bytes_of(read_recording(again)), std::vector<std::vector<uint8_t>>{expected});
    }
}

TEST_F(CliTest, StopSignalEndsTheWaitForAnUnavailableService) {
    // Unavailable (-3): without --reconnect the library asks again once a
    // second for 180 s, and the signal must not wait for that.
    tarvik_sim::Provider provider;
    provider.set_fault(Method::subscribe_socket,
                       tarvik_sim::Fault::error("com.ostrel.Plenvora1.Error.UnknownService"));
    const std::string path = file("unavailable.tvr");
    harness::Child stream(command(TARVIK_CLI_PATH, {"stream", "--output", path}));
    // The signal must fall into the wait between two attempts. Once the first call has been seen,
    // the tool is past its start and the refusal is what it is dealing with.
    ASSERT_TRUE(provider.wait_for_calls(Method::subscribe_socket, 1));
    stream.signal(SIGINT);
    const Result run = finish(stream);
    // Ctrl-C is the end that was asked for, also before a stream began.
    EXPECT_EQ(run.status, 0) << described(run);
    // The message names what was being waited for, which the user could not otherwise tell from a
    // run that ended without output.
    EXPECT_NE(run.err.find("tarvik: interrupted while connecting to com.ostrel.Plenvora1, "
                           "channel 1, data format 3\n"),
              std::string::npos)
        << run.err;
    // No summary of a stream that never began.
    EXPECT_EQ(run.err.find("stopped by"), std::string::npos) << run.err;
    // Nor a recording without messages, nor its temporary file.
    for (const auto &entry : std::filesystem::directory_iterator(bus->folder()))
        EXPECT_EQ(entry.path().string().find("unavailable.tvr"), std::string::npos) << entry.path();
}

TEST_F(CliTest, JsonLinesCarryEachMessageAndTheSummary) {
    Sim sim({"--size", "100", "--rate", "200"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    for (const bool with_hex : {false, true}) {
        std::vector<std::string> arguments = {"stream", "--json", "-n", "4"};
        if (with_hex)
            arguments.insert(arguments.end(), {"--hex", "6"});
        // Taken before the run starts and in whole seconds, which is near enough for the tolerance
        // of a minute below.
        const double now = double(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
        const Result run = tarvik(arguments);
        SCOPED_TRACE(with_hex ? "with --hex" : "without --hex");
        EXPECT_EQ(run.status, 0) << described(run);
        const std::vector<tarvik_json::Value> lines = json_lines(run.out);
        ASSERT_EQ(lines.size(), 4u) << run.out;
        double previous = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const tarvik_json::Value &line = lines[i];
            EXPECT_EQ(line["number"].number, double(i + 1));
            EXPECT_EQ(line["size"].number, 100);
            EXPECT_EQ(line["channel"].number, 1);
            // Starting from 0, this asks the first message for a positive time and each later one
            // for a greater time than the one before. It reads the monotonic clock, since the time
            // of day may be set back while the test runs.
            EXPECT_GT(line["monotonic"].number, previous);
            // Seconds since the epoch, as every time is.
            EXPECT_NEAR(line["time"].number, now, 60);
            if (i == 0) {
                // The first message has nothing before it, and null says so. A 0 would read as two
                // messages that arrived together.
                EXPECT_EQ(line["gap"].kind, tarvik_json::Value::Kind::null);
            } else {
                // The gap is the distance between the two arrivals.
                EXPECT_NEAR(line["gap"].number, line["monotonic"].number - previous, 1e-6);
            }
            // Moved on only after the gap has been compared, which needs the time of the message
            // before.
            previous = line["monotonic"].number;
            EXPECT_EQ(line.has("hex"), with_hex);
            if (with_hex) {
                // Six bytes as twelve digits: the size 0x64, which is 100, in four bytes and the
                // first two of the sequence number.
                EXPECT_EQ(line["hex"].text, "000000640000");
            }
        }
        // The summary: one JSON object on stderr (the library logs nothing).
        const tarvik_json::Value summary = tarvik_json::parse(run.err);
        EXPECT_EQ(summary["channel"].number, 1);
        EXPECT_EQ(summary["messages"].number, 4);
        EXPECT_EQ(summary["bytes"].number, 400);
        EXPECT_EQ(summary["connects"].number, 1);
        EXPECT_EQ(summary["losses"].number, 0);
        EXPECT_EQ(summary["ending"].text, "the count was reached");
        // The rate runs from the first arrival to the last: three gaps. How
        // long they are is the scheduler's business, not the tool's.
        const double span = lines.back()["monotonic"].number - lines.front()["monotonic"].number;
        // Four messages have three gaps between them. With gaps of exactly 5 ms the span would be
        // 0.015 s and the rate 3 / 0.015 = 200 a second; dividing 4 by the span would give 267.
        // The tolerance is relative, as the real rate depends on the machine.
        EXPECT_NEAR(summary["messages_per_second"].number, 3 / span,
                    1e-3 * summary["messages_per_second"].number);
        EXPECT_NEAR(summary["bytes_per_second"].number, 100 * summary["messages_per_second"].number,
                    1);
    }
}

// Runs `tarvik ARGUMENTS... | head -n LINES` in bash; the tool's own status.
Result tarvik_into_head(const std::vector<std::string> &arguments, int lines) {
    // The tool goes in as $0 and its arguments as "$@", so they reach it unchanged, blanks
    // included. It has to be bash: the status of a pipeline is that of `head`, and PIPESTATUS is
    // what gives the tool's own. What `head` prints is thrown away, so the result holds standard
    // error alone.
    std::vector<std::string> script = {"/bin/bash", "-c",
                                       "\"$0\" \"$@\" | head -n " + std::to_string(lines) +
                                           " >/dev/null; exit ${PIPESTATUS[0]}",
                                       TARVIK_CLI_PATH};
    script.insert(script.end(), arguments.begin(), arguments.end());
    harness::Child child(script);
    return finish(child);
}

TEST_F(CliTest, ClosedPipeEndsTheStreamWithACompleteRecording) {
    const std::string path = file("piped.tvr");
    {
        Sim sim({"--size", "100", "--rate", "1000"});
        ASSERT_TRUE(sim.ready()) << sim.log();
        // head leaves after 40 lines: 13 dumps and a line of the 14th.
        const Result run = tarvik_into_head({"stream", "--output", path, "--hex", "32"}, 40);
        EXPECT_EQ(run.status, 0) << described(run);
        EXPECT_NE(run.err.find("; standard output was closed\n"), std::string::npos) << run.err;
        const Summary summary = summary_of(run.err);
        ASSERT_TRUE(summary.found) << run.err;
        EXPECT_GE(summary.messages, 14u);
        EXPECT_NE(run.err.find("recorded " + std::to_string(summary.messages) + " messages to " +
                               path + "\n"),
                  std::string::npos)
            << run.err;
        const Recording recording = read_recording(path);
        // The recording is a second output, independent of the one that broke. It must hold each
        // message that the summary counts, also those that came in after `head` had left.
        EXPECT_EQ(recording.messages.size(), summary.messages);
        EXPECT_EQ(sequences(recording), counting(int64_t(summary.messages)));

        // A recording on standard output ends the same way when its reader
        // leaves.
        const Result to_stdout = tarvik_into_head({"stream", "-o", "-"}, 1);
        EXPECT_EQ(to_stdout.status, 0) << described(to_stdout);
        EXPECT_NE(to_stdout.err.find("; standard output was closed\nrecorded "), std::string::npos)
            << to_stdout.err;
        // Stopped inside the block, before the bus is renewed and the replay takes the same name.
        EXPECT_EQ(sim.stop(), 0);
    }
    // ... and replayable.
    restart_bus();
    Sim replay({"--replay", path});
    ASSERT_TRUE(replay.ready()) << replay.log();
    const std::string again = file("again.tvr");
    ASSERT_EQ(tarvik({"stream", "-o", again}).status, stream_ended);
    EXPECT_EQ(bytes_of(read_recording(again)), bytes_of(read_recording(path)));
}

// Peak resident memory of a process, in bytes.
uint64_t peak_resident(pid_t pid) {
    // Linux keeps the highest resident size a process has reached on the VmHWM line of this file,
    // in kB. After the six characters of the name, stoull() skips the blanks and stops before the
    // unit. The result is 0 when the line cannot be found, as for a process that is gone, so
    // callers check for that.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST_F(CliTest, ReplayOfALargeRecordingKeepsItsMemoryFlat) {
    // 128 MiB of 256 KiB messages, far beyond what a replay holds: one
    // message per session.
    constexpr uint32_t size = 256 * 1024;
    constexpr int count = 512;
    const std::string path = file("large.tvr");
    {
        tarvik_recording::Writer writer(tarvik_recording::create_file(path), path, 3, 1, {});
        std::vector<uint8_t> frame;
        for (int i = 0; i < count; ++i) {
            // The buffer is emptied but keeps its storage. Each frame is written out before the
            // next is made, so the test does not hold the 128 MiB in its own memory either.
            frame.clear();
            tarvik_sim::append_frame(frame, 3, uint64_t(i), size);
            ASSERT_TRUE(writer.append(0, frame.data(), size));
        }
        writer.close();
    }
    ASSERT_GT(std::filesystem::file_size(path), uint64_t(count) * size);
    Sim replay({"--replay", path});
    ASSERT_TRUE(replay.ready()) << replay.log();
    // A short run first, so that what the simulator takes once, for its start and its first
    // session, is already in the starting figure and the difference shows only what a long stream
    // adds.
    const Result start = tarvik({"stream", "-n", "8"});
    ASSERT_EQ(start.status, 0) << described(start);
    const uint64_t after_start = peak_resident(replay.pid());
    const Result whole = tarvik({"stream"});
    ASSERT_EQ(whole.status, stream_ended) << described(whole);
    const Summary summary = summary_of(whole.err);
    EXPECT_EQ(summary.messages, uint64_t(count)) << whole.err;
    EXPECT_EQ(summary.bytes, uint64_t(count) * size);
    const uint64_t after_all = peak_resident(replay.pid());
    // A 0 would mean that the figure could not be read, and the comparison after it would say
    // nothing. Once read, the peak can only stay or rise, so the difference is not negative.
    ASSERT_GT(after_start, 0u);
    // Streaming the other 120 MiB adds no more than a few buffers.
    EXPECT_LT(after_all - after_start, 8u * 1024 * 1024)
        << "peak " << after_start << " bytes after 8 messages, " << after_all << " after all";
}

TEST_F(CliTest, LoopingReplayBeginsAgainAtTheEnd) {
    const auto frames = two_frames();
    std::vector<uint8_t> third;
    tarvik_sim::append_frame(third, 3, 2, 64);
    const std::string path = file("three.tvr");
    // Recorded 20 ms apart, so the mean interval is 40 ms / 2 = 20 ms. At --speed 2 that becomes
    // 10 ms, both within a pass and between the last message and the first of the next.
    write_file(path, version2_file({{0, frames[0]}, {20'000'000, frames[1]}, {40'000'000, third}}));
    Sim replay({"--replay", path, "--loop", "--realtime", "--speed", "2"});
    ASSERT_TRUE(replay.ready()) << replay.log();
    const std::string again = file("again.tvr");
    // A looping replay has no end, so the count ends the run, and the status is 0 where a single
    // pass would give 5.
    const Result run = tarvik({"stream", "-n", "8", "-o", again});
    ASSERT_EQ(run.status, 0) << described(run);
    const Recording looped = read_recording(again);
    // Two whole passes and the beginning of a third. The numbers start again at 0 because the
    // recorded messages are sent as they are.
    EXPECT_EQ(sequences(looped), (std::vector<int64_t>{0, 1, 2, 0, 1, 2, 0, 1}));
    // At twice the pace, 10 ms apart, also from the last message of a pass
    // to the first of the next: one mean interval. The recording starts
    // before the subscription, so message i cannot arrive before 10 ms * i;
    // a late client only makes the bound easier to meet, never fails it.
    const auto arrival = [&](std::size_t i) { return looped.messages[i].arrival_ns; };
    // Message 3 is the first of the second pass. Two intervals lead to the end of the first pass
    // and one more over the seam: 3 * 10 ms. A replay that began again without a pause would be 10
    // ms too early here.
    EXPECT_GE(arrival(3), 30'000'000u);
    EXPECT_GE(arrival(7), 70'000'000u);
}

TEST_F(CliTest, SimulatorRefusesClassNamesTheBusWouldNot) {
    const std::string path = file("classes.txt");
    // D-Bus strings must be valid UTF-8 without NUL bytes, so such a name could not be sent in an
    // answer. The cases cover the ways in which bytes can look like UTF-8 and not be: a slash in
    // two bytes, half of a surrogate pair, a sequence of three bytes cut to two, and a value
    // beyond the last code point. The one with the NUL gives its length, as the string would
    // otherwise end there.
    const struct {
        const char *fault;
        std::string line;
        std::string error;
    } cases[] = {
        {"invalid byte", "2=car\xff", "is not valid UTF-8"},
        {"NUL byte", std::string("2=c\0r", 5), "holds a NUL byte"},
        {"overlong slash", "2=\xc0\xaf", "is not valid UTF-8"},
        {"surrogate", "2=\xed\xa0\x80", "is not valid UTF-8"},
        {"cut sequence", "2=\xe2\x82", "is not valid UTF-8"},
        {"beyond U+10FFFF", "2=\xf4\x90\x80\x80", "is not valid UTF-8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "# the table\n0=unknown\n\n"
                                                                << c.line << "\n";
        harness::Child sim(command(harness::sim_program(), {"--classes-file", path}));
        const Result run = finish(sim);
        // Status 2, as for a wrong option: the table is part of the command line's input, and the
        // simulator refuses it at its start instead of failing a later call.
        EXPECT_EQ(run.status, 2) << described(run);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("tarvik-sim: " + path + ":4: --classes-file: the name of class 2 " +
                               c.error + "\n"),
                  std::string::npos)
            << run.err;
    }
    // The same rule for a table given directly. There is no file and no line to name, so the
    // message names the option.
    harness::Child listed(command(harness::sim_program(), {"--classes", "1=a\x80"}));
    const Result run = finish(listed);
    EXPECT_EQ(run.status, 2) << described(run);
    EXPECT_NE(run.err.find("--classes: the name of class 1 is not valid UTF-8"), std::string::npos)
        << run.err;

    // Any valid UTF-8 is served.
    std::ofstream(path, std::ios::trunc) << "0=Fußgänger\n1=自転車 🚲\n";
    Sim sim({"--classes-file", path});
    ASSERT_TRUE(sim.ready()) << sim.log();
    // Names of two, three and four bytes a character come through the bus and the tool unchanged;
    // a character beyond ASCII is printed and not escaped.
    EXPECT_EQ(tarvik({"classes"}).out, "ID  NAME\n 0  Fußgänger\n 1  自転車 🚲\n");
}

TEST_F(CliTest, TimeoutsBoundEveryWaitAndExitWithTheirOwnStatus) {
    const struct {
        std::vector<std::string> arguments;
        // Run while no simulator is up. With --reconnect an absent service is not an error but
        // something to wait for, so the time limit ends the run, and the message carries the last
        // reason. With and without a channel the tool waits for different things and says which.
        std::string error;
    } absent[] = {
        // Nothing on the bus: the stream is asked for again until the time
        // is up.
        {{"stream", "--reconnect", "-t", "0.5"},
         "tarvik: no stream within 0.5 s: waiting for the channels of com.ostrel.Plenvora1: "
         "com.ostrel.Plenvora1 is not on the bus (org.freedesktop.DBus.Error.ServiceUnknown)\n"},
        {{"stream", "-c", "1", "--reconnect", "--timeout", "0.5"},
         "tarvik: no stream within 0.5 s: waiting for com.ostrel.Plenvora1, channel 1, data "
         "format 3: com.ostrel.Plenvora1 is not on the bus "
         "(org.freedesktop.DBus.Error.ServiceUnknown)\n"},
    };
    for (const auto &c : absent) {
        SCOPED_TRACE(c.arguments.back());
        const Result run = tarvik(c.arguments);
        // Status 3 is kept for time that ran out, apart from 1 for a refusal or an absent service.
        EXPECT_EQ(run.status, 3) << described(run);
        EXPECT_EQ(run.err, c.error);
    }

    // The simulator takes these calls and does not answer them. The service is on the bus, so
    // nothing but the tool's own limit can end the wait.
    Sim sim({"--silent", "GetSupportedChannels", "--silent", "GetObjectClassifications", "--silent",
             "SubscribeSocket"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const std::string silent = "no answer from com.ostrel.Plenvora1 within 0.3 s\n";
    const std::string unsubscribed =
        "connecting to com.ostrel.Plenvora1, channel 1, data format 3\n";
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"channels", "--timeout", "0.3"}, silent},
        {{"classes", "-c", "1", "--timeout", "0.3"}, silent},
        {{"classes", "--timeout", "0.3"}, silent},
        {{"stream", "-c", "1", "-t", "0.3"}, "no stream within 0.3 s: " + unsubscribed},
        {{"stream", "-c", "1", "--timeout", "0.3", "-o", file("silent.tvr")},
         "no stream within 0.3 s: " + unsubscribed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        // The simulator would leave the call open until the bus gives up after 25 s. Ten seconds
        // lie well below that and well above 0.3 s, so a slow machine does not fail the test.
        const double start = harness::real_seconds();
        const Result run = tarvik(c.arguments);
        EXPECT_EQ(run.status, 3) << described(run);
        EXPECT_EQ(run.err, "tarvik: " + c.error);
        // Far below the bus's own 25 s: the interrupt ended the call.
        EXPECT_LT(harness::real_seconds() - start, 10.0);
    }
    // The run with -o gave up before a stream began, so its file must not appear, not even empty.
    EXPECT_FALSE(std::filesystem::exists(file("silent.tvr")));
}

// With --reconnect the library takes a subscription at a service that is not
// available and keeps asking in the background: a deadline that passes
// before the first stream still means that no stream began.
TEST_F(CliTest, ADeadlineBeforeTheFirstReconnectedStreamExitsWithTheTimeoutStatus) {
    Sim sim({"--fail", "SubscribeSocket=com.ostrel.Plenvora1.Error.UnknownService"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    // Either option can be the deadline. Both must end with status 3: a duration that passes
    // counts as success only once a stream has begun.
    for (const char *deadline : {"--duration", "--timeout"}) {
        SCOPED_TRACE(deadline);
        const Result run = tarvik({"stream", "-c", "1", "--reconnect", deadline, "0.5"});
        EXPECT_EQ(run.status, 3) << described(run);
        // Unlike a subscription that is still waiting for its first answer, this one was accepted
        // by the library, so the run ends with a summary, and its zeros say that no connection
        // came about.
        EXPECT_NE(run.err.find("0 connects, 0 losses; no stream began in time\n"),
                  std::string::npos)
            << run.err;
    }
}

TEST_F(CliTest, ReconnectWaitsForAServiceNotYetOnTheBus) {
    // The two ways wait in different places: with a channel, the subscription is repeated; without
    // one, the request for the channel list is.
    for (const bool channel_given : {true, false}) {
        SCOPED_TRACE(channel_given ? "channel given" : "channel from the service");
        std::vector<std::string> arguments = {"stream", "--reconnect", "-n", "3"};
        if (channel_given)
            arguments.insert(arguments.end(), {"-c", "1"});
        // Set up before the tool starts, so that its first call is counted. It counts calls to a
        // name that nobody holds yet.
        harness::CallCounter attempts("com.ostrel.Plenvora1");
        harness::Child stream(command(TARVIK_CLI_PATH, arguments));
        // More than one attempt, a second apart, before the service comes.
        ASSERT_TRUE(attempts.wait_for(2)) << attempts.seen() << " calls\n" << stream.errors();
        // The service comes up while the tool is already waiting. From here the run must go on by
        // itself to its three messages.
        Sim sim({});
        ASSERT_TRUE(sim.ready()) << sim.log();
        const Result run = finish(stream);
        EXPECT_EQ(run.status, 0) << described(run);
        EXPECT_EQ(summary_of(run.err).messages, 3u) << run.err;
        // The waiting fills no log: the status line, on a terminal, says
        // what it waits for.
        EXPECT_EQ(run.err.find("ServiceUnknown"), std::string::npos) << run.err;
        EXPECT_EQ(sim.stop(), 0);
        restart_bus();
    }
}

// Reads what the pseudo-terminal shows until `text` appears or 10 s pass.
bool read_until(int terminal, std::string &screen, std::string_view text) {
    // Collects output in `screen`, which the caller keeps from call to call, and searches all of
    // it and not just the new part. False means that the time ran out or that the terminal could
    // no longer be read.
    const double deadline = harness::real_seconds() + 10;
    while (screen.find(text) == std::string::npos) {
        pollfd fd = {terminal, POLLIN, 0};
        // Waits at most 100 ms at a time, so that the deadline is looked at also while nothing
        // arrives.
        if (harness::real_seconds() > deadline || poll(&fd, 1, 100) < 0)
            return false;
        char buffer[4096];
        // Any event leads to a read, a hang-up included. On Linux, reading the master side after
        // the program has closed the terminal fails, which ends the loop with false. When there
        // was no event, got is 0 and nothing is appended.
        const ssize_t got = fd.revents != 0 ? read(terminal, buffer, sizeof buffer) : 0;
        if (got < 0)
            return false;
        screen.append(buffer, std::size_t(got));
    }
    return true;
}

TEST_F(CliTest, TopOnATerminalQuitsOnQ) {
    Sim sim({"--channels", "1,2", "--size", "1000", "--rate", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    int terminal = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 100;
    // The child gets a terminal of 24 rows and 100 columns as its standard input, output and
    // error, and `terminal` is the side on which the test reads the screen and types. A pipe would
    // not do, since `top` prints plain lines when it is not on a terminal.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(TARVIK_CLI_PATH, TARVIK_CLI_PATH, "top", "-d", "0.2", nullptr);
        // Reached only if the program could not be started. _exit() leaves at once, without
        // running the exit handlers that the child inherited from the test process.
        _exit(127);
    }
    std::string screen;
    // Both channels streaming at about 100 messages and 100 kB a second.
    const std::regex rows(
        "\n +1  \033\\[32mstreaming\033\\[0m +\\d+\\.\\d +\\d+\\.\\d kB/s +1000 B [^\n]*\n +2  "
        "\033\\[32mstreaming");
    bool shown = read_until(terminal, screen, "CONNECTS");
    for (int refresh = 0; shown && refresh < 30 && !std::regex_search(screen, rows); ++refresh)
        shown = read_until(terminal, screen, "\033[H");
    EXPECT_TRUE(std::regex_search(screen, rows)) << screen;
    EXPECT_NE(screen.find("tarvik top: com.ostrel.Plenvora1, data format 3, every 0.2 s; q quits"),
              std::string::npos);
    // One key without a newline: the tool has to take it at once, not wait for a whole line.
    ASSERT_EQ(write(terminal, "q", 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Collects what the tool wrote on its way out. The sequence looked for is the one that leaves
    // the alternate screen and gives the user's own back.
    read_until(terminal, screen, "\033[?1049l");
    close(terminal);
    EXPECT_EQ(exit_status(status), 0);
    // The screen it took is given back.
    EXPECT_NE(screen.find("\033[?1049l"), std::string::npos);
    // Both subscriptions were released.
    EXPECT_TRUE(sim.stop() == 0 &&
                sim.log().find("UnsubscribeSocket session=2 -> released") != std::string::npos)
        << sim.log();
}

TEST_F(CliTest, TopStopsOnEitherStopSignalAndReleasesItsSessions) {
    // One simulator serves both runs, so its session numbers go on: the first run has 1 and 2, the
    // second 3 and 4. That is what the loop at the end counts on.
    Sim sim({"--channels", "1,3", "--rate", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    for (const int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo == SIGINT ? "SIGINT" : "SIGTERM");
        harness::Child top(command(TARVIK_CLI_PATH, {"top", "-d", "0.2"}));
        // The signal is sent once a channel is shown as streaming, so there is a session to
        // release.
        ASSERT_TRUE(top.wait_for_output("streaming")) << top.output() << top.errors();
        top.signal(signo);
        const Result run = finish(top);
        EXPECT_EQ(run.status, 0) << described(run);
    }
    // Two channels, two runs: four sessions, each released.
    const std::string log = sim.log();
    for (int session = 1; session <= 4; ++session)
        EXPECT_NE(log.find("UnsubscribeSocket session=" + std::to_string(session) + " -> released"),
                  std::string::npos)
            << log;
}

// Whether the child has exited, as a condition to wait on: it is left for
// finish() to reap.
bool exited(const harness::Child &child) {
    // waitid() with WNOHANG returns 0 also when the child is still running and then leaves si_pid
    // at 0, which is why the structure starts zeroed and the pid is compared. WNOWAIT keeps the
    // exited child in place; without it, finish() would find nothing left to wait for.
    siginfo_t info{};
    return waitid(P_PID, id_t(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child.pid();
}

// A stop signal against a service that never answers the release: the
// tools bound each release to 2 s and stop their channels side by side, so
// they end far within the 25 s that each release would otherwise wait.
TEST_F(CliTest, StopSignalEndsWithinTheReleaseBoundAgainstASilentRelease) {
    Sim sim({"--channels", "1,2", "--rate", "100", "--silent", "UnsubscribeSocket"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const struct {
        std::vector<std::string> arguments;
        // Does two jobs: each text is waited for before the signal, and their number is the number
        // of sessions of the case, two for `top` and one for `stream`.
        std::vector<std::string> running; // on standard output once it streams
    } cases[] = {
        {{"top", "--json", "-d", "0.2"},
         {R"("channel":1,"state":"streaming")", R"("channel":2,"state":"streaming")"}},
        {{"stream", "-c", "2", "--hex", "4"}, {"message 3:"}},
    };
    // Counts over both cases, because one simulator serves them and its session numbers continue:
    // 1 and 2 for `top`, then 3 for `stream`.
    int sessions = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.front());
        harness::Child tool(command(TARVIK_CLI_PATH, c.arguments));
        for (const std::string &text : c.running)
            ASSERT_TRUE(tool.wait_for_output(text)) << tool.output() << tool.errors();
        tool.signal(SIGINT);
        // The 15 s lie between the bounded release and the 25 s of an unbounded one. The result is
        // expected and not asserted, so that finish() still reaps the tool when it is late.
        EXPECT_TRUE(harness::eventually([&] { return exited(tool); }, std::chrono::seconds(15)));
        const Result run = finish(tool);
        EXPECT_EQ(run.status, 0) << described(run);
        // Every session was asked to be released, and none was.
        const std::string log = sim.log();
        for (std::size_t i = 0; i < c.running.size(); ++i) {
            const std::string session = std::to_string(++sessions);
            EXPECT_NE(log.find("UnsubscribeSocket session=" + session + " -> no reply"),
                      std::string::npos)
                << log;
        }
        // The counterpart of the lines above: the simulator really kept silent, so the quick end
        // was the tool's own doing.
        EXPECT_EQ(log.find("-> released"), std::string::npos) << log;
    }
}

TEST_F(CliTest, TopWithoutATerminalPrintsPlainLines) {
    const auto lines_of = [](const std::string &text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    {
        Sim sim({"--channels", "1,3", "--size", "500", "--rate", "100"});
        ASSERT_TRUE(sim.ready()) << sim.log();
        // All the channels that the service lists.
        const Result run = tarvik({"top", "-d", "0.3", "-n", "3"});
        EXPECT_EQ(run.status, 0) << described(run);
        const std::vector<std::string> lines = lines_of(run.out);
        // Each refresh with its header, as `pw-top -b` prints them.
        ASSERT_EQ(lines.size(), 3u * (1 + 2)) << run.out;
        for (std::size_t header = 0; header < lines.size(); header += 3)
            EXPECT_EQ(lines[header], "TIME(s)  CHANNEL  STATE      MSG/S  RATE(B/s)  MEAN(B)  "
                                     "MAX_GAP(s)  LOSSES  CONNECTS  REASON");
        // One field per value, plain numbers with their units in the header.
        for (const std::string channel : {"1", "3"})
            EXPECT_TRUE(std::regex_search(
                run.out, std::regex(R"(\n +0\.9\d\d +)" + channel +
                                    R"(  streaming +\d+\.\d +\d+ +500 +0\.\d{6} +0 +1  -\n)")))
                << run.out;
        // No escape sequences when not on a terminal.
        EXPECT_EQ(run.out.find('\033'), std::string::npos);
        EXPECT_EQ(sim.stop(), 0);
    }
    restart_bus();
    // A refused subscription is shown, and tried again.
    Sim refusing({"--fail", "SubscribeSocket=com.ostrel.Plenvora1.Error.InvalidChannel"});
    ASSERT_TRUE(refusing.ready()) << refusing.log();
    // Two refreshes of a header and one row, so lines[3] is the row of the second, at 2 * 0.6 =
    // 1.2 s. The refusal does not end `top`, and the status stays 0.
    const Result run = tarvik({"top", "-c", "2", "-d", "0.6", "-n", "2"});
    EXPECT_EQ(run.status, 0) << described(run);
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    // The reason, which has blanks, comes last.
    EXPECT_TRUE(
        std::regex_match(lines[3], std::regex(R"( +1\.2\d\d +2  failed +0\.0 +0 +- +- +0 +0  )"
                                              R"(com\.ostrel\.Plenvora1\.Error\.)"
                                              R"(InvalidChannel: simulated failure)")))
        << lines[3];
    const std::string log = refusing.log();
    // The second search starts one character after the first hit, so it finds only a further
    // subscription: the refused one was tried again within the run.
    EXPECT_NE(log.find("SubscribeSocket", log.find("SubscribeSocket") + 1), std::string::npos)
        << log;
}

// A refresh of `tarvik top` on a pseudo-terminal.
struct TopScreen {
    std::vector<std::string> lines; // colours left in
    // Stays false when the terminal could not be made or no refresh with both states came in time;
    // the test asserts it before it looks at the lines.
    bool complete = false;
};

// What `tarvik top -c CHANNELS` shows on a pseudo-terminal of `columns`: the
// last whole refresh once it has a row that streams and one that failed.
TopScreen top_on_a_terminal(unsigned short columns, bool no_colour, const char *channels) {
    int terminal = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid < 0)
        return {};
    if (pid == 0) {
        // env sets the variable: after fork, this process of many threads
        // may only make calls that are safe in a signal handler.
        execl("/usr/bin/env", "env", no_colour ? "NO_COLOR=1" : "-uNO_COLOR", TARVIK_CLI_PATH,
              "top", "-d", "0.2", "-c", channels, nullptr);
        _exit(127);
    }
    // The cursor to the top left and the screen erased: what the tool sends at the start of each
    // refresh. The reading below takes it as the border between two refreshes.
    const std::string clear = "\033[H\033[2J";
    std::string screen;
    TopScreen shown;
    // Counts the borders collected so far. Two are needed, one where a refresh begins and one to
    // show that it has ended.
    const auto clears = [&] {
        std::size_t found = 0;
        for (std::size_t at = screen.find(clear); at != std::string::npos;
             at = screen.find(clear, at + 1))
            ++found;
        return found;
    };
    // A refresh is whole once the next one begins.
    const double deadline = harness::real_seconds() + 10;
    while (!shown.complete && harness::real_seconds() < deadline) {
        pollfd fd = {terminal, POLLIN, 0};
        if (poll(&fd, 1, 100) < 0)
            break;
        char buffer[4096];
        const ssize_t got = fd.revents != 0 ? read(terminal, buffer, sizeof buffer) : 0;
        if (got < 0)
            break;
        screen.append(buffer, std::size_t(got));
        if (clears() < 2)
            continue;
        // The last border is where the unfinished refresh begins, and the one before it is where
        // the last whole one does. What lies between them, without the border itself, is the
        // frame.
        const std::size_t begin = screen.rfind(clear);
        const std::size_t before = screen.rfind(clear, begin - 1) + clear.size();
        const std::string frame = screen.substr(before, begin - before);
        // Before both channels have settled, a refresh can show one of them still connecting. Such
        // frames are passed over and the loop waits for a later one.
        shown.complete = frame.find("failed") != std::string::npos &&
                         frame.find("streaming") != std::string::npos;
        shown.lines.clear();
        std::istringstream in(frame);
        for (std::string line; std::getline(in, line);) {
            // A terminal turns each newline that the program writes into a carriage return and a
            // newline. The carriage return is taken off, or it would count as a column and spoil
            // the comparisons.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            shown.lines.push_back(line);
        }
        // Drops what has been looked at and keeps the border at the front, so the refresh now
        // arriving needs one more border to be whole.
        screen.erase(0, begin);
    }
    // The tool runs until it is stopped. It is signalled and reaped here on each way out of the
    // loop, the deadline included, so that no process outlives the test.
    kill(pid, SIGTERM);
    int status = -1;
    waitpid(pid, &status, 0);
    close(terminal);
    return shown;
}

// Takes out the colour sequences, which end in "m", and nothing else: "\033[32mstreaming\033[0m"
// becomes "streaming". Other control sequences stay and would show up in a comparison.
std::string without_colours(const std::string &line) {
    return std::regex_replace(line, std::regex("\033\\[[0-9;]*m"), "");
}

// Columns on a terminal: one per UTF-8 character.
std::size_t columns_of(const std::string &line) {
    // In UTF-8 each byte of a character after the first has the form 10xxxxxx. Leaving those out
    // counts characters: the ellipsis has three bytes and counts as one. A character that a
    // terminal draws two columns wide would also count as one; the lines of these tests have none.
    return std::size_t(std::count_if(line.begin(), line.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xc0) != 0x80;
    }));
}

TEST_F(CliTest, TopFitsTheTerminalAndColoursItsStates) {
    // Channel 1 streams; channel 9 is not served, a long state beside it.
    Sim sim({"--channels", "1,2", "--size", "1000", "--rate", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    // The reason without the service's prefix of its error names.
    const std::string state = "failed: InvalidChannel: channel 9 is not served";
    // The state takes what the other columns leave. At 50 columns the header is 14 + 23 + 13 = 50
    // characters, so the line is filled and the state is cut, with an ellipsis as its last
    // character. At 120 the state fits whole, and nothing is cut.
    const struct {
        unsigned short columns;
        bool no_colour;
        std::string header;
        std::string shown_state; // as the row shows it
    } cases[] = {
        // The columns that fit, the state cut to what is left.
        {50, false, "CHANNEL  STATE" + std::string(23, ' ') + "MSG/S  LOSSES",
         "failed: InvalidChannel:\u2026"},
        {120, false,
         "CHANNEL  STATE" + std::string(46, ' ') +
             "MSG/S        RATE      MEAN   MAX GAP  LOSSES  CONNECTS",
         state},
        {120, true, "", state},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + (c.no_colour ? " columns, NO_COLOR" : " columns"));
        const TopScreen screen = top_on_a_terminal(c.columns, c.no_colour, "1,9");
        ASSERT_TRUE(screen.complete);
        // Two lines above the table, its header at index 2, and the rows of channels 1 and 9 at 3
        // and 4.
        ASSERT_EQ(screen.lines.size(), 5u);
        std::string all;
        for (const std::string &line : screen.lines) {
            // No line wraps.
            EXPECT_LE(columns_of(without_colours(line)), c.columns) << line;
            all += line + "\n";
        }
        // The case with NO_COLOR leaves its header empty, which means that it is not compared; the
        // case before it has the same width.
        if (!c.header.empty()) {
            EXPECT_EQ(screen.lines[2], c.header);
        }
        const std::string streaming = without_colours(screen.lines[3]);
        const std::string failing = without_colours(screen.lines[4]);
        EXPECT_EQ(streaming.substr(0, 18), "      1  streaming") << all;
        // Nine characters are the channel's field and the two blanks after it; the state begins
        // there. Searching for its text instead would not notice a state that had moved.
        EXPECT_EQ(failing.substr(0, 9 + c.shown_state.size()), "      9  " + c.shown_state) << all;
        // Every figure ends where its title does, whatever the state's length.
        EXPECT_EQ(columns_of(streaming), columns_of(screen.lines[2])) << all;
        EXPECT_EQ(columns_of(failing), columns_of(screen.lines[2])) << all;
        // Green streaming, red failed; nothing with NO_COLOR.
        EXPECT_EQ(screen.lines[3].find("\033[32mstreaming") != std::string::npos, !c.no_colour)
            << all;
        EXPECT_EQ(screen.lines[4].find("\033[31m" + c.shown_state) != std::string::npos,
                  !c.no_colour)
            << all;
        if (c.no_colour) {
            EXPECT_EQ(all.find('\033'), std::string::npos) << all;
        }
    }
}

TEST_F(CliTest, TopPrintsBatchLinesOrJsonObjects) {
    Sim sim({"--channels", "1,3", "--size", "500", "--rate", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const Result json = tarvik({"top", "--json", "-d", "0.3", "-n", "2", "--wall-clock"});
    EXPECT_EQ(json.status, 0) << described(json);
    const std::vector<tarvik_json::Value> objects = json_lines(json.out);
    // Two refreshes with an object for each of the two channels, in the order of the channels:
    // even indexes are channel 1, odd ones channel 3.
    ASSERT_EQ(objects.size(), 4u) << json.out;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const tarvik_json::Value &object = objects[i];
        SCOPED_TRACE(json.out);
        // One moment per refresh, in UTC.
        EXPECT_TRUE(std::regex_match(object["wall_clock"].text,
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
        // i - i % 2 is the first object of the same refresh: 0 for 0 and 1, 2 for 2 and 3. Both
        // rows must carry one and the same time, so that they can be joined by it.
        EXPECT_EQ(object["wall_clock"].text, objects[i - i % 2]["wall_clock"].text);
        EXPECT_EQ(object["channel"].number, i % 2 == 0 ? 1 : 3);
        EXPECT_EQ(object["state"].text, "streaming");
        // Seconds, as every time of the tools is.
        EXPECT_NEAR(object["time"].number, i < 2 ? 0.3 : 0.6, 0.1);
        EXPECT_GT(object["largest_gap"].number, 0.001);
        EXPECT_LT(object["largest_gap"].number, 1.0);
        EXPECT_EQ(object["mean_size"].number, 500);
        EXPECT_NEAR(object["bytes_per_second"].number, 500 * object["messages_per_second"].number,
                    1.0);
        EXPECT_EQ(object["connects"].number, 1);
        EXPECT_EQ(object["losses"].number, 0);
    }
    // --batch on a terminal: plain lines, as through a pipe.
    int terminal = -1;
    // A terminal on purpose: it is where `top` would otherwise draw its screen, so it takes
    // --batch to get plain lines here.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(TARVIK_CLI_PATH, TARVIK_CLI_PATH, "top", "-b", "-n", "1", "-d", "0.2", nullptr);
        _exit(127);
    }
    std::string screen;
    // The three texts are waited for in the order in which they are printed: the header, the time
    // of the row, and the row of channel 3, the last line that the run prints.
    read_until(terminal, screen, "CONNECTS");
    EXPECT_TRUE(read_until(terminal, screen, "  0.2")) << screen;
    EXPECT_TRUE(read_until(terminal, screen, "        3  ")) << screen;
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(terminal);
    EXPECT_EQ(exit_status(status), 0);
    // The sequence that would switch to the alternate screen must not appear: in batch mode the
    // lines stay in the terminal's history.
    EXPECT_EQ(screen.find("\033[?1049h"), std::string::npos) << screen;
    const Result both = tarvik({"top", "--json", "--batch"});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err, "tarvik top: --batch and --json are two ways of printing: choose one\n"
                        "Try 'tarvik top --help'.\n");
}

TEST_F(CliTest, TopWaitsForAnUnavailableServiceAndStopsAtOnceInASilentCall) {
    // Two services that give no stream, in different ways. The first answers that it is not
    // available, and the text after the second colon is the message the simulator sends along. The
    // second does not answer at all, so there is no reason to show.
    const struct {
        std::vector<std::string> sim;
        std::string state;
        std::string reason;
    } cases[] = {
        {{"--fail", "SubscribeSocket=com.ostrel.Plenvora1.Error.UnknownService:restarting"},
         "waiting",
         "com.ostrel.Plenvora1.Error.UnknownService: restarting"},
        {{"--silent", "SubscribeSocket"}, "connecting", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        Sim sim(c.sim);
        ASSERT_TRUE(sim.ready()) << sim.log();
        const double start = harness::real_seconds();
        const Result run = tarvik({"top", "--json", "-c", "1", "-n", "2", "-d", "0.3"});
        // A subscription that the service never answers is interrupted,
        // not waited for the bus's 25 s.
        EXPECT_LT(harness::real_seconds() - start, 10.0);
        EXPECT_EQ(run.status, 0) << described(run);
        const std::vector<tarvik_json::Value> objects = json_lines(run.out);
        ASSERT_EQ(objects.size(), 2u) << run.out;
        // The second refresh is the one looked at, as the first may still come from before the
        // refusal was received.
        EXPECT_EQ(objects[1]["state"].text, c.state) << run.out;
        // A missing field and an empty expectation are taken as equal: while it is connecting, the
        // object carries no "reason" at all.
        EXPECT_EQ(objects[1].has("reason") ? objects[1]["reason"].text : "", c.reason) << run.out;
        EXPECT_EQ(sim.stop(), 0);
        restart_bus();
    }
}

// The table of how a run ends and the status that tells it, one case per
// ending: the status alone tells a finished run from a broken one.
TEST_F(CliTest, ExitStatusesTellHowTheRunEnded) {
    // What is done to a run from outside. Runs that end by themselves need `none`; a provider that
    // is killed cannot close its stream in an orderly way or release its name, as one that is
    // stopped would.
    enum class Act { none, kill_provider, interrupt };
    const struct {
        const char *what;
        std::vector<std::string> sim;
        std::vector<std::string> arguments;
        Act act; // once the second message is out
        int status;
        std::string said; // on standard error
    } cases[] = {
        {"count reached", {}, {"stream", "-n", "3"}, Act::none, 0, "; the count was reached\n"},
        {"duration over", {}, {"stream", "-t", "0.3"}, Act::none, 0, "; the duration passed\n"},
        {"Ctrl-C",
         {"--rate", "100"},
         {"stream", "--hex", "4"},
         Act::interrupt,
         0,
         "; stopped by SIGINT\n"},
        {"provider killed",
         {"--rate", "100"},
         {"stream", "--hex", "4", "-n", "100000"},
         Act::kill_provider,
         stream_ended,
         "1 connect, 1 loss; the stream ended before the count was reached: "},
        {"closed before the first message",
         {"--frames", "0"},
         {"stream", "-t", "30"},
         Act::none,
         stream_ended,
         "0 messages (0 bytes)\n1 connect, 1 loss; the stream ended before the duration passed: "
         "the service closed the stream\n"},
        {"timeout",
         {"--silent", "SubscribeSocket"},
         {"stream", "-c", "1", "--timeout", "0.3"},
         Act::none,
         3,
         "tarvik: no stream within 0.3 s: connecting to com.ostrel.Plenvora1, channel 1, data "
         "format 3\n"},
        {"idle timeout of an open stream",
         {"--frames", "0", "--end", "keep-open"},
         {"stream", "-n", "1", "--timeout", "10", "--idle-timeout", "0.3"},
         Act::none,
         3,
         "1 connect, 0 losses; no message for 0.3 s: the stream from com.ostrel.Plenvora1, "
         "channel 1, data format 3 is open\n"},
        {"idle timeout after a loss",
         {"--rate", "100"},
         {"stream", "--hex", "4", "--reconnect", "--idle-timeout", "0.5"},
         Act::kill_provider,
         3,
         "1 connect, 1 loss; no message for 0.5 s: waiting for com.ostrel.Plenvora1, channel 1, "
         "data format 3: "},
        {"idle timeout of top",
         {"--rate", "100"},
         {"top", "-c", "1,9", "-b", "-d", "0.2", "--idle-timeout", "0.5"},
         Act::none,
         3,
         "tarvik: channel 9: no message for 0.5 s: failed: com.ostrel.Plenvora1.Error."
         "InvalidChannel: channel 9 is not served\n"},
        {"unserved channel's table",
         {},
         {"classes", "-c", "9"},
         Act::none,
         1,
         "tarvik: cannot get the classifications of channel 9 from com.ostrel.Plenvora1: "
         "com.ostrel.Plenvora1.Error.InvalidChannel: channel 9 is not served\n"},
        {"unserved channel's stream",
         {},
         {"stream", "-c", "9"},
         Act::none,
         1,
         "tarvik: cannot subscribe to com.ostrel.Plenvora1, channel 9, data format 3: "
         "com.ostrel.Plenvora1.Error.InvalidChannel: channel 9 is not served\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sim sim(c.sim);
        ASSERT_TRUE(sim.ready()) << sim.log();
        harness::Child tool(command(TARVIK_CLI_PATH, c.arguments));
        // The cases with an act print dumps, so that "message 2:" shows a running stream. Acting
        // earlier would test a run that had not begun, which ends with other words and possibly
        // another status.
        if (c.act != Act::none) {
            ASSERT_TRUE(tool.wait_for_output("message 2:")) << tool.output() << tool.errors();
            if (c.act == Act::kill_provider)
                kill(sim.pid(), SIGKILL);
            else
                tool.signal(SIGINT);
        }
        const Result run = finish(tool);
        EXPECT_EQ(run.status, c.status) << described(run);
        // Looks for the words as well as the status, since several endings share one number:
        // status 3 stands for a start that took too long, for an open stream gone quiet and for a
        // service that did not come back.
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        // A new daemon for the next case: a killed provider's name goes at
        // the daemon's own time.
        restart_bus();
    }
}

// A tmux server of the test's own, in the foreground as a child, so that it
// and what its panes run go with the test however the test ends: a real
// terminal that draws what the tools print, at the width it is given.
class Tmux {
  public:
    // Runs a server with a socket of its own, so a tmux that the user has open is not touched, and
    // with an empty configuration, so the user's settings do not change what is drawn. With -D the
    // server stays in the foreground and remains a child of the test.
    explicit Tmux(const std::string &folder)
        : socket_(folder + "/tmux"), server_({"tmux", "-S", socket_, "-f", "/dev/null", "-D"}) {
        // The server is started in the background, and a client that came before its socket exists
        // could not reach it.
        ready_ = harness::eventually([&] { return std::filesystem::exists(socket_); });
    }
    bool ready() const { return ready_; }

    // A window of `columns` running `program`, with the test's bus.
    bool open(const std::string &name, unsigned columns, std::vector<std::string> program) {
        // A detached session of the given width and 24 rows. The address of the bus is handed over
        // through env in the command itself, so the program does not depend on which environment
        // the tmux server gives its panes.
        std::vector<std::string> arguments = {
            "tmux",
            "-S",
            socket_,
            "new-session",
            "-d",
            "-s",
            name,
            "-x",
            std::to_string(columns),
            "-y",
            "24",
            "env",
            "DBUS_SYSTEM_BUS_ADDRESS=" +
                harness::environment("DBUS_SYSTEM_BUS_ADDRESS").value_or("")};
        arguments.insert(arguments.end(), program.begin(), program.end());
        harness::Child client(arguments);
        // The client leaves as soon as the session exists and says by its status whether it does.
        // The program in the window goes on running.
        return client.wait() == 0;
    }

    // The lines on the window now, without colours and trailing blanks.
    std::vector<std::string> screen(const std::string &name) {
        // Prints the text of the pane as it stands at this moment. The program may be in the
        // middle of a refresh, so callers wait with line_of() for something that shows the screen
        // to be drawn.
        harness::Child client({"tmux", "-S", socket_, "capture-pane", "-p", "-t", name});
        client.wait();
        std::vector<std::string> lines;
        std::istringstream in(client.output());
        // For a line of blanks find_last_not_of() gives npos, and npos + 1 is 0, so the line
        // becomes empty. Empty lines at the end are dropped below; those in between stay, so an
        // index still is a row of the screen.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
        return lines;
    }

    // Waits until the window shows a line for which `wanted` holds; that line.
    template <typename Wanted>
    std::optional<std::string> line_of(const std::string &name, Wanted wanted) {
        // Captures the screen again and again until a line fits or the harness gives up, and is
        // empty in that case. When several lines fit, the lowest one is returned.
        std::optional<std::string> found;
        harness::eventually([&] {
            for (const std::string &line : screen(name))
                if (wanted(line))
                    found = line;
            return found.has_value();
        });
        return found;
    }

  private:
    // Declared before server_ because members are built in the order of their declaration, and the
    // server's command line uses this path.
    std::string socket_;
    harness::Child server_;
    bool ready_ = false;
};

// Puts a captured screen back together for the message of a failed expectation.
std::string joined_lines(const std::vector<std::string> &lines) {
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    return all;
}

// The columns that `tarvik top` shows at each width, its state cut to what
// is left: what matters for health (MSG/S, LOSSES) stays longest.
TEST_F(CliTest, TopInATmuxPaneDropsTheLeastUsefulColumnsFirst) {
    Sim sim({"--channels", "1,2", "--size", "1000", "--rate", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    Tmux tmux(bus->folder());
    ASSERT_TRUE(tmux.ready());
    // What each width shows: at 120 all the columns; at 80 the MEAN is gone and the state is cut;
    // at 50 only MSG/S and LOSSES are left of the figures. The state keeps its beginning, where
    // the kind of error stands.
    const struct {
        unsigned columns;
        std::string header;
        std::string failed; // channel 9's row up to its first figure
    } cases[] = {
        {50, "CHANNEL  STATE                       MSG/S  LOSSES",
         "      9  failed: InvalidChannel:\u2026      0.0"},
        {80, "CHANNEL  STATE                     MSG/S        RATE   MAX GAP  LOSSES  CONNECTS",
         "      9  failed: InvalidChanne\u2026      0.0"},
        {120,
         "CHANNEL  STATE" + std::string(46, ' ') +
             "MSG/S        RATE      MEAN   MAX GAP  LOSSES  CONNECTS",
         "      9  failed: InvalidChannel: channel 9 is not served      0.0"},
    };
    // All windows are opened before the first is looked at, so the three runs start up side by
    // side instead of one after the other.
    for (const auto &c : cases) {
        const std::string name = "top" + std::to_string(c.columns);
        ASSERT_TRUE(tmux.open(name, c.columns, {TARVIK_CLI_PATH, "top", "-c", "1,9", "-d", "0.2"}));
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns");
        const std::string name = "top" + std::to_string(c.columns);
        // Once channel 1 streams, a whole refresh is on the screen.
        ASSERT_TRUE(tmux.line_of(name, [](const std::string &line) {
            // Channel 9 comes last on the command line and so in the table. When its row is there,
            // the header and the row of channel 1 above it have been drawn.
            return line.starts_with("      9  failed");
        })) << joined_lines(tmux.screen(name));
        const std::vector<std::string> lines = tmux.screen(name);
        ASSERT_GE(lines.size(), 5u) << joined_lines(lines);
        EXPECT_EQ(lines[2], c.header) << joined_lines(lines);
        EXPECT_TRUE(lines[4].starts_with(c.failed)) << joined_lines(lines);
        // The terminal has really drawn these lines at its width. One that was too long would have
        // wrapped, which would also have moved the rows below it.
        for (const std::string &line : lines)
            EXPECT_LE(columns_of(line), c.columns) << line;
    }
}

// After a loss the status line says what it waits for and why, as at the
// start; a narrow terminal keeps the state and its reason and loses the
// figures and the target first.
TEST_F(CliTest, StatusLineSaysWhatTheStreamWaitsForAfterALoss) {
    Sim sim({"--rate", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    Tmux tmux(bus->folder());
    ASSERT_TRUE(tmux.ready());
    // The same command at two widths and against one simulator, so that a single loss shows both
    // the shortened and the full status line.
    for (const unsigned columns : {60u, 200u})
        ASSERT_TRUE(tmux.open("stream" + std::to_string(columns), columns,
                              {TARVIK_CLI_PATH, "stream", "--reconnect"}));
    for (const unsigned columns : {60u, 200u})
        ASSERT_TRUE(tmux.line_of("stream" + std::to_string(columns), [](const std::string &line) {
            // Both windows must show a running stream without a loss before the provider is
            // killed. Otherwise the line seen later could come from the wait at the start, which
            // this test is not about.
            return line.find(" msgs") != line.npos && line.find("losses 0") != line.npos;
        }));
    // SIGKILL leaves the provider no time to end its stream, as in a crash. The tool notices the
    // loss, tries again and finds nobody on the bus.
    kill(sim.pid(), SIGKILL);
    const std::string reason =
        "com.ostrel.Plenvora1 is not on the bus (org.freedesktop.DBus.Error.ServiceUnknown)";
    const std::optional<std::string> narrow = tmux.line_of(
        "stream60", [](const std::string &line) { return line.starts_with("waiting: com."); });
    // The line has 58 characters of text and the ellipsis, 59 of the 60 columns. The short form
    // starts with "waiting:" and goes straight on to the reason.
    ASSERT_TRUE(narrow) << joined_lines(tmux.screen("stream60"));
    // One column stays free for the cursor.
    EXPECT_EQ(*narrow, ("waiting: " + reason).substr(0, 58) + "\u2026");
    const std::optional<std::string> wide = tmux.line_of("stream200", [](const std::string &line) {
        return line.starts_with("waiting for com.ostrel.Plenvora1, channel 1, data format 3: "
                                "com.");
    });
    ASSERT_TRUE(wide) << joined_lines(tmux.screen("stream200"));
    // Two blanks after the reason show that it is there in full and that the next field follows.
    // With 200 columns nothing has to be left out.
    EXPECT_TRUE(wide->starts_with(
        "waiting for com.ostrel.Plenvora1, channel 1, data format 3: " + reason + "  "))
        << *wide;
    EXPECT_NE(wide->find("  losses 1  last "), std::string::npos) << *wide;
}

// --sort orders the rows of each refresh, equals in the channels' order;
// --wall-clock puts the refresh's UTC time in the batch lines' first field.
TEST_F(CliTest, TopSortsItsRowsAndTellsTheWallClock) {
    Sim sim({"--channels", "1,2", "--rate", "100"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    // The channels are given as 9, 2, 1, an order that none of the results has, so a key that was
    // ignored would show. Channel 9 is not served: its state "failed" sorts before "streaming",
    // and its rate of 0 puts it last. An empty entry stands for a row whose channel is not
    // compared.
    const struct {
        const char *key;
        std::vector<std::string> channels; // as the rows show them
    } cases[] = {
        {"channel", {"1", "2", "9"}},
        {"state", {"9", "1", "2"}},
        {"losses", {"1", "2", "9"}},
        {"rate", {"", "", "9"}}, // 1 and 2 at about the same rate
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // A single refresh in batch form gives one header and three rows, which are read in order
        // below. The run needs no stop.
        const Result run = tarvik(
            {"top", "-c", "9,2,1", "-b", "-n", "1", "-d", "0.3", "-s", c.key, "--wall-clock"});
        EXPECT_EQ(run.status, 0) << described(run);
        std::istringstream in(run.out);
        std::string header;
        std::getline(in, header);
        EXPECT_TRUE(header.starts_with("               TIME(UTC)  CHANNEL  STATE")) << run.out;
        for (const std::string &channel : c.channels) {
            std::string time;
            std::string shown;
            std::string rest;
            in >> time >> shown;
            // The two fields before were split off at blanks; this takes what is left of the row,
            // so that the next round begins on a new line however many fields there are.
            std::getline(in, rest);
            EXPECT_TRUE(
                std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
                << run.out;
            if (!channel.empty()) {
                EXPECT_EQ(shown, channel) << run.out;
            }
        }
    }
    const Result bad = tarvik({"top", "--sort", "name"});
    EXPECT_EQ(bad.status, 2);
    // The refusal lists the keys that would be accepted, and the whole text is compared, hint
    // included.
    EXPECT_EQ(bad.err, "tarvik top: invalid --sort 'name': channel, rate, losses or state\n"
                       "Try 'tarvik top --help'.\n");
}

} // namespace
