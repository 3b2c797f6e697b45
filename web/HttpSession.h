#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>

#include "CardJobs.h"
#include "LogManager.h"
#include "NetError.h"
#include "SessionReplies.h"
#include "WebApplicationImpl.h"

class GlobalConfigure;

// What the plain-HTTP and the HTTPS session share: requests are read one after the other on the
// connection, each goes to the connection's own router, and the answers are written strictly in
// request order while the next request is already being read (pipelining). A request for a card
// operation takes its place in the answer queue before its job goes to the card worker.
//
// The connection is always in exactly one of these states, and each has one thing that ends it,
// so that no client can hold a connection for ever:
//
//   Reading   a request is being read. With nothing owed, the read deadline (30 s from the
//             moment the last answer left) ends it; while answers are owed there is no limit,
//             and the read itself sees a reset.
//   Paused    8 answers wait, nothing is read until one has left. The watch sees a reset.
//   Draining  nothing more is read (the client half-closed, sent what cannot be read, or asked
//             for an answer that closes); the answers owed are written. The watch sees a reset.
//   Closing   every answer has left; our end of the connection is sent and the peer's awaited,
//             for at most 5 s.
//   Closed    the socket is closed, or about to be once the write in progress has failed.
//
// A write has its own 30 s deadline: a client that does not read cannot hold an answer for ever.
// A reset or a failed write drops every answer not yet started, and the jobs behind them; the
// answer being written lives until its write is over.
//
// The session lives as long as its pending reads, writes and socket waits, and no longer: a card
// job holds only a weak reference, and the read deadline does not hold it either.
//
// Derived provides Run() and StartClose(), which sends its end of the connection and then calls
// AwaitPeerEnd(). Every handler runs on the connection's
// own I/O thread (the executor of the accepted socket), so nothing here needs a lock.
template <class Derived, class Stream>
class HttpSession : public std::enable_shared_from_this<Derived> {
public:
    // Requests come from web pages; the largest API body is far smaller.
    static constexpr std::uint64_t kBodyLimit = 10000;
    // A request with nothing owed to its client, each write, and the TLS handshake must be done
    // within this time.
    static constexpr std::chrono::seconds kTimeout{30};
    // After our end of the connection, the peer has this long to send its own.
    static constexpr std::chrono::seconds kCloseTimeout{5};

    void OnCardReply(typename ReplyQueue<WebApplication::Answer>::Place place, WebApplication::Answer &&answer) {
        if (state_ == State::Closed) return;
        replies_.Queue().Fill(place, std::move(answer));
        Step();
    }

    void OnWatch(boost::beast::error_code ec) {
        // Closing ends by its own deadline; a closed socket aborts the wait.
        if (state_ == State::Closing || state_ == State::Closed || ec == boost::asio::error::operation_aborted) return;
        // Success: the socket is in error, or closed both ways.
        if (ec) LogNetFailure(ec);
        Gone();
    }

protected:
    enum class State { Reading, Paused, Draining, Closing, Closed };

    template <class... StreamArgs>
    HttpSession(std::shared_ptr<GlobalConfigure> configure, PostCardJob postCardJob, StreamArgs &&...streamArgs)
        : stream_(std::forward<StreamArgs>(streamArgs)...),
          configure_(std::move(configure)),
          app_(std::make_shared<WebApplication>(configure_)),
          replies_(std::move(postCardJob)),
          readDeadline_(stream_.get_executor()) {}

    // Starts `step` on the connection's own thread: Run is called on the listener's.
    template <class Step>
    void Start(Step step) {
        boost::asio::dispatch(stream_.get_executor(), [self = this->shared_from_this(), step] { ((*self).*step)(); });
    }

    // The first request is read; from here on Step decides.
    void Begin() { Step(); }

    // The stream's deadline for the steps that follow (a write, the handshake, the close).
    void ArmDeadline(std::chrono::seconds limit) { boost::beast::get_lowest_layer(stream_).expires_after(limit); }

    // Our end has been sent (the TLS close_notify, if any): the sending side is shut, and what
    // the client still sends is read and dropped until its end or the close deadline. Closing the
    // socket with bytes of the client's unread would reset the connection, and a reset can take
    // the last answers away before the client has read them.
    void AwaitPeerEnd() {
        boost::beast::error_code ignored;
        lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        DiscardUntilEnd();
    }

    void DiscardUntilEnd() {
        lowest().async_read_some(boost::asio::buffer(discard_),
                                 [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                     if (ec) {
                                         self->state_ = State::Closed;
                                         self->CloseNow();
                                     } else {
                                         self->DiscardUntilEnd();
                                     }
                                 });
    }

    // Drops the connection at once; pending reads, writes and waits end with an error.
    void CloseNow() {
        readDeadline_.cancel();
        boost::beast::get_lowest_layer(stream_).close();
    }

    Stream stream_;
    std::shared_ptr<GlobalConfigure> configure_;
    boost::beast::flat_buffer buffer_;
    boost::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::shared_ptr<WebApplication> app_;

private:
    // Takes the router's one answer for a request into the queue.
    struct Sink {
        explicit Sink(HttpSession &session) : session_(session) {}

        template <class Body>
        void operator()(boost::beast::http::response<Body> &&answer) {
            session_.replies_.Queue().Push(WebApplication::Answer{std::move(answer)});
            answered = true;
        }

        void Later(WebApplication::CardCall &&call) {
            session_.replies_.Later(session_.weak_from_this(), session_.stream_.get_executor(),
                                    [call = std::move(call)]() mutable { return call.Run(); });
            answered = true;
        }

        HttpSession &session_;
        bool answered = false;
    };

    Derived &Self() { return static_cast<Derived &>(*this); }
    ReplyQueue<WebApplication::Answer> &Queue() { return replies_.Queue(); }

