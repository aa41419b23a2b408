/*
 * Turns result codes, raw bytes and stream figures into the text that the commands print, and
 * answers the --help and --version that they share. The conversions return new strings and nothing
 * here keeps state between calls, so they can be used in any order. Only answered() and
 * print_error() write anything themselves, to standard output and standard error in turn.
 */
#include "cli.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarvik_cli {
namespace {

// Looks at the low four bits alone, so callers need not mask: for the byte 0xa7, `>> 4` gives 'a'
// and the byte itself gives '7'.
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
    return std::string(tarvik::meaning(result)) + " (" + std::to_string(result) + ")";
}

std::string last_error(tarvik_t *tarvik) {
    const std::string reason = tarvik::last_error(tarvik);
    return reason.empty() ? "no reason known" : printable(reason);
}

void print_error(const std::string &text) {
    std::fprintf(stderr, "tarvik: %s\n", text.c_str());
}

std::size_t columns_of(std::string_view text) {
    return std::size_t(std::count_if(text.begin(), text.end(), [](char byte) {
        // Continuation bytes of UTF-8 have the form 10xxxxxx; counting the others counts
        // characters. "é" is c3 a9, and only c3 counts.
        return (static_cast<unsigned char>(byte) & 0xc0) != 0x80;
    }));
}

std::string fitted(std::string_view text, std::size_t width) {
    if (columns_of(text) <= width)
        return std::string(text);
    // Not even the ellipsis fits here, and `used` could never equal 0 in the loop below.
    if (width == 0)
        return {};
    std::string cut;
    std::size_t used = 0;
    for (const char byte : text) {
        const bool starts_character = (static_cast<unsigned char>(byte) & 0xc0) != 0x80;
        // Stops at the start of character number `width`, which keeps whole characters and leaves
        // one column for the ellipsis: "channel" in 4 columns becomes "cha…".
        if (starts_character && ++used == width)
            break;
        cut += byte;
    }
    return cut + "\u2026";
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

std::string seconds_given(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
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
        // Large enough for a row: with a 16-digit offset it takes 20 characters, the bytes 48 and
        // the gap 1, so 69 and the terminator.
        char line[96];
        int used = std::snprintf(line, sizeof line, "  %08zx  ", row);
        std::string text;
        for (std::size_t i = 0; i < 16; ++i) {
            // Overwrites the terminator; the snprintf() that follows in the same round writes a
            // new one.
            if (i == 8)
                line[used++] = ' ';
            if (row + i < size) {
                const uint8_t byte = bytes[row + i];
                used += std::snprintf(line + used, sizeof line - std::size_t(used), "%02x ", byte);
                text += byte >= 0x20 && byte < 0x7f ? char(byte) : '.';
            } else {
                // Pads a short last row, so that its text column lines up with the rows above.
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
