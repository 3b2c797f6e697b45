/*
 * Runs the caller's context in slices until the completion flag is set. Each slice is the time
 * left to the deadline, cut to 100 ms when a stop flag exists, and a context that has stopped is
 * restarted before the next slice. Leaving early closes the socket and runs single handlers until
 * the flag is set.
 */
#include "RunUntilDone.h"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds STOP_POLL{100};

}  // namespace

boost::system::error_code RunUntilDone(asio::io_context &ioContext, asio::ip::tcp::socket &socket, const bool &done,
                                       std::chrono::nanoseconds timeout, const std::atomic<bool> *stop) {
    // A context stopped by an earlier wait would return from run_for at once.
    ioContext.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    boost::system::error_code abandoned;
    while (!done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            abandoned = asio::error::timed_out;
            break;
        }
        if (stop != nullptr && stop->load()) {
            abandoned = asio::error::operation_aborted;
            break;
        }
        auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        // Example: a 10 s timeout with a stop flag runs up to about a hundred 100 ms slices,
        // checking the flag between them.
        if (stop != nullptr) slice = std::min<std::chrono::nanoseconds>(slice, STOP_POLL);
        ioContext.run_for(slice);
        if (ioContext.stopped()) ioContext.restart();
    }
    if (!done) {
        boost::system::error_code ignored;
        socket.close(ignored);
        ioContext.restart();
        // run_one returns 0 once no work remains, which also ends the loop if the handler never
        // comes.
        while (!done && ioContext.run_one() > 0) {
        }
    }
    return abandoned;
}
