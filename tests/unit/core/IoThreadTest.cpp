/*
 * Checks that RunIoThread logs a warning for each handler that throws, with the message of a
 * std::exception or "unknown" for anything else, and keeps running the later handlers until the
 * context is stopped.
 */
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "IoThread.h"
#include "LogCapture.h"

TEST(IoThread, HandlerExceptionsAreLoggedAndTheThreadGoesOn) {
    LogCapture capture(3);
    boost::asio::io_context ioc;
    bool ranAfter = false;
    boost::asio::post(ioc, [] { throw std::runtime_error("boom"); });
    boost::asio::post(ioc, [] { throw 42; });
    boost::asio::post(ioc, [&] {
        ranAfter = true;
        ioc.stop();
    });
    std::thread worker([&] { RunIoThread(ioc); });
    worker.join();
    EXPECT_TRUE(ranAfter);
    const std::vector<std::string> want = {"warning||io thread exception:boom",
                                           "warning||io thread exception:unknown"};
    EXPECT_EQ(want, capture.Lines());
}
