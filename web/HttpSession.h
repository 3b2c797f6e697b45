#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>

#include "CardJobs.h"
#include "ConnectionGone.h"
#include "LogManager.h"
#include "NetError.h"
#include "ReplyQueue.h"
#include "WebApplicationImpl.h"

class GlobalConfigure;

// What the plain-HTTP and the HTTPS session share: requests are read one after the other on the
// connection, each goes to the connection's own router, and the answers are written strictly in
// request order while the next request is already being read (pipelining). A request for a card
// operation takes its place in the answer queue before its job goes to the card worker.
//
// The session lives as long as its pending reads, writes and socket waits, and no longer: a card
// job holds only a weak reference, so a job still queued for a client that has gone keeps
// neither the session nor its socket.
//
// Derived provides Run() and DoClose(). Every handler runs on the connection's own I/O thread (the
// executor of the accepted socket), so nothing here needs a lock.
template <class Derived, class Stream>
class HttpSession : public std::enable_shared_from_this<Derived> {
public:
    // Requests come from web pages; the largest API body is far smaller.
    static constexpr std::uint64_t kBodyLimit = 10000;
    // The TLS handshake, each read and each write must be done within this time, so that a
    // client that stops sending or reading cannot hold a connection (and a descriptor) for ever.
    static constexpr std::chrono::seconds kTimeout{30};

    void DoRead() {
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        StartRead();
    }

    void OnRead(boost::beast::error_code ec, std::size_t /*bytes*/) {
        reading_ = false;
        const bool restart = std::exchange(restarting_, false);
        if (gone_->IsMarked()) return;
        if (restart && ec == boost::asio::error::operation_aborted) {
            StartRead();
            return;
        }
        if (ec == boost::beast::http::error::end_of_stream) {
            // A client that half-closes after its last request still gets every answer it asked
            // for: the connection is shut down once they are written.
            peerDone_ = true;
            readsDone_ = true;
            if (queue_.IsEmpty()) {
                Self().DoClose();
            } else {
                Watch();
            }
            return;
        }
        // Time-outs, limits, malformed requests and resets end the connection without an answer.
        if (ec) {
            LogNetFailure(ec);
            Gone();
            return;
        }

        auto request = parser_->release();
        // Nothing after an answer that closes the connection would be sent, so nothing behind
        // it is read, let alone run (a card command included).
        if (!request.keep_alive()) readsDone_ = true;
        Sink sink(*this);
        // Backstop: the router answers every request it can (errors included); this catches only
        // an answer that could not even be built, and the check below then ends the connection.
        try {
            app_->Execute(std::move(request), sink);
        } catch (const std::exception &e) {
            LOG_WARNING << "request failed:" << e.what();
        } catch (...) {
            LOG_WARNING << "request failed";
        }
        // Without an answer in this request's place the client would wait for it forever.
        if (!sink.answered) {
            Gone();
            return;
        }
        WriteNext();
        ContinueReading();
    }

    void OnWrite(bool close, boost::beast::error_code ec, std::size_t /*bytes*/) {
        if (gone_->IsMarked()) return;
        if (ec) {
            LogNetFailure(ec);
            Gone();
            return;
        }
        if (close) {
            queue_.Clear();
            Self().DoClose();
            return;
        }
        queue_.Written();
        WriteNext();
        if (peerDone_ && queue_.IsEmpty()) {
            Self().DoClose();
            return;
        }
        ContinueReading();
        TimeTheRead();
    }

protected:
    template <class... StreamArgs>
    HttpSession(std::shared_ptr<GlobalConfigure> configure, PostCardJob postCardJob, StreamArgs &&...streamArgs)
        : stream_(std::forward<StreamArgs>(streamArgs)...),
          configure_(std::move(configure)),
          app_(std::make_shared<WebApplication>(configure_)),
          postCardJob_(std::move(postCardJob)),
          gone_(std::make_shared<ConnectionGone>()) {}

    // Whatever ended the session, a job of it that has not started yet has nobody to answer.
    ~HttpSession() { gone_->Mark(); }

    // Starts `step` on the connection's own thread: Run is called on the listener's.
    template <class Step>
    void Start(Step step) {
        boost::asio::dispatch(stream_.get_executor(), [self = this->shared_from_this(), step] { ((*self).*step)(); });
    }

    // A fresh deadline for every step: a long answer must not be cut off by the deadline of the
    // read that preceded it.
    void ArmDeadline(std::chrono::seconds limit = kTimeout) {
        boost::beast::get_lowest_layer(stream_).expires_after(limit);
    }

