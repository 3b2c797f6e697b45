// A session's one deadline: only the deadline still set when its time comes counts, and the
// wait never keeps a session alive.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "SessionDeadline.h"

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = SessionDeadline::Clock;

namespace {

struct Owner : std::enable_shared_from_this<Owner> {
    explicit Owner(net::io_context &io) : deadline(io.get_executor()) {}

    void Set(Clock::duration after) { SetAt(Clock::now() + after); }
    void SetAt(Clock::time_point when) {
        deadline.At(when, weak_from_this(), [](Owner &self) { ++self.passed; });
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

struct QueuedCase {
    const char *name;
    // Run by a handler that comes in the same pass as the deadline's own wake, due at `due`.
    std::function<void(Owner &, Clock::time_point due)> act;
    int passed;
    bool stillSet;
};

// The rows above move the deadline before its wait is due, so the old wait ends cancelled. Here
// the deadline is moved by a handler that the reactor queued in the same pass as the deadline's
// own wake: cancel() can no longer reach that wake, which arrives without an error, and only the
// round that is set when it runs decides.
TEST(SessionDeadline, AWakeAlreadyQueuedCountsOnlyForTheRoundStillSet) {
    const QueuedCase cases[] = {
        {"cleared", [](Owner &o, Clock::time_point) { o.deadline.Clear(); }, 0, false},
        {"moved an hour on", [](Owner &o, Clock::time_point) { o.Set(1h); }, 0, true},
        {"moved earlier", [](Owner &o, Clock::time_point due) { o.SetAt(due - 1ms); }, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        net::io_context io;
        auto owner = std::make_shared<Owner>(io);
        const auto start = Clock::now();
        const auto due = start + 2ms;
        owner->SetAt(due);
        net::steady_timer mover(io, start + 1ms);
        mover.async_wait([&](boost::system::error_code) { c.act(*owner, due); });
        // Nothing has run the context yet: its first pass finds both due, and queues the mover's
        // wake (the earlier) before the deadline's.
        while (Clock::now() <= due) std::this_thread::yield();
        EXPECT_EQ(io.run_one(), 1u);  // the mover
        io.poll();                    // the deadline's own wake, queued beside it
        // A deadline moved to a time already past still has its own wait to end.
        if (!c.stillSet) io.run();
        EXPECT_EQ(owner->passed, c.passed);
        EXPECT_EQ(owner->deadline.IsSet(), c.stillSet);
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
