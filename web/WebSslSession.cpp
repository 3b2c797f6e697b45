#include "WebSslSession.h"

#include "NetError.h"

template class HttpSession<WebSslSession, boost::beast::ssl_stream<boost::beast::tcp_stream>>;

namespace {

// A peer that never answers our close_notify must not hold the connection.
constexpr std::chrono::seconds kShutdownTimeout{5};

}  // namespace

WebSslSession::WebSslSession(boost::asio::ip::tcp::socket &&socket, boost::asio::ssl::context &sslContext,
                             std::shared_ptr<GlobalConfigure> configure, PostCardJob postCardJob)
    : HttpSession(std::move(configure), std::move(postCardJob), std::move(socket), sslContext) {}

void WebSslSession::Run() { Start(&WebSslSession::DoHandshake); }

// A client that connects and never sends its ClientHello is dropped after the time limit.
void WebSslSession::DoHandshake() {
    ArmDeadline();
    stream_.async_handshake(boost::asio::ssl::stream_base::server,
                            [self = shared_from_this()](boost::beast::error_code ec) { self->OnHandshake(ec); });
}

void WebSslSession::OnHandshake(boost::beast::error_code ec) {
    if (ec) {
        LogNetFailure(ec);
        return;
    }
    DoRead();
}

// Sends close_notify and waits a little for the peer's. Nothing reads meanwhile: a read still
// pending here would take the peer's answer away from the shutdown, which then never ends.
void WebSslSession::DoClose() {
    if (closing_) return;
    closing_ = true;
    ArmDeadline(kShutdownTimeout);
    stream_.async_shutdown([self = shared_from_this()](boost::beast::error_code ec) { self->OnClose(ec); });
}

// Whatever the peer did, the connection ends here.
void WebSslSession::OnClose(boost::beast::error_code) { CloseNow(); }
