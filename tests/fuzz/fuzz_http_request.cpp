// Arbitrary bytes arrive on a connection: Beast's parser reads requests from them with the
// session's limits, one after the other (pipelining), and each complete request goes to the
// router, whose answer is written out as the session writes it. Every request gets exactly one
// answer; nothing the bytes say may end the process.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "FuzzSupport.h"
#include "GlobalConfigure.h"
#include "RequestLimits.h"

namespace http = boost::beast::http;

namespace {

// The queue of answers that a connection may have waiting before reading stops.
constexpr int kRequestsPerConnection = 8;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::QuietLogs();
    fuzz::Script({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const auto settings = fuzz::RouterSettings();
    WebApplication app(settings);

    boost::asio::const_buffer rest(data, size);
    for (int i = 0; i < kRequestsPerConnection; ++i) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(RequestLimits::kHeader);
        parser.body_limit(RequestLimits::kBody);
        parser.eager(true);
        boost::beast::error_code ec;
        while (!parser.is_done() && rest.size() > 0) {
            const std::size_t used = parser.put(rest, ec);
            rest += used;
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec || used == 0) break;
        }
        // The peer closed. Nothing more: the connection ends; part of a request: the parser
        // decides whether it is a whole one.
        if (!ec && !parser.is_done() && rest.size() == 0) {
            if (!parser.got_some()) return 0;
            parser.put_eof(ec);
        }
        if (ec || !parser.is_done()) return 0;

        const bool head = parser.get().method() == http::verb::head;
        fuzz::AnswerSink sink;
        try {
            app.Execute(parser.release(), sink);
        } catch (const std::exception &e) {
            fuzz::Fail(std::string("the router answered nothing: ") + e.what());
        }
        if (sink.answers != 1) fuzz::Fail("answers to one request: " + std::to_string(sink.answers));
        // A body behind a HEAD answer would be read as the next answer on the connection.
        if (head && sink.wire.size() > sink.wire.find("\r\n\r\n") + 4) fuzz::Fail("HEAD answered with a body");
    }
    return 0;
}
