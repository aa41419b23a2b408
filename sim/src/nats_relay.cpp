/*
 * Feeds the simulated provider from a NATS JetStream cluster, either live or as a replay of what a
 * stream holds. One thread connects, reads the last table and state, subscribes to later ones and,
 * when live, pulls scene messages into the feed until the connection is closed for good; then it
 * starts over. In a replay that thread only keeps a connection up, and each opened stream reads
 * through a consumer of its own. They meet in State, whose mutex guards stopping, closed and link;
 * `changed` is notified when stopping or closed turns true or a link is set.
 */
#include "nats_relay.hpp"

#include <tarvik_json/json.hpp>
#include <tarvik_posix/pacing.hpp>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarvik_sim {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a replay's session waits for the connection, and then for each
// message, before its stream is cut.
constexpr auto replay_patience = 10s;
// Each fetch from the cluster waits this long at most, so that a stop is
// never held up longer.
constexpr auto fetch_wait = 500ms;
constexpr int fetch_batch = 16;
// A consumer of the relay's that it stopped reading is left to the cluster
// to remove after this long.
constexpr int64_t consumer_idle_ns = int64_t{30} * 1'000'000'000;

// Keeps what follows the first "): ", so "a (b): c" gives "c"; a text without it is returned
// whole.
std::string plain_reason(natsStatus status) {
    const std::string text = tarvik_nats::last_error(status);
    const std::size_t position = text.find("): ");
    return position == std::string::npos ? text : text.substr(position + 3);
}

// The value belongs to the message, so it is copied before the message can go.
std::optional<std::string> header(natsMsg *message, const char *key) {
    const char *value = nullptr;
    if (natsMsgHeader_Get(message, key, &value) != NATS_OK || !value)
        return std::nullopt;
    return std::string(value);
}

