#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>

#include "CardWorker.h"
#include "LogManager.h"
#include "WebApplicationImpl.h"

class GlobalConfigure;

// What the plain-HTTP and the HTTPS session share: requests are read one after the other on the
// connection, each goes to the connection's own router, and the answers are written strictly in
// request order while the next request is already being read (pipelining). A request for a card
// operation gets its place in the answer queue at once; the card worker fills it in later.
//
// Derived provides Run() and DoClose(). Every handler runs on the connection's own I/O thread (the
// executor of the accepted socket), so nothing here needs a lock.
template <class Derived, class Stream>
class HttpSession : public std::enable_shared_from_this<Derived> {
public:
    // At most this many answers wait; reading pauses while the queue is full.
    static constexpr std::size_t kQueueLimit = 8;
    // Requests come from web pages; the largest API body is far smaller.
    static constexpr std::uint64_t kBodyLimit = 10000;
    // The TLS handshake, each read and each write must be done within this time, so that a
    // client that stops sending or reading cannot hold a connection (and a descriptor) for ever.
    static constexpr std::chrono::seconds kTimeout{30};

    class Queue {
    public:
        // The place of a card operation's answer, filled in when the card worker is done.
        struct Slot;

        explicit Queue(HttpSession &session) : session_(session) { items_.reserve(kQueueLimit); }

        bool IsFull() const { return items_.size() >= kQueueLimit; }
        std::size_t Size() const { return items_.size(); }

        // The front answer has been written: drop it and start the next. Returns whether the
        // queue was full, that is whether reading was paused.
        bool OnWrite() {
            const bool wasFull = IsFull();
            items_.erase(items_.begin());
            StartFront();
            return wasFull;
        }

        template <class Body>
        void operator()(boost::beast::http::response<Body> &&answer) {
            struct WorkImpl : Work {
                WorkImpl(HttpSession &session, boost::beast::http::response<Body> &&answer)
                    : session_(session), answer_(std::move(answer)) {}
                void operator()() override { session_.StartWrite(answer_); }

                HttpSession &session_;
                boost::beast::http::response<Body> answer_;
            };
            items_.push_back(std::make_unique<WorkImpl>(session_, std::move(answer)));
            if (items_.size() == 1) {
                // An answer counts as queued only once its write has started.
                try {
                    (*items_.front())();
                } catch (...) {
                    items_.pop_back();
                    throw;
                }
            }
        }

        // A card operation: its place now, its answer from the card worker.
        void Later(WebApplication::CardCall &&call) {
            auto slot = std::make_unique<Slot>(session_);
            Slot *place = slot.get();
            items_.push_back(std::move(slot));
            session_.PostCardCall(place, std::move(call));
        }

        // The card worker's answer for `slot`, which stays in items_ until it has been written.
        void Fill(Slot *slot, WebApplication::Answer &&answer) {
            slot->answer.emplace(std::move(answer));
            if (items_.front().get() == slot) (*slot)();
        }

    private:
        struct Work {
            virtual ~Work() = default;
            virtual void operator()() = 0;
            virtual bool Ready() const { return true; }
        };

        void StartFront() {
            if (!items_.empty() && items_.front()->Ready()) (*items_.front())();
        }

        HttpSession &session_;
        std::vector<std::unique_ptr<Work>> items_;
    };

