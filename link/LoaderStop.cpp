/*
 * Stop sets the flag under the mutex, so a WaitFor caught between its check and its sleep cannot
 * miss the notify.
 */
#include "LoaderStop.h"

void LoaderStop::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_.store(true);
    }
    wake_.notify_all();
}

bool LoaderStop::WaitFor(std::chrono::nanoseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, duration, [this] { return stopped_.load(); });
}