// The whole text must be the number: "12" gives 12, while "12x", an empty value and one beyond 64
// bits give none, just as a missing header does.
std::optional<int64_t> whole_header(natsMsg *message, const char *key) {
    const std::optional<std::string> text = header(message, key);
    int64_t value = 0;
    if (!text)
        return std::nullopt;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

// The connection and its JetStream context, held by whoever reads through
// them, so that a connection replaced after the client closed it stays
// until its last consumer is gone.
struct Link {
    // Declared before the context, so that it is destroyed after it.
    tarvik_nats::ConnectionOwner connection;
    tarvik_nats::ContextOwner context;
};

struct Fetched {
    tarvik_nats::MessageOwner message;
    uint64_t stream_sequence = 0;
    uint64_t pending = 0; // stored after it when it was delivered
};

// A pull consumer of the scene subject from a starting point, made again
// after the last message read when the cluster lost it (a node gone).
class Consumer {
  public:
    // The policy decides whether time_ns or sequence counts; the default uses neither and takes
    // only what is stored after the consumer is made.
    struct Start {
        jsDeliverPolicy policy = js_DeliverNew;
        int64_t time_ns = 0;
        uint64_t sequence = 0;
    };

    Consumer(std::shared_ptr<Link> link, std::string stream, std::string subject, Start start)
        : link_(std::move(link)), stream_(std::move(stream)), subject_(std::move(subject)),
          start_(start) {
        subscribe();
    }

    // The consumer goes with it, rather than when the cluster finds it idle.
    ~Consumer() {
        if (subscription_)
            natsSubscription_Unsubscribe(subscription_.get());
    }
    Consumer(const Consumer &) = delete;
    Consumer &operator=(const Consumer &) = delete;

    // Stored after the last message read (at first: from the start on).
    uint64_t pending() const { return pending_; }

    // The next message within fetch_wait, or none. Throws std::runtime_error
    // when the consumer cannot be made again.
    std::optional<Fetched> next() {
        // The cluster is asked only when the last batch is used up. A lost consumer is therefore
        // made again only with fetched_ empty, when the last message read is also the last one
        // fetched, and the new consumer can start right behind it.
        if (fetched_.empty()) {
            if (!subscription_)
                subscribe();
            fetch();
        }
        if (fetched_.empty())
            return std::nullopt;
        Fetched next = std::move(fetched_.front());
        fetched_.pop_front();
        last_sequence_ = next.stream_sequence;
        pending_ = next.pending;
        return next;
    }

  private:
    // Makes an ephemeral consumer, as no durable name is given, and looks up how much is stored
    // for it.
    void subscribe() {
        jsSubOptions options;
        jsSubOptions_Init(&options);
        options.Stream = stream_.c_str();
        options.Config.AckPolicy = js_AckAll;
        options.Config.InactiveThreshold = consumer_idle_ns;
        options.Config.MaxAckPending = 100'000;
        // After a message with sequence 41 the new consumer starts at 42. Until a message has been
        // read, the original starting point is used again.
        if (last_sequence_ > 0) {
            options.Config.DeliverPolicy = js_DeliverByStartSequence;
            options.Config.OptStartSeq = last_sequence_ + 1;
        } else {
            options.Config.DeliverPolicy = start_.policy;
            options.Config.OptStartTime = start_.time_ns;
            options.Config.OptStartSeq = start_.sequence;
        }
        natsSubscription *made = nullptr;
        jsErrCode code = jsErrCode(0);
        const natsStatus status = js_PullSubscribe(&made, link_->context.get(), subject_.c_str(),
                                                   nullptr, nullptr, &options, &code);
        if (status != NATS_OK)
            throw std::runtime_error("cannot read " + subject_ + " from the stream " + stream_ +
                                     ": " + plain_reason(status));
        subscription_.reset(made);
        // A replay learns from pending_ whether there is anything to read. When the lookup fails,
        // pending_ keeps its former value and the consumer is used all the same.
        jsConsumerInfo *info = nullptr;
        if (natsSubscription_GetConsumerInfo(&info, made, nullptr, &code) == NATS_OK) {
            pending_ = info->NumPending;
            jsConsumerInfo_Destroy(info);
        }
    }

    void fetch() {
        natsMsgList list{};
        jsErrCode code = jsErrCode(0);
        const natsStatus status = natsSubscription_Fetch(&list, subscription_.get(), fetch_batch,
                                                         fetch_wait.count(), &code);
        // Nothing within fetch_wait is normal on a quiet stream, so the consumer is kept.
        if (status == NATS_TIMEOUT)
            return;
        if (status != NATS_OK) {
            // Made again at the next call, after the last message read.
            subscription_.reset();
            return;
        }
        natsMsg *last = nullptr;
        for (int i = 0; i < list.Count; ++i) {
            natsMsg *message = list.Msgs[i];
            // Ownership goes to fetched_: with its entry null, the list leaves the message alone
            // when it is destroyed below.
            list.Msgs[i] = nullptr;
            Fetched fetched{tarvik_nats::MessageOwner(message), 0, 0};
            jsMsgMetaData *meta = nullptr;
            if (natsMsg_GetMetaData(&meta, message) == NATS_OK) {
                fetched.stream_sequence = meta->Sequence.Stream;
                fetched.pending = meta->NumPending;
                jsMsgMetaData_Destroy(meta);
            }
            last = message;
            fetched_.push_back(std::move(fetched));
        }
        natsMsgList_Destroy(&list);
        // Under js_AckAll, acknowledging the last message covers those before it, so one
        // acknowledgement goes out per batch. fetched_ still owns `last` at this point.
        if (last)
            natsMsg_Ack(last, nullptr);
    }

    // Shared, so that the connection lasts as long as the consumer even after State has dropped
    // its own link.
    std::shared_ptr<Link> link_;
    const std::string stream_;
    const std::string subject_;
    const Start start_;
    tarvik_nats::SubscriptionOwner subscription_; // before link_ goes
    std::deque<Fetched> fetched_;
    uint64_t last_sequence_ = 0;
    uint64_t pending_ = 0;
};

} // namespace

// Turns dots into slashes and leaves the rest to the topic parser: "p.dev.0.scene" is read as
// "p/dev/0/scene". A slash is refused first, since it would pass for a level that the subject does
// not have.
RelayTopic parse_relay_subject(std::string_view subject) {
    if (subject.find_first_of("/*>+# ") != std::string_view::npos)
        throw std::invalid_argument("bad scene subject '" + std::string(subject) +
                                    "': its tokens are plain names, without / * > or blanks");
    std::string topic(subject);
    for (char &c : topic)
        if (c == '.')
            c = '/';
    try {
        return parse_relay_topic(topic);
    } catch (const std::invalid_argument &error) {
        // The topic parser's error quotes the rewritten topic, so only the reason behind the
        // closing quote is kept and put after the subject as the caller wrote it.
        const std::string text = error.what();
        throw std::invalid_argument("bad scene subject '" + std::string(subject) +
                                    "': " + text.substr(text.find("': ") + 3));
    }
}

