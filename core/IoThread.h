#pragma once

#include <boost/asio/io_context.hpp>

// The body of each I/O thread: runs the shared I/O context until it is stopped. An exception
// that escapes a handler is logged at warning and the thread goes back to work, so nothing a
// request does can end the process.
void RunIoThread(boost::asio::io_context &ioc);
