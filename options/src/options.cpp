/*
 * Parses a command line into options and operands and converts option values, wording each bad
 * input as a UsageError. parse() builds getopt_long's tables from the caller's options plus help
 * and version; when getopt_long refuses something, refusal() works out the reason from the raw
 * argument. The caller passes each Given to a converter such as to_count() and a caught UsageError
 * to report(), whose result is the exit status. The names in Parsed are views of the option
 * table's strings, which must outlive it.
 */
#include <tarvik_options/options.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <getopt.h>

namespace tarvik_options {
namespace {

constexpr Option help{"help", 'h'};
constexpr Option version{"version", 'V'};

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// from_chars skips no blanks and takes no leading plus. It stops at the first character that does
// not fit, so "5x" yields 5 and only the comparison of `end` refuses it. For a double it also
// accepts "inf" and "nan".
template <typename Number>
bool parse_whole(std::string_view text, Number &value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

UsageError invalid_value(const Given &given, std::string_view expected) {
    return UsageError("invalid " + given.spelling + " " + quoted(given.value) + ": " +
                      std::string(expected));
}

// The long options that `written` (after "--", before any '=') abbreviates.
std::vector<const Option *> matches(std::string_view written,
                                    const std::vector<const Option *> &all) {
    std::vector<const Option *> found;
    for (const Option *option : all) {
        // An exact name wins at once, even where it also begins a longer one; otherwise it would
        // be reported as ambiguous.
        if (option->name == written)
            return {option};
        if (option->name.starts_with(written))
            found.push_back(option);
    }
    return found;
}

// Words what getopt_long refused: a long option as written in `argument`, or
// the short option `short_option`.
UsageError refusal(std::string_view argument, int short_option,
                   const std::vector<const Option *> &all) {
    // optopt holds the character of a refused short option, while parse() numbers long ones from
    // 256, so the range tells them apart. A short option found in the table can only have been
    // refused for its missing value.
    if (short_option > 0 && short_option < 256) {
        const std::string spelling = "-" + std::string(1, char(short_option));
        for (const Option *option : all)
            if (option->short_name == short_option)
                return UsageError("option " + spelling + " needs a value");
        return UsageError("unknown option " + quoted(spelling));
    }
    std::string_view written = argument.starts_with("--") ? argument.substr(2) : argument;
    const bool with_value = written.find('=') != std::string_view::npos;
    written = written.substr(0, written.find('='));
    const std::vector<const Option *> found = matches(written, all);
    if (found.empty())
        return UsageError("unknown option " + quoted("--" + std::string(written)));
    if (found.size() > 1) {
        std::string names;
        for (const Option *option : found)
            names += (names.empty() ? "" : ", ") + ("--" + std::string(option->name));
        return UsageError("ambiguous option " + quoted("--" + std::string(written)) + ": " + names);
    }
    const std::string name = "--" + std::string(found.front()->name);
    // A single match that was still refused leaves two cases: a value where none is taken, or none
    // where one is needed.
    if (with_value && found.front()->value == Value::none)
        return UsageError("option " + name + " takes no value");
    return UsageError("option " + name + " needs a value");
}

} // namespace

Parsed parse(int argc, char **argv, std::span<const Option> options) {
    // The position in `all` identifies an option throughout: it indexes `counts` and, plus 256, is
    // what getopt_long returns for the long form. The pointers reach into the caller's span, which
    // has to last for this call.
    std::vector<const Option *> all{&help, &version};
    for (const Option &option : options)
        all.push_back(&option);
    // ':' first: a missing value is reported as such, not as an unknown option.
    std::string short_options = ":";
    std::vector<option> long_options;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Option &option = *all[i];
        if (option.short_name != 0) {
            short_options += option.short_name;
            if (option.value == Value::required)
                short_options += ':';
        }
        // getopt_long reads the name up to a zero byte, which a string_view does not promise;
        // hence the literal that Option asks for. Values from 256 up cannot collide with a
        // character: the caller's first option, at position 2, returns 258.
        long_options.push_back({option.name.data(),
                                option.value == Value::required ? required_argument : no_argument,
                                nullptr, int(256 + i)});
    }
    long_options.push_back({nullptr, 0, nullptr, 0});