// Held by the relay and by each replay it opened, so it stays until the last of them is gone.
struct NatsRelay::State {
    NatsSource source;
    std::string scene_subject;
    std::string classes_subject;
    std::string status_subject;
    std::string status_stream;
    std::shared_ptr<Feed> feed;
    LogHandler log;
    ClassesHandler on_classes;
    DeviceHandler on_device;
    // Kept because each new connection is made from the same options.
    tarvik_nats::OptionsOwner options;
    std::atomic<uint64_t> received{0};

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::shared_ptr<Link> link;
    bool closed = false; // the client closed the link for good
    bool online = true;  // on the subscription's thread only
    std::thread thread;
    tarvik_nats::SubscriptionOwner classes_subscription;
    tarvik_nats::SubscriptionOwner status_subscription;

    void serve() noexcept;
    std::shared_ptr<Link> connect();
    void read_last(Link &link);
    void take_classes(natsMsg *message);
    void take_status(natsMsg *message);
    void relay_live(const std::shared_ptr<Link> &link);
    std::shared_ptr<Link> wait_for_link(clock::time_point deadline);
    bool stopped() {
        std::lock_guard lock(mutex);
        return stopping;
    }
};

// Runs on the serving thread for the stored table and as a subscription's callback for later ones.
// Either way the caller destroys the message.
void NatsRelay::State::take_classes(natsMsg *message) {
    const std::size_t size = std::size_t(natsMsg_GetDataLength(message));
    if (size > source.max_message) {
        log("ignored a classes message of " + std::to_string(size) + " bytes: more than " +
            "--max-message " + std::to_string(source.max_message));
        return;
    }
    std::vector<std::pair<int32_t, std::string>> table;
    try {
        table = parse_classes_json(std::string_view(natsMsg_GetData(message), size));
    } catch (const std::exception &error) {
        log("ignored a classes message on " + classes_subject + ": " + error.what());
        return;
    }
    log("serving the table of " + std::to_string(table.size()) + " classes from " +
        classes_subject);
    if (on_classes)
        on_classes(std::move(table));
}

void NatsRelay::State::take_status(natsMsg *message) {
    bool is_online;
    try {
        const tarvik_json::Value status = tarvik_json::parse(std::string_view(
            natsMsg_GetData(message), std::size_t(natsMsg_GetDataLength(message))));
        const std::string &text = status["state"].text;
        if (text != "online" && text != "offline")
            throw std::invalid_argument("a state that is neither online nor offline");
        is_online = text == "online";
    } catch (const std::exception &error) {
        log("ignored a status message on " + status_subject + ": " + error.what());
        return;
    }
    // Only a change goes further. As `online` starts true, a device first seen online causes no
    // call and one first seen offline does.
    if (is_online == online)
        return;
    online = is_online;
    log(std::string("the device is ") +
        (online ? "online; serving its streams again" : "offline; its streams end"));
    if (on_device)
        on_device(online);
}

// What the status stream holds for the device now.
void NatsRelay::State::read_last(Link &link) {
    for (const std::string *subject : {&classes_subject, &status_subject}) {
        // A replay serves what was recorded, whatever the device is doing now.
        if (subject == &status_subject && source.replay())
            continue;
        natsMsg *message = nullptr;
        jsErrCode code = jsErrCode(0);
        // A subject without a stored message is passed over; a later one comes through the
        // subscription.
        if (js_GetLastMsg(&message, link.context.get(), status_stream.c_str(), subject->c_str(),
                          nullptr, &code) != NATS_OK)
            continue;
        // take_classes() and take_status() only borrow the message, so it is freed here.
        const tarvik_nats::MessageOwner owner(message);
        if (subject == &classes_subject)
            take_classes(message);
        else
            take_status(message);
    }
}

