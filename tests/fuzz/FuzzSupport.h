#pragma once

// What the harnesses share: logging that formats every record and writes none, the settings a
// router runs with, a sink that writes each answer out as a session would, and the card that a
// harness scripts through the stand-in winscard functions.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/serializer.hpp>

#include "Buffer.h"
#include "WebApplicationImpl.h"

class GlobalConfigure;

namespace fuzz {

// Prints the broken promise and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const std::string &what);

// Logging at trace level into a sink that formats every record and drops it: the log
// statements run with the fuzzed values, and no output slows the run down.
void QuietLogs();

// Settings of a router as the service runs it: an allowed-site list, the loopback listener and
// a document folder of its own (made under the working folder, removed at exit).
std::shared_ptr<GlobalConfigure> RouterSettings();

// Takes the router's answers as a session's queue does, and writes each one through Beast's
// serializer into `wire`, as the session would onto the connection.
struct AnswerSink {
    int answers = 0;
    unsigned status = 0;
    std::string wire;

    template <class Body>
    void operator()(boost::beast::http::response<Body> &&answer) {
        ++answers;
        status = answer.result_int();
        boost::beast::http::response_serializer<Body> serializer{answer};
        boost::beast::error_code ec;
        while (!serializer.is_done()) {
            serializer.next(ec, [&](boost::beast::error_code &, const auto &buffers) {
                std::size_t size = 0;
                for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                    wire.append(static_cast<const char *>(buffer.data()), buffer.size());
                    size += buffer.size();
                }
                serializer.consume(size);
            });
            if (ec) Fail("an answer could not be written: " + ec.message());
        }
    }

    // A card operation's answer comes from the card worker in the service; here it is made at once.
    void Later(WebApplication::CardCall &&call) {
        auto answer = call.Run();
        std::visit(
            [this](auto &message) {
                if constexpr (!std::is_same<std::decay_t<decltype(message)>, WebApplication::CardCall>::value) {
                    (*this)(std::move(message));
                } else {
                    Fail("a card call answered with another card call");
                }
            },
            answer.message);
    }
};

// The card in the stand-in reader(s): what the next operation's PC/SC calls meet.
struct CardScript {
    int readers = 1;
    bool t0 = false;
    bool connectFails = false;
    bool transmitFails = false;
    Buffer atr{0x3B, 0x80, 0x80, 0x01, 0x01};
    std::deque<Buffer> responses;  // in turn; once they run out the card answers 90 00
};
void Script(const CardScript &script);

// A request as a page sends it to the loopback service.
WebApplication::Request MakeRequest(boost::beast::http::verb method, const std::string &target,
                                    const std::string &body);

}  // namespace fuzz
