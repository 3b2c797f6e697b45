#pragma once

#include <atomic>
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// The back-end clients wait on one socket operation at a time, on a private I/O context that
// their own thread runs: the card worker's or the loader's, never an I/O thread's.
//
// Runs ioContext until the pending operation on socket has set done, for at most timeout and
// less once *stop is set (looked at every tenth of a second, so a stop is heard promptly). An
// operation that has not completed by then is cancelled by closing the socket, and the context
// runs on until its handler has run: the handler refers to the caller's stack. Returns an empty
// code when done, timed_out when the time ran out, operation_aborted after a stop.
boost::system::error_code RunUntilDone(boost::asio::io_context &ioContext, boost::asio::ip::tcp::socket &socket,
                                       const bool &done, std::chrono::nanoseconds timeout,
                                       const std::atomic<bool> *stop);
