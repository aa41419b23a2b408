// `tarvik channels` and `tarvik classes`: the service's capability answers.
// They call the endpoint functions rather than the handle's cached getters,
// which fold every failure into one result and would hide its meaning.
#include "cli.hpp"
#include "json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace tarvik_cli {
namespace {

constexpr const char *channels_help = R"help(Usage: tarvik channels [OPTION]...
Lists the channels that the service supports, in the service's order.

      --json          print {"service": NAME, "channels": [N, ...]}
      --timeout S     give up after S seconds without an answer (default: the
                      bus timeout, 25 s)
      --transformed   ask the image-transformation service (com.ostrel.Quastel1)
  -h, --help          show this text
  -V, --version       show the versions of the tool and the library
)help";

constexpr const char *classes_help = R"help(Usage: tarvik classes [OPTION]...
Shows the classification table of a channel: each class id up to the
largest one the service names, with its name; an id without a name is shown
as "(none)" (null in JSON). A table that names no id above 0 is empty.

  -c, --channel N     the channel (default: the service's only channel)
      --json          print {"service": NAME, "channel": N,
                             "classes": [{"id": N, "name": TEXT or null}, ...]}
      --timeout S     give up after S seconds without an answer, for each
                      question to the service (default: the bus timeout, 25 s)
      --transformed   ask the image-transformation service (com.ostrel.Quastel1)
  -h, --help          show this text
  -V, --version       show the versions of the tool and the library
)help";

using tarvik_options::Value;

// Runs one bus call on a thread of its own and waits for it at most
// `timeout` seconds: the library's calls block until the bus timeout and
// cannot be cut short. When the time passes the process ends at once, with
// the call still waiting; it owns nothing that outlives the process.
template <typename Call>
int within(std::optional<double> timeout, const std::string &service, Call call) {
    if (!timeout)
        return call();
    std::packaged_task<int()> task(std::move(call));
    std::future<int> result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(std::chrono::duration<double>(*timeout)) != std::future_status::ready) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", *timeout);
        print_error("no answer from " + service + " within " + seconds + " s");
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exit_failure);
    }
    worker.join();
    return result.get();
}

struct FreeDeleter {
    void operator()(void *memory) const { std::free(memory); }
};

struct ChannelList {
    std::unique_ptr<int32_t[], FreeDeleter> channels;
    int32_t count = 0;
};

// The channel list, or nothing after printing what failed.
std::optional<ChannelList> fetch_channels(const Service &service, std::optional<double> timeout) {
    int32_t *channels = nullptr;
    ChannelList list;
    const int result = within(timeout, service.name(), [&] {
        return get_supported_channels(service.get(), &channels, &list.count);
    });
    if (result != TARVIK_OK) {
        print_error("cannot get the channels of " + std::string(service.name()) + ": " +
                    describe_result(result));
        return std::nullopt;
    }
    list.channels.reset(channels);
    return list;
}

// The classification table; each entry and the table are released with free().
class ClassTable {
  public:
    ClassTable() = default;
    ~ClassTable() {
        for (int32_t i = 0; i < count_; ++i)
            std::free(names_[i]);
        std::free(names_);
    }
    ClassTable(const ClassTable &) = delete;
    ClassTable &operator=(const ClassTable &) = delete;

    int fetch(const Service &service, int32_t channel, std::optional<double> timeout) {
        return within(timeout, service.name(), [&] {
            return get_object_classifications(service.get(), &names_, &count_, channel);
        });
    }
    int32_t count() const { return count_; }
    const char *name(int32_t id) const { return names_[id]; }

  private:
    char **names_ = nullptr;
    int32_t count_ = 0;
};

