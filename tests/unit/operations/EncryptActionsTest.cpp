// The two encrypting operations, apart from the card: reading their input, the joined text, the
// keys, and the checks that answer before any card work. The card paths and the cipher texts are
// checked end to end against a real PC/SC stack with an independent decryption.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ActionInput.h"
#include "ApiException.h"
#include "EncryptPwdAction.h"
#include "GetEncryptBasicAction.h"
#include "StringUtil.h"
#include "TestSupport.h"

namespace http = boost::beast::http;

namespace {

WebApplication::Request Post(const std::string &body) {
    // Beast's version number 11 means HTTP/1.1, and prepare_payload sets Content-Length from the
    // body. The request path is never read by the calls under test.
    WebApplication::Request request{http::verb::post, "/api/EncryptPwd", 11};
    request.body() = body;
    request.prepare_payload();
    return request;
}

// The status code of an ApiException from the call, or 0 when it returned.
template <typename Call>
int CodeOf(Call call) {
    try {
        call();
        return 0;
    } catch (const ApiException &e) {
        return e.GetStatusCode();
    }
}

// 57 bytes of personal data: card_no, name (padded as given), as_id, birthday, sex, date_issue.
Buffer Personal(const std::string &name20) {
    // The fields add up to 12 + 20 + 10 + 7 + 1 + 7 = 57 bytes. This only holds when name20 is
    // exactly 20 bytes.
    return Bytes("000012345678" + name20 + "A123456789" + "0630101" + "M" + "1100101");
}

}  // namespace

