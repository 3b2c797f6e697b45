#include "WebsocketSession.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Const.h"
#include "GlobalConfigure.h"
#include "LogManager.h"
#include "NetError.h"
#include "RequestLimits.h"
#include "WebApplication.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Until the upgrade the WebSocket layer's own time limits do not apply: without this, a client
// that connects and never upgrades would hold its connection for ever.
constexpr std::chrono::seconds kUpgradeTimeout{30};

// A message is read in pieces of at most this size: the size of a TLS record, and what a
// connection keeps between messages.
constexpr std::size_t kReadPiece = 16 * 1024;

// A message that holds part of the allowance that all connections share must be complete this
// long after its first byte: a page on the loopback sends the largest message in well under a
// second, and a page that trickles one must not keep the allowance from the others.
constexpr std::chrono::seconds kSharedMessageTimeout{30};

// A refused page has this long to let its close come, and then to answer it.
constexpr std::chrono::seconds kCloseTimeout{5};

}  // namespace

WebsocketSession::WebsocketSession(boost::asio::ip::tcp::socket &&socket, boost::asio::ssl::context &sslContext,
                                   std::shared_ptr<GlobalConfigure> configure, PostCardJob postCardJob)
    : stream_(std::move(socket), sslContext),
      configure_(std::move(configure)),
      buffer_(RequestLimits::kBuffer),
      app_(std::make_shared<WebApplication>(configure_)),
      replies_(std::move(postCardJob)),
      deadline_(stream_.get_executor()) {}

// Members go in reverse order of declaration: the replies (which tells a card job not yet started
// that nobody waits for it), the router, the buffers, the settings, and last the stream, whose
// destruction closes the socket without any WebSocket or TLS close.
WebsocketSession::~WebsocketSession() = default;

void WebsocketSession::Run() {
    LOG_DEBUG << "run";
    // Run is called on the listener's thread; every step of the connection runs on its own.
    boost::asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoHandshake(); });
}

void WebsocketSession::DoHandshake() {
    LOG_DEBUG << "do handshake";
    beast::get_lowest_layer(stream_).expires_after(kUpgradeTimeout);
    stream_.next_layer().async_handshake(boost::asio::ssl::stream_base::server,
                                         [self = shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
}

void WebsocketSession::OnHandshake(beast::error_code ec) {
    if (ec) {
        LogNetFailure(ec);
        return;
    }
    LOG_DEBUG << "on hand shake";
    DoReadRequest();
}

void WebsocketSession::DoReadRequest() {
    parser_.emplace();
    parser_->header_limit(RequestLimits::kHeader);
    parser_->body_limit(RequestLimits::kBody);
    http::async_read(stream_.next_layer(), buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                         self->OnReadRequest(ec, bytes);
                     });
}

void WebsocketSession::OnReadRequest(beast::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        LogNetFailure(ec);
        return;
    }
    Request request = parser_->release();
    DecideOrigin(request);
    if (websocket::is_upgrade(request)) {
        LOG_DEBUG << "on accept";
        // The HTTP read may have taken bytes that the client sent behind its request before
        // the 101 came (which it must not do). The WebSocket layer reads its frames from the
        // socket and appends their payload to this buffer: left here, those raw bytes would be
        // glued in front of the next message. They are dropped, with the request's own bytes:
        // an open connection holds only what its message needs.
        buffer_ = beast::flat_buffer(stream_.read_message_max());
        DoAccept(std::move(request));
        return;
    }
    // This port speaks WebSocket only: no HTTP answer, just the TLS close. The upgrade deadline
    // still runs, so a peer that never sends its close_notify cannot hold the connection.
    stream_.next_layer().async_shutdown([self = shared_from_this()](beast::error_code ec) { self->OnShutdown(ec); });
}

void WebsocketSession::OnShutdown(beast::error_code ec) {
    if (ec) LOG_DEBUG << ec.message();
}

// Decided once per connection: a list that arrives later does not reach an open connection.
void WebsocketSession::DecideOrigin(const Request &request) {
    const auto cors = configure_->GetCorsList();
    if (cors->text.empty()) return;
    origin_check_configured = true;
    const auto origin = request.find(http::field::origin);
    if (origin == request.end()) return;
    origin_allowed = WebApplication::IsOriginAllowed(WebApplication::GetOriginHost(origin->value()), cors->patterns);
}

