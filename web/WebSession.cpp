#include "WebSession.h"

#include <boost/asio/buffer.hpp>

template class HttpSession<WebSession, boost::beast::tcp_stream>;

WebSession::WebSession(boost::asio::ip::tcp::socket &&socket, std::shared_ptr<GlobalConfigure> configure,
                       PostCardJob postCardJob)
    : HttpSession(std::move(configure), std::move(postCardJob), std::move(socket)) {}

void WebSession::Run() { Start(&WebSession::Begin); }

// Half-close: the client reads everything sent so far, then end of stream. The socket is closed
// only once the client has ended its side too (or the close deadline has passed): closing it
// with bytes of the client's still unread would reset the connection, and a reset can take the
// last answers away before the client has read them.
void WebSession::StartClose() {
    boost::beast::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    DiscardUntilEnd();
}

void WebSession::DiscardUntilEnd() {
    stream_.async_read_some(boost::asio::buffer(discard_),
                            [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                if (ec) {
                                    self->Closed();
                                } else {
                                    self->DiscardUntilEnd();
                                }
                            });
}
