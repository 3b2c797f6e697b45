#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "HttpSession.h"

class GlobalConfigure;

// One plain-HTTP connection: a TCP stream with a deadline on every write and on the end.
class WebSession : public HttpSession<WebSession, boost::beast::tcp_stream> {
public:
    WebSession(boost::asio::ip::tcp::socket &&socket, std::shared_ptr<GlobalConfigure> configure,
               PostCardJob postCardJob = CardWorkerPost());

    void Run();
    // Plain HTTP has nothing to send before the half-close.
    void StartClose() { AwaitPeerEnd(); }
};

extern template class HttpSession<WebSession, boost::beast::tcp_stream>;