void WebsocketSession::DoAccept(Request &&request) {
    beast::get_lowest_layer(stream_).expires_never();
    stream_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    stream_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type &response) { response.set(http::field::server, Const::SERVER_HEADER); }));
    // The answer is built from the request when the accept starts; the request is not used later.
    stream_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
}

void WebsocketSession::OnAccept(beast::error_code ec) {
    if (ec) {
        LogNetError(ec);
        return;
    }
    LOG_DEBUG << "on accept";
    DoRead();
}

void WebsocketSession::DoRead() {
    LOG_DEBUG << "do read";
    if (!piece_) piece_.reset(new char[kReadPiece]);
    ReadSome();
}

// Each piece is read into a buffer of its own, so that a message that has to go can be given
// back at once, even while a read waits for its next piece. Room for the piece in the message is
// made before the read waits for the peer, so a page whose message may be kept has what that
// costs counted first; past what all connections together may hold, the page gets the close
// that a message over the size limit gets. The room never takes the message past the largest.
void WebsocketSession::ReadSome() {
    const std::size_t piece = std::min(kReadPiece, buffer_.max_size() - buffer_.size());
    if (KeepsMessages() && buffer_.size() + piece > UnfinishedMessage::kOwnBytes) {
        buffer_.prepare(piece);
        if (!unfinished_.Hold(buffer_.size(), buffer_.capacity())) {
            LogNetFailure(websocket::error::message_too_big);
            Refuse(websocket::close_code::too_big);
            return;
        }
        if (unfinished_.Holds() && limit_ == Limit::None) SetLimit(Limit::Message);
    }
    reading_ = true;
    stream_.async_read_some(boost::asio::buffer(piece_.get(), piece),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                self->OnRead(ec, bytes);
                            });
}

// A message that holds shared room runs against the time from its first byte; a refused page
// against the close limit.
void WebsocketSession::SetLimit(Limit limit) {
    limit_ = limit;
    if (limit == Limit::None) {
        deadline_.Clear();
        return;
    }
    const auto when = limit == Limit::Message ? messageStart_ + kSharedMessageTimeout
                                              : SessionDeadline::Clock::now() + kCloseTimeout;
    deadline_.At(when, weak_from_this(), [](WebsocketSession &self) { self.OnDeadline(); });
}

void WebsocketSession::OnDeadline() {
    const Limit passed = limit_;
    limit_ = Limit::None;
    if (state_ == State::Ended) return;
    if (passed == Limit::Message && state_ == State::Open) {
        LogNetFailure(beast::error::timeout);
        Refuse(websocket::close_code::policy_error);
        return;
    }
    // A refused page that did not let its close come, or did not answer it.
    Gone();
}

// The message is done or dropped: it no longer holds any room, nor runs against its time.
void WebsocketSession::EndMessage() {
    buffer_.consume(buffer_.size());
    unfinished_.Finish();
    // A consumed flat_buffer keeps its capacity: after one large message the connection would
    // hold that much for as long as it lives. A buffer beyond a piece is given back whole.
    if (buffer_.capacity() > kReadPiece) buffer_ = beast::flat_buffer(stream_.read_message_max());
    messageStart_ = {};
    if (limit_ == Limit::Message) SetLimit(Limit::None);
}

// Ends the connection with the close frame that tells the page why. Nothing more is answered,
// and the message's room is given back now.
//
// The close does not start while a read of ours is on its way. Inside a frame, the close would
// wait for that read to end, and a read that fails on the page's next bytes (text that is not
// UTF-8) would wait for the close to let go of the writing side: neither would ever end, and
// closing the socket ends neither, so they would keep the session for good. The close starts when
// the read is back, with the page's next bytes; a page that sends none is let go at the close
// limit.
void WebsocketSession::Refuse(websocket::close_code code) {
    replies_.Drop();
    EndMessage();
    if (!stream_.is_open()) {
        Gone();
        return;
    }
    state_ = State::Refusing;
    refusal_ = code;
    if (reading_) {
        SetLimit(Limit::Close);
        return;
    }
    StartClose();
}

// The page has the close limit from its close frame on, however it keeps sending.
void WebsocketSession::StartClose() {
    state_ = State::Closing;
    SetLimit(Limit::Close);
    stream_.async_close(refusal_, [self = shared_from_this()](beast::error_code) { self->Gone(); });
}

