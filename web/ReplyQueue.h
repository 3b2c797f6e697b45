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
// Places live in a deque: a push does not move the answer that is being written.
template <class Reply>
class ReplyQueue {
public:
    // Reading pauses while this many answers wait, so that a client that sends without reading
    // cannot make the service hold an unbounded backlog.
    static constexpr std::size_t kLimit = 8;

    using Place = std::uint64_t;

    bool IsFull() const { return items_.size() >= kLimit; }
    bool IsEmpty() const { return items_.empty(); }

    void Push(Reply &&reply) { items_.emplace_back(std::move(reply)); }

    // A place for an answer that Fill brings later.
    Place Take() {
        items_.emplace_back();
        return first_ + items_.size() - 1;
    }

    // The answer for `place`; one whose place was dropped by Clear is dropped too.
    void Fill(Place place, Reply &&reply) {
        if (place < first_ || place - first_ >= items_.size()) return;
        items_[place - first_].emplace(std::move(reply));
    }

    // The front answer, when it is there and is not already being written; it stays in the queue
    // (and in place) until Written.
    Reply *NextToWrite() {
        if (writing_ || items_.empty() || !items_.front()) return nullptr;
        writing_ = true;
        return &*items_.front();
    }

    bool IsWriting() const { return writing_; }

    // The front answer has left.
    void Written() {
        writing_ = false;
        items_.pop_front();
        ++first_;
    }

    // Nothing more can leave (the connection is gone): every answer and place is dropped.
    void Clear() {
        first_ += items_.size();
        items_.clear();
        writing_ = false;
    }

private:
    std::deque<boost::optional<Reply>> items_;
    // The place number of the front item.
    Place first_ = 0;
    bool writing_ = false;
};
