#include "cli.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tarvik_cli {
namespace {

bool uses_transformation_service(bool transformed) {
    // The rule of tarvik_create(): set, and not "0" (the empty string counts).
    const char *variable = std::getenv("RADAR_USE_QUASTEL");
    return transformed || (variable && std::strcmp(variable, "0") != 0);
}

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

UsageError invalid_value(const Option &option, std::string_view expected) {
    return UsageError("invalid --" + std::string(option.name) + " " + quoted(option.value) + ": " +
                      std::string(expected));
}

template <typename Number>
bool parse_whole(std::string_view text, Number &value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

char hex_digit(unsigned value) {
    return "0123456789abcdef"[value & 0xf];
}

} // namespace

std::vector<Option> parse_options(int argc, char **argv,
                                  std::initializer_list<OptionDefinition> definitions) {
    std::vector<Option> options;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "-h")
            argument = "--help";
        if (!argument.starts_with("--") || argument.size() == 2)
            throw UsageError("unexpected argument " + quoted(argument));
        std::string_view name = argument.substr(2);
        std::string_view value;
        const std::size_t equals = name.find('=');
        const bool inline_value = equals != std::string_view::npos;
        if (inline_value) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const OptionDefinition *definition = nullptr;
        for (const OptionDefinition &candidate : definitions)
            if (candidate.name == name)
                definition = &candidate;
        if (!definition)
            throw UsageError("unknown option " + quoted("--" + std::string(name)));
        if (definition->takes_value && !inline_value) {
            if (i + 1 == argc)
                throw UsageError("option --" + std::string(name) + " needs a value");
            value = argv[++i];
        } else if (!definition->takes_value && inline_value) {
            throw UsageError("option --" + std::string(name) + " takes no value");
        }
        options.push_back({definition->name, value});
    }
    return options;
}

int32_t parse_int32(const Option &option) {
    int32_t value = 0;
    if (!parse_whole(option.value, value))
        throw invalid_value(option, "a whole number from -2147483648 to 2147483647 is needed");
    return value;
}

uint64_t parse_count(const Option &option, uint64_t low, uint64_t high) {
    uint64_t value = 0;
    if (!parse_whole(option.value, value) || value < low || value > high)
        throw invalid_value(option,
                            "a whole number from " + std::to_string(low) +
                                (high == UINT64_MAX ? " up" : " to " + std::to_string(high)) +
                                " is needed");
    return value;
}

double parse_seconds(const Option &option) {
    double value = 0;
    // Up to a year: a larger deadline would overflow the clock's arithmetic.
    if (!parse_whole(option.value, value) || !std::isfinite(value) || value <= 0 ||
        value > 366.0 * 24 * 3600)
        throw invalid_value(option, "seconds above 0, e.g. 2.5, are needed");
    return value;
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
    std::string list;
    for (int32_t i = 0; i < count; ++i)
        list += (i > 0 ? ", " : "") + std::to_string(channels[i]);
    return std::string(service) + " lists " + std::to_string(count) + " channels" +
           (count > 0 ? " (" + list + ")" : "") + "; choose one with --channel";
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

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex_digit(byte >> 4);
                out += hex_digit(byte);
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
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

} // namespace tarvik_cli
