// `tarvik channels` and `tarvik classes`: the service's capability answers,
// asked through a handle of their own, so that a failure comes with its
// reason and a --timeout can cut the question short.
#include "cli.hpp"
#include <tarvik_json/json.hpp>

#include <tarvik.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace tarvik_cli {
namespace {

constexpr const char *channels_help = R"help(Usage: tarvik channels [OPTION]...
Lists the channels that the service supports, in the service's order.

      --json          print {"service": NAME, "channels": [N, ...]}
      --timeout S     give up after S seconds without an answer (default: the
                      bus timeout, 25 s); exit status 3 then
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
                      question to the service (default: the bus timeout, 25 s);
                      exit status 3 then
      --transformed   ask the image-transformation service (com.ostrel.Quastel1)
  -h, --help          show this text
  -V, --version       show the versions of the tool and the library
)help";

using tarvik_options::Value;

// A client for the questions of one command.
tarvik::Client question_client(int32_t channel, bool transformed) {
    // A channel of -1 leaves the choice to the library; both commands pass it when no channel is
    // named.
    tarvik::Client client(channel);
    if (transformed)
        client.use_image_transformation(true);
    return client;
}

// Runs `call`, a question on `handle`, and cancels the handle once
// `timeout` seconds have passed: a cancel stays until it is cleared, so one
// that comes before the question begins ends it as well. Returns whether it
// was cut short.
template <typename Call>
bool timed_out(tarvik::Client &client, std::optional<double> timeout, Call call) {
    // With no limit of our own there is no need for a second thread; the call runs until it is
    // answered or fails by itself.
    if (!timeout) {
        call();
        return false;
    }
    std::mutex mutex;
    std::condition_variable answered;
    // Both flags are written under `mutex`. The one read of `cancelled` outside it comes after
    // join(), when the other thread has ended.
    bool done = false;
    bool cancelled = false;
    std::thread watch([&] {
        std::unique_lock lock(mutex);
        // Returns the value of `done`: true once the call has finished, false when the time ran
        // out first. The predicate also covers a call that finishes before this thread begins to
        // wait, and wake-ups without a cause.
        if (answered.wait_for(lock, std::chrono::duration<double>(*timeout), [&] { return done; }))
            return;
        // The lock is still held through the cancel, so either `done` is set first and nothing is
        // cancelled, or the cancel completes before the caller can go on.
        cancelled = true;
        client.cancel();
    });
    // The call must not let an exception out: it would destroy `watch` while it is still joinable,
    // which ends the program through std::terminate. Both callers therefore catch tarvik::Error
    // inside their lambda and carry it out in a variable.
    call();
    {
        // Setting the flag under the lock keeps it from changing between the watcher's test and
        // its sleep; otherwise the notification could be missed and join() would last until the
        // timeout.
        std::lock_guard lock(mutex);
        done = true;
    }
    answered.notify_all();
    // The watcher refers to the locals here and to the client, so it has to end before this
    // function returns.
    watch.join();
    // True says only that the cancel was sent. The call may have got its answer just before, so
    // callers look at their error first and at this second.
    return cancelled;
}

// The channel list, or the exit status after printing what failed.
struct ChannelList {
    std::vector<int32_t> channels;
    // An exit status; 0 means that `channels` holds the answer, which may be an empty list.
    int failure = 0;
};

// What failed, as a line and the exit status.
int failed(const std::string &what, const std::string &service, const tarvik::Error &error,
           bool late, std::optional<double> timeout) {
    // When the time ran out, the error only reflects our own cancel, so the timeout is named
    // instead of its reason. `timeout` is read only if `late` is true, which timed_out() returns
    // only when a timeout was set.
    print_error(late ? "no answer from " + service + " within " + seconds_given(*timeout) + " s"
                     : what + ": " + printable(error.reason()));
    return late ? exit_timeout : exit_failure;
}

ChannelList fetch_channels(tarvik::Client &client, std::optional<double> timeout) {
    const std::string service = client.service_name();
    ChannelList list;
    std::optional<tarvik::Error> error;
    const bool late = timed_out(client, timeout, [&] {
        try {
            list.channels = client.channels();
        } catch (const tarvik::Error &failure) {
            error = failure;
        }
    });
    // Being late is no failure by itself: a list that arrived just ahead of the cancel is still
    // returned.
    if (error)
        list.failure =
            failed("cannot get the channels of " + service, service, *error, late, timeout);
    return list;
}

// A class id and its name; nullptr for an id that the service leaves unnamed.
struct Entry {
    int32_t id;
    // Points into strings owned elsewhere, in run_classes() those of `named`, which must outlive
    // the table.
    const char *name;
};

// Where an answer goes: a table for people or one JSON object.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void channels(const std::string &service, const std::vector<int32_t> &listed) = 0;
    virtual void classes(const std::string &service, int32_t channel,
                         const std::vector<Entry> &table) = 0;
};

