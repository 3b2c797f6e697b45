#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "HttpSession.h"

class GlobalConfigure;

// One HTTPS connection: the TLS server handshake, then the same request loop as plain HTTP over
// the TLS stream, with the same time limits.
class WebSslSession : public HttpSession<WebSslSession, boost::beast::ssl_stream<boost::beast::tcp_stream>> {
public:
    WebSslSession(boost::asio::ip::tcp::socket &&socket, boost::asio::ssl::context &sslContext,
                  std::shared_ptr<GlobalConfigure> configure, PostCardJob postCardJob = CardWorkerPost());

    void Run();
    void DoHandshake();
    void OnHandshake(boost::beast::error_code ec);
    void StartClose();
};

extern template class HttpSession<WebSslSession, boost::beast::ssl_stream<boost::beast::tcp_stream>>;
