// The connection is made on the publisher's own thread, one attempt at a
// time at a paced rate, so that a refusal (wrong credentials, a certificate
// that does not verify) is told in the client's own words; once connected,
// the NATS client moves to another node of the cluster by itself. The same
// thread makes the streams when absent and sends again, with their
// Nats-Msg-Id, the messages whose PubAck did not come: the cluster stores
// each once, and the bridge counts it once.
#include "nats_publisher.hpp"

#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/pacing.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvik_bridge {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// More than the bridge keeps in flight, so that a publish never waits for
// room in the client.
constexpr int64_t client_max_pending = 4096;
// A stream that the cluster cannot reach (no leader yet, no responders) is
// tried again after this pause, doubling to the longest.
constexpr auto resend_first = 100ms;
constexpr auto resend_longest = 2s;
constexpr auto connect_first = 500ms;
constexpr auto connect_longest = 30s;
// Two minutes of Nats-Msg-Id remembered by the stream: a re-send after a
// reconnect falls well within.
constexpr int64_t duplicate_window_ns = int64_t{120} * 1'000'000'000;

// The status stream keeps one message a subject: room for the statuses and
// tables of a few ten thousand devices.
constexpr int64_t status_stream_bytes = int64_t{64} << 20;

// The client's reason without the source position it puts before it.
std::string plain_reason(const std::string &text) {
    const std::size_t position = text.find("): ");
    return position == std::string::npos ? text : text.substr(position + 3);
}

std::string client_reason(natsStatus status) {
    return plain_reason(tarvik_nats::last_error(status));
}

