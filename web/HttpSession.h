#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>

#include "LogManager.h"
#include "WebApplicationImpl.h"

class GlobalConfigure;

// What the plain-HTTP and the HTTPS session share: requests are read one after the other on the
// connection, each goes to the connection's own router, and the answers are written strictly in
// request order while the next request is already being read (pipelining).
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
    // Plain HTTP only: each read, and each write, must be done within this time.
    static constexpr std::chrono::seconds kPlainTimeout{30};

    class Queue {
    public:
        explicit Queue(HttpSession &session) : session_(session) { items_.reserve(kQueueLimit); }

        bool IsFull() const { return items_.size() >= kQueueLimit; }
        std::size_t Size() const { return items_.size(); }

        // The front answer has been written: drop it and start the next. Returns whether the
        // queue was full, that is whether reading was paused.
        bool OnWrite() {
            const bool wasFull = IsFull();
            items_.erase(items_.begin());
            if (!items_.empty()) (*items_.front())();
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

    private:
        struct Work {
            virtual ~Work() = default;
            virtual void operator()() = 0;
        };

        HttpSession &session_;
        std::vector<std::unique_ptr<Work>> items_;
    };

    void DoRead() {
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        ArmDeadline();
        boost::beast::http::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t bytes) {
                self->OnRead(ec, bytes);
            });
    }

    void OnRead(boost::beast::error_code ec, std::size_t /*bytes*/) {
        if (ec == boost::beast::http::error::end_of_stream) {
            Self().DoClose();
            return;
        }
        // Time-outs, limits, malformed requests and resets end the connection without an answer.
        if (ec) return;

        const std::size_t queued = queue_.Size();
        try {
            app_->Execute(parser_->release(), queue_);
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
        if (!queue_.IsFull()) DoRead();
    }

    void OnWrite(bool close, boost::beast::error_code ec, std::size_t /*bytes*/) {
        if (ec) return;
        if (close) {
            Self().DoClose();
            return;
        }
        if (queue_.OnWrite()) DoRead();
    }

protected:
    template <class... StreamArgs>
    explicit HttpSession(std::shared_ptr<GlobalConfigure> configure, StreamArgs &&...streamArgs)
        : stream_(std::forward<StreamArgs>(streamArgs)...),
          configure_(std::move(configure)),
          queue_(*this),
          app_(std::make_shared<WebApplication>(configure_)) {}

    // Starts `step` on the connection's own thread: Run is called on the listener's.
    template <class Step>
    void Start(Step step) {
        boost::asio::dispatch(stream_.get_executor(), [self = this->shared_from_this(), step] { ((*self).*step)(); });
    }

    Stream stream_;
    std::shared_ptr<GlobalConfigure> configure_;
    boost::beast::flat_buffer buffer_;
    boost::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    Queue queue_;
    std::shared_ptr<WebApplication> app_;

private:
    static constexpr bool kPlain = std::is_same<Stream, boost::beast::tcp_stream>::value;

    Derived &Self() { return static_cast<Derived &>(*this); }

    // A fresh deadline for every read and every write: a long answer must not be cut off by the
    // deadline of the read that preceded it.
    void ArmDeadline() {
        if constexpr (kPlain) stream_.expires_after(kPlainTimeout);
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

    // Drops the connection at once; pending reads and writes end with an error.
    void CloseNow() {
        if constexpr (kPlain) {
            stream_.close();
        } else {
            boost::beast::error_code ec;
            boost::beast::get_lowest_layer(stream_).close(ec);
        }
    }
};
