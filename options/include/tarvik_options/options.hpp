// The command-line conventions that every tarvik program follows, on
// getopt_long:
//
//  - long options `--name`, `--name VALUE`, `--name=VALUE`, and a unique
//    prefix of a long name; short ones `-c VALUE`, `-cVALUE`, `-ab`;
//  - `-h`/`--help` and `-V`/`--version` are known to every program;
//  - `--` ends the options; `-` is an operand (standard output or input);
//  - operands and options may come in any order;
//  - an unknown, ambiguous or incomplete option, a value given to an option
//    that takes none, and an option given twice that is not repeatable are
//    usage errors: status 2, with a line that names the option.
//
// Usage:
//
//   static constexpr tarvik_options::Option options[] = {
//       {"count", 'n', tarvik_options::Value::required}, {"json"}};
//   try {
//       const tarvik_options::Parsed parsed = tarvik_options::parse(argc, argv, options);
//       for (const tarvik_options::Given &given : parsed.options)
//           if (given.name == "help") ...
//           else if (given.name == "count") count = tarvik_options::to_count(given, 1);
//   } catch (const tarvik_options::UsageError &error) {
//       return tarvik_options::report(error, "tarvik stream");
//   }
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_options {

// The exit statuses that every tarvik program gives the same meaning, so
// that a script tells a finished run from a broken one by the status alone.
// 0 is a run that did what was asked. tarvik-bridge's 4 and 6 are its own,
// as its manual page lists them; 3 and 5 are taken for no other meaning.
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
// A --timeout or an --idle-timeout passed.
inline constexpr int exit_timeout = 3;
// The stream ended or was lost before what was asked: a provider that
// stopped or crashed, a replay at the end of its file.
inline constexpr int exit_stream_ended = 5;

enum class Value { none, required };

struct Option {
    std::string_view name; // the long name, without "--"; a string literal
    char short_name = 0;   // 0: a long form only
    Value value = Value::none;
    bool repeatable = false;
};

struct Given {
    std::string_view name; // the long name of its Option ("help", "version" included)
    std::string value;     // empty for an option without a value
    std::string spelling;  // as it was written: "-n" or "--count"
};

struct Parsed {
    std::vector<Given> options;        // in the order given
    std::vector<std::string> operands; // in the order given
};

// A bad command line; what() is the line to show, without the program name.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses argv[1] to argv[argc - 1] against `options` and the two options
// that every program has (help 'h', version 'V'). Not reentrant: getopt_long
// keeps global state. Throws UsageError.
Parsed parse(int argc, char **argv, std::span<const Option> options);

// Value checks, each throwing UsageError that names the option as spelt:
// "invalid -n 'x': a whole number from 1 up is needed".
int32_t to_int32(const Given &given, int32_t low = INT32_MIN);
uint64_t to_count(const Given &given, uint64_t low, uint64_t high = UINT64_MAX);
// A decimal number of seconds above 0 and up to a year.
double to_seconds(const Given &given);
// A finite decimal number above `above`.
double to_number(const Given &given, double above);
// UsageError unless `operands` holds from `low` to `high` of them.
void expect_operands(const Parsed &parsed, std::size_t low, std::size_t high,
                     std::string_view what);

// Prints "PROGRAM: LINE" and "Try 'PROGRAM --help'." to stderr; returns
// exit_usage.
int report(const UsageError &error, std::string_view program);

// Prints "PROGRAM VERSION" and, when given, "libtarvik LIBRARY_VERSION" to
// stdout.
void print_version(std::string_view program, std::string_view version,
                   const char *library_version = nullptr);

} // namespace tarvik_options
