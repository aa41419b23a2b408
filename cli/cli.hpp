// What the commands of `tarvik` share: result codes in words, the service a
// command addresses, text that came from the service made safe, and the
// figures of a stream in words.
#pragma once

#include <tarvik_options/options.hpp>
#include <tarvik_text/printable.hpp>

#include <tarvik.h>
#include <tarvik.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvik_cli {

using tarvik_options::exit_failure;
using tarvik_options::exit_stream_ended;
using tarvik_options::exit_timeout;
using tarvik_options::exit_usage;

using tarvik_options::UsageError;

// A command of `tarvik`: run() gets the command's own arguments, argv[0]
// being the command's name, and may throw UsageError.
struct Command {
    std::string_view name;
    const char *summary; // one line for the overview
    const char *help;    // what `tarvik help NAME` and `tarvik NAME --help` print
    int (*run)(int argc, char **argv);
};

extern const Command channels_command;
extern const Command classes_command;
extern const Command stream_command;
extern const Command top_command;
extern const Command dump_command;

// Prints the help or the versions when `given` asks for them. Options are
// taken in order, so that a bad value before --help is still refused.
bool answered(const tarvik_options::Given &given, const Command &command);

// "invalid channel (-5)": tarvik::meaning() of a result, with the code.
std::string describe_result(int result);

// tarvik::last_error() made printable, or "no reason known" when there is
// none.
std::string last_error(tarvik_t *tarvik);

// Prints "tarvik: " and the text on stderr.
void print_error(const std::string &text);

// Text from the service made safe for a terminal.
using tarvik_text::printable;

// Terminal columns that `text` takes: one per character of UTF-8.
std::size_t columns_of(std::string_view text);
// `text` in at most `width` columns, its end replaced by an ellipsis when it
// is cut.
std::string fitted(std::string_view text, std::size_t width);

// "12 B/s", "1.5 kB/s", "48.3 MB/s", "1.20 GB/s": decimal units as they fit.
std::string format_rate(double bytes_per_second);
// "0.3", "2": seconds as the user gave them.
std::string seconds_given(double seconds);
// Lower-case hex digits of `size` bytes, without separators.
std::string hex_string(const uint8_t *bytes, std::size_t size);
// A hex dump of `size` bytes, 16 a line: offset, bytes, and the printable ones.
std::string hex_dump(const uint8_t *bytes, std::size_t size);
// The numbers in decimal with `separator` between them: "1,2" or "1, 2".
std::string joined(std::span<const int32_t> numbers, std::string_view separator);
// "1 message", "2 messages".
std::string plural(uint64_t count, const char *one, const char *many);

} // namespace tarvik_cli
