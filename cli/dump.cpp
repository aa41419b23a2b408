// `tarvik dump`: what a recording holds, record by record.
#include "cli.hpp"
#include <tarvik_json/json.hpp>
#include <tarvik_posix/clock.hpp>
#include <tarvik_recording/recording.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tarvik_cli {
namespace {

constexpr const char *dump_help = R"help(Usage: tarvik dump [OPTION]... FILE
Prints a recording's header, the service's channel list and classification
table that it holds, and one line per record: its number, byte offset,
arrival since the start and size. FILE "-" is standard input. A damaged
recording is shown up to the damage, which is then reported with its byte
offset (status 1). See tarvik-recording(5) for the format.

      --json          print the header as one JSON object, then one object per
                      record and line
      --hex N         show the first N bytes of each message (N up to 65536)
      --salvage       end at a damaged record as at the end of the file: show
                      the whole records before it and the totals, and warn on
                      standard error at which byte the damage begins and how
                      many bytes are left out (status 0)
  -h, --help          show this text
  -V, --version       show the versions of the tool and the library
)help";

using tarvik_options::Value;

// One record as the sinks see it.
struct Record {
    uint64_t number = 0; // from 1
    // Borrowed from the read loop, which fills the same Message again for the next record. A sink
    // that needs the bytes after record() returns has to copy them.
    const tarvik_recording::Message *message = nullptr;
    std::size_t shown = 0; // leading bytes to show
};

// What the records came to, for the closing line.
struct Totals {
    uint64_t records = 0;
    uint64_t bytes = 0;
    // Overwritten with each record, so it ends as the arrival of the last one read; it stays 0 for
    // a recording without records.
    uint64_t last_arrival_ns = 0;
};

// Where the dump goes: the header once, then each record, then the totals
// when the recording was read to its end.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void header(const std::string &path, const tarvik_recording::Header &header) = 0;
    virtual void record(const Record &record) = 0;
    // Does nothing unless overridden: JsonSink leaves it so, which keeps its output to the header
    // and the records, with no closing line.
    virtual void end(const Totals &) {}
};

class TextSink : public Sink {
  public:
    void header(const std::string &path, const tarvik_recording::Header &header) override {
        const tarvik_recording::ServiceInfo &service = header.service;
        std::printf("recording %s: version %u, data format %d, channel %d, started %s\n",
                    printable(path).c_str(), header.version, header.data_format, header.channel,
                    tarvik_posix::utc_time_text(int64_t(header.start_realtime_ns)).c_str());
        // Tells two cases apart: a recording without a channel list shows "unknown", one whose
        // list is empty shows "none".
        std::printf("channels: %s\n", !service.channels ? "unknown"
                                      : service.channels->empty()
                                          ? "none"
                                          : joined(*service.channels, ", ").c_str());
        // Both the missing and the empty table take this one-line form; the inner test picks the
        // word. Past it the table exists and has at least one entry.
        if (!service.classes || service.classes->empty()) {
            std::printf("classes: %s\n", service.classes ? "none" : "unknown");
        } else {
            std::printf("classes:\n");
            for (const tarvik_recording::Class &entry : *service.classes)
                std::printf("  %d  %s\n", entry.id, printable(entry.name).c_str());
        }
    }
    void record(const Record &record) override {
        const tarvik_recording::Message &message = *record.message;
        std::printf("record %llu at byte %llu: +%s s, %zu bytes\n",
                    static_cast<unsigned long long>(record.number),
                    static_cast<unsigned long long>(message.offset),
                    tarvik_posix::seconds_text(message.arrival_ns).c_str(), message.bytes.size());
        // Without --hex `shown` is 0, for which hex_dump() returns an empty string, so nothing
        // follows the record's line.
        std::fputs(hex_dump(message.bytes.data(), record.shown).c_str(), stdout);
    }
    void end(const Totals &totals) override {
        std::printf("%s, %s, the last at +%s s\n",
                    plural(totals.records, "record", "records").c_str(),
                    plural(totals.bytes, "byte", "bytes").c_str(),
                    tarvik_posix::seconds_text(totals.last_arrival_ns).c_str());
    }
};

// --json: the header as one object, then one object per record and line.
class JsonSink : public Sink {
  public:
    // Whether --hex was given is kept apart from Record::shown, because an empty message has 0
    // bytes to show even with --hex. Its line then still carries a "hex" key, with an empty
    // string.
    explicit JsonSink(bool hex) : hex_(hex) {}

