#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

    // A port whose set-up failed: which one ("HTTP (ListenerPort) port 127.0.0.1:59001") and why.
    struct UnopenedPort {
        std::string port;
        std::string reason;
    };

    void Run();
    // Whether any port is open: without one the service serves nobody.
    bool AnyOpen() const;
    // The enabled ports that could not be opened, in the order they were tried. The listener only
    // logs them; the start-up decides what the person who started the service is told.
    const std::vector<UnopenedPort> &Unopened() const { return unopened_; }
    void Listener(const boost::asio::ip::tcp::endpoint &endpoint, boost::asio::ip::tcp::acceptor &acceptor);

    void DoAccept();
    void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void DoSslAccept();
    void OnSslAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void DoWebsocketAccept();
    void OnWebsocketAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

#ifdef TAVOLU_TEST_SEAMS
    // Test builds only: called where a session is about to be built; it may throw to stand for
    // a session that cannot be built (memory, SSL_new).
    static std::function<void()> beforeSessionForTest;
#endif

private:
    using Accepted = void (WebListener::*)(boost::system::error_code, boost::asio::ip::tcp::socket);
    using SessionMaker = void (WebListener::*)(boost::asio::ip::tcp::socket &&);

    // The one accept loop of the three ports: arm, and on completion arm again before the
    // session is built, so that no failure of one connection closes the port.
    void Arm(boost::asio::ip::tcp::acceptor &acceptor, Accepted accepted);
    void Complete(const boost::system::error_code &ec, boost::asio::ip::tcp::socket &&socket,
                  boost::asio::steady_timer &retry, void (WebListener::*arm)(), SessionMaker makeSession);
    void MakeWebSession(boost::asio::ip::tcp::socket &&socket);
    void MakeWebSslSession(boost::asio::ip::tcp::socket &&socket);
    void MakeWebsocketSession(boost::asio::ip::tcp::socket &&socket);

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
    std::vector<UnopenedPort> unopened_;
};