// Returns null, with the reason logged, when the connection or its JetStream context cannot be
// had; serve() then waits and tries again.
std::shared_ptr<Link> NatsRelay::State::connect() {
    natsConnection *made = nullptr;
    natsStatus status = natsConnection_Connect(&made, options.get());
    if (status != NATS_OK) {
        log("cannot connect to " + tarvik_nats::to_string(source.nats.servers.front()) + ": " +
            plain_reason(status) + "; trying again");
        return nullptr;
    }
    auto link = std::make_shared<Link>();
    link->connection.reset(made);
    jsCtx *context = nullptr;
    status = natsConnection_JetStream(&context, made, nullptr);
    // Returning drops the Link made above, and with it the connection.
    if (status != NATS_OK) {
        log("no JetStream context: " + plain_reason(status));
        return nullptr;
    }
    link->context.reset(context);
    char url[512] = "";
    natsConnection_GetConnectedUrl(made, url, sizeof url);
    log(std::string("connected to ") + url);
    return link;
}

// Null means a stop or a deadline that passed, and the caller asks stopped() to tell them apart.
// The pointer returned is a copy, so the link stays alive when serve() resets its own.
std::shared_ptr<Link> NatsRelay::State::wait_for_link(clock::time_point deadline) {
    std::unique_lock lock(mutex);
    changed.wait_until(lock, deadline, [&] { return stopping || link; });
    return stopping ? nullptr : link;
}

// Returns on a stop or once the link is closed for good. An interruption that the library mends by
// reconnecting does not set closed, so the loop goes on with the same link.
void NatsRelay::State::relay_live(const std::shared_ptr<Link> &current) {
    std::optional<Consumer> consumer;
    while (!stopped()) {
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
        }
        try {
            if (!consumer)
                consumer.emplace(current, source.stream, scene_subject, Consumer::Start{});
            // A quiet stream gives none after at most fetch_wait, which lets the loop look at
            // stopping and closed again.
            std::optional<Fetched> fetched = consumer->next();
            if (!fetched)
                continue;
            natsMsg *message = fetched->message.get();
            const std::size_t size = std::size_t(natsMsg_GetDataLength(message));
            if (size > source.max_message) {
                log("ignored a message of " + std::to_string(size) + " bytes on " + scene_subject +
                    ": more than --max-message " + std::to_string(source.max_message));
                continue;
            }
            const auto *data = reinterpret_cast<const uint8_t *>(natsMsg_GetData(message));
            feed->push(std::vector<uint8_t>(data, data + size));
            ++received;
        } catch (const std::exception &error) {
            log(error.what());
            // The next consumer gets the default start, so it takes up with new messages, not with
            // those stored in the meantime. The pause below keeps a failing cluster from being
            // asked without a break, and a stop cuts it short.
            consumer.reset();
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 1s, [&] { return stopping; });
        }
    }
}

