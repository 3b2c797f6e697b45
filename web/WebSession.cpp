/*
 * Builds a plain-HTTP session over the accepted socket and starts its request loop directly at
 * Begin, with no handshake.
 */
#include "WebSession.h"

template class HttpSession<WebSession, boost::beast::tcp_stream>;

WebSession::WebSession(boost::asio::ip::tcp::socket &&socket, std::shared_ptr<GlobalConfigure> configure,
                       PostCardJob postCardJob)
    : HttpSession(std::move(configure), std::move(postCardJob), std::move(socket)) {}

void WebSession::Run() { Start(&WebSession::Begin); }
