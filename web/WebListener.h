#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace boost {
namespace asio {
namespace ssl {
class context;
}
}  // namespace asio
}  // namespace boost

class GlobalConfigure;
class IoContextPool;

// Opens the service's ports on ListenerIP and turns every accepted connection into a session on
// the next I/O thread's context, in turn. The acceptors live on the pool's main context. Once Run
// has armed the accepts, the pending accepts alone keep it alive.
class WebListener : public std::enable_shared_from_this<WebListener> {
public:
    WebListener(IoContextPool &pool, boost::asio::ssl::context &sslContext,
                std::shared_ptr<GlobalConfigure> configure);

    void Run();
    void Listener(const boost::asio::ip::tcp::endpoint &endpoint, boost::asio::ip::tcp::acceptor &acceptor);

    void DoAccept();
    void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void DoSslAccept();
    void OnSslAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void DoWebsocketAccept();
    void OnWebsocketAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

private:
    void Rearm(const boost::system::error_code &ec, boost::asio::steady_timer &retry, void (WebListener::*arm)());

    IoContextPool &pool_;
    boost::asio::ssl::context &sslContext_;
    boost::asio::ip::tcp::acceptor httpAcceptor_;
    boost::asio::ip::tcp::acceptor sslAcceptor_;
    boost::asio::ip::tcp::acceptor websocketAcceptor_;
    std::shared_ptr<GlobalConfigure> configure_;
    // The pause before an accept that failed is tried again.
    boost::asio::steady_timer httpRetry_;
    boost::asio::steady_timer sslRetry_;
    boost::asio::steady_timer websocketRetry_;
};
