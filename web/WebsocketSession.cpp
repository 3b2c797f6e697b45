#include "WebsocketSession.h"

#include <chrono>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "CardWorker.h"
#include "Const.h"
#include "GlobalConfigure.h"
#include "LogManager.h"
#include "NetError.h"
#include "WebApplication.h"
#include "WebsocketReply.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Until the upgrade the WebSocket layer's own time limits do not apply: without this, a client
// that connects and never upgrades would hold its connection for ever.
constexpr std::chrono::seconds kUpgradeTimeout{30};

}  // namespace

WebsocketSession::WebsocketSession(boost::asio::ip::tcp::socket &&socket, boost::asio::ssl::context &sslContext,
                                   std::shared_ptr<GlobalConfigure> configure)
    : stream_(std::move(socket), sslContext),
      configure_(std::move(configure)),
      app_(std::make_shared<WebApplication>(configure_)) {
    queue_.reserve(kQueueLimit);
}

// Members go in reverse order of declaration: router, replies, buffer, parser, settings, and
// last the stream, whose destruction closes the socket without any WebSocket or TLS close.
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
    parser_->body_limit(kBodyLimit);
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
        // glued in front of the next message. They are dropped.
        buffer_.consume(buffer_.size());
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
    const std::string corsRegex = configure_->GetCorsRegex();
    if (corsRegex.empty()) return;
    origin_check_configured = true;
    const auto origin = request.find(http::field::origin);
    if (origin == request.end()) return;
    origin_allowed = WebApplication::IsOriginAllowed(WebApplication::GetOriginHost(origin->value()), corsRegex);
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
    stream_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
        self->OnRead(ec, bytes);
    });
}

void WebsocketSession::OnRead(beast::error_code ec, std::size_t /*bytes*/) {
    // The peer's close frame has been answered by the library: a normal end.
    if (ec == websocket::error::closed) return;
    if (ec) {
        LogNetFailure(ec);
        return;
    }
    lastBinary_ = !stream_.got_text();
    auto message = std::make_shared<const std::string>(beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    if (WebsocketNeedsCard(*app_, origin_check_configured, origin_allowed, *message)) {
        SendLater(message);
        return;
    }
    Send(WebsocketReply(*app_, origin_check_configured, origin_allowed, message));
}

void WebsocketSession::Send(const std::shared_ptr<const std::string> &reply) {
    boost::asio::post(stream_.get_executor(), [self = shared_from_this(), reply] { self->OnSend(reply); });
}

// The reply's place is queued like any reply, but at once, on this thread, before the job leaves
// it: a place merely posted here could come after the job's answer, which the worker posts from
// its own thread, and that answer would find no place and be lost. The job, which holds the
// session and its router, fills the place in on the connection's strand.
void WebsocketSession::SendLater(const std::shared_ptr<const std::string> &message) {
    const std::uint64_t card = ++lastCard_;
    OnSend(nullptr, card);
    CardWorker::GetInstance().Post([self = shared_from_this(), app = app_, message, card] {
        auto reply = WebsocketCardReply(*app, message);
        boost::asio::post(self->stream_.get_executor(), [self, card, reply] { self->OnCardReply(card, reply); });
    });
}

void WebsocketSession::OnCardReply(std::uint64_t card, const std::shared_ptr<const std::string> &reply) {
    for (Reply &waiting : queue_) {
        if (waiting.card != card) continue;
        waiting.text = reply;
        if (&waiting == &queue_.front()) DoWrite();
        return;
    }
}

// The next message is read from here, once this reply has its place in the queue, so that the
// queue never holds more than its limit.
void WebsocketSession::OnSend(const std::shared_ptr<const std::string> &reply, std::uint64_t card) {
    if (writeFailed_) return;
    queue_.push_back({reply, lastBinary_, card});
    if (queue_.size() == 1 && reply) DoWrite();
    if (queue_.size() < kQueueLimit) {
        DoRead();
    } else {
        readPaused_ = true;
    }
}

void WebsocketSession::DoWrite() {
    const Reply &front = queue_.front();
    stream_.text(!front.binary);
    stream_.async_write(boost::asio::buffer(*front.text),
                        [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                            self->OnWrite(ec, bytes);
                        });
}

void WebsocketSession::OnWrite(beast::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        // After the peer's close frame, or once the read side has dropped the connection,
        // pending replies cannot leave; that is no failure worth a warning.
        if (ec != websocket::error::closed && ec != boost::asio::error::operation_aborted) {
            LOG_WARNING << "on write ec:" << ec << ",message:" << ec.message();
        }
        writeFailed_ = true;
        queue_.clear();
        // The read side ends with the socket, and the session with it.
        beast::get_lowest_layer(stream_).close();
        return;
    }
    queue_.erase(queue_.begin());
    if (!queue_.empty() && queue_.front().text) DoWrite();
    if (readPaused_) {
        readPaused_ = false;
        DoRead();
    }
}
