/*
 * Creates a fixed number of I/O contexts, each kept from running out of work by a guard, and hands
 * them out in turn. Start runs one thread per context; Stop ends their runs and Join waits for
 * them, which the destructor does in that order.
 */
#include "IoContextPool.h"

#include "IoThread.h"

IoContextPool::IoContextPool(std::size_t size) {
    // With no context, Next would divide by zero and Main would read an empty vector.
    if (size == 0) size = 1;
    contexts_.reserve(size);
    guards_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        // One thread runs each context; other threads (the card worker) still post to it.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
}

IoContextPool::~IoContextPool() {
    // Stop must come first, since the work guards would otherwise keep every run, and so the
    // joins, from returning.
    Stop();
    Join();
}

boost::asio::io_context &IoContextPool::Next() {
    // Only distinctness of the counter matters, so relaxed order suffices; with three contexts,
    // calls get 0, 1, 2, 0 and so on.
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoContextPool::Start() {
    threads_.reserve(contexts_.size());
    try {
        for (auto &context : contexts_) {
            boost::asio::io_context *ioc = context.get();
            threads_.emplace_back([ioc] { RunIoThread(*ioc); });
            // Updated after each thread that did start, so it holds the right count when a later
            // one throws.
            started_ = threads_.size();
        }
    } catch (...) {
        Stop();
        Join();
        throw;
    }
}

void IoContextPool::Stop() {
    for (auto &context : contexts_) context->stop();
}

void IoContextPool::Join() {
    for (auto &thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}
