#pragma once

// The HTTP side of the router for the sessions (and its tests): the three kinds of answer and
// the hand-over into a session's answer queue.

#include <utility>
#include <variant>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>

#include "WebApplication.h"

struct WebApplication::Answer {
    using EmptyResponse = boost::beast::http::response<boost::beast::http::empty_body>;
    using FileResponse = boost::beast::http::response<boost::beast::http::file_body>;

    std::variant<Response, EmptyResponse, FileResponse> message;
};

template <class Send>
void WebApplication::Execute(Request &&request, Send &send) {
    Answer answer = Route(std::move(request));
    std::visit([&send](auto &message) { send(std::move(message)); }, answer.message);
}
