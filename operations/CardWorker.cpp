#include "CardWorker.h"

#include "IoThread.h"
#include "LogManager.h"

namespace {

// Written only once the worker thread has been joined: the sign that a stop ended the ordinary
// way, not by leaving a stuck job behind.
const char *const WORKER_JOINED = "card worker joined";

thread_local const std::atomic<bool> *currentStopping = nullptr;

}  // namespace

CardWorker &CardWorker::GetInstance() {
    static CardWorker worker;
    return worker;
}

CardWorker::CardWorker()
    : ioContext_(std::make_unique<boost::asio::io_context>(1)), work_(boost::asio::make_work_guard(*ioContext_)) {
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = std::thread([this, ended = std::move(ended)]() mutable {
        currentStopping = &stopping_;
        RunIoThread(*ioContext_);
        ended.set_value();
    });
}

CardWorker::~CardWorker() {
    // A worker still stuck in a job is never destroyed: the process ends without destructors.
    if (!stopped_) Stop(std::chrono::milliseconds::max());
}

const std::atomic<bool> *CardWorker::Stopping() { return currentStopping; }

bool CardWorker::Stop(std::chrono::milliseconds wait) {
    if (stopped_) return true;
    stopping_.store(true);
    work_.reset();
    ioContext_->stop();
    const bool ended = wait == std::chrono::milliseconds::max()
                           ? (ended_.wait(), true)
                           : ended_.wait_for(wait) == std::future_status::ready;
    if (!ended) return false;
    thread_.join();
    stopped_ = true;
    LOG_DEBUG << WORKER_JOINED;
    // Destroys the jobs that never ran, and with them the connections they kept alive.
    ioContext_.reset();
    return true;
}