// Each pass of the loop serves one connection, from connecting to cleaning up. An exception that
// left this function would end the process, hence the catch around connect().
void NatsRelay::State::serve() noexcept {
    tarvik_posix::Pacing pacing(500ms, 30s);
    while (!stopped()) {
        std::shared_ptr<Link> made;
        try {
            made = connect();
        } catch (const std::exception &error) {
            log(error.what());
        }
        if (!made) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, pacing.next(), [&] { return stopping; });
            continue;
        }
        // A connection was made, so the waits after a later failure start over.
        pacing.reset();
        // Done before the subscriptions are made, so that take_status() does not use `online` here
        // while a callback does.
        read_last(*made);
        natsSubscription *subscription = nullptr;
        // The C library takes plain function pointers, so these lambdas capture nothing and get
        // State as their closure. The message handed to them is theirs to destroy.
        const auto on_classes_message = [](natsConnection *, natsSubscription *, natsMsg *message,
                                           void *closure) {
            static_cast<State *>(closure)->take_classes(message);
            natsMsg_Destroy(message);
        };
        const auto on_status_message = [](natsConnection *, natsSubscription *, natsMsg *message,
                                          void *closure) {
            static_cast<State *>(closure)->take_status(message);
            natsMsg_Destroy(message);
        };
        if (natsConnection_Subscribe(&subscription, made->connection.get(), classes_subject.c_str(),
                                     on_classes_message, this) == NATS_OK)
            classes_subscription.reset(subscription);
        if (!source.replay() &&
            natsConnection_Subscribe(&subscription, made->connection.get(), status_subject.c_str(),
                                     on_status_message, this) == NATS_OK)
            status_subscription.reset(subscription);
        {
            // Set together under the mutex; the notification that follows wakes the replays
            // waiting in wait_for_link().
            std::lock_guard lock(mutex);
            link = made;
            closed = false;
        }
        changed.notify_all();
        if (!source.replay()) {
            relay_live(made);
        } else {
            // The replays read on their own threads of control, so here only the end of the link
            // or a stop matters.
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopping || closed; });
        }
        // A callback in progress ends before the handlers may go.
        for (tarvik_nats::SubscriptionOwner *subscription :
             {&classes_subscription, &status_subscription})
            if (*subscription && natsSubscription_Drain(subscription->get()) == NATS_OK)
                natsSubscription_WaitForDrainCompletion(subscription->get(), 2'000);
        // The subscriptions go before the connection that they were made on.
        classes_subscription.reset();
        status_subscription.reset();
        // `made` still holds the Link and is destroyed after this lock, so the connection is not
        // torn down with the mutex held.
        std::lock_guard lock(mutex);
        link.reset();
    }
}

namespace {

// One session's pass over the stream from the point given.
class ReplayStream final : public RecordedStream {
  public:
    explicit ReplayStream(std::shared_ptr<NatsRelay::State> state) : state_(std::move(state)) {}

    bool next(RecordedMessage &message) override;
    bool messages_are_frames() const override { return frames_; }

  private:
    std::shared_ptr<NatsRelay::State> state_;
    std::optional<Consumer> consumer_;
    bool ended_ = false;
    // Describes the message that next() returned last, and is true until there is one.
    bool frames_ = true;
    std::optional<int64_t> first_arrival_;
    std::chrono::nanoseconds last_arrival_{0};
};

} // namespace

// Hands out one message per call and makes the consumer at the first. One deadline covers the wait
// for the link and for the message: when it passes, the call throws, while a stop just ends the
// stream.
bool ReplayStream::next(RecordedMessage &message) {
    NatsRelay::State &state = *state_;
    if (ended_)
        return false;
    const auto deadline = clock::now() + replay_patience;
    if (!consumer_) {
        const std::shared_ptr<Link> link = state.wait_for_link(deadline);
        if (!link) {
            if (state.stopped())
                return false;
            throw std::runtime_error("no connection to the cluster");
        }
        // Without since_ns, start_sequence has to be set, as it is read unchecked.
        Consumer::Start start;
        if (state.source.since_ns) {
            start.policy = js_DeliverByStartTime;
            start.time_ns = *state.source.since_ns;
        } else {
            start.policy = js_DeliverByStartSequence;
            start.sequence = *state.source.start_sequence;
        }
        consumer_.emplace(link, state.source.stream, state.scene_subject, start);
        // Nothing is stored from the starting point on, so the replay is empty rather than waiting
        // for new messages.
        if (consumer_->pending() == 0)
            return false;
    }
    for (;;) {
        if (state.stopped())
            return false;
        std::optional<Fetched> fetched = consumer_->next();
        if (!fetched) {
            if (clock::now() > deadline)
                throw std::runtime_error("no message from the cluster within 10 s");
            continue;
        }
        // With nothing stored behind it when it was delivered, this message is the last: it is
        // still returned, and the next call ends the stream. A replay thus stops where it has
        // caught up instead of following the live stream.
        ended_ = fetched->pending == 0;
        natsMsg *stored = fetched->message.get();
        const std::size_t size = std::size_t(natsMsg_GetDataLength(stored));
        if (size > state.source.max_message || size == 0) {
            state.log("skipped stream message " + std::to_string(fetched->stream_sequence) +
                      " of " + std::to_string(size) + " bytes: more than --max-message " +
                      std::to_string(state.source.max_message));
            // When the message skipped was the last, waiting for another would only run into the
            // deadline.
            if (ended_)
                return false;
            continue;
        }
        // The bridge's arrival time paces the replay; a message without one
        // follows the one before.
        if (const std::optional<int64_t> arrival = whole_header(stored, "arrival-ns")) {
            // Arrival times count from the first one and never go back: stamps of 100, 130 and 120
            // give 0, 30 and 30.
            if (!first_arrival_)
                first_arrival_ = *arrival;
            last_arrival_ =
                std::max(last_arrival_, std::chrono::nanoseconds(*arrival - *first_arrival_));
        }
        message.arrival = last_arrival_;
        // A message without the header counts as 3 and so as a frame; 2 and below do not.
        frames_ = whole_header(stored, "data-format").value_or(3) > 2;
        const auto *data = reinterpret_cast<const uint8_t *>(natsMsg_GetData(stored));
        message.bytes.assign(data, data + size);
        ++state.received;
        return true;
    }
}

