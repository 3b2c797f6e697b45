#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "WebApplication.h"

// How the operations with an input value read it from a page's request.
class ActionInput {
public:
    // The text of the body's top-level JSON member `name` (a number or other scalar as its
    // text). ApiException 5001 for a body that is not JSON, has no such member or holds an
    // object or array there; 5002 for a text longer than maxBytes bytes. Only the body's size
    // is logged: the value may be a password.
    static std::string JsonMember(const WebApplication::Request &request, const std::string &name,
                                  std::size_t maxBytes);

    // The value of the last parameter `name` of a WebSocket message (case-sensitive), empty
    // without one, as a view into the message. The parameters are the text after the first '?'
    // (the whole text without one), split at '&'; an item counts only when it holds exactly one
    // '=', and nothing is decoded. One pass that copies nothing: it runs on a connection's own
    // thread over messages of up to 16 MiB.
    static std::string_view Parameter(std::string_view message, std::string_view name);
};