class TextSink : public Sink {
  public:
    void channels(const std::string &, const std::vector<int32_t> &listed) override {
        // Starts from the heading and grows for longer numbers, so that the column stays
        // right-aligned: channel 12 is printed after five spaces, under the end of "CHANNEL".
        std::size_t width = std::strlen("CHANNEL");
        for (const int32_t channel : listed)
            width = std::max(width, std::to_string(channel).size());
        std::printf("%*s\n", int(width), "CHANNEL");
        for (const int32_t channel : listed)
            std::printf("%*d\n", int(width), channel);
        if (listed.empty())
            std::printf("(none)\n");
    }
    void classes(const std::string &, int32_t, const std::vector<Entry> &table) override {
        // The ids run from 0, so the last one is the size less 1: 150 entries end at 149 and need
        // 3 columns. Two is the least, for the heading "ID". The cast to int comes before the
        // subtraction, so that an empty table gives -1 and not a huge unsigned number.
        const int width =
            int(std::max<std::size_t>(2, std::to_string(int(table.size()) - 1).size()));
        std::printf("%*s  NAME\n", width, "ID");
        for (const Entry &entry : table)
            std::printf("%*d  %s\n", width, entry.id,
                        entry.name ? printable(entry.name).c_str() : "(none)");
        if (table.empty())
            std::printf("(none)\n");
    }
};

class JsonSink : public Sink {
  public:
    void channels(const std::string &service, const std::vector<int32_t> &listed) override {
        tarvik_json::Writer out;
        out.object().key("service").string(service).key("channels").array();
        for (const int32_t channel : listed)
            out.number(channel);
        std::printf("%s\n", out.end_array().end_object().text().c_str());
    }
    void classes(const std::string &service, int32_t channel,
                 const std::vector<Entry> &table) override {
        tarvik_json::Writer out;
        // The object is left open here: class_table() adds the channel and the table to it, and
        // end_object() closes it afterwards.
        out.object().key("service").string(service);
        tarvik_json::class_table(out, channel, table).end_object();
        std::printf("%s\n", out.text().c_str());
    }
};

// The sinks are static so that the returned reference stays valid; they hold no data of their own,
// so sharing them carries nothing from one answer to the next.
Sink &sink_for(bool json) {
    static TextSink text;
    static JsonSink json_object;
    return json ? static_cast<Sink &>(json_object) : text;
}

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
    tarvik::Client client = question_client(-1, transformed);
    const ChannelList list = fetch_channels(client, timeout);
    // fetch_channels() has already printed the reason, so only the status is passed on.
    if (list.failure != 0)
        return list.failure;

    sink_for(json).channels(client.service_name(), list.channels);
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
    // A negative --channel counts as none given, and both reach the library as -1.
    const bool chosen_by_the_library = !channel || *channel < 0;
    tarvik::Client client = question_client(chosen_by_the_library ? -1 : *channel, transformed);
    const std::string service = client.service_name();
    // The library chooses the service's only channel from its list, asked
    // first as a question of its own, and says why when it cannot.
    if (chosen_by_the_library) {
        // Only the failure matters here; the list itself is not used. The timeout starts anew for
        // each question, so with --timeout 5 the two together may take about 10 seconds.
        const ChannelList list = fetch_channels(client, timeout);
        if (list.failure != 0)
            return list.failure;
    }
    // Declared outside the lambda because the table built below points into these names.
    std::vector<tarvik::Class> named;
    std::optional<tarvik::Error> error;
    const bool late = timed_out(client, timeout, [&] {
        try {
            named = client.classes();
            // The list that the library chose from, kept on the handle: its
            // one channel.
            if (chosen_by_the_library)
                channel = client.channels().front();
        } catch (const tarvik::Error &failure) {
            error = failure;
        }
    });
    // Where the library was to choose, `channel` may still be unset or negative at this point, so
    // that message goes without a number.
    if (error)
        return failed(chosen_by_the_library ? "cannot get the classifications from " + service
                                            : "cannot get the classifications of channel " +
                                                  std::to_string(*channel) + " from " + service,
                      service, *error, late, timeout);
    // Every id up to the largest named one; those without a name as such.
    std::vector<Entry> table;
    // Fills the gaps so that each entry stands at the index of its id: names for 1 and 3 give 0
    // unnamed, 1 named, 2 unnamed, 3 named. This counts on rising ids, since an entry is appended
    // at the end whatever its id. With no names the table stays empty.
    for (const tarvik::Class &entry : named) {
        while (table.size() < entry.id)
            table.push_back({int32_t(table.size()), nullptr});
        // `entry` has to stay a reference: c_str() of a copy would dangle after this round of the
        // loop.
        table.push_back({int32_t(entry.id), entry.name.c_str()});
    }
    // `channel` has a value by now, either from the option or set in the lambda after classes()
    // succeeded.
    sink_for(json).classes(service, *channel, table);
    return 0;
}

} // namespace

const Command channels_command{"channels", "list the service's channels", channels_help,
                               run_channels};
const Command classes_command{"classes", "show the classification table of a channel", classes_help,
                              run_classes};

} // namespace tarvik_cli
