/*
 * Pins the exact bytes that the web actions produce: the JSON bodies from ActionAnswer,
 * GetVersionAction's full HTTP response including the request headers it echoes, and the WebSocket
 * replies of GetVersion and GetRandom. Wire serializes a response through Beast's stream operator,
 * so head and body compare as one string. MakeRequest builds a GET with optional Origin and
 * Connection headers.
 */
#include <sstream>
#include <string>

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "ActionAnswer.h"
#include "GetRandomAction.h"
#include "GetVersionAction.h"

namespace http = boost::beast::http;

namespace {

std::string Wire(const WebApplication::Response &response) {
    std::ostringstream out;
    out << response;
    return out.str();
}

WebApplication::Request MakeRequest(unsigned version, const char *origin = nullptr, const char *connection = nullptr) {
    WebApplication::Request request{http::verb::get, "/api/GetVersion", version};
    if (origin) request.set(http::field::origin, origin);
    if (connection) request.set(http::field::connection, connection);
    return request;
}

// This body is 48 bytes long, which is why every expected head carries Content-Length: 48.
const std::string kVersionBody = "{\n    \"result\": \"0000\",\n    \"version\": \"1001\"\n}\n";

}  // namespace

TEST(ActionAnswer, JsonKeepsOrderAndEscapesLikeTheAnswerFormat) {
    struct Case {
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"a/b", "a\\/b"},
        {"say \"x\"", "say \\\"x\\\""},
        {"back\\slash", "back\\\\slash"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001F"},
        {"\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E", "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E"},
        {" !#$%&'()*+,-.", " !#$%&'()*+,-."},
        {"\x7f\x80\xff", "\x7f\x80\xff"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ("{\n    \"v\": \"" + c.written + "\"\n}\n", ActionAnswer::Json({{"v", c.value}})) << c.value;
    }
    EXPECT_EQ("{\n    \"z\": \"1\",\n    \"a\": \"2\",\n    \"a.b\": \"3\",\n    \"a\": \"4\"\n}\n",
              ActionAnswer::Json({{"z", "1"}, {"a", "2"}, {"a.b", "3"}, {"a", "4"}}));
}

// A failure body holds only the result key. ResultCode zero-pads to four digits, so 42 becomes
// "0042", and the body for 7004 is 25 bytes.
TEST(ActionAnswer, FailureHoldsOnlyTheResult) {
    const std::string body = ActionAnswer::Json({{"result", ActionAnswer::ResultCode(7004)}});
    EXPECT_EQ("{\n    \"result\": \"7004\"\n}\n", body);
    EXPECT_EQ(25u, body.size());
    EXPECT_EQ("0000", ActionAnswer::ResultCode(0));
    EXPECT_EQ("0042", ActionAnswer::ResultCode(42));
}

// The request's Origin is copied into Access-Control-Allow-Origin, even the literal "null", and
// its Connection header is echoed. An HTTP/1.0 request gets an HTTP/1.0 status line.
TEST(GetVersionAction, HttpAnswersByteForByte) {
    struct Case {
        WebApplication::Request request;
        std::string head;
    };
    const Case cases[] = {
        {MakeRequest(11),
         "HTTP/1.1 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\nContent-Length: 48\r\n\r\n"},
        {MakeRequest(11, "http://a.example.com:8080"),
         "HTTP/1.1 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\n"
         "Access-Control-Allow-Origin: http://a.example.com:8080\r\nContent-Length: 48\r\n\r\n"},
        {MakeRequest(11, "null", "close"),
         "HTTP/1.1 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\n"
         "Access-Control-Allow-Origin: null\r\nConnection: close\r\nContent-Length: 48\r\n\r\n"},
        {MakeRequest(10),
         "HTTP/1.0 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\nContent-Length: 48\r\n\r\n"},
        {MakeRequest(10, nullptr, "keep-alive"),
         "HTTP/1.0 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\n"
         "Connection: keep-alive\r\nContent-Length: 48\r\n\r\n"},
    };
    GetVersionAction action;
    for (const Case &c : cases) {
        // The case is const, so each run works on a copy of its request.
        WebApplication::Request request = c.request;
        EXPECT_EQ(c.head + kVersionBody, Wire(action(request)));
    }
    EXPECT_EQ(48u, kVersionBody.size());
}

// Text from the "?" onward is dropped, even when the query is empty, so every message gets the
// same reply.
TEST(GetVersionAction, WebSocketIgnoresParameters) {
    GetVersionAction action;
    for (const char *message : {"GetVersion", "GetVersion?x=1", "GetVersion?"}) {
        EXPECT_EQ("GetVersion:1001", *action(std::make_shared<const std::string>(message)));
    }
}

// Over HTTP the body carries sixteen decimal digits between fixed text, and two calls must differ.
// Over WebSocket the reply is "GetRandom:" plus 16 digits, 26 characters in all.
TEST(GetRandomAction, SixteenFreshDigits) {
    GetRandomAction action;
    WebApplication::Request request = MakeRequest(11);
    const std::string first = action(request).body();
    const std::string second = action(request).body();
    const std::string prefix = "{\n    \"result\": \"0000\",\n    \"random\": \"";
    ASSERT_EQ(prefix, first.substr(0, prefix.size()));
    const std::string digits = first.substr(prefix.size(), 16);
    EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789"));
    EXPECT_EQ("\"\n}\n", first.substr(prefix.size() + 16));
    EXPECT_NE(first, second);

    const std::string reply = *action(std::make_shared<const std::string>("GetRandom"));
    ASSERT_EQ(26u, reply.size());
    EXPECT_EQ("GetRandom:", reply.substr(0, 10));
    EXPECT_EQ(std::string::npos, reply.substr(10).find_first_not_of("0123456789"));
}
