#pragma once

#include <string>

#include "CardSearch.h"
#include "WebApplication.h"

// The card holder's basic data, encrypted under the key of the local day for a party that
// derives the same key.
class GetEncryptBasicAction : public WebApplication::Action {
public:
    // The page's password value: read, and over HTTP length-checked, but not used.
    struct Input {
        std::string text;
    };
    // The encrypted data as hexadecimal text.
    struct Output {
        std::string text;
    };

    GetEncryptBasicAction() = default;
    WebApplication::Response operator()(WebApplication::Request &request) override;
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string> message) override;

    Input GetInputJson(const WebApplication::Request &request);
    Input GetInputString(const std::shared_ptr<const std::string> &message);
    Output EncryptBasicData(const Input &input);

    CardSession GetHcCardApplet();
    Buffer GetPersonalData(HcJavaApplet &applet);
    Buffer GetCardData(HcJavaApplet &applet);

    // card_no, as_id, name (trimmed BIG5 bytes), birthday, sex and card_termination, joined
    // with commas.
    static std::string JoinData(const Buffer &personal, const Buffer &card);
    // The key of today's local date.
    static Buffer GenerateKey();
    // Triple DES, ECB, no padding: the data fills whole blocks already.
    static Buffer EncryptData(const Buffer &key, const Buffer &data);
};
