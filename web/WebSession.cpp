#include "WebSession.h"

template class HttpSession<WebSession, boost::beast::tcp_stream>;

WebSession::WebSession(boost::asio::ip::tcp::socket &&socket, std::shared_ptr<GlobalConfigure> configure,
                       PostCardJob postCardJob)
    : HttpSession(std::move(configure), std::move(postCardJob), std::move(socket)) {}

void WebSession::Run() { Start(&WebSession::DoRead); }

// Half-close: the client reads everything sent so far, then end of stream.
void WebSession::DoClose() {
    boost::beast::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}
