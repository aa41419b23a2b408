// The brokers' yardstick: many devices' plain publishers in one process, not
// the bridge, each with a window of messages waiting for the broker's
// acknowledgement (MQTT QoS 1 PUBACK, or the JetStream PubAck of a stream
// with R replicas), publishing as fast as the window opens or at a fixed
// rate, and one subscriber counting what the broker delivers. After a
// warm-up it measures, over the given seconds, the messages acknowledged
// and delivered per second, and the CPU time of the broker processes (from
// /proc) and of this process, and prints them as one JSON object.
//
//   tarvik_bench_load --mode mqtt|nats --url URL... --devices N --size BYTES
//                     [--seconds S] [--warmup S] [--window W] [--rate HZ]
//                     [--replicas R] [--mqtt-version 5|3.1.1] [--pid PID]...
//                     [--subscriber 0|1] [--storage file|memory] [--headers 0|1]
//                     [--duplicates SECONDS]
//
// --headers 1 sends each message as the bridge does: with its data format,
// sequence and arrival time in headers and a Nats-Msg-Id that the stream
// remembers for --duplicates seconds (0: the server's default, two minutes).
#include "tarvik_mqtt/connection.hpp"
#include "tarvik_nats/settings.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Filled once by parse and only read after that, so the publisher threads share it without a lock.
// In mqtt mode replicas, storage, headers and duplicates change nothing that is sent.
struct Options {
    std::string mode;
    std::vector<std::string> urls;
    int devices = 10;
    std::size_t size = 16384;
    double seconds = 10;
    double warmup = 3;
    int window = 8;
    double rate = 0; // per device; 0: as fast as the window opens
    int replicas = 3;
    std::string mqtt_version = "3.1.1";
    std::vector<int> pids;
    bool subscriber = true;
    std::string storage = "file";
    bool headers = false;
    double duplicates = 0;
};

// Ends the process with status 2, which sets a wrong command line apart from the status 1 that
// main returns for a failed run.
[[noreturn]] void usage(const std::string &why) {
    std::fprintf(stderr, "tarvik_bench_load: %s\n", why.c_str());
    std::exit(2); // NOLINT(concurrency-mt-unsafe): before any thread starts
}

// Reads the arguments as pairs of name and value, so even the switches need one ("--headers 1"),
// and any value but "1" turns a switch off. A repeated --url or --pid adds to its list; for the
// other options the last one wins.
Options parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            usage(name + " needs a value");
        const std::string value = argv[i + 1];
        if (name == "--mode")
            options.mode = value;
        else if (name == "--url")
            options.urls.push_back(value);
        else if (name == "--devices")
            options.devices = std::stoi(value);
        else if (name == "--size")
            options.size = std::stoul(value);
        else if (name == "--seconds")
            options.seconds = std::stod(value);
        else if (name == "--warmup")
            options.warmup = std::stod(value);
        else if (name == "--window")
            options.window = std::stoi(value);
        else if (name == "--rate")
            options.rate = std::stod(value);
        else if (name == "--replicas")
            options.replicas = std::stoi(value);
        else if (name == "--mqtt-version")
            options.mqtt_version = value;
        else if (name == "--subscriber")
            options.subscriber = value == "1";
        else if (name == "--storage")
            options.storage = value;
        else if (name == "--headers")
            options.headers = value == "1";
        else if (name == "--duplicates")
            options.duplicates = std::stod(value);
        else if (name == "--pid")
            options.pids.push_back(std::stoi(value));
        else
            usage("unknown option " + name);
    }
    if ((options.mode != "mqtt" && options.mode != "nats") || options.urls.empty() ||
        options.devices < 1 || options.window < 1 || options.size < 16)
        usage("--mode mqtt|nats, --url, --devices, --size and --window are needed");
    // make_stream takes whatever is not "memory" as file storage, so a misspelt value has to be
    // stopped here.
    if (options.storage != "file" && options.storage != "memory")
        usage("--storage is file or memory");
    return options;
}

