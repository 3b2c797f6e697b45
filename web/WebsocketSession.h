#pragma once

// Only the listener includes this header: the WebSocket and TLS stream templates are slow to
// compile and stay out of everything else.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/optional/optional.hpp>

#include "CardJobs.h"
#include "SessionDeadline.h"
#include "SessionReplies.h"
#include "UnfinishedMessage.h"
#include "WebApplication.h"
#include "WebsocketReply.h"

class GlobalConfigure;

// One connection on the secure-WebSocket port: the TLS handshake, one HTTP upgrade request
// whose Origin decides once what this page may do, then one reply message for every message.
// Every handler runs on the connection's own I/O thread (the executor of the accepted socket).
//
// Until the upgrade, the stream's own 30 s limit holds, and the upgrade request is read with the
// limits of every HTTP request. After it, the connection is in one of these states:
//
//   Open      messages are read and answered. The WebSocket layer's idle limit ends it, and a
//             message that holds part of the allowance that all connections share must be
//             complete 30 s after its first byte.
//   Refusing  the page is refused with a close code (a message too large for what is left of
//             the allowance, or one past its 30 s); nothing more is answered and the message's
//             room is given back. The close starts once the read on its way is back, and the
//             close limit of 5 s ends this state.
//   Closing   our close frame is on its way and the page's awaited, within the close limit.
//   Ended     the socket is closed; what is still pending ends with an error.
class WebsocketSession : public std::enable_shared_from_this<WebsocketSession> {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    WebsocketSession(boost::asio::ip::tcp::socket &&socket, boost::asio::ssl::context &sslContext,
                     std::shared_ptr<GlobalConfigure> configure, PostCardJob postCardJob = CardWorkerPost());
    ~WebsocketSession();

    void Run();
    void DoHandshake();
    void OnHandshake(boost::beast::error_code ec);
    void DoReadRequest();
    void OnReadRequest(boost::beast::error_code ec, std::size_t bytes);
    void DoAccept(Request &&request);
    void OnAccept(boost::beast::error_code ec);
    void DoRead();
    void OnRead(boost::beast::error_code ec, std::size_t bytes);
    void Send(const std::shared_ptr<const std::string> &reply);
    void OnWrite(boost::beast::error_code ec, std::size_t bytes);
    void OnWatch(boost::beast::error_code ec);
    void OnDeadline();

    // A reply goes out in the frame type of the message it answers: a page that mixes text and
    // binary messages must get strings for its text messages.
    struct Reply {
        std::shared_ptr<const std::string> text;
        bool binary;
    };
    void OnCardReply(SessionReplies<Reply>::Place place, Reply &&reply);

private:
    enum class State { Open, Refusing, Closing, Ended };
    // What the deadline holds at the moment.
    enum class Limit { None, Message, Close };

    void OnShutdown(boost::beast::error_code ec);
    void DecideOrigin(const Request &request);
    void ReadSome();
    void SetLimit(Limit limit);
    void EndMessage();
    void Refuse(boost::beast::websocket::close_code code);
    void StartClose();
    void Take(std::size_t bytes);
    void OnMessage();
    bool KeepsMessages() const { return origin_check_configured && origin_allowed; }
    void DoWrite();
    void SendLater(WebApplication::WebsocketCall &&call);
    void ContinueReading();
    void Gone();

    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> stream_;
    std::shared_ptr<GlobalConfigure> configure_;
    boost::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    // The upgrade request's bytes, within the limit of any HTTP request; after the upgrade, those
    // of a message that the page may have answered by the router, which grow no larger than the
    // largest message and are counted against the allowance.
    boost::beast::flat_buffer buffer_;
    // The piece of a message that the read in progress fills.
    std::unique_ptr<char[]> piece_;
    UnfinishedMessage unfinished_;
    WebsocketName name_;
    std::shared_ptr<WebApplication> app_;
    SessionReplies<Reply> replies_;
    SessionDeadline deadline_;
    Limit limit_ = Limit::None;
    // When the first byte of the message being read came; none between messages.
    SessionDeadline::Clock::time_point messageStart_{};
    State state_ = State::Open;
    boost::beast::websocket::close_code refusal_ = boost::beast::websocket::close_code::none;
    // A read of ours is on its way.
    bool reading_ = false;
    bool origin_check_configured = false;
    bool origin_allowed = false;
    // got_text() already reflects the next message once its first frame arrives, so the type
    // of the message being answered is kept here.
    bool lastBinary_ = false;
    bool readPaused_ = false;
};