NatsRelay::NatsRelay(NatsSource source, std::shared_ptr<Feed> feed, LogHandler log)
    : state_(std::make_shared<State>()) {
    if (source.since_ns && source.start_sequence)
        throw std::invalid_argument("a replay starts at a time or at a sequence, not both");
    tarvik_nats::check(source.nats);
    State &state = *state_;
    // The names and the options are derived from `source` before it is moved into State.
    state.scene_subject = tarvik_nats::subject_of(source.topic.scene);
    state.classes_subject = tarvik_nats::subject_of(source.topic.classes);
    state.status_subject = tarvik_nats::subject_of(source.topic.status);
    state.status_stream = tarvik_nats::status_stream_name(source.stream);
    state.options = tarvik_nats::make_options(source.nats);
    state.source = std::move(source);
    state.feed = std::move(feed);
    state.log = std::move(log);
    State *raw = &state;
    // Closing is final, unlike a disconnection: it ends relay_live() or the wait in serve(), which
    // then makes a new connection.
    natsOptions_SetClosedCB(
        state.options.get(),
        [](natsConnection *, void *closure) {
            auto *self = static_cast<State *>(closure);
            {
                std::lock_guard lock(self->mutex);
                self->closed = true;
            }
            self->changed.notify_all();
        },
        raw);
    natsOptions_SetDisconnectedCB(
        state.options.get(),
        [](natsConnection *, void *closure) {
            static_cast<State *>(closure)->log("disconnected from the cluster; reconnecting");
        },
        raw);
    natsOptions_SetReconnectedCB(
        state.options.get(),
        [](natsConnection *connection, void *closure) {
            char url[512] = "";
            natsConnection_GetConnectedUrl(connection, url, sizeof url);
            static_cast<State *>(closure)->log(std::string("connected again to ") + url);
        },
        raw);
}

// The order matters. stop() joins the thread that connects with the options, and the last call
// gives the library's threads up to 2 s to finish while this relay still holds the State that
// their callbacks point to.
NatsRelay::~NatsRelay() {
    stop();
    state_->options.reset();
    nats_CloseAndWait(2'000);
}

// The handlers are stored before the thread exists, so it reads them without a lock. Call it once:
// assigning to a thread that is still joinable ends the process.
void NatsRelay::start(ClassesHandler on_classes, DeviceHandler on_device) {
    state_->on_classes = std::move(on_classes);
    state_->on_device = std::move(on_device);
    state_->thread = std::thread(&State::serve, state_.get());
}

void NatsRelay::stop() {
    State &state = *state_;
    {
        std::lock_guard lock(state.mutex);
        // A repeated call, such as the destructor's after an explicit stop, finds the thread
        // joined and returns. stopping is never cleared, so a stopped relay does not serve again.
        if (state.stopping && !state.thread.joinable())
            return;
        // Changed under the mutex, so that a waiter cannot miss it between its check and its
        // sleep.
        state.stopping = true;
    }
    state.changed.notify_all();
    if (state.thread.joinable())
        state.thread.join();
}

uint64_t NatsRelay::received() const {
    return state_->received;
}

// Each stream makes its own pass from the starting point. It depends on start(), since the serving
// thread sets the link that the first next() waits for.
std::unique_ptr<RecordedStream> NatsRelay::open_replay() {
    return std::make_unique<ReplayStream>(state_);
}

} // namespace tarvik_sim
