#pragma once

#include <string>

#include "CardSearch.h"
#include "DateTimeUtil.h"
#include "WebApplication.h"

// A page's password, encrypted under a key bound to the health card in the reader and to the
// local day, then once more under the second password key.
class EncryptPwdAction : public WebApplication::Action {
public:
    struct Input {
        std::string text;
    };
    // The doubly encrypted password as hexadecimal text.
    struct Output {
        std::string text;
    };

    EncryptPwdAction() = default;
    WebApplication::Response operator()(WebApplication::Request &request) override;
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string> message) override;
    // "Pwd" as EncryptPwd trims it; a longer one stands for itself with 13 bytes.
    std::string WebsocketParameters(std::string_view message) const override;

    Input GetInputJson(const WebApplication::Request &request);
    Input GetInputString(const std::shared_ptr<const std::string> &message);
    Output EncryptPwd(const Input &input);

    CardSession GetHcCardApplet();
    Buffer GetPersonalData(HcJavaApplet &applet);

    // The password key of today's local date for the card of this personal-data record.
    static Buffer GenerateKey(const Buffer &personal);
    // The same for a given day: the SHA-1 digest of the card number and the day's yyyyMMdd,
    // closed by the four bytes of the key tables.
    static Buffer GenerateKey(const Buffer &personal, const Date &day);
    // Triple DES, ECB, with block padding.
    static Buffer EncryptData(const Buffer &key, const Buffer &data);
    // Triple DES, ECB, without padding.
    static Buffer EncryptData2(const Buffer &key, const Buffer &data);
};