int run_channels(int argc, char **argv) {
    static constexpr tarvik_options::Option options[] = {
        {"json"}, {"timeout", 0, Value::required}, {"transformed"}};
    const tarvik_options::Parsed parsed = tarvik_options::parse(argc, argv, options);
    bool json = false;
    bool transformed = false;
    std::optional<double> timeout;
    for (const tarvik_options::Given &given : parsed.options) {
        if (answered(given, channels_command))
            return 0;
        json |= given.name == "json";
        transformed |= given.name == "transformed";
        if (given.name == "timeout")
            timeout = tarvik_options::to_seconds(given);
    }
    tarvik_options::expect_operands(parsed, 0, 0, "");
    const Service service(transformed);
    const std::optional<ChannelList> list = fetch_channels(service, timeout);
    if (!list)
        return exit_failure;

    if (json) {
        std::printf("{\"service\":%s,\"channels\":[%s]}\n",
                    tarvik_json::quoted(service.name()).c_str(),
                    joined({list->channels.get(), std::size_t(list->count)}, ",").c_str());
        return 0;
    }
    std::size_t width = std::strlen("CHANNEL");
    for (int32_t i = 0; i < list->count; ++i)
        width = std::max(width, std::to_string(list->channels[i]).size());
    std::printf("%*s\n", int(width), "CHANNEL");
    for (int32_t i = 0; i < list->count; ++i)
        std::printf("%*d\n", int(width), list->channels[i]);
    if (list->count == 0)
        std::printf("(none)\n");
    return 0;
}

int run_classes(int argc, char **argv) {
    static constexpr tarvik_options::Option options[] = {{"channel", 'c', Value::required},
                                                         {"json"},
                                                         {"timeout", 0, Value::required},
                                                         {"transformed"}};
    const tarvik_options::Parsed parsed = tarvik_options::parse(argc, argv, options);
    bool json = false;
    bool transformed = false;
    std::optional<int32_t> channel;
    std::optional<double> timeout;
    for (const tarvik_options::Given &given : parsed.options) {
        if (answered(given, classes_command))
            return 0;
        if (given.name == "channel")
            channel = tarvik_options::to_int32(given);
        else if (given.name == "timeout")
            timeout = tarvik_options::to_seconds(given);
        json |= given.name == "json";
        transformed |= given.name == "transformed";
    }
    tarvik_options::expect_operands(parsed, 0, 0, "");
    const Service service(transformed);
    if (!channel || *channel < 0) {
        const std::optional<ChannelList> list = fetch_channels(service, timeout);
        if (!list)
            return exit_failure;
        if (list->count != 1) {
            print_error(not_one_channel(service.name(), list->channels.get(), list->count));
            return exit_failure;
        }
        channel = list->channels[0];
    }

    ClassTable table;
    const int result = table.fetch(service, *channel, timeout);
    if (result < 0) {
        print_error("cannot get the classifications of channel " + std::to_string(*channel) +
                    " from " + service.name() + ": " + describe_result(result));
        return exit_failure;
    }

    if (json) {
        std::string classes;
        for (int32_t id = 0; id < table.count(); ++id) {
            const char *name = table.name(id);
            if (id > 0)
                classes += ',';
            classes += "{\"id\":" + std::to_string(id) +
                       ",\"name\":" + (name ? tarvik_json::quoted(name) : "null") + "}";
        }
        std::printf("{\"service\":%s,\"channel\":%d,\"classes\":[%s]}\n",
                    tarvik_json::quoted(service.name()).c_str(), *channel, classes.c_str());
        return 0;
    }
    const int width = int(std::max<std::size_t>(2, std::to_string(table.count() - 1).size()));
    std::printf("%*s  NAME\n", width, "ID");
    for (int32_t id = 0; id < table.count(); ++id) {
        const char *name = table.name(id);
        std::printf("%*d  %s\n", width, id, name ? printable(name).c_str() : "(none)");
    }
    if (table.count() == 0)
        std::printf("(none)\n");
    return 0;
}

} // namespace

const Command channels_command{"channels", "list the service's channels", channels_help,
                               run_channels};
const Command classes_command{"classes", "show the classification table of a channel", classes_help,
                              run_classes};

} // namespace tarvik_cli