    // Drops the connection at once; pending reads, writes and waits end with an error.
    void CloseNow() { boost::beast::get_lowest_layer(stream_).close(); }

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
            session_.queue_.Push(WebApplication::Answer{std::move(answer)});
            answered = true;
        }

        void Later(WebApplication::CardCall &&call) {
            session_.PostCardCall(std::move(call));
            answered = true;
        }

        HttpSession &session_;
        bool answered = false;
    };

    Derived &Self() { return static_cast<Derived &>(*this); }

    // While the service still owes a card answer, the client has nothing to wait for but the
    // service: its next read has no deadline, and the limit starts again once nothing is owed
    // (TimeTheRead).
    void StartRead() {
        if (owed_ == 0) {
            ArmDeadline();
            readTimed_ = true;
        } else {
            boost::beast::get_lowest_layer(stream_).expires_never();
            readTimed_ = false;
        }
        reading_ = true;
        boost::beast::http::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t bytes) {
                self->OnRead(ec, bytes);
            });
    }

    void ContinueReading() {
        if (reading_) return;
        if (readsDone_ || queue_.IsFull()) {
            if (!queue_.IsEmpty()) Watch();
            return;
        }
        DoRead();
    }

    // The stream's deadline cannot be changed under a read that is under way, so a read without
    // one is cancelled and started again with one once nothing is owed. Only while nothing is
    // being written: the cancel reaches every operation on the socket. The parser and the bytes
    // it has not used yet stay, so the request is read on where it stopped.
    void TimeTheRead() {
        if (!reading_ || readTimed_ || restarting_ || owed_ != 0 || queue_.IsWriting()) return;
        restarting_ = true;
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(stream_).socket().cancel(ec);
    }

    // While nothing is read, a reset would go unseen until the next write: a wait for an error
    // on the socket sees it at once (a clean end of the client's sending side is no error). The
    // wait also holds the session while its answers are still owed.
    void Watch() {
        if (watching_) return;
        watching_ = true;
        boost::beast::get_lowest_layer(stream_).socket().async_wait(
            boost::asio::ip::tcp::socket::wait_error,
            [self = this->shared_from_this()](boost::beast::error_code ec) { self->OnWatch(ec); });
    }

    void OnWatch(boost::beast::error_code ec) {
        watching_ = false;
        if (gone_->IsMarked()) return;
        if (ec == boost::asio::error::operation_aborted) {
            if (!reading_ && !queue_.IsEmpty() && boost::beast::get_lowest_layer(stream_).socket().is_open()) Watch();
            return;
        }
        // Success: the socket is in error, or closed both ways.
        if (ec) LogNetFailure(ec);
        Gone();
    }

    // The client is gone: its queued card jobs are dropped before they start, its answers with
    // them, and the socket closes now.
    void Gone() {
        gone_->Mark();
        queue_.Clear();
        CloseNow();
    }

    void WriteNext() {
        WebApplication::Answer *answer = queue_.NextToWrite();
        if (!answer) return;
        std::visit(
            [this](auto &message) {
                using Message = std::decay_t<decltype(message)>;
                if constexpr (std::is_same<Message, WebApplication::CardCall>::value) {
                    // A card call's answer is a response; this cannot be written.
                    Gone();
                } else {
                    StartWrite(message);
                }
            },
            answer->message);
    }

    template <class Message>
    void StartWrite(Message &answer) {
        ArmDeadline();
        boost::beast::http::async_write(
            stream_, answer,
            [self = this->shared_from_this(), close = answer.need_eof()](boost::beast::error_code ec,
                                                                         std::size_t bytes) {
                self->OnWrite(close, ec, bytes);
            });
    }

    void PostCardCall(WebApplication::CardCall &&call) {
        const auto place = queue_.Take();
        ++owed_;
        postCardJob_([gone = gone_, session = this->weak_from_this(), executor = stream_.get_executor(), place,
                      call = std::move(call)]() mutable {
            if (gone->IsMarked()) return;
            auto answer = std::make_shared<WebApplication::Answer>(call.Run());
            boost::asio::post(executor, [session, place, answer] {
                if (auto self = session.lock()) self->OnCardAnswer(place, std::move(*answer));
            });
        });
    }

    void OnCardAnswer(typename ReplyQueue<WebApplication::Answer>::Place place, WebApplication::Answer &&answer) {
        --owed_;
        if (gone_->IsMarked()) return;
        queue_.Fill(place, std::move(answer));
        WriteNext();
        TimeTheRead();
    }

    ReplyQueue<WebApplication::Answer> queue_;
    PostCardJob postCardJob_;
    std::shared_ptr<ConnectionGone> gone_;
    std::size_t owed_ = 0;
    bool reading_ = false;
    bool readTimed_ = false;
    bool restarting_ = false;
    bool watching_ = false;
    // Nothing more is read: the client half-closed, or an answer will close the connection.
    bool readsDone_ = false;
    bool peerDone_ = false;
};
