#pragma once

#include <atomic>

// Set on the connection's thread once its client is known to have gone (reset, failed read or
// write, WebSocket closed); read by the card worker before a job of that connection starts, so
// that no card or back-end work is done for nobody. The jobs share this, not the session: a
// job waiting in the worker's queue must not keep a gone connection's socket.
class ConnectionGone {
public:
    void Mark() { gone_.store(true, std::memory_order_relaxed); }
    bool IsMarked() const { return gone_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> gone_{false};
};
