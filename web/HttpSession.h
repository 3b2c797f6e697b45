#pragma once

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
#include "RequestLimits.h"
#include "SessionDeadline.h"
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
//   Reading   a request is being read. With nothing owed, the deadline (30 s from the moment
//             the last answer left) ends it; while answers are owed there is no limit, and the
//             read itself sees a reset.
//   Paused    8 answers wait, nothing is read until one has left. The watch sees a reset.
//   Draining  nothing more is run (the client half-closed, sent what cannot be read, or asked
//             for an answer that closes); the answers owed are written. The watch sees a reset.
//             A read still on its way is waited for, within the read's limit once nothing is
//             owed, and what it brings is dropped.
//   Closing   every answer has left; our end of the connection is sent and the peer's awaited,
//             for at most 5 s.
//   Closed    the socket is closed, or about to be once the write in progress has failed.
//
// In every state a write has a deadline of 30 s: a client that does not read cannot hold an
// answer for ever. A reset or a failed write drops every answer not yet started, and the jobs
// behind them; the answer being written lives until its write is over.
//
// There is one deadline, the session's own timer, and whichever limit it holds (the handshake,
// the read, a write, the close) it closes the socket when it fires. A read or write that finds
// its bytes waiting completes without ever waiting, so a limit that only a waiting operation
// looks at would never end a peer that sends without pause.
//
// The read buffer has the maximum of RequestLimits.
//
// The session lives as long as its pending reads, writes and socket waits, and no longer: a card
// job holds only a weak reference, and the deadline does not hold it either.
//
// Derived provides Run() and StartClose(), which sends its end of the connection and then calls
// AwaitPeerEnd(). Every handler runs on the connection's
// own I/O thread (the executor of the accepted socket), so nothing here needs a lock.
template <class Derived, class Stream>
class HttpSession : public std::enable_shared_from_this<Derived> {
public:
    // What the client still sends after our end is read and dropped in pieces of this size.
    static constexpr std::size_t kDiscardPiece = 16 * 1024;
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

    // The socket failed while nothing was read. Closing ends by its own deadline.
    void OnWatch(boost::beast::error_code) {
        if (state_ == State::Closing || state_ == State::Closed) return;
        Gone();
    }

protected:
    enum class State { Reading, Paused, Draining, Closing, Closed };
    // What the deadline holds at the moment.
    enum class Limit { None, Handshake, Read, Write, Close };

    template <class... StreamArgs>
    HttpSession(std::shared_ptr<GlobalConfigure> configure, PostCardJob postCardJob, StreamArgs &&...streamArgs)
        : stream_(std::forward<StreamArgs>(streamArgs)...),
          configure_(std::move(configure)),
          buffer_(RequestLimits::kBuffer),
          app_(std::make_shared<WebApplication>(configure_)),
          replies_(std::move(postCardJob)),
          deadline_(stream_.get_executor()) {}

    // Starts `step` on the connection's own thread: Run is called on the listener's.
    template <class Step>
    void Start(Step step) {
        boost::asio::dispatch(stream_.get_executor(), [self = this->shared_from_this(), step] { ((*self).*step)(); });
    }

    // The first request is read; from here on Step decides.
    void Begin() { Step(); }

    // Sets the connection's one deadline. A write's limit starts again with every write; the
    // others run from the moment they are first set, however often they are set again.
    void SetDeadline(Limit limit) {
        if (limit == limit_ && limit != Limit::Write) return;
        limit_ = limit;
        if (limit == Limit::None) {
            deadline_.Clear();
            return;
        }
        deadline_.At(SessionDeadline::Clock::now() + (limit == Limit::Close ? kCloseTimeout : kTimeout),
                     this->weak_from_this(), [](Derived &self) { self.OnDeadline(); });
    }

    // Our end has been sent (the TLS close_notify, if any): the sending side is shut, and what
    // the client still sends is read and dropped until its end or the close deadline. Closing the
    // socket with bytes of the client's unread would reset the connection, and a reset can take
    // the last answers away before the client has read them.
    void AwaitPeerEnd() {
        if (state_ == State::Closed) return;
        boost::beast::error_code ignored;
        lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        DiscardUntilEnd();
    }

    // The read buffer is of no more use: it takes what is dropped.
    void DiscardUntilEnd() {
        buffer_.consume(buffer_.size());
        lowest().async_read_some(buffer_.prepare(kDiscardPiece),
                                 [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                     if (self->state_ == State::Closed) return;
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
        SetDeadline(Limit::None);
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
        // Closing drops what still comes into the read buffer, which no read may still be filling.
        if (state_ == State::Draining && Queue().IsEmpty() && !reading_) {
            state_ = State::Closing;
            // Nothing is owed any more: no job of this connection can still run for it.
            replies_.Drop();
            SetDeadline(Limit::Close);
            Self().StartClose();
            return;
        }
        if (state_ != State::Reading) replies_.Watch(this->shared_from_this(), lowest().socket());
        // A write in progress keeps its own limit. Otherwise a read with nothing owed has one, and
        // nothing else does: an answer owed is on its way from the card worker.
        if (!Queue().IsWriting()) SetDeadline(reading_ && Queue().IsEmpty() ? Limit::Read : Limit::None);
    }

    void StartRead() {
        parser_.emplace();
        parser_->header_limit(RequestLimits::kHeader);
        parser_->body_limit(RequestLimits::kBody);
        reading_ = true;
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
        // The connection began to drain while this request was on its way: its place among the
        // answers may already be gone, and nothing after it would be sent.
        if (state_ == State::Draining) {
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
        SetDeadline(Limit::Write);
        boost::beast::http::async_write(
            stream_, answer,
            [self = this->shared_from_this(), close = answer.need_eof()](boost::beast::error_code ec, std::size_t) {
                self->OnWrite(close, ec);
            });
    }

    void OnWrite(bool close, boost::beast::error_code ec) {
        Queue().Written();
        if (state_ == State::Closed) return;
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

    // The client took too long over its handshake, a request with nothing owed to it, reading an
    // answer, or its end: it gets nothing more.
    void OnDeadline() {
        if (state_ != State::Closed) Gone();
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
    SessionDeadline deadline_;
    Limit limit_ = Limit::None;
    bool reading_ = false;
    State state_ = State::Reading;
};
