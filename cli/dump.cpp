// `tarvik dump`: what a recording holds, record by record.
#include "cli.hpp"
#include "json.hpp"
#include "recording.hpp"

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
  -h, --help          show this text
  -V, --version       show the versions of the tool and the library
)help";

using tarvik_options::Value;

std::string seconds_text(uint64_t ns) {
    char text[40];
    std::snprintf(text, sizeof text, "%llu.%09llu",
                  static_cast<unsigned long long>(ns / 1'000'000'000u),
                  static_cast<unsigned long long>(ns % 1'000'000'000u));
    return text;
}

void print_header(const std::string &path, const tarvik_recording::Header &header, bool json) {
    const tarvik_recording::ServiceInfo &service = header.service;
    if (json) {
        std::string classes = "null";
        if (service.classes) {
            classes = "[";
            for (const tarvik_recording::Class &entry : *service.classes)
                classes += (classes.size() > 1 ? "," : "") +
                           ("{\"id\":" + std::to_string(entry.id)) +
                           ",\"name\":" + tarvik_json::quoted(entry.name) + "}";
            classes += "]";
        }
        std::printf(
            "{\"file\":%s,\"version\":%u,\"data_format\":%d,\"channel\":%d,\"start\":\"%s\","
            "\"channels\":%s,\"classes\":%s}\n",
            tarvik_json::quoted(path).c_str(), header.version, header.data_format, header.channel,
            iso_time(header.start_realtime_ns).c_str(),
            service.channels ? ("[" + joined(*service.channels, ",") + "]").c_str() : "null",
            classes.c_str());
        return;
    }
    std::printf("recording %s: version %u, data format %d, channel %d, started %s\n",
                printable(path).c_str(), header.version, header.data_format, header.channel,
                iso_time(header.start_realtime_ns).c_str());
    std::printf("channels: %s\n", !service.channels ? "unknown"
                                  : service.channels->empty()
                                      ? "none"
                                      : joined(*service.channels, ", ").c_str());
    if (!service.classes || service.classes->empty()) {
        std::printf("classes: %s\n", service.classes ? "none" : "unknown");
    } else {
        std::printf("classes:\n");
        for (const tarvik_recording::Class &entry : *service.classes)
            std::printf("  %d  %s\n", entry.id, printable(entry.name).c_str());
    }
}

int run_dump(int argc, char **argv) {
    static constexpr tarvik_options::Option options[] = {{"json"}, {"hex", 0, Value::required}};
    const tarvik_options::Parsed parsed = tarvik_options::parse(argc, argv, options);
    bool json = false;
    std::size_t hex = 0;
    for (const tarvik_options::Given &given : parsed.options) {
        if (answered(given, dump_command))
            return 0;
        json |= given.name == "json";
        if (given.name == "hex")
            hex = std::size_t(tarvik_options::to_count(given, 1, 65536));
    }
    tarvik_options::expect_operands(parsed, 1, 1, "a recording to dump");
    const std::string &path = parsed.operands.front();
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t last_arrival = 0;
    try {
        tarvik_recording::Reader reader(path == "-" ? "/dev/stdin" : path);
        print_header(path, reader.header(), json);
        tarvik_recording::Message message;
        while (reader.next(message)) {
            ++records;
            bytes += message.bytes.size();
            last_arrival = message.arrival_ns;
            const std::size_t shown = std::min(hex, message.bytes.size());
            if (json) {
                std::printf("{\"record\":%llu,\"offset\":%llu,\"arrival\":%s,\"size\":%zu",
                            static_cast<unsigned long long>(records),
                            static_cast<unsigned long long>(message.offset),
                            seconds_text(message.arrival_ns).c_str(), message.bytes.size());
                if (hex > 0)
                    std::printf(",\"hex\":\"%s\"", hex_string(message.bytes.data(), shown).c_str());
                std::fputs("}\n", stdout);
            } else {
                std::printf("record %llu at byte %llu: +%s s, %zu bytes\n",
                            static_cast<unsigned long long>(records),
                            static_cast<unsigned long long>(message.offset),
                            seconds_text(message.arrival_ns).c_str(), message.bytes.size());
                std::fputs(hex_dump(message.bytes.data(), shown).c_str(), stdout);
            }
        }
    } catch (const std::exception &error) {
        std::fflush(stdout);
        print_error(error.what());
        return exit_failure;
    }
    if (!json)
        std::printf("%s, %s, the last at +%s s\n", plural(records, "record", "records").c_str(),
                    plural(bytes, "byte", "bytes").c_str(), seconds_text(last_arrival).c_str());
    return std::fflush(stdout) == 0 ? 0 : exit_failure;
}

} // namespace

const Command dump_command{"dump", "show what a recording holds", dump_help, run_dump};

} // namespace tarvik_cli
