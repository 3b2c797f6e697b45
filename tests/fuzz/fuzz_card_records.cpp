// The card's answers as the operations read them: a scripted card answers the selection and
// the record reads with arbitrary bytes (short, long, odd status words, nothing at all), and
// each operation that reads records must still answer with a result code, over HTTP with
// status 200 and over WebSocket with a reply, and let no exception through.
//
// Input: byte 0 picks the operation, byte 1 the reader and card (bit 0 T=0, bit 1 two readers,
// bit 2 every transmit fails, bit 3 the connect fails, bit 4 a short ATR); then the card's
// answers in turn, each a 2-byte big-endian length and that many bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"

namespace http = boost::beast::http;

namespace {

struct Operation {
    bool websocket;
    http::verb method;
    const char *target;  // the HTTP target or the WebSocket message
    const char *body;
};

const Operation kOperations[] = {
    {false, http::verb::post, "/api/GetBasic", ""},
    {true, http::verb::unknown, "GetBasic", ""},
    {false, http::verb::get, "/api/GetCardStatus.bmp", ""},
    {false, http::verb::post, "/api/GetEncryptBasic", R"({"pwd":"123456"})"},
    {true, http::verb::unknown, "SecureGetBasicWithParam?Pwd=123456", ""},
    {false, http::verb::post, "/api/EncryptPwd", R"({"pwd":"123456"})"},
    {true, http::verb::unknown, "EnCrypt?Pwd=123456", ""},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const auto settings = fuzz::RouterSettings();
    static WebApplication app(settings);
    if (size < 2) return 0;

    const Operation &operation = kOperations[data[0] % (sizeof kOperations / sizeof kOperations[0])];
    fuzz::CardScript script;
    script.t0 = data[1] & 1;
    script.readers = data[1] & 2 ? 2 : 1;
    script.transmitFails = data[1] & 4;
    script.connectFails = data[1] & 8;
    if (data[1] & 16) script.atr = {0x3B, 0x00};
    std::size_t at = 2;
    while (at + 2 <= size) {
        const std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const std::size_t taken = std::min(length, size - at);
        script.responses.emplace_back(data + at, data + at + taken);
        at += taken;
    }
    fuzz::Script(script);

    try {
        if (operation.websocket) {
            const auto reply = app.Execute(std::make_shared<const std::string>(operation.target));
            if (!reply || reply->empty()) fuzz::Fail("no reply");
        } else {
            fuzz::AnswerSink sink;
            app.Execute(fuzz::MakeRequest(operation.method, operation.target, operation.body), sink);
            if (sink.answers != 1 || sink.status != 200) {
                fuzz::Fail("HTTP status " + std::to_string(sink.status) + ": " + sink.wire);
            }
        }
    } catch (const std::exception &e) {
        fuzz::Fail(std::string("an operation let through: ") + e.what());
    }
    return 0;
}