TEST(ActionInput, JsonMember) {
    struct Case {
        std::string body;
        int code;
        std::string value;
    };
    // Ten thousand unclosed brackets must end in the same 5001 as any other malformed body.
    const std::string deep = std::string(10000, '[');
    const Case cases[] = {
        {R"({"pwd":"123456"})", 0, "123456"},
        {R"({"pwd":""})", 0, ""},
        {R"({"pwd":123})", 0, "123"},
        {R"({"pwd":true})", 0, "true"},
        {R"({"pwd":null})", 0, "null"},
        {R"({"p\u0077d":"abcdef"})", 0, "abcdef"},
        {R"({"a":[1,{"pwd":"x"}],"b":{},"pwd":"abcdef"})", 0, "abcdef"},
        {R"({"pwd":"first","pwd":"second"})", 0, "first"},
        {R"({"pwd":"123456789012"})", 0, "123456789012"},
        {R"({"pwd":"1234567890123"})", 5002, ""},
        {R"({"pwd":"123456789012 "})", 5002, ""},
        // Lengths are bytes: six two-byte letters fit, seven do not.
        {"{\"pwd\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}", 0, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"{\"pwd\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}", 5002, ""},
        {R"({"pwd":{}})", 5001, ""},
        {R"({"pwd":[]})", 5001, ""},
        {R"({"pwd":{"a":"1234567890123"}})", 5001, ""},
        {R"({"pwd":["123456"]})", 5001, ""},
        {R"({"other":"123456"})", 5001, ""},
        {R"({"a":{"pwd":"123456"}})", 5001, ""},
        {R"([{"pwd":"123456"}])", 5001, ""},
        {R"("pwd")", 5001, ""},
        {R"({"pwd":"123456")", 5001, ""},
        {"", 5001, ""},
        {"pwd=123456", 5001, ""},
        {deep, 5001, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        std::string value;
        // When JsonMember throws, the assignment never runs. That is why every error row expects
        // an empty value. The limit of 12 is in bytes, so a 13th byte of any kind, even a trailing
        // space, gives 5002.
        EXPECT_EQ(CodeOf([&] { value = ActionInput::JsonMember(Post(c.body), "pwd", 12); }), c.code);
        EXPECT_EQ(value, c.value);
    }
}

// The one pass over the message gives what splitting the whole message with the query splitter
// and taking the last equal name gives.
TEST(ActionInput, ParameterIsTheLastOneTheSplitterFinds) {
    // A 1 MiB run of letters, used to check that long values and long paths are handled the same
    // as short ones.
    const std::string big(1 << 20, 'p');
    const std::string cases[] = {
        "EnCrypt?Pwd=123456",
        "EnCrypt",
        "EnCrypt?",
        "",
        "?",
        "Pwd=123456",
        "?Pwd=123456",
        "EnCrypt?pwd=123456",
        "EnCrypt?Pwd=1&x=2&Pwd=654321",
        "EnCrypt?Pwd=654321&Pwd=",
        "EnCrypt?Pwd=654321&Pwd",
        "EnCrypt?Pwd=a=b",
        "EnCrypt?Pwd=123456&Pwd=a=b",
        "EnCrypt?Pwd=%41+b%",
        "EnCrypt?a=1?Pwd=2",
        "EnCrypt?Pwd=12?456",
        "En?Crypt?Pwd=123456",
        "EnCrypt?=x&&Pwd&=&Pwd==&Pwd=abcdef&",
        "EnCrypt?Pwd =1&Pwd= 2",
        std::string("EnCrypt?Pwd=ab\0cd&Random=\0", 26),
        "EnCrypt?Pwd=" + big + "&Random=" + big,
        "EnCrypt?Random=1&Pwd=" + big,
        big + "?Pwd=1",
    };
    for (const std::string &message : cases) {
        // The empty name and "x" also match fields like "=x" and "x=2" in the cases, not only Pwd
        // and Random.
        for (const std::string name : {"Pwd", "Random", "x", ""}) {
            SCOPED_TRACE(message.substr(0, 60) + " name " + name);
            std::string whole;
            // This is the reference answer. The last field whose name matches exactly wins, and
            // whole stays empty when none matches. So Parameter must give an empty string for an
            // absent name.
            for (const auto &param : StringUtil::get_params(message)) {
                if (param.first == name) whole = param.second;
            }
            EXPECT_EQ(ActionInput::Parameter(message, name), whole);
        }
    }
}

TEST(GetEncryptBasicAction, JoinDataKeepsEveryByteAndTheBig5Name) {
    // The 20-byte name is six bytes, two spaces and twelve zero bytes. The joined text drops the
    // trailing spaces and zeros.
    Buffer personal = Personal(std::string("\xA4\xFD\xA4\x6A\xA6\xD7  ") + std::string(12, '\0'));
    personal[3] = 0;  // a zero byte in the card number stays a character
    const Buffer card = Bytes("31120101");
    const std::string joined = GetEncryptBasicAction::JoinData(personal, card);
    // Traced: the 12-byte card number and a comma make 13, the id and a comma 11, the six name
    // bytes and a comma 7, the birthday and a comma 8, "M," 2, and the final "3" 1, for 42 in all.
    // The issue date does not appear.
    EXPECT_EQ(joined, std::string("000", 3) + std::string(1, '\0') + "12345678,A123456789,\xA4\xFD\xA4\x6A\xA6\xD7,0630101,M,3");
    EXPECT_EQ(joined.size(), 42u);

    const std::string full = GetEncryptBasicAction::JoinData(Personal("ABCDEFGHIJKLMNOPQRST"), card);
    // With an unpadded 20-letter name, the sum is 12+1+10+1+20+1+7+1+1+1+1 = 56.
    EXPECT_EQ(full.size(), 56u);
}

TEST(GetEncryptBasicAction, EncryptDataIsEcbWithoutPadding) {
    // A 24-byte key with 8-byte blocks.
    const Buffer key = Bytes("030720240307202403072024");
    const Buffer block = Bytes("ABCDEFGH");
    const Buffer twice = Bytes("ABCDEFGHABCDEFGH");
    const Buffer one = GetEncryptBasicAction::EncryptData(key, block);
    ASSERT_EQ(one.size(), 8u);
    Buffer expected = one;
    expected.insert(expected.end(), one.begin(), one.end());
    // Equal plaintext blocks give equal cipher blocks, and the output grows by exactly one block
    // per block. Both show that no chaining and no padding are applied.
    EXPECT_EQ(GetEncryptBasicAction::EncryptData(key, twice), expected);
    // Three bytes are not a whole block, and with no padding the call must throw.
    EXPECT_THROW(GetEncryptBasicAction::EncryptData(key, Bytes("ABC")), std::exception);
}

TEST(EncryptPwdAction, PasswordKeyVector) {
    const Buffer personal = Personal(std::string(20, ' '));
    // A fixed expected key for fixed personal data and date. The next check shows that one day's
    // difference changes the key.
    EXPECT_EQ(EncryptPwdAction::GenerateKey(personal, Date(2024, 3, 7)),
              Hex("DBC00C4C159804B4AFB333AA9CC6D12E8FC0878B" "5A3C9E71"));
    EXPECT_NE(EncryptPwdAction::GenerateKey(personal, Date(2024, 3, 8)),
              EncryptPwdAction::GenerateKey(personal, Date(2024, 3, 7)));
}

TEST(EncryptPwdAction, PaddingOnlyInTheFirstCipher) {
    const Buffer key = Hex("DBC00C4C159804B4AFB333AA9CC6D12E8FC0878B5A3C9E71");
    // 12 bytes grow to 16, the next multiple of 8.
    EXPECT_EQ(EncryptPwdAction::EncryptData(key, Buffer(12, 0x31)).size(), 16u);
    // EncryptData2 adds nothing even to an exact multiple of 8. A scheme that always pads would
    // turn 24 bytes into 32.
    EXPECT_EQ(EncryptPwdAction::EncryptData2(key, Buffer(24, 0x31)).size(), 24u);
}

// These answers come before the card search, so they hold with or without a card.
TEST(EncryptPwdAction, LengthChecksBeforeAnyCardWork) {
    EncryptPwdAction action;
    struct Case {
        const char *message;
        std::string reply;
    };
    const Case ws[] = {
        {"EnCrypt?Pwd=12345", "8009"},
        {"EnCrypt?Pwd=1234567890123", "8009"},
        {"EnCrypt", "8009"},
        {"EnCrypt?Pwd=12345\t \r\n", "8009"},
    };
    for (const auto &c : ws) {
        SCOPED_TRACE(c.message);
        // The string form, taken from a WebSocket message, returns a pointer to the bare reply
        // code.
        EXPECT_EQ(*action(std::make_shared<const std::string>(c.message)), c.reply);
    }
    struct HttpCase {
        std::string body;
        std::string answer;
    };
    // The HTTP form wraps the code in a JSON object with four-space indent and a trailing newline.
    // The 13-byte value is stopped by the 12-byte input limit with 5002 before the password check
    // runs. The 10-byte value with trailing spaces passes that limit but still gets 8009.
    const HttpCase bodies[] = {
        {R"({"pwd":"12345"})", "{\n    \"result\": \"8009\"\n}\n"},
        {R"({"pwd":"12345     "})", "{\n    \"result\": \"8009\"\n}\n"},
        {R"({"pwd":"123456789012 "})", "{\n    \"result\": \"5002\"\n}\n"},
        {R"({"pwd":[]})", "{\n    \"result\": \"5001\"\n}\n"},
    };
    for (const auto &c : bodies) {
        SCOPED_TRACE(c.body);
        auto request = Post(c.body);
        EXPECT_EQ(action(request).body(), c.answer);
    }
}
