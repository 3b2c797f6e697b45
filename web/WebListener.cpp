#include "WebListener.h"

#include <chrono>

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

void WebListener::Listener(const tcp::endpoint &endpoint, tcp::acceptor &acceptor) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) {
        LogNetError(ec);
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
}

void WebListener::Run() {
    if (httpAcceptor_.is_open()) DoAccept();
    if (configure_->GetEnableSSL() && sslAcceptor_.is_open()) DoSslAccept();
    if (configure_->GetEnableWebsocket() && websocketAcceptor_.is_open()) DoWebsocketAccept();
}

void WebListener::DoAccept() {
    httpAcceptor_.async_accept(pool_.Next(),
                               [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                                   self->OnAccept(ec, std::move(socket));
                               });
}

void WebListener::OnAccept(boost::system::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<WebSession>(std::move(socket), configure_)->Run();
    Rearm(ec, httpRetry_, &WebListener::DoAccept);
}

void WebListener::DoSslAccept() {
    sslAcceptor_.async_accept(pool_.Next(),
                              [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                                  self->OnSslAccept(ec, std::move(socket));
                              });
}

void WebListener::OnSslAccept(boost::system::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<WebSslSession>(std::move(socket), sslContext_, configure_)->Run();
    Rearm(ec, sslRetry_, &WebListener::DoSslAccept);
}

void WebListener::DoWebsocketAccept() {
    LOG_DEBUG << "do websocket accept";
    websocketAcceptor_.async_accept(pool_.Next(),
                                    [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                                        self->OnWebsocketAccept(ec, std::move(socket));
                                    });
}

void WebListener::OnWebsocketAccept(boost::system::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<WebsocketSession>(std::move(socket), sslContext_, configure_)->Run();
    Rearm(ec, websocketRetry_, &WebListener::DoWebsocketAccept);
}

void WebListener::Rearm(const boost::system::error_code &ec, net::steady_timer &retry, void (WebListener::*arm)()) {
    if (!ec || ec == net::error::operation_aborted) {
        (this->*arm)();
        return;
    }
    retry.expires_after(kAcceptRetryDelay);
    retry.async_wait([self = shared_from_this(), arm](boost::system::error_code) { ((*self).*arm)(); });
}