// User plus system time of the whole process, all threads together: the client libraries' threads
// count as well as the publishers. It grows from the start of the process, so main takes the
// difference of two readings.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a live process, from /proc/PID/stat.
double process_cpu_seconds(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // The second field is the process name in parentheses, and it may itself hold spaces and
    // parentheses. Splitting starts after the last ')', as in "42 (my (x) srv) S 1 ...", where a
    // plain split at spaces would shift every later field. A file that cannot be read gives an
    // empty text and so 0.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    // Steps over the ")" and the space after it, so that fields[0] is the state, the third field
    // of the line.
    std::size_t at = close + 2;
    while (at < text.size()) {
        const std::size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        if (space == std::string::npos)
            break;
        at = space + 1;
    }
    // With fields[0] as field 3, utime (field 14) is fields[11] and stime (field 15) is
    // fields[12], so 13 entries are the least that will do.
    if (fields.size() < 13)
        return 0;
    // Both are in clock ticks: at 100 ticks a second, 250 + 50 ticks are 3.0 seconds.
    return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

double brokers_cpu_seconds(const std::vector<int> &pids) {
    double total = 0;
    for (const int pid : pids)
        total += process_cpu_seconds(pid);
    return total;
}

// What a device's publisher and the acknowledgements share.
struct Window {
    // Guards in_flight alone; the two counters are atomic, so main can add them up without holding
    // up the publishers.
    std::mutex mutex;
    std::condition_variable opened;
    // Messages handed over and not yet settled. The publisher thread adds one before it calls
    // publish, and either settle or a failed publish takes it off again.
    int in_flight = 0;
    std::atomic<uint64_t> acknowledged{0};
    std::atomic<uint64_t> refused{0};

    // Called from the client library's callback, once for each answer of the broker. A refused
    // message frees its place as a stored one does, or refusals would close the window for good.
    void settle(bool stored) {
        (stored ? acknowledged : refused).fetch_add(1, std::memory_order_relaxed);
        {
            // The count changes under the mutex, so the publisher cannot miss the change between
            // testing its condition and going to sleep.
            std::lock_guard lock(mutex);
            --in_flight;
        }
        // One wake-up is enough, as a single publisher thread waits on each window.
        opened.notify_one();
    }
};

// One simulated device. main runs one publisher thread for each and calls publish from that thread
// only, while the acknowledgements reach the window from the library's side.
class Device {
  public:
    virtual ~Device() = default;
    // Hands one message over; false when it was not taken.
    virtual bool publish(const std::vector<char> &payload) = 0;
    virtual bool ready() const = 0;
    // Sits in the base class, so it is destroyed after the connection members of the derived
    // classes, whose callbacks still settle into it during the teardown.
    Window window;
};

class MqttDevice final : public Device {
  public:
    MqttDevice(const Options &options, const std::string &id) : topic_("bench/" + id + "/1/scene") {
        tarvik_mqtt::Settings settings;
        // Devices publish to the first URL and the subscriber reads from the last. With two URLs
        // of a cluster each message has to cross from one broker to the other; with one URL both
        // share a broker.
        settings.broker = tarvik_mqtt::parse_broker_url(options.urls.front());
        settings.version =
            options.mqtt_version == "5" ? tarvik_mqtt::Version::v5 : tarvik_mqtt::Version::v3_1_1;
        settings.client_id = "bench-" + id;
        tarvik_mqtt::Handlers handlers;
        // Reason codes from 0x80 up are failures in MQTT 5. 0x10 (no matching subscribers) thus
        // counts as acknowledged, and 0x87 (not authorized) as refused. The message id is ignored,
        // since the window only counts and does not match answers to messages.
        handlers.published = [this](int, int reason) { window.settle(reason < 0x80); };
        connection_ = std::make_unique<tarvik_mqtt::Connection>(settings, handlers);
        // Does not mean that the device is connected: main polls ready() before it starts the
        // publishers.
        connection_->start();
    }
    ~MqttDevice() override { connection_->stop(); }
    bool publish(const std::vector<char> &payload) override {
        int mid = 0;
        return connection_->publish(topic_, payload.data(), payload.size(), 1, false, nullptr,
                                    &mid) == tarvik_mqtt::ok;
    }
    bool ready() const override { return connection_->connected(); }

  private:
    std::string topic_;
    std::unique_ptr<tarvik_mqtt::Connection> connection_;
};

tarvik_nats::OptionsOwner nats_options(const Options &options) {
    tarvik_nats::Settings settings;
    // All the URLs go into the settings here, unlike in mqtt mode, where a connection takes one of
    // them.
    for (const std::string &url : options.urls)
        settings.servers.push_back(tarvik_nats::parse_server_url(url));
    return tarvik_nats::make_options(settings);
}

tarvik_nats::ConnectionOwner nats_connect(const Options &options) {
    // Needed only for the connect call, since the NATS client keeps its own copy of the options.
    const tarvik_nats::OptionsOwner made = nats_options(options);
    natsConnection *connection = nullptr;
    const natsStatus status = natsConnection_Connect(&connection, made.get());
    if (status != NATS_OK)
        throw std::runtime_error("cannot connect: " + tarvik_nats::last_error(status));
    return tarvik_nats::ConnectionOwner(connection);
}

class NatsDevice final : public Device {
  public:
    NatsDevice(const Options &options, const std::string &id)
        : subject_("bench." + id + ".1.scene"), headers_(options.headers),
          connection_(nats_connect(options)) {
        jsOptions js_options;
        jsOptions_Init(&js_options);
        // Four times the window, such as 32 for a window of 8, so that main's own window is what
        // limits the publisher and the library's limit on pending messages is not reached.
        js_options.PublishAsync.MaxPending = int64_t{4} * options.window;
        js_options.PublishAsync.AckHandler = on_acknowledged;
        // The library keeps this pointer, so the object must stay at its address; main holds each
        // device by unique_ptr, and growing the vector does not move it.
        js_options.PublishAsync.AckHandlerClosure = this;
        jsCtx *context = nullptr;
        if (natsConnection_JetStream(&context, connection_.get(), &js_options) != NATS_OK)
            throw std::runtime_error("no JetStream context");
        context_.reset(context);
    }
    bool publish(const std::vector<char> &payload) override {
        if (!headers_)
            return js_PublishAsync(context_.get(), subject_.c_str(), payload.data(),
                                   int(payload.size()), nullptr) == NATS_OK;
        natsMsg *message = nullptr;
        if (natsMsg_Create(&message, subject_.c_str(), nullptr, payload.data(),
                           int(payload.size())) != NATS_OK)
            return false;
        // Needs no atomic, as only the device's publisher thread comes here. The number is used up
        // even if the publish then fails, so the sequence can have gaps.
        const uint64_t sequence = ++sequence_;
        // For the first message of dev-0 this gives "bench.dev-0.1.scene.bench.1". The subject
        // keeps the devices apart and the sequence the messages, so within a run the stream does
        // not take one for a duplicate of another.
        const std::string id = subject_ + ".bench." + std::to_string(sequence);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        natsMsgHeader_Set(message, "data-format", "3");
        natsMsgHeader_Set(message, "sequence", std::to_string(sequence).c_str());
        natsMsgHeader_Set(message, "arrival-ns",
                          std::to_string(std::chrono::nanoseconds(now).count()).c_str());
        natsMsgHeader_Set(message, "Nats-Msg-Id", id.c_str());
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MsgId = id.c_str();
        // On success the library takes the message over and on_acknowledged destroys it later. On
        // failure it is still ours and has to be destroyed here.
        if (js_PublishMsgAsync(context_.get(), &message, &options) == NATS_OK)
            return true;
        natsMsg_Destroy(message);
        return false;
    }
    // The constructor connects or throws, so there is nothing left to wait for.
    bool ready() const override { return true; }

  private:
    // Static, because the C library calls a plain function; the device comes back through the
    // closure. The handler owns the message and must destroy it, or each acknowledgement would
    // leak one.
    static void on_acknowledged(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *,
                                void *closure) {
        natsMsg_Destroy(message);
        // A publish that failed arrives with an error and without an ack, and so counts as
        // refused.
        static_cast<NatsDevice *>(closure)->window.settle(ack != nullptr);
    }
    std::string subject_;
    const bool headers_;
    uint64_t sequence_ = 0;
    // Declared before context_, so that it is destroyed after the context that was made from it.
    tarvik_nats::ConnectionOwner connection_;
    tarvik_nats::ContextOwner context_;
};

// The stream "bench", made anew with the replicas asked for.
void make_stream(const Options &options) {
    const tarvik_nats::ConnectionOwner connection = nats_connect(options);
    jsCtx *context = nullptr;
    natsConnection_JetStream(&context, connection.get(), nullptr);
    const tarvik_nats::ContextOwner owner(context);
    // Clears away the messages and settings of an earlier run. The result is not looked at, so a
    // server without such a stream is no error.
    js_DeleteStream(context, "bench", nullptr, nullptr);
    // Each * stands for one token, so this takes in "bench.dev-0.1.scene". It has to match the
    // subject built in NatsDevice, or no stream would acknowledge the messages.
    const char *subjects[] = {"bench.*.*.scene"};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = "bench";
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = options.storage == "memory" ? js_MemoryStorage : js_FileStorage;
    config.Replicas = options.replicas;
    // JetStream takes nanoseconds: 0.5 seconds become 500000000.
    config.Duplicates = int64_t(options.duplicates * 1e9);
    // Caps the stream at 1 GiB, fewer than 65536 messages of the default 16384 bytes. With
    // js_DiscardOld a full stream drops its oldest messages and goes on accepting new ones, so a
    // long run does not end in refusals.
    config.MaxBytes = int64_t{1} << 30;
    config.Discard = js_DiscardOld;
    jsStreamInfo *info = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus status = js_AddStream(&info, context, &config, nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (status != NATS_OK)
        throw std::runtime_error("cannot make the stream: " + tarvik_nats::last_error(status));
}

// A global, because the NATS callback in Subscriber captures nothing and so can be passed as a C
// function pointer. It is not reset after the warm-up; main subtracts a first reading.
std::atomic<uint64_t> delivered{0};

// The subscriber of every device's scene messages, as a fleet's reader.
class Subscriber {
  public:
    explicit Subscriber(const Options &options) {
        if (options.mode == "mqtt") {
            tarvik_mqtt::Settings settings;
            settings.broker = tarvik_mqtt::parse_broker_url(options.urls.back());
            settings.version = options.mqtt_version == "5" ? tarvik_mqtt::Version::v5
                                                           : tarvik_mqtt::Version::v3_1_1;
            settings.client_id = "bench-subscriber";
            tarvik_mqtt::Handlers handlers;
            handlers.message = [](const std::string &, const uint8_t *, std::size_t,
                                  const tarvik_mqtt::Properties &) {
                delivered.fetch_add(1, std::memory_order_relaxed);
            };
            // Runs on the connection's side while the constructor waits below, hence the mutex
            // around the flag.
            handlers.subscribed = [this](bool) {
                std::lock_guard lock(mutex_);
                subscribed_ = true;
                changed_.notify_all();
            };
            mqtt_ = std::make_unique<tarvik_mqtt::Connection>(settings, handlers);
            mqtt_->subscribe("bench/+/1/scene", 1);
            mqtt_->start();
            // Holds the constructor until the broker has confirmed the subscription, so that no
            // device publishes before there is someone to count. The flag covers a confirmation
            // that comes before the wait begins.
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, 30s, [&] { return subscribed_; }))
                throw std::runtime_error("the subscription was not acknowledged");
        } else {
            nats_ = nats_connect(options);
            natsSubscription *subscription = nullptr;
            // A plain NATS subscription, not a JetStream consumer: it counts messages as the
            // servers pass them on, and reads nothing back from the stream.
            natsConnection_Subscribe(
                &subscription, nats_.get(), "bench.*.1.scene",
                [](natsConnection *, natsSubscription *, natsMsg *message, void *) {
                    delivered.fetch_add(1, std::memory_order_relaxed);
                    natsMsg_Destroy(message);
                },
                nullptr);
            // Negative limits switch off the bound on messages queued in the client. With a bound,
            // a subscriber that falls behind would have messages dropped, and the count would fall
            // short of what the broker delivered.
            natsSubscription_SetPendingLimits(subscription, -1, -1);
            subscription_.reset(subscription);
            // Waits for a round trip to the server, which has then processed the subscription
            // before the first device publishes.
            natsConnection_Flush(nats_.get());
        }
    }
    ~Subscriber() {
        if (mqtt_)
            mqtt_->stop();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    // Declared after mutex_ and changed_, which its handlers use, so it is destroyed before them,
    // also when the constructor throws on the timeout.
    std::unique_ptr<tarvik_mqtt::Connection> mqtt_;
    tarvik_nats::ConnectionOwner nats_;
    // Declared after nats_ so that the subscription goes before its connection.
    tarvik_nats::SubscriptionOwner subscription_;
};

} // namespace

