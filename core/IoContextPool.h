#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

// The I/O threads: each runs an I/O context of its own, and every connection lives on one of
// them from its accept to its end. Handing each step of a connection between threads that share
// one context costs far more than a request's own work, and a connection whose steps all run on
// one thread needs no strand.
class IoContextPool {
public:
    explicit IoContextPool(std::size_t size);
    ~IoContextPool();
    IoContextPool(const IoContextPool &) = delete;
    IoContextPool &operator=(const IoContextPool &) = delete;

    std::size_t Size() const { return contexts_.size(); }

    // The context of the listeners and the signal set.
    boost::asio::io_context &Main() { return *contexts_.front(); }

    // The context for the next accepted connection, taking the contexts in turn.
    boost::asio::io_context &Next();

    // Starts one thread per context. When a thread cannot be started, the ones that did are
    // stopped and joined, and the error is thrown; Started() then tells how many there were.
    void Start();
    std::size_t Started() const { return started_; }

    // Stops every context; the threads return from their run.
    void Stop();

    // Waits until every thread has returned.
    void Join();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    // Without work of its own a context with no connection yet would return from run at once.
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    std::size_t started_ = 0;
};
