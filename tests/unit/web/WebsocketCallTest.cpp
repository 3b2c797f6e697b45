// What a WebSocket call keeps of its message: the operations read from it exactly what they
// read from the whole message, so their replies stay byte for byte the same, and a call
// holds a few bytes whatever the page sent.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "EncryptPwdAction.h"
#include "GlobalConfigure.h"
#include "HSignAction.h"
#include "StringUtil.h"
#include "WebApplication.h"

namespace {

// What decides the encryption's reply: the password as it trims it, or its length failure.
std::string PasswordOutcome(std::string password) {
    StringUtil::rtrim(password, "\t\n\v\f\r ");
    return password.size() < 6 || password.size() > 12 ? "8009" : password;
}

// What the signing exchange sends of the page's text: the bytes of "se".
Buffer SignedRandom(const std::string &random) {
    const auto message = HSignAction::GetStep2Msg(Buffer(), random);
    return message->getTags().find("se")->second->getData();
}

std::shared_ptr<const std::string> Text(const std::string &text) { return std::make_shared<const std::string>(text); }

}  // namespace

TEST(WebsocketCall, KeepsWhatDecidesTheReply) {
    const std::string big(1 << 20, 'v');
    const std::string spaces(1 << 20, ' ');
    // What follows the action name.
    const std::string tails[] = {
        "",
        "?",
        "?Pwd=123456&Random=abc",
        "?pwd=123456&random=abc",
        "?Pwd=1&x=2&Pwd=654321&Random=a&Random=b",
        "?Pwd=654321&Pwd=&Random=a&Random=",
        "?Pwd=654321&Pwd&Random=a&Random",
        "?Pwd=a=b&Random=a=b",
        "?Pwd=%41%42%43+b%&Random=%00",
        "?a=1?Pwd=2&b=1?Random=2",
        "?Pwd=12?456&Random=12?456",
        "?=x&&Pwd&=&Pwd==&Pwd=abcdef&&Random=xy&",
        "?Pwd=  abcd&Random=  ab  ",
        std::string("?Pwd=ab\0cdefg&Random=a\0b", 24),
        // Trailing blanks the password loses, however many.
        "?Pwd=abcdef" + spaces,
        "?Pwd=abcdefghijkl \t\r\n\v\f",
        "?Pwd=abcde \t",
        // Longer than 12 bytes after the trim, also when a cut at 13 would end in a blank.
        "?Pwd=abcdefghijklm",
        "?Pwd=abcdefghijkl x",
        "?Pwd=abcdefghijkl" + spaces + "x",
        "?Random=" + std::string(19, 'r'),
        "?Random=" + std::string(20, 'r'),
        "?Random=" + std::string(21, 'r'),
        "?Random=" + std::string(19, 'r') + "\xe7\x8e\x8b",
        "?Pwd=" + big + "&Random=" + big,
        "?Random=" + big + "&Pwd=" + big + "&Pwd=1234567",
        "?x=" + big,
    };
    const auto configure = std::make_shared<GlobalConfigure>();
    const WebApplication app(configure);
    HSignAction sign(configure);
    EncryptPwdAction encrypt;
    for (const std::string &tail : tails) {
        SCOPED_TRACE(tail.substr(0, 60));
        const auto signCall = app.Prepare("H_Sign" + tail);
        ASSERT_TRUE(signCall.action && signCall.card);
        EXPECT_LE(signCall.message->size(), std::string("H_Sign?Random=").size() + 20);
        EXPECT_EQ(SignedRandom(sign.GetInputString(signCall.message).text),
                  SignedRandom(sign.GetInputString(Text("H_Sign" + tail)).text));

        const auto encryptCall = app.Prepare("EnCrypt" + tail);
        ASSERT_TRUE(encryptCall.action && encryptCall.card);
        EXPECT_LE(encryptCall.message->size(), std::string("EnCrypt?Pwd=").size() + 13);
        EXPECT_EQ(PasswordOutcome(encrypt.GetInputString(encryptCall.message).text),
                  PasswordOutcome(encrypt.GetInputString(Text("EnCrypt" + tail)).text));

        // These read nothing that decides their reply.
        for (const std::string name : {"GetBasic", "SecureGetBasicWithParam", "GetVersion", "GetRandom"}) {
            const auto call = app.Prepare(name + tail);
            ASSERT_TRUE(call.action);
            EXPECT_EQ(*call.message, name);
        }
    }
}
