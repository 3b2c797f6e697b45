#pragma once

#include <memory>
#include <string>

#include "Buffer.h"
#include "CardSearch.h"
#include "Message.h"
#include "ServerProtocol.h"
#include "WebApplication.h"

class CoProtocol;
class GlobalConfigure;
class HcJavaApplet;

// A signature over a page's short random text. The back-end server gives it only after the
// health card in the reader and the server have authenticated each other over the service's
// own encrypted link: the card's element 0 and a fresh challenge go to the server, the card
// must accept the server's answer, and the card's reply goes back with the page's text.
class HSignAction : public WebApplication::Action, public ServerProtocol {
public:
    // The page's random text.
    struct Input {
        std::string text;
    };
    // The server's signature, byte for byte.
    struct Output {
        std::string text;
    };

    explicit HSignAction(std::shared_ptr<GlobalConfigure> configure);

    WebApplication::Response operator()(WebApplication::Request &request) override;
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string> message) override;
    // "Random", cut where the exchange cuts it.
    std::string WebsocketParameters(std::string_view message) const override;

    Input GetInputJson(const WebApplication::Request &request);
    Input GetInputString(const std::shared_ptr<const std::string> &message);

    // The whole exchange, from the card search to the unpower. ApiException 7001, 7002, 7004
    // from the search; 4061 for every failure from the connect on.
    Output SignHc(const Input &input);

    CardSession GetHcCardApplet();

    // Element and challenge to the server, its authentication data to the card; returns the
    // card's answer. ApiException 8001, 8003, 8004, 8005 or 8006.
    Buffer ExecuteStep1(CoProtocol &protocol, std::shared_ptr<HcJavaApplet> applet, const Buffer &sessionKey);
    // The card's answer and the page's text to the server; returns the signature.
    // ApiException 8007 or 8008.
    Buffer ExecuteStep2(CoProtocol &protocol, const Buffer &cardAnswer, const Input &input, const Buffer &sessionKey);

    static MessagePtr GetStep1Msg(const Buffer &element, const Buffer &challenge);
    // "se" is always 20 bytes: the text cut to 20, or filled up with zero bytes.
    static MessagePtr GetStep2Msg(const Buffer &cardAnswer, const std::string &random);

    static constexpr std::size_t RANDOM_BYTES = 20;

private:
    std::shared_ptr<GlobalConfigure> configure_;
};
