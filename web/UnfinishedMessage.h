#pragma once

#include <cstddef>

// The bytes that a connection's WebSocket message holds while it is being read, counted against
// one limit for all connections together: one message may be 16 MiB, but a page that sends all
// but the end of one and then waits holds it for the idle limit of 300 s, and so could as many
// connections as a local program cares to open.
class UnfinishedMessage {
public:
    // Pages send messages of a few hundred bytes. Two messages of the largest size can be read
    // at once; a third large one is refused while they are, and the memory of all unfinished
    // messages stays well under 64 MiB, growth of their buffers included.
    static constexpr std::size_t kLimit = 32 * 1024 * 1024;

    UnfinishedMessage() = default;
    UnfinishedMessage(const UnfinishedMessage &) = delete;
    UnfinishedMessage &operator=(const UnfinishedMessage &) = delete;
    ~UnfinishedMessage() { Finish(); }

    // `bytes` more are held; false, holding nothing more, when that would take all connections
    // together past the limit.
    bool Hold(std::size_t bytes);
    // The message is done or dropped: its bytes no longer count.
    void Finish();

    // What all connections hold now.
    static std::size_t Total();

private:
    std::size_t held_ = 0;
};