// Sets up in the order stream, subscriber, devices, publisher threads, so that the first message
// finds a stream to store it and a reader to count it. Readings before and after the measured
// seconds then give the result.
int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    try {
        if (options.mode == "nats")
            make_stream(options);
        std::optional<Subscriber> subscriber;
        if (options.subscriber)
            subscriber.emplace(options);
        std::vector<std::unique_ptr<Device>> devices;
        for (int i = 0; i < options.devices; ++i) {
            const std::string id = "dev-" + std::to_string(i);
            if (options.mode == "mqtt")
                devices.push_back(std::make_unique<MqttDevice>(options, id));
            else
                devices.push_back(std::make_unique<NatsDevice>(options, id));
        }
        // One deadline for all the devices together, not 60 seconds for each.
        const auto connect_deadline = clock::now() + 60s;
        for (const auto &device : devices)
            while (!device->ready()) {
                if (clock::now() > connect_deadline)
                    throw std::runtime_error("a device did not connect within 60 s");
                std::this_thread::sleep_for(10ms);
            }

        std::vector<char> payload(options.size);
        // A fixed pattern, 7, 138, 13 and so on modulo 256, the same in each run. All the threads
        // send this one buffer, so it must not change once they start.
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 131 + 7);
        std::atomic<bool> running{true};
        std::vector<std::thread> publishers;
        publishers.reserve(devices.size());
        // Captures the raw pointer by value, since the loop variable is gone when the thread runs.
        // Everything else is held by reference and must outlive the threads, which the join below
        // ensures.
        for (const auto &device : devices)
            publishers.emplace_back([&, device = device.get()] {
                // The time between two messages of one device: a rate of 50 gives 20 ms.
                const auto interval = options.rate > 0
                                          ? std::chrono::duration_cast<clock::duration>(
                                                std::chrono::duration<double>(1 / options.rate))
                                          : clock::duration::zero();
                auto next = clock::now();
                while (running) {
                    {
                        std::unique_lock lock(device->window.mutex);
                        // The time limit lets the thread look at running again even if no
                        // acknowledgement ever comes. The wait can therefore end with the window
                        // still full, which is why the count is tested once more.
                        device->window.opened.wait_for(
                            lock, 100ms, [&] { return device->window.in_flight < options.window; });
                        if (device->window.in_flight >= options.window)
                            continue;
                        // Taken before publishing, because the acknowledgement may arrive before
                        // publish returns. The lock is let go first, since settle needs it.
                        ++device->window.in_flight;
                    }
                    if (!device->publish(payload)) {
                        // No acknowledgement will come for a message that was not taken, so its
                        // place is given back here. It counts neither as acknowledged nor as
                        // refused.
                        std::lock_guard lock(device->window.mutex);
                        --device->window.in_flight;
                    }
                    if (options.rate > 0) {
                        // Counts on from the last due time, not from now, so a delay is made up
                        // for. At 10 messages a second, a first publish that takes 250 ms is
                        // followed by those due at 100 and 200 ms at once, and then by a sleep
                        // until 300 ms.
                        next += interval;
                        std::this_thread::sleep_until(next);
                    }
                }
            });

        const auto total_acknowledged = [&] {
            uint64_t sum = 0;
            for (const auto &device : devices)
                sum += device->window.acknowledged.load();
            return sum;
        };
        std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
        // The counters run on from the start, so these first readings take the warm-up out of the
        // result.
        const uint64_t acknowledged_before = total_acknowledged();
        const uint64_t delivered_before = delivered.load();
        const double broker_before = brokers_cpu_seconds(options.pids);
        const double own_before = own_cpu_seconds();
        const auto began = clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
        // Measured, as sleep_for may oversleep; the rates are divided by this time and not by the
        // seconds asked for.
        const double elapsed = std::chrono::duration<double>(clock::now() - began).count();
        const uint64_t acknowledged = total_acknowledged() - acknowledged_before;
        const uint64_t delivered_now = delivered.load() - delivered_before;
        const double broker_cpu = brokers_cpu_seconds(options.pids) - broker_before;
        const double own_cpu = own_cpu_seconds() - own_before;
        // Cleared only after the last readings, so that the publishers keep up the load to the end
        // of the measured time.
        running = false;
        for (const auto &device : devices)
            device->window.opened.notify_all();
        // The threads use the devices, the payload and the options, so they must have ended before
        // any of these go.
        for (std::thread &publisher : publishers)
            publisher.join();
        // A total since the start, warm-up included, unlike the acknowledged and delivered counts.
        uint64_t refused = 0;
        for (const auto &device : devices)
            refused += device->window.refused.load();
        // The mode needs no escaping for JSON, as parse lets only "mqtt" and "nats" through.
        std::printf("{\"mode\":\"%s\",\"devices\":%d,\"size\":%zu,\"window\":%d,\"rate\":%g,"
                    "\"replicas\":%d,\"seconds\":%.3f,\"acknowledged\":%llu,\"delivered\":%llu,"
                    "\"refused\":%llu,\"acknowledged_per_s\":%.1f,\"delivered_per_s\":%.1f,"
                    "\"broker_cpu_s\":%.3f,\"generator_cpu_s\":%.3f}\n",
                    options.mode.c_str(), options.devices, options.size, options.window,
                    options.rate, options.replicas, elapsed, (unsigned long long)acknowledged,
                    (unsigned long long)delivered_now, (unsigned long long)refused,
                    double(acknowledged) / elapsed, double(delivered_now) / elapsed, broker_cpu,
                    own_cpu);
        std::fflush(stdout);
        // Takes the connections down only when the result is already written out, and while the
        // subscriber still exists.
        devices.clear();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "tarvik_bench_load: %s\n", error.what());
        return 1;
    }
    return 0;
}
