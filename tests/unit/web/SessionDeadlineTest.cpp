// A session's one deadline: only the deadline still set when its time comes counts, and the
// wait never keeps a session alive.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "SessionDeadline.h"

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = SessionDeadline::Clock;

namespace {

struct Owner : std::enable_shared_from_this<Owner> {
    explicit Owner(net::io_context &io) : deadline(io.get_executor()) {}

    void Set(Clock::duration after) {
        deadline.At(Clock::now() + after, weak_from_this(), [](Owner &self) { ++self.passed; });
    }

    SessionDeadline deadline;
    int passed = 0;
};

}  // namespace

struct DeadlineCase {
    const char *name;
    std::function<void(Owner &)> act;
    int passed;
};

TEST(SessionDeadline, OnlyTheDeadlineStillSetPasses) {
    const DeadlineCase cases[] = {
        {"set once", [](Owner &o) { o.Set(1ms); }, 1},
        {"moved later", [](Owner &o) {
             o.Set(1ms);
             o.Set(20ms);
         }, 1},
        {"moved from an hour to now", [](Owner &o) {
             o.Set(1h);
             o.Set(0ms);
         }, 1},
        {"cleared", [](Owner &o) {
             o.Set(0ms);
             o.deadline.Clear();
         }, 0},
        {"cleared, then set again", [](Owner &o) {
             o.Set(0ms);
             o.deadline.Clear();
             o.Set(1ms);
         }, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        net::io_context io;
        auto owner = std::make_shared<Owner>(io);
        c.act(*owner);
        // Every wait ends, passed or cancelled, well within this.
        io.run_for(5s);
        EXPECT_TRUE(io.stopped());
        EXPECT_EQ(owner->passed, c.passed);
        EXPECT_FALSE(owner->deadline.IsSet());
    }
}

// A wait far in the future does not keep its session: once the connection's last handler lets
// go, the session goes, and its deadline with it.
TEST(SessionDeadline, HoldsItsSessionOnlyWeakly) {
    net::io_context io;
    auto owner = std::make_shared<Owner>(io);
    owner->Set(1h);
    EXPECT_TRUE(owner->deadline.IsSet());
    std::weak_ptr<Owner> watched = owner;
    owner.reset();
    EXPECT_TRUE(watched.expired());
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
}
