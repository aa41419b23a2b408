// What the commands of `tarvik` share: options, numbers, result codes in
// words, the service a command addresses, and text that came from the service.
#pragma once

#include <tarvik.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik_cli {

inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Bad command line: the message is shown with a hint to --help, status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct OptionDefinition {
    std::string_view name; // without the leading "--"
    bool takes_value = false;
};

struct Option {
    std::string_view name;
    std::string_view value;
};

// The options of one command, in the order given: "--name", "--name value"
// or "--name=value"; "-h" is "--help". Throws UsageError for an unknown
// option, a missing or unexpected value, and any other argument.
std::vector<Option> parse_options(int argc, char **argv,
                                  std::initializer_list<OptionDefinition> definitions);

int32_t parse_int32(const Option &option);
// A whole number from `low` up.
uint64_t parse_count(const Option &option, uint64_t low, uint64_t high = UINT64_MAX);
// Seconds, a decimal number above 0.
double parse_seconds(const Option &option);

// "invalid channel (-5)": the meaning of a result of the library.
std::string describe_result(int result);

// Why a service that lists `count` channels, not one, leaves the channel to
// the user: "... lists 2 channels (1, 2); choose one with --channel".
std::string not_one_channel(const char *service, const int32_t *channels, int32_t count);

// Prints "tarvik: " and the text on stderr.
void print_error(const std::string &text);

// The service that a command addresses: the image-transformation service with
// --transformed or when RADAR_USE_QUASTEL says so (as the library decides for
// a new handle), the provider otherwise. Owns the endpoint's strings.
class Service {
  public:
    explicit Service(bool transformed);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    const endpoint *get() const { return &endpoint_; }
    const char *name() const { return endpoint_.destination; }

  private:
    void release();

    endpoint endpoint_{};
};

// The name of the service that a new handle addresses.
const char *service_name(bool transformed);

// A JSON string literal, quotes included. The bus delivers valid UTF-8, which
// passes unchanged.
std::string json_string(std::string_view text);
// Text from the service made safe for a terminal: control characters (C0,
// DEL and C1) and the backslash are escaped.
std::string printable(std::string_view text);

int run_channels(int argc, char **argv);
int run_classes(int argc, char **argv);
int run_stream(int argc, char **argv);

} // namespace tarvik_cli