    // After every event: writes what can be written, and moves the connection on to the state
    // that what is owed and what was read call for.
    void Step() {
        if (state_ == State::Closing || state_ == State::Closed) return;
        WriteNext();
        if (state_ == State::Reading || state_ == State::Paused) {
            // A read is started only while the queue has room, and only a finished read adds to
            // it: a read is never pending while the queue is full.
            state_ = Queue().IsFull() ? State::Paused : State::Reading;
            if (state_ == State::Reading && !reading_) StartRead();
        }
        if (state_ == State::Draining && Queue().IsEmpty()) {
            state_ = State::Closing;
            readDeadline_.cancel();
            // Nothing is owed any more: no job of this connection can still run for it.
            replies_.Drop();
            ArmDeadline(kCloseTimeout);
            Self().StartClose();
            return;
        }
        if (state_ != State::Reading) replies_.Watch(this->shared_from_this(), lowest().socket());
        TimeTheRead();
    }

    void StartRead() {
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        reading_ = true;
        // The read's limit is the read deadline below, which follows what is owed; the stream's
        // own deadline cannot be moved under a read that is under way.
        lowest().expires_never();
        boost::beast::http::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(boost::beast::error_code ec) {
        reading_ = false;
        if (state_ == State::Closed) return;
        if (ec) {
            if (IsPeerFailure(ec)) {
                LogNetFailure(ec);
                Gone();
                return;
            }
            // The client's end, a malformed request or one over a limit: nothing more can be read,
            // but the answers owed in front of it are still written, then the connection closes.
            if (ec != boost::beast::http::error::end_of_stream) LogNetFailure(ec);
            state_ = State::Draining;
            Step();
            return;
        }

        auto request = parser_->release();
        // Nothing after an answer that closes the connection would be sent, so nothing behind
        // it is read, let alone run (a card command included).
        if (!request.keep_alive()) state_ = State::Draining;
        Sink sink(*this);
        // Backstop: the router answers every request it can (errors included); this catches only
        // an answer that could not even be built.
        try {
            app_->Execute(std::move(request), sink);
        } catch (const std::exception &e) {
            LOG_WARNING << "request failed:" << e.what();
        } catch (...) {
            LOG_WARNING << "request failed";
        }
        // Without an answer in this request's place nothing behind it can be answered either:
        // the answers in front of it are written, then the connection closes.
        if (!sink.answered) state_ = State::Draining;
        Step();
    }

    void WriteNext() {
        WebApplication::Answer *answer = Queue().NextToWrite();
        if (!answer) return;
        std::visit(
            [this](auto &message) {
                using Message = std::decay_t<decltype(message)>;
                if constexpr (std::is_same<Message, WebApplication::CardCall>::value) {
                    // A card call's answer is a response; this cannot be written.
                    Queue().Written();
                    Gone();
                } else {
                    StartWrite(message);
                }
            },
            answer->message);
    }

    template <class Message>
    void StartWrite(Message &answer) {
        ArmDeadline(kTimeout);
        boost::beast::http::async_write(
            stream_, answer,
            [self = this->shared_from_this(), close = answer.need_eof()](boost::beast::error_code ec, std::size_t) {
                self->OnWrite(close, ec);
            });
    }

    void OnWrite(bool close, boost::beast::error_code ec) {
        Queue().Written();
        if (state_ == State::Closed) return;
        // A TLS read may have to write (an alert): it must not meet this write's old deadline.
        lowest().expires_never();
        if (ec) {
            LogNetFailure(ec);
            Gone();
            return;
        }
        if (close) {
            // The router asked to close after this answer: whatever stands behind it is not sent.
            replies_.Drop();
            state_ = State::Draining;
        }
        Step();
    }

    // The read deadline runs while a request is read with nothing owed: from the moment the last
    // answer has left, however the bytes of the next request trickle in.
    void TimeTheRead() {
        const bool idle = state_ == State::Reading && Queue().IsEmpty();
        if (idle == deadlineArmed_) return;
        deadlineArmed_ = idle;
        ++deadlineRound_;
        if (!idle) {
            readDeadline_.cancel();
            return;
        }
        readDeadline_.expires_after(kTimeout);
        readDeadline_.async_wait([session = this->weak_from_this(), round = deadlineRound_](boost::beast::error_code ec) {
            auto self = session.lock();
            if (!self || ec) return;
            self->OnReadDeadline(round);
        });
    }

    // The client took too long over a request while nothing was owed to it: it gets no answer.
    void OnReadDeadline(std::uint64_t round) {
        if (round != deadlineRound_ || !deadlineArmed_ || state_ != State::Reading) return;
        state_ = State::Closed;
        replies_.Drop();
        CloseNow();
    }

    // The client is gone: its queued card jobs are dropped before they start, its answers with
    // them (not the one being written: its write ends with an error), and the socket closes now.
    void Gone() {
        state_ = State::Closed;
        replies_.Drop();
        CloseNow();
    }

    // Errors of the socket itself (a reset, a broken pipe): the client cannot be reached any more.
    // Everything else that ends a read (its end, a request that cannot be parsed, a TLS record
    // that cannot be read) still leaves the way back open for the answers owed.
    static bool IsPeerFailure(const boost::beast::error_code &ec) {
        return ec.category() == boost::system::system_category() || ec == boost::asio::error::operation_aborted;
    }

    auto &lowest() { return boost::beast::get_lowest_layer(stream_); }

    SessionReplies<WebApplication::Answer> replies_;
    // What the client still sends after our end is read into this and dropped.
    std::array<char, 512> discard_;
    boost::asio::steady_timer readDeadline_;
    std::uint64_t deadlineRound_ = 0;
    bool deadlineArmed_ = false;
    bool reading_ = false;
    State state_ = State::Reading;
};