    void DoRead() {
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        ++readNumber_;
        // While the service still owes a card answer, the client has nothing to wait for but
        // the service: the time limit on its next request starts once nothing is owed.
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

    void OnRead(boost::beast::error_code ec, std::size_t /*bytes*/) {
        reading_ = false;
        if (ec == boost::beast::http::error::end_of_stream) {
            // A client that half-closes after its last request still gets every answer it asked
            // for: the connection is shut down once they are written.
            peerDone_ = true;
            if (queue_.Size() == 0) Self().DoClose();
            return;
        }
        // Time-outs, limits, malformed requests and resets end the connection without an answer.
        if (ec) return;

        auto request = parser_->release();
        // Nothing after an answer that closes the connection would be sent, so nothing behind
        // it is read, let alone run (a card command included).
        const bool last = !request.keep_alive();
        const std::size_t queued = queue_.Size();
        // Backstop: the router answers every request it can (errors included); this catches only
        // an answer that could not even be built, and the check below then ends the connection.
        try {
            app_->Execute(std::move(request), queue_);
        } catch (const std::exception &e) {
            LOG_WARNING << "request failed:" << e.what();
        } catch (...) {
            LOG_WARNING << "request failed";
        }
        // Without an answer in this request's place the client would wait for it forever.
        if (queue_.Size() == queued) {
            CloseNow();
            return;
        }
        if (last) return;
        if (!queue_.IsFull()) DoRead();
    }

    void OnWrite(bool close, boost::beast::error_code ec, std::size_t /*bytes*/) {
        if (ec) return;
        if (close) {
            Self().DoClose();
            return;
        }
        const bool resume = queue_.OnWrite();
        if (peerDone_) {
            if (queue_.Size() == 0) Self().DoClose();
            return;
        }
        if (resume) DoRead();
    }

protected:
    template <class... StreamArgs>
    explicit HttpSession(std::shared_ptr<GlobalConfigure> configure, StreamArgs &&...streamArgs)
        : stream_(std::forward<StreamArgs>(streamArgs)...),
          configure_(std::move(configure)),
          queue_(*this),
          app_(std::make_shared<WebApplication>(configure_)),
          readGuard_(stream_.get_executor()) {}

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

    // Drops the connection at once; pending reads and writes end with an error.
    void CloseNow() { boost::beast::get_lowest_layer(stream_).close(); }

    Stream stream_;
    std::shared_ptr<GlobalConfigure> configure_;
    boost::beast::flat_buffer buffer_;
    boost::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    Queue queue_;
    std::shared_ptr<WebApplication> app_;

private:
    Derived &Self() { return static_cast<Derived &>(*this); }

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

    // The job holds the session, and with it the router and the operation, until the answer is
    // back on the connection's strand.
    void PostCardCall(typename Queue::Slot *slot, WebApplication::CardCall &&call) {
        ++owed_;
        CardWorker::GetInstance().Post([self = this->shared_from_this(), slot, call = std::move(call)]() mutable {
            auto answer = std::make_shared<WebApplication::Answer>(call.Run());
            boost::asio::post(self->stream_.get_executor(), [self, slot, answer] {
                self->OnCardAnswer(slot, std::move(*answer));
            });
        });
    }

    void OnCardAnswer(typename Queue::Slot *slot, WebApplication::Answer &&answer) {
        --owed_;
        queue_.Fill(slot, std::move(answer));
        if (owed_ == 0 && reading_ && !readTimed_) {
            readGuard_.expires_after(kTimeout);
            readGuard_.async_wait([self = this->shared_from_this(), read = readNumber_](boost::beast::error_code ec) {
                if (!ec && self->reading_ && self->readNumber_ == read) self->CloseNow();
            });
        }
    }

    boost::asio::steady_timer readGuard_;
    std::size_t owed_ = 0;
    std::size_t readNumber_ = 0;
    bool reading_ = false;
    bool readTimed_ = false;
    bool peerDone_ = false;
};

template <class Derived, class Stream>
struct HttpSession<Derived, Stream>::Queue::Slot : Work {
    explicit Slot(HttpSession &session) : session_(session) {}

    void operator()() override {
        std::visit(
            [this](auto &message) {
                using Message = std::decay_t<decltype(message)>;
                if constexpr (!std::is_same<Message, WebApplication::CardCall>::value) session_.StartWrite(message);
            },
            answer->message);
    }
    bool Ready() const override { return answer.has_value(); }

    HttpSession &session_;
    boost::optional<WebApplication::Answer> answer;
};