void WebsocketSession::OnRead(beast::error_code ec, std::size_t bytes) {
    reading_ = false;
    if (state_ == State::Refusing) {
        // What the page sent meanwhile is not wanted; its close can start now. A read that failed
        // has ended the WebSocket already.
        if (ec) {
            Gone();
        } else {
            StartClose();
        }
        return;
    }
    if (state_ != State::Open) return;
    Take(bytes);
    // The peer's close frame has been answered by the library: a normal end, but nobody is
    // left to read the replies still owed.
    if (ec == websocket::error::closed) {
        Gone();
        return;
    }
    if (ec) {
        LogNetFailure(ec);
        Gone();
        return;
    }
    if (!stream_.is_message_done()) {
        ReadSome();
        return;
    }
    OnMessage();
}

// A page that the upgrade did not let in is answered whatever its message holds: only the name
// for the log is taken from the piece just read, and the piece is dropped.
void WebsocketSession::Take(std::size_t bytes) {
    if (messageStart_ == SessionDeadline::Clock::time_point{}) messageStart_ = SessionDeadline::Clock::now();
    const std::string_view read(piece_.get(), bytes);
    name_.Add(read);
    if (!KeepsMessages()) return;
    buffer_.commit(boost::asio::buffer_copy(buffer_.prepare(bytes), boost::asio::buffer(read.data(), read.size())));
}

void WebsocketSession::OnMessage() {
    lastBinary_ = !stream_.got_text();
    name_.Log();
    if (!KeepsMessages()) {
        EndMessage();
        Send(WebsocketRefusal(origin_check_configured));
        return;
    }
    const auto data = buffer_.data();
    auto call = WebsocketPrepare(*app_, std::string_view(static_cast<const char *>(data.data()), data.size()));
    EndMessage();
    if (call.card) {
        SendLater(std::move(call));
        return;
    }
    Send(WebsocketReply(call));
}

void WebsocketSession::Send(const std::shared_ptr<const std::string> &reply) {
    replies_.Queue().Push({reply, lastBinary_});
    DoWrite();
    ContinueReading();
}

// The reply's place is taken here, on the connection's thread, before the job leaves it: the
// card worker's reply may come back before this handler has returned. The job keeps the call,
// with its operation and the few bytes of the message it reads, not the session.
void WebsocketSession::SendLater(WebApplication::WebsocketCall &&call) {
    replies_.Later(weak_from_this(), stream_.get_executor(),
                   [call = std::move(call), binary = lastBinary_] { return Reply{WebsocketReply(call), binary}; });
    ContinueReading();
}

void WebsocketSession::OnCardReply(SessionReplies<Reply>::Place place, Reply &&reply) {
    if (state_ != State::Open) return;
    replies_.Queue().Fill(place, std::move(reply));
    DoWrite();
}

void WebsocketSession::ContinueReading() {
    if (!replies_.Queue().IsFull()) {
        DoRead();
        return;
    }
    readPaused_ = true;
    // While reading is paused, a reset would go unseen until a reply is written.
    replies_.Watch(shared_from_this(), beast::get_lowest_layer(stream_).socket());
}

// The socket failed while nothing was read.
void WebsocketSession::OnWatch(beast::error_code) {
    if (state_ != State::Ended) Gone();
}

// The client is gone: its queued card jobs are dropped before they start, its replies with
// them, the message being read gives back its room, and the socket closes now.
void WebsocketSession::Gone() {
    state_ = State::Ended;
    replies_.Drop();
    EndMessage();
    SetLimit(Limit::None);
    beast::get_lowest_layer(stream_).close();
}

void WebsocketSession::DoWrite() {
    const Reply *front = replies_.Queue().NextToWrite();
    if (!front) return;
    stream_.text(!front->binary);
    stream_.async_write(boost::asio::buffer(*front->text),
                        [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                            self->OnWrite(ec, bytes);
                        });
}

void WebsocketSession::OnWrite(beast::error_code ec, std::size_t /*bytes*/) {
    if (state_ != State::Open) return;
    if (ec) {
        // After the peer's close frame, pending replies cannot leave; that is no failure worth
        // a warning.
        if (ec != websocket::error::closed) LogNetFailure(ec);
        Gone();
        return;
    }
    replies_.Queue().Written();
    DoWrite();
    if (readPaused_) {
        readPaused_ = false;
        DoRead();
    }
}
