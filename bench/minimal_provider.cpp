#include "minimal_provider.hpp"

#include <tarvik_framing/framing.hpp>
#include <tarvik_posix/error_text.hpp>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

namespace bench {

namespace {

constexpr const char *bus_name = "com.ostrel.Plenvora1";
constexpr const char *object_path = "/com/ostrel/Plenvora1";
constexpr const char *interface = "com.ostrel.Plenvora1.Scene";
constexpr tarvik_framing::Framing framing(tarvik_framing::Framing::Kind::prefix);

} // namespace

// One stream: the same frame again and again, continued where a write that
// the socket cut short left it.
class MinimalProvider::Writer {
  public:
    Writer(tarvik_posix::Descriptor socket, uint32_t message_size, int64_t frames)
        : socket_(std::move(socket)), frame_(message_size), frames_left_(frames) {
        framing.write_field(frame_.data(), message_size);
    }
    ~Writer() {
        stop_.wake();
        if (thread_.joinable())
            thread_.join();
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Writes what the socket takes now, without waiting for room.
    void fill() { write(false); }
    // Writes on a thread of its own until the frames are done, the reader
    // hangs up or the writer goes, and then closes the socket.
    void start() {
        thread_ = std::thread([this] {
            write(true);
            socket_.reset();
        });
    }

  private:
    void write(bool wait) {
        while (frames_left_ != 0) {
            const ssize_t sent = send(socket_.get(), frame_.data() + offset_,
                                      frame_.size() - offset_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                offset_ += std::size_t(sent);
                if (offset_ == frame_.size()) {
                    offset_ = 0;
                    if (frames_left_ > 0)
                        --frames_left_;
                }
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait)
                    return;
                pollfd fds[2] = {{socket_.get(), POLLOUT, 0}, {stop_.fd(), POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 && errno != EINTR)
                    return;
                if (fds[1].revents != 0)
                    return;
                continue;
            }
            return;
        }
    }

    tarvik_posix::Descriptor socket_;
    std::vector<unsigned char> frame_;
    std::size_t offset_ = 0;
    int64_t frames_left_;
    tarvik_posix::Wakeup stop_;
    std::thread thread_;
};

MinimalProvider::MinimalProvider(Start start) : start_(start) {
    const auto fail = [](const std::string &what, int r) {
        throw std::runtime_error(what + ": " + tarvik_posix::error_text(-r));
    };
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SubscribeSocket", "iia{sb}", "hi", on_subscribe, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("UnsubscribeSocket", "i", "", on_unsubscribe, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus *raw_bus = nullptr;
    int r = sd_bus_open_system(&raw_bus);
    if (r < 0)
        fail("Cannot connect to the system bus", r);
    bus_.reset(raw_bus);
    sd_bus_slot *raw_slot = nullptr;
    r = sd_bus_add_object_vtable(bus_.get(), &raw_slot, object_path, interface, vtable, this);
    if (r < 0)
        fail(std::string("Cannot register ") + object_path, r);
    object_.reset(raw_slot);
    r = sd_bus_request_name(bus_.get(), bus_name, 0);
    if (r < 0)
        fail(std::string("Cannot own ") + bus_name, r);
    server_ = std::thread(&MinimalProvider::serve, this);
}

MinimalProvider::~MinimalProvider() {
    stop_.wake();
    server_.join();
    writers_.clear();
}

void MinimalProvider::set_stream(uint32_t message_size, int64_t frames) {
    if (!framing.accepts(message_size))
        throw std::invalid_argument("not a frame's length: " + std::to_string(message_size));
    std::lock_guard guard(lock_);
    message_size_ = message_size;
    frames_ = frames;
}

int MinimalProvider::on_subscribe(sd_bus_message *call, void *self, sd_bus_error *error) {
    auto *provider = static_cast<MinimalProvider *>(self);
    int32_t data_format = 0;
    int32_t channel = 0;
    int r = sd_bus_message_read(call, "ii", &data_format, &channel);
    if (r < 0)
        return r;
    if (!tarvik_framing::Framing::of(data_format).is_prefix())
        return sd_bus_error_set(error, "com.ostrel.Plenvora1.Error.InvalidArgument",
                                "this provider writes the prefix framing only");
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
        return -errno;
    tarvik_posix::Descriptor ours(ends[0]);
    tarvik_posix::Descriptor theirs(ends[1]);
    std::lock_guard guard(provider->lock_);
    auto writer =
        std::make_unique<Writer>(std::move(ours), provider->message_size_, provider->frames_);
    if (provider->start_ == Start::filled)
        writer->fill();
    const int32_t session = provider->next_session_++;
    r = sd_bus_reply_method_return(call, "hi", theirs.get(), session);
    if (r < 0)
        return r;
    writer->start();
    provider->writers_.emplace(session, std::move(writer));
    return 1;
}

int MinimalProvider::on_unsubscribe(sd_bus_message *call, void *self, sd_bus_error *error) {
    auto *provider = static_cast<MinimalProvider *>(self);
    int32_t session = 0;
    const int r = sd_bus_message_read(call, "i", &session);
    if (r < 0)
        return r;
    std::unique_ptr<Writer> writer;
    {
        std::lock_guard guard(provider->lock_);
        const auto found = provider->writers_.find(session);
        if (found == provider->writers_.end())
            return sd_bus_error_set(error, "com.ostrel.Plenvora1.SessionNotFound",
                                    "no such session");
        writer = std::move(found->second);
        provider->writers_.erase(found);
    }
    writer.reset();
    return sd_bus_reply_method_return(call, "");
}

void MinimalProvider::serve() {
    for (;;) {
        const int processed = sd_bus_process(bus_.get(), nullptr);
        if (processed < 0)
            return;
        if (processed > 0)
            continue;
        const int events = sd_bus_get_events(bus_.get());
        if (events < 0)
            return;
        pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), short(events), 0}, {stop_.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
    }
}

} // namespace bench
