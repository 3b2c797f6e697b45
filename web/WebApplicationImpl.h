#pragma once

// The HTTP side of the router for the sessions (and its tests): the three kinds of answer and
// the hand-over into a session's answer queue.

#include <type_traits>
#include <utility>
#include <variant>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>

#include "WebApplication.h"

// A request routed to an operation that needs the card: the session queues a place for its
// answer and has Run called on the card worker. The call holds its operation, so the session
// that keeps it alive keeps the router's tables out of the worker's way.
struct WebApplication::CardCall {
    ActionPtr action;
    Request request;

    // The operation's answer, or the server-error answer for an error it let through.
    Answer Run();
};

struct WebApplication::Answer {
    using EmptyResponse = boost::beast::http::response<boost::beast::http::empty_body>;
    using FileResponse = boost::beast::http::response<boost::beast::http::file_body>;

    std::variant<Response, EmptyResponse, FileResponse, CardCall> message;
};

template <class Send>
void WebApplication::Execute(Request &&request, Send &send) {
    Answer answer = Route(std::move(request));
    std::visit(
        [&send](auto &message) {
            if constexpr (std::is_same<std::decay_t<decltype(message)>, CardCall>::value) {
                send.Later(std::move(message));
            } else {
                send(std::move(message));
            }
        },
        answer.message);
}
