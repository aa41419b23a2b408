/*
 * Keeps the newest messages in one queue that several readers follow at their own pace. Messages
 * are numbered in the order pushed: first_ is the number of the oldest kept, and a reader holds
 * the number it wants next, so dropping old messages needs no change to the readers. One mutex
 * guards the queue, the numbers and the list of readers.
 */
#include "tarvik_sim/feed.hpp"

#include <tarvik_framing/framing.hpp>

#include <algorithm>
#include <stdexcept>

namespace tarvik_sim {

Feed::Feed(std::size_t backlog, std::size_t backlog_bytes)
    : backlog_(std::max<std::size_t>(backlog, 1)), backlog_bytes_(backlog_bytes) {}

void Feed::push(std::vector<uint8_t> message) {
    // Room for the length that the prefix framing puts in front of a
    // message that is not a frame.
    if (message.empty() || message.size() > tarvik_framing::max_message_size - 4)
        throw std::invalid_argument("a fed message holds 1 byte to 2 GiB");
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(message));
    std::lock_guard lock(mutex_);
    bytes_ += shared->size();
    messages_.push_back(std::move(shared));
    // A reader starts after the messages pushed before it: with none open,
    // no one will read what is kept.
    while (messages_.size() > (readers_.empty() ? 0 : backlog_) ||
           (messages_.size() > 1 && bytes_ > backlog_bytes_)) {
        bytes_ -= messages_.front()->size();
        messages_.pop_front();
        ++first_;
    }
    // Done under the lock, which ~Reader takes too, so a reader cannot go while its event is being
    // set.
    for (const tarvik_posix::Wakeup *reader : readers_)
        reader->wake();
}

uint64_t Feed::pushed() const {
    std::lock_guard lock(mutex_);
    return first_ + messages_.size();
}

Feed::Reader::Reader(Feed &feed) : feed_(feed) {
    std::lock_guard lock(feed_.mutex_);
    position_ = feed_.first_ + feed_.messages_.size();
    feed_.readers_.push_back(&event_);
}

Feed::Reader::~Reader() {
    std::lock_guard lock(feed_.mutex_);
    std::erase(feed_.readers_, &event_);
}

std::shared_ptr<const std::vector<uint8_t>> Feed::Reader::next() {
    // Drained before the queue is looked at, so a push that comes later leaves the event set. A
    // call takes one message: read until null before waiting again.
    event_.drain();
    std::lock_guard lock(feed_.mutex_);
    // With position_ 3 and first_ 5, two messages count as skipped and reading goes on at 5.
    if (position_ < feed_.first_) {
        skipped_ += feed_.first_ - position_;
        position_ = feed_.first_;
    }
    if (position_ == feed_.first_ + feed_.messages_.size())
        return nullptr;
    return feed_.messages_[std::size_t(position_++ - feed_.first_)];
}

void frame_message(std::vector<uint8_t> &out, int32_t data_format,
                   const std::vector<uint8_t> &message) {
    tarvik_framing::Framing::of(data_format)
        .write_message(out, message.data(), message.size(),
                       tarvik_framing::Framing::states_its_size(message.data(), message.size()));
}

} // namespace tarvik_sim
