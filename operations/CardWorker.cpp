#include "CardWorker.h"

#include "IoThread.h"

CardWorker &CardWorker::GetInstance() {
    static CardWorker worker;
    return worker;
}

CardWorker::CardWorker()
    : ioContext_(std::make_unique<boost::asio::io_context>(1)), work_(boost::asio::make_work_guard(*ioContext_)) {
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = std::thread([this, ended = std::move(ended)]() mutable {
        RunIoThread(*ioContext_);
        ended.set_value();
    });
}

CardWorker::~CardWorker() {
    // A worker still stuck in a job is never destroyed: the process ends without destructors.
    if (!stopped_) Stop(std::chrono::milliseconds::max());
}

bool CardWorker::Stop(std::chrono::milliseconds wait) {
    if (stopped_) return true;
    work_.reset();
    ioContext_->stop();
    const bool ended = wait == std::chrono::milliseconds::max()
                           ? (ended_.wait(), true)
                           : ended_.wait_for(wait) == std::future_status::ready;
    if (!ended) return false;
    thread_.join();
    stopped_ = true;
    // Destroys the jobs that never ran, and with them the connections they kept alive.
    ioContext_.reset();
    return true;
}
