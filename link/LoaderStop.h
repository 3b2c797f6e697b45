#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// The stop request of the allowed-site loader: the flag its exchange polls while it waits on
// the network, and the wait that replaces its pause between attempts.
class LoaderStop {
public:
    void Stop();
    bool IsStopped() const { return stopped_.load(); }
    // Waits up to the duration; true once a stop was requested.
    bool WaitFor(std::chrono::nanoseconds duration);
    const std::atomic<bool> &Flag() const { return stopped_; }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopped_{false};
};