    Parsed parsed;
    std::vector<int> counts(all.size(), 0);
    // Keeps getopt_long from printing messages of its own beside those of refusal().
    opterr = 0;
    optind = 0; // a fresh scan, also when a program parses twice
    for (;;) {
        // getopt_long keeps its place in globals: a program parses its
        // options on its main thread before it starts any other.
        const int result = getopt_long( // NOLINT(concurrency-mt-unsafe)
            argc, argv, short_options.c_str(), long_options.data(), nullptr);
        if (result == -1)
            break;
        // getopt_long has stepped past a refused long option, whose
        // optopt is 0 (unknown) or its value (beyond 255).
        if (result == '?' || result == ':')
            throw refusal(optind > 0 && optind <= argc ? argv[optind - 1] : "", optopt, all);
        std::size_t index = 0;
        if (result >= 256) {
            index = std::size_t(result - 256);
        } else {
            // Needs no bound: getopt_long returns only characters that were put into short_options
            // from this same list.
            while (all[index]->short_name != result)
                ++index;
        }
        const Option &option = *all[index];
        // An abbreviated long option is spelt out here, so "--cou 5" is recorded as "--count".
        const std::string spelling =
            result >= 256 ? "--" + std::string(option.name) : "-" + std::string(1, char(result));
        // Both forms share one count, so "-n 1 --count 2" is refused too.
        if (++counts[index] > 1 && !option.repeatable)
            throw UsageError("option " + spelling + " given twice");
        parsed.options.push_back({option.name, optarg ? optarg : "", spelling});
    }
    // By default GNU's getopt_long has by now moved the operands behind the options in argv,
    // keeping their order.
    for (int i = optind; i < argc; ++i)
        parsed.operands.emplace_back(argv[i]);
    return parsed;
}

int32_t to_int32(const Given &given, int32_t low) {
    int32_t value = 0;
    if (!parse_whole(given.value, value) || value < low)
        throw invalid_value(given, "a whole number from " + std::to_string(low) +
                                       " to 2147483647 is needed");
    return value;
}

uint64_t to_count(const Given &given, uint64_t low, uint64_t high) {
    uint64_t value = 0;
    if (!parse_whole(given.value, value) || value < low || value > high)
        throw invalid_value(
            given, "a whole number from " + std::to_string(low) +
                       (high == UINT64_MAX ? " up" : " to " + std::to_string(high)) + " is needed");
    return value;
}

// isfinite() is what stops "nan", which compares false with both bounds. The limit is 366 days,
// 31,622,400 s.
double to_seconds(const Given &given) {
    double value = 0;
    // Up to a year: a larger deadline would overflow the clock's arithmetic.
    if (!parse_whole(given.value, value) || !std::isfinite(value) || value <= 0 ||
        value > 366.0 * 24 * 3600)
        throw invalid_value(given, "seconds above 0, e.g. 2.5, are needed");
    return value;
}

double to_number(const Given &given, double above) {
    double value = 0;
    if (!parse_whole(given.value, value) || !std::isfinite(value) || value <= above)
        throw invalid_value(given,
                            "a number above " + std::to_string(int64_t(above)) + " is needed");
    return value;
}

void expect_operands(const Parsed &parsed, std::size_t low, std::size_t high,
                     std::string_view what) {
    // operands[high] is the first one in excess: with `high` 1 and three operands given, the
    // second is named.
    if (parsed.operands.size() > high)
        throw UsageError("unexpected argument " + quoted(parsed.operands[high]));
    if (parsed.operands.size() < low)
        throw UsageError(std::string(what) + " is needed");
}

int report(const UsageError &error, std::string_view program) {
    const std::string name(program);
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name.c_str(), error.what(), name.c_str());
    return exit_usage;
}

void print_version(std::string_view program, std::string_view version,
                   const char *library_version) {
    std::printf("%.*s %.*s\n", int(program.size()), program.data(), int(version.size()),
                version.data());
    if (library_version)
        std::printf("libtarvik %s\n", library_version);
}

} // namespace tarvik_options