bool plain_stream_name(const std::string &name) {
    return !name.empty() && name.size() <= 200 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// A failure that another attempt may not meet: the cluster electing a
// leader, a node gone, an acknowledgement lost with the connection.
bool passing(const jsPubAckErr &error) {
    return error.ErrCode == 0 || error.ErrCode == JSClusterNotAvailErr ||
           error.ErrCode == JSClusterNotActiveErr;
}

class NatsPublisher;

// The publishers that the client's callbacks may reach, by the number that
// each callback carries. A publisher leaves before it closes its connection,
// so that a callback that the client runs afterwards (a reconnect attempt
// that ends late, say) finds none; one in progress holds the lock, so that
// the leaving waits for it.
std::mutex callback_mutex;
std::map<uintptr_t, NatsPublisher *> callback_targets;
uintptr_t last_callback_id = 0;

template <typename Action>
bool with_target(void *closure, Action &&action) {
    std::lock_guard lock(callback_mutex);
    const auto found = callback_targets.find(reinterpret_cast<uintptr_t>(closure));
    if (found == callback_targets.end())
        return false;
    action(*found->second);
    return true;
}

class NatsPublisher final : public Publisher {
  public:
    NatsPublisher(JetStreamSettings settings, Events events)
        : settings_(std::move(settings)), events_(std::move(events)),
          run_id_(std::to_string(tarvik_posix::wall_clock_ns())) {
        check(settings_);
        options_ = tarvik_nats::make_options(settings_.nats);
        {
            std::lock_guard lock(callback_mutex);
            callback_id_ = ++last_callback_id;
            callback_targets.emplace(callback_id_, this);
        }
        // The number is a key of callback_targets, never dereferenced.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        void *const closure = reinterpret_cast<void *>(callback_id_);
        natsOptions_SetDisconnectedCB(options_.get(), on_disconnected, closure);
        natsOptions_SetReconnectedCB(options_.get(), on_reconnected, closure);
        natsOptions_SetClosedCB(options_.get(), on_closed, closure);
        natsOptions_SetErrorHandler(options_.get(), on_error, closure);
        // Each message is written by the thread that publishes it: no
        // wake-up of the client's flusher thread per message.
        natsOptions_SetSendAsap(options_.get(), true);
        for (const tarvik_nats::ServerUrl &server : settings_.nats.servers)
            seeds_ += (seeds_.empty() ? "" : ", ") + tarvik_nats::to_string(server);
        endpoint_ = tarvik_nats::to_string(settings_.nats.servers.front());
    }

    ~NatsPublisher() override { stop(0ms); }

    void start() override { thread_ = std::thread(&NatsPublisher::serve, this); }

    void stop(std::chrono::milliseconds timeout) override {
        {
            std::lock_guard lock(mutex_);
            if (stopped_)
                return;
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        {
            std::lock_guard lock(callback_mutex);
            callback_targets.erase(callback_id_);
        }
        tarvik_nats::ConnectionOwner connection;
        tarvik_nats::ContextOwner context;
        {
            // A publish in progress ends first, and none begins afterwards.
            std::unique_lock use(use_);
            connected_ = false;
            connection = std::move(connection_);
            context = std::move(context_);
        }
        std::vector<uint64_t> unsettled;
        {
            // No callback puts a message back any more. Each goes while the
            // client is still open: a message is freed by the client's
            // collector thread, and once the client has closed, destroying
            // one touches what is gone.
            std::lock_guard lock(mutex_);
            for (natsMsg *message : resend_)
                natsMsg_Destroy(message);
            resend_.clear();
            for (const auto &[message, ticket] : tickets_)
                unsettled.push_back(ticket);
            tickets_.clear();
            stopped_ = true;
        }
        if (connection)
            natsConnection_Close(connection.get());
        context.reset();
        connection.reset();
        options_.reset();
        // Every thread of the client ends before the publisher goes: none of
        // its callbacks runs afterwards.
        const int64_t wait_ms = std::max<int64_t>(timeout.count(), 100);
        if (nats_CloseAndWait(wait_ms) != NATS_OK)
            log("the NATS client's threads did not end within " + std::to_string(wait_ms) + " ms");
        for (const uint64_t ticket : unsettled)
            if (events_.acknowledged)
                events_.acknowledged(ticket, false);
    }

    bool connected() const override { return connected_; }

    std::string endpoint() const override {
        std::lock_guard lock(mutex_);
        return endpoint_;
    }

    Sent publish(const Outgoing &outgoing) override {
        // Held until the message is handed over or destroyed, so that the
        // stop never closes the client under it.
        std::shared_lock use(use_);
        if (!connected_ || !context_)
            return {Outcome::away, 0, "not connected"};
        const std::string subject = tarvik_nats::subject_of(outgoing.topic);
        natsMsg *made = nullptr;
        if (natsMsg_Create(&made, subject.c_str(), nullptr,
                           static_cast<const char *>(outgoing.data), int(outgoing.size)) != NATS_OK)
            return {Outcome::failed, 0, client_reason(NATS_NO_MEMORY)};
        tarvik_nats::MessageOwner message(made);
        natsStatus status = NATS_OK;
        if (outgoing.scene) {
            const SceneFields &scene = *outgoing.scene;
            const std::string id = subject + "." + run_id_ + "." + std::to_string(scene.sequence);
            status = natsMsgHeader_Set(message.get(), "data-format",
                                       std::to_string(scene.data_format).c_str());
            if (status == NATS_OK)
                status = natsMsgHeader_Set(message.get(), "sequence",
                                           std::to_string(scene.sequence).c_str());
            if (status == NATS_OK)
                status = natsMsgHeader_Set(message.get(), "arrival-ns",
                                           std::to_string(scene.arrival_ns).c_str());
            if (status == NATS_OK)
                status = natsMsgHeader_Set(message.get(), message_id_header, id.c_str());
        } else if (outgoing.content_type) {
            status = natsMsgHeader_Set(message.get(), "content-type", outgoing.content_type);
        }
        if (status != NATS_OK)
            return {Outcome::failed, 0, client_reason(status)};

        uint64_t ticket;
        {
            std::lock_guard lock(mutex_);
            ticket = ++next_ticket_;
            tickets_.emplace(message.get(), ticket);
        }
        natsMsg *handed = message.release();
        status = send(handed);
        if (status == NATS_OK)
            return {Outcome::taken, ticket, ""};
        {
            std::lock_guard lock(mutex_);
            tickets_.erase(handed);
        }
        natsMsg_Destroy(handed);
        // A write that fails as the node goes (EPIPE) comes before the
        // client says that it is reconnecting: the message waits in the
        // queue for the next node rather than being counted as dropped.
        const bool away = status == NATS_CONNECTION_CLOSED ||
                          status == NATS_CONNECTION_DISCONNECTED || status == NATS_IO_ERROR ||
                          status == NATS_INSUFFICIENT_BUFFER || !connected_ ||
                          natsConnection_Status(connection_.get()) != NATS_CONN_STATUS_CONNECTED;
        return {away ? Outcome::away : Outcome::failed, 0, client_reason(status)};
    }

  private:
    // Under a shared hold of use_. The client takes the message on success
    // (and sets the pointer to null); on failure it stays the caller's.
    natsStatus send(natsMsg *&message) {
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MaxWait = settings_.ack_wait.count();
        const char *id = nullptr;
        if (natsMsgHeader_Get(message, message_id_header, &id) == NATS_OK)
            options.MsgId = id;
        natsMsg *taken = message;
        const natsStatus status = js_PublishMsgAsync(context_.get(), &taken, &options);
        if (status == NATS_OK)
            message = nullptr;
        return status;
    }

    void serve() noexcept {
        tarvik_posix::Pacing connect_pacing(connect_first, connect_longest);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
            }
            if (!connection_) {
                const bool made = connect();
                if (made)
                    connect_pacing.reset();
                std::unique_lock lock(mutex_);
                if (!made)
                    wake_.wait_for(lock, connect_pacing.next(), [&] { return stopping_; });
                continue;
            }
            std::vector<natsMsg *> due;
            bool closed;
            {
                std::unique_lock lock(mutex_);
                const auto ready = [&] {
                    return stopping_ || closed_ ||
                           (connected_ && !resend_.empty() && clock::now() >= resend_at_);
                };
                while (!ready()) {
                    if (resend_.empty())
                        wake_.wait(lock);
                    else
                        wake_.wait_until(lock, resend_at_);
                }
                if (stopping_)
                    return;
                closed = std::exchange(closed_, false);
                if (!closed)
                    due.swap(resend_);
            }
            if (closed) {
                drop_connection();
                continue;
            }
            {
                // One that fails, the node gone again, leaves the rest for
                // the next round, and so does the stop.
                std::shared_lock use(use_);
                for (natsMsg *&message : due)
                    if (!context_ || !connected_ || stop_asked() || send(message) != NATS_OK)
                        break;
            }
            std::lock_guard lock(mutex_);
            for (natsMsg *message : due)
                if (message)
                    put_back(message);
        }
    }

    bool stop_asked() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // A message to send again, after a pause that grows while the cluster
    // keeps failing and starts over at its first acknowledgement. Under
    // mutex_.
    void put_back(natsMsg *message) {
        if (resend_.empty()) {
            resend_at_ = clock::now() + resend_pacing_.next();
            wake_.notify_all();
        }
        resend_.push_back(message);
    }

    // One attempt: the connection, the JetStream context, the streams.
    bool connect() noexcept {
        try {
            natsConnection *made = nullptr;
            natsStatus status = natsConnection_Connect(&made, options_.get());
            if (status != NATS_OK) {
                lost("cannot connect to " + seeds_ + ": " + client_reason(status));
                return false;
            }
            tarvik_nats::ConnectionOwner connection(made);
            jsOptions options;
            jsOptions_Init(&options);
            options.PublishAsync.MaxPending = client_max_pending;
            // The bridge's window keeps well below MaxPending: a publish that
            // still finds it full gives up at once, and is tried again.
            options.PublishAsync.StallWait = 1;
            options.PublishAsync.AckHandler = on_acknowledged;
            // NOLINTNEXTLINE(performance-no-int-to-ptr): a key, as above
            options.PublishAsync.AckHandlerClosure = reinterpret_cast<void *>(callback_id_);
            jsCtx *context = nullptr;
            status = natsConnection_JetStream(&context, connection.get(), &options);
            if (status != NATS_OK) {
                lost("no JetStream context: " + client_reason(status));
                return false;
            }
            tarvik_nats::ContextOwner owned_context(context);
            std::string why = make_stream(context, scene_stream_config());
            if (why.empty())
                why = make_stream(context, status_stream_config());
            if (!why.empty()) {
                natsConnection_Close(connection.get());
                lost(why);
                return false;
            }
            {
                std::unique_lock use(use_);
                connection_ = std::move(connection);
                context_ = std::move(owned_context);
                connected_ = !natsConnection_IsReconnecting(connection_.get());
            }
            note_endpoint();
            if (connected_ && events_.connected)
                events_.connected();
            return true;
        } catch (const std::exception &error) {
            lost(error.what());
            return false;
        }
    }

    // After the client closed the connection for good (it gave up a node
    // that refused it, say): the messages that wait go again on the next.
    void drop_connection() {
        std::unique_lock use(use_);
        connected_ = false;
        context_.reset();
        connection_.reset();
    }

    struct StreamConfig {
        std::string name;
        std::vector<std::string> subjects;
        int64_t max_bytes;
        int64_t max_age_ns;
        int64_t per_subject;
    };

    StreamConfig scene_stream_config() const {
        const std::string prefix = tarvik_nats::subject_of(settings_.subject_prefix);
        return {settings_.stream,
                {prefix + ".*.*.scene"},
                settings_.max_bytes,
                int64_t(settings_.max_age.count()) * 1'000'000'000,
                -1};
    }

    StreamConfig status_stream_config() const {
        const std::string prefix = tarvik_nats::subject_of(settings_.subject_prefix);
        return {tarvik_nats::status_stream_name(settings_.stream),
                {prefix + ".*.status", prefix + ".*.*.classes"},
                status_stream_bytes,
                0,
                1};
    }

    // Makes the stream unless it exists; "" or why not.
    std::string make_stream(jsCtx *context, const StreamConfig &wanted) {
        jsStreamInfo *found = nullptr;
        jsErrCode code = jsErrCode(0);
        natsStatus status = js_GetStreamInfo(&found, context, wanted.name.c_str(), nullptr, &code);
        tarvik_nats::StreamInfoOwner info(found);
        if (status == NATS_OK)
            return "";
        if (code != JSStreamNotFoundErr && status != NATS_NOT_FOUND)
            return "cannot look up the stream " + wanted.name + ": " + client_reason(status);
        std::vector<const char *> subjects;
        for (const std::string &subject : wanted.subjects)
            subjects.push_back(subject.c_str());
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = wanted.name.c_str();
        config.Subjects = subjects.data();
        config.SubjectsLen = int(subjects.size());
        config.Storage = js_FileStorage;
        config.Replicas = settings_.replicas;
        config.MaxBytes = wanted.max_bytes;
        config.MaxAge = wanted.max_age_ns;
        config.MaxMsgsPerSubject = wanted.per_subject;
        config.Discard = js_DiscardOld;
        config.Duplicates = duplicate_window_ns;
        jsStreamInfo *added = nullptr;
        status = js_AddStream(&added, context, &config, nullptr, &code);
        info.reset(added);
        if (status != NATS_OK)
            return "cannot make the stream " + wanted.name + ": " + client_reason(status);
        log("made the stream " + wanted.name + " (" + std::to_string(settings_.replicas) +
            " replicas)");
        return "";
    }

    void note_endpoint() {
        char url[512] = "";
        {
            std::shared_lock use(use_);
            if (!connection_ ||
                natsConnection_GetConnectedUrl(connection_.get(), url, sizeof url) != NATS_OK)
                return;
        }
        std::string text = url;
        // The client says nats:// for a TLS connection too.
        if (settings_.nats.servers.front().tls && text.starts_with("nats://"))
            text = "tls://" + text.substr(7);
        std::lock_guard lock(mutex_);
        endpoint_ = text;
    }

    void lost(const std::string &why) {
        if (events_.lost)
            events_.lost(why);
    }
    void log(const std::string &line) {
        if (events_.log)
            events_.log(line);
    }

    static void on_disconnected(natsConnection *, void *closure) {
        with_target(closure, [](NatsPublisher &self) {
            if (self.connected_.exchange(false))
                self.lost("the connection was lost");
        });
    }

    static void on_reconnected(natsConnection *, void *closure) {
        with_target(closure, [](NatsPublisher &self) { self.reconnected(); });
    }

    void reconnected() {
        {
            std::shared_lock use(use_);
            if (!connection_)
                return;
        }
        note_endpoint();
        {
            // What waits for its PubAck goes again at once to the new node.
            std::lock_guard lock(mutex_);
            connected_ = true;
            resend_at_ = clock::now();
            resend_pacing_.reset();
        }
        wake_.notify_all();
        if (events_.connected)
            events_.connected();
    }

    static void on_closed(natsConnection *, void *closure) {
        with_target(closure, [](NatsPublisher &self) { self.closed(); });
    }

    void closed() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            closed_ = true;
        }
        if (connected_.exchange(false))
            lost("the connection was closed");
        wake_.notify_all();
    }

    static void on_error(natsConnection *, natsSubscription *, natsStatus status, void *closure) {
        with_target(closure,
                    [&](NatsPublisher &self) { self.log("NATS: " + client_reason(status)); });
    }

    static void on_acknowledged(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *error,
                                void *closure) {
        // A publisher gone has reported the message as not stored.
        if (!with_target(closure,
                         [&](NatsPublisher &self) { self.acknowledged(message, ack, error); }))
            natsMsg_Destroy(message);
    }

    void acknowledged(natsMsg *message, jsPubAck *ack, jsPubAckErr *error) {
        bool stored = ack != nullptr;
        std::string refusal;
        uint64_t ticket = 0;
        {
            std::lock_guard lock(mutex_);
            if (!stored && error && passing(*error) && !stopping_) {
                // Kept, and sent again with its Nats-Msg-Id.
                put_back(message);
                return;
            }
            if (stored)
                resend_pacing_.reset();
            const auto entry = tickets_.find(message);
            if (entry != tickets_.end()) {
                ticket = entry->second;
                tickets_.erase(entry);
            }
        }
        if (!stored && error)
            refusal = error->ErrText ? error->ErrText : natsStatus_GetText(error->Err);
        natsMsg_Destroy(message);
        if (!refusal.empty())
            log("the cluster refused a message: " + refusal);
        if (ticket && events_.acknowledged)
            events_.acknowledged(ticket, stored);
    }

    const JetStreamSettings settings_;
    const Events events_;
    uintptr_t callback_id_ = 0; // what the client's callbacks carry
    const std::string run_id_;  // tells this run's Nats-Msg-Id from an earlier run's
    std::string seeds_;
    tarvik_nats::OptionsOwner options_;

    // Held shared while the connection is used, alone while it is replaced.
    std::shared_mutex use_;
    tarvik_nats::ConnectionOwner connection_;
    tarvik_nats::ContextOwner context_;
    std::atomic<bool> connected_{false};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string endpoint_;
    bool stopping_ = false;
    bool stopped_ = false;
    bool closed_ = false;
    uint64_t next_ticket_ = 0;
    std::unordered_map<const natsMsg *, uint64_t> tickets_;
    std::vector<natsMsg *> resend_; // owned: waiting to go again
    clock::time_point resend_at_;
    tarvik_posix::Pacing resend_pacing_{resend_first, resend_longest};
    std::thread thread_;
};

} // namespace

void check(const JetStreamSettings &settings) {
    if (!plain_stream_name(settings.stream))
        throw std::invalid_argument("the stream name '" + settings.stream +
                                    "' is not letters, digits, '-' and '_' only");
    if (settings.replicas < 1 || settings.replicas > 5)
        throw std::invalid_argument("a stream has 1 to 5 replicas");
    tarvik_nats::check_subject_prefix(settings.subject_prefix);
    tarvik_nats::check(settings.nats);
}

std::unique_ptr<Publisher> make_nats_publisher(JetStreamSettings settings,
                                               Publisher::Events events) {
    return std::make_unique<NatsPublisher>(std::move(settings), std::move(events));
}

} // namespace tarvik_bridge
