// Messages that reach the provider from outside, e.g. a device's stream
// relayed through an MQTT broker, and go to every session open when they
// arrive, each in the framing that its client asked for.
#pragma once

#include <tarvik_posix/wakeup.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvik_sim {

class Feed {
  public:
    // A session that falls more than `backlog` messages, or more than
    // `backlog_bytes` bytes (the newest message always kept), behind skips
    // the oldest; Reader::skipped() counts them. While no session reads,
    // nothing is kept.
    explicit Feed(std::size_t backlog = 1024, std::size_t backlog_bytes = SIZE_MAX);
    Feed(const Feed &) = delete;
    Feed &operator=(const Feed &) = delete;

    // Hands a message (as a client receives it) to every open session.
    // Throws std::invalid_argument for an empty message or one of 2^31 bytes
    // or more, which no framing can carry.
    void push(std::vector<uint8_t> message);
    uint64_t pushed() const;

    // One session's place in the feed, from the message after its creation
    // on. Thread-safe against push().
    class Reader {
      public:
        explicit Reader(Feed &feed); // throws std::system_error
        ~Reader();
        Reader(const Reader &) = delete;
        Reader &operator=(const Reader &) = delete;

        // Readable when a message may be waiting.
        int event_fd() const { return event_.fd(); }
        // The next message, or null when there is none yet.
        std::shared_ptr<const std::vector<uint8_t>> next();
        uint64_t skipped() const { return skipped_; }

      private:
        Feed &feed_;
        const tarvik_posix::Wakeup event_;
        uint64_t position_ = 0;
        uint64_t skipped_ = 0;
    };

  private:
    const std::size_t backlog_;
    const std::size_t backlog_bytes_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<const std::vector<uint8_t>>> messages_;
    std::size_t bytes_ = 0; // in messages_
    uint64_t first_ = 0;    // index of messages_.front()
    std::vector<const tarvik_posix::Wakeup *> readers_;
};

// The wire bytes of `message` in the framing of `data_format`: after a
// 12-byte header in the header framing; in the prefix framing as it is when
// it begins with its own size (as every scene message does), otherwise after
// a four-byte length of its own, so that the client receives a frame that
// begins with its size.
void frame_message(std::vector<uint8_t> &out, int32_t data_format,
                   const std::vector<uint8_t> &message);

} // namespace tarvik_sim
