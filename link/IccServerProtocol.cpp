/*
 * Fetches the allowed-site list over one connection. GetWhiteSiteList connects through
 * ConnectServer and runs the inherited hello on a CoProtocol bound to the same context and stop
 * flag. GetWhiteSiteListStep1 then sends message 90 under the session key and returns the data of
 * an "ls" tag in the reply. Each step wraps its own failures in ApiException 8003, 8004 or 8005,
 * and the outer method logs anything reaching it as std::exception and throws 4061 instead.
 */
#include "IccServerProtocol.h"

#include <exception>

#include "ApiException.h"
#include "LogManager.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr int LIST_FAILED = 4061;
constexpr int STEP1_NOT_SENT = 8003;
constexpr int STEP1_NO_REPLY = 8004;
constexpr int STEP1_NO_LIST = 8005;
constexpr int LIST_MESSAGE_ID = 90;
const char *const LIST_TAG = "ls";
}  // namespace

IccServerProtocol::IccServerProtocol(std::shared_ptr<GlobalConfigure> configure, const std::atomic<bool> *stop)
    : ServerProtocol(std::move(configure), stop) {}

std::string IccServerProtocol::GetWhiteSiteList() {
    asio::io_context ioContext;
    tcp::socket socket(ioContext);
    // This call sits outside the try, so its ApiException 4061 leaves as thrown, with no warning
    // logged.
    ConnectServer(socket);
    try {
        CoProtocol protocol(ioContext, socket, CoProtocol::DEFAULT_TIMEOUT, Stop());
        const Buffer sessionKey = ExecuteHello(protocol);
        const Buffer list = GetWhiteSiteListStep1(protocol, sessionKey);
        boost::system::error_code ignored;
        socket.close(ignored);
        return std::string(list.begin(), list.end());
    } catch (const std::exception &e) {
        LOG_WARNING << e.what();
        throw ApiException(LIST_FAILED);
    }
}

Buffer IccServerProtocol::GetWhiteSiteListStep1(CoProtocol &protocol, const Buffer &sessionKey) {
    try {
        protocol.SendEncMessage(sessionKey, GetStep1Msg());
    } catch (const std::exception &e) {
        LOG_WARNING << e.what();
        throw ApiException(STEP1_NOT_SENT);
    }
    MessagePtr reply;
    try {
        reply = protocol.RecvEncMessage(sessionKey);
    } catch (const std::exception &e) {
        LOG_WARNING << e.what();
        throw ApiException(STEP1_NO_REPLY);
    }
    // A reply lacking the tag gives 8005, while a tag that is present with empty data returns an
    // empty list.
    const auto found = reply->getTags().find(LIST_TAG);
    if (found == reply->getTags().end()) {
        throw ApiException(STEP1_NO_LIST);
    }
    return found->second->getData();
}

MessagePtr IccServerProtocol::GetStep1Msg() {
    auto message = std::make_shared<Message>();
    message->setMessageId(LIST_MESSAGE_ID);
    return message;
}
