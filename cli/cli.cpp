#include "cli.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace tarvik_cli {
namespace {

bool uses_transformation_service(bool transformed) {
    // The rule of tarvik_create(): set, and not "0" (the empty string counts).
    const char *variable = std::getenv("RADAR_USE_QUASTEL");
    return transformed || (variable && std::strcmp(variable, "0") != 0);
}

char hex_digit(unsigned value) {
    return "0123456789abcdef"[value & 0xf];
}

} // namespace

bool answered(const tarvik_options::Given &given, const Command &command) {
    if (given.name == "help") {
        std::fputs(command.help, stdout);
        return true;
    }
    if (given.name == "version") {
        tarvik_options::print_version("tarvik", TARVIK_TOOLS_VERSION, tarvik_version());
        return true;
    }
    return false;
}

std::string describe_result(int result) {
    const char *meaning = nullptr;
    switch (result) {
    case TARVIK_OK:
        meaning = "success";
        break;
    case TARVIK_ERROR:
        meaning = "general failure";
        break;
    case TARVIK_INVALID_SESSION:
        meaning = "invalid session";
        break;
    case TARVIK_UNAVAILABLE:
        meaning = "service not available for now";
        break;
    case TARVIK_INVALID_DATA_FORMAT:
        meaning = "invalid data format";
        break;
    case TARVIK_INVALID_CHANNEL:
        meaning = "invalid channel";
        break;
    case TARVIK_UNAUTHORIZED:
        meaning = "not authorized";
        break;
    case TARVIK_INVALID_CONFIGURATION:
        meaning = "invalid configuration";
        break;
    default:
        meaning = "unexpected result";
        break;
    }
    return std::string(meaning) + " (" + std::to_string(result) + ")";
}

std::string not_one_channel(const char *service, const int32_t *channels, int32_t count) {
    return std::string(service) + " lists " + std::to_string(count) + " channels" +
           (count > 0 ? " (" + joined({channels, std::size_t(count)}, ", ") + ")" : "") +
           "; choose one with --channel";
}

void print_error(const std::string &text) {
    std::fprintf(stderr, "tarvik: %s\n", text.c_str());
}

Service::Service(bool transformed)
    : endpoint_(uses_transformation_service(transformed) ? quastel_endpoint()
                                                         : plenvora_endpoint()) {
    if (!endpoint_.destination || !endpoint_.object_path || !endpoint_.interface) {
        release();
        throw std::bad_alloc();
    }
}

Service::~Service() {
    release();
}

void Service::release() {
    std::free(endpoint_.destination);
    std::free(endpoint_.object_path);
    std::free(endpoint_.interface);
    endpoint_ = {};
}

const char *service_name(bool transformed) {
    return uses_transformation_service(transformed) ? "com.ostrel.Quastel1"
                                                    : "com.ostrel.Plenvora1";
}

std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F, the C1 controls, are 0xc2 0x80 to 0xc2 0x9f in UTF-8.
        const bool c1 = byte == 0xc2 && i + 1 < text.size() &&
                        (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex_digit(byte >> 4);
            out += hex_digit(byte);
        } else if (c1) {
            const auto control = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex_digit(control >> 4);
            out += hex_digit(control);
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string format_rate(double bytes_per_second) {
    char text[32];
    if (bytes_per_second < 1e3)
        std::snprintf(text, sizeof text, "%.0f B/s", bytes_per_second);
    else if (bytes_per_second < 1e6)
        std::snprintf(text, sizeof text, "%.1f kB/s", bytes_per_second / 1e3);
    else if (bytes_per_second < 1e9)
        std::snprintf(text, sizeof text, "%.1f MB/s", bytes_per_second / 1e6);
    else
        std::snprintf(text, sizeof text, "%.2f GB/s", bytes_per_second / 1e9);
    return text;
}

std::string iso_time(uint64_t realtime_ns) {
    const auto seconds = time_t(realtime_ns / 1'000'000'000u);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[48];
    const std::size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + used, sizeof text - used, ".%09uZ",
                  unsigned(realtime_ns % 1'000'000'000u));
    return text;
}

std::string hex_string(const uint8_t *bytes, std::size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += hex_digit(bytes[i] >> 4);
        text += hex_digit(bytes[i]);
    }
    return text;
}

std::string hex_dump(const uint8_t *bytes, std::size_t size) {
    std::string out;
    for (std::size_t row = 0; row < size; row += 16) {
        char line[96];
        int used = std::snprintf(line, sizeof line, "  %08zx  ", row);
        std::string text;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8)
                line[used++] = ' ';
            if (row + i < size) {
                const uint8_t byte = bytes[row + i];
                used += std::snprintf(line + used, sizeof line - std::size_t(used), "%02x ", byte);
                text += byte >= 0x20 && byte < 0x7f ? char(byte) : '.';
            } else {
                used += std::snprintf(line + used, sizeof line - std::size_t(used), "   ");
            }
        }
        out += line;
        out += " |" + text + "|\n";
    }
    return out;
}

std::string joined(std::span<const int32_t> numbers, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0)
            text += separator;
        text += std::to_string(numbers[i]);
    }
    return text;
}

std::string plural(uint64_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace tarvik_cli