    void header(const std::string &path, const tarvik_recording::Header &header) override {
        const tarvik_recording::ServiceInfo &service = header.service;
        // Kept for record(), which repeats the channel on each line although the messages do not
        // carry it. header() must therefore run before the first record().
        channel_ = header.channel;
        line_.clear();
        line_.object()
            .key("file")
            .string(path)
            .key("version")
            .number(header.version)
            .key("data_format")
            .number(header.data_format)
            .key("channel")
            .number(header.channel)
            .key("start")
            .json(tarvik_posix::seconds_text(header.start_realtime_ns))
            .key("channels");
        // The same distinction as in the text form: a missing list becomes null, an empty one an
        // empty array.
        if (service.channels) {
            line_.array();
            for (const int32_t channel : *service.channels)
                line_.number(channel);
            line_.end_array();
        } else {
            line_.null();
        }
        line_.key("classes");
        if (service.classes)
            tarvik_json::class_list(line_, *service.classes);
        else
            line_.null();
        std::printf("%s\n", line_.end_object().text().c_str());
    }
    void record(const Record &record) override {
        const tarvik_recording::Message &message = *record.message;
        // The writer is shared with header() and the earlier records, so what they left in it has
        // to go before a new object begins.
        line_.clear();
        line_.object()
            .key("channel")
            .number(channel_)
            .key("record")
            .number(record.number)
            .key("offset")
            .number(message.offset)
            .key("arrival")
            .json(tarvik_posix::seconds_text(message.arrival_ns))
            .key("size")
            .number(message.bytes.size());
        if (hex_)
            line_.key("hex").string(hex_string(message.bytes.data(), record.shown));
        std::printf("%s\n", line_.end_object().text().c_str());
    }

  private:
    const bool hex_;
    int32_t channel_ = 0;
    tarvik_json::Writer line_; // kept, with its buffer, from one line to the next
};

// Parses the options, picks one sink and feeds it from the reader. Parsing lies outside the try
// block, so a UsageError from it reaches main() and is reported there as bad usage, while errors
// from reading are printed here and end in exit_failure.
int run_dump(int argc, char **argv) {
    static constexpr tarvik_options::Option options[] = {
        {"json"}, {"hex", 0, Value::required}, {"salvage"}};
    const tarvik_options::Parsed parsed = tarvik_options::parse(argc, argv, options);
    bool json = false;
    // 0 stands for "not asked for": the option's range begins at 1, so `hex > 0` later tells
    // whether it was given.
    std::size_t hex = 0;
    auto on_damage = tarvik_recording::OnDamage::refuse;
    for (const tarvik_options::Given &given : parsed.options) {
        // Returns before the operands are checked, so --help works without a FILE.
        if (answered(given, dump_command))
            return 0;
        json |= given.name == "json";
        if (given.name == "salvage")
            on_damage = tarvik_recording::OnDamage::salvage;
        if (given.name == "hex")
            hex = std::size_t(tarvik_options::to_count(given, 1, 65536));
    }
    tarvik_options::expect_operands(parsed, 1, 1, "a recording to dump");
    const std::string &path = parsed.operands.front();
    // The reader and the salvage warning use this name, while the sinks get the operand as typed:
    // for "-" the header shows "-".
    const std::string file = path == "-" ? "/dev/stdin" : path;
    TextSink text;
    JsonSink json_lines(hex > 0);
    // The conditional needs one common type for both branches; with one side cast to Sink &, the
    // other converts to it.
    Sink &sink = json ? static_cast<Sink &>(json_lines) : text;
    Totals totals;
    try {
        // Opened inside the try block, so that an exception from the constructor is reported like
        // one from the middle of the recording.
        tarvik_recording::Reader reader(file, on_damage);
        sink.header(path, reader.header());
        tarvik_recording::Message message;
        while (reader.next(message)) {
            // Counted before the record goes to the sink, which makes the first one number 1.
            ++totals.records;
            // Counts whole messages, however few of their bytes --hex shows.
            totals.bytes += message.bytes.size();
            totals.last_arrival_ns = message.arrival_ns;
            // Keeps the sinks from reading past the message: with --hex 64 a message of 10 bytes
            // shows 10, one of 500 bytes shows 64.
            sink.record({totals.records, &message, std::min(hex, message.bytes.size())});
        }
        if (reader.damage()) {
            // After the records, so that the warning follows them on a
            // terminal that shows both streams.
            std::fflush(stdout);
            print_error("warning: " + file + ": " +
                        tarvik_recording::salvage_text(*reader.damage(), totals.records));
        }
    } catch (const std::exception &error) {
        // Pushes out the records already printed, so that the error comes after them when both
        // streams go to one place. The return below skips end(), so no totals follow a failed
        // read.
        std::fflush(stdout);
        print_error(error.what());
        return exit_failure;
    }
    sink.end(totals);
    // Output may still sit in the buffer here. Flushing it now lets a write that fails, as on a
    // full disk, show in the exit status.
    return std::fflush(stdout) == 0 ? 0 : exit_failure;
}

} // namespace

// The extern declaration in cli.hpp gives this constant external linkage; without it a const at
// namespace scope would be local to its source file and main.cpp could not link to it.
const Command dump_command{"dump", "show what a recording holds", dump_help, run_dump};

} // namespace tarvik_cli
