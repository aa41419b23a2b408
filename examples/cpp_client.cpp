// A C++ client: subscribes to one channel and counts messages once a second
// until Ctrl-C (or the given number of seconds). The handle and the
// subscription are owned by unique_ptrs, so every way out of main, an
// exception included, unsubscribes before it deletes.
#include <tarvik.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <syslog.h>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

struct Free {
    void operator()(void *buffer) const noexcept { std::free(buffer); }
};
using Message = std::unique_ptr<void, Free>;

class Subscriber {
  public:
    Subscriber(int32_t channel, int32_t data_format)
        : handle_(tarvik_create(channel, data_format, this)) {
        if (!handle_)
            throw std::runtime_error("tarvik_create failed");
        tarvik_set_on_message_arrived_callback(handle_.get(), &Subscriber::on_message);
        tarvik_set_on_connect_callback(handle_.get(), &Subscriber::on_connect);
        tarvik_set_on_disconnect_callback(handle_.get(), &Subscriber::on_disconnect);
        tarvik_set_reconnect(handle_.get(), true);
    }
    // The handle keeps `this` as its user_data.
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    void subscribe() {
        if (int result = tarvik_subscribe(handle_.get()); result != 0)
            throw std::runtime_error("subscribe failed: " + std::to_string(result));
        subscription_.reset(handle_.get());
    }
    unsigned long messages() const { return messages_.load(std::memory_order_relaxed); }

  private:
    static void on_message(void *message, void *self) {
        Message owned(message); // every delivered buffer belongs to the client
        static_cast<Subscriber *>(self)->messages_.fetch_add(1, std::memory_order_relaxed);
    }
    static void on_connect(void *) { std::fputs("connected\n", stderr); }
    static void on_disconnect(void *) { std::fputs("stream lost\n", stderr); }

    struct Delete {
        void operator()(tarvik_t *handle) const noexcept { tarvik_delete(handle); }
    };
    struct Unsubscribe {
        void operator()(tarvik_t *handle) const noexcept { tarvik_unsubscribe(handle); }
    };

    std::atomic<unsigned long> messages_{0};
    // Destroyed in reverse order: the subscription ends before the handle goes.
    std::unique_ptr<tarvik_t, Delete> handle_;
    std::unique_ptr<tarvik_t, Unsubscribe> subscription_;
};

} // namespace

int main(int argc, char **argv) {
    const int32_t channel = argc > 1 ? std::atoi(argv[1]) : -1;
    const int32_t data_format = argc > 2 ? std::atoi(argv[2]) : 3;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 0;
    openlog("cpp_client", LOG_PERROR, LOG_USER); // library errors on stderr too
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    try {
        Subscriber subscriber(channel, data_format);
        subscriber.subscribe();
        unsigned long last = 0;
        for (int elapsed = 0; !stop_requested && (seconds == 0 || elapsed < seconds); ++elapsed) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const unsigned long now = subscriber.messages();
            std::printf("%lu messages, %lu/s\n", now, now - last);
            std::fflush(stdout);
            last = now;
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
