/*
 * Opens up to three listening ports on the configured address and runs one accept loop for each
 * port that opened. Arm starts an asynchronous accept whose socket is bound to the pool's next
 * context. Complete is shared by all three ports: it stops on cancellation, retries after a pause
 * on any other failed accept, and otherwise arms again before building that port's session. Each
 * pending accept or retry wait holds the listener through shared_from_this, so the listener must
 * already be owned by a shared_ptr when Run is called.
 */
#include "WebListener.h"

#include <chrono>
#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "GlobalConfigure.h"
#include "IoContextPool.h"
#include "LogManager.h"
#include "NetError.h"
#include "WebSession.h"
#include "WebSslSession.h"
#include "WebsocketSession.h"

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// An accept that fails for want of descriptors would fail again at once: without a pause the
// retry would keep a core busy until a connection closes.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

}  // namespace

#ifdef TAVOLU_TEST_SEAMS
std::function<void()> WebListener::beforeSessionForTest;
#endif

WebListener::WebListener(IoContextPool &pool, net::ssl::context &sslContext,
                         std::shared_ptr<GlobalConfigure> configure)
    : pool_(pool),
      sslContext_(sslContext),
      httpAcceptor_(pool.Main()),
      sslAcceptor_(pool.Main()),
      websocketAcceptor_(pool.Main()),
      configure_(std::move(configure)),
      httpRetry_(httpAcceptor_.get_executor()),
      sslRetry_(sslAcceptor_.get_executor()),
      websocketRetry_(websocketAcceptor_.get_executor()) {
    boost::system::error_code ec;
    // An address that does not parse opens no port and records nothing in Unopened, so AnyOpen
    // then returns false.
    const auto address = net::ip::make_address(configure_->GetListenerIP(), ec);
    if (ec) {
        LogNetError(ec);
        return;
    }
    Listener(tcp::endpoint(address, configure_->GetListenerPort()), httpAcceptor_);
    if (configure_->GetEnableSSL()) {
        Listener(tcp::endpoint(address, configure_->GetListenerSslPort()), sslAcceptor_);
    }
    if (configure_->GetEnableWebsocket()) {
        Listener(tcp::endpoint(address, configure_->GetListenerWebsocketPort()), websocketAcceptor_);
    }
}

// Each step runs only if the one before it succeeded, so only the first failure is logged and
// recorded. The acceptor is then closed, and Run, which tests is_open, starts no loop on it.
void WebListener::Listener(const tcp::endpoint &endpoint, tcp::acceptor &acceptor) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) {
        LogNetError(ec);
        // The port is named by which member acceptor was passed in; any acceptor other than the
        // HTTP or HTTPS one is labelled WebSocket.
        const char *kind = &acceptor == &httpAcceptor_ ? "HTTP (ListenerPort)"
                           : &acceptor == &sslAcceptor_ ? "HTTPS (ListenerSslPort)"
                                                        : "WebSocket (ListenerWebsocketPort)";
        std::ostringstream port;
        port << kind << " port " << endpoint;
        unopened_.push_back({port.str(), ec.message()});
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
}

void WebListener::Run() {
    // A port that was not enabled, or that failed in Listener, has a closed acceptor and gets no
    // accept loop.
    if (httpAcceptor_.is_open()) DoAccept();
    if (configure_->GetEnableSSL() && sslAcceptor_.is_open()) DoSslAccept();
    if (configure_->GetEnableWebsocket() && websocketAcceptor_.is_open()) DoWebsocketAccept();
}

bool WebListener::AnyOpen() const {
    return httpAcceptor_.is_open() || sslAcceptor_.is_open() || websocketAcceptor_.is_open();
}

void WebListener::DoAccept() {
    Arm(httpAcceptor_, &WebListener::OnAccept);
}

void WebListener::OnAccept(boost::system::error_code ec, tcp::socket socket) {
    Complete(ec, std::move(socket), httpRetry_, &WebListener::DoAccept, &WebListener::MakeWebSession);
}

void WebListener::DoSslAccept() {
    Arm(sslAcceptor_, &WebListener::OnSslAccept);
}

void WebListener::OnSslAccept(boost::system::error_code ec, tcp::socket socket) {
    Complete(ec, std::move(socket), sslRetry_, &WebListener::DoSslAccept, &WebListener::MakeWebSslSession);
}

void WebListener::DoWebsocketAccept() {
    LOG_DEBUG << "do websocket accept";
    Arm(websocketAcceptor_, &WebListener::OnWebsocketAccept);
}

void WebListener::OnWebsocketAccept(boost::system::error_code ec, tcp::socket socket) {
    Complete(ec, std::move(socket), websocketRetry_, &WebListener::DoWebsocketAccept,
             &WebListener::MakeWebsocketSession);
}

void WebListener::Arm(tcp::acceptor &acceptor, Accepted accepted) {
    // The accepted socket belongs to the pool's next context, so connections are spread over the
    // I/O threads while the acceptor itself stays on the main one.
    acceptor.async_accept(pool_.Next(),
                          [self = shared_from_this(), accepted](boost::system::error_code ec, tcp::socket socket) {
                              ((*self).*accepted)(ec, std::move(socket));
                          });
}

void WebListener::Complete(const boost::system::error_code &ec, tcp::socket &&socket, net::steady_timer &retry,
                           void (WebListener::*arm)(), SessionMaker makeSession) {
    // The acceptor was closed (the service stops): no accept is armed again.
    if (ec == net::error::operation_aborted) return;
    // Any other failure arms the loop again only after this port's own timer expires, 100 ms
    // later.
    if (ec) {
        retry.expires_after(kAcceptRetryDelay);
        retry.async_wait([self = shared_from_this(), arm](boost::system::error_code waited) {
            // A cancelled wait passes a nonzero code, and then this port's loop ends.
            if (!waited) ((*self).*arm)();
        });
        return;
    }
    (this->*arm)();
    // Backstop: a session that cannot be built (memory, SSL_new) costs this one connection only;
    // the socket closes as it goes out of scope.
    try {
#ifdef TAVOLU_TEST_SEAMS
        if (beforeSessionForTest) beforeSessionForTest();
#endif
        (this->*makeSession)(std::move(socket));
    } catch (const std::exception &e) {
        LOG_WARNING << "session not built:" << e.what();
    }
}

void WebListener::MakeWebSession(tcp::socket &&socket) {
    std::make_shared<WebSession>(std::move(socket), configure_)->Run();
}

void WebListener::MakeWebSslSession(tcp::socket &&socket) {
    std::make_shared<WebSslSession>(std::move(socket), sslContext_, configure_)->Run();
}

void WebListener::MakeWebsocketSession(tcp::socket &&socket) {
    // The session is created in a shared_ptr, and its Run dispatches the first step with a copy of
    // it, so the session outlives this temporary.
    std::make_shared<WebsocketSession>(std::move(socket), sslContext_, configure_)->Run();
}
