#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

// The one thread of the process that talks to cards. One unpower resets every other handle to
// the card, so card work must not overlap; and a card (or the back-end server) can take seconds
// or stop answering, so no I/O thread may wait on it. Jobs run one at a time, in the order they
// were posted: the queue is the card lock, and a fair one.
class CardWorker {
public:
    // The process's worker, started on first use.
    static CardWorker &GetInstance();

    CardWorker();
    ~CardWorker();
    CardWorker(const CardWorker &) = delete;
    CardWorker &operator=(const CardWorker &) = delete;

    // Queues a job; it runs after every job posted before it. A job hands its result back by
    // posting to its connection's executor. Only the I/O threads post, so nothing posts once
    // they have been joined and Stop has run.
    template <class Job>
    void Post(Job &&job) {
        boost::asio::post(*ioContext_, std::forward<Job>(job));
    }

    // The stop flag of the worker whose job runs on the calling thread; null on any other thread.
    // It is set as soon as Stop is called: a job that waits on the network (the signing
    // exchange) gives up on it, so the worker can still be joined within the stop's limit.
    static const std::atomic<bool> *Stopping();

    // Sets the stop flag, stops taking jobs and waits at most `wait` for the job that runs now.
    // True when the thread has ended (it is joined, and every queued job is destroyed unrun,
    // releasing what it held); false when it is still inside a job, for example a PC/SC call
    // that never returns: then nothing it may touch can be destroyed, and the process has to end
    // without destructors.
    bool Stop(std::chrono::milliseconds wait);

private:
    std::unique_ptr<boost::asio::io_context> ioContext_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::future<void> ended_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    bool stopped_ = false;
};
