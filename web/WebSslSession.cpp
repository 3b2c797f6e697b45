#include "WebSslSession.h"

#include "NetError.h"

template class HttpSession<WebSslSession, boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

WebSslSession::WebSslSession(boost::asio::ip::tcp::socket &&socket, boost::asio::ssl::context &sslContext,
                             std::shared_ptr<GlobalConfigure> configure)
    : HttpSession(std::move(configure), std::move(socket), sslContext) {}

void WebSslSession::Run() { Start(&WebSslSession::DoHandshake); }

void WebSslSession::DoHandshake() {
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

// Sends close_notify and waits for the peer's.
void WebSslSession::DoClose() {
    if (closing_) return;
    closing_ = true;
    stream_.async_shutdown([self = shared_from_this()](boost::beast::error_code ec) { self->OnClose(ec); });
}

void WebSslSession::OnClose(boost::beast::error_code) {}
