// The signing operation apart from the card and the server: what it reads from a page, and the
// two messages it sends, written as the frames the server receives. The exchange itself runs
// end to end against a real PC/SC stack and a stand-in server.
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ApiException.h"
#include "CoProtocol.h"
#include "GlobalConfigure.h"
#include "HSignAction.h"
#include "TestSupport.h"

namespace http = boost::beast::http;

namespace {

WebApplication::Request Post(const std::string &body) {
    WebApplication::Request request{http::verb::post, "/api/SignHC", 11};
    request.body() = body;
    request.prepare_payload();
    return request;
}

// The plain frame of a message, as it is encrypted for the server.
std::string Frame(const MessagePtr &message) {
    // The socket is never connected. It and the context exist only so that CoProtocol can be built
    // and ToBuffer called.
    boost::asio::io_context ioContext;
    boost::asio::ip::tcp::socket socket(ioContext);
    CoProtocol protocol(ioContext, socket);
    const Buffer frame = protocol.ToBuffer(message);
    return std::string(frame.begin(), frame.end());
}

std::string Zeros(std::size_t n) { return std::string(n, '\0'); }

}  // namespace

TEST(HSignAction, Step1MessageCarriesElementAndChallenge) {
    const std::string element("\x00\x01<E>\xff", 6);
    const std::string challenge("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    // Each field is written as a tag and a byte length, then the raw bytes. Because of the length,
    // the zero byte and the "<E>" inside the element do not end the field early.
    EXPECT_EQ(Frame(HSignAction::GetStep1Msg(Bytes(element), Bytes(challenge))),
              "01<id=6>" + element + "<rn=8>" + challenge + "<E>");
    // Empty buffers still give their tags, with length 0.
    EXPECT_EQ(Frame(HSignAction::GetStep1Msg(Buffer(), Buffer())), "01<id=0><rn=0><E>");
}

TEST(HSignAction, Step2MessageCarriesTheTextIn20Bytes) {
    struct Case {
        std::string random;
        std::string se;
    };
    const std::string twenty = "abcdefghijklmnopqrst";
    // The text field is always 20 bytes. Shorter text is filled with zero bytes and longer text is
    // cut.
    const Case cases[] = {
        {"", Zeros(20)},
        {"abcde", "abcde" + Zeros(15)},
        {twenty, twenty},
        {twenty + "u", twenty},
        {std::string("a\0b", 3), std::string("a\0b", 3) + Zeros(17)},
        {"\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80",  // 21 bytes
         "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8"},
    };
    // The answer holds a zero byte and "<E>" so that only the au length marks where it ends.
    const std::string answer("\x00\x3c\x45\x3e\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\xff", 16);
    for (const Case &c : cases) {
        EXPECT_EQ(Frame(HSignAction::GetStep2Msg(Bytes(answer), c.random)),
                  "03<au=16>" + answer + "<se=20>" + c.se + "<E>")
            << c.random;
    }
}

TEST(HSignAction, JsonInput) {
    struct Case {
        std::string body;
        int code;
        std::string random;
    };
    const std::string twenty = "abcdefghijklmnopqrst";
    const std::string six = "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80";
    // The JSON limit is 20 bytes. Six three-byte characters (18 bytes) pass, and seven (21 bytes)
    // give 5002.
    const Case cases[] = {
        {R"({"random":"abcde"})", 0, "abcde"},
        {R"({"random":""})", 0, ""},
        {R"({"random":")" + twenty + R"("})", 0, twenty},
        {R"({"random":")" + twenty + R"(u"})", 5002, ""},
        {R"({"random":")" + six + R"("})", 0, six},                    // 18 bytes
        {R"({"random":")" + six + "\xe4\xb8\x80" + R"("})", 5002, ""},  // seven characters, 21 bytes
        {R"({"random":"a\u0000b"})", 0, std::string("a\0b", 3)},
        {"random=abc", 5001, ""},
        {"", 5001, ""},
        {R"({"Random":"abc"})", 5001, ""},
        {R"({"random":{"a":"b"}})", 5001, ""},
        {R"({"random":["a"]})", 5001, ""},
    };
    HSignAction action(std::make_shared<GlobalConfigure>());
    for (const Case &c : cases) {
        int code = 0;
        std::string random;
        try {
            // When GetInputJson throws, random keeps its empty value and code takes the status.
            random = action.GetInputJson(Post(c.body)).text;
        } catch (const ApiException &e) {
            code = e.GetStatusCode();
        }
        EXPECT_EQ(code, c.code) << c.body;
        EXPECT_EQ(random, c.random) << c.body;
    }
}

TEST(HSignAction, WebsocketInputHasNoLengthLimit) {
    struct Case {
        std::string message;
        std::string random;
    };
    // For a WebSocket message, the last Random wins and the name is case-sensitive. A missing one
    // gives an empty text, and 21 bytes are kept whole, unlike the 20-byte JSON limit.
    const Case cases[] = {
        {"H_Sign", ""},
        {"H_Sign?Random=abc", "abc"},
        {"H_Sign?Random=first&x=1&Random=last", "last"},
        {"H_Sign?random=abc", ""},
        {"H_Sign?Random=abcdefghijklmnopqrstu", "abcdefghijklmnopqrstu"},
    };
    HSignAction action(std::make_shared<GlobalConfigure>());
    for (const Case &c : cases) {
        EXPECT_EQ(action.GetInputString(std::make_shared<const std::string>(c.message)).text, c.random)
            << c.message;
    }
}
