#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "CardJobs.h"
#include "NetError.h"
#include "ReplyQueue.h"

// What the HTTP and the WebSocket session share about their replies: the queue that keeps them
// in request order, the hand-over of card jobs to the card worker, the flag that tells those
// jobs that their client has gone, and the watch that notices a reset while nothing is read.
//
// Everything but the flag is used on the connection's own thread only.
template <class Reply>
class SessionReplies {
public:
    using Place = typename ReplyQueue<Reply>::Place;

    explicit SessionReplies(PostCardJob postCardJob)
        : postCardJob_(std::move(postCardJob)), gone_(std::make_shared<std::atomic<bool>>(false)) {}

    // Whatever ended the session, a job of it that has not started yet has nobody to answer.
    ~SessionReplies() { gone_->store(true, std::memory_order_relaxed); }

    SessionReplies(const SessionReplies &) = delete;
    SessionReplies &operator=(const SessionReplies &) = delete;

    ReplyQueue<Reply> &Queue() { return queue_; }
    const ReplyQueue<Reply> &Queue() const { return queue_; }

    // Nothing more will be written to this client: its card jobs that have not started are
    // dropped before they reach the card, and so is every reply not yet being written.
    void Drop() {
        gone_->store(true, std::memory_order_relaxed);
        queue_.Clear();
    }

    // Takes the reply's place now, on the connection's thread, before the job leaves it: the card
    // worker's reply may come back before the caller has returned. `work` runs on the card worker
    // unless the client has gone by then; its reply comes back on `executor` to
    // `session->OnCardReply(place, reply)`. The job holds the flag and a weak reference, so a job
    // still queued for a client that has gone keeps neither the session nor its socket.
    template <class Session, class Executor, class Work>
    void Later(std::weak_ptr<Session> session, const Executor &executor, Work &&work) {
        const Place place = queue_.Take();
        postCardJob_([gone = gone_, session = std::move(session), executor, place,
                      work = std::forward<Work>(work)]() mutable {
            if (gone->load(std::memory_order_relaxed)) return;
            auto reply = std::make_shared<Reply>(work());
            boost::asio::post(executor, [session, place, reply] {
                if (auto self = session.lock()) self->OnCardReply(place, std::move(*reply));
            });
        });
    }

    // While nothing is read, a reset would go unseen until the next write: a wait for an error
    // on the socket sees it at once (a clean end of the client's sending side is no error). One
    // wait at a time; it ends when the socket fails, or with operation_aborted when it is closed.
    // The same wait also wakes for a byte of urgent data, which is no failure: the byte is taken
    // and the wait starts again. The wait holds the session. A failure is logged and reported to
    // `self->OnWatch(ec)`, with the socket's pending error when it has one; a wait that ends
    // because the session closed the socket reports nothing.
    template <class Session, class Socket>
    void Watch(const std::shared_ptr<Session> &self, Socket &socket) {
        if (watching_) return;
        watching_ = true;
        socket.async_wait(boost::asio::socket_base::wait_error, [this, self, &socket](boost::system::error_code ec) {
            watching_ = false;
            if (ec == boost::asio::error::operation_aborted) return;
            if (!ec && !SocketHasFailed(socket.native_handle(), ec)) {
                Watch(self, socket);
                return;
            }
            if (ec) LogNetFailure(ec);
            self->OnWatch(ec);
        });
    }

private:
    ReplyQueue<Reply> queue_;
    PostCardJob postCardJob_;
    std::shared_ptr<std::atomic<bool>> gone_;
    bool watching_ = false;
};
