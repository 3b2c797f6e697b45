#pragma once

#include <cstddef>

// The memory that a connection's WebSocket message holds while it is being read, counted
// against one limit for all connections together: one message may be 16 MiB, but a page that
// sends all but the end of one and then waits holds it for the idle limit of 300 s, and so could
// as many connections as a local program cares to open.
class UnfinishedMessage {
public:
    // Pages send messages of a few hundred bytes. A message up to this size is the connection's
    // own and draws nothing from the shared limit, so that no sender of large messages can make
    // an ordinary page's messages fail.
    static constexpr std::size_t kOwnBytes = 64 * 1024;
    // Two messages of the largest size can be read at once; a third large one is refused while
    // they are, and the memory of all unfinished messages stays well under 64 MiB.
    static constexpr std::size_t kLimit = 32 * 1024 * 1024;

    UnfinishedMessage() = default;
    UnfinishedMessage(const UnfinishedMessage &) = delete;
    UnfinishedMessage &operator=(const UnfinishedMessage &) = delete;
    ~UnfinishedMessage() { Finish(); }

    // The message has grown to `size` bytes in a buffer of `capacity` bytes, which is what it
    // costs. False, and nothing more held, when that would take all connections together past
    // the limit.
    bool Hold(std::size_t size, std::size_t capacity);
    // The message is done or dropped: it no longer counts.
    void Finish();
    // Whether the message holds part of the shared limit.
    bool Holds() const { return held_ > 0; }

    // What all connections hold now.
    static std::size_t Total();

private:
    std::size_t held_ = 0;
};
