#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include <boost/optional/optional.hpp>

// The answers of one connection in request order. A request whose answer comes later (from the
// card worker) takes its place here on the connection's own thread before its job leaves that
// thread, so that an answer can never arrive before its place; the answer fills the place when
// it comes. Only the front answer is written, and only once it is there.
//
// An answer stays here until its write is over (Written): the write reads it where it lies, so
// neither a push (places live in a deque) nor a Clear may move or free it.
template <class Reply>
class ReplyQueue {
public:
    // Reading pauses while this many answers wait, so that a client that sends without reading
    // cannot make the service hold an unbounded backlog.
    static constexpr std::size_t kLimit = 8;

    using Place = std::uint64_t;

    bool IsFull() const { return items_.size() >= kLimit; }
    bool IsEmpty() const { return items_.empty(); }

    void Push(Reply &&reply) { items_.push_back({next_++, std::move(reply)}); }

    // A place for an answer that Fill brings later.
    Place Take() {
        items_.push_back({next_, boost::none});
        return next_++;
    }

    // The answer for `place`; one whose place was dropped by Clear is dropped too. Place numbers
    // are never given twice, so a late answer cannot land in a newer request's place.
    void Fill(Place place, Reply &&reply) {
        for (auto &item : items_) {
            if (item.place == place) {
                item.reply.emplace(std::move(reply));
                return;
            }
        }
    }

    // The front answer, when it is there and is not already being written; it stays in the queue
    // (and in place) until Written.
    Reply *NextToWrite() {
        if (writing_ || items_.empty() || !items_.front().reply) return nullptr;
        writing_ = true;
        return &*items_.front().reply;
    }

    bool IsWriting() const { return writing_; }

    // The front answer's write is over, whether it succeeded or not.
    void Written() {
        writing_ = false;
        items_.pop_front();
    }

    // Nothing more will be written: every answer and place not yet started is dropped. The one
    // being written stays until Written.
    void Clear() { items_.erase(items_.begin() + (writing_ ? 1 : 0), items_.end()); }

private:
    struct Item {
        Place place;
        boost::optional<Reply> reply;
    };

    std::deque<Item> items_;
    Place next_ = 0;
    bool writing_ = false;
};
