#include "WebSslSession.h"

#include "NetError.h"

template class HttpSession<WebSslSession, boost::beast::ssl_stream<boost::beast::tcp_stream>>;

WebSslSession::WebSslSession(boost::asio::ip::tcp::socket &&socket, boost::asio::ssl::context &sslContext,
                             std::shared_ptr<GlobalConfigure> configure, PostCardJob postCardJob)
    : HttpSession(std::move(configure), std::move(postCardJob), std::move(socket), sslContext) {}

void WebSslSession::Run() { Start(&WebSslSession::DoHandshake); }

// A client that connects and never sends its ClientHello is dropped after the time limit.
void WebSslSession::DoHandshake() {
    SetDeadline(Limit::Handshake);
    stream_.async_handshake(boost::asio::ssl::stream_base::server,
                            [self = shared_from_this()](boost::beast::error_code ec) { self->OnHandshake(ec); });
}

void WebSslSession::OnHandshake(boost::beast::error_code ec) {
    if (ec) {
        LogNetFailure(ec);
        return;
    }
    Begin();
}

// Sends close_notify and waits for the peer's. A client that is still sending makes the TLS
// shutdown fail at once ("application data after close notify"): the rest of what it sends is
// then dropped below the TLS layer until it ends.
void WebSslSession::StartClose() {
    stream_.async_shutdown([self = shared_from_this()](boost::beast::error_code) { self->AwaitPeerEnd(); });
}
