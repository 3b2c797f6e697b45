#include "HSignAction.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "ActionAnswer.h"
#include "ActionInput.h"
#include "ApiException.h"
#include "CardWorker.h"
#include "CoProtocol.h"
#include "GlobalConfigure.h"
#include "HcJavaApplet.h"
#include "LogManager.h"
#include "TagMessage.h"

namespace {

// Search (no context, no readers, no card, with the context test); no record is read.
constexpr CardSearch::Codes CODES{7001, 7002, 7004, true};

// The page sees one code for everything from the connect on; the others are only logged.
constexpr int SERVER_FAILED = 4061;
constexpr int CARD_READ_FAILED = 8001;
constexpr int STEP1_SEND_FAILED = 8003;
constexpr int STEP1_RECV_FAILED = 8004;
constexpr int NO_AUTH_DATA = 8005;
constexpr int CARD_REFUSED_AUTH = 8006;
constexpr int STEP2_SEND_FAILED = 8007;
constexpr int STEP2_FAILED = 8008;

constexpr int STEP1_ID = 1;
constexpr int STEP2_ID = 3;
const char *const RESULT_OK = "OK";

// Runs one step of the exchange; any failure is logged with its text and becomes `code`.
template <class Step>
auto Guard(int code, Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::exception &e) {
        LOG_WARNING << e.what();
        throw ApiException(code);
    }
}

// The first tag of that name, or null.
std::shared_ptr<TagMessage> FindTag(const MessagePtr &message, const std::string &name) {
    const auto &tags = message->getTags();
    const auto found = tags.find(name);
    return found == tags.end() ? nullptr : found->second;
}

}  // namespace

HSignAction::HSignAction(std::shared_ptr<GlobalConfigure> configure)
    : WebApplication::Action(), ServerProtocol(configure), configure_(std::move(configure)) {}

HSignAction::Input HSignAction::GetInputJson(const WebApplication::Request &request) {
    Input input;
    input.text = ActionInput::JsonMember(request, "random", RANDOM_BYTES);
    return input;
}

HSignAction::Input HSignAction::GetInputString(const std::shared_ptr<const std::string> &message) {
    Input input;
    input.text = ActionInput::Parameter(*message, "Random");
    return input;
}

std::string HSignAction::WebsocketParameters(std::string_view message) const {
    return "Random=" + std::string(ActionInput::Parameter(message, "Random").substr(0, RANDOM_BYTES));
}

CardSession HSignAction::GetHcCardApplet() { return CardSearch::Find(CODES); }

MessagePtr HSignAction::GetStep1Msg(const Buffer &element, const Buffer &challenge) {
    auto message = std::make_shared<Message>();
    message->setMessageId(STEP1_ID);
    message->addTag("id", element);
    message->addTag("rn", challenge);
    return message;
}

MessagePtr HSignAction::GetStep2Msg(const Buffer &cardAnswer, const std::string &random) {
    Buffer se(RANDOM_BYTES, 0);
    std::copy_n(random.begin(), std::min(random.size(), RANDOM_BYTES), se.begin());
    auto message = std::make_shared<Message>();
    message->setMessageId(STEP2_ID);
    message->addTag("au", cardAnswer);
    message->addTag("se", se);
    return message;
}

Buffer HSignAction::ExecuteStep1(CoProtocol &protocol, std::shared_ptr<HcJavaApplet> applet,
                                 const Buffer &sessionKey) {
    const Buffer element = Guard(CARD_READ_FAILED, [&] { return applet->ReadElement(0, 0, 0, 0); });
    const Buffer challenge = Guard(CARD_READ_FAILED, [&] { return applet->GetChallage(); });
    Guard(STEP1_SEND_FAILED, [&] { protocol.SendEncMessage(sessionKey, GetStep1Msg(element, challenge)); });
    const MessagePtr reply = Guard(STEP1_RECV_FAILED, [&] { return protocol.RecvEncMessage(sessionKey); });
    const auto au = FindTag(reply, "au");
    if (!au) throw ApiException(NO_AUTH_DATA);
    // The card refuses data of another length before anything is sent.
    return Guard(CARD_REFUSED_AUTH, [&] { return applet->AuthBySam(au->getData()); });
}

Buffer HSignAction::ExecuteStep2(CoProtocol &protocol, const Buffer &cardAnswer, const Input &input,
                                 const Buffer &sessionKey) {
    Guard(STEP2_SEND_FAILED, [&] { protocol.SendEncMessage(sessionKey, GetStep2Msg(cardAnswer, input.text)); });
    const MessagePtr reply = Guard(STEP2_FAILED, [&] { return protocol.RecvEncMessage(sessionKey); });
    const auto rc = FindTag(reply, "rc");
    if (!rc || std::string(rc->getData().begin(), rc->getData().end()) != RESULT_OK) throw ApiException(STEP2_FAILED);
    const auto si = FindTag(reply, "si");
    if (!si) throw ApiException(STEP2_FAILED);
    return si->getData();
}

HSignAction::Output HSignAction::SignHc(const Input &input) {
    // The whole call, exchange included, is one job of the card worker: another operation's
    // selection or unpower between the challenge and the authentication would lose the challenge.
    CardSession session = GetHcCardApplet();
    // A stop of the service cuts a wait on the server short, so the worker can still be joined
    // within the stop's limit; the call then fails as it does when the server times out.
    const std::atomic<bool> *stop = CardWorker::Stopping();

    boost::asio::io_context ioContext;
    boost::asio::ip::tcp::socket socket(ioContext);
    try {
        // With a deadline: a server that drops packets would otherwise hold the card, and every
        // card request behind it, for the kernel's two minutes.
        ServerProtocol::Connect(ioContext, socket, configure_->GetServerDomain(), configure_->GetServerPort(),
                                CONNECT_TIMEOUT, stop);
    } catch (const boost::system::system_error &) {
        throw ApiException(SERVER_FAILED);
    }

    Buffer signature;
    try {
        CoProtocol protocol(ioContext, socket, CoProtocol::DEFAULT_TIMEOUT, stop);
        const Buffer sessionKey = ExecuteHello(protocol);
        const Buffer cardAnswer = ExecuteStep1(protocol, session.applet, sessionKey);
        signature = ExecuteStep2(protocol, cardAnswer, input, sessionKey);
        CardSearch::Unpower(session);
        socket.close();
    } catch (const std::exception &e) {
        // After a failure the card stays powered, as after a failed read of the other operations.
        LOG_WARNING << e.what();
        throw ApiException(SERVER_FAILED);
    }
    Output output;
    output.text.assign(signature.begin(), signature.end());
    return output;
}

WebApplication::Response HSignAction::operator()(WebApplication::Request &request) {
    ActionAnswer::Members members;
    try {
        const Output output = SignHc(GetInputJson(request));
        members = {{"result", "0000"}, {"sign", output.text}};
    } catch (const ApiException &e) {
        // Only this catch and the WebSocket form's answer the page; the catches inside SignHc turn
        // every failure from the connect on into 4061, so the step codes reach only the log.
        members = {{"result", ActionAnswer::ResultCode(e.GetStatusCode())}};
    }
    return ActionAnswer::Http(request, members);
}

std::shared_ptr<const std::string> HSignAction::operator()(std::shared_ptr<const std::string> message) {
    try {
        // Joined, never printf-formatted: a signature may hold zero bytes.
        return ActionAnswer::Reply("H_Sign:" + SignHc(GetInputString(message)).text);
    } catch (const ApiException &e) {
        return ActionAnswer::Reply(ActionAnswer::ResultCode(e.GetStatusCode()));
    }
}
