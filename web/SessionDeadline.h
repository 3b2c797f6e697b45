#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

// The one deadline of a session: set, moved or cleared at any moment from the session's own
// thread. When it passes, `onPassed(session)` runs there, unless the deadline was moved or
// cleared meanwhile: a cancelled wait may already be on its way, and only the round that is still
// set counts. The wait holds the session only weakly, so a timer never keeps a session whose
// connection has ended.
class SessionDeadline {
public:
    using Clock = std::chrono::steady_clock;

    template <class Executor>
    explicit SessionDeadline(const Executor &executor) : timer_(executor) {}

    template <class Session, class OnPassed>
    void At(Clock::time_point when, std::weak_ptr<Session> session, OnPassed onPassed) {
        ++round_;
        set_ = true;
        timer_.expires_at(when);
        timer_.async_wait([this, session = std::move(session), round = round_,
                           onPassed = std::move(onPassed)](boost::system::error_code) {
            auto self = session.lock();
            // The deadline lives in the session: while the session does, so does this.
            if (!self || !set_ || round != round_) return;
            set_ = false;
            onPassed(*self);
        });
    }

    void Clear() {
        if (!set_) return;
        ++round_;
        set_ = false;
        timer_.cancel();
    }

    bool IsSet() const { return set_; }

private:
    boost::asio::steady_timer timer_;
    std::uint64_t round_ = 0;
    bool set_ = false;
};
